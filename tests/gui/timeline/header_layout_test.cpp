// Lane header layouts, the channel readout text, role tags and the grid step.
#include "gui/timeline/header_layout.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Name, id, length and rate are fixed, so results here differ only through the role, the top and
// the height a test passes in. The default role gives the plain four-button header.
TrackData lane(const QString &role = QStringLiteral("Drums")) {
    TrackData t(QStringLiteral("id"), QStringLiteral("Lane"), 1000, 44100);
    t.role = role;
    return t;
}

TEST(HeaderLayout, LayoutSwitchesExactlyAt28_40And60) {
    using K = HeaderLayout::Kind;
    // The heights sit on both sides of each switch: 27/28, 39/40 and 59/60. Button size grows
    // within a layout and may drop at a switch, from 16 at 27 px to 12 at 28 px, where the name
    // starts to share the row.
    const struct {
        int h;
        K kind;
        double s;
    } cases[] = {{20, K::ButtonOnly, 12}, {27, K::ButtonOnly, 16}, {28, K::OneRow, 12}, {39, K::OneRow, 13},
                 {40, K::TwoRow, 14},     {59, K::TwoRow, 18},     {60, K::ThreeRow, 18}, {400, K::ThreeRow, 18}};
    for (const auto &c : cases) {
        const HeaderLayout l = header_layout(lane(), 100, c.h);
        EXPECT_EQ(l.kind, c.kind) << c.h;
        EXPECT_EQ(l.button_size, c.s) << c.h;
        EXPECT_EQ(l.name.has_value(), c.kind != K::ButtonOnly) << c.h;
        EXPECT_EQ(l.role.has_value(), c.kind == K::ThreeRow) << c.h;
        // The full role and its short tag exclude each other: the tag at 59 px, the role at 60 px,
        // neither below 40 px.
        EXPECT_EQ(l.role_tag.has_value(), c.kind == K::TwoRow) << c.h;
        EXPECT_EQ(l.readout.has_value(), c.kind == K::ThreeRow || c.kind == K::TwoRow) << c.h;
    }
}

TEST(HeaderLayout, ThreeRowBlockIsCentredInTheLane) {
    // The block is two text rows, a 3 px gap and 18 px buttons. With 24 px rows that is 2 * 24 + 3
    // + 18 = 69 px, so in 400 px it starts at (400 - 69) / 2 = 165.5. At 60 px the rows shrink to
    // 20 px and the 61 px block starts half a pixel above the lane.
    const struct {
        int h;
        double block_top, row;
    } cases[] = {{400, 165.5, 24}, {60, -0.5, 20}, {120, 25.5, 24}};
    for (const auto &c : cases) {
        const HeaderLayout l = header_layout(lane(), 100, c.h);
        EXPECT_DOUBLE_EQ(l.name->top(), 100 + c.block_top) << c.h;
        EXPECT_DOUBLE_EQ(l.row_height, c.row) << c.h;
        EXPECT_DOUBLE_EQ(l.role->top(), l.name->top() + c.row) << c.h;
        EXPECT_DOUBLE_EQ(l.buttons[0].rect.top(), l.name->top() + 2 * c.row + 3) << c.h;
    }
}

TEST(HeaderLayout, ClickLanesGetSevenButtonsAndTheNameAfterThem) {
    // Buttons are 12 px wide at a 16 px pitch from x = 10, so the name starts at 10 + 4 * 16 = 74
    // or 10 + 7 * 16 = 122. An unknown role gets the same four buttons as Drums.
    const struct {
        QString role;
        size_t buttons;
        double name_x;
    } cases[] = {{"Drums", 4, 74}, {"Click", 7, 122}, {"Nonsense", 4, 74}};
    for (const auto &c : cases) {
        const HeaderLayout l = header_layout(lane(c.role), 0, 30);
        ASSERT_EQ(l.buttons.size(), c.buttons) << c.role.toStdString();
        EXPECT_DOUBLE_EQ(l.name->left(), c.name_x) << c.role.toStdString();
        EXPECT_EQ(l.buttons.back().rect, QRectF(10 + (c.buttons - 1) * 16.0, 9, 12, 12));
    }
    EXPECT_EQ(header_layout(lane(QStringLiteral("Click")), 0, 30).buttons[6].control, "double_time");
}

TEST(HeaderLayout, HitTestsUseThePaintedRectangles) {
    // The height must be at least 60 here, because role is empty in the lower layouts and is
    // dereferenced below.
    const HeaderLayout l = header_layout(lane(), 0, 80);
    EXPECT_EQ(l.control_at(l.buttons[0].rect.center()), "mute");
    EXPECT_EQ(l.control_at(l.buttons[3].rect.center()), "comp");
    EXPECT_EQ(l.control_at(l.role->center()), "role");
    EXPECT_EQ(l.control_at(l.name->center()), "channel");
    EXPECT_EQ(l.control_at(QPointF(199, 40)), "");
    EXPECT_EQ(l.control_at(QPointF(50, 81)), "");
}

TEST(HeaderLayout, RoleTags) {
    const std::pair<const char *, const char *> cases[] = {
        {"Click", "CLK"}, {"Guitar 2", "GT2"}, {"Backing Vocals", "BVX"}, {"Other", "OTH"}, {"Kazoo", "OTH"}, {"", "OTH"}};
    for (const auto &[role, tag] : cases) EXPECT_EQ(role_tag(QString::fromUtf8(role)), tag) << role;
}

TEST(ChannelReadout, Text) {
    // A sign survives rounding, so 0.3 reads +0dB while an exact 0.0 reads 0dB. Pan or EQ alone
    // still brings the level in front of it.
    const struct {
        double vol, pan;
        bool eq;
        QString text;
    } cases[] = {
        {0.0, 0.0, false, ""},
        {0.04, 0.004, false, ""},
        {-3.0, 0.0, false, "-3dB"},
        {0.0, -0.3, false, "0dB\u00B7L30"},
        {0.3, 0.0, false, "+0dB"},
        {-0.3, 0.0, false, "-0dB"},
        {2.0, 1.0, true, "+2dB\u00B7R100\u00B7EQ"},
        {0.0, 0.0, true, "0dB\u00B7EQ"},
        {0.0, 0.004, false, ""},
        {0.0, 0.005, false, ""},  // 0.5 to even: 0
        {0.0, 0.015, false, "0dB\u00B7R2"},  // 1.5 to even: 2
        {-12.6, -1.0, false, "-13dB\u00B7L100"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_fmt_channel(c.vol, c.pan, c.eq), c.text) << c.vol << " " << c.pan << " " << c.eq;
}

TEST(GridStep, FirstLadderStepAtLeastTheWantedSpacing) {
    // The wanted spacing is 150 px: at 2000 samples per pixel that is about 6803 ms, which the
    // ladder raises to 10000.
    auto at_spp = [](double spp) { return grid_step_ms(150.0 * spp / 44100.0 * 1000.0); };
    EXPECT_EQ(at_spp(2000), 10000);
    EXPECT_EQ(at_spp(1), 5);
    EXPECT_EQ(at_spp(20000), 60000);
    // A value equal to a step takes that step, and anything above 60000 stays at 60000, so far out
    // the lines get closer than wanted.
    const std::pair<double, int> raw[] = {{0.2, 1},      {1, 1},         {1.01, 2},       {7000, 10000},
                                          {10001, 30000}, {30001, 60000}, {1e9, 60000}};
    for (const auto &[r, step] : raw) EXPECT_EQ(grid_step_ms(r), step) << r;
}

} // namespace
} // namespace qv
