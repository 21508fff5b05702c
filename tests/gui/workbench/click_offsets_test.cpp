/*
 * Exercises click handling in the workbench: placing the click against the stems, manual shifts,
 * tick reading, intro cues, bar and tempo edits, and generated clicks. The fixtures put tracks
 * into the song model, loaded audio, canvas and fake engine together, then call the click code and
 * compare those places with each other. A click's offset is derived from the end of the stems plus
 * a stored correction, and negative offsets turn into padding that shifts the whole engine
 * timeline. Lane edits and click generation finish off the window's thread, so their tests pump
 * events until nothing is pending. Later fixtures build on the first one and replace only the
 * audio, tracks or voice settings they need.
 */
#include "core/app/shortcuts.h"
#include "core/dsp/click_synth.h"
#include "core/guidevoice/guide_voice.h"
#include "core/util/json.h"
#include "fakes/memory_secret_store.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/timeline_canvas.h"
#include "support/wav_synth.h"
#include "gui/dialogs/add_click_dialog.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_widget.h"

#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

// A drums stem of 10 s and a click of 12 s, both in the engine.
class ClickOffsetsTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        // A voice that can speak any cue, so the intro markers pass the cue gate.
        store->put("elevenlabs_key", "own-key");
        QSettings().setValue(guide_voice::GUIDE_VOICE_MODE_SETTING, guide_voice::MODE_ELEVENLABS);
        ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers, clock));
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = path(QStringLiteral("song"));
        add(song, "A", "Drums.wav", TrackRole::DRUMS, 10000);
        add(song, "K", "Click.wav", TrackRole::CLICK, 12000);
        // The finished song is handed over once both tracks are in it. From here index 0 is the
        // drums and index 1 the click, which the tests rely on.
        wb->current_song = song;
    }
    void add(SongModel &song, const char *id, const char *file, TrackRole role, qint64 ms) {
        TrackModel t(QString::fromLatin1(file), QString::fromLatin1(file), role, 0);
        t.id = QString::fromLatin1(id);
        t.duration_ms = ms;
        song.tracks.push_back(t);
        wb->_loaded_audio[t.id] = AudioSegment::silent(ms);
        // Integer arithmetic for 44.1 samples per millisecond: 10000 ms gives 441000 frames
        // without rounding.
        wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(int(ms * 441 / 10)));
        EXPECT_TRUE(engine->add_track(t, wb->_loaded_audio[t.id]));
    }
    void TearDown() override {
        // The workbench is missing if opening it failed. Otherwise its background work has to end
        // before it is destroyed.
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    TrackModel &track(int i) { return wb->current_song->tracks[size_t(i)]; }
    WorkbenchClick &clicks() { return *wb->click_edits; }

    test::ScopedMemorySecretStore store;
    std::unique_ptr<WorkbenchWidget> wb;
    // Filled in when the workbench is opened and never deleted by the fixture. It must not be used
    // after `wb` is reset.
    test::FakePlaybackEngine *engine = nullptr;
};

TEST_F(ClickOffsetsTest, ATimeShiftBarIsFourBeatsAtTheSongTempoWithinLimits) {
    // Four beats last 240000 / bpm ms, so 60 BPM gives 4000. At 20 BPM the result is exactly the
    // 12000 limit, and 10 BPM would give 24000 but is held there. Zero means no tempo and falls
    // back to 2000, while negative values land on the limit.
    struct Case {
        double bpm, bar_ms;
    };
    for (const Case &c : {Case{0, 2000}, Case{120, 2000}, Case{60, 4000}, Case{10, 12000}, Case{20, 12000},
                         Case{-5, 12000}, Case{-120, 12000}}) {
        SCOPED_TRACE(c.bpm);
        EXPECT_DOUBLE_EQ(WorkbenchClick::time_shift_bar_ms(c.bpm), c.bar_ms);
    }
    wb->current_song->bpm = 0;
    // A song without a tempo must still be able to enter the mode, and the align button follows
    // the mode on and off.
    clicks()._on_time_shift_mode_toggled(true);
    EXPECT_TRUE(wb->canvas->is_time_shift_mode());
    EXPECT_TRUE(wb->action_bar->btn_align_click->isEnabled());
    clicks()._on_time_shift_mode_toggled(false);
    EXPECT_FALSE(wb->action_bar->btn_align_click->isEnabled());
}

