/*
 * Drives a TransportBar that stands alone in its own window, with no workbench or engine behind
 * it. Tests push state in through the setters and read the child widgets back, or act as the user
 * with clicks and keys and count the signals that come out. The two directions are kept apart: a
 * pushed value must show without a signal, while a user's change must be reported. Other tests
 * resize the bar to check how its layout thins out with width, ending with pixel checks on a
 * grabbed image.
 */
#include "gui/workbench/transport_bar.h"

#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "support/pixels.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace qv {
namespace {

class TransportBarTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        bar = std::make_unique<TransportBar>();
        bar->resize(1280, TransportBar::HEIGHT);
        bar->show();
        // The visibility, focus and pixel checks need a window that is really on screen, because
        // isVisible() is false for every child of a hidden parent.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
    }
    void TearDown() override {
        bar.reset();
        GuiTest::TearDown();
    }
    // A control may sit inside a chip, where its geometry() is relative to that chip. Mapping its
    // origin to the bar gives coordinates that match the grabbed image.
    QRect in_bar(QWidget *w) const { return QRect(w->mapTo(bar.get(), QPoint(0, 0)), w->size()); }
    std::unique_ptr<TransportBar> bar;
};

TEST_F(TransportBarTest, TimeTextIsFlooredMinutesSecondsAndHundredths) {
    const struct {
        double ms;
        const char *text;
    } cases[] = {{0, "0:00.00"},        {83456.7, "1:23.45"}, {59999, "0:59.99"},
                 {60000, "1:00.00"},    {9.99, "0:00.00"},    {3600000, "60:00.00"},
                 {-250, "0:00.00"}};
    // Digits are cut, not rounded: 83456.7 ms is 1 min 23 s and 456.7 ms, shown as .45, and 59999
    // ms stays at 0:59.99. Minutes run on past 59 instead of turning into hours, and a negative
    // time shows as zero.
    for (const auto &c : cases) {
        bar->set_time(c.ms);
        EXPECT_EQ(bar->time_display->text(), QString::fromLatin1(c.text)) << c.ms;
    }
}

TEST_F(TransportBarTest, ValuesPushedInAreShownAndNeverEchoed) {
    QSignalSpy speed(bar.get(), &TransportBar::speed_changed);
    QSignalSpy pitch(bar.get(), &TransportBar::pitch_changed);
    QSignalSpy bpm(bar.get(), &TransportBar::bpm_changed);
    const struct {
        double rate;
        int shown;
    } speeds[] = {{1.234, 123}, {2.0, 150}, {0.1, 50}, {0.755, 76}, {1.0, 100}};
    // A rate becomes a rounded percentage held within 50 to 150, so 0.755 shows 76 and 2.0 shows
    // 150. The row with 1.0 has to stay last, since the text check after the loop reads what it
    // leaves behind.
    for (const auto &c : speeds) {
        bar->set_speed_value(c.rate);
        EXPECT_EQ(bar->speed_spin->value(), c.shown) << c.rate;
    }
    EXPECT_EQ(bar->speed_spin->text(), QStringLiteral("100%"));
    bar->set_pitch_value(-9);
    EXPECT_EQ(bar->pitch_spin->text(), QStringLiteral("-6 st"));
    bar->set_pitch_value(3);
    EXPECT_EQ(bar->pitch_spin->text(), QStringLiteral("3 st"));
    const struct {
        std::optional<double> in;
        const char *text;
    } bpms[] = {{0.0, "120"}, {std::nullopt, "120"}, {119.7, "119.7"}, {125.0, "125"},
                {124.96, "125"}, {500.0, "320"}, {5.0, "20"}};
    // Zero and no value both fall back to 120. Other tempos keep one decimal with a trailing zero
    // dropped, so 124.96 rounds to 125.0 and shows as "125"; the limits are 20 and 320.
    for (const auto &c : bpms) {
        bar->set_bpm_value(c.in);
        EXPECT_EQ(bar->bpm_spin->text(), QString::fromLatin1(c.text)) << c.in.value_or(-1);
    }
    // An echo here would make a value loaded from a song look like a user's edit.
    EXPECT_EQ(speed.count() + pitch.count() + bpm.count(), 0);
}

