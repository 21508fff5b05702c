/*
 * Tests how warp edits travel from the editing handlers into the song model, the canvas and the
 * fake engine, and how undo and redo carry them back. Three kinds of marker are involved: those of
 * one stem, those of the whole song, and group anchors, which are set in song time and converted
 * to each member's own content time. Model and canvas can be compared right after a handler
 * returns, but the engine only after settle_warp(), because markers reach it through renders. The
 * final tests change the pre-roll, which song-time markers must follow while a stem's own markers
 * stay put.
 */
#include "gui/workbench/workbench_warp.h"

#include "core/app/shortcuts.h"
#include "core/model/tempo_normalization.h"
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/lane_ops.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_widget.h"
#include "support/wav_synth.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qv {
namespace {

using Markers = std::vector<WarpMarker>;

// Drums at 0, bass shifted to 2 s and a click, on a fake engine.
class WorkbenchWarpTest : public test::FakeWorkbenchTest {
protected:
    // Without `warp_engine` the workbench is first reopened on the plain engine.
    void build(bool warp_engine = true) {
        // A workbench with the warp engine is already open at this point. It must finish its
        // background work and be destroyed, and the shortcut manager be reset, before another one
        // is opened.
        if (!warp_engine) {
            EXPECT_TRUE(wb->wait_for_background(20000));
            wb.reset();
            detail::reset_shortcut_manager();
            ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers, clock, false));
        }
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = path(QStringLiteral("song"));
        wb->current_song = song;
        // The order matters: D, B and K are expected as rows 0, 1 and 2 of the track picker, and
        // one test erases the first two to leave the click alone.
        add("D", "Drums.wav", TrackRole::DRUMS, 0);
        add("B", "Bass.wav", TrackRole::BASS, 2000);
        add("K", "Click.wav", TrackRole::CLICK, 0);
        // With neither a title cue nor extra bars in this song, the pre-roll comes out as 0.
        wb->recalc_negative_time();
    }
    void add(const char *id, const char *file, TrackRole role, qint64 offset) {
        TrackModel t(QString::fromLatin1(file), QString::fromLatin1(file), role, 0);
        t.id = QString::fromLatin1(id);
        t.duration_ms = 20000;
        t.initial_offset_ms = offset;
        wb->current_song->tracks.push_back(t);
        wb->_loaded_audio[t.id] = AudioSegment::silent(20000);
        AddTrackOptions opt;
        // Milliseconds to frames. Multiplying first keeps the integer division from dropping more
        // than it must: at 44.1 kHz the bass gets 2000 * 44100 / 1000 = 88200.
        opt.offset_samples = offset * wb->canvas->state()._sample_rate / 1000;
        // 20000 * 441 / 10 = 882000 frames, which is 20 s at 44.1 kHz and matches duration_ms.
        wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(20000 * 441 / 10), opt);
        EXPECT_TRUE(engine->add_track(t, wb->_loaded_audio[t.id]));
    }
    TrackModel &track(const char *id) {
        for (TrackModel &t : wb->current_song->tracks)
            if (t.id == QLatin1String(id)) return t;
        // Throwing on an unknown id stops the test here, since there is no track a reference could
        // be returned to.
        throw std::runtime_error("no track");
    }
    Markers canvas_markers(const char *id) {
        for (const auto &lane : wb->canvas->state()._tracks)
            if (lane->track_id == QLatin1String(id)) return lane->warp_markers;
        // An empty result therefore means either no markers or no such lane.
        return {};
    }
    WorkbenchWarp &warp() { return *wb->warp_edits; }
    // Answers the custom-group picker by ticking exactly `ids`.
    void tick_in_picker(const QStringList &ids) {
        // The answer is queued before the call that opens the picker, because that call does not
        // return until the dialog closes. Items carry their track id in Qt::UserRole, and each one
        // is set explicitly, so what the dialog ticks beforehand has no influence.
        dialog_handlers.push_back([ids](QDialog &d) {
            auto *list = d.findChild<QListWidget *>();
            ASSERT_NE(list, nullptr);
            for (int i = 0; i < list->count(); ++i)
                list->item(i)->setCheckState(ids.contains(list->item(i)->data(Qt::UserRole).toString()) ? Qt::Checked
                                                                                                       : Qt::Unchecked);
            d.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        });
    }
};