TEST_F(ClickOffsetsTest, AClickLongerThanEveryStemReachesIntoThePreRoll) {
    clicks()._enforce_click_alignment(QStringLiteral("K"));
    // The ends are lined up: drums end at 10000 ms and the click lasts 12000, so it has to start
    // at -2000.
    EXPECT_EQ(track(1).initial_offset_ms, -2000);
    EXPECT_EQ(wb->extra_bar_padding_ms, 2000);
    EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, 2000.0);
    // The engine cannot start before zero, so every track is moved by the padding: drums 0 + 2000,
    // click -2000 + 2000.
    EXPECT_DOUBLE_EQ(engine->offsets.value(QStringLiteral("A")), 2000.0);
    EXPECT_DOUBLE_EQ(engine->offsets.value(QStringLiteral("K")), 0.0);
    EXPECT_EQ(track(0).initial_offset_ms, 0);  // stems never move
    // The manual correction rides along with every re-alignment.
    track(1).click_align_adjust_ms = 30;
    clicks()._enforce_click_alignment(QStringLiteral("K"));
    // The base is worked out afresh, -2000 + 30 = -1970, and not added to the previous offset. The
    // padding shrinks by the same 30 ms.
    EXPECT_EQ(track(1).initial_offset_ms, -1970);
    EXPECT_EQ(wb->extra_bar_padding_ms, 1970);
}

TEST_F(ClickOffsetsTest, AClickAloneKeepsItsOffset) {
    // With the drums gone the click sits at index 0 and there is no stem end to line up with, so
    // even an offset of 500 ms must stay.
    wb->current_song->tracks.erase(wb->current_song->tracks.begin());
    track(0).initial_offset_ms = 500;
    clicks()._enforce_click_alignment(QStringLiteral("K"));
    EXPECT_EQ(track(0).initial_offset_ms, 500);
    EXPECT_EQ(track(0).duration_ms, 12000);
}

TEST_F(ClickOffsetsTest, DraggingTheClickMovesOffsetAndCorrectionTogetherAndUndoes) {
    clicks()._enforce_click_alignment(QStringLiteral("K"));
    // For a click the drag is stored twice: in the offset, -2000 + 250 = -1750, and in the
    // correction, so the next re-alignment keeps it. A stem takes only the offset.
    clicks()._on_track_time_shifted(QStringLiteral("K"), 250);
    EXPECT_EQ(track(1).initial_offset_ms, -1750);
    EXPECT_EQ(track(1).click_align_adjust_ms, 250);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Time shift Click.wav +250 ms"));
    clicks()._on_track_time_shifted(QStringLiteral("A"), -40);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Time shift Drums.wav -40 ms"));
    EXPECT_EQ(track(0).initial_offset_ms, -40);
    EXPECT_EQ(track(0).click_align_adjust_ms, 0);
    clicks()._on_track_time_shifted(QStringLiteral("A"), 0);  // never reported, ignored
    // The zero shift must leave no entry, or the first undo below would appear to do nothing.
    EXPECT_EQ(wb->undo_manager->undo_count(), 2);
    wb->undo();
    wb->undo();
    EXPECT_EQ(track(0).initial_offset_ms, 0);
    EXPECT_EQ(track(1).initial_offset_ms, -2000);
    EXPECT_EQ(track(1).click_align_adjust_ms, 0);
    // Undo ran from the drums' shift back to the click's, so the first redo brings back the
    // click's offset and correction together.
    wb->redo();
    EXPECT_EQ(track(1).initial_offset_ms, -1750);
    EXPECT_EQ(track(1).click_align_adjust_ms, 250);
}

TEST_F(ClickOffsetsTest, ResettingSaysSoWhenNothingIsShifted) {
    // With nothing to reset the user gets a message, and the undo stack stays empty.
    clicks()._reset_time_shift(QStringLiteral("A"));
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
    ASSERT_FALSE(toasts().isEmpty());
    EXPECT_EQ(toasts().last(), QStringLiteral("Time shift | This track isn't shifted."));

    clicks()._on_track_time_shifted(QStringLiteral("A"), 120);
    clicks()._reset_time_shift(QStringLiteral("A"));
    EXPECT_EQ(track(0).initial_offset_ms, 0);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Reset time shift (Drums.wav)"));
    EXPECT_EQ(toasts().last(), QStringLiteral("Time shift reset | Track returned to its original position."));

    // The click has not been aligned in this test, so it goes from 0 to 80 ms with a correction of
    // 80.
    clicks()._on_track_time_shifted(QStringLiteral("K"), 80);
    clicks()._reset_time_shift(QStringLiteral("K"));
    EXPECT_EQ(track(1).click_align_adjust_ms, 0);
    // A click does not go back to 0 as a stem does: its correction is dropped and the offset
    // worked out again, 10000 - 12000.
    EXPECT_EQ(track(1).initial_offset_ms, -2000);
    EXPECT_EQ(toasts().last(), QStringLiteral("Time shift reset | Click re-aligned automatically."));
    wb->undo();
    EXPECT_EQ(track(1).click_align_adjust_ms, 80);
    // Undo restores the stored 80 ms. Working the offset out again with the correction would give
    // -1920 instead.
    EXPECT_EQ(track(1).initial_offset_ms, 80);
}

