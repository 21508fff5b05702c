// The Export As picker: registered targets in order, unavailable ones listed
// but disabled, the first available one ticked with its summary, and nothing
// ticked when none can be chosen.
#include "core/export/export_targets.h"
#include "gui/dialogs/export_format_dialog.h"
#include "gui/gui_test_kit.h"

#include <QLabel>
#include <QRadioButton>

namespace qv {
namespace {

// A target whose availability and native parameters are set by the test. The name serves as id and
// display name alike, so one string finds it in both checks.
class FakeTarget : public ExportTarget {
public:
    FakeTarget(std::string name, bool available, std::set<std::string> native)
        : name_(std::move(name)), available_(available), native_(std::move(native)) {}
    std::string id() const override { return name_; }
    std::string display_name() const override { return name_; }
    bool available() const override { return available_; }
    std::set<std::string> native_params() const override { return native_; }

private:
    std::string name_;
    bool available_;
    std::set<std::string> native_;
};

class ExportFormatDialogTest : public test::GuiTest {
protected:
    // The target source is static and shared by every dialog, so it is reset here. Otherwise a
    // later test would still get this one's list.
    void TearDown() override {
        ExportFormatDialog::set_target_source(nullptr);
        GuiTest::TearDown();
    }
};

TEST_F(ExportFormatDialogTest, ListsTheTargetsAndSummarisesTheOneTicked) {
    // The source is set before the dialog is built, and the unavailable target is added last so
    // that it must appear in fourth place.
    ExportFormatDialog::set_target_source([] {
        auto targets = builtin_targets();
        targets.push_back(std::make_shared<FakeTarget>("Later Format", false, std::set<std::string>{}));
        return targets;
    });
    ExportFormatDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Export As…");
    ASSERT_EQ(dialog.target_count(), 4);
    QStringList names;
    for (int i = 0; i < 4; ++i) names << dialog.target_button(i)->text();
    EXPECT_EQ(names, (QStringList{"Stems Folder (+ cue sheet)", "Reaper project (.rpp)", "Ableton Live Set (.als)",
                                  "Later Format"}));
    // The folder target opens ticked because it is the first available one. Its summary has no
    // "Kept editable" part, and an empty part is left out altogether.
    EXPECT_TRUE(dialog.target_button(0)->isChecked());
    EXPECT_EQ(dialog.selected_target()->id(), "folder");
    EXPECT_EQ(dialog.summary_label()->text(), "Baked into audio: speed, pitch, eq");

    dialog.target_button(1)->click();
    EXPECT_EQ(dialog.selected_target()->id(), "reaper");
    EXPECT_EQ(dialog.summary_label()->text(),
              "Kept editable: tempo, volume, pan, fade, markers  •  Baked into audio: speed, pitch, eq");

    EXPECT_FALSE(dialog.target_button(3)->isEnabled());
    // Qt ignores a mouse click on a disabled button, so the choice made just before must survive
    // it.
    QTest::mouseClick(dialog.target_button(3), Qt::LeftButton);
    EXPECT_EQ(dialog.selected_target()->id(), "reaper");
}

TEST_F(ExportFormatDialogTest, NothingAvailableTicksNothing) {
    // A has a native parameter, yet the summary stays empty, because it describes the ticked
    // target and neither is ticked.
    ExportFormatDialog::set_target_source([] {
        return std::vector<std::shared_ptr<ExportTarget>>{
            std::make_shared<FakeTarget>("A", false, std::set<std::string>{"eq"}),
            std::make_shared<FakeTarget>("B", false, std::set<std::string>{})};
    });
    ExportFormatDialog dialog;
    EXPECT_FALSE(dialog.target_button(0)->isChecked());
    EXPECT_FALSE(dialog.target_button(1)->isChecked());
    EXPECT_EQ(dialog.summary_label()->text(), "");
    // Accepting with nothing ticked still ends as Accepted, so a caller has to test
    // selected_target() for null and can't rely on the dialog result.
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.selected_target(), nullptr);

    // A first target that is unavailable leaves the first available one ticked.
    ExportFormatDialog::set_target_source([] {
        // B keeps speed, pitch and eq, so the "Baked into audio" part disappears. Volume and pan
        // are not native here either, but the summary doesn't call them baked. The names come in
        // the summary's own order, since a std::set would give eq, pitch, speed.
        return std::vector<std::shared_ptr<ExportTarget>>{
            std::make_shared<FakeTarget>("A", false, std::set<std::string>{}),
            std::make_shared<FakeTarget>("B", true, std::set<std::string>{"speed", "pitch", "eq"})};
    });
    ExportFormatDialog second;
    EXPECT_EQ(second.selected_target()->id(), "B");
    EXPECT_EQ(second.summary_label()->text(), "Kept editable: speed, pitch, eq");
}

} // namespace
} // namespace qv
