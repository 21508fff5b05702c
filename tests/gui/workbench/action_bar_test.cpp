#include "gui/workbench/action_bar.h"

#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "support/pixels.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qv {
namespace {

class ActionBarTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        bar = std::make_unique<ActionBar>();
        bar->resize(1280, ActionBar::MIN_HEIGHT);
        bar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
    }
    void TearDown() override {
        bar.reset();
        GuiTest::TearDown();
    }
    // Layout requests and the fold's next-turn update each take a turn of the loop.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QApplication::processEvents();
        }
    }
    QStringList menu_texts() {
        bar->_rebuild_tools_menu();
        QStringList out;
        for (QAction *a : bar->tools_menu()->actions()) out << a->text();
        return out;
    }
    QRect in_bar(QWidget *w) const { return QRect(w->mapTo(bar.get(), QPoint(0, 0)), w->size()); }
    std::unique_ptr<ActionBar> bar;
};

TEST_F(ActionBarTest, TheLeftGroupFoldsIntoToolsWhenTooNarrowAndUnfoldsWhenWidened) {
    // Only Lyrics and Duplicate Project at start; they fit at 1280.
    EXPECT_FALSE(bar->is_folded());
    EXPECT_TRUE(bar->left_group->isVisible());
    bar->resize(800, ActionBar::MIN_HEIGHT);
    settle();
    EXPECT_TRUE(bar->is_folded());
    EXPECT_FALSE(bar->left_group->isVisible());
    EXPECT_EQ(menu_texts(), (QStringList{"Lyrics", "Duplicate Project"}));
    bar->resize(1280, ActionBar::MIN_HEIGHT);
    settle();
    EXPECT_FALSE(bar->is_folded());
    // Showing more buttons folds at once at a width that held two.
    for (QPushButton *b : {bar->btn_auto_categorize, bar->btn_align_click, bar->btn_add_click, bar->btn_place_intro,
                           bar->btn_tempo_norm, bar->btn_show_tempo_norm})
        b->show();
    settle();
    EXPECT_TRUE(bar->is_folded());
    // Hiding them again unfolds.
    for (QPushButton *b : {bar->btn_auto_categorize, bar->btn_align_click, bar->btn_add_click, bar->btn_place_intro,
                           bar->btn_tempo_norm, bar->btn_show_tempo_norm})
        b->hide();
    settle();
    EXPECT_FALSE(bar->is_folded());
    // Nothing shown on the left: never folded.
    bar->btn_lyrics_studio->hide();
    bar->btn_duplicate->hide();
    bar->resize(800, ActionBar::MIN_HEIGHT);
    settle();
    EXPECT_FALSE(bar->is_folded());
}

// Whether the shown left buttons fit on one row beside the right group at the
// bar's width, read from where the layouts put them with the group forced open.
bool fits_unfolded(ActionBar &bar) {
    const bool folded = bar.is_folded();
    bar.btn_tools->hide();
    bar.left_group->show();
    QApplication::processEvents();
    int row = -1, right_edge = 0;
    bool one_row = true;
    for (QPushButton *b : bar.left_buttons()) {
        if (!b->isVisibleTo(bar.left_group)) continue;
        const QRect r(b->mapTo(&bar, QPoint(0, 0)), b->size());
        if (row < 0) row = r.top();
        one_row = one_row && r.top() == row;
        right_edge = std::max(right_edge, r.right());
    }
    const bool fits = one_row && right_edge < bar.right_group->mapTo(&bar, QPoint(0, 0)).x();
    bar.left_group->setVisible(!folded);
    bar.btn_tools->setVisible(folded);
    return fits;
}