TEST_F(ClickOffsetsTest, WithTheCutPreviewLoadedAShiftLeavesBakedStemsAtZero) {
    wb->_cuts_applied_to_mixer = true;
    // Emptying the record first means that an offset sent to the engine during the two shifts
    // shows up as an entry.
    engine->offsets.clear();
    clicks()._on_track_time_shifted(QStringLiteral("A"), 300);
    clicks()._on_track_time_shifted(QStringLiteral("K"), -300);
    EXPECT_EQ(track(0).initial_offset_ms, 300);
    // The baked stems already contain their positions, so sending an offset as well would shift
    // them twice. The model still takes the new value for the next bake.
    EXPECT_TRUE(engine->offsets.isEmpty());
    wb->_cuts_applied_to_mixer = false;
}

TEST_F(ClickOffsetsTest, TicksAreReadAboveAThresholdAndAtLeast100MsApart) {
    // Short bursts at 0, 50 (too close), 500 and 1000 ms, one quiet blip at 700 ms.
    std::vector<float> samples(size_t(44100 * 2), 0.0f);
    for (int ms : {0, 50, 500, 1000})
        for (int i = 0; i < 3; ++i) samples[size_t(ms * 441 / 10 + i)] = 0.8f;
    samples[size_t(700 * 441 / 10)] = 0.1f;
    const AudioSegment audio = AudioSegment::from_float_interleaved(samples, 44100, 1, 2);
    // 50 ms is dropped for being under 100 ms from the tick at 0, and the blip at 700 ms for its
    // level of 0.1.
    EXPECT_EQ(WorkbenchClick::_detect_clicks(audio, std::nullopt), (std::vector<qint64>{0, 500, 1000}));
    // With 400 given, the tick at 500 ms is still in the result although it lies past that value,
    // and the one at 1000 ms is not.
    EXPECT_EQ(WorkbenchClick::_detect_clicks(audio, 400), (std::vector<qint64>{0, 500}));
    // Silence gives an empty list, so callers have to cope with a click that has no ticks.
    EXPECT_TRUE(WorkbenchClick::_detect_clicks(AudioSegment::silent(1000)).empty());
}

// In each plan the title comes 200 ms before the first count, for example -1500 - 200 = -1700,
// which can be ahead of the first tick. The counts are the three ticks before the downbeat when
// there are that many, otherwise the second to fourth ticks. That fallback needs four ticks, so
// three give no plan. In the fourth case the tick nearest to 0 is 100 ms away with beats 100 ms
// apart, too far to be the downbeat, and the last three ticks before 0 are taken.
TEST(IntroCuePlanTest, TheCountSitsBeforeTheDownbeatOrOnTheSecondToFourthTicks) {
    const auto every_500 = [](qint64 from, int n) {
        std::vector<qint64> t;
        for (int i = 0; i < n; ++i) t.push_back(from + 500 * i);
        return t;
    };
    struct Case {
        // Starts the ticks at any time, negative ones included, at a steady 500 ms or 120 BPM.
        const char *name;
        std::vector<qint64> ticks;
        std::optional<IntroCuePlan> plan;
    };
    const Case cases[] = {
        {"count-in in the pre-roll", every_500(-2000, 20), IntroCuePlan{-1700, {-1500, -1000, -500}}},
        {"ticks from the downbeat", every_500(0, 20), IntroCuePlan{300, {500, 1000, 1500}}},
        {"only two beats before 0", every_500(-1000, 4), IntroCuePlan{-700, {-500, 0, 500}}},
        {"nearest tick beyond three quarters of a beat", {-400, -300, -200, -100, 500},
         IntroCuePlan{-500, {-300, -200, -100}}},
        {"three ticks", every_500(0, 3), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WorkbenchClick::intro_cue_plan(c.ticks), c.plan);
    }
}

TEST_F(ClickOffsetsTest, IntroCuesAreReadFromTheClickInUserTimeOnce) {
    std::vector<float> samples(size_t(44100 * 12), 0.0f);
    // One sample per tick is enough for detection here, every 500 ms from the start of the file.
    for (int ms = 0; ms < 12000; ms += 500) samples[size_t(ms * 441 / 10)] = 0.8f;
    wb->_loaded_audio[QStringLiteral("K")] = AudioSegment::from_float_interleaved(samples, 44100, 1, 2);
    clicks()._enforce_click_alignment(QStringLiteral("K"));
    ASSERT_EQ(track(1).initial_offset_ms, -2000);
    // The place-intro button depends on the click and on whether markers were placed already, so
    // it has to be refreshed before its visibility is read.
    clicks()._update_align_click_visibility();
    EXPECT_TRUE(wb->action_bar->btn_place_intro->isVisibleTo(wb.get()));
    clicks()._generate_auto_markers(QStringLiteral("My Song"), false);
    EXPECT_TRUE(wb->current_song->intro_markers_placed);
    QStringList placed;
    for (const ojson &m : wb->markers)
        placed << QStringLiteral("%1@%2").arg(json_str(m, "text")).arg(json_int(m, "time_ms"));
    // Ticks are read in file time and moved by the click's offset: the tick at 500 ms in the file
    // becomes -1500, where \"2\" is spoken.
    EXPECT_EQ(placed, QStringList({"My Song@-1700", "2@-1500", "3@-1000", "4@-500"}));
    EXPECT_EQ(wb->current_song->guide_markers.size(), 4u);
    // The second call finds `intro_markers_placed` set and adds nothing, so a repeated import step
    // cannot double the cues.
    clicks()._generate_auto_markers(QStringLiteral("My Song"), false);
    EXPECT_EQ(wb->markers.size(), 4u);
    EXPECT_FALSE(wb->action_bar->btn_place_intro->isVisibleTo(wb.get()));
}

