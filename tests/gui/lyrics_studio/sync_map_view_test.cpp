#include "gui/lyrics_studio/sync_map_view.h"

#include "gui/theme/theme.h"
#include "support/pixels.h"

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>

using namespace qv;
using namespace qv::test;

namespace {

LyricLine line(const char *text, double ms, std::optional<double> conf = std::nullopt,
               std::optional<QString> section = std::nullopt) {
    LyricLine l;
    l.text = QString::fromUtf8(text);
    l.timestamp_ms = ms;
    l.confidence = conf;
    l.section = section;
    return l;
}

// A profile whose level is 1.0 inside the given raw ranges and 0 elsewhere.
VocalProfilePtr profile(std::vector<std::pair<double, double>> sung, double end_ms, std::vector<double> onsets = {}) {
    VocalProfile p;
    p.bin_ms = 20.0;
    std::vector<double> env(size_t(end_ms / p.bin_ms), 0.0);
    for (auto [a, b] : sung)
        for (size_t i = size_t(a / p.bin_ms); i < size_t(b / p.bin_ms) && i < env.size(); ++i) env[i] = 1.0;
    p.envelope = env;
    p.onsets_ms = std::move(onsets);
    p.duration_ms = end_ms;
    return std::make_shared<const VocalProfile>(std::move(p));
}

void send(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons,
          Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, mods);
    QApplication::sendEvent(w, &e);
}

} // namespace

class SyncMapViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        view.resize(1000, 260);
        view.show();
        bind(1000000.0);
    }

    // Identity conversions; the test owns the line list.
    void bind(double duration) {
        view.set_data([this] { return &lines; }, {}, {}, duration);
    }
    // 1 px per `ms_per_px` ms, view starting at `start`.
    void frame(double ms_per_px, double start = 0.0) {
        view.set_px_per_ms(1.0 / ms_per_px, 0.0);
        view.set_view_start(start);
        ASSERT_DOUBLE_EQ(view.view_start(), start);
    }
    double lane_mid(int lane) const { return view._lane_y(lane) + SyncMapView::CHIP_H / 2.0; }

    void press(QPointF p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = Qt::NoModifier) {
        send(&view, QEvent::MouseButtonPress, p, b, b, m);
    }
    void move(QPointF p, Qt::MouseButtons held = Qt::LeftButton, Qt::KeyboardModifiers m = Qt::NoModifier) {
        send(&view, QEvent::MouseMove, p, Qt::NoButton, held, m);
    }
    void release(QPointF p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = Qt::NoModifier) {
        send(&view, QEvent::MouseButtonRelease, p, b, Qt::NoButton, m);
    }

    std::vector<LyricLine> lines;
    SyncMapView view;
};

TEST_F(SyncMapViewTest, GeometryPutsTheThreeLanesAtTheBottom) {
    EXPECT_EQ(view.minimumSizeHint().height(), 208);
    EXPECT_EQ(view._lanes_top(), 260 - 3 * 38 - 6);
    EXPECT_EQ(view._ribbon_h(), view._lanes_top() - 22 - 10);
    EXPECT_EQ(view._lane_y(2), view._lanes_top() + 76);
    view.resize(1000, 150);  // below the least height: lanes stay under the least ribbon
    EXPECT_EQ(view._lanes_top(), 88);
    EXPECT_EQ(view._ribbon_h(), 56);
}

