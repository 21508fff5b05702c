/*
 * Runs a MarkerToolbar against a rig database and checks its inspector groups: rig and board
 * number, playback, voice. A test stores its rigs first, builds the toolbar with make(), acts on
 * the widgets and then compares what they show, what the database holds and which message boxes
 * were recorded. The board is either a loopback address used as an offline board or a
 * FakeHeadRushBoard. Assigning a number and adding a rig end asynchronously, so those tests wait
 * for board_flow_finished before they judge the outcome.
 */
#include "core/midi/rig.h"
#include "core/midi/rig_database.h"
#include "fakes/fake_headrush_board.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/marker_toolbar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A top-level window with the Rig tab operation, as the main window has it.
class RigTabWindow : public QWidget {
    Q_OBJECT
public:
    // The page of each call in call order; a call without a page leaves an empty string.
    QStringList pages;
public slots:
    // The class is local to this test, so the toolbar cannot name its type and has to find the
    // slot through the meta-object. That takes Q_OBJECT above and the moc include at the end of
    // the file.
    void open_rig_tab(const QString &page = QString()) { pages << page; }
};

// The callbacks handed to a toolbar capture the fixture, so a toolbar must not outlive it. The
// tests keep theirs in a local unique_ptr, which goes before the fixture does.
class ToolbarGroupsTest : public test::GuiTest {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs on a
    // database that did not open.
    void SetUp() override {
        GuiTest::SetUp();
        db = std::make_unique<RigDatabase>(path("rigs.db"));
        ASSERT_TRUE(db->init_status().ok());
    }
    // Stores a rig as the board sync would know it; a pc of nullopt is a rig without a board
    // number. The tests call it before make(), so the rigs are there when the toolbar is built.
    void add_board_rig(const QString &id, const QString &name, std::optional<int> pc,
                       std::vector<BlockToggle> blocks = {}) {
        BoardRig rig;
        rig.rig_id = id;
        rig.name = name;
        rig.program_number = pc;
        rig.blocks = std::move(blocks);
        // Counts the calls, so the rigs are listed in the order they were added: the first gets 0,
        // the second 1.
        rig.sort_order = sort_++;
        ASSERT_TRUE(db->upsert_board_rig(rig).ok());
    }
    // Builds the toolbar under test. Without arguments it has the pedals feature and a board
    // address used as offline; passing a fake board's host() puts it online.
    std::unique_ptr<MarkerToolbar> make(bool pedals = true, const QString &host = QStringLiteral("127.0.0.1:1"),
                                        QWidget *parent = nullptr) {
        MarkerToolbarDeps deps;
        deps.feature_enabled = [pedals](const QString &f) { return pedals && f == QLatin1String("pedals"); };
        deps.profiles = [] { return std::vector<ToolbarProfile>{}; };
        deps.rig_db_path = db->path();
        deps.board.host = host;
        // The host is captured by value because the client is made later, when the reference
        // passed to make() may be gone.
        deps.board.make_client = [host] { return std::make_shared<HeadRushRemoteClient>(host, 5.0); };
        // With no settling time and a sleep that returns at once, pauses taken through these hooks
        // cost the test no real time.
        deps.board.sync.settle = 0.0;
        deps.board.sync.poll_interval = 0.02;
        deps.board.sync.sleep = [](double) {};
        deps.open_url = [this](const QString &url) { opened << url; };
        return std::make_unique<MarkerToolbar>(parent, deps);
    }
    static QStringList rig_entries(const MarkerToolbar &bar) {
        QStringList out;
        for (int i = 0; i < bar.combo_rig->count(); ++i) out << bar.combo_rig->itemText(i);
        return out;
    }
    // Picks the first free number offered (or cancels).
    void answer_picker(bool accept, QStringList *offered = nullptr) {
        // Has to be queued before the action that opens the picker, because the dialog is answered
        // while that action is still running. The list behind `offered` is written then, so it
        // must still exist.
        dialog_handlers.push_back([accept, offered](QDialog &d) {
            auto &picker = static_cast<QInputDialog &>(d);
            EXPECT_EQ(picker.windowTitle(), "Assign a board number");
            if (offered) *offered = picker.comboBoxItems();
            // Accepting without a choice takes the entry the picker opened on, the first one. With
            // number 1 in use that is 2.
            accept ? picker.accept() : picker.reject();
        });
    }
    // Acts as a user's choice. In Qt, setCurrentIndex() does not emit activated(), so the signal
    // is sent by hand after the index has moved. An unknown id gives -1 and fails here.
    void pick(MarkerToolbar &bar, const QString &id) {
        const int i = bar.combo_rig->findData(id);
        ASSERT_GE(i, 0);
        bar.combo_rig->setCurrentIndex(i);
        emit bar.combo_rig->activated(i);
    }
    // Opened on the same file as the toolbar's database, so a test can read back what the toolbar
    // wrote.
    std::unique_ptr<RigDatabase> db;
    QStringList opened;
    int sort_ = 0;
};