// Whether anchors survive a scope choice depends on the set of members. The same set keeps the
// group as it is, while a different set starts a group without anchors and clears the markers
// derived from the old ones.
TEST_F(WorkbenchWarpTest, TheSameMembersKeepTheirAnchorsAndAnotherSetClearsTheTracksThatLeft) {
    build();
    warp()._on_warp_scope_selected(QStringLiteral("click"));
    ASSERT_TRUE(wb->current_song->warp_group);
    // Every stem but the click becomes a member, and the click is the fixed reference.
    EXPECT_EQ(wb->current_song->warp_group->member_track_ids, (QStringList{"D", "B"}));
    EXPECT_EQ(wb->current_song->warp_group->reference_track_id, QStringLiteral("K"));
    EXPECT_EQ(wb->current_song->warp_group->label, QStringLiteral("Warp to click"));
    EXPECT_TRUE(wb->canvas->is_warp_group_mode());
    EXPECT_EQ(toasts().last().section(" | ", 0, 0), QStringLiteral("Warp to click"));

    warp()._on_warp_group_markers_changed({{12000, 12500}});
    // The bass starts at 2000 ms, so the anchor from 12000 to 12500 in song time runs from 10000
    // to 10500 in its content time.
    EXPECT_EQ(track("B").warp_markers, (Markers{{10000, 10500}}));

    warp()._on_warp_scope_selected(QStringLiteral("click"));
    EXPECT_EQ(wb->current_song->warp_group->markers, (Markers{{12000, 12500}}));
    EXPECT_EQ(track("B").warp_markers, (Markers{{10000, 10500}}));

    tick_in_picker({"D", "K"});
    warp()._on_warp_scope_selected(QStringLiteral("custom"));
    ASSERT_TRUE(wb->current_song->warp_group);
    EXPECT_EQ(wb->current_song->warp_group->member_track_ids, (QStringList{"D", "K"}));
    // A custom group has members only and no track that is held fixed.
    EXPECT_TRUE(wb->current_song->warp_group->reference_track_id.isEmpty());
    EXPECT_TRUE(wb->current_song->warp_group->markers.empty());
    // The bass left the group: its derived markers are gone everywhere.
    EXPECT_TRUE(track("B").warp_markers.empty());
    EXPECT_TRUE(canvas_markers("B").empty());
    ASSERT_NO_FATAL_FAILURE(settle_warp());
    EXPECT_TRUE(engine->track_markers.value(QStringLiteral("B")).empty());
}

TEST_F(WorkbenchWarpTest, AGroupAnchorLandsOnOnePointForEveryMemberWhereverItStarts) {
    build();
    struct Case {
        qint64 offset;
        double pre_roll;
        double stem_ms;
    };
    // stem_ms is the anchor less the offset and the pre-roll: 12000 - 2000 - 0 = 10000 and 12000 -
    // 1500 - 500 = 10000. A stem that starts before zero is further into its content at the
    // anchor: 12000 + 1000 = 13000.
    for (const Case &c : {Case{2000, 0, 10000}, Case{0, 0, 12000}, Case{1500, 500, 10000}, Case{-1000, 0, 13000}}) {
        SCOPED_TRACE(c.offset);
        track("B").initial_offset_ms = c.offset;
        // Set directly, as recalc_negative_time() would replace it with the value that follows
        // from the song.
        wb->calculated_negative_padding = c.pre_roll;
        warp()._activate_warp_group({"B"}, QStringLiteral("K"), QStringLiteral("Warp to click"));
        warp()._on_warp_group_markers_changed({{12000, 12100}});
        // Both ends of the marker shift by the same amount, so the move of 100 ms is kept.
        EXPECT_EQ(track("B").warp_markers, (Markers{{c.stem_ms, c.stem_ms + 100}}));
        ASSERT_NO_FATAL_FAILURE(settle_warp());
        EXPECT_EQ(engine->track_markers.value(QStringLiteral("B")), track("B").warp_markers);
        EXPECT_EQ(canvas_markers("B"), track("B").warp_markers);
        EXPECT_TRUE(track("D").warp_markers.empty()) << "non-members are left alone";
        // The member set is the same in every case, so the next activation would keep these
        // anchors. Clearing them makes each case derive its markers anew.
        warp()._on_warp_group_markers_changed({});
    }
}

