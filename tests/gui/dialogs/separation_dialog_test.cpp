/*
 * Drives the import dialog through its own buttons and keys, and checks what it offers for a song
 * and what it hands back on acceptance. The options passed in decide which choices are enabled,
 * which is preselected and which reasons are shown; clicks then enable or disable the dependent
 * controls. Accepting turns that state into a choice, a click channel and an optional backend to
 * store. The last test renders the dialog under the application-wide theme and counts pixels, so
 * it saves the palette and font first and puts them back at the end.
 */
#include "gui/dialogs/separation_dialog.h"
#include "support/build_paths.h"

#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "support/pixels.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// The engine's state is fixed so the texts do not depend on this machine.
SeparationChoiceOptions opts() {
    SeparationChoiceOptions o;
    o.engine_installed = false;
    o.engine_download_size = QStringLiteral("~1 GB");
    return o;
}

} // namespace

// Each case asks for cloud as the default mode. When cloud cannot be used, its button is disabled
// with the reason in its label, and the selection falls back to local instead of resting on a
// disabled button.
TEST(SeparationChoiceDialog, CloudButtonShowsItsReasonAndPresetsFollowIt) {
    auto o = opts();
    o.cloud_signed_in = false;
    o.default_mode = MODE_CLOUD;
    SeparationChoiceDialog signed_out("/music/Song.mp3", nullptr, o);
    EXPECT_EQ(signed_out.windowTitle(), "Import Song");
    EXPECT_EQ(signed_out.cloud_button()->text(), "Quivolt Cloud  (sign in (Settings → Account) to use credits)");
    EXPECT_FALSE(signed_out.cloud_button()->isEnabled());
    EXPECT_TRUE(signed_out.local_button()->isChecked());
    EXPECT_EQ(signed_out.local_button()->text(), "On this computer  (one-time ~1 GB engine download, then free)");

    // Starting again from the base options drops the signed-out flag, so the length is the only
    // thing blocking cloud: 21 * 60 = 1260 seconds, shown as 21.0 min.
    o = opts();
    o.duration_s = 21 * 60;
    o.default_mode = MODE_CLOUD;
    SeparationChoiceDialog too_long("/music/Song.mp3", nullptr, o);
    EXPECT_EQ(too_long.cloud_button()->text(), "Quivolt Cloud  (song is 21.0 min - over the 20-minute cloud cap)");
    EXPECT_FALSE(too_long.cloud_button()->isEnabled());
    EXPECT_TRUE(too_long.local_button()->isChecked());

    o = opts();
    o.engine_installed = true;
    // One credit is written in the singular, and a balance of 40 covers it, so the requested cloud
    // default is honoured.
    o.cloud_est_credits = 1;
    o.cloud_balance = 40;
    o.default_mode = MODE_CLOUD;
    SeparationChoiceDialog affordable("/music/Song.mp3", nullptr, o);
    EXPECT_EQ(affordable.cloud_button()->text(), "Quivolt Cloud  (fast GPU, about 1 credit - you have 40)");
    EXPECT_TRUE(affordable.cloud_button()->isChecked());
    EXPECT_EQ(affordable.local_button()->text(), "On this computer  (engine installed - free, offline)");
}

TEST(SeparationChoiceDialog, ClickOptionFollowsStereoAndTheDetectedSide) {
    auto o = opts();
    o.is_stereo = false;
    // The hint is set on purpose: a file that isn't stereo must ignore it, keeping the click
    // option disabled and the stems option selected.
    o.click_hint = "right";
    SeparationChoiceDialog mono("/music/Song.wav", nullptr, o);
    EXPECT_FALSE(mono.click_option()->isEnabled());
    ASSERT_NE(mono.stereo_note(), nullptr);
    EXPECT_EQ(mono.stereo_note()->text(), "This file isn't stereo.");
    EXPECT_TRUE(mono.stems_option()->isChecked());

    o = opts();
    o.click_hint = "right";
    // A confidence of 0.6 adds "(likely)" to the detected side. The hint also preselects both the
    // click option and its channel.
    o.click_confidence = 0.6;
    SeparationChoiceDialog hinted("/music/Song.wav", nullptr, o);
    EXPECT_TRUE(hinted.click_option()->isChecked());
    EXPECT_EQ(hinted.channel_selector()->currentText(), "right channel");
    EXPECT_TRUE(hinted.click_description()->text().endsWith("A click was detected in the right channel (likely)."));
    // The note exists only when the file isn't stereo, so check the pointer before using it.
    EXPECT_EQ(hinted.stereo_note(), nullptr);

    SeparationChoiceDialog plain("/music/Song.wav", nullptr, opts());
    EXPECT_TRUE(plain.stems_option()->isChecked());
    EXPECT_EQ(plain.channel_selector()->currentText(), "left channel");
    EXPECT_FALSE(plain.click_description()->text().contains("detected"));
}

