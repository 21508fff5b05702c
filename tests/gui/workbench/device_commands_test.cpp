/*
 * Drives a whole workbench through device commands: markers are placed and edited through canvas
 * and toolbar signals, played on a fake engine, and checked by what reaches the MIDI sink or a
 * fake port, while a background worker reads the pedalboard. A test sets its switches, calls
 * build(), then acts. Dialogs are answered by handlers queued before the action that opens them.
 * Playback time is moved by hand, but the board worker is a real thread and has to be waited for.
 */
#include "core/app/shortcuts.h"
#include "core/markers/marker_commands.h"
#include "core/midi/device_profile.h"
#include "core/midi/rig_database.h"
#include "core/midi/song_midi_events.h"
#include "core/model/midi_command_tag.h"
#include "fakes/fake_headrush_board.h"
#include "fakes/fake_midi_backend.h"
#include "fakes/fake_playback_engine.h"
#include "gui/dialogs/multi_command_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_menus.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_devices.h"
#include "gui/workbench/workbench_widget.h"

#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace qv {
namespace {

ojson block(int slot) { return {{"type", "pedal"}, {"value", slot}, {"text", std::to_string(slot)}}; }
ojson scene(const char *name) { return {{"type", "scene"}, {"value", 0}, {"text", name}}; }
// The channel is counted from 1 here and from 0 in the event it turns into, so raw_cc(3, 20, 64)
// goes out with channel 2.
ojson raw_cc(int channel, int number, int value) {
    return {{"type", "device"}, {"profile", "generic"}, {"raw_kind", "cc"}, {"raw_channel", channel},
            {"raw_number", number}, {"value", value}, {"glide", false}, {"text", "CC"}};
}

// A bound song on the fake engine; live MIDI goes to a sink; the "pedals"
// feature as each test says; the board is a closed local port.
class DeviceCommandsTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        for (const char *id : {"generic", "xr18", "headrush"}) set_device_profile_enabled(QString::fromLatin1(id), true);
        ASSERT_TRUE(RigDatabase().set_meta(QStringLiteral("midi_live_enabled"), QStringLiteral("1")));
    }
    // Background work has to end before the workbench is destroyed, and the workbench goes before
    // the shortcut manager is reset and the base fixture is torn down.
    void TearDown() override {
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
        set_menu_runner(nullptr);
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // Set board_host before this call, because it is copied here. The feature lambda captures the
    // fixture instead, so it reads pedals each time it is asked.
    void build(bool with_sink = true) {
        auto deps = std::make_shared<DeviceCommandDeps>();
        deps->feature_enabled = [this](const QString &f) { return pedals && f == QLatin1String("pedals"); };
        deps->board_host = board_host;
        // Without the sink, events go to the port named in the settings, which the port tests back
        // with a fake backend.
        if (with_sink) deps->midi_sink = [this](const MidiEvent &e) { sent.push_back(e); };
        Result<WorkbenchWidget *> made =
            WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock, deps});
        ASSERT_TRUE(made);
        wb.reset(*made);
        // engine and commands are borrowed from the workbench; after wb.reset() they dangle until
        // the next build().
        engine = dynamic_cast<test::FakePlaybackEngine *>(wb->mixer);
        commands = wb->device_commands;
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = path(QStringLiteral("song"));
        wb->current_song = song;
        wb->resize(1280, 800);
    }
    // Puts a marker in place without making an undo step. The canvas gets the same list, so an
    // index passed to marker_action() means the same marker on both sides.
    void add(const ojson &m) {
        wb->markers.push_back(m);
        wb->canvas->set_markers(wb->markers);
    }
    // The engine moves first, so the timers that fire next see the new position. Time goes in
    // whole ticks, so a length that isn't a multiple of the tick runs on to the end of the last
    // one.
    void run_ms(int ms) {
        for (int t = 0; t < ms; t += WorkbenchWidget::PLAYBACK_TICK_MS) {
            engine->advance(WorkbenchWidget::PLAYBACK_TICK_MS);
            timers->advance_ms(WorkbenchWidget::PLAYBACK_TICK_MS);
        }
    }
    // Answers the next multi-command dialog with `act`.
    void on_commands_dialog(std::function<void(MultiCommandDialog &)> act) {
        dialog_handlers.push_back([act = std::move(act)](QDialog &d) {
            auto *dialog = qobject_cast<MultiCommandDialog *>(&d);
            ASSERT_NE(dialog, nullptr) << d.metaObject()->className();
            act(*dialog);
        });
    }
    // Goes through the button, so a disabled OK does nothing, just as for a user.
    static void ok(MultiCommandDialog &d) { d.ok_button()->click(); }

    bool pedals = false;
    QString board_host = QStringLiteral("127.0.0.1:1");
    std::unique_ptr<WorkbenchWidget> wb;
    test::FakePlaybackEngine *engine = nullptr;
    WorkbenchDevices *commands = nullptr;
    std::vector<MidiEvent> sent;
};

