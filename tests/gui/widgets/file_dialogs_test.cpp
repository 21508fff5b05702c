// The system folder chooser offered a folder that does not exist yet (the
// first project root): it can be chosen at once and is there afterwards;
// cancelled or another folder chosen, nothing is left behind.
#include "gui/gui_test_kit.h"
#include "gui/widgets/file_dialogs.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QTimer>

namespace qv {
namespace {

using FileDialogsTest = test::GuiTest;

TEST_F(FileDialogsTest, AnOfferedFolderYetToBeMadeCanBeChosenAtOnce) {
    const QString offered = path("home/Quivolt");
    const struct {
        const char *answer;
        bool chosen;
    } cases[] = {{"Choose", true}, {"Cancel", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        bool choose_enabled = false;
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            auto *buttons = dialog->findChild<QDialogButtonBox *>();
            ASSERT_NE(buttons, nullptr);
            QPushButton *open = buttons->button(QDialogButtonBox::Open);
            ASSERT_NE(open, nullptr);
            choose_enabled = open->isEnabled();
            if (c.chosen)
                open->click();
            else
                dialog->reject();
        });
        const QString chosen = choose_folder(nullptr, "Select Project Root", offered);
        EXPECT_TRUE(choose_enabled);
        EXPECT_EQ(chosen, c.chosen ? offered : QString());
        EXPECT_EQ(QFileInfo(offered).isDir(), c.chosen);
        EXPECT_EQ(QFileInfo(path("home")).isDir(), c.chosen) << "a folder made for the choice stays";
        QDir(path("home")).removeRecursively();
    }
}

} // namespace
} // namespace qv
