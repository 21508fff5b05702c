/*
 * Drives the cut bar and the trim bar on their own, with no workbench around them. Values go in
 * through the setters or through the spin boxes, and the tests read back signals, spin values and
 * status labels. A setter stands for the model and must stay silent; a spin box change stands for
 * the user and must be reported. The status text of the trim bar follows from set_values(), that
 * of the cut bar from set_status().
 */
#include "gui/workbench/cut_trim_bars.h"

#include "gui/gui_test_kit.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace qv {
namespace {

using CutTrimBarsTest = test::GuiTest;

TEST_F(CutTrimBarsTest, ShowingModelValuesEmitsNothingWhileUserEditsDo) {
    CutControlsBar cut;
    TrimControlsBar trim;
    QSignalSpy xf(&cut, &CutControlsBar::crossfade_changed), fin(&cut, &CutControlsBar::fade_in_changed),
        fout(&cut, &CutControlsBar::fade_out_changed), trimmed(&trim, &TrimControlsBar::trim_changed),
        faded(&trim, &TrimControlsBar::fade_changed);
    cut.set_values(120, 1.5, 2.5);
    trim.set_values(10.0, 180.0, 2.0, 3.0, 200.0);
    EXPECT_EQ(xf.count() + fin.count() + fout.count() + trimmed.count() + faded.count(), 0);
    EXPECT_EQ(cut.spin_crossfade->value(), 120);
    EXPECT_DOUBLE_EQ(trim.spin_end->value(), 180.0);

    // The user's own edits report; the trim bar sends both values of a pair.
    cut.spin_crossfade->setValue(125);
    trim.spin_fade_out->setValue(4.0);
    ASSERT_EQ(xf.count(), 1);
    EXPECT_EQ(xf.at(0).at(0).toInt(), 125);
    ASSERT_EQ(faded.count(), 1);
    // The untouched fade-in travels with the edit: 2.0 is what set_values() showed above, and 4.0
    // is the fade-out just entered.
    EXPECT_DOUBLE_EQ(faded.at(0).at(0).toDouble(), 2.0);
    EXPECT_DOUBLE_EQ(faded.at(0).at(1).toDouble(), 4.0);
    // Fades stop at the device's maximum.
    trim.spin_fade_in->setValue(25.0);
    EXPECT_DOUBLE_EQ(trim.spin_fade_in->value(), TrimControlsBar::MAX_FADE_S);
    EXPECT_DOUBLE_EQ(TrimControlsBar::MAX_FADE_S, 10.0);
}

TEST_F(CutTrimBarsTest, StatusTexts) {
    struct Case {
        std::optional<double> start, end;
        double duration;
        QString text;
    };
    const QString hint = QStringLiteral("drag the handles, or type exact values");
    // A missing end counts as the full duration, so a start of 10.0 in 200.0 s keeps 200.0 - 10.0
    // = 190.0 s.
    const Case cases[] = {
        {10.0, std::nullopt, 200.0, QStringLiteral("plays 190.0s of 200.0s")},
        {0.0, std::nullopt, 200.0, hint},
        {10.0, 60.0, 200.0, QStringLiteral("plays 50.0s of 200.0s")},
        {0.0, 199.97, 200.0, hint},        // within 0.05 s of the whole song
        {10.0, std::nullopt, 0.0, hint},   // unknown duration
        {250.0, std::nullopt, 200.0, hint},  // nothing kept
    };
    TrimControlsBar trim;
    for (const Case &c : cases) {
        trim.set_values(c.start, c.end, std::nullopt, std::nullopt, c.duration);
        EXPECT_EQ(trim.lbl_status->text(), c.text) << c.start.value_or(-1) << " " << c.end.value_or(-1);
    }
    EXPECT_DOUBLE_EQ(trim.spin_fade_in->value(), 0.0);  // a missing value shows 0

    CutControlsBar cut;
    EXPECT_EQ(cut.lbl_status->text(), "No cuts");
    cut.set_status(2, 4200, false);
    EXPECT_EQ(cut.lbl_status->text(), "2 cut(s) • 4.2s removed  no click transients - free placement");
    // 950 ms is 0.95 s and must read 0.9s, not 1.0s. Leaving out the third argument leaves out the
    // note on click transients.
    cut.set_status(1, 950);
    EXPECT_EQ(cut.lbl_status->text(), "1 cut(s) • 0.9s removed");
    cut.set_status(0, 0);
    EXPECT_EQ(cut.lbl_status->text(), "No cuts - drag on the timeline to cut");
}

TEST_F(CutTrimBarsTest, TheTrimBarWrapsWhenNarrow) {
    TrimControlsBar trim;
    trim.show();
    const int wide = trim.heightForWidth(1200);
    const int narrow = trim.heightForWidth(420);
    // Just the order of the two heights is checked, since the pixel values depend on font and
    // style.
    EXPECT_GT(narrow, wide);
}

} // namespace
} // namespace qv
