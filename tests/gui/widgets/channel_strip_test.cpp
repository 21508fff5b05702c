// The channel strip popover: starting values, the fader/box pair without
// echo, EQ reports (at release for gestures, at once for wheel and keys),
// the DAW slider's Alt reset and fine drag, Reset, and one `closed` however
// the popover goes.
#include "gui/gui_test_kit.h"
#include "gui/widgets/channel_strip.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QWheelEvent>

namespace qv {
namespace {

using ChannelStripTest = test::GuiTest;

// Builds the event by hand and delivers it synchronously, so a test sets the exact position
// (outside the widget too), the modifiers and the held buttons. `buttons` is the state after the
// event: left for a press or a move of a drag, none for a release.
void send_mouse(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons,
                Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Qt names no button on a move; only a press or a release says which button changed.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), button, buttons, modifiers);
    QApplication::sendEvent(w, &event);
}

// Reads the newest report in the spy. The spy must hold at least one, so the callers assert its
// count first.
QList<double> last_gains(const QSignalSpy &spy) { return spy.last().at(0).value<QList<double>>(); }

TEST_F(ChannelStripTest, StartsFromTheGivenValuesClampedToTheControls) {
    struct Case {
        double volume;
        double pan;
        int ticks;
        double box;
        int pan_percent;
        const char *side;
    };
    // The fader counts half decibels and the box shows tenths. -80 dB is clamped to -60, which is
    // tick -120; 20 dB is clamped to 12, tick 24. -3.3 dB falls between ticks: the fader goes to
    // the nearest, -7, while the box keeps -3.3.
    for (const Case c : {Case{-80.0, 0.224, -120, -60.0, 22, "R22"}, Case{20.0, -0.05, 24, 12.0, -5, "L5"},
                         Case{-3.3, 0.0, -7, -3.3, 0, "C"}}) {
        ChannelStripPopover strip("Bass.wav", c.volume, c.pan, false, false, nullptr, std::vector<double>{3.0, -6.4});
        SCOPED_TRACE(c.volume);
        EXPECT_EQ(strip.volume_slider()->value(), c.ticks);
        EXPECT_DOUBLE_EQ(strip.volume_box()->value(), c.box);
        EXPECT_EQ(strip.pan_slider()->value(), c.pan_percent);
        EXPECT_EQ(strip.pan_box()->value(), c.pan_percent);
        EXPECT_EQ(strip.pan_label()->text(), c.side);
        // Two gains given: the other bands are flat.
        EXPECT_EQ(strip.eq_gains(), (QList<double>{3.0, -6.4, 0.0, 0.0}));
        // The fader and its text hold whole decibels, yet `eq_gains` above still gives -6.4:
        // placing the handle must not write its rounded value back into the gain.
        EXPECT_EQ(strip.eq_slider(1)->value(), -6);
        EXPECT_EQ(strip.eq_text(0)->text(), "+3");
        EXPECT_EQ(strip.eq_text(1)->text(), "-6");
        EXPECT_EQ(strip.eq_text(2)->text(), "0");
        EXPECT_EQ(strip.eq_slider(0)->toolTip(), "LO band gain (dB)");
    }
    // Text is rounded to whole decibels and a positive result gets a plus sign. -0.5 must come out
    // as a plain "0", neither "-1" nor "-0".
    EXPECT_EQ(ChannelStripPopover::gain_text(0.49), "0");
    EXPECT_EQ(ChannelStripPopover::gain_text(-0.5), "0");
    EXPECT_EQ(ChannelStripPopover::gain_text(11.6), "+12");
}