TEST_F(WorkbenchWarpTest, DragsOfOneStemWithinTheWindowUndoAsOneStepAndTwoStemsStayApart) {
    build();
    // The drags come at 0, 800 and 1600 ms on the fake clock. Each gap lies within the merge
    // window, so they join into one step that leads from no markers to 1300.
    for (double dest : {1100.0, 1200.0, 1300.0}) {
        warp()._on_track_warp_markers_changed(QStringLiteral("D"), {{1000, dest}});
        clock->advance_ms(800);
    }
    EXPECT_EQ(wb->undo_manager->undo_count(), 1);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Warp markers"));
    ASSERT_NO_FATAL_FAILURE(settle_warp());
    EXPECT_EQ(engine->track_markers.value(QStringLiteral("D")), (Markers{{1000, 1300}}));
    // This edit comes 800 ms after the last drag of the drums, the same gap as between those
    // drags. It is the other stem, not the time, that starts a new step.
    warp()._on_track_warp_markers_changed(QStringLiteral("B"), {{500, 600}});
    EXPECT_EQ(wb->undo_manager->undo_count(), 2);
    // The same list again is no edit.
    warp()._on_track_warp_markers_changed(QStringLiteral("B"), {{500, 600}});
    EXPECT_EQ(wb->undo_manager->undo_count(), 2);

    wb->undo();
    EXPECT_TRUE(track("B").warp_markers.empty());
    // A single undo passes over 1200 and 1100 and ends with no markers.
    wb->undo();
    EXPECT_TRUE(track("D").warp_markers.empty());
    EXPECT_TRUE(canvas_markers("D").empty());
    ASSERT_NO_FATAL_FAILURE(settle_warp());
    EXPECT_TRUE(engine->track_markers.value(QStringLiteral("D")).empty());
    // One redo brings back only the older step, the drums; the bass edit stays undone.
    wb->redo();
    EXPECT_EQ(track("D").warp_markers, (Markers{{1000, 1300}}));
    EXPECT_EQ(canvas_markers("D"), (Markers{{1000, 1300}}));
}

TEST_F(WorkbenchWarpTest, UndoingAnActivationBringsBackTheGroupBeforeAndEveryTracksMarkers) {
    build();
    warp()._on_warp_scope_selected(QStringLiteral("click"));
    warp()._on_warp_group_markers_changed({{12000, 12500}});
    // Copies to compare with after the undo, as the next activation clears both. The bass has
    // 10000 to 10500, and the drums, which start at 0, have 12000 to 12500.
    const Markers bass = track("B").warp_markers, drums = track("D").warp_markers;
    ASSERT_FALSE(bass.empty());
    tick_in_picker({"D"});
    warp()._on_warp_scope_selected(QStringLiteral("custom"));
    ASSERT_TRUE(track("B").warp_markers.empty());
    // The drums belong to both groups and still lose their markers: these came from the old
    // group's anchors, and the new group has none yet.
    ASSERT_TRUE(track("D").warp_markers.empty());

    wb->undo();
    ASSERT_TRUE(wb->current_song->warp_group);
    EXPECT_EQ(wb->current_song->warp_group->label, QStringLiteral("Warp to click"));
    EXPECT_EQ(wb->current_song->warp_group->markers, (Markers{{12000, 12500}}));
    EXPECT_EQ(track("B").warp_markers, bass);
    EXPECT_EQ(track("D").warp_markers, drums);
    ASSERT_NO_FATAL_FAILURE(settle_warp());
    EXPECT_EQ(engine->track_markers.value(QStringLiteral("B")), bass);
    EXPECT_EQ(canvas_markers("B"), bass);
    // Back past the anchors and the first activation: no group at all.
    wb->undo();
    // Takes back the first activation, the oldest of the three steps.
    wb->undo();
    EXPECT_FALSE(wb->current_song->warp_group);
    EXPECT_TRUE(track("B").warp_markers.empty());
    EXPECT_FALSE(wb->canvas->is_warp_group_mode()) << "no group is left to edit";
    // The warp tool stays on and falls back to editing the whole song.
    EXPECT_TRUE(wb->canvas->is_song_warp_mode());
    // Brings back the first activation alone; its anchors are a separate step that would need
    // another redo.
    wb->redo();
    ASSERT_TRUE(wb->current_song->warp_group);
    EXPECT_EQ(wb->current_song->warp_group->member_track_ids, (QStringList{"D", "B"}));
}