TEST_F(TransportBarTest, TypingReportsOnlyValidInRangeValues) {
    // The speed chip is hidden until warp is enabled, and a hidden box cannot take the keyboard
    // focus.
    bar->set_warp_enabled(true);
    QSignalSpy speed(bar.get(), &TransportBar::speed_changed);
    bar->speed_spin->setFocus();
    bar->speed_spin->findChild<QLineEdit *>()->selectAll();
    QTest::keyClick(bar->speed_spin, Qt::Key_Backspace);
    // A lone 7 is below the minimum of 50, so it counts as unfinished typing and sends nothing.
    // The 5 completes 75, which gives the single report, as the ratio 0.75.
    QTest::keyClick(bar->speed_spin, Qt::Key_7);
    QTest::keyClick(bar->speed_spin, Qt::Key_5);
    ASSERT_EQ(speed.count(), 1);
    EXPECT_DOUBLE_EQ(speed.at(0).at(0).toDouble(), 0.75);
}

TEST_F(TransportBarTest, TempoButtonsScaleWithinTheRangeAndReportLikeTypedChanges) {
    // The tempo chip needs a title to be visible; the artist may stay empty.
    bar->set_track_info(QString(), QStringLiteral("Song"));
    QSignalSpy bpm(bar.get(), &TransportBar::bpm_changed);
    const struct {
        double start;
        QPushButton *TransportBar::*button;
        double expected;
        int reports;
    } cases[] = {{30.0, &TransportBar::btn_half, 20.0, 1},
                 {200.0, &TransportBar::btn_double, 320.0, 1},
                 {120.0, &TransportBar::btn_half, 60.0, 1},
                 {320.0, &TransportBar::btn_double, 320.0, 0},
                 {20.0, &TransportBar::btn_half, 20.0, 0}};
    // Results are held to the range: half of 30 would be 15 and becomes 20, double 200 would be
    // 400 and becomes 320. At a limit already, the value does not move, so no report is due.
    for (const auto &c : cases) {
        bar->set_bpm_value(c.start);
        // Drops the reports of the row before, so that index 0 below belongs to this click.
        bpm.clear();
        click((*bar).*c.button);
        EXPECT_DOUBLE_EQ(bar->bpm_spin->value(), c.expected) << c.start;
        ASSERT_EQ(bpm.count(), c.reports) << c.start;
        if (c.reports) { EXPECT_DOUBLE_EQ(bpm.at(0).at(0).toDouble(), c.expected); }
    }
}

TEST_F(TransportBarTest, TrackInfoShowsTheSongControlsOnlyWithATitle) {
    EXPECT_FALSE(bar->tempo_chip->isVisible());
    EXPECT_FALSE(bar->btn_rename->isVisible());
    EXPECT_FALSE(bar->speed_chip->isVisible());
    bar->set_track_info(QStringLiteral("The Band"), QStringLiteral("Intro"));
    EXPECT_TRUE(bar->tempo_chip->isVisible());
    EXPECT_TRUE(bar->btn_rename->isVisible());
    EXPECT_TRUE(bar->artist_label->isVisible());
    EXPECT_EQ(bar->title_block->toolTip(), QStringLiteral("Intro\nThe Band"));
    // An artist without a title counts as no song, so the artist line goes too.
    bar->set_track_info(QStringLiteral("The Band"), QString());
    EXPECT_FALSE(bar->tempo_chip->isVisible());
    EXPECT_FALSE(bar->btn_rename->isVisible());
    EXPECT_FALSE(bar->artist_label->isVisible());
    // Speed and pitch depend on warp alone: they appear here while the title is still empty.
    bar->set_warp_enabled(true);
    EXPECT_TRUE(bar->speed_chip->isVisible());
    EXPECT_TRUE(bar->pitch_chip->isVisible());
}