TEST_F(ChannelStripTest, FaderAndBoxFollowEachOtherWithoutEcho) {
    ChannelStripPopover strip("Keys", 0.0, 0.0, false, false);
    QSignalSpy volume(&strip, &ChannelStripPopover::volumeChanged);
    QSignalSpy pan(&strip, &ChannelStripPopover::panChanged);

    // With the old text selected, the first key replaces it instead of being inserted into it.
    strip.volume_box()->selectAll();
    // Typing can report values for the unfinished text as well, so the number of reports is left
    // open and only the last one is compared.
    QTest::keyClicks(strip.volume_box(), "0.3");
    ASSERT_FALSE(volume.isEmpty());
    EXPECT_DOUBLE_EQ(volume.last().at(0).toDouble(), 0.3);  // the box's exact value
    EXPECT_EQ(strip.volume_slider()->value(), 1);           // the nearest half-dB tick
    // 0.3 dB puts the fader on tick 1, which stands for 0.5 dB. If moving the fader from code
    // reported a change of its own, 0.5 would be among the reports and the track would get it in
    // place of the typed value.
    for (const auto &args : volume) EXPECT_NE(args.at(0).toDouble(), 0.5) << "the fader echoed";

    volume.clear();
    // The other direction: tick -13 is -6.5 dB. A count of one shows that updating the box did not
    // send a second report.
    strip.volume_slider()->setValue(-13);
    ASSERT_EQ(volume.count(), 1);
    EXPECT_DOUBLE_EQ(volume.at(0).at(0).toDouble(), -6.5);
    EXPECT_DOUBLE_EQ(strip.volume_box()->value(), -6.5);

    // Slider and box hold whole percent while the signal carries a fraction, so -37 is reported as
    // -0.37. Each control moves the other and the label, again with a single report.
    strip.pan_slider()->setValue(-37);
    ASSERT_EQ(pan.count(), 1);
    EXPECT_DOUBLE_EQ(pan.at(0).at(0).toDouble(), -0.37);
    EXPECT_EQ(strip.pan_box()->value(), -37);
    EXPECT_EQ(strip.pan_label()->text(), "L37");
    strip.pan_box()->setValue(64);
    ASSERT_EQ(pan.count(), 2);
    EXPECT_DOUBLE_EQ(pan.at(1).at(0).toDouble(), 0.64);
    EXPECT_EQ(strip.pan_slider()->value(), 64);
    EXPECT_EQ(strip.pan_label()->text(), "R64");
}

