/*
 * Builds small songs in memory, opens the Studio on them and drives it with synthetic input and
 * fake time. The free functions make the lyrics and tracks; StudioFixture owns the clock, the
 * timers and the window; the host suite adds a driver that supplies the host. A test opens a song,
 * acts through the mouse, key and tick helpers, then reads widgets, chips or the song's line
 * times. The Studio must be closed before its host goes away.
 */
#pragma once
// Shared by the Lyrics Studio suites: songs with lyrics, a fixture that opens
// the Studio over a host driver with fake timers, and widget lookups.
#include "core/app/task_manager.h"
#include "fakes/fake_timer_scheduler.h"
#include "gui/lyrics_studio/lyrics_studio.h"
#include "gui/lyrics_studio/sync_map_view.h"
#include "support/lyrics_studio_host_driver.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

namespace qv::test {

// Lines "l0", "l1", … at the given raw times; `conf` for each line.
inline SyncedLyrics lyrics_at(const std::vector<double> &times, std::optional<double> conf = 0.5) {
    // Times are taken in the order given, without sorting: {1000, 2500} gives "l0" at 1000 and
    // "l1" at 2500.
    SyncedLyrics s;
    for (size_t i = 0; i < times.size(); ++i) {
        LyricLine l;
        l.text = QStringLiteral("l%1").arg(i);
        l.timestamp_ms = times[i];
        l.confidence = conf;
        s.lines.push_back(l);
    }
    return s;
}

// 51100 ms: the time table's knots fall on whole 100 ms steps, so times
// convert exactly.
inline constexpr qint64 SONG_MS = 51100;

inline TrackModel track(const QString &filename, TrackRole role, qint64 duration_ms = SONG_MS,
                        const QString &filepath = {}, qint64 offset_ms = 0) {
    TrackModel t(filepath, filename, role, 0);
    t.duration_ms = duration_ms;
    t.initial_offset_ms = offset_ms;
    return t;
}

// A song with a lead vocal (no audio file) and the given lyrics.
inline SongModel song_with(std::optional<SyncedLyrics> lyrics, const QString &title = QStringLiteral("Song"),
                           const QString &artist = QStringLiteral("Band")) {
    SongModel s(title);
    s.artist = artist;
    // The drums come first, so the vocal is at index 1 and code that just took the first track
    // would get the wrong one.
    s.tracks.push_back(track(QStringLiteral("Drums.wav"), TrackRole::DRUMS));
    s.tracks.push_back(track(QStringLiteral("Lead Vocals.wav"), TrackRole::VOCALS));
    s.synced_lyrics = std::move(lyrics);
    return s;
}

// Absent lyrics and an empty line list both give an empty vector, so this can't tell them apart.
inline std::vector<double> times_of(const std::optional<SyncedLyrics> &lyrics) {
    std::vector<double> out;
    if (lyrics)
        for (const LyricLine &l : lyrics->lines) out.push_back(l.timestamp_ms);
    return out;
}

class StudioFixture {
public:
    void open_studio(LyricsStudioHost &host) {
        clock = std::make_shared<FakeClock>();
        // The scheduler, the task manager and the Studio share one clock, so a single advance
        // moves them all.
        timers = std::make_shared<FakeTimerScheduler>(clock);
        // The manager is global and is replaced before the Studio is built, so the Studio starts
        // out with the fake-time one.
        set_task_manager(std::make_unique<TaskManager>(clock, timers));
        studio = std::make_unique<LyricsStudio>(host, nullptr, timers);
        studio->show();
        studio->activateWindow();
        QApplication::setActiveWindow(studio.get());
        QApplication::processEvents();
    }
    void close_studio() {
        // The Studio goes first, so the task manager still exists while it is destroyed.
        studio.reset();
        set_task_manager(nullptr);
    }

    template <class W>
    W *child(const char *name) const {
        W *w = studio->findChild<W *>(QLatin1String(name));
        // This failure doesn't stop the test and null is still returned, so helpers that
        // dereference the result need the widget to exist.
        EXPECT_TRUE(w) << name;
        return w;
    }
    QString text(const char *label) const { return child<QLabel>(label)->text(); }
    QPushButton *button(const char *name) const { return child<QPushButton>(name); }
    SyncMapView *map() const { return studio->map(); }
    QPlainTextEdit *editor() const { return child<QPlainTextEdit>("text_edit"); }

    void tick(int polls = 1) { timers->advance_ms(int64_t(LyricsStudio::POLL_MS) * polls); }

    double chip_x(int index) const {
        // Matched by index, not by position in the list, because chips far off screen are left out
        // of it.
        for (const auto &r : map()->_chip_rects())
            if (r.index == index) return r.x0;
        ADD_FAILURE() << "no chip " << index;
        return -1;
    }
    QPointF chip_point(int index, double dx = 5) const {
        // Aims 5 px inside the left edge at mid-height: a chip starting at x 300 is hit at 305.
        for (const auto &r : map()->_chip_rects())
            if (r.index == index) return {r.x0 + dx, map()->_lane_y(r.lane) + SyncMapView::CHIP_H / 2.0};
        ADD_FAILURE() << "no chip " << index;
        return {};
    }
    void mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QMouseEvent e(type, pos, map()->mapToGlobal(pos), button, buttons, mods);
        // sendEvent delivers at once, so the map has handled the event when this returns.
        QApplication::sendEvent(map(), &e);
    }
    // Drags a chip by `dx` pixels and drops it (Alt held: no snapping).
    void drag_chip(int index, double dx) {
        // Taken once before the press, since the chip's rectangle follows the pointer during the
        // drag.
        const QPointF from = chip_point(index);
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseMove, from + QPointF(dx, 0), Qt::NoButton, Qt::LeftButton);
        // Snapping is decided at the drop, so Alt is needed on the release alone.
        mouse(QEvent::MouseButtonRelease, from + QPointF(dx, 0), Qt::LeftButton, Qt::NoButton, Qt::AltModifier);
    }
    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, QWidget *to = nullptr) {
        QTest::keyClick(to ? to : map(), Qt::Key(k), mods);
    }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeTimerScheduler> timers;
    std::unique_ptr<LyricsStudio> studio;
};

// The host suite: runs against every host implementation registered with
// INSTANTIATE_TEST_SUITE_P(…, LyricsStudioHostSuite, …) and a driver factory.
class LyricsStudioHostSuite : public ::testing::TestWithParam<HostDriverFactory>, public StudioFixture {
protected:
    void SetUp() override { driver = GetParam().make(); }
    void TearDown() override {
        // The Studio holds a reference to the driver's host. Member destruction alone would free
        // the driver first, as it belongs to the derived class, so the order is set here.
        close_studio();
        driver.reset();
    }
    void open(SongModel song) {
        driver->load_song(std::move(song));
        open_studio(driver->host());
    }
    // Needs open() first; it asks the host each time, as the song passed in was moved to the
    // driver.
    SongModel &song() const { return *driver->host().current_song(); }
    std::vector<double> times() const { return times_of(song().synced_lyrics); }

    std::unique_ptr<LyricsStudioHostDriver> driver;
};

} // namespace qv::test
