/*
 * Drives the workbench's mixing handlers on a silent three-track song and compares the results
 * across the song model, the canvas lanes, the fake engine's call log and the undo stack. Most
 * tests call a handler directly with a track id, while the channel strip tests work through the
 * popover and its signals. EQ changes pass through a delay timer and then background work, so
 * those tests advance the timers first and wait for the background second.
 */
#include "core/app/shortcuts.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/channel_strip.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_mixing.h"
#include "gui/workbench/workbench_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Lane header and channel strip edits on a bound two-track song.
class TrackMixingTest : public test::FakeWorkbenchTest {
protected:
    void SetUp() override {
        // A fatal failure only leaves the function it occurs in, so the wrapper is needed to stop
        // SetUp before it binds a song to a half-built workbench.
        ASSERT_NO_FATAL_FAILURE(FakeWorkbenchTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(bind_silent_song({"A", "B", "C"}));
    }
    // The reference points into the song's vector, so fetch it again after an edit or undo that
    // may move tracks.
    TrackModel &track(int i) { return wb->current_song->tracks[size_t(i)]; }
    QStringList track_order() const {
        QStringList out;
        for (const TrackModel &t : wb->current_song->tracks) out << t.id;
        return out;
    }
    // The canvas keeps its own lane order apart from the song's, so a reorder has to be checked on
    // both sides.
    QStringList lane_order() const {
        QStringList out;
        for (const auto &lane : wb->canvas->state()._tracks) out << lane->track_id;
        return out;
    }
    QString top_step() const { return wb->undo_manager->undo_description(); }
};

TEST_F(TrackMixingTest, MuteAndSoloStepsAreNamedAfterTheNewState) {
    // The expected name follows the new state: mute on gives "Mute track", otherwise solo on gives
    // "Solo track", and with both off it is "Unmute track", even when only solo changed.
    struct Case {
        bool mute_before, solo_before, mute, solo;
        const char *description;
    };
    const Case cases[] = {
        {false, false, true, false, "Mute track"},
        {true, false, true, true, "Mute track"},  // soloing a muted track
        {false, false, false, true, "Solo track"},
        {false, true, false, false, "Unmute track"},  // unsoloing an unmuted track
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        // The starting state is written straight into the model, so it adds no undo step of its
        // own.
        track(1).mute = c.mute_before;
        track(1).is_solo = c.solo_before;
        wb->undo_manager->clear();
        // The call log keeps growing over the cases, so only entries after this point count for
        // the current one.
        const int seen = int(engine->calls().size());
        wb->mixing->_on_track_state_changed(QStringLiteral("B"), c.mute, c.solo);
        EXPECT_EQ(track(1).mute, c.mute);
        EXPECT_EQ(track(1).is_solo, c.solo);
        EXPECT_TRUE(engine->calls().mid(seen).contains(
            QStringLiteral("set_track_state B mute=%1 solo=%2 gain=1 pan=0").arg(c.mute).arg(c.solo)));
        ASSERT_EQ(wb->undo_manager->undo_count(), 1);
        EXPECT_EQ(top_step(), QString::fromLatin1(c.description));
        wb->undo();
        EXPECT_EQ(track(1).mute, c.mute_before);
        EXPECT_EQ(track(1).is_solo, c.solo_before);
    }
}

TEST_F(TrackMixingTest, ARoleTextThatNamesNoRoleMakesTheTrackOther) {
    struct Case {
        const char *text;
        TrackRole role;
        const char *lane;
    };
    // An unknown text falls back to OTHER in the model, the lane and the engine, while the undo
    // step keeps the text as given: "Banjo" gives the lane "Other" but the step "Change track role
    // to Banjo".
    const Case cases[] = {{"Bass", TrackRole::BASS, "Bass"}, {"Banjo", TrackRole::OTHER, "Other"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        wb->undo_manager->clear();
        wb->mixing->_on_track_role_changed(QStringLiteral("A"), QString::fromLatin1(c.text));
        EXPECT_EQ(track(0).role, c.role);
        EXPECT_EQ(wb->canvas->state()._tracks[0]->role, QString::fromLatin1(c.lane));
        EXPECT_EQ(engine->calls().last(), QStringLiteral("set_track_role A ") + c.lane);
        EXPECT_EQ(top_step(), QStringLiteral("Change track role to ") + c.text);
        wb->undo();
        EXPECT_EQ(track(0).role, TrackRole::DRUMS);
        EXPECT_EQ(wb->canvas->state()._tracks[0]->role, QStringLiteral("Drums"));
    }
}

TEST_F(TrackMixingTest, KeepIsSetOnModelAndLaneAndUndone) {
    wb->mixing->_on_track_keep_changed(QStringLiteral("C"), true);
    EXPECT_TRUE(track(2).keep);
    EXPECT_TRUE(wb->canvas->state()._tracks[2]->keep);
    EXPECT_EQ(top_step(), QStringLiteral("Keep track"));
    wb->mixing->_on_track_keep_changed(QStringLiteral("C"), false);
    EXPECT_EQ(top_step(), QStringLiteral("Unkeep track"));
    // Each change made its own step, so the first undo brings keep back to true and the second to
    // false.
    wb->undo();
    wb->undo();
    EXPECT_FALSE(track(2).keep);
    EXPECT_FALSE(wb->canvas->state()._tracks[2]->keep);
}

TEST_F(TrackMixingTest, ReorderMovesTheSongTrackAndUndoMovesBothBack) {
    // None of these moves may change anything or leave a step: one goes to its own place, and the
    // others have an index outside 0 to 2.
    for (auto [from, to] : {std::pair{1, 1}, {-1, 0}, {0, 3}, {5, 1}}) {
        SCOPED_TRACE(QStringLiteral("%1 -> %2").arg(from).arg(to).toStdString());
        wb->mixing->_on_tracks_reordered(from, to);
        EXPECT_EQ(wb->undo_manager->undo_count(), 0);
        EXPECT_EQ(track_order(), QStringList({"A", "B", "C"}));
    }
    // The canvas moves its lane before it signals.
    wb->canvas->move_track(0, 2);
    wb->mixing->_on_tracks_reordered(0, 2);
    // The target index counts after removal: taking A out leaves B, C, and inserting at 2 gives B,
    // C, A.
    EXPECT_EQ(track_order(), QStringList({"B", "C", "A"}));
    EXPECT_EQ(top_step(), QStringLiteral("Reorder tracks"));
    wb->undo();
    EXPECT_EQ(track_order(), QStringList({"A", "B", "C"}));
    // Undo and redo move the lane as well as the song track, unlike the handler, which relies on
    // the canvas having moved it already.
    EXPECT_EQ(lane_order(), QStringList({"A", "B", "C"}));
    wb->redo();
    EXPECT_EQ(track_order(), QStringList({"B", "C", "A"}));
    EXPECT_EQ(lane_order(), QStringList({"B", "C", "A"}));
    // The engine's stems keep their order: nothing was removed or added.
    EXPECT_TRUE(engine->calls_starting(QStringLiteral("remove_track")).isEmpty());
}

TEST_F(TrackMixingTest, AnUntouchedChannelStripStillRecordsOneStep) {
    wb->mixing->_on_channel_edit_requested(QStringLiteral("A"), QPoint());
    // A QPointer turns null if the popover is deleted, so the assertion below also catches one
    // that is already gone.
    QPointer<ChannelStripPopover> pop = wb->mixing->_channel_popover;
    ASSERT_TRUE(pop);
    // A warp engine offers pitch follow; drums do not follow by default.
    ASSERT_NE(pop->pitch_box(), nullptr);
    EXPECT_TRUE(pop->pitch_box()->isVisibleTo(pop));
    EXPECT_FALSE(pop->pitch_box()->isChecked());
    click(pop->close_button());
    ASSERT_EQ(wb->undo_manager->undo_count(), 1);
    EXPECT_EQ(top_step(), QStringLiteral("Channel strip"));
}

TEST_F(TrackMixingTest, ChannelStripEditsUndoAsOneStepAndEqAppliesAfterTheLastRelease) {
    wb->mixing->_on_channel_edit_requested(QStringLiteral("B"), QPoint(10, 10));
    QPointer<ChannelStripPopover> pop = wb->mixing->_channel_popover;
    ASSERT_TRUE(pop);
    emit pop->volumeChanged(-6.0);
    emit pop->panChanged(0.5);
    EXPECT_DOUBLE_EQ(track(1).volume_db, -6.0);
    EXPECT_DOUBLE_EQ(track(1).pan, 0.5);
    emit pop->eqChanged({3.0, 0.0, 0.0, 0.0});
    // The second change restarts the 150 ms delay. Changes at 0 and 100 ms therefore apply at 250
    // ms, not at 150 ms, and only the last gains reach the engine.
    timers->advance_ms(100);
    emit pop->eqChanged({3.0, -2.0, 0.0, 0.0});
    timers->advance_ms(149);
    // Waiting here makes the empty log meaningful, since an apply already handed to the background
    // would have shown up by now.
    ASSERT_TRUE(wb->wait_for_background(20000));
    EXPECT_TRUE(engine->eq_calls().isEmpty());
    timers->advance_ms(1);
    ASSERT_TRUE(wb->wait_for_background(20000));
    EXPECT_EQ(engine->eq_calls(), QStringList({"B 3 -2 0 0"}));
    // Reset applies the flat EQ at once.
    emit pop->resetRequested();
    ASSERT_TRUE(wb->wait_for_background(20000));
    EXPECT_EQ(engine->eq_calls().last(), QStringLiteral("B 0 0 0 0"));
    EXPECT_DOUBLE_EQ(track(1).volume_db, 0.0);
    // Leaves the volume away from zero at closing, so the undo below has a change to take back.
    // One step covers everything since the popover opened, the reset included.
    emit pop->volumeChanged(-3.0);
    emit pop->closed();
    ASSERT_EQ(wb->undo_manager->undo_count(), 1);
    wb->undo();
    EXPECT_DOUBLE_EQ(track(1).volume_db, 0.0);
    EXPECT_DOUBLE_EQ(track(1).pan, 0.0);
    EXPECT_EQ(track(1).eq_gains, (std::array<double, 4>{0, 0, 0, 0}));
    ASSERT_TRUE(wb->wait_for_background(20000));
    // The filter limits the check to track B, whatever the undo sends for other tracks.
    const QStringList b_calls = engine->eq_calls().filter(QRegularExpression(QStringLiteral("^B ")));
    EXPECT_EQ(b_calls.last(), QStringLiteral("B 0 0 0 0"));
}

TEST_F(TrackMixingTest, OverlappingEqAppliesEndWithTheGainsRequestedLast) {
    // The first apply is held inside the engine while a Reset asks for flat gains.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::atomic<int> calls{0};
    // Only the first call blocks. The hook has to run on another thread than the test, which
    // itself waits for that call to enter before letting it go.
    engine->before_eq = [&](const QString &) {
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
    };
    track(0).eq_gains = {6.0, 0.0, 0.0, 0.0};
    // Only the id is passed, so the gains come from the model. The true flag skips the delay,
    // which is why no timer is advanced.
    wb->mixing->_schedule_eq_apply(QStringLiteral("A"), true);
    entered.get_future().wait();
    track(0).eq_gains = {0.0, 0.0, 0.0, 0.0};
    wb->mixing->_schedule_eq_apply(QStringLiteral("A"), true);
    // The held apply has to be let go before the wait below, or the background work could not
    // finish.
    release.set_value();
    ASSERT_TRUE(wb->wait_for_background(20000));
    ASSERT_FALSE(engine->eq_calls().isEmpty());
    EXPECT_EQ(engine->eq_calls().last(), QStringLiteral("A 0 0 0 0"));
    // The hook captures locals of this test by reference, so it is removed before they go out of
    // scope.
    engine->before_eq = nullptr;
}

TEST_F(TrackMixingTest, DimReachesTheEngineAndOnlyTheClickBoxIsStored) {
    struct Case {
        const char *text;
        double level;
    };
    // Text without a readable level, including empty text, falls back to -6 dB.
    for (const Case &c : {Case{"-9 dB", -9}, Case{"-15 dB", -15}, Case{"loud", -6}, Case{"", -6}}) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(WorkbenchMixing::dim_level_from_text(QString::fromLatin1(c.text)), c.level);
    }
    // The level is chosen before dimming is switched on, so the engine call carries both the state
    // and -12.
    wb->marker_bar->combo_dim_db->setCurrentText(QStringLiteral("-12 dB"));
    wb->marker_bar->btn_dim->setChecked(true);
    EXPECT_TRUE(engine->calls().contains(QStringLiteral("set_dim_state 1 -12")));
    wb->marker_bar->chk_dim_click->setChecked(true);
    EXPECT_EQ(engine->calls().last(), QStringLiteral("set_dim_click 1"));
    EXPECT_TRUE(QSettings().value(QStringLiteral("wb_dim_click")).toBool());
    // Dimming is not treated as a song edit: it leaves no undo step and triggers no autosave.
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
    EXPECT_FALSE(wb->autosave_pending());
}

} // namespace
} // namespace qv