TEST_F(DeviceCommandsTest, ANamedProgramChangeIsPlacedAtOnceWithTheUsersName) {
    // Stored before build() for the very kind, channel and number requested below. The name takes
    // the dialog's place and, with the channel added, becomes the marker's text.
    ASSERT_TRUE(save_raw_names({{raw_name_key(QStringLiteral("pc"), 2, 5), QStringLiteral("Verse patch")}}).ok());
    build();
    wb->canvas->set_playhead_ms(1500.0);
    // No dialog handler: a dialog opening here fails the test.
    emit wb->canvas->device_marker_requested(QStringLiteral("generic"),
                                              QVariantMap{{QStringLiteral("raw_kind"), QStringLiteral("pc")},
                                                          {QStringLiteral("raw_channel"), 2},
                                                          {QStringLiteral("raw_number"), 5}});
    ASSERT_EQ(wb->markers.size(), 1u);
    const ojson &m = wb->markers[0];
    EXPECT_EQ(json_str(m, "text"), QStringLiteral("Verse patch · ch2"));
    EXPECT_EQ(json_str(m, "type"), QStringLiteral("device"));
    EXPECT_EQ(json_str(m, "raw_kind"), QStringLiteral("pc"));
    EXPECT_EQ(json_int(m, "raw_number"), 5);
    EXPECT_EQ(json_int(m, "time_ms"), 1500);
    EXPECT_EQ(json_int(m, "duration"), 0);
    EXPECT_EQ(json_str(m, "alignment"), QStringLiteral("start"));
    // A single command lies flat in the marker's own fields; the commands list is there once a
    // marker holds two.
    EXPECT_FALSE(m.contains("commands"));
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Add Verse patch · ch2"));
    EXPECT_TRUE(wb->autosave_pending());
    ASSERT_EQ(wb->current_song->guide_markers.size(), 1u);
    EXPECT_EQ(wb->current_song->guide_markers[0].raw_number, 5);

    // The picker's path: cancelling places nothing.
    dialog_handlers.push_back([](QDialog &d) { d.reject(); });
    emit wb->marker_bar->device_marker_requested(QStringLiteral("xr18"), QVariantMap());
    EXPECT_EQ(wb->markers.size(), 1u);
}

TEST_F(DeviceCommandsTest, AProfileThatIsNotInstalledSaysSoAndItsMarkersStay) {
    build();
    emit wb->canvas->device_marker_requested(QStringLiteral("mixer9000"), QVariantMap());
    EXPECT_TRUE(wb->markers.empty());
    ojson foreign = device_marker_record(800);
    apply_marker_commands(foreign, {ojson{{"type", "device"}, {"profile", "mixer9000"}, {"control", "x"},
                                          {"value", 1}, {"text", "X"}}});
    add(foreign);
    // Editing takes a different path from placing, yet must stop at the same missing profile
    // before a dialog opens. Hence one toast for each attempt.
    emit wb->canvas->marker_action(QStringLiteral("commands"), 0);
    const QString expected = QStringLiteral("MIDI device | Profile 'mixer9000' isn't installed.");
    EXPECT_EQ(toasts(), (QStringList{expected, expected}));
    EXPECT_EQ(wb->markers.size(), 1u);
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
}