// A real 120 BPM click (bars of 2 s) of 12 s against a 10 s drums stem.
class ClickEditsTest : public ClickOffsetsTest {
protected:
    void SetUp() override {
        // The base puts in a silent click. Both the loaded audio and the engine have to be given
        // the real one before aligning, or the edits would work on silence.
        ClickOffsetsTest::SetUp();
        click = generate_click(120, 10000, 1, 4);
        wb->_loaded_audio[QStringLiteral("K")] = click;
        EXPECT_TRUE(engine->add_track(track(1), click));
        clicks()._enforce_click_alignment(QStringLiteral("K"));
    }
    // Also the id used by the base fixture, so `track(1)` and `K` mean the same stem.
    const QString K = QStringLiteral("K");
    AudioSegment click;
    // Each lane edit is made off the window's thread and goes in whole.
    void edit(void (WorkbenchClick::*lane_edit)(const QString &)) {
        (clicks().*lane_edit)(K);
        // Pumps events because the result is delivered to this thread. The failure is fatal only
        // inside this helper, so callers wrap it in `ASSERT_NO_FATAL_FAILURE` to stop as well.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !clicks().edits_pending(); }, 20000)) << "the edit never came in";
    }
};

TEST_F(ClickEditsTest, EachAddedBarIsDetectedAgainFromTheUneditedStem) {
    ASSERT_EQ(track(1).initial_offset_ms, -2000);
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_add_extra_bar));
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_add_extra_bar));
    ASSERT_TRUE(track(1).extra_bar.has_value());
    EXPECT_EQ(track(1).extra_bar->count, 2);
    EXPECT_EQ(track(1).extra_bar->bar_duration_ms, 2000);
    // Two bars of 2000 ms are added to the click, while `_original_audio` keeps the unedited
    // length. Every new count can thus be built from the source without piling up edits.
    EXPECT_EQ(wb->_loaded_audio.value(K).length_ms(), click.length_ms() + 4000);
    EXPECT_EQ(wb->_original_audio.value(K).length_ms(), click.length_ms());
    EXPECT_EQ(track(1).duration_ms, click.length_ms() + 4000);
    // The end stays on the drums' end: the extra bars reach into the pre-roll.
    EXPECT_EQ(track(1).initial_offset_ms, -6000);
    EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, 6000.0);
    // The engine got the unedited stem with its samples made with the bars
    // off the window's thread, not to apply them a second time.
    EXPECT_EQ(engine->segments.value(K).length_ms(), click.length_ms());
    ASSERT_TRUE(engine->prepared.value(K));
    EXPECT_EQ(engine->prepared.value(K)->frames(), wb->_loaded_audio.value(K).frame_count());
    EXPECT_FALSE(engine->extra_bar_applied.value(K));
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, QStringLiteral("Extra Bar Added"));
    EXPECT_EQ(boxes.back().text, QStringLiteral("Added 4-beat bar (2000ms) before first bar.\nInitial silence preserved: 0ms"));
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Add extra bar"));

    // Each bar is its own undo step, so one undo leaves a single bar and an offset of 10000 -
    // 14000 = -4000.
    wb->undo();
    EXPECT_EQ(track(1).extra_bar->count, 1);
    EXPECT_EQ(track(1).initial_offset_ms, -4000);
    wb->redo();
    EXPECT_EQ(track(1).extra_bar->count, 2);
    EXPECT_EQ(track(1).initial_offset_ms, -6000);
}

TEST_F(ClickEditsTest, RemovingTheLastBarLeavesNoEditAndCompRegionsBlockOnlyAdding) {
    // Removing from an unedited click only shows a message; the wait in `edit` then ends at once
    // as nothing was started.
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_remove_extra_bar));
    EXPECT_EQ(boxes.back().text, QStringLiteral("This click has no added extra bars to remove."));
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_add_extra_bar));
    track(1).comp_enabled = true;
    track(1).comp_regions = {CompRegion{100, 200}};
    // Remembering the count shows that the refused edit opened exactly one new box, not that an
    // earlier one is still last.
    const size_t seen = boxes.size();
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_add_extra_bar));
    ASSERT_EQ(boxes.size(), seen + 1);
    EXPECT_EQ(boxes.back().title, QStringLiteral("Not supported"));
    EXPECT_EQ(track(1).extra_bar->count, 1);
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_toggle_double_time));
    EXPECT_EQ(boxes.back().text, QStringLiteral("Double-time can't be used on a track that has comp regions."));
    EXPECT_FALSE(track(1).double_time);
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_remove_extra_bar));
    // At zero bars the optional is emptied instead of keeping a count of 0, so the track counts as
    // unedited again.
    EXPECT_FALSE(track(1).extra_bar.has_value());
    EXPECT_EQ(boxes.back().text, QStringLiteral("Removed one bar (2000ms) from the beginning."));
    EXPECT_EQ(wb->_loaded_audio.value(K).length_ms(), click.length_ms());
    EXPECT_EQ(track(1).initial_offset_ms, -2000);
}