TEST_F(WorkbenchWarpTest, ScopeChoicesThatCannotBeMadeSayWhyAndPutTheSelectorBack) {
    build();
    // Drops the drums and the bass. There is still a click to warp to, but no stem left to be a
    // member.
    wb->current_song->tracks.erase(wb->current_song->tracks.begin(), wb->current_song->tracks.begin() + 2);
    warp()._on_warp_scope_selected(QStringLiteral("click"));
    EXPECT_EQ(toasts().last(), QStringLiteral("Nothing to warp | The click is the only track."));
    // Name and role both change, so that neither marks the track as a click any more.
    track("K").filename = QStringLiteral("Drums.wav");
    track("K").role = TrackRole::DRUMS;
    warp()._on_warp_scope_selected(QStringLiteral("click"));
    EXPECT_EQ(toasts().last(), QStringLiteral("No click track | Add or generate a click first, then warp to it."));
    dialog_handlers.push_back([](QDialog &d) { d.reject(); });
    warp()._on_warp_scope_selected(QStringLiteral("custom"));
    EXPECT_FALSE(wb->current_song->warp_group);
    // The selector has to show the scope in force and not the choice that failed. There is no
    // group, so that is the whole song.
    EXPECT_EQ(wb->marker_bar->combo_warp_scope->currentData().toString(), QStringLiteral("song"));
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
}

TEST_F(WorkbenchWarpTest, WarpToATrackKeepsThePickedTrackFixed) {
    build();
    dialog_handlers.push_back([](QDialog &d) {
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Warp to track"));
        auto *list = d.findChild<QListWidget *>();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->currentRow(), 2) << "the click is preselected";
        EXPECT_EQ(list->item(1)->text(), QStringLiteral("Bass"));
        // The bass becomes the fixed reference, and all the others, the click included, become
        // members.
        list->setCurrentRow(1);
        d.accept();
    });
    warp()._on_warp_scope_selected(QStringLiteral("track"));
    ASSERT_TRUE(wb->current_song->warp_group);
    EXPECT_EQ(wb->current_song->warp_group->member_track_ids, (QStringList{"D", "K"}));
    EXPECT_EQ(wb->current_song->warp_group->label, QStringLiteral("Warp to Bass"));
    EXPECT_EQ(warp()._current_scope_key(), QStringLiteral("track"));
    // Leaving for the whole-song scope keeps the group on the song.
    warp()._on_warp_scope_selected(QStringLiteral("song"));
    EXPECT_TRUE(wb->canvas->is_song_warp_mode());
    EXPECT_FALSE(wb->canvas->is_warp_group_mode());
    // Scope decides what the canvas edits, not what the song holds, which is why the group can be
    // resumed below.
    EXPECT_TRUE(wb->current_song->warp_group);
    // Turning the tool on again resumes it.
    warp()._on_song_warp_mode_toggled(true);
    EXPECT_TRUE(wb->canvas->is_warp_group_mode());
    EXPECT_EQ(wb->marker_bar->combo_warp_scope->currentData().toString(), QStringLiteral("track"));
}

TEST_F(WorkbenchWarpTest, SongMarkersUndoInOneStepPerBurst) {
    build();
    // Views that map song time (the Lyrics Studio) hear of every change.
    quint64 epoch = wb->display_epoch();
    warp()._on_song_warp_markers_changed({{4000, 4100}});
    EXPECT_GT(wb->display_epoch(), epoch);
    clock->advance_ms(500);
    // Comes 500 ms after the first edit of the same list and joins its step, so the undo below
    // returns to no markers and not to 4100.
    warp()._on_song_warp_markers_changed({{4000, 4200}});
    ASSERT_NO_FATAL_FAILURE(settle_warp());
    EXPECT_EQ(engine->song_markers, (Markers{{4000, 4200}}));
    EXPECT_EQ(wb->undo_manager->undo_count(), 1);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Song warp"));
    // Read again, so that the next comparison sees the effect of the undo alone.
    epoch = wb->display_epoch();
    wb->undo();
    EXPECT_GT(wb->display_epoch(), epoch);
    EXPECT_TRUE(wb->current_song->song_warp_markers.empty());
    EXPECT_TRUE(wb->canvas->get_song_warp_markers().empty());
    ASSERT_NO_FATAL_FAILURE(settle_warp());
    EXPECT_TRUE(engine->song_markers.empty());
}

