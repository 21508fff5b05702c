// The warp, drift, trim and comp overlays: their rules in tables, their
// pixels probed on painted images.
#include "canvas_fixture.h"
#include "support/build_paths.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/timeline/grid_painter.h"
#include "gui/timeline/header_layout.h"
#include "gui/timeline/overlay_painter.h"
#include "gui/timeline/scene_painter.h"
#include "gui/timeline/edit_rules.h"
#include "gui/timeline/view_geometry.h"
#include "support/wav_synth.h"

#include <QDir>

#include <cmath>
#include <functional>

namespace qv {
namespace {

using test::count_drawn;
using test::count_near;
using test::mix;
using test::near_colour;
using test::token;
using edit::_song_duration_s;
using edit::_song_s_to_x;
using edit::_trim_effective_end_s;

// `c` at `alpha` over an opaque `bg`.
QColor over(const QColor &bg, const QColor &c, int alpha) {
    // Integer blend rounded to nearest: adding 127 before dividing by 255 does the rounding. Black
    // at alpha 150 over grey 60 gives (0 * 150 + 60 * 105 + 127) / 255 = 25. The painter may round
    // differently by a step, so probes against these colours carry a small tolerance.
    auto ch = [&](int b, int f) { return (f * alpha + b * (255 - alpha) + 127) / 255; };
    return QColor(ch(bg.red(), c.red()), ch(bg.green(), c.green()), ch(bg.blue(), c.blue()));
}

// Whether some pixel within one pixel of (x, y) is near `c`.
bool near_at(const QImage &img, double x, double y, const QColor &c, int tolerance = 24) {
    // The 3 x 3 block absorbs half-pixel line positions and antialiasing. One match is enough, so
    // an EXPECT_FALSE on this function is the stricter use: none of the nine pixels may come near
    // the colour.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
            // floor instead of a plain cast, which truncates towards zero and would move a
            // coordinate such as -0.5 to 0.
            const QPoint pt(static_cast<int>(std::floor(x)) + dx, static_cast<int>(std::floor(y)) + dy);
            // Points off the image are skipped, so a probe at the border uses only the neighbours
            // that exist, and one wholly outside returns false.
            if (img.rect().contains(pt) && near_colour(img.pixelColor(pt), c, tolerance)) return true;
        }
    return false;
}

void save(const QImage &img, const QString &name) {
    // mkpath also succeeds when the folder is already there, so each test can save without regard
    // to which ran first.
    QDir().mkpath(qv::test::binary_path("/windows"));
    // The result of the save is ignored: a picture that can't be written fails no test, since the
    // probes read the image in memory.
    img.save(qv::test::binary_path("/windows/") + name);
}

// A mid grey shows both directions of change: a black veil darkens it and an accent tints it. On a
// black ground dimming would be invisible.
const QColor BG(60, 60, 60);
const QColor TRIM = token(Colors::GUIDE_ACCENT);

// Runs one painter function alone over a flat ground, so a pixel that differs from `bg` was drawn
// by `f`. The size is read from the state at the call, so a test that changes widget_width must do
// so before painting.
QImage paint_on(const CanvasState &s, const std::function<void(QPainter &)> &f, const QColor &bg = BG) {
    QImage img(s.widget_width, s.widget_height, QImage::Format_ARGB32_Premultiplied);
    img.fill(bg);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    f(p);
    return img;
}

// Unlike paint_on, this paints the whole scene with its layers in their real order, and on black.
// Colours computed over BG therefore don't apply here; tests compare with the scene's own colours
// or one lane with another.
QImage scene_of(CanvasState &s) {
    QImage img(s.widget_width, s.widget_height, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    SceneContext ctx{s, 0.0, 1.0, nullptr};
    paint::_render_scene(p, ctx);
    return img;
}

TEST(DriftView, PositionColourAndCaption) {
    // The rows fit y = 38 - 30 * drift / scale, held within 8 and 68: 2.5 of 5 gives 38 - 15 = 23,
    // and 90 of 20 stops at 8. Late drift goes up, early drift down.
    const struct {
        double drift, scale, y;
    } ys[] = {{0, 5, 38}, {5, 5, 8}, {-5, 5, 68}, {2.5, 5, 23}, {20, 20, 8}, {-20, 20, 68}, {90, 20, 8}, {-90, 20, 68}};
    for (const auto &c : ys) EXPECT_DOUBLE_EQ(paint::_drift_y(c.drift, c.scale), c.y) << c.drift << " " << c.scale;

    // The sign plays no part in the colour, and each limit belongs to the worse class: 4.9 is
    // still a success, 5 is already a warning and 15 an error.
    const struct {
        double drift;
        const char *colour;
    } colours[] = {{0, Colors::SUCCESS},  {4.9, Colors::SUCCESS}, {-4.9, Colors::SUCCESS}, {5, Colors::WARNING},
                   {-14.9, Colors::WARNING}, {15, Colors::ERROR}, {-40, Colors::ERROR}};
    for (const auto &c : colours) EXPECT_EQ(paint::_drift_color(c.drift), token(c.colour)) << c.drift;

    // Drifts all under 5 ms: the scale stays at 5 ms; the worst is a magnitude with a sign.
    EXPECT_EQ(paint::tempo_norm_caption({{1003, 1000, true}, {2001.5, 2000, false}, {2999, 3000, false}}),
              QStringLiteral("Tempo normalisation - click drift (late \u2191 / early \u2193, \u00b15 ms)   "
                             "worst +3.0 ms \u00b7 avg 1.8 ms \u00b7 3 ticks"));
    // The drift is the first value less the second, here -12.4. It exceeds 5 ms, so the scale
    // follows it, rounded to 12, and the worst value is still printed with a plus because it is a
    // magnitude. The average above uses magnitudes as well: (3 + 1.5 + 1) / 3 = 1.83.
    EXPECT_TRUE(paint::tempo_norm_caption({{1000, 1012.4, true}}).contains(QStringLiteral("\u00b112 ms)   worst +12.4 ms")));
    // An empty list must give zeros, so the average may not divide by the tick count unchecked.
    EXPECT_TRUE(paint::tempo_norm_caption({}).endsWith(QStringLiteral("worst +0.0 ms \u00b7 avg 0.0 ms \u00b7 0 ticks")));
}

TEST(TrimText, SongTimeAndLabelSides) {
    // Rounding to tenths has to happen before the split into minutes: 59.96 becomes 1:00.0, not
    // 0:60.0. Negative times are held at zero.
    const struct {
        double s;
        const char *text;
    } times[] = {{65.3, "1:05.3"}, {0, "0:00.0"}, {-4, "0:00.0"}, {9.95, "0:10.0"}, {59.96, "1:00.0"}, {600, "10:00.0"}};
    for (const auto &t : times) EXPECT_EQ(paint::_fmt_song_time(t.s), QString::fromLatin1(t.text)) << t.s;

    // The label keeps a gap of 12 px from its handle. The preferred side is given by `right` and
    // is dropped when the box would leave the timeline: 1140 + 12 + 50 = 1202 is past 1200, so it
    // flips to 1140 - 62; 250 - 62 = 188 is under the header column, so it flips to 262.
    const struct {
        double x, w;
        bool right;
        double left;
    } sides[] = {
        {300, 50, true, 312},   {1140, 50, true, 1140 - 62}, {1138, 50, true, 1150},  // 1138 + 12 + 50 = 1200 fits
        {1000, 50, false, 938}, {250, 50, false, 262},       {263, 50, false, 201},  // 201 is still inside
    };
    for (const auto &c : sides) EXPECT_DOUBLE_EQ(paint::trim_label_left(c.x, c.w, c.right, 1200), c.left) << c.x;
}

class TrimOverlayTest : public test::GuiTest {
protected:
    test::StateWithLanes lanes{{{60 * 44100, 0}}, 1200, 300};
    // A reference into `lanes`, which must stay declared above it because members are initialised
    // in declaration order.
    CanvasState &s = lanes.state;
    void SetUp() override {
        test::GuiTest::SetUp();
        // At 3000 samples per pixel a second is 14.7 px, so the 60 s song covers 882 px and,
        // starting at x 200, ends at x 1082. The fixed x values in these tests depend on this
        // zoom.
        s._samples_per_pixel = 3000;
    }
    double end_x() const { return _song_s_to_x(s, _trim_effective_end_s(s)); }
    QImage paint() {
        return paint_on(s, [&](QPainter &p) { paint::_paint_song_trim_overlay(p, s); });
    }
};

TEST_F(TrimOverlayTest, OnlyAFadeOutWithTheToolOff) {
    s._trim_fade_out_s = 5.0;
    const QImage img = paint();
    save(img, QStringLiteral("timeline_trim_fade_out_only.png"));
    const double ex = end_x(), fx = _song_s_to_x(s, _song_duration_s(s) - 5.0);
    // Five seconds are 73.5 px. The probes below fall between the two positions and need that
    // room, hence an assertion that stops the test.
    ASSERT_GT(ex - fx, 50);
    // The start grabber at the song start, cut at the header column.
    EXPECT_TRUE(near_at(img, 203, 2, TRIM));
    // A width of 201 takes in column 200, so the grabber may begin at 201 at the earliest.
    EXPECT_EQ(count_drawn(img, QRect(0, 0, 201, 300), BG), 0);
    // The ramp from the top of the canvas down to the song end, and its dot.
    EXPECT_TRUE(near_at(img, (fx + ex) / 2, 290, over(BG, TRIM, 40), 8));
    // Two pixels in, the ramp's edge has fallen only about 300 * 2 / 73.5 = 8 px, so y 5 still
    // lies above the fill and must be bare.
    EXPECT_TRUE(near_at(img, fx + 2, 5, BG, 4)) << "the ramp starts at the top";
    EXPECT_TRUE(near_at(img, fx, 33, TRIM));
    // No end handle, no dimming past the end, no labels, no lane bands.
    EXPECT_EQ(count_drawn(img, QRect(static_cast<int>(ex) + 2, 0, 1200, 300), BG), 0);
    // The rectangle starts right of the start grabber and ends 18 px short of the fade's start,
    // which leaves out the dot there.
    EXPECT_EQ(count_drawn(img, QRect(212, 0, static_cast<int>(fx) - 230, 300), BG), 0);
}

TEST_F(TrimOverlayTest, ToolOnWithNothingSet) {
    s._trim_mode = true;
    const QImage img = paint();
    save(img, QStringLiteral("timeline_trim_tool_on.png"));
    const double ex = end_x();
    // Two strips at the top share the accent and differ only in alpha: the trim strip at y 10 and
    // the fainter fade strip at y 33.
    const QColor band1 = over(BG, TRIM, 52), band2 = over(BG, TRIM, 32);
    EXPECT_TRUE(near_at(img, 600, 10, band1, 6));
    EXPECT_TRUE(near_at(img, 600, 33, band2, 6));
    // Both handles (the start one at x 200, cut at the header column but
    // for its grabber), with the fade dots sitting on them.
    EXPECT_TRUE(near_at(img, 203, 2, TRIM));
    EXPECT_TRUE(near_at(img, ex, 150, TRIM, 60));
    // The probe reaches back to ex + 3, so together with the line above it bounds the handle's
    // thickness. The wide tolerance allows for antialiased edges.
    EXPECT_FALSE(near_at(img, ex + 4, 150, TRIM, 60));
    EXPECT_TRUE(near_at(img, 204, 33, TRIM));
    // Four pixels off the centre is beyond the handle's line, so only the wider dot can give the
    // accent here.
    EXPECT_TRUE(near_at(img, ex - 4, 30, TRIM));
    // Four label boxes: right of the start, left of the end, on both lanes.
    const QColor box1 = over(band1, Qt::black, 170), box2 = over(band2, Qt::black, 170);
    // 214 is the handle at 200, the 12 px gap and 2 px into the box; ex - 14 mirrors it at the end
    // handle.
    EXPECT_TRUE(near_at(img, 214, 6, box1, 6)) << "Start label";
    EXPECT_TRUE(near_at(img, ex - 14, 6, box1, 6)) << "End label";
    EXPECT_TRUE(near_at(img, 214, 29, box2, 6)) << "Fade in label";
    EXPECT_TRUE(near_at(img, ex - 14, 29, box2, 6)) << "Fade out label";
    // Nothing is dimmed: the song is whole.
    EXPECT_TRUE(near_at(img, 600, 200, BG, 2));
    EXPECT_EQ(count_drawn(img, QRect(0, 0, 201, 300), BG), 0);
}

TEST_F(TrimOverlayTest, LabelsFlipAtTheEdges) {
    s._trim_mode = true;
    // A start handle near the right edge: its label goes to the left.
    s._trim_start_s = (1150 - 200) * 3000.0 / 44100.0;
    QImage img = paint();
    save(img, QStringLiteral("timeline_trim_label_flip_start.png"));
    // Blending depends on the order: the dimming before the start comes first, then the strip over
    // it, then the label's box over both.
    const QColor dim_band = over(over(BG, Qt::black, 150), TRIM, 52);
    EXPECT_TRUE(near_at(img, 1150 - 14, 6, over(dim_band, Qt::black, 170), 8)) << "left of the start handle";
    EXPECT_TRUE(near_at(img, 1150 + 16, 6, over(BG, TRIM, 52), 8)) << "nothing right of it";

    // An end handle just right of the header column: its label goes to the right.
    s._trim_start_s = 0;
    // The scroll is in samples, so 10 s now lies at x 200 and the end, 30 px later, at x 230. A
    // label on its left would have to fit into 18 px.
    s._scroll_x = 10 * 44100;
    s._trim_end_s = 10.0 + 30 * 3000.0 / 44100.0;
    img = paint();
    save(img, QStringLiteral("timeline_trim_label_flip_end.png"));
    // The probes below use fixed x values that hold only for this end position.
    ASSERT_NEAR(end_x(), 230, 0.5);
    const QColor band = over(over(BG, Qt::black, 150), TRIM, 52);  // past the end: dimmed
    EXPECT_TRUE(near_at(img, 244, 6, over(band, Qt::black, 170), 8)) << "right of the end handle";
    EXPECT_TRUE(near_at(img, 214, 6, over(BG, TRIM, 52), 8)) << "nothing left of it";
    EXPECT_EQ(count_drawn(img, QRect(0, 0, 201, 300), BG), 0);
}

TEST_F(TrimOverlayTest, NothingWithoutASong) {
    test::StateWithLanes empty{{}, 1200, 300};
    // The tool and a fade are on, so only the absence of lanes can keep the overlay from drawing.
    empty.state._trim_mode = true;
    empty.state._trim_fade_in_s = 2;
    const QImage img = paint_on(empty.state, [&](QPainter &p) { paint::_paint_song_trim_overlay(p, empty.state); });
    EXPECT_EQ(count_drawn(img, img.rect(), BG), 0);
}

TEST(ReorderLine, TargetAboveOrBelowTheSource) {
    test::StateWithLanes lanes{{{44100, 0}, {44100, 0}, {44100, 0}, {44100, 0}}, 1200, 600};
    CanvasState &s = lanes.state;
    const ViewGeometry geo(s);
    // This tests whether the optional holds a value, not whether y is zero. Both a source and a
    // target index are needed before there is a line.
    EXPECT_FALSE(paint::reorder_line_y(s));
    s._reorder_source_idx = 3;
    EXPECT_FALSE(paint::reorder_line_y(s)) << "no target yet";
    s._reorder_target_idx = 0;
    EXPECT_EQ(paint::reorder_line_y(s), geo.get_track_y(0));
    s._reorder_source_idx = 0;
    s._reorder_target_idx = 3;
    // Moving down, the lane lands after its target, so the line goes below the target's slot;
    // moving up, it goes at the target's top.
    EXPECT_EQ(paint::reorder_line_y(s), geo.get_track_y(3) + geo._get_track_slot_height(3) + 1);
    const QImage img = paint_on(s, [&](QPainter &p) { paint::_paint_reorder_indicator(p, s); });
    save(img, QStringLiteral("timeline_reorder_line.png"));
    const int y = *paint::reorder_line_y(s);
    const QColor accent = token(Colors::ACCENT_PRIMARY);
    for (const int x : {20, 100, 700}) EXPECT_TRUE(near_at(img, x, y, accent, 30)) << x;  // across the headers too
    EXPECT_TRUE(near_at(img, 4, y - 3, accent, 30)) << "the arrow at the left end";
    EXPECT_EQ(count_drawn(img, QRect(0, 0, 1200, y - 6), BG), 0);
}

class CompPaintTest : public test::GuiTest {
protected:
    test::StateWithLanes lanes{{{60 * 44100, 0}}, 1200, 300};
    CanvasState &s = lanes.state;
    // This calls into `lanes`, so `lanes` has to be constructed first and must stay declared above
    // it.
    TrackData &t = lanes.lane(0);
    void SetUp() override {
        test::GuiTest::SetUp();
        s._samples_per_pixel = 3000;
        s._guide_track_visible = false;
        t.comp_enabled = true;
    }
    // The geometry is made anew at each call, so the position follows whatever the test has
    // changed in the state by then.
    int lane_y() const { return ViewGeometry(s).get_track_y(0); }
    int sub_y() const { return ViewGeometry(s).get_subtrack_y(0); }
    double x_of(double seconds) const { return ViewGeometry(s).sample_to_x(seconds * 44100); }
};

TEST_F(CompPaintTest, KeepModeShowsTheSubLaneAndMuteModeDoesNot) {
    t.add_comp_region(10 * 44100, 20 * 44100);
    const QColor amber(0xF5, 0x9E, 0x0B), red(0xEF, 0x44, 0x44), sub_bg(0x1E, 0x29, 0x3B);
    const double mid = (x_of(10) + x_of(20)) / 2;

    t.comp_mode = QStringLiteral("keep");
    QImage img = scene_of(s);
    save(img, QStringLiteral("timeline_comp_keep.png"));
    EXPECT_TRUE(near_at(img, mid, lane_y(), amber)) << "region outline";
    EXPECT_TRUE(near_at(img, mid, lane_y() + 10, QColor(20, 20, 20), 24)) << "region box";
    // Peaks not built yet: the sub-lane is its background only.
    const QRect sub_row(210, sub_y() + 5, 900, 40);
    // The row holds 900 * 40 = 36000 pixels; the margin leaves room for outlines and other marks
    // over the background.
    EXPECT_GT(count_near(img, sub_row, sub_bg, 4), 30000);
    EXPECT_TRUE(near_at(img, 600, sub_y(), mix(amber, sub_bg), 30)) << "sub-lane outline";

    t.comp_mode = QStringLiteral("mute");
    img = scene_of(s);
    save(img, QStringLiteral("timeline_comp_mute.png"));
    EXPECT_TRUE(near_at(img, mid, lane_y(), red));
    EXPECT_FALSE(near_at(img, mid, lane_y(), amber));
    EXPECT_LT(count_near(img, sub_row, sub_bg, 4), 100) << "no sub-lane in mute mode";

    // The selection box takes the region colour.
    s._comp_select_track_idx = 0;
    s._comp_select_start_sample = 40 * 44100;
    // The end lies before the start, as in a drag to the left. The painter has to order the two:
    // the box must cover 35 to 40 s, x 714.5 to 788.
    s._comp_select_end_sample = 35 * 44100;
    img = paint_on(s, [&](QPainter &p) { paint::_paint_comp_selection(p, s); });
    EXPECT_TRUE(near_at(img, (x_of(35) + x_of(40)) / 2, lane_y() + 20, over(BG, red, 80), 8));
    EXPECT_TRUE(near_at(img, x_of(30), lane_y() + 20, BG, 2));
}

TEST_F(CompPaintTest, RegionPastTheViewHasItsHandleAtTheEdgeAndWaveformsInTheSubLane) {
    t.comp_mode = QStringLiteral("keep");
    t.add_comp_region(5 * 44100, 59 * 44100);
    // The region would end at x 1067, far outside a 600 px canvas, so its right handle has to be
    // held at the edge to remain reachable.
    s.widget_width = 600;  // the view ends at 400 px x 3000 = 27 s
    const QColor amber(0xF5, 0x9E, 0x0B);
    const QImage bare = paint_on(s, [&](QPainter &p) { paint::_paint_comp_regions_overlay(p, s, 0, lane_y()); });
    const double hy = lane_y() + s._track_height / 2.0;
    EXPECT_TRUE(near_at(bare, 598, hy, amber, 10)) << "right handle at the view's edge";
    EXPECT_TRUE(near_at(bare, x_of(5), hy, amber, 10)) << "left handle at the region start";

    // With peaks the sub-lane shows the region's waveform in the region colour.
    const test::SynthAudio tone = test::make_tone(220.0, 60000, 44100, 1, 0.8f);
    t.peaks = std::make_shared<const MultiResPeaks>(
        MultiResPeaks::from_audio(AudioSegment::from_float_interleaved(tone.samples, 44100, 1, 2)));
    SceneContext ctx{s, 0.0, 1.0, nullptr};
    const QColor sub_bg(0x1E, 0x29, 0x3B);
    const QImage sub = paint_on(s, [&](QPainter &p) { paint::_paint_subtrack_waveform(p, ctx, 0, sub_y()); });
    save(sub, QStringLiteral("timeline_comp_sub_lane.png"));
    // Starts 6 px inside the region to avoid its left edge. The area is 150 * 42 = 6300 pixels, of
    // which about a quarter must be waveform.
    const QRect inside(static_cast<int>(x_of(5)) + 6, sub_y() + 4, 150, 42);
    EXPECT_GT(count_near(sub, inside, amber, 40), 1500) << "waveform drawn";
    // Covers x 205 to 267, ending 6 px before the region's start at 273, so antialiasing at the
    // edge can't count as a stray waveform.
    const QRect before(205, sub_y() + 4, static_cast<int>(x_of(5)) - 210, 42);
    EXPECT_EQ(count_near(sub, before, amber, 60), 0) << "nothing before the region";
    EXPECT_GT(count_near(sub, before, sub_bg, 4), before.width() * 30);
}

TEST_F(CompPaintTest, SubLaneHeaderButtons) {
    t.comp_mode = QStringLiteral("keep");
    t.name = QStringLiteral("Guitar");
    const QColor amber(0xF5, 0x9E, 0x0B);
    const QColor mute = token(Colors::BTN_MUTE_ACTIVE), solo = token(Colors::BTN_SOLO_ACTIVE);
    const QColor tertiary = token(Colors::TEXT_TERTIARY), surface = token(Colors::SURFACE_ELEVATED);
    const SubtrackHeaderLayout l = subtrack_header_layout(40);
    // The indexing below would read past the end of a shorter list, so the test stops here if the
    // count is wrong.
    ASSERT_EQ(l.buttons.size(), 2u);
    // The layout is placed from the given top: 40 + 17 = 57. The second button follows 4 px after
    // the first, at 154 + 16 + 4 = 174.
    EXPECT_EQ(l.buttons[0].rect, QRectF(154, 57, 16, 16));
    EXPECT_EQ(l.buttons[1].rect, QRectF(174, 57, 16, 16));
    EXPECT_EQ(l.control_at(QPointF(160, 65)), QStringLiteral("bt_mute"));
    EXPECT_EQ(l.control_at(QPointF(180, 65)), QStringLiteral("bt_solo"));
    EXPECT_EQ(l.control_at(QPointF(100, 65)), QString());

    // Hovering shows on solo as a coloured outline without a fill, while hovering mute leaves both
    // the mute fill and the solo outline as they are at rest.
    const struct {
        bool muted, solo_on;
        std::optional<QString> hover;
        QColor mute_fill, solo_edge;
    } cases[] = {
        {true, false, std::nullopt, mute, tertiary},
        {false, true, std::nullopt, surface, solo},
        {false, false, QStringLiteral("bt_solo"), surface, solo},
        {false, false, QStringLiteral("bt_mute"), surface, tertiary},
    };
    int n = 0;
    for (const auto &c : cases) {
        t.bt_muted = c.muted;
        t.bt_solo = c.solo_on;
        // The state is shared by all the cases, so the hover of one case has to be set or cleared
        // explicitly for the next.
        if (c.hover) s._hovered_btn = {{0, *c.hover}};
        else s._hovered_btn.reset();
        QImage img(200, 130, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::black);
        {
            // The inner block ends the painter before the image is saved and probed.
            QPainter p(&img);
            paint::_paint_subtrack_header(p, s, 0, 40);
        }
        // n is raised here, so the failure messages below show one more than the number in the
        // file name.
        save(img, QStringLiteral("timeline_sub_header_%1.png").arg(n++));
        EXPECT_TRUE(near_at(img, 156, 65, c.mute_fill, 30)) << n;
        // Solo: filled when on, else an outline.
        if (c.solo_on) { EXPECT_TRUE(near_at(img, 176, 65, solo, 30)) << n; } // beside the glyph
        // The probe sits on the button's left edge. An outline there is blended half and half with
        // the surface, while a filled button shows the full colour.
        EXPECT_TRUE(near_at(img, 174.5, 65, c.solo_on ? solo : mix(c.solo_edge, surface), 30)) << n;
        EXPECT_TRUE(near_at(img, 3, 60, amber)) << "strip";
        // Nothing outside the sub-lane header's box.
        EXPECT_EQ(count_drawn(img, QRect(0, 0, 200, 39), Qt::black), 0);
        EXPECT_EQ(count_drawn(img, QRect(0, 91, 200, 39), Qt::black), 0);
        EXPECT_EQ(count_drawn(img, QRect(199, 0, 1, 130), Qt::black), 0);
    }
    // The name is cut at its box, in the region colour.
    t.name = QStringLiteral("A very long lane name indeed");
    QImage img(200, 130, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    {
        QPainter p(&img);
        paint::_paint_subtrack_header(p, s, 0, 40);
    }
    EXPECT_GT(count_near(img, QRect(12, 44, 80, 16), amber, 60), 20);
    // The strip from x 93 to 147 lies between the name's box and the mute button at 154, so amber
    // here could only be overrunning text.
    EXPECT_EQ(count_near(img, QRect(93, 44, 55, 16), amber, 60), 0) << "no text past the name box";
}

class WarpPaintTest : public test::GuiTest {
protected:
    test::StateWithLanes lanes{{{60 * 44100, 0}, {60 * 44100, 0}, {60 * 44100, 0}}, 1200, 400};
    CanvasState &s = lanes.state;
    void SetUp() override {
        test::GuiTest::SetUp();
        s._samples_per_pixel = 3000;
        s._guide_track_visible = false;
    }
    double x_of(double seconds) const { return ViewGeometry(s).sample_to_x(seconds * 44100); }
};

TEST_F(WarpPaintTest, HandlesOfTheThreeKindsInTheirColours) {
    // Marker times are in milliseconds: 10000 is drawn at 10 s, x 347. The three kinds are set 10
    // s apart so that no probe can hit a neighbour's line.
    lanes.lane(0).warp_markers = {{10000, 10000}};
    s._song_warp_markers = {{20000, 20000}};
    s._group_markers = {{30000, 30000}};
    // Index 0 marks the song marker as being dragged, which is why its line is probed below at
    // nearly full colour instead of the half blend of a resting line.
    s._song_warp_drag = 0;
    QImage img = paint_on(s, [&](QPainter &p) {
        paint::_paint_warp_markers(p, s, 0, ViewGeometry(s).get_track_y(0));
        paint::_paint_song_warp_markers(p, s);
        paint::_paint_group_warp_markers(p, s);
    });
    save(img, QStringLiteral("timeline_warp_handles.png"));
    const int y0 = ViewGeometry(s).get_track_y(0);
    EXPECT_TRUE(near_at(img, x_of(10), y0 + 2, paint::TRACK_WARP_COLOR)) << "per-stem flag";
    const QColor half = mix(paint::TRACK_WARP_COLOR, BG);  // a 1 px line on a pixel edge
    EXPECT_TRUE(near_at(img, x_of(10), y0 + 40, half, 20)) << "per-stem line";
    EXPECT_FALSE(near_at(img, x_of(10), ViewGeometry(s).get_track_y(1) + 40, half, 20))
        << "only on its own lane";
    EXPECT_TRUE(near_at(img, x_of(20), 3, paint::SONG_WARP_COLOR));
    EXPECT_TRUE(near_at(img, x_of(20), 200, paint::SONG_WARP_COLOR, 40)) << "full height, 2 px while dragged";
    EXPECT_TRUE(near_at(img, x_of(30), 3, paint::GROUP_WARP_COLOR));
    EXPECT_FALSE(near_at(img, 600, 15, paint::GROUP_WARP_COLOR, 40)) << "no caption outside group mode";
}

TEST_F(WarpPaintTest, GroupModeWithoutAnchorsShowsTheCaptionAndDimsNonMembers) {
    s._warp_group_mode = true;
    // Lane 0 is a member and lane 1 the reference; lane 2 is in neither role, which makes it the
    // one to be dimmed.
    s._warp_group_member_ids = {lanes.lane(0).track_id};
    s._warp_group_reference_id = lanes.lane(1).track_id;
    const QImage img = scene_of(s);
    save(img, QStringLiteral("timeline_warp_group.png"));
    EXPECT_GT(count_near(img, QRect(208, 8, 300, 16), paint::GROUP_WARP_COLOR, 60), 20) << "caption";
    const ViewGeometry geo(s);
    // Member untouched, reference tinted with its dashed outline, the other lane dimmed.
    const QRgb member = img.pixel(600, geo.get_track_y(0) + 40);
    // All three samples use the same x and the same depth in their lane, so a difference comes
    // from the lane's role and not from its content.
    const QRgb reference = img.pixel(600, geo.get_track_y(1) + 40);
    const QRgb other = img.pixel(600, geo.get_track_y(2) + 40);
    EXPECT_LT(qGray(other), qGray(member) - 5);
    EXPECT_NE(reference, member);
    // Counts by hue: green and blue must both exceed red by more than 25, which no grey pixel can
    // do. Of the 600 * 3 pixels, 200 suffice because of the gaps between dashes and the rows
    // beside the line.
    const int teal = test::count_pixels(img, QRect(300, geo.get_track_y(1) - 1, 600, 3), [](const QColor &c) {
        return c.green() - c.red() > 25 && c.blue() - c.red() > 25;
    });
    EXPECT_GT(teal, 200) << "dashed outline of the reference lane";
    EXPECT_EQ(test::count_pixels(img, QRect(300, geo.get_track_y(2) + s._track_height - 2, 600, 3), [](const QColor &c) {
                  return c.green() - c.red() > 25 && c.blue() - c.red() > 25;
              }),
              0);
}

TEST(TempoNormView, WorstDriftAtTheStripEdgesAndGreenUnderFiveMs) {
    test::StateWithLanes lanes{{{60 * 44100, 0}}, 1200, 300};
    CanvasState &s = lanes.state;
    s._samples_per_pixel = 3000;
    const double x = ViewGeometry(s).sample_to_x(10.0 * 44100);
    // The scale follows the worst drift but is never under 5 ms. A drift of 20 fills its own scale
    // and reaches the strip's edge at 8 or 68; a drift of 4 gives 38 - 30 * 4 / 5 = 14.
    const struct {
        std::vector<NormalizedTick> ticks;
        double y;
        const char *colour;
    } cases[] = {
        {{{10020, 10000, true}, {20005, 20000, true}}, 8, Colors::ERROR},   // late: above
        {{{10000, 10020, true}, {20005, 20000, true}}, 68, Colors::ERROR},  // early: below
        {{{10004, 10000, true}, {20002, 20000, true}}, 14, Colors::SUCCESS}, // scale stays 5 ms
    };
    int n = 0;
    for (const auto &c : cases) {
        s._tempo_norm_ticks = c.ticks;
        const QImage img = paint_on(s, [&](QPainter &p) { paint::_paint_tempo_norm_overlay(p, s); });
        save(img, QStringLiteral("timeline_drift_%1.png").arg(n++));
        // All cases can share x 347: a tick at 10020 ms is only 0.3 px further right, within the
        // reach of the probe.
        EXPECT_TRUE(near_at(img, x, c.y, token(c.colour), 30)) << n;
        // The bar tick's line runs through the lanes below the strip.
        EXPECT_TRUE(near_at(img, x, 200, over(BG, token(Colors::SUCCESS), 170), 20)) << n;
        EXPECT_EQ(count_drawn(img, QRect(0, 0, 200, 300), BG), 0);
    }
}

} // namespace
} // namespace qv