TEST_F(ClickEditsTest, DoubleTimeKeepsTheLengthAndTheStemsLiveState) {
    // The live state is set before the edit, because handing the engine new audio must not reset
    // the mute and pan the user has chosen.
    engine->set_track_state(K, true, false, 1.0, -0.5);
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_toggle_double_time));
    EXPECT_TRUE(track(1).double_time);
    EXPECT_TRUE(wb->canvas->state()._tracks[1]->double_time);
    EXPECT_EQ(wb->_loaded_audio.value(K).length_ms(), click.length_ms());
    // Double time adds ticks and no length, so the end alignment gives the same -2000 as before,
    // and 0 in the engine after padding.
    EXPECT_EQ(track(1).initial_offset_ms, -2000);
    EXPECT_TRUE(engine->live.value(K).mute);
    EXPECT_DOUBLE_EQ(engine->live.value(K).pan, -0.5);
    EXPECT_DOUBLE_EQ(engine->offsets.value(K), 0.0);
    wb->undo();
    EXPECT_FALSE(track(1).double_time);
    // The canvas keeps its own copy of the flag, so undo has to update it as well as the song's
    // track.
    EXPECT_FALSE(wb->canvas->state()._tracks[1]->double_time);
}

TEST_F(ClickEditsTest, WithTheCutPreviewLoadedAClickEditLeavesTheBakedStemForTheRebake) {
    wb->_cuts_applied_to_mixer = true;
    // `SetUp` already added tracks to the engine. Noting the count here limits the check below to
    // calls made by the edits.
    const int calls = int(engine->calls().size());
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_add_extra_bar));
    ASSERT_NO_FATAL_FAILURE(edit(&WorkbenchClick::_toggle_double_time));
    clicks()._on_track_time_shifted(K, 100);
    clicks()._reset_time_shift(K);
    for (const QString &c : engine->calls().mid(calls)) {
        EXPECT_FALSE(c.startsWith(QStringLiteral("add_track"))) << c.toStdString();
        EXPECT_FALSE(c.startsWith(QStringLiteral("update_track_offset"))) << c.toStdString();
    }
    // The edit still reaches the model, which is what the next bake reads; just the engine is left
    // alone.
    EXPECT_EQ(track(1).extra_bar->count, 1);
    wb->_cuts_applied_to_mixer = false;
}

// Edits pressed while one is made off the window's thread are made after it,
// in turn; an undo, or another song, drops the one being made.
TEST_F(ClickEditsTest, EditsPressedMeanwhileAreMadeInTurnAndAnUndoOrASongChangeDropsThem) {
    // Waits for the whole queue, not for one edit, and also returns when a dropped edit has left
    // nothing to do.
    const auto settled = [&] { return QTest::qWaitFor([&] { return !clicks().edits_pending(); }, 20000); };
    clicks()._add_extra_bar(K);
    clicks()._add_extra_bar(K);
    clicks()._toggle_double_time(K);
    EXPECT_TRUE(clicks().edits_pending());
    ASSERT_TRUE(settled());
    ASSERT_TRUE(track(1).extra_bar.has_value());
    EXPECT_EQ(track(1).extra_bar->count, 2);
    EXPECT_TRUE(track(1).double_time);
    // Both bars count although the second was pressed before the first had finished: 10000 - 16000
    // = -6000. Had each been built from the state at the time of the press, one bar would be lost.
    EXPECT_EQ(track(1).initial_offset_ms, -6000);
    EXPECT_EQ(wb->undo_manager->undo_count(), 3);

    clicks()._add_extra_bar(K);
    // Undo takes back the last finished edit, the double time, and drops the bar still being made.
    // The count therefore stays at 2 and two undo steps remain.
    wb->undo();  // the double time
    ASSERT_TRUE(settled());
    EXPECT_FALSE(track(1).double_time);
    EXPECT_EQ(track(1).extra_bar->count, 2) << "an edit the undo overtook came in";
    EXPECT_EQ(wb->undo_manager->undo_count(), 2);

    clicks()._remove_extra_bar(K);
    const qsizetype calls = engine->calls().size();
    wb->_clear();  // another song opens
    ASSERT_TRUE(settled());
    // A late result must not put audio back under an id of the song that was closed.
    EXPECT_FALSE(wb->_loaded_audio.contains(K)) << "an edit of the song gone came in";
    for (const QString &c : engine->calls().mid(calls))
        EXPECT_FALSE(c.startsWith(QStringLiteral("add_track"))) << c.toStdString();
}

