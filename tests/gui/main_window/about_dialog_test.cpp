// The About window's tabs, texts and Close button, and the title text that
// stands in for a wordmark that cannot be drawn.
#include "gui/main_window/about_dialog.h"

#include "core/app/about_licenses.h"
#include "core/app/app_paths.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/icons.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

namespace qv {
namespace {

// Builds the real dialog and compares what its widgets hold with fixed strings and with what the
// licence functions return. The icon folder is state outside the dialog, and one test points it at
// an empty directory. The fixture therefore sets the normal folder again after each test, before
// the base class tears down.
class AboutDialogTest : public test::GuiTest {
protected:
    void TearDown() override {
        icons::detail::set_icon_dir_for_tests(get_icons_dir());
        GuiTest::TearDown();
    }
};

TEST_F(AboutDialogTest, TabsTextsAndClose) {
    AboutDialog d;
    d.show();
    // Without a window that was really shown, the isVisible check after the click on Close would
    // pass for nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    QStringList tabs;
    for (int i = 0; i < d.tabs()->count(); ++i) tabs << d.tabs()->tabText(i);
    EXPECT_EQ(tabs, (QStringList{"About", "License", "Third-Party Software"}));
    EXPECT_EQ(d.description_label()->text(),
              "A professional tool for preparing multi-stem backing tracks and exporting StageRizod 4 packages.\n\n"
              "• Workbench stem editing (fader / pan / EQ, cut, trim/fade, warp)\n"
              "• AI guide-cue generation and lyric sync\n"
              "• MIDI and pedal markers\n"
              "• Bus-routed live versions and shareable community charts");
    EXPECT_TRUE(d.description_label()->wordWrap());
    EXPECT_EQ(d.license_view()->toPlainText(), get_app_license());
    EXPECT_EQ(d.notices_view()->toPlainText(), get_third_party_notices());
    EXPECT_FALSE(d.notices_view()->toPlainText().contains(QString(60, '=')))
        << "this development run ships no FFmpeg folder";
    click(d.close_button());
    EXPECT_FALSE(d.isVisible());
}

TEST_F(AboutDialogTest, WithoutAWordmarkTheTitleTextIsShown) {
    QDir().mkpath(path("no-icons"));
    icons::detail::set_icon_dir_for_tests(path("no-icons"));
    // Icons loaded earlier in the process could still be cached, so the caches are emptied after
    // the folder switch and before the dialog is built.
    icons::detail::clear_caches();
    AboutDialog d;
    EXPECT_TRUE(d.brand_label()->pixmap().isNull());
    EXPECT_EQ(d.brand_label()->text(), "Quivolt");
    EXPECT_TRUE(d.brand_label()->styleSheet().contains("font-size: 20px"));
    EXPECT_TRUE(d.brand_label()->styleSheet().contains("font-weight: 700"));
}

} // namespace
} // namespace qv
