// Marker filters, colours and label rows, and the marker layer painted and probed.
#include "canvas_fixture.h"
#include "support/build_paths.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/timeline/grid_painter.h"
#include "gui/timeline/marker_filters.h"

#include <QDir>

namespace qv {
namespace {

// Checks markers from the plain rules up to the pixels: which ones a mode shows and lets the user
// edit, what colour they take, how labels share rows, and what the marker layer finally draws. The
// rule tests fill a canvas state and call the functions directly. The paint tests change the same
// kind of state, paint again after each change and probe single pixels, so their coordinates
// depend on the scale set in the fixture. Markers come from one small builder, whose default time
// of 100 ms puts them at x 300 in those images.
ojson marker(const char *type, int64_t ms = 100) {
    ojson m;
    m["type"] = type;
    m["time_ms"] = ms;
    m["text"] = "Verse";
    return m;
}

TEST(MarkerFilters, MembershipByMode) {
    const QSet<QString> owned{QStringLiteral("pedal"), QStringLiteral("scene")};
    ojson dev = marker("device");
    dev["profile"] = "qx";
    // The owned types count in pedal mode only: a scene marker is in there, but not in a mode
    // called "scene", and a footswitch is out because the set lacks it. A device marker needs a
    // matching profile as well as pedal mode. An object without a type passes as a guide.
    const struct {
        ojson m;
        const char *mode, *profile;
        bool in;
    } cases[] = {
        {marker("guide"), "guide", "", true},     {marker("guide"), "light", "", false},
        {marker("light"), "light", "", true},     {marker("pedal"), "guide", "", false},
        {marker("pedal"), "pedal", "qx", true},   {marker("scene"), "pedal", "qx", true},
        {marker("footswitch"), "pedal", "qx", false}, {marker("scene"), "scene", "", false},
        {dev, "pedal", "qx", true},               {dev, "pedal", "other", false},
        {dev, "device", "qx", false},             {ojson::object(), "guide", "", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_marker_in_mode(c.m, QString::fromLatin1(c.mode), QString::fromLatin1(c.profile), owned), c.in)
            << c.m.dump() << " in " << c.mode;
    // A pedal mode holds whatever types its integration owns, not only the
    // pedal board's; device markers still go by profile.
    const QSet<QString> lights{QStringLiteral("light"), QStringLiteral("strobe")};
    // With this set even a pedal marker is outside pedal mode, since nothing is built in for it.
    // Light mode takes its own type and ignores ownership, so strobe stays out of it.
    const struct {
        ojson m;
        const char *mode;
        bool in;
    } owned_by_other[] = {
        {marker("light"), "pedal", true},  {marker("strobe"), "pedal", true}, {marker("pedal"), "pedal", false},
        {marker("scene"), "pedal", false}, {marker("guide"), "pedal", false}, {marker("strobe"), "light", false},
        {marker("light"), "light", true},  {dev, "pedal", true},
    };
    for (const auto &c : owned_by_other)
        EXPECT_EQ(_marker_in_mode(c.m, QString::fromLatin1(c.mode), QStringLiteral("qx"), lights), c.in)
            << c.m.dump() << " in " << c.mode << " owning light and strobe";
}

TEST(MarkerFilters, OtherModesMarkersShowGreyedOnlyWhenAsked) {
    CanvasState s;
    s._editor_mode = QStringLiteral("light");
    const ojson guide = marker("guide"), light = marker("light");
    EXPECT_TRUE(_marker_editable(s, light));
    EXPECT_FALSE(_marker_visible(s, guide));
    s._show_other_markers = true;
    EXPECT_FALSE(_marker_visible(s, guide));  // no offered mode claims it
    // Once a mode on offer claims the guide it becomes visible but not editable, and that
    // combination is what gets drawn in grey.
    s._available_modes.push_back({QStringLiteral("guide"), {}, {}});
    EXPECT_TRUE(_marker_visible(s, guide));
    EXPECT_FALSE(_marker_editable(s, guide));
    // The tempo view overrides everything else: even the current mode's own marker is hidden and
    // locked, with the switch for other markers still on.
    s._tempo_norm_view = true;
    EXPECT_FALSE(_marker_editable(s, light));
    EXPECT_FALSE(_marker_visible(s, light));
    EXPECT_FALSE(_marker_visible(s, guide));
}

TEST(MarkerFilters, DeviceColourFromTheControlsChannelStem) {
    CanvasState s;
    // Colours are stored by channel stem, the part of the control name before the underscore, so
    // "ch05_fader" and plain "ch05" find the same entry.
    s._device_colors[QStringLiteral("qx")][QStringLiteral("ch05")] = QStringLiteral("#123456");
    // A profile with no colours and a profile that is not there at all must both give no colour.
    s._device_colors[QStringLiteral("empty")] = {};
    const struct {
        const char *profile, *control;
        std::optional<QColor> colour;
    } cases[] = {
        {"qx", "ch05_fader", QColor(0x12, 0x34, 0x56)},
        {"qx", "ch05", QColor(0x12, 0x34, 0x56)},
        {"qx", "ch06_fader", std::nullopt},
        {"qx", "", std::nullopt},
        {"empty", "ch05", std::nullopt},
        {"none", "ch05", std::nullopt},
    };
    for (const auto &c : cases) {
        ojson m = marker("device");
        m["profile"] = c.profile;
        // An empty name leaves the key out, so that row tests a marker with no control at all.
        if (*c.control) m["control"] = c.control;
        EXPECT_EQ(_device_marker_color(s, m), c.colour) << c.profile << " " << c.control;
    }
    // A type without a colour of its own falls back to the guide colour.
    EXPECT_EQ(marker_type_color(QStringLiteral("unknown")), QColor(QString::fromLatin1(Colors::MARKER_GUIDE)));
}

TEST(MarkerLabelRows, OverlappingLabelsStackAndTheSixthSharesTheFifthRow) {
    LabelRows rows;
    std::vector<int> got;
    // The labels start at 300, 310 and so on up to 350, each 60 wide. The first five end at 360 to
    // 400, so every one overlaps those before it and takes a new row. The sixth starts at 350,
    // finds no row free and goes into the last.
    for (int i = 0; i < 6; ++i) got.push_back(rows.place(300 + i * 10, 60));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 4}));
    EXPECT_EQ(rows.place(360, 10), 0);  // the first row ended at 360; now at 370
    EXPECT_EQ(rows.place(365, 1), 4);   // none free
    EXPECT_EQ(rows.place(370, 1), 0);   // a label may start where the last one ended
}