TEST_F(ChannelStripTest, AltClickResetsAFaderToItsDefault) {
    ChannelStripPopover strip("Drums", 0.0, 0.0, false, false, nullptr, std::vector<double>{0, 5, 0, 0});
    strip.show();
    QSignalSpy volume(&strip, &ChannelStripPopover::volumeChanged);
    QSignalSpy eq(&strip, &ChannelStripPopover::eqChanged);
    // Sends the press and the release, so the counts below cover both: a reset that reported on
    // each of them would be counted twice.
    const auto alt_click = [](QWidget *w) {
        send_mouse(w, QEvent::MouseButtonPress, w->rect().center(), Qt::LeftButton, Qt::AltModifier);
        send_mouse(w, QEvent::MouseButtonRelease, w->rect().center(), Qt::NoButton, Qt::AltModifier);
    };

    alt_click(strip.volume_slider());  // already at 0 dB: nothing changes
    EXPECT_EQ(volume.count(), 0);
    // Moves the level off its default so that the reset has something to do. This reports a change
    // too, which is why the spy is cleared before the click.
    strip.volume_box()->setValue(-6.0);
    volume.clear();
    alt_click(strip.volume_slider());
    ASSERT_EQ(volume.count(), 1);
    EXPECT_DOUBLE_EQ(volume.at(0).at(0).toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(strip.volume_box()->value(), 0.0);

    // An EQ fader reports once, also when it was at 0 already.
    for (const int band : {1, 0}) {
        // Band 1 starts at 5 dB and band 0 at 0. Band 1 has to go first: once it is reset all
        // gains are zero, and the same expected list fits both passes.
        eq.clear();
        alt_click(strip.eq_slider(band));
        ASSERT_EQ(eq.count(), 1) << band;
        EXPECT_EQ(last_gains(eq), (QList<double>{0, 0, 0, 0}));
        EXPECT_EQ(strip.eq_text(band)->text(), "0");
    }
}

TEST_F(ChannelStripTest, CtrlDragMovesAFifthOfTheRangeOverTheWholeFader) {
    ChannelStripPopover strip("Vox", 0.0, 0.0, false, false);
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    DawSlider *fader = strip.eq_slider(2);
    // The pixel arithmetic below holds only for a fader 90 px high.
    ASSERT_EQ(fader->height(), 90);
    QSignalSpy eq(&strip, &ChannelStripPopover::eqChanged);

    const int x = fader->width() / 2;
    // The press is at the very bottom of the groove, yet the value must not jump there: a fine
    // drag counts from the value at the press, here 0.
    send_mouse(fader, QEvent::MouseButtonPress, {x, 89}, Qt::LeftButton, Qt::ControlModifier);
    send_mouse(fader, QEvent::MouseMove, {x, 44}, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(fader->value(), 2);  // 45 px of 90: 24 x 0.2 / 2 = 2.4
    // The pointer is now 90 px from the press and one pixel above the widget; the drag goes on
    // there. The distance is taken from the press, not from the last rounded step: 24 x 0.2 = 4.8
    // gives 5, while adding 2.4 to the rounded 2 would give 4.
    send_mouse(fader, QEvent::MouseMove, {x, -1}, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(fader->value(), 5);  // 4.8 dB, to the nearest
    EXPECT_EQ(eq.count(), 0) << "a fine drag reports at its release";
    send_mouse(fader, QEvent::MouseButtonRelease, {x, -1}, Qt::NoButton, Qt::ControlModifier);
    ASSERT_EQ(eq.count(), 1);
    EXPECT_EQ(last_gains(eq), (QList<double>{0, 0, 5, 0}));

    // Horizontally, to the right raises; past the end the value stops.
    DawSlider *pan = strip.pan_slider();
    // One length of the slider moves a fifth of the range, so ten lengths ask for two whole
    // ranges. That passes the end whatever width the layout gave the slider.
    send_mouse(pan, QEvent::MouseButtonPress, {0, 5}, Qt::LeftButton, Qt::ControlModifier);
    send_mouse(pan, QEvent::MouseMove, {pan->width() * 10, 5}, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(pan->value(), 100);
    send_mouse(pan, QEvent::MouseButtonRelease, {pan->width() * 10, 5}, Qt::NoButton, Qt::ControlModifier);
}

// A wheel turn, a key or a page click on an EQ fader has no release: the
// strip reports it at once, so the track never lags behind what it shows. A
// handle drag still reports once, at its release.
TEST_F(ChannelStripTest, EqChangesWithoutADragReportAtOnce) {
    ChannelStripPopover strip("Gtr", 0.0, 0.0, false, false);
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    QSignalSpy eq(&strip, &ChannelStripPopover::eqChanged);
    DawSlider *lo = strip.eq_slider(0);

    // One arrow key is one step, a whole decibel.
    QTest::keyClick(lo, Qt::Key_Up);
    ASSERT_EQ(eq.count(), 1);
    EXPECT_EQ(last_gains(eq), (QList<double>{1, 0, 0, 0}));

    const QPointF centre = lo->rect().center();
    // An angle delta of 120 is one notch of a common wheel, turned away from the user.
    QWheelEvent wheel(centre, lo->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(lo, &wheel);
    ASSERT_EQ(eq.count(), 2);
    // How far one notch moves a slider depends on the application's scroll settings, so only the
    // direction is checked, and the text is compared with the reported gain.
    EXPECT_GT(last_gains(eq)[0], 1.0);
    EXPECT_EQ(strip.eq_text(0)->text(), ChannelStripPopover::gain_text(last_gains(eq)[0]));

    // A plain handle drag: one report, at the release.
    eq.clear();
    DawSlider *hi = strip.eq_slider(3);
    const int x = hi->width() / 2;
    // At 0 dB the handle stands in the middle of the groove. The check below makes sure that the
    // press took hold of it; a press beside it would be a page click, which reports at once.
    send_mouse(hi, QEvent::MouseButtonPress, {x, hi->height() / 2}, Qt::LeftButton);
    ASSERT_TRUE(hi->isSliderDown());
    // Two moves, so that a report sent for a step in between would show in the count.
    send_mouse(hi, QEvent::MouseMove, {x, hi->height() / 2 - 25}, Qt::LeftButton);
    send_mouse(hi, QEvent::MouseMove, {x, hi->height() / 2 - 30}, Qt::LeftButton);
    EXPECT_GT(hi->value(), 0);
    EXPECT_EQ(eq.count(), 0);
    send_mouse(hi, QEvent::MouseButtonRelease, {x, hi->height() / 2 - 30}, Qt::NoButton);
    ASSERT_EQ(eq.count(), 1);
    // The distance per decibel depends on the style's handle size, so the report is compared with
    // the fader's own value.
    EXPECT_EQ(last_gains(eq)[3], double(hi->value()));
}

TEST_F(ChannelStripTest, ResetZeroesLevelsAndEqButKeepsMuteSoloAndPitch) {
    // Every level and gain starts away from zero, and mute, solo and pitch start switched on, so a
    // control that Reset wrongly skips or touches shows up.
    ChannelStripPopover strip("Bass", -9.5, 0.4, true, true, nullptr, std::vector<double>{2, -3, 4, -5}, true);
    QSignalSpy volume(&strip, &ChannelStripPopover::volumeChanged);
    QSignalSpy pan(&strip, &ChannelStripPopover::panChanged);
    // Both signals write to one list, because their order matters here and two separate spies
    // would not show it.
    QStringList order;
    QObject::connect(&strip, &ChannelStripPopover::resetRequested, [&] { order << "reset"; });
    QObject::connect(&strip, &ChannelStripPopover::eqChanged, [&](const QList<double> &g) {
        order << QStringLiteral("eq %1 %2 %3 %4").arg(g[0]).arg(g[1]).arg(g[2]).arg(g[3]);
    });
    QTest::mouseClick(strip.reset_button(), Qt::LeftButton);
    EXPECT_EQ(order, (QStringList{"reset", "eq 0 0 0 0"}));
    // The level and pan controls go to zero without reports of their own: `resetRequested` stands
    // for both, and a listener has to zero them on that signal.
    EXPECT_EQ(volume.count(), 0);
    EXPECT_EQ(pan.count(), 0);
    EXPECT_EQ(strip.volume_slider()->value(), 0);
    EXPECT_DOUBLE_EQ(strip.volume_box()->value(), 0.0);
    EXPECT_EQ(strip.pan_label()->text(), "C");
    for (int band = 0; band < 4; ++band) {
        EXPECT_EQ(strip.eq_slider(band)->value(), 0);
        EXPECT_EQ(strip.eq_text(band)->text(), "0");
    }
    EXPECT_TRUE(strip.mute_button()->isChecked());
    EXPECT_TRUE(strip.solo_button()->isChecked());
    EXPECT_TRUE(strip.pitch_box()->isChecked());
}

TEST_F(ChannelStripTest, ToggleButtonsAndThePitchBox) {
    // Without a pitch argument the box stays hidden, and even toggling it from code reports
    // nothing.
    ChannelStripPopover hidden_pitch("Click", 0.0, 0.0, false, false);
    QSignalSpy pitch_none(&hidden_pitch, &ChannelStripPopover::pitchFollowToggled);
    EXPECT_FALSE(hidden_pitch.pitch_box()->isVisibleTo(&hidden_pitch));
    hidden_pitch.pitch_box()->toggle();
    EXPECT_EQ(pitch_none.count(), 0);

    // Here pitch is given as false, which is not the same as leaving it out: the box is shown,
    // unticked.
    ChannelStripPopover strip("Keys", 0.0, 0.0, false, true, nullptr, std::nullopt, false);
    QSignalSpy pitch(&strip, &ChannelStripPopover::pitchFollowToggled);
    QSignalSpy mute(&strip, &ChannelStripPopover::muteToggled);
    QSignalSpy solo(&strip, &ChannelStripPopover::soloToggled);
    EXPECT_TRUE(strip.pitch_box()->isVisibleTo(&strip));
    strip.show();
    // A tick box reacts only over its indicator and text. Its widget may be wider than those, so
    // the click goes near the left edge and not to the centre.
    QTest::mouseClick(strip.pitch_box(), Qt::LeftButton, {}, QPoint(4, strip.pitch_box()->height() / 2));
    QTest::mouseClick(strip.mute_button(), Qt::LeftButton);
    QTest::mouseClick(strip.solo_button(), Qt::LeftButton);
    ASSERT_EQ(pitch.count(), 1);
    EXPECT_TRUE(pitch.at(0).at(0).toBool());
    ASSERT_EQ(mute.count(), 1);
    EXPECT_TRUE(mute.at(0).at(0).toBool());
    ASSERT_EQ(solo.count(), 1);
    // Solo was on at the start, so its click reports false, whereas mute went from off to on.
    EXPECT_FALSE(solo.at(0).at(0).toBool());
}

// The workbench saves and records its undo step on `closed`: it must come
// exactly once, whichever way the popover goes.
TEST_F(ChannelStripTest, ClosedComesOnceHoweverThePopoverGoes) {
    // Each way takes the pointer by reference, so that the one that deletes the popover can set it
    // to null for the code after it.
    const std::vector<std::pair<const char *, std::function<void(ChannelStripPopover *&)>>> ways = {
        {"close button", [](ChannelStripPopover *&p) { QTest::mouseClick(p->close_button(), Qt::LeftButton); }},
        {"click outside", [](ChannelStripPopover *&p) { QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(-40, -40)); }},
        {"hidden", [](ChannelStripPopover *&p) { p->hide(); }},
        {"destroyed while open",
         [](ChannelStripPopover *&p) {
             // The signal has to come during destruction, while the listener is still connected.
             delete p;
             p = nullptr;
         }},
        {"application quits", [](ChannelStripPopover *&) {
             // Invoked by name, the quit signal fires without ending the test application. The
             // direct connection runs its listeners before the call returns, so the count can be
             // read straight away.
             ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
         }},
    };
    for (const auto &[name, way] : ways) {
        SCOPED_TRACE(name);
        auto *strip = new ChannelStripPopover("Bass", 0.0, 0.0, false, false);
        strip->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(strip));
        int closed = 0;
        QObject::connect(strip, &ChannelStripPopover::closed, [&closed] { ++closed; });
        way(strip);
        EXPECT_EQ(closed, 1);
        // Where the popover is still alive, closing and deleting it gives it two more occasions to
        // send `closed`; the count must stay at one.
        if (strip) {
            strip->close();
            delete strip;
        }
        EXPECT_EQ(closed, 1);
    }
}

} // namespace
} // namespace qv