TEST_F(ToolbarGroupsTest, RigEntriesAndPickingANumberedRig) {
    {
        // The inner scope destroys this toolbar before the rigs are added, so the one built below
        // starts from the filled table.
        auto empty = make();
        EXPECT_EQ(rig_entries(*empty), QStringList{"Add new rig…"});
    }
    add_board_rig("a", "Clean", 7);
    add_board_rig("b", "", std::nullopt);
    add_board_rig("c", "Lead", 12);
    auto bar = make();
    EXPECT_EQ(rig_entries(*bar), (QStringList{"Clean   ·  #7", "(unnamed)   ·  no PC", "Lead   ·  #12", "",
                                              "Add new rig…"}));
    // isVisibleTo() asks whether the widget would show if its section did. The toolbar itself is
    // not shown in this test, so isVisible() would be false for both.
    EXPECT_TRUE(bar->combo_rig->isVisibleTo(bar->inspector_sections[0].second));
    EXPECT_FALSE(bar->spin_pc->isVisibleTo(bar->inspector_sections[0].second));
    pick(*bar, "c");
    EXPECT_EQ(bar->spin_pc->value(), 12);
    bar->spin_pc->setValue(7);  // the song's board number selects its rig
    EXPECT_EQ(bar->combo_rig->currentData().toString(), "a");
    QStringList titles;
    for (auto &[t, w] : bar->inspector_sections) titles << t;
    EXPECT_EQ(titles, (QStringList{"HeadRush", "MIDI", "Playback", "Voice / TTS"}));
}

TEST_F(ToolbarGroupsTest, LabelsOfTheCurrentRig) {
    add_board_rig("a", "Clean", 3, {{2, "Amp", 20}, {5, "Delay", 21}, {6, "", 22}});
    ASSERT_TRUE(db->set_rig_footswitches("a", {{1, "Boost", {}, "toggle", ""}, {2, "", {}, "toggle", ""}}).ok());
    Scene smart;
    smart.name = "Verse";
    Scene native;
    native.name = "Solo";
    native.kind = "native";
    ASSERT_TRUE(db->set_rig_scenes("a", {smart, native}).ok());
    auto bar = make();
    bar->spin_pc->setValue(3);
    const LabelPairs blocks = bar->_current_block_labels();
    // There are 14 labels whatever the rig holds, and block n sits at index n - 1: block 5 is read
    // at 4. Block 3 is not in the rig and block 6 has an empty name, so both get the plain label.
    ASSERT_EQ(blocks.size(), 14u);
    EXPECT_EQ(blocks[1].second, "Block 2 - Amp");
    EXPECT_EQ(blocks[4].second, "Block 5 - Delay");
    EXPECT_EQ(blocks[2].second, "Block 3");
    EXPECT_EQ(blocks[5].second, "Block 6");
    // Footswitch 2 has an empty label and is left out, unlike an unnamed block, which stays in the
    // list.
    EXPECT_EQ(bar->_current_footswitch_labels(), (LabelPairs{{"1", "FS 1 - Boost"}}));
    // The first of a pair is the plain scene name; the mark of a native scene goes into the
    // second, the displayed text.
    EXPECT_EQ(bar->_current_scene_labels(), (LabelPairs{{"Verse", "Verse"}, {"Solo", "Solo  ·  native"}}));
    bar->spin_pc->setValue(4);  // no rig: plain blocks, nothing else
    EXPECT_EQ(bar->_current_block_labels()[1].second, "Block 2");
    EXPECT_TRUE(bar->_current_scene_labels().empty());
}

// Without the feature the number box shows and a label gives the rig's name. The label has three
// states: empty while the table has no rigs, a dash when no rig has the current number, else the
// name, as for number 4.
TEST_F(ToolbarGroupsTest, RigNameWithoutThePedalsFeature) {
    {
        auto bar = make(false);
        EXPECT_TRUE(bar->spin_pc->isVisibleTo(bar->inspector_sections[0].second));
        EXPECT_EQ(bar->lbl_rig_name->text(), "");  // empty rig table
    }
    Rig rig;
    rig.program_number = 4;
    rig.name = "Crunch";
    ASSERT_TRUE(db->upsert_rig(rig).ok());
    auto bar = make(false);
    EXPECT_EQ(bar->lbl_rig_name->text(), "-");
    bar->spin_pc->setValue(4);
    EXPECT_EQ(bar->lbl_rig_name->text(), "Crunch");
}