// Paints the marker layer alone onto black, so any pixel that is not black was drawn by it.
class MarkerPaintTest : public test::GuiTest {
protected:
    test::StateWithLanes lanes{{}, 600, 200};
    void SetUp() override {
        test::GuiTest::SetUp();
        lanes.state._samples_per_pixel = 44.1;  // 1 ms per pixel: time 100 ms at x 300
    }
    // The image is also saved under the given name for looking at, so each case needs its own name
    // or it overwrites another. The painter is ended before the image is saved and returned.
    QImage paint(const QString &name) {
        QImage img(600, 200, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::black);
        QPainter p(&img);
        paint::_paint_markers(p, lanes.state);
        p.end();
        QDir().mkpath(qv::test::binary_path("/windows"));
        img.save(qv::test::binary_path("/windows/") + name);
        return img;
    }
};

TEST_F(MarkerPaintTest, ColourGlowAndLineByState) {
    const QColor grey(110, 110, 110), pink(0xFF, 0x5C, 0xB0), accent(QString::fromLatin1(Colors::ACCENT_PRIMARY));
    // Grey wins over every other state and also suppresses the glow. Otherwise selection gives the
    // accent colour and hover gives white, both replacing the pink of a fallback marker, and both
    // add the glow.
    const struct {
        const char *name;
        bool greyed, selected, hovered, fallback;
        QColor line;
        bool glow;
    } cases[] = {
        {"plain", false, false, false, false, Qt::white, false},
        {"fallback", false, false, false, true, pink, false},
        {"fallback_selected", false, true, false, true, accent, true},
        {"fallback_hovered", false, false, true, true, Qt::white, true},
        {"greyed", true, false, false, true, grey, false},
        {"greyed_selected_hovered", true, true, true, true, grey, false},
    };
    CanvasState &s = lanes.state;
    for (const auto &c : cases) {
        s.own_markers = {marker("guide")};
        s.own_markers[0]["_fallback"] = c.fallback;
        // The marker stays a guide; moving the editor to light mode is what greys it. The two
        // lines below keep it visible in that case.
        s._editor_mode = QString::fromLatin1(c.greyed ? "light" : "guide");
        s._show_other_markers = true;
        s._available_modes = {{QStringLiteral("guide"), {}, {}}};
        s._selected_marker_indices = c.selected ? QSet<int>{0} : QSet<int>{};
        s._hovered_marker_idx = c.hovered ? 0 : -1;
        const QImage img = paint(QStringLiteral("timeline_marker_%1.png").arg(QString::fromLatin1(c.name)));
        // Probed at y 150, well below flag and label. Three pixels to either side is already off
        // the line, so only the glow can light those points. Near the top, x 305 lies in the flag
        // and x 295 on its empty side.
        EXPECT_EQ(QColor(img.pixel(300, 150)), c.line) << c.name;
        EXPECT_EQ(img.pixel(303, 150) != qRgb(0, 0, 0), c.glow) << c.name;
        EXPECT_EQ(img.pixel(297, 150) != qRgb(0, 0, 0), c.glow) << c.name;
        // The flag points right from the line's top; the label sits right of it.
        EXPECT_EQ(QColor(img.pixel(305, 2)), c.line) << c.name;
        EXPECT_EQ(img.pixel(295, 2) != qRgb(0, 0, 0), c.glow) << c.name;
    }
}