TEST(GeneratedClickTest, NamesAndWhatMayBeDeleted) {
    EXPECT_EQ(WorkbenchClick::generated_click_name(92.5), QStringLiteral("Click 92.5bpm (generated).wav"));
    EXPECT_EQ(WorkbenchClick::generated_click_name(120), QStringLiteral("Click 120bpm (generated).wav"));
    // Halves go to the even neighbour: 92.5 becomes 92 and 93.5 becomes 94. The file name keeps
    // the decimal.
    EXPECT_EQ(whole_bpm(92.5), 92);
    EXPECT_EQ(whole_bpm(93.5), 94);
    QTemporaryDir dir;
    const QString song = dir.filePath(QStringLiteral("song"));
    ASSERT_TRUE(QDir().mkpath(song + QStringLiteral("/sub")));
    struct Case {
        QString path;
        bool deletable;
    };
    // Deleting needs both a generated name and a place directly in the song folder. A path that
    // starts with the folder but climbs out through \"..\" is refused, so comparing prefixes is
    // not enough. The files do not exist, so the decision rests on the path.
    const Case cases[] = {
        {song + QStringLiteral("/Click 90bpm (generated).wav"), true},
        {song + QStringLiteral("/Click.wav"), false},
        {song + QStringLiteral("/sub/Click 90bpm (generated).wav"), false},
        {dir.filePath(QStringLiteral("Click 90bpm (generated).wav")), false},
        {song + QStringLiteral("/../Click 90bpm (generated).wav"), false},
        {QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(WorkbenchClick::may_delete_generated(c.path, song), c.deletable);
    }
}

// Drums only, in a song folder on disk.
class GeneratedClickFlowTest : public ClickOffsetsTest {
protected:
    void SetUp() override {
        ClickOffsetsTest::SetUp();
        // Takes the click added by the base out of the model and the canvas, so that the drums at
        // index 0 are the song's only track.
        wb->current_song->tracks.pop_back();
        wb->canvas->remove_track(QStringLiteral("K"));
        folder = *wb->current_song->staging_dir;
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    // Has to be called before `generate`, as the handler is used when the tempo dialog opens. The
    // cast is unchecked and expects that dialog to be the next one.
    void answer_tempo(double bpm) {
        dialog_handlers.push_back([bpm](QDialog &d) {
            auto &dialog = static_cast<AddClickTrackDialog &>(d);
            dialog.tempo_box()->setValue(bpm);
            dialog.accept();
        });
    }
    // The click is made off the window's thread and goes in whole.
    void generate() {
        // Opens the tempo dialog first and only then starts the work, so a missing answer would
        // show here and not in the wait.
        clicks()._add_generated_click_track();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !clicks().edits_pending(); }, 20000)) << "the click never came in";
    }
    // Writes the smallest committed state that names a track file, replacing any earlier one. The
    // file is closed and flushed when `f` goes out of scope, before the caller reads on.
    void commit_state_naming(const QString &name) {
        QFile f(QDir(folder).filePath(QStringLiteral("project_state.json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("{\"tracks\": [{\"filename\": \"%1\"}]}").arg(name).toUtf8());
    }
    QString folder;
};

TEST_F(GeneratedClickFlowTest, ARegeneratedClickDeletesItsOldFileOnlyOnceNoCommittedStateNamesIt) {
    EXPECT_TRUE(clicks()._find_drums_track() != nullptr);
    clicks()._update_align_click_visibility();
    EXPECT_EQ(wb->action_bar->btn_add_click->text(), QStringLiteral("Add Click"));
    answer_tempo(100);
    ASSERT_NO_FATAL_FAILURE(generate());
    ASSERT_EQ(wb->current_song->tracks.size(), 2u);
    const QString first = QDir(folder).filePath(QStringLiteral("Click 100bpm (generated).wav"));
    EXPECT_TRUE(QFileInfo::exists(first));
    EXPECT_EQ(wb->current_song->bpm, 100);
    EXPECT_EQ(track(1).role, TrackRole::CLICK);
    // One bar of count-in before the drums' start.
    EXPECT_EQ(track(1).initial_offset_ms, -2400);
    EXPECT_EQ(toasts().last(), QStringLiteral("Click track ready | 100 BPM, 1 bar count-in. Use the Time Shift tool to "
                                              "line it up, then Align Click to snap it to the drums."));
    EXPECT_EQ(wb->action_bar->btn_add_click->text(), QStringLiteral("Regenerate Click"));
    // Generating a click is not an undo step, so undo cannot bring back a click whose file may be
    // deleted later.
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);

    // The saved state now names the old file, which is what must hold back its deletion when the
    // 90 BPM click replaces it.
    commit_state_naming(QStringLiteral("Click 100bpm (generated).wav"));
    answer_tempo(90);
    ASSERT_NO_FATAL_FAILURE(generate());
    ASSERT_EQ(wb->current_song->tracks.size(), 2u);
    EXPECT_EQ(track(1).filename, QStringLiteral("Click 90bpm (generated).wav"));
    EXPECT_EQ(wb->current_song->bpm, 90);
    // The saved project still plays the old click: it stays until a save drops it.
    EXPECT_TRUE(QFileInfo::exists(first));
    EXPECT_EQ(clicks().pending_click_deletes(), QStringList{first});
    // The state has to be rewritten before the signal, because the signal makes the workbench look
    // again at which files are still named.
    commit_state_naming(QStringLiteral("Click 90bpm (generated).wav"));
    emit wb->song_saved();
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_TRUE(clicks().pending_click_deletes().isEmpty());
}