// The panel is enabled for the stems option, or for the click option with the also-split box
// ticked. The box and the channel selector depend on the click option alone.
TEST(SeparationChoiceDialog, BackendPanelIsUsableOnlyWhileASplitIsAsked) {
    SeparationChoiceDialog d("/music/Song.wav", nullptr, opts());
    EXPECT_TRUE(d.backend_panel()->isEnabled());
    EXPECT_FALSE(d.channel_selector()->isEnabled());
    EXPECT_FALSE(d.also_split_box()->isEnabled());

    d.open_option()->click();
    EXPECT_FALSE(d.backend_panel()->isEnabled());

    d.click_option()->click();
    EXPECT_FALSE(d.backend_panel()->isEnabled());
    EXPECT_TRUE(d.channel_selector()->isEnabled());
    d.also_split_box()->click();
    EXPECT_TRUE(d.backend_panel()->isEnabled());

    d.stems_option()->click();
    EXPECT_FALSE(d.also_split_box()->isEnabled());
    EXPECT_TRUE(d.also_split_box()->isChecked());  // kept while disabled
    // The stems option enables the panel by itself here; the tick left in the box plays no part
    // until the click option is chosen again.
    EXPECT_TRUE(d.backend_panel()->isEnabled());
}

TEST(SeparationChoiceDialog, AcceptingGivesTheChoiceAndTheBackendToStore) {
    auto o = opts();
    o.cloud_est_credits = 4;
    SeparationChoiceDialog click_cloud("/music/Song.wav", nullptr, o);
    click_cloud.click_option()->click();
    // The order matters: this tick enables the backend panel, and Qt ignores click() on a disabled
    // button, so choosing cloud first would have no effect.
    click_cloud.also_split_box()->click();
    click_cloud.cloud_button()->click();
    click_cloud.channel_selector()->setCurrentIndex(1);
    click_cloud.import_button()->click();
    EXPECT_EQ(click_cloud.result(), QDialog::Accepted);
    // For a click split the choice names the kind of import and the backend is read from
    // split_mode(). For plain stems, further down, the choice is the backend itself.
    EXPECT_EQ(click_cloud.choice(), "click_split");
    EXPECT_EQ(click_cloud.split_mode(), "cloud");
    EXPECT_EQ(click_cloud.click_channel(), "right");
    EXPECT_EQ(click_cloud.stem_split_backend(), QString("cloud"));

    // A click-only split leaves the (disabled) backend choice alone: nothing
    // to store, no engine to install.
    SeparationChoiceDialog click_only("/music/Song.wav", nullptr, o);
    // Cloud is picked while the stems option still keeps the panel enabled. Choosing the click
    // option then disables the panel with cloud selected, and that leftover selection must not be
    // reported.
    click_only.cloud_button()->click();
    click_only.click_option()->click();
    click_only.import_button()->click();
    EXPECT_EQ(click_only.choice(), "click_split");
    EXPECT_FALSE(click_only.also_split_music());
    EXPECT_EQ(click_only.stem_split_backend(), std::nullopt);

    SeparationChoiceDialog stems("/music/Song.wav", nullptr, o);
    // The dialog has to be visible, because QDialog passes Return on only to a default button that
    // is shown.
    stems.show();
    QTest::keyClick(&stems, Qt::Key_Return);  // Import is the default button
    EXPECT_EQ(stems.result(), QDialog::Accepted);
    EXPECT_EQ(stems.choice(), "local");
    EXPECT_EQ(stems.stem_split_backend(), QString("local"));

    SeparationChoiceDialog open("/music/Song.wav", nullptr, o);
    open.open_option()->click();
    open.import_button()->click();
    EXPECT_EQ(open.choice(), "open_only");
    // An empty optional means there is no backend choice to store, which differs from a stored
    // "local".
    EXPECT_EQ(open.stem_split_backend(), std::nullopt);

    SeparationChoiceDialog cancelled("/music/Song.wav", nullptr, o);
    cancelled.show();
    QTest::keyClick(&cancelled, Qt::Key_Escape);
    // A rejected dialog leaves the choice empty, so callers can tell it from each accepted import.
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_TRUE(cancelled.choice().isEmpty());
}