TEST_F(DeviceCommandsTest, ABlockToggleAndAMultiBlockShareOneMarkerUntilOneIsRemoved) {
    build();
    wb->marker_bar->set_editor_mode(QStringLiteral("pedal"), QStringLiteral("headrush"));
    ojson placed = device_marker_record(2000);
    placed["type"] = "pedal";
    placed["value"] = 3;
    placed["text"] = "3";
    add(placed);

    on_commands_dialog([](MultiCommandDialog &d) {
        EXPECT_EQ(d.list()->count(), 1);
        EXPECT_EQ(d.list()->item(0)->text(), QStringLiteral("Block 3"));
        d._append(scene("Lead"));
        ok(d);
    });
    emit wb->canvas->marker_action(QStringLiteral("commands"), 0);
    ojson &m = wb->markers[0];
    // The first command stays mirrored in the marker's top-level fields while the list holds both,
    // so code that reads just type and value still finds block 3.
    EXPECT_EQ(json_str(m, "type"), QStringLiteral("pedal"));
    EXPECT_EQ(json_int(m, "value"), 3);
    ASSERT_TRUE(m.contains("commands"));
    EXPECT_EQ(marker_commands(m), (std::vector<ojson>{block(3), scene("Lead")}));
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Edit HeadRush (Prime/MX5) commands"));
    ASSERT_EQ(wb->current_song->guide_markers[0].commands.size(), 2u);

    on_commands_dialog([](MultiCommandDialog &d) {
        EXPECT_EQ(d.list()->item(1)->text(), QStringLiteral("MultiBlock - Lead"));
        // Removal works on the current row, so the row is chosen first; row 1 is the scene, row 0
        // the block toggle.
        d.list()->setCurrentRow(1);
        d._on_remove();
        ok(d);
    });
    emit wb->canvas->marker_action(QStringLiteral("commands"), 0);
    EXPECT_EQ(wb->markers[0], placed);  // a plain block-toggle marker again
    EXPECT_TRUE(wb->current_song->guide_markers[0].commands.empty());
    // Each edit is one step.
    wb->undo();
    // One undo takes back the removal alone: the marker has two commands again, not the single one
    // it began with.
    EXPECT_EQ(marker_commands(wb->markers[0]).size(), 2u);
}

TEST_F(DeviceCommandsTest, AnotherDeviceFromAnEmptyDialogPlacesNothingForTheFirst) {
    build();
    QStringList titles;
    // "Add for Another Device…" offers the other enabled devices; X Air is picked.
    set_menu_runner([](QMenu &menu, const QPoint &) -> QAction * {
        for (QAction *a : menu.actions())
            if (a->text() == QLatin1String("X Air XR18")) return a;
        return nullptr;
    });
    // Handlers are used in the order queued: this one meets the Generic MIDI dialog and clicks
    // through to the menu, the next one meets the X Air dialog that follows.
    on_commands_dialog([&](MultiCommandDialog &d) {
        titles << d.windowTitle();
        ASSERT_NE(d.other_device_button(), nullptr);
        EXPECT_FALSE(d.ok_button()->isEnabled());  // never OK while empty
        d.other_device_button()->click();
    });
    on_commands_dialog([&](MultiCommandDialog &d) {
        titles << d.windowTitle();
        d._append(ojson{{"type", "device"}, {"profile", "xr18"}, {"control", "ch01_fader"}, {"value", -5.0},
                        {"glide", false}, {"text", "Ch 1 → -5 dB"}});
        ok(d);
    });
    commands->_add_marker_for_device(QStringLiteral("generic"), 4200);
    ASSERT_EQ(titles.size(), 2);
    EXPECT_TRUE(titles[0].contains(QStringLiteral("Generic MIDI"))) << titles[0].toStdString();
    EXPECT_TRUE(titles[1].contains(QStringLiteral("X Air XR18"))) << titles[1].toStdString();
    // One marker, not two: the first dialog held no command when it was left, so nothing is placed
    // for Generic MIDI.
    ASSERT_EQ(wb->markers.size(), 1u);
    EXPECT_EQ(json_str(wb->markers[0], "profile"), QStringLiteral("xr18"));
    EXPECT_EQ(json_int(wb->markers[0], "time_ms"), 4200);  // the same time, no snapping
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Add X Air XR18 marker"));
    EXPECT_EQ(wb->marker_bar->_active_profile, QStringLiteral("xr18"));
}