TEST_F(WorkbenchWarpTest, ThePlainEngineIgnoresWarpEdits) {
    build(false);
    EXPECT_TRUE(wb->marker_bar->btn_tool_warp->isHidden());
    // The warp button is hidden on this engine, so the handlers are called directly: each has to
    // refuse by itself, leaving no markers and no undo step.
    warp()._on_track_warp_markers_changed(QStringLiteral("D"), {{1000, 1200}});
    warp()._on_warp_scope_selected(QStringLiteral("click"));
    EXPECT_TRUE(track("D").warp_markers.empty());
    EXPECT_FALSE(wb->current_song->warp_group);
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
}

// An end-aligned title cue of 1.5 s before the downbeat: the pre-roll grows
// by 1.5 s and every stem moves that much later on the absolute timeline.
ojson title_cue() {
    ojson m = ojson::object();
    m["time_ms"] = 0;
    m["text"] = "Title";
    // The cue ends at time_ms instead of starting there, so it covers -1500 to 0.
    m["alignment"] = "end";
    m["duration"] = 1500;
    return m;
}

// Song markers, group anchors and normalisation ticks are stored in times that include the
// pre-roll. When it grows from 0 to 1500 they must all move by 1500, or they would sit on earlier
// beats than before: 4000 becomes 5500, and 12000 becomes 13500.
TEST_F(WorkbenchWarpTest, TheSongLayersStayOnTheirBeatsWhenThePreRollChanges) {
    build();
    warp()._on_song_warp_markers_changed({{4000, 4100}});
    warp()._on_warp_scope_selected(QStringLiteral("click"));
    warp()._on_warp_group_markers_changed({{12000, 12500}});
    const Markers bass = track("B").warp_markers;
    TempoNormalization norm;
    norm.ticks = {{990, 1000, true}, {1510, 1500, false}};
    // Placed on the model without an undo step. The stack holds song markers, activation and
    // anchors at this point, which is the order the undos at the end rely on.
    wb->current_song->tempo_norm = norm;
    // Where the downbeat of user time 3 s plays before the change.
    const qint64 display_before = wb->_user_to_display_ms(3000);

    // The cue and the pre-roll change inside one recorded edit, so a single undo takes back both,
    // along with the shift of the layers.
    wb->_edit_markers(QStringLiteral("Add Title"), [&] {
        wb->markers.push_back(title_cue());
        wb->recalc_negative_time();
    });
    ASSERT_DOUBLE_EQ(wb->calculated_negative_padding, 1500.0);
    EXPECT_EQ(wb->current_song->song_warp_markers, (Markers{{5500, 5600}}));
    ASSERT_NO_FATAL_FAILURE(settle_warp());
    EXPECT_EQ(engine->song_markers, (Markers{{5500, 5600}}));
    EXPECT_EQ(wb->canvas->get_song_warp_markers(), (Markers{{5500, 5600}}));
    EXPECT_EQ(wb->current_song->warp_group->markers, (Markers{{13500, 14000}}));
    EXPECT_EQ(wb->canvas->get_group_warp_markers(), (Markers{{13500, 14000}}));
    EXPECT_EQ(track("B").warp_markers, bass) << "a member's own markers are in its content time";
    // Both times of a tick move together: 990 and 1000 become 2490 and 2500, so its drift of 10 ms
    // is unchanged.
    EXPECT_EQ(wb->current_song->tempo_norm->ticks, (std::vector<NormalizedTick>{{2490, 2500, true}, {3010, 3000, false}}));
    EXPECT_EQ(engine->norm_markers, (Markers{{2490, 2500}, {3010, 3000}}));
    EXPECT_EQ(wb->_user_to_display_ms(3000), display_before + 1500) << "the beat moves with the pre-roll";

    wb->undo();
    EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, 0.0);
    EXPECT_EQ(wb->current_song->song_warp_markers, (Markers{{4000, 4100}}));
    EXPECT_EQ(wb->current_song->warp_group->markers, (Markers{{12000, 12500}}));
    EXPECT_EQ(wb->current_song->tempo_norm->ticks.front().actual_ms, 990);

    // A pre-roll change that records no step of its own (the click moved
    // into the pre-roll): older warp steps undone and redone later land on
    // the beat of today's pre-roll.
    wb->extra_bar_padding_ms = 2000;
    wb->recalc_negative_time();
    // The pre-roll was back at 0, so the anchors move by the full 2000: 12000 becomes 14000.
    EXPECT_EQ(wb->current_song->warp_group->markers, (Markers{{14000, 14500}}));
    wb->undo();  // the anchors
    EXPECT_TRUE(wb->current_song->warp_group->markers.empty());
    wb->redo();
    // The anchors were made at a pre-roll of 0, as 12000 to 12500. Putting those numbers back
    // unchanged would place them 2000 ms too early, so redo has to add the difference.
    EXPECT_EQ(wb->current_song->warp_group->markers, (Markers{{14000, 14500}}));
    wb->undo();
    wb->undo();  // the activation
    wb->undo();  // the song markers
    EXPECT_TRUE(wb->current_song->song_warp_markers.empty());
    wb->redo();
    // The same holds for the oldest step: 4000 to 4100 was set at a pre-roll of 0 and comes back
    // 2000 later.
    EXPECT_EQ(wb->current_song->song_warp_markers, (Markers{{6000, 6100}}));
}