// Drawn with the theme: option cards on the surface colour, the backend
// panel on the darkest background, the file name above them.
TEST(SeparationChoiceDialog, LooksRightWithTheTheme) {
    const QPalette palette = QApplication::palette();
    const QFont font = QApplication::font();
    apply_theme(*qApp);
    {
        auto o = opts();
        // The hint preselects the click option with the also-split box unticked, which is what
        // leaves the backend panel disabled for the first picture.
        o.click_hint = "left";
        o.click_confidence = 0.9;
        o.cloud_est_credits = 3;
        o.cloud_balance = 10;
        SeparationChoiceDialog d("/music/A Song.wav", nullptr, o);
        d.show();
        // Pending layout and paint events must run before the grab, or the geometry measured below
        // might not match the picture.
        QApplication::processEvents();
        const QImage shot = d.grab().toImage();
        const QString dir = qv::test::binary_path("/gallery");
        // QImage::save() does not create missing folders.
        QDir().mkpath(dir);
        ASSERT_TRUE(shot.save(dir + "/import_song.png"));
        // The picture is in device pixels while widget geometry is in logical ones, so every
        // rectangle is scaled by this ratio. At a ratio of 2, a card 200 wide at x = 20 is sampled
        // from x = 56 over a width of 368.
        const double dpr = shot.devicePixelRatio();
        auto inside = [&](const QWidget *w) {
            const QPoint at = w->mapTo(&d, QPoint(0, 0));
            // Away from the 6 px rounded corners and the border.
            return QRect(int((at.x() + 8) * dpr), int((at.y() + 8) * dpr), int((w->width() - 16) * dpr),
                         int((w->height() - 16) * dpr));
        };
        const QWidget *card = d.stems_option()->parentWidget();
        const QRect c = inside(card);
        // More than half is enough, since the labels and controls drawn on the card cover part of
        // its surface.
        EXPECT_GT(count_near(shot, c, QColor(Colors::SURFACE), 6), c.width() * c.height() / 2);
        const QRect b = inside(d.backend_panel());
        EXPECT_GT(count_near(shot, b, QColor(Colors::BG_DARKEST), 6), b.width() * b.height() / 2);
        // A panel that cannot be used looks it: its choices are not drawn in
        // the text colour until the music is to be split too.
        auto text_pixels = [&](const QImage &img, const QWidget *w) {
            const QPoint at = w->mapTo(&d, QPoint(0, 0));
            return count_near(img, QRect(int(at.x() * dpr), int(at.y() * dpr), int(w->width() * dpr), int(w->height() * dpr)),
                              QColor(Colors::TEXT_PRIMARY), 40);
        };
        EXPECT_FALSE(d.backend_panel()->isEnabled());
        EXPECT_EQ(text_pixels(shot, d.local_button()), 0);
        // Ticking the box enables the panel, so the same two buttons must now show text-coloured
        // pixels. Events are processed again so that the second grab shows the new state.
        d.also_split_box()->click();
        QApplication::processEvents();
        const QImage enabled = d.grab().toImage();
        ASSERT_TRUE(enabled.save(dir + "/import_song_split.png"));
        EXPECT_GT(text_pixels(enabled, d.local_button()), 20);
        EXPECT_GT(text_pixels(enabled, d.cloud_button()), 20);
        // The cards and the panel stay inside the dialog.
        for (const QWidget *w : {card, static_cast<const QWidget *>(d.backend_panel())})
            EXPECT_TRUE(d.rect().contains(QRect(w->mapTo(&d, QPoint(0, 0)), w->size())));
    }
    // The dialog's block has ended by now, so it is already destroyed when the style sheet,
    // palette and font are reset for the tests that run later in this process.
    qApp->setStyleSheet(QString());
    QApplication::setPalette(palette);
    QApplication::setFont(font);
}