TEST_F(SyncMapViewTest, ChipsRotateThroughLanesEndBeforeTheirLaneMateAndKeepTheLeastWidth) {
    lines = {line("a", 0), line("b", 200), line("c", 400), line("d", 600), line("e", 5000), line("f", 9000)};
    bind(12000.0);
    frame(20.0);
    struct Want {
        int lane;
        double x0, x1;
    };
    const Want want[] = {
        {0, 0, 44},     // lane-mate "d" at 30 px: the 44 px least width wins
        {1, 10, 244},   // ends 6 px before "e"
        {2, 20, 444},   // ends 6 px before "f"
        {0, 30, 324},   // last three: start + 6000 ms, less the gap
        {1, 250, 544},  // start + 6000 ms
        {2, 450, 594},  // the song's end comes first
    };
    const auto rects = view._chip_rects();
    ASSERT_EQ(rects.size(), 6u);
    for (size_t i = 0; i < rects.size(); ++i) {
        EXPECT_EQ(rects[i].index, int(i));
        EXPECT_EQ(rects[i].lane, want[i].lane) << i;
        EXPECT_DOUBLE_EQ(rects[i].x0, want[i].x0) << i;
        EXPECT_DOUBLE_EQ(rects[i].x1, want[i].x1) << i;
    }

    // Hits: the later chip wins where two overlap; edges count.
    EXPECT_EQ(view._chip_at({35, lane_mid(0)}), 3);
    EXPECT_EQ(view._chip_at({10, lane_mid(0)}), 0);
    EXPECT_EQ(view._chip_at({0, double(view._lane_y(0))}), 0);
    EXPECT_EQ(view._chip_at({0, double(view._lane_y(0) + SyncMapView::CHIP_H)}), 0);
    EXPECT_EQ(view._chip_at({0, double(view._lane_y(0) + SyncMapView::CHIP_H + 1)}), -1);
    EXPECT_EQ(view._chip_at({600, lane_mid(1)}), -1);

    // Chips wholly off screen (beyond 50 px) are left out.
    frame(2.0, 5000.0);
    std::vector<int> shown;
    for (const auto &r : view._chip_rects()) shown.push_back(r.index);
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(SyncMapViewTest, RulerPressSeeksScrubsOrZoomsByItsTravel) {
    lines = {line("a", 1000)};
    bind(100000.0);
    struct Case {
        const char *name;
        double dx, dy;
        int seeks_on_move, seeks_on_release;
        bool zooms;
    };
    const Case cases[] = {
        {"2 px across, 6 down: a click", 2, 6, 0, 1, false},
        {"3 px across: scrubbing", 3, 0, 1, 0, false},
        {"7 px down: zoom drag", 0, 7, 0, 0, true},
        {"7 down beats 5 across", 5, 7, 0, 0, true},
        {"7 down ties 7 across: scrub", 7, 7, 1, 0, false},
        {"7 up: zoom out", 0, -7, 0, 0, true},
    };
    for (const Case &c : cases) {
        frame(10.0, 5000.0);
        const double z0 = view.px_per_ms();
        QSignalSpy seeks(&view, &SyncMapView::seek_requested);
        const QPointF at(300, 8);
        press(at);
        move(at + QPointF(c.dx, c.dy));
        EXPECT_EQ(seeks.count(), c.seeks_on_move) << c.name;
        if (c.seeks_on_move) {
            EXPECT_DOUBLE_EQ(seeks.takeFirst().at(0).toDouble(), 5000.0 + (300 + c.dx) * 10) << c.name;
        }
        release(at + QPointF(c.dx, c.dy));
        EXPECT_EQ(seeks.count(), c.seeks_on_release) << c.name;
        if (c.seeks_on_release) {
            EXPECT_DOUBLE_EQ(seeks.takeFirst().at(0).toDouble(), 5000.0 + (300 + c.dx) * 10) << c.name;
        }
        const double want_zoom = c.zooms ? z0 * std::exp(0.01 * c.dy) : z0;
        EXPECT_NEAR(view.px_per_ms(), want_zoom, 1e-12) << c.name;
    }

    // A zoom drag keeps the time under the press point, and the gesture
    // keeps its decision once made.
    frame(10.0, 5000.0);
    press({300, 8});
    move({300, 108});
    move({340, 108});
    release({340, 108});
    EXPECT_NEAR(view.px_per_ms(), 0.1 * std::exp(1.0), 1e-12);
    EXPECT_NEAR(view.disp_at(300), 8000.0, 1e-6);
}

TEST_F(SyncMapViewTest, ClicksBelowTheRulerSelectChipsOrSeekAndClearTheSelection) {
    lines = {line("a", 1000), line("b", 3000)};
    bind(60000.0);
    frame(10.0);
    QSignalSpy selected(&view, &SyncMapView::line_selected);
    QSignalSpy seeks(&view, &SyncMapView::seek_requested);
    press({300 + 5, lane_mid(1)});
    release({305, lane_mid(1)});
    EXPECT_EQ(view.selected_index(), 1);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toInt(), 1);
    EXPECT_EQ(seeks.count(), 0);
    // The ribbon band seeks too.
    press({500, 40});
    release({500, 40});
    EXPECT_EQ(view.selected_index(), -1);
    EXPECT_EQ(selected.at(1).at(0).toInt(), -1);
    ASSERT_EQ(seeks.count(), 1);
    EXPECT_DOUBLE_EQ(seeks.at(0).at(0).toDouble(), 5000.0);
    // A middle-button pan moves the view without a view change signal.
    frame(10.0, 10000.0);
    QSignalSpy changed(&view, &SyncMapView::view_changed);
    press({500, 40}, Qt::MiddleButton);
    move({400, 40}, Qt::MiddleButton);
    release({400, 40}, Qt::MiddleButton);
    EXPECT_DOUBLE_EQ(view.view_start(), 11000.0);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(SyncMapViewTest, ChipDropsSnapToOnsetsWithin150MsUnlessAltIsHeld) {
    lines = {line("a", 100), line("b", 3000), line("c", 6000)};
    bind(10000.0);
    frame(1.0);
    // Two singers: the onsets of either are snap targets.
    view.set_profiles({{"lead", profile({}, 10000, {900}), QColor(Qt::green)},
                       {"duet", profile({}, 10000, {450}), QColor(Qt::yellow)}});
    EXPECT_EQ(view._all_onsets(), (std::vector<double>{450, 900}));
    struct Case {
        const char *name;
        double drop_disp;
        Qt::KeyboardModifiers mods;
        double want;
    };
    const Case cases[] = {
        {"110 ms from an onset", 560, Qt::NoModifier, 450},
        {"exactly 150 ms", 600, Qt::NoModifier, 450},
        {"151 ms", 601, Qt::NoModifier, 601},
        {"nearest of two", 800, Qt::NoModifier, 900},
        {"Alt drops freely", 560, Qt::AltModifier, 560},
        {"left of raw 0", -60, Qt::NoModifier, 0},
    };
    for (const Case &c : cases) {
        QSignalSpy moved(&view, &SyncMapView::line_moved);
        const double grab = 10;  // the pointer 10 px into the chip
        press({100 + grab, lane_mid(0)});
        move({c.drop_disp + grab, lane_mid(0)});
        // The chip follows the pointer while dragged.
        EXPECT_DOUBLE_EQ(view._chip_rects().front().x0, c.drop_disp) << c.name;
        release({c.drop_disp + grab, lane_mid(0)}, Qt::LeftButton, c.mods);
        ASSERT_EQ(moved.count(), 1) << c.name;
        EXPECT_EQ(moved.at(0).at(0).toInt(), 0);
        EXPECT_DOUBLE_EQ(moved.at(0).at(1).toDouble(), c.want) << c.name;
        EXPECT_FALSE(view.dragging());
    }
    // Press and release without motion moves nothing.
    QSignalSpy moved(&view, &SyncMapView::line_moved);
    press({110, lane_mid(0)});
    release({110, lane_mid(0)});
    EXPECT_EQ(moved.count(), 0);
}

TEST_F(SyncMapViewTest, ANewLineListCancelsARunningDrag) {
    lines = {line("a", 100), line("b", 3000)};
    bind(10000.0);
    frame(1.0);
    QSignalSpy moved(&view, &SyncMapView::line_moved);
    press({110, lane_mid(0)});
    move({510, lane_mid(0)});
    ASSERT_TRUE(view.dragging());
    // The lyrics are replaced (an AI sync finished) while the button is held.
    lines = {line("other", 50), line("list", 60), line("entirely", 70)};
    bind(10000.0);
    EXPECT_FALSE(view.dragging());
    move({700, lane_mid(0)});
    release({700, lane_mid(0)});
    EXPECT_EQ(moved.count(), 0);
    EXPECT_DOUBLE_EQ(view._chip_rects().front().x0, 50.0);
}

TEST_F(SyncMapViewTest, TooltipsTellTimeConfidenceAndSilence) {
    lines = {line("Hand", 65300, 1.0), line("Guessed", 70000, 0.87), line("Unknown", 80000),
             line("Silent", 90000, 0.3)};
    bind(400000.0);
    frame(100.0, 60000.0);
    // Singing around the last line but not at its start.
    view.set_profiles({{"lead", profile({{87000, 89800}, {91000, 95000}}, 120000), QColor(Qt::green)}});
    const struct {
        int index;
        QString want;
    } cases[] = {
        {0, "Hand\n1:05.30  \u00B7  hand-placed"},
        {1, "Guessed\n1:10.00  \u00B7  confidence 87%"},
        {2, "Unknown\n1:20.00  \u00B7  confidence unknown"},
        {3, "Silent\n1:30.00  \u00B7  confidence 30%\n\u26A0 starts in vocal silence"},
    };
    for (const auto &c : cases) EXPECT_EQ(view._line_tooltip(c.index), c.want) << c.index;

    // Hovering a chip shows it.
    move({53 + 5, lane_mid(0)}, Qt::NoButton);
    EXPECT_EQ(QToolTip::text(), cases[0].want);
    QToolTip::hideText();
}

TEST_F(SyncMapViewTest, ALineIsFlaggedOnlyWhenNoSingerIsActiveAtItsStart) {
    const LyricLine at_5s = line("x", 5000);
    // Without drawable ribbons nothing is flagged.
    EXPECT_FALSE(view._starts_in_silence(at_5s));
    const auto lead_elsewhere = profile({{1000, 4500}, {6000, 9000}}, 20000);
    const auto duet_at_5s = profile({{4900, 7000}}, 20000);
    view.set_profiles({{"lead", lead_elsewhere, Qt::green}});
    EXPECT_TRUE(view._starts_in_silence(at_5s));
    view.set_profiles({{"lead", lead_elsewhere, Qt::green}, {"duet", duet_at_5s, Qt::yellow}});
    EXPECT_FALSE(view._starts_in_silence(at_5s));
    // Quiet all around: not a drifted line, just an instrumental stretch.
    EXPECT_FALSE(view._starts_in_silence(line("y", 15000)));
    // A failed analysis (empty envelope) does not count.
    view.set_profiles({{"broken", std::make_shared<const VocalProfile>(), Qt::red}});
    EXPECT_FALSE(view._starts_in_silence(at_5s));
}

TEST_F(SyncMapViewTest, ZoomIsClampedAnchoredAndSilentWhenUnchanged) {
    lines = {line("a", 0)};
    bind(600000.0);
    frame(10.0, 20000.0);
    QSignalSpy changed(&view, &SyncMapView::view_changed);
    view.set_px_per_ms(0.2, 250.0);
    EXPECT_NEAR(view.disp_at(250), 20000.0 + 2500.0, 1e-6);  // the time under the anchor stays
    EXPECT_EQ(changed.count(), 1);
    view.set_px_per_ms(99.0);
    EXPECT_EQ(view.px_per_ms(), SyncMapView::MAX_PX_PER_MS);
    view.set_px_per_ms(50.0);  // clamps to the same value: nothing happens
    EXPECT_EQ(changed.count(), 2);
    view.set_px_per_ms(1e-9);
    EXPECT_EQ(view.px_per_ms(), SyncMapView::MIN_PX_PER_MS);
    // Moves under half a millisecond are ignored.
    frame(10.0, 20000.0);
    const int before = changed.count();
    view.set_view_start(20000.4);
    EXPECT_EQ(changed.count(), before);
    EXPECT_DOUBLE_EQ(view.view_start(), 20000.0);

    // Ctrl+wheel zooms at the pointer; a plain notch scrolls 36 px of time.
    auto wheel = [&](QPoint delta, Qt::KeyboardModifiers mods) {
        QWheelEvent e(QPointF(400, 100), view.mapToGlobal(QPointF(400, 100)), QPoint(), delta, Qt::NoButton, mods,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &e);
        return e.isAccepted();
    };
    EXPECT_TRUE(wheel({0, 120}, Qt::ControlModifier));
    EXPECT_NEAR(view.px_per_ms(), 0.125, 1e-12);
    EXPECT_NEAR(view.disp_at(400), 24000.0, 1e-6);
    frame(10.0, 20000.0);
    EXPECT_TRUE(wheel({0, -120}, Qt::NoModifier));
    EXPECT_DOUBLE_EQ(view.view_start(), 20360.0);
    EXPECT_TRUE(wheel({120, 0}, Qt::NoModifier));  // horizontal wheels scroll too
    EXPECT_DOUBLE_EQ(view.view_start(), 20000.0);
    EXPECT_FALSE(wheel({0, 0}, Qt::NoModifier));
}

TEST_F(SyncMapViewTest, FitWaitsForAUsableWidthAndShortSongsDoNotScroll) {
    SyncMapView narrow;
    narrow.resize(40, 260);
    std::vector<LyricLine> l{line("a", 0)};
    narrow.set_data([&] { return &l; }, {}, {}, 10000.0);
    narrow.show();
    QSignalSpy changed(&narrow, &SyncMapView::view_changed);
    narrow.fit();
    EXPECT_TRUE(narrow.fit_pending());
    EXPECT_EQ(changed.count(), 0);
    narrow.resize(516, 260);
    QApplication::sendPostedEvents();
    EXPECT_FALSE(narrow.fit_pending());
    EXPECT_GE(changed.count(), 1);
    EXPECT_DOUBLE_EQ(narrow.px_per_ms(), 0.05);
    EXPECT_DOUBLE_EQ(narrow.view_start(), 0.0);
    // The whole song is visible: no scrolling.
    EXPECT_DOUBLE_EQ(narrow.max_view_start(), 0.0);
    narrow.set_view_start(3000.0);
    EXPECT_DOUBLE_EQ(narrow.view_start(), 0.0);

    // ensure_visible brings a time 15 % in from the left edge.
    frame(10.0, 0.0);
    view.ensure_visible(20000.0);
    EXPECT_DOUBLE_EQ(view.view_start(), 20000.0 - 150 * 10.0);
    view.ensure_visible(20500.0);  // already inside the margins
    EXPECT_DOUBLE_EQ(view.view_start(), 18500.0);
}

TEST_F(SyncMapViewTest, WithoutLinesOnlyTheHintIsPainted) {
    view.set_profiles({{"lead", profile({{0, 50000}}, 50000, {1000}), QColor(Qt::green)}});
    view.set_playhead(5000.0);
    frame(100.0);
    const QImage img = view.grab().toImage();
    const QColor bg = token(Colors::BG_DARK);
    // No ruler, ribbon, ticks or playhead: the top band and the lanes are bare.
    EXPECT_EQ(count_drawn(img, QRect(0, 0, 1000, 100), bg), 0);
    EXPECT_EQ(count_near(img, img.rect(), token(Colors::PLAYHEAD), 10), 0);
    // The hint sits in the middle.
    EXPECT_GT(count_drawn(img, QRect(250, 100, 500, 60), bg), 50);
}

TEST_F(SyncMapViewTest, RibbonsPaintEachSingerAndTheBandIsReusedUntilTheViewChanges) {
    lines = {line("a", 1000), line("b", 5000)};
    bind(10000.0);
    frame(10.0);
    const QColor lead = token(Colors::WAVEFORM_FILL), duet = token(Colors::BRAND_AMBER), mid = token(Colors::BG_MID);
    view.set_profiles({{"lead", profile({{0, 2000}, {8000, 9000}}, 10000), lead},
                       {"duet", profile({{4000, 6000}, {8000, 9000}}, 10000), duet}});
    QImage img = view.grab().toImage();
    const int probe_y = SyncMapView::RULER_H + view._ribbon_h() - 10;
    EXPECT_TRUE(near_colour(img.pixelColor(100, probe_y), over(lead, 0.42, mid), 6));   // lead sings at 1 s
    EXPECT_TRUE(near_colour(img.pixelColor(500, probe_y), over(duet, 0.42, mid), 6));   // duet at 5 s
    EXPECT_TRUE(near_colour(img.pixelColor(300, probe_y), mid, 2));                      // nobody at 3 s
    EXPECT_TRUE(near_colour(img.pixelColor(850, probe_y), over(duet, 0.42, over(lead, 0.42, mid)), 6));
    // Beyond the envelopes (10 s on) the band stays empty.
    EXPECT_EQ(count_drawn(img, QRect(1000, SyncMapView::RULER_H, 1, view._ribbon_h() - 2), mid, 2), 0);
    // The ribbon stays inside its band: nothing in its colours below the foot.
    const int foot = SyncMapView::RULER_H + view._ribbon_h();
    EXPECT_EQ(count_near(img, QRect(0, foot + 1, 1000, 260 - foot - 1), over(lead, 0.42, mid), 4), 0);

    // One singer alone is drawn stronger.
    view.set_profiles({{"lead", profile({{0, 2000}}, 10000), lead}});
    img = view.grab().toImage();
    EXPECT_TRUE(near_colour(img.pixelColor(100, probe_y), over(lead, 0.55, mid), 6));

    // The playhead repaints over the cached band; a view change renders it anew.
    const qint64 key = view.ribbon_cache().cacheKey();
    view.set_playhead(3000.0);
    view.grab();
    EXPECT_EQ(view.ribbon_cache().cacheKey(), key);
    view.set_view_start(100.0);
    view.grab();
    EXPECT_NE(view.ribbon_cache().cacheKey(), key);
}