TEST_F(GeneratedClickFlowTest, AStoredPathOutsideTheSongFolderIsNeverDeleted) {
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(QStringLiteral("Click 80bpm (generated).wav"));
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    // The track has a generated name and the click role, so it is replaced like any generated
    // click, but its stored path leads outside the song folder.
    TrackModel t(outside, QStringLiteral("Click 80bpm (generated).wav"), TrackRole::CLICK, 0);
    t.duration_ms = 1000;
    wb->current_song->tracks.push_back(t);
    wb->_loaded_audio[t.id] = AudioSegment::silent(1000);
    answer_tempo(120);
    ASSERT_NO_FATAL_FAILURE(generate());
    EXPECT_EQ(wb->current_song->tracks.back().filename, QStringLiteral("Click 120bpm (generated).wav"));
    // A save is the moment when waiting deletions are carried out, so the file has to outlast this
    // signal and not just the replacement.
    emit wb->song_saved();
    EXPECT_TRUE(QFileInfo::exists(outside));
}

// An import with a click places guide markers, each checking whether a voice
// is set up; a credential store that does not answer never holds that up.
TEST_F(ClickOffsetsTest, AutoMarkersNeverWaitOnASilentCredentialStore) {
    test::ScopedSilentSecretStore silent(3000);
    silent->entries.put("elevenlabs_key", "own-key");
    clicks()._generate_auto_markers(QStringLiteral("My Song"), false);
    // Counts calls made on the window's thread instead of measuring time, so the result does not
    // depend on the speed of the machine.
    EXPECT_EQ(silent->gui_thread_calls, 0);
}

TEST_F(ClickOffsetsTest, ARealClickIsNeverReplacedByAGeneratedOne) {
    // The fixture's \"Click.wav\" has no generated name, so it counts as a real stem. The request
    // ends with a message before any tempo is asked for, which is why no dialog answer is queued.
    clicks()._add_generated_click_track();
    EXPECT_EQ(toasts().last(),
              QStringLiteral("Click track already exists | This song already has a real click stem - nothing to generate."));
    clicks()._update_align_click_visibility();
    EXPECT_FALSE(wb->action_bar->btn_add_click->isVisibleTo(wb.get()));
}

// Self-record mode with no recorded cues and a click whose count-in lies in the pre-roll.
class IntroCueRecordOfferTest : public ClickOffsetsTest {
protected:
    void SetUp() override {
        ClickOffsetsTest::SetUp();
        // No voice service: nothing is generated when the mode leaves self-record.
        (void)store->remove(QStringLiteral("elevenlabs_key"));
        QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
        std::vector<float> samples(size_t(44100 * 12), 0.0f);
        for (int ms = 0; ms < 12000; ms += 500) samples[size_t(ms * 441 / 10)] = 0.8f;
        wb->_loaded_audio[QStringLiteral("K")] = AudioSegment::from_float_interleaved(samples, 44100, 1, 2);
        clicks()._enforce_click_alignment(QStringLiteral("K"));
        // Stands in for the recording dialog: it notes which cue was focused and writes that cue's
        // file, so the code that follows finds it on disk.
        wb->guides->recorder = [this](const QString &, const QString &, const QString &focus, const QStringList &,
                                      bool) {
            // Only the focused cue is recorded: the counts stay missing, so a
            // second offer would show.
            recorder_focus << focus;
            record(focus);
            return true;
        };
        // Answers each message box by the text in `press` and keeps its wording for comparison. A
        // text that matches no button presses nothing.
        set_modal_runner([this](QMessageBox &box) {
            offers << QStringLiteral("%1 | %2 | %3").arg(box.windowTitle(), box.text(), box.informativeText());
            if (box.defaultButton()) default_button = box.defaultButton()->text();
            for (QAbstractButton *b : box.buttons())
                if (b->text() == press) b->click();
        });
    }

public:  // the cases' table calls these
    void self_record(bool on) {
        QSettings().setValue(guide_voice::GUIDE_VOICE_MODE_SETTING,
                             on ? guide_voice::MODE_SELF_RECORD : guide_voice::MODE_ELEVENLABS);
    }
    // A recorded cue in the self-record store: the title as a custom cue, counts as standard ones.
    void record(const QString &text) {
        const QString store = guide_voice::self_record_dir();
        QDir().mkpath(store);
        // A text of one character, such as \"3\", is filed as a standard count, and a longer one
        // as a custom cue. The two use different paths, and a recording under the wrong one would
        // still count as missing.
        const bool standard = text.size() == 1;
        ASSERT_TRUE(test::write_wav(standard ? guide_voice::cue_path(text, store)
                                             : guide_voice::custom_cue_path(text, store),
                                    test::make_tone(440, 300, 44100)));
    }
    QStringList marker_texts() const {
        QStringList out;
        for (const ojson &m : wb->markers) out << json_str(m, "text");
        return out;
    }