TEST_F(DeviceCommandsTest, TheRigsMessagesGoOutOnTheClampedChannelAndDeviceMarkersOnTheirOwn) {
    // With the feature on, a program change leads the events; the next test leaves it off and
    // expects none.
    pedals = true;
    build();
    add([] {
        ojson m = device_marker_record(100);
        m.update(block(2));
        return m;
    }());
    add([] {
        ojson m = device_marker_record(200);
        m.update(raw_cc(3, 20, 64));
        return m;
    }());
    struct Case { const char *setting; int channel; };
    // The setting counts channels from 1 and events count from 0: "10" gives 9, "0" is raised to 1
    // and gives 0, "99" is cut to 16 and gives 15. Text that is no number falls back to channel 7,
    // sent as 6.
    for (const Case c : {Case{"10", 9}, Case{"0", 0}, Case{"99", 15}, Case{"x", 6}}) {
        ASSERT_TRUE(RigDatabase().set_meta(QStringLiteral("midi_channel"), QString::fromLatin1(c.setting)));
        sent.clear();
        wb->seek_to(0);
        wb->toggle_playback();
        // 300 ms passes both markers, at 100 and 200; the seek to 0 lets each round pass them
        // again.
        run_ms(300);
        wb->toggle_playback();
        // The leading program change, the block toggle, then the raw CC on channel 3.
        ASSERT_GE(sent.size(), 3u) << c.setting;
        EXPECT_EQ(sent[0].kind, QStringLiteral("pc")) << c.setting;
        for (const MidiEvent &e : sent) {
            if (e.kind == QLatin1String("cc") && e.data1 == 20) { EXPECT_EQ(e.channel, 2) << c.setting; }
            else EXPECT_EQ(e.channel, c.channel) << c.setting << " " << e.note.toStdString();
        }
    }
}

TEST_F(DeviceCommandsTest, VirtualPlaybackSendsTheSongsEventsInOrderFromTheFirst) {
    build();
    // 0 checks that a marker right at the start isn't missed, and 450 and 460 lie close together
    // to test the order. The controller is the time modulo 100, so 460 gives 60.
    for (qint64 t : {0, 450, 460, 1000, 2990}) {
        ojson m = device_marker_record(t);
        m.update(raw_cc(1, int(t % 100), 1));
        add(m);
    }
    wb->toggle_playback();
    run_ms(3300);
    MidiBuildOptions options;
    options.markers = wb->markers;
    options.channel = 6;
    options.include_program = false;
    const std::vector<MidiEvent> expected = build_midi_events(*wb->current_song, std::nullopt,
                                                              get_device_profile(QStringLiteral("headrush")).get(), options);
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(sent, expected);

    // Live MIDI switched off in the settings: the next play sends nothing.
    wb->toggle_playback();
    ASSERT_TRUE(RigDatabase().set_meta(QStringLiteral("midi_live_enabled"), QStringLiteral("0")));
    sent.clear();
    wb->seek_to(0);
    wb->toggle_playback();
    // Long enough to pass the markers at 0, 450 and 460, so the silence comes from the setting and
    // not from too short a run.
    run_ms(600);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(wb->is_playing);
}

