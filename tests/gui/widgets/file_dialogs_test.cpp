// The system folder chooser offered a folder that does not exist yet (the
// first project root): it can be chosen at once and is there afterwards;
// cancelled or another folder chosen, nothing is left behind.
#include "gui/gui_test_kit.h"
#include "gui/widgets/file_dialogs.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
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

// Qt's dialog saves its own state, with an fsync, as it is destroyed: a
// window's choices reuse one dialog of each kind and write nothing until the
// window goes, and each use opens where it is asked with nothing of the last
// choice left in its name box.
TEST_F(FileDialogsTest, AWindowsChoicesReuseOneDialogAndWriteNothingUntilItGoes) {
    for (const char *file : {"a/one.wav", "a/two.wav", "b/three.wav"}) {
        QDir().mkpath(QFileInfo(path(file)).path());
        QFile f(path(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString qt_state = path(".config/QtProject.conf");
    auto window = std::make_unique<QWidget>();
    enum Kind { Files, Save, File };
    const auto choose = [&](Kind kind, const QString &start) -> QStringList {
        switch (kind) {
        case Files: return choose_open_files(window.get(), "Stems", start, "Audio (*.wav)");
        case Save: return {choose_save_file(window.get(), "Save", start, "JSON (*.json)")};
        case File: return {choose_open_file(window.get(), "Open", start, "Audio (*.wav)")};
        }
        return {};
    };
    const struct {
        Kind kind;
        const char *start;
        const char *opens_in;
        const char *name_box;  // as the dialog opens
        const char *typed;     // nullptr: cancelled
        QStringList chosen;
    } cases[] = {
        {Files, "a", "a", "", "\"one.wav\" \"two.wav\"", {"a/one.wav", "a/two.wav"}},
        {Files, "b", "b", "", "three.wav", {"b/three.wav"}},
        {Save, "b/song.json", "b", "song.json", "song.json", {"b/song.json"}},
        {File, "a", "a", "", nullptr, {""}},
    };
    QFileDialog *stems_dialog = nullptr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        QString opened_in, name_box;
        QFileDialog *used = nullptr;
        QTimer::singleShot(0, [&] {
            used = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(used, nullptr);
            auto *box = used->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(box, nullptr);
            opened_in = used->directory().absolutePath();
            name_box = box->text();
            if (!c.typed) return used->reject();
            box->setText(QString::fromUtf8(c.typed));
            QMetaObject::invokeMethod(used, "accept");
        });
        const QStringList chosen = choose(c.kind, path(c.start));
        QStringList expected;
        for (const QString &file : c.chosen) expected << (file.isEmpty() ? QString() : path(file));
        EXPECT_EQ(chosen, expected);
        EXPECT_EQ(opened_in, path(c.opens_in));
        EXPECT_EQ(name_box, QString::fromUtf8(c.name_box)) << "the last choice was left in the name box";
        EXPECT_FALSE(QFileInfo::exists(qt_state)) << "a choice wrote the dialog's state";
        if (c.kind == Files) {
            if (stems_dialog) EXPECT_EQ(used, stems_dialog) << "the stems chooser was made again";
            stems_dialog = used;
        }
    }
    window.reset();
    EXPECT_TRUE(QFileInfo::exists(qt_state)) << "the dialogs' state is kept when the window goes";
}

} // namespace
} // namespace qv