TEST_F(ToolbarGroupsTest, AllNumbersTakenLeavesTheBoardNumber) {
    // Takes 1 to 128, so "x" has no number left to be offered. No picker answer is queued, since a
    // message box comes in its place.
    for (int n = 1; n <= 128; ++n) add_board_rig(QStringLiteral("r%1").arg(n), QStringLiteral("R%1").arg(n), n);
    add_board_rig("x", "New", std::nullopt);
    auto bar = make();
    bar->spin_pc->setValue(5);
    pick(*bar, "x");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "No board numbers free");
    EXPECT_EQ(boxes[0].text, "All 128 board numbers are assigned.");
    EXPECT_EQ(bar->spin_pc->value(), 5);
    // The combo goes back to the rig of the unchanged number: 5 belongs to r5.
    EXPECT_EQ(bar->combo_rig->currentData().toString(), "r5");
}

TEST_F(ToolbarGroupsTest, CancelledPickerAndOfflineAssignment) {
    add_board_rig("a", "Clean", 1);
    add_board_rig("b", "Lead", std::nullopt);
    auto bar = make();
    // wait() below sees emissions that come while it waits, so it relies on the flow ending in the
    // event loop and not inside pick().
    QSignalSpy finished(bar.get(), &MarkerToolbar::board_flow_finished);
    QStringList offered;
    answer_picker(false, &offered);
    pick(*bar, "b");
    EXPECT_EQ(offered.first(), "2");
    // Clean holds number 1, so 127 of the 128 remain and the list starts at 2.
    EXPECT_EQ(offered.size(), 127);
    EXPECT_EQ(bar->combo_rig->currentData().toString(), "a");
    // A cancelled picker starts no board flow, so there is nothing to wait for here.
    EXPECT_FALSE(bar->board_busy());

    answer_picker(true);
    pick(*bar, "b");
    EXPECT_TRUE(bar->board_busy());
    EXPECT_FALSE(bar->lbl_board_busy->isHidden());
    ASSERT_TRUE(finished.wait(30'000));
    EXPECT_FALSE(bar->board_busy());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Recorded (offline)");
    EXPECT_EQ(boxes[0].text, "Set 'Lead' to board #2 locally. You'll also need to assign this rig that board number on "
                             "the HeadRush so it responds to the Program Change.");
    EXPECT_EQ(rig_entries(*bar)[1], "Lead   ·  #2");
    EXPECT_EQ(bar->spin_pc->value(), 2);
    EXPECT_EQ(bar->combo_rig->currentData().toString(), "b");
    // The number is stored here but did not reach the board, so the rig stays marked dirty.
    EXPECT_TRUE(db->get_board_rig("b").value()->dirty);
}

TEST_F(ToolbarGroupsTest, AddNewRigOfflineAndOnline) {
    add_board_rig("a", "Clean", 1);
    auto bar = make();
    QSignalSpy finished(bar.get(), &MarkerToolbar::board_flow_finished);
    const int add = bar->combo_rig->count() - 1;
    bar->combo_rig->setCurrentIndex(add);
    emit bar->combo_rig->activated(add);
    EXPECT_EQ(bar->combo_rig->currentData().toString(), "a");  // never stays on "Add new rig…"
    ASSERT_TRUE(finished.wait(30'000));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Add a new rig (offline)");
    EXPECT_EQ(bar->combo_rig->currentData().toString(), "a");
    EXPECT_TRUE(opened.isEmpty());

    test::FakeHeadRushBoard board;
    board.set_rigs({test::FakeRig{"a", "sa", "Clean", 1, 0, {}, {}}});
    auto online = make(true, board.host());
    QSignalSpy done(online.get(), &MarkerToolbar::board_flow_finished);
    // Set before the entry is activated, as the question comes up during the flow. Yes opens the
    // board's own page, which the stubbed open_url records.
    answer = QMessageBox::Yes;
    emit online->combo_rig->activated(online->combo_rig->count() - 1);
    ASSERT_TRUE(done.wait(30'000));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "Add a new rig");
    EXPECT_EQ(opened, QStringList{"http://" + board.host() + "/"});
}

TEST_F(ToolbarGroupsTest, TheWindowKeepsTurningWhileTheBoardTakesItsTime) {
    test::FakeHeadRushBoard board;
    // The fifth value is the board's program value, counted from zero: 0 for board number 1, and
    // -1 for a rig without one.
    test::FakeRig clean{"a", "sa", "Clean", 1, 0, {}, {}};
    test::FakeRig lead{"b", "sb", "Lead", 2, -1, {}, {}};
    board.set_catalog({"", "British Amp"});
    board.set_rigs({clean, lead});
    add_board_rig("a", "Clean", 1);
    add_board_rig("b", "Lead", std::nullopt);
    auto bar = make(true, board.host());
    QSignalSpy finished(bar.get(), &MarkerToolbar::board_flow_finished);
    // The requests are held before the pick, so the flow cannot end before the ticks are counted.
    board.hold_requests();
    answer_picker(true);
    pick(*bar, "b");  // returns at once, the board still holding the request

    // WaitForMoreEvents sleeps until something happens, and the 1 ms timer sees to that. Five
    // ticks with the request still held show that the board is not waited for on this thread.
    int ticks = 0;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start();
    while (ticks < 5) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(bar->board_busy());
    EXPECT_TRUE(bar->slider_voice_speed->isEnabled());  // the other groups stay usable
    board.release_requests();

    ASSERT_TRUE(finished.wait(30'000));
    EXPECT_TRUE(boxes.empty()) << boxes[0].title.toStdString() << ": " << boxes[0].text.toStdString();
    EXPECT_EQ(bar->spin_pc->value(), 2);
    // Number 2 arrives on the board as 1. It took the value, so the rig is no longer dirty, unlike
    // after an offline assignment.
    EXPECT_EQ(board.rig("b").prog_cc, 1);
    EXPECT_FALSE(db->get_board_rig("b").value()->dirty);
}

TEST_F(ToolbarGroupsTest, AFailedAssignmentOnTheBoardLeavesTheBoardNumber) {
    test::FakeHeadRushBoard board;
    board.set_catalog({"", "British Amp"});
    board.set_rigs({test::FakeRig{"a", "sa", "Clean", 1, 0, {}, {}}, test::FakeRig{"b", "sb", "Lead", 2, -1, {}, {}}});
    board.fail_next(100, 500, QStringLiteral("loadRig"));  // the board answers but cannot load the rig
    add_board_rig("a", "Clean", 1);
    add_board_rig("b", "Lead", std::nullopt);
    auto bar = make(true, board.host());
    QSignalSpy finished(bar.get(), &MarkerToolbar::board_flow_finished);
    answer_picker(true);
    pick(*bar, "b");
    ASSERT_TRUE(finished.wait(30'000));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Assign failed");
    EXPECT_TRUE(boxes[0].text.startsWith("Could not assign the board number:\n")) << boxes[0].text.toStdString();
    EXPECT_EQ(bar->spin_pc->value(), 1);
    EXPECT_EQ(bar->combo_rig->currentData().toString(), "a");
    // A failed answer writes nothing: the rig keeps no number, where an offline board would have
    // recorded it locally.
    EXPECT_FALSE(db->get_board_rig("b").value()->program_number.has_value());
    EXPECT_FALSE(bar->board_busy());
}

TEST_F(ToolbarGroupsTest, ManageRigsAsksTheWindowForItsRigTab) {
    RigTabWindow window;
    // The toolbar is a child of the window and also owned by the pointer, so it must be destroyed
    // first; Qt then takes it off the window's list of children. The other way round it would be
    // deleted twice.
    auto bar = make(true, QStringLiteral("127.0.0.1:1"), &window);
    test::GuiTest::click(bar->btn_manage_rigs);
    EXPECT_EQ(window.pages, QStringList{"HeadRush"});
    bar.reset();
    QWidget plain;  // a window without the operation is left alone
    auto other = make(true, QStringLiteral("127.0.0.1:1"), &plain);
    // Nothing to compare: the click has to pass without effect on a window that lacks the slot.
    test::GuiTest::click(other->btn_manage_rigs);
}

TEST_F(ToolbarGroupsTest, PlaybackAndVoiceControls) {
    auto bar = make();
    QSignalSpy loop(bar.get(), &MarkerToolbar::loop_playback_toggled);
    QSignalSpy back(bar.get(), &MarkerToolbar::return_to_start_toggled);
    bar->chk_loop_playback->setChecked(true);
    bar->chk_return_to_start->setChecked(true);
    EXPECT_EQ(loop.count(), 1);
    EXPECT_EQ(back.count(), 1);
    QStringList items;
    for (int i = 0; i < bar->combo_dim_db->count(); ++i) items << bar->combo_dim_db->itemText(i);
    EXPECT_EQ(items, (QStringList{"-3 dB", "-6 dB", "-9 dB", "-12 dB", "-15 dB"}));
    EXPECT_EQ(bar->combo_dim_db->currentText(), "-6 dB");

    // The slider counts in percent of normal speed: 120 reads as 1.2x.
    bar->slider_voice_speed->setValue(120);
    EXPECT_EQ(bar->lbl_voice_speed->text(), "1.2x");
    // Moves off 100 first, so that the double click has something to reset.
    bar->slider_voice_speed->setValue(80);
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    // sendEvent() delivers at once and does not take ownership, so an event on the stack is fine.
    QApplication::sendEvent(bar->slider_voice_speed, &dbl);
    EXPECT_EQ(bar->slider_voice_speed->value(), 100);
    EXPECT_EQ(bar->lbl_voice_speed->text(), "1.0x");
}

} // namespace
} // namespace qv

#include "marker_toolbar_groups_test.moc"