TEST_F(DeviceCommandsTest, APortChosenInTheSettingsIsUsedFromTheNextPlay) {
    auto backend = std::make_shared<test::FakeMidiBackend>();
    backend->ports = {QStringLiteral("Stage A"), QStringLiteral("Stage B")};
    const auto installed = backend->install();
    ASSERT_TRUE(RigDatabase().set_meta(QStringLiteral("midi_out_port"), QStringLiteral("Stage A")));
    build(false);
    add([] {
        ojson m = device_marker_record(0);
        m.update(raw_cc(1, 7, 100));
        return m;
    }());
    ASSERT_EQ(commands->_live_midi->port_name(), std::optional<QString>(QStringLiteral("Stage A")));
    ASSERT_TRUE(RigDatabase().set_meta(QStringLiteral("midi_out_port"), QStringLiteral("Stage B")));
    wb->toggle_playback();
    run_ms(60);
    wb->toggle_playback();
    EXPECT_EQ(commands->_live_midi->port_name(), std::optional<QString>(QStringLiteral("Stage B")));
    // B0 is a control change on channel 1, 07 the controller and 64 hex the value 100. It is the
    // whole output: pausing adds nothing when no note is held.
    EXPECT_EQ(backend->sent[QStringLiteral("Stage B")], (std::vector<QByteArray>{QByteArray::fromHex("B00764")}));
    EXPECT_TRUE(backend->sent[QStringLiteral("Stage A")].empty());
    // No port: the sender is silent and the transport plays on.
    ASSERT_TRUE(RigDatabase().set_meta(QStringLiteral("midi_out_port"), QString()));
    wb->toggle_playback();
    EXPECT_TRUE(wb->is_playing);
    EXPECT_FALSE(commands->_live_midi_on());
}

TEST_F(DeviceCommandsTest, EveryWayPlaybackLeavesItsPlaceSilencesTheHeldNote) {
    // A note from the song's MIDI tag is held on the stage port when playback
    // leaves its place: its Note Off and then All Notes Off on its channel go out.
    const struct {
        const char *way;
        // Takes the owning pointer by reference, because quitting is tested by destroying the
        // workbench.
        std::function<void(std::unique_ptr<WorkbenchWidget> &)> leave;
    } ways[] = {
        {"pause", [](auto &w) { w->pause_playback(); }},
        {"stop", [](auto &w) { w->stop_playback(); }},
        {"seek that jumps", [](auto &w) { w->seek_to(5000); }},
        {"closing the song", [](auto &w) { w->_clear(); }},
        {"quitting", [](auto &w) { w.reset(); }},
    };
    const QString port = QStringLiteral("Stage A");
    for (const auto &way : ways) {
        SCOPED_TRACE(way.way);
        auto backend = std::make_shared<test::FakeMidiBackend>();
        backend->ports = {port};
        const auto installed = backend->install();
        ASSERT_TRUE(RigDatabase().set_meta(QStringLiteral("midi_out_port"), port));
        build(false);
        // Note 60 on channel 1 at 100 ms, with no length or velocity given: it goes out with
        // velocity 127 (7F) and is still held after 300 ms of play.
        wb->current_song->midi_commands = {*parse_tag_line(QStringLiteral("[midi@00:00.100: N60@1]")).value()};
        wb->toggle_playback();
        run_ms(300);
        ASSERT_EQ(backend->sent[port], (std::vector<QByteArray>{QByteArray::fromHex("903C7F")}));
        way.leave(wb);
        // The Note Off is a Note On with velocity 0 (90 3C 00). B0 7B 00 is controller 123, All
        // Notes Off, on the same channel, and must come after it.
        EXPECT_EQ(backend->sent[port], (std::vector<QByteArray>{QByteArray::fromHex("903C7F"),
                                                                QByteArray::fromHex("903C00"),
                                                                QByteArray::fromHex("B07B00")}));
        if (wb) {
            // Nothing sounds any more: leaving again sends nothing.
            wb->stop_playback();
            EXPECT_EQ(backend->sent[port].size(), 3u);
        }
        // Closes this pass's workbench before backend and installed go out of scope and the next
        // pass makes its own.
        wb.reset();
    }
}