TEST_F(TransportBarTest, ALongTitleIsElidedAtTheDensityCapWhileTheTooltipKeepsItWhole) {
    const QString title = QStringLiteral("A Very Long Song Title That Goes On And On Well Past Any Reasonable Width");
    bar->set_track_info(QStringLiteral("Artist"), title);
    EXPECT_TRUE(bar->info_label->text().endsWith(QChar(0x2026))) << bar->info_label->text().toStdString();
    // Measures the shortened text in the label's own font, since the label's size could differ
    // from the width of its text.
    const int full_width = bar->info_label->fontMetrics().horizontalAdvance(bar->info_label->text());
    EXPECT_LE(full_width, 320);
    EXPECT_EQ(bar->title_block->toolTip(), title + QStringLiteral("\nArtist"));
    // At 990 px the bar is in its mini density, where the cap falls from 320 to 150. The resize
    // alone must shorten the title again; set_track_info is not called a second time.
    bar->resize(990, TransportBar::HEIGHT);
    EXPECT_LE(bar->info_label->fontMetrics().horizontalAdvance(bar->info_label->text()), 150);
}

TEST_F(TransportBarTest, DensityFollowsTheWidth) {
    bar->set_track_info(QStringLiteral("The Band"), QStringLiteral("Intro"));
    const struct {
        int width;
        const char *density;
        bool text;
        bool halves;
        bool artist;
    } cases[] = {{990, "mini", false, false, false},
                 {1000, "compact", false, true, true},
                 {1179, "compact", false, true, true},
                 {1180, "full", true, true, true},
                 {999, "mini", false, false, false},
                 {1280, "full", true, true, true}};
    // The steps lie at 1000 and 1180: 999 is mini, 1000 to 1179 compact, 1180 and up full. The
    // last two rows drop from full to mini and climb back, so the density has to follow the width
    // in both directions.
    for (const auto &c : cases) {
        bar->resize(c.width, TransportBar::HEIGHT);
        EXPECT_EQ(bar->density(), QString::fromLatin1(c.density)) << c.width;
        EXPECT_EQ(bar->btn_load_import->text().isEmpty(), !c.text) << c.width;
        // The tooltip stays the same at each width, as it is what names the button once its text
        // is gone.
        EXPECT_EQ(bar->btn_load_import->toolTip(), QStringLiteral("Load a project or import new stems"));
        EXPECT_EQ(bar->btn_half->isVisible(), c.halves) << c.width;
        EXPECT_EQ(bar->btn_double->isVisible(), c.halves) << c.width;
        EXPECT_EQ(bar->artist_label->isVisible(), c.artist) << c.width;
    }
    // Without an artist the artist line stays hidden at full width too.
    bar->set_track_info(QString(), QStringLiteral("Intro"));
    EXPECT_FALSE(bar->artist_label->isVisible());
}

TEST_F(TransportBarTest, PlayingSwapsThePlayIcon) {
    QSignalSpy play(bar.get(), &TransportBar::play_clicked);
    bar->set_playing(true);
    EXPECT_FALSE(bar->is_showing_play());
    bar->set_playing(false);
    EXPECT_TRUE(bar->is_showing_play());
    // Setting the state must not count as a press, or the bar would ask for another toggle
    // whenever playback changes.
    EXPECT_EQ(play.count(), 0);
    click(bar->btn_play);
    EXPECT_EQ(play.count(), 1);
    EXPECT_FALSE(bar->btn_undo->isEnabled());
    EXPECT_EQ(bar->btn_undo->toolTip(), QStringLiteral("Undo (Ctrl+Z)"));
}