TEST_F(MarkerPaintTest, OffscreenHiddenAndPedalLaneMarkersDrawNothingOrNoLabel) {
    CanvasState &s = lanes.state;
    s._editor_mode = QStringLiteral("pedal");
    s._active_owned_types = {QStringLiteral("pedal")};
    s._top_track_mode = QStringLiteral("pedal");
    // These fall at x 300, 500 and 100. The guide belongs to another mode and the light lies
    // before time zero, so only the pedal line may appear.
    s.own_markers = {marker("pedal"), marker("guide", 300), marker("light", -100)};
    const QImage img = paint(QStringLiteral("timeline_marker_pedal_lane.png"));
    const QColor pedal(QString::fromLatin1(Colors::MARKER_PEDAL));
    EXPECT_EQ(QColor(img.pixel(300, 150)), pedal);
    // The scan starts at y 16 to stay below the flag and at x 302 to clear the line. It covers the
    // label rows as well as x 500, where the guide would be.
    for (int x = 302; x < 600; ++x)
        for (int y = 16; y < 200; ++y) ASSERT_EQ(img.pixel(x, y), qRgb(0, 0, 0)) << x << "," << y;  // no label, guide hidden
    for (int x = 0; x < 299; ++x) ASSERT_EQ(img.pixel(x, 150), qRgb(0, 0, 0)) << x;

    s._top_track_mode = QStringLiteral("guide");  // the top lane does not label them: the marker does
    const QImage labelled = paint(QStringLiteral("timeline_marker_pedal_labelled.png"));
    int lit = 0;
    // Counts pixels in the exact marker colour where the first label row sits. Smoothed glyph
    // edges are blends and do not match, so the test asks only for more than none.
    for (int x = 305; x < 360; ++x)
        for (int y = 16; y < 30; ++y) lit += QColor(labelled.pixel(x, y)) == pedal;
    EXPECT_GT(lit, 0);
}

TEST_F(MarkerPaintTest, EndAlignedLabelGoesLeftUnlessTheHeaderIsNear) {
    CanvasState &s = lanes.state;
    const QColor white(Qt::white);
    // Counts pure white pixels in the band of the first label row, from x0 up to but not including
    // x1. The callers leave a gap around the marker line, which is white too.
    auto lit_between = [&](const QImage &img, int x0, int x1) {
        int n = 0;
        for (int x = x0; x < x1; ++x)
            for (int y = 16; y < 32; ++y) n += QColor(img.pixel(x, y)) == white;
        return n;
    };
    // The line is at x 400, so the label has the space from 200 to 400 on its left and nothing may
    // show from 410 on.
    s.own_markers = {marker("guide", 200)};
    s.own_markers[0]["is_end_aligned"] = true;
    const QImage far = paint(QStringLiteral("timeline_marker_end_aligned.png"));
    EXPECT_GT(lit_between(far, 350, 395), 0);
    EXPECT_EQ(lit_between(far, 410, 600), 0);
    EXPECT_EQ(QColor(far.pixel(395, 2)), white);  // the flag points left
    EXPECT_EQ(far.pixel(405, 2), qRgb(0, 0, 0));

    s.own_markers[0]["time_ms"] = 20;  // x 220: the label would reach into the header column
    const QImage near = paint(QStringLiteral("timeline_marker_end_aligned_near_header.png"));
    // Only 20 px remain between the line and the header at x 200, so the label changes to the
    // right side despite the end alignment, and the band from 150 to 214 must stay empty.
    EXPECT_GT(lit_between(near, 225, 280), 0);
    EXPECT_EQ(lit_between(near, 150, 214), 0);
}

} // namespace
} // namespace qv