TEST_F(DeviceCommandsTest, WithTheBoardOffTheWorkbenchOpensQuietlyAndShutdownWaits) {
    pedals = true;
    build();
    ASSERT_NE(commands->_board_sync_worker, nullptr);
    // The worker exists from the start but runs only once the delay has passed on the test timers.
    EXPECT_FALSE(commands->_board_sync_worker->isRunning());
    timers->advance_ms(WorkbenchDevices::BOARD_SYNC_DELAY_MS);
    BoardSyncWorker *worker = commands->_board_sync_worker;
    ASSERT_TRUE(worker->wait(10000));
    // What the worker reports reaches the GUI thread as queued events; without this call the
    // checks below would run before those were handled.
    QCoreApplication::processEvents();
    EXPECT_TRUE(toasts().isEmpty());
    EXPECT_TRUE(boxes.empty());
    // Started once: a second start request does nothing after it finished.
    commands->_start_board_sync();
    EXPECT_FALSE(worker->isRunning());
}

TEST_F(DeviceCommandsTest, ABoardThatAnswersIsMirroredAndNamesTheSongsBlocks) {
    test::FakeHeadRushBoard board;
    test::FakeRig clean{"a", "sa", "Clean", 1, 0, {}, {}};
    test::FakeRig lead{"b", "sb", "Lead", 2, -1, {}, {}};
    // Slot 0 of the chain holds catalog entry 1, "British Amp". The canvas counts blocks from 1,
    // so the name is expected under label 1.
    clean.chain[0] = 1;
    board.set_catalog({"", "British Amp", "Tape Echo"});
    board.set_rigs({clean, lead});
    pedals = true;
    board_host = board.host();
    build();
    timers->advance_ms(WorkbenchDevices::BOARD_SYNC_DELAY_MS);
    ASSERT_TRUE(commands->_board_sync_worker->wait(30000));
    QCoreApplication::processEvents();
    // The rig list reloaded from the mirror; board number 1 is "Clean".
    EXPECT_EQ(wb->marker_bar->_board_rigs.size(), 2u);
    ASSERT_EQ(wb->marker_bar->spin_pc->value(), 1);
    EXPECT_EQ(wb->canvas->state()._block_labels.value(1), QStringLiteral("British Amp"));
    EXPECT_TRUE(toasts().isEmpty());
}

TEST_F(DeviceCommandsTest, NoBoardSyncStartsAfterShutdownOrWithoutThePedalsFeature) {
    pedals = true;
    build();
    // Shutdown comes before the delay has passed, so both ways to start are tried afterwards: the
    // timer and the direct call.
    wb->shutdown();
    timers->advance_ms(WorkbenchDevices::BOARD_SYNC_DELAY_MS);
    commands->_start_board_sync();
    ASSERT_NE(commands->_board_sync_worker, nullptr);
    EXPECT_FALSE(commands->_board_sync_worker->isRunning());
    // Neither running nor finished means the thread was never started; isRunning() alone would
    // also be false after a quick run.
    EXPECT_FALSE(commands->_board_sync_worker->isFinished());
    wb.reset();
    pedals = false;
    build();
    // With the feature off no worker is made at all, unlike above, where it exists but never
    // starts.
    EXPECT_EQ(commands->_board_sync_worker, nullptr);
}

} // namespace
} // namespace qv
