// The main window as a user sees it: each tab at 1440 x 900 and the icon-only
// header at 960 wide, grabbed to PNGs for a person to look at, with the
// theme colours probed where the header's parts must be.
#include "gui/gui_test_kit.h"
#include "gui/main_window/header_bar.h"
#include "gui/main_window/main_window.h"
#include "gui/main_window/workbench_page.h"
#include "fakes/fake_playback_engine.h"
#include "gui/rig/rig_widget.h"
#include "gui/theme/theme.h"
#include "gui/widgets/task_status.h"

#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QToolButton>

namespace qv {
namespace {

// Maps the widget's top-left corner into window coordinates and keeps its size, so the result can
// be used as a pixel area of an image grabbed from that window.
QRect in(QWidget *w, QWidget *window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

// Opens a real MainWindow per test, grabs it, and counts pixels near a theme colour inside
// rectangles taken from the live widgets. The probes follow the layout instead of fixed positions.
// Both tests share check_header() and add what is particular to their width.
class MainWindowLooksTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // A window built without a stored project root asks for one in modal boxes from its
        // constructor, so the root must be there before open().
        QSettings().setValue("project_root", path("projects"));
        set_workbench_page_deps(WorkbenchDeps{test::fake_engine_candidates()});
        RigWidget::set_panel_source([] { return std::vector<RigPanel>{}; });
    }
    void TearDown() override {
        // The window is local to each test body and already gone here, so no page is left to read
        // the sources being cleared.
        RigWidget::set_panel_source(nullptr);
        set_workbench_page_deps(std::nullopt);
        GuiTest::TearDown();
    }

    std::unique_ptr<MainWindow> open(int width, int height) {
        auto w = std::make_unique<MainWindow>(nullptr, timers);
        w->resize(width, height);
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        settle();
        return w;
    }
    // Lets the layouts catch up with the restyling a selection or resize caused.
    static void settle() {
        // Handling one round of events can post further layout and style events. Three rounds are
        // a fixed bound, not a wait for a condition.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // What every grab must show: the dark header with its border, the
    // wordmark, the accent underline under the selected tab only, and
    // nothing cut off.
    void check_header(MainWindow &w, const QImage &img) {
        const QColor header_bg(Colors::BG_DARKEST);
        const int h = HeaderBar::HEIGHT;
        // A strip of bare header 20 px right of the last tab. It ends at row h - 7, clear of the
        // border on row h - 1, so every pixel must be background.
        const QRect stretch(in(w.header->tab_button(3), &w).right() + 20, 4, 40, h - 10);
        EXPECT_EQ(test::count_near(img, stretch, header_bg, 3), stretch.width() * stretch.height());
        const QRect border(0, h - 1, w.width(), 1);
        // At 1440 wide more than 1296 pixels of the last header row must have the border colour.
        EXPECT_GT(test::count_near(img, border, QColor(Colors::BORDER), 3), w.width() * 9 / 10);
        EXPECT_GT(test::count_drawn(img, in(w.header->wordmark(), &w), header_bg), 100) << "the wordmark is drawn";
        const QRect pill = in(w.header->version_pill(), &w);
        EXPECT_GT(test::count_near(img, pill, QColor(Colors::ACCENT_PRIMARY), 60), 8) << "accent pill text";
        for (int i = 0; i < 4; ++i) {
            const QRect b = in(w.header->tab_button(i), &w);
            // QRect::bottom() is the last row inside the rectangle, so this covers the button's
            // lowest two rows, inset 4 px at each side. A tab 100 px wide gives 92 x 2 = 184
            // pixels, all accent when selected and none otherwise.
            const QRect underline(b.left() + 4, b.bottom() - 1, b.width() - 8, 2);
            const int accent = test::count_near(img, underline, QColor(Colors::ACCENT_PRIMARY), 10);
            if (i == w.header->current_tab()) { EXPECT_EQ(accent, underline.width() * 2) << i; }
            else EXPECT_EQ(accent, 0) << i;
            EXPECT_LE(b.bottom(), h - 1) << "tab " << i << " inside the header";
        }
        EXPECT_TRUE(test::clipped_controls(&w).isEmpty()) << test::clipped_controls(&w).join('\n').toStdString();
    }
};

TEST_F(MainWindowLooksTest, EachTabAtFullSize) {
    auto w = open(1440, 900);
    const char *names[] = {"main_window_workbench.png", "main_window_library.png", "main_window_downloader.png",
                           "main_window_rig.png"};
    for (int tab = 0; tab < 4; ++tab) {
        SCOPED_TRACE(tab);
        click(w->header->tab_button(tab));
        settle();
        const QImage img = test::grab_window(w.get(), names[tab]);
        // The probes use window coordinates as pixel positions, which holds only if the image has
        // the window's size.
        ASSERT_EQ(img.size(), QSize(1440, 900));
        check_header(*w, img);
        EXPECT_TRUE(w->header->menu_bar()->isVisible());
        EXPECT_GT(test::count_drawn(img, in(w->header->menu_bar(), w.get()), QColor(Colors::BG_DARKEST)), 50)
            << "File and Help are drawn";
        if (tab < 3) {
            // The placeholder: its icon and line in the middle of the page.
            const QRect page = in(w->stack->currentWidget(), w.get());
            const QRect middle(page.center().x() - 200, page.center().y() - 60, 400, 120);
            EXPECT_GT(test::count_drawn(img, middle, QColor(Colors::BG_DARK), 12), 200);
        }
    }
}

TEST_F(MainWindowLooksTest, TheMiniHeaderShowsIconsAndTheOverflowButton) {
    // 960 lies below 980, the narrowest width that still gets the Compact header.
    auto w = open(960, 700);
    click(w->header->tab_button(2));
    settle();
    const QImage img = test::grab_window(w.get(), "main_window_mini.png");
    ASSERT_EQ(w->header->density(), HeaderBar::Density::Mini);
    check_header(*w, img);
    EXPECT_FALSE(w->header->menu_bar()->isVisible());
    ASSERT_TRUE(w->header->overflow_button()->isVisible());
    const QRect menu = in(w->header->overflow_button(), w.get());
    EXPECT_GT(test::count_near(img, menu, QColor(Colors::TEXT_SECONDARY), 40), 10) << "the menu icon";
    for (int i = 0; i < 4; ++i) {
        const QRect b = in(w->header->tab_button(i), w.get());
        EXPECT_LT(b.width(), 60) << "icon only";
        const QColor ink(i == 2 ? Colors::ACCENT_PRIMARY : Colors::TEXT_SECONDARY);
        // The 4 px inset cuts off the accent underline in the bottom two rows, so on the selected
        // tab the accent pixels counted come from the icon.
        EXPECT_GT(test::count_near(img, b.adjusted(4, 4, -4, -4), ink, 40), 10) << "tinted icon " << i;
    }
}

} // namespace
} // namespace qv