TEST_F(WorkbenchWarpTest, AnOpenedSongsWarpStaysWhereItsSavedPreRollPutIt) {
    build();
    struct Case {
        qint64 saved_pre_roll, extra_bar_pre_roll;
        // Expected position: the saved 5500 plus today's pre-roll less the saved one. That gives
        // 5500 + 1500 - 1500 = 5500, 5500 + 1500 - 1000 = 6000 and 5500 + 0 - 1500 = 4000.
        double marker_ms;
    };
    // The pre-roll of today's song (here: its click's extra bars) against the one it was saved with.
    for (const Case &c : {Case{1500, 1500, 5500}, Case{1000, 1500, 6000}, Case{1500, 0, 4000}}) {
        SCOPED_TRACE(c.saved_pre_roll - c.extra_bar_pre_roll);
        // The expected position differs in each case, so each one gets a folder of its own.
        const QString folder = path(QStringLiteral("root/_StagingDB/Song%1").arg(c.marker_ms));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString stem = folder + QStringLiteral("/Drums.wav");
        // The project is loaded from disk here and not assembled in memory as in build(), so its
        // stem has to be a real WAV file.
        ASSERT_TRUE(test::write_wav(stem, test::make_tone(220, 1000, 44100)));
        SongModel song(QStringLiteral("Song"));
        song.tracks.emplace_back(stem, QStringLiteral("Drums.wav"), TrackRole::DRUMS, 0);
        song.song_warp_markers = {{5500, 5600}};
        // The pre-roll at saving and the one for the extra bars are separate arguments, which lets
        // a case make them disagree.
        ASSERT_TRUE(StateManager::save_project_state(song, folder, c.saved_pre_roll, std::nullopt, c.extra_bar_pre_roll));
        // Connected before the load starts, so the signal cannot slip by. wait() then runs the
        // event loop until it arrives or 20 s have passed.
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->load_project(folder);
        ASSERT_TRUE(done.wait(20000));
        // The pre-roll in force comes from the song as it is now; the saved one tells how far the
        // markers have to shift.
        EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, double(c.extra_bar_pre_roll));
        EXPECT_EQ(wb->current_song->song_warp_markers, (Markers{{c.marker_ms, c.marker_ms + 100}}));
        ASSERT_NO_FATAL_FAILURE(settle_warp());
        EXPECT_EQ(engine->song_markers, wb->current_song->song_warp_markers);
    }
}

} // namespace
} // namespace qv