    QStringList recorder_focus, offers;
    QString press, default_button;
};

TEST_F(IntroCueRecordOfferTest, MissingCuesAreOfferedOnTheNextTurnAndRecordedOnesGetTheirMarkers) {
    const QString head =
        QStringLiteral("Record Guide Cues for This Song | This song's intro cues aren't recorded in your voice yet. | "
                       "Record them now so the title and count-in guides have audio:\n\n");
    struct Case {
        const char *name;
        std::function<void(IntroCueRecordOfferTest &)> before_turn;
        QString press;
        QStringList offers;
        QStringList recorder_focus;
        QStringList markers;
    };
    const Case cases[] = {
        {"mode switched away before the turn", [](auto &t) { t.self_record(false); }, QStringLiteral("Record Now\u2026"),
         {}, {}, {}},
        {"texts recorded meanwhile are dropped",
         [](auto &t) {
             t.record(QStringLiteral("My Song"));
             t.record(QStringLiteral("3"));
         },
         QStringLiteral("Later"), {head + QStringLiteral("2, 4")}, {}, {}},
        {"nothing left to record", [](auto &t) {
             for (const char *text : {"My Song", "2", "3", "4"}) t.record(QString::fromLatin1(text));
         },
         QStringLiteral("Record Now\u2026"), {}, {}, {}},
        {"Record Now", [](auto &) {}, QStringLiteral("Record Now\u2026"), {head + QStringLiteral("My Song, 2, 3, 4")},
         {QStringLiteral("My Song")}, {"My Song"}},
        {"Later", [](auto &) {}, QStringLiteral("Later"), {head + QStringLiteral("My Song, 2, 3, 4")}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        self_record(true);
        // All cases share one fixture, so recordings, markers, the placed flag and the notes of
        // the last case have to be cleared before each run.
        QDir(guide_voice::self_record_dir()).removeRecursively();
        wb->markers.clear();
        wb->current_song->intro_markers_placed = false;
        offers.clear();
        recorder_focus.clear();
        default_button.clear();
        press = c.press;

        clicks()._generate_auto_markers(QStringLiteral("My Song"));
        // The flag is set although no marker exists yet: the cues are planned, but without
        // recordings there is nothing to place.
        EXPECT_TRUE(wb->current_song->intro_markers_placed);
        EXPECT_TRUE(marker_texts().isEmpty());
        EXPECT_TRUE(offers.isEmpty()) << "the offer waits for the next turn";
        // Changes the state between the request and the offer. The offer must be built from what
        // is missing when it appears: with the title and \"3\" recorded, it lists only \"2, 4\".
        c.before_turn(*this);
        QCoreApplication::processEvents();
        // A second pass gives an unwanted second offer the chance to appear, since the counts are
        // still missing after \"Record Now\".
        QCoreApplication::processEvents();
        EXPECT_EQ(offers, c.offers);
        if (!c.offers.isEmpty()) {
            EXPECT_EQ(default_button, QStringLiteral("Record Now\u2026"));
        }
        // Recording starts at the first missing text, here the title, and only that cue gets its
        // marker because only it was recorded.
        EXPECT_EQ(recorder_focus, c.recorder_focus);
        EXPECT_EQ(marker_texts(), c.markers);
        // The stored request has to be used up on every route, including those that show no offer,
        // or it would come up again later.
        EXPECT_FALSE(clicks()._pending_default_cue_prompt.has_value());
    }
}

TEST_F(IntroCueRecordOfferTest, NoOfferWithoutAskingOrOutsideSelfRecord) {
    press = QStringLiteral("Later");
    self_record(true);
    // False turns asking off, so missing recordings bring no offer even in self-record mode.
    clicks()._generate_auto_markers(QStringLiteral("My Song"), false);
    self_record(false);
    // The first call has set the flag; without clearing it the second would stop early and the
    // check on the mode would prove nothing.
    wb->current_song->intro_markers_placed = false;
    clicks()._generate_auto_markers(QStringLiteral("My Song"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(offers.isEmpty());
    EXPECT_FALSE(clicks()._pending_default_cue_prompt.has_value());
}

} // namespace
} // namespace qv
