#pragma once
// The workbench most workbench tests open: a fake engine (or the plain engine
// on a fake sound card) and the test's timers, so no audio device is opened
// and time is driven by the test; and the fixtures built on it.
#include "core/app/shortcuts.h"
#include "core/engine/audio_engine.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_widget.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace qv::test {

// Fails fatally when the workbench cannot be made or runs another engine;
// call it under ASSERT_NO_FATAL_FAILURE. A null `clock` is the app clock;
// without `warp_engine` the fake stands in for the plain engine.
inline void open_fake_workbench(std::unique_ptr<WorkbenchWidget> &wb, FakePlaybackEngine *&engine,
                                std::shared_ptr<TimerScheduler> timers, std::shared_ptr<const Clock> clock = nullptr,
                                bool warp_engine = true) {
    Result<WorkbenchWidget *> made =
        WorkbenchWidget::create(nullptr, {fake_engine_candidates(warp_engine), std::move(timers), std::move(clock)});
    ASSERT_TRUE(made) << made.error().toStdString();
    wb.reset(*made);
    engine = dynamic_cast<FakePlaybackEngine *>(wb->mixer);
    ASSERT_NE(engine, nullptr);
}

// Lets the warp renders of an engine that is not live reach it and report
// back; call it under ASSERT_NO_FATAL_FAILURE.
inline void settle_warp_renders(WorkbenchWidget &wb) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(wb.wait_for_background(20000));
        QCoreApplication::processEvents();
        if (!wb.speed->render_busy()) return;
    }
    FAIL() << "a warp render never reported back";
}

// Candidates that build only the plain engine, playing into `backend`.
inline EngineCandidates plain_engine_candidates(std::shared_ptr<FakeAudioBackend> backend) {
    EngineCandidates plain;
    plain.native_present = []() -> Result<bool> { return false; };
    plain.build = [backend](EngineKind kind, const EngineConfig &c) -> Result<std::unique_ptr<PlaybackEngine>> {
        if (kind != EngineKind::Plain) return fail(QStringLiteral("plain only"));
        return std::unique_ptr<PlaybackEngine>(std::make_unique<AudioEngine>(c, backend));
    };
    return plain;
}

// Edits on a bound song: the fake-engine workbench on the test's timers and
// clock, under a project root in the test's folder, with the shortcut
// manager reset around it. TearDown lets its background work finish first.
class FakeWorkbenchTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
        ASSERT_NO_FATAL_FAILURE(open_fake_workbench(wb, engine, timers, clock));
    }
    void TearDown() override {
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    void settle_warp() { ASSERT_NO_FATAL_FAILURE(settle_warp_renders(*wb)); }
    // Binds "Song", staged in the test's "song" folder, with one drum track a
    // name ("<id>.wav"), each 0.1 s of silence on the canvas.
    void bind_silent_song(std::initializer_list<const char *> ids) {
        const QString folder = path(QStringLiteral("song"));
        ASSERT_TRUE(QDir().mkpath(folder));
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = folder;
        for (const char *id : ids) {
            TrackModel t(QStringLiteral("%1.wav").arg(id), QStringLiteral("%1.wav").arg(id), TrackRole::DRUMS, 0);
            t.id = QString::fromLatin1(id);
            song.tracks.push_back(t);
            wb->canvas->add_track(t.id, t.filename, frames_of_silence(4410));
        }
        wb->current_song = song;
    }

    std::unique_ptr<WorkbenchWidget> wb;
    FakePlaybackEngine *engine = nullptr;
};

// Files ingested into the fake-engine workbench at 1280×800, on the test's
// timers and the app clock, under a project root in the test's folder, with
// the shortcut manager reset around it.
class IngestWorkbenchTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
        before_open();
        ASSERT_NO_FATAL_FAILURE(open_fake_workbench(wb, engine, timers));
        // Ingested in self-record mode, a song's intro cues are offered for
        // recording; the recorder is not part of these tests.
        wb->guides->recorder = [](auto &&...) { return false; };
        wb->resize(1280, 800);
    }
    void TearDown() override {
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // Settings the workbench must find when it opens.
    virtual void before_open() {}

    // Ingests the stems Bass, Click (120 bpm) and Drums of "Song"; the first
    // lasts `ms`, each next one `shorter_by_ms` less.
    void ingest_three_stems(int ms, int shorter_by_ms = 0) {
        QStringList files;
        int i = 0;
        for (const char *name : {"Bass.wav", "Click.wav", "Drums.wav"}) {
            const QString p = path(QStringLiteral("stems/Song/") + name);
            QDir().mkpath(QFileInfo(p).absolutePath());
            const int length = ms - i * shorter_by_ms;
            const SynthAudio audio = QString::fromLatin1(name) == QLatin1String("Click.wav")
                                         ? make_click_track(120, 4, length)
                                         : make_tone(110.0 * (i + 1), length, 44100, 1, 0.8f);
            ASSERT_TRUE(write_wav(p, audio));
            files << p;
            ++i;
        }
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->ingest_files(files);
        ASSERT_TRUE(done.wait(20000));
    }
    // Where `w` sits in the workbench.
    QRect in_wb(QWidget *w) const { return QRect(w->mapTo(wb.get(), QPoint(0, 0)), w->size()); }

    std::unique_ptr<WorkbenchWidget> wb;
    FakePlaybackEngine *engine = nullptr;
};

} // namespace qv::test