TEST_F(ActionBarTest, FoldsExactlyWhenTheShownButtonsNoLongerFitOnOneRow) {
    const struct {
        const char *what;
        QList<QPushButton *> shown;
        QString status;
    } cases[] = {
        {"the two at start", {}, QString()},
        {"a click song", {bar->btn_align_click, bar->btn_place_intro, bar->btn_tempo_norm}, QStringLiteral("Saved")},
        {"every button",
         {bar->btn_auto_categorize, bar->btn_align_click, bar->btn_add_click, bar->btn_place_intro, bar->btn_tempo_norm,
          bar->btn_show_tempo_norm},
         QStringLiteral("Autosave paused until restart")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (QPushButton *b : c.shown) b->show();
        bar->save_status_label->setText(c.status);
        settle();
        // Narrowing a pixel at a time: open while the row fits, folded from the first width where it does not.
        int fold_width = 0;
        for (int width = 1700; width >= 500 && !fold_width; width -= 1) {
            bar->resize(width, ActionBar::MIN_HEIGHT);
            settle();
            const bool fits = fits_unfolded(*bar);
            ASSERT_EQ(bar->is_folded(), !fits) << "at " << width << " px";
            if (!fits) fold_width = width;
        }
        ASSERT_GT(fold_width, 0);
        for (QPushButton *b : c.shown) b->hide();
    }
}

TEST_F(ActionBarTest, AShorterSaveStatusUnfoldsWhatItsLongerTextFolded) {
    bar->btn_align_click->show();
    bar->btn_place_intro->show();
    bar->btn_tempo_norm->show();
    bar->save_status_label->setText(QStringLiteral("Autosave paused until restart"));
    settle();
    // The narrowest width where the row fits beside the long status.
    int width = 1700;
    bar->resize(width, ActionBar::MIN_HEIGHT);
    settle();
    while (fits_unfolded(*bar)) {
        bar->resize(--width, ActionBar::MIN_HEIGHT);
        settle();
    }
    ASSERT_TRUE(bar->is_folded());
    bar->save_status_label->clear();
    settle();
    ASSERT_TRUE(fits_unfolded(*bar));
    EXPECT_FALSE(bar->is_folded()) << "still folded with room for the row at " << width << " px";
    test::grab_window(bar.get(), QStringLiteral("action_bar_status_cleared.png"));
    EXPECT_TRUE(test::clipped_controls(bar.get()).isEmpty());
    // And folds again when the long text comes back.
    bar->save_status_label->setText(QStringLiteral("Autosave paused until restart"));
    settle();
    EXPECT_TRUE(bar->is_folded());
}

TEST_F(ActionBarTest, TheToolsMenuMirrorsTheVisibleButtons) {
    bar->btn_add_click->show();
    bar->btn_align_click->show();  // disabled outside Time Shift mode
    bar->btn_tempo_norm->show();
    bar->btn_tempo_norm->setChecked(true);
    bar->resize(800, ActionBar::MIN_HEIGHT);
    settle();
    ASSERT_TRUE(bar->is_folded());
    EXPECT_EQ(menu_texts(), (QStringList{"Lyrics", "Align Click", "Add Click", "Tempo Normalise", "Duplicate Project"}));
    const QList<QAction *> actions = bar->tools_menu()->actions();
    EXPECT_FALSE(actions[1]->isEnabled());
    EXPECT_TRUE(actions[3]->isCheckable());
    EXPECT_TRUE(actions[3]->isChecked());
    EXPECT_FALSE(actions[0]->isCheckable());
    EXPECT_EQ(actions[4]->toolTip(), QStringLiteral("Create an independent copy of this project"));
    // Choosing an entry clicks the button.
    QSignalSpy duplicate(bar->btn_duplicate, &QPushButton::clicked);
    QSignalSpy norm(bar->btn_tempo_norm, &QPushButton::toggled);
    actions[4]->trigger();
    actions[3]->trigger();
    EXPECT_EQ(duplicate.count(), 1);
    ASSERT_EQ(norm.count(), 1);
    EXPECT_FALSE(bar->btn_tempo_norm->isChecked());
    // The minimum width is the folded floor: the folded bar fits where it is.
    EXPECT_LE(bar->minimumSizeHint().width(), 800);
    EXPECT_GE(bar->minimumSizeHint().height(), ActionBar::MIN_HEIGHT);
}

TEST_F(ActionBarTest, LooksFoldedAndUnfolded) {
    bar->btn_add_click->show();
    bar->save_status_label->setText(QStringLiteral("Saved"));
    const struct {
        int width;
        bool folded;
        const char *file;
    } cases[] = {{1280, false, "action_bar_unfolded.png"}, {820, true, "action_bar_folded.png"}};
    for (const auto &c : cases) {
        bar->resize(c.width, ActionBar::MIN_HEIGHT);
        settle();
        ASSERT_EQ(bar->is_folded(), c.folded);
        const QImage img = test::grab_window(bar.get(), QString::fromLatin1(c.file));
        ASSERT_EQ(img.width(), c.width);
        // Surface background, a border line on top.
        EXPECT_TRUE(test::near_colour(img.pixelColor(c.width / 2, 0), QColor(Colors::BORDER), 4));
        EXPECT_TRUE(test::near_colour(img.pixelColor(3, img.height() / 2), QColor(Colors::SURFACE), 4));
        // Export Song is the accent button.
        const QRect finish = in_bar(bar->btn_finish);
        EXPECT_GE(finish.width(), 150);
        EXPECT_GT(test::count_near(img, finish, QColor(Colors::ACCENT_PRIMARY), 10), finish.width() * finish.height() / 2);
        EXPECT_TRUE(bar->rect().contains(finish));
        EXPECT_EQ(finish.height(), 40);
        // The bar's bottom margin stays clear of the accent button.
        EXPECT_EQ(test::count_near(img, QRect(0, img.height() - 4, img.width(), 4), QColor(Colors::ACCENT_PRIMARY), 10), 0);
        QWidget *first = c.folded ? static_cast<QWidget *>(bar->btn_tools) : bar->btn_lyrics_studio;
        EXPECT_TRUE(bar->rect().contains(in_bar(first)));
        EXPECT_LT(in_bar(first).right(), in_bar(bar->right_group).left());
        EXPECT_TRUE(test::clipped_controls(bar.get()).isEmpty()) << test::clipped_controls(bar.get()).join("; ").toStdString();
    }
}

} // namespace
} // namespace qv