// The bar drawn at both densities: theme colours where its parts are and
// every visible control inside the bar.
TEST_F(TransportBarTest, LooksAtFullAndMiniWidth) {
    // Warp and a title together bring out the optional chips, so the checks below cover the bar at
    // its most crowded.
    bar->set_warp_enabled(true);
    bar->set_track_info(QStringLiteral("The Band"), QStringLiteral("Intro"));
    bar->set_bpm_value(92.0);
    bar->set_time(83456);
    const struct {
        int width;
        const char *file;
    } cases[] = {{1280, "transport_bar_1280.png"}, {990, "transport_bar_990.png"}};
    for (const auto &c : cases) {
        bar->resize(c.width, TransportBar::HEIGHT);
        // Lets pending layout and paint events run, so that the grab shows the new width.
        QApplication::processEvents();
        const QImage img = test::grab_window(bar.get(), QString::fromLatin1(c.file));
        // The pixel positions below are widget coordinates, which fit the image only when the two
        // sizes agree.
        ASSERT_EQ(img.size(), QSize(c.width, TransportBar::HEIGHT));
        // Background and the bottom border line.
        EXPECT_TRUE(test::near_colour(img.pixelColor(2, 2), QColor(Colors::BG_DARKEST), 4));
        EXPECT_TRUE(test::near_colour(img.pixelColor(c.width / 2, TransportBar::HEIGHT - 1), QColor(Colors::BORDER), 4));
        // One row higher the border colour must be gone, so the line is exactly one pixel thick.
        EXPECT_FALSE(test::near_colour(img.pixelColor(c.width / 2, TransportBar::HEIGHT - 2), QColor(Colors::BORDER), 4));
        // The play button is an accent block; the time text is drawn in the accent.
        const QRect play = in_bar(bar->btn_play);
        EXPECT_EQ(play.size(), QSize(56, 48));
        EXPECT_EQ(bar->btn_return_to_start->size(), QSize(48, 48));
        EXPECT_EQ(bar->btn_undo->size(), QSize(36, 36));
        EXPECT_EQ(bar->btn_rename->size(), QSize(28, 28));
        EXPECT_EQ(bar->btn_detect_bpm->size(), QSize(28, 28));
        if (bar->btn_half->isVisible()) { EXPECT_EQ(bar->btn_half->size(), QSize(28, 28)); }
        // More than half of the 56 by 48 block, over 1344 pixels, must be accent; the remainder
        // leaves room for the icon.
        EXPECT_GT(test::count_near(img, play, QColor(Colors::ACCENT_PRIMARY), 10), play.width() * play.height() / 2);
        const QRect time = in_bar(bar->time_display);
        EXPECT_EQ(bar->time_display->fontInfo().pixelSize(), Fonts::SIZE_HEADER);
        // Glyph edges blend into the background, hence the wide tolerance of 40 and the low count.
        EXPECT_GT(test::count_near(img, time, QColor(Colors::ACCENT_PRIMARY), 40), 20);
        // Chips are on the dark chip colour.
        const QRect chip = in_bar(bar->time_chip);
        EXPECT_TRUE(test::near_colour(img.pixelColor(chip.left() + 4, chip.center().y()), QColor(Colors::BG_DARK), 4));
        // Nothing the user should see falls outside the bar.
        for (QWidget *w : bar->findChildren<QWidget *>())
            if (w->isVisibleTo(bar.get()) && w->parentWidget() == bar.get()) {
                // geometry() is relative to the parent, so it can be compared with the bar's
                // rectangle only for direct children. Nested controls are mapped through in_bar
                // further down.
                EXPECT_TRUE(bar->rect().contains(w->geometry())) << w->metaObject()->className() << " at " << c.width;
            }
        EXPECT_TRUE(test::clipped_controls(bar.get()).isEmpty()) << test::clipped_controls(bar.get()).join("; ").toStdString();
        const QRect load = in_bar(bar->btn_load_import);
        EXPECT_TRUE(bar->rect().contains(load));
        EXPECT_TRUE(bar->rect().contains(in_bar(bar->tempo_chip)));
    }
}

} // namespace
} // namespace qv
