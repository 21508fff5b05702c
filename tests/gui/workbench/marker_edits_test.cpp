/*
 * Checks how marker edits on the workbench timeline change the marker list, the song, the
 * pre-roll, the undo history and the stored settings. The fixture opens a workbench on a fake
 * engine, binds a two-stem song and keeps a pointer to the edit object. Most tests place markers,
 * then act through canvas or toolbar signals, shortcut keys or mouse events, and read the result
 * from the workbench's marker list and undo manager. Click detection is cached between edits, so a
 * test that swaps the click audio must say whether the cache is dropped too. The last tests also
 * check late cue audio, drawn pixels and the text dialog.
 */
#include "core/app/shortcuts.h"
#include "core/guidevoice/guide_voice.h"
#include "fakes/memory_secret_store.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/timeline/canvas_events.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/marker_selection.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"

#include <QAction>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A bound song with a click stem clicking every 500 ms (and a vocal stem),
// on the fake engine; edits arrive as the canvas and toolbar send them.
class MarkerEditsTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The shortcut manager is shared by the whole process, so it is reset before the workbench
        // opens and again after it is destroyed; otherwise shortcuts from one test could still
        // answer keys in the next.
        detail::reset_shortcut_manager();
        // A voice that can speak any cue, so guide markers pass the cue gate;
        // without a project root nothing is generated.
        store->put("elevenlabs_key", "own-key");
        // The voice mode is stored before the workbench opens, so whatever reads it while opening
        // already sees the final choice.
        QSettings().setValue(guide_voice::GUIDE_VOICE_MODE_SETTING, guide_voice::MODE_ELEVENLABS);
        // An ASSERT inside a helper returns from that helper alone; this wrapper ends SetUp as
        // well, so the lines below never dereference a null wb.
        ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers, clock));
        edits = wb->marker_edits;
        // The song comes before the click: set_click() fills the audio for the "Click" id and
        // drops the cached detection through edits, which must be set by then.
        bind_song();
        set_click({0, 500, 1000});
        wb->resize(1280, 800);
        wb->show();
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, hence the check. Background work must finish while
        // the workbench still exists, and the workbench goes before the base fixture takes down
        // what it runs on.
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // Builds the song by hand instead of loading it. The order of the ids matters: tests reach the
    // click as tracks[0] and the vocal as tracks[1] to shift their offsets.
    void bind_song() {
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = path(QStringLiteral("song"));
        for (const char *id : {"Click", "Vocals"}) {
            TrackModel t(QStringLiteral("%1.wav").arg(id), QStringLiteral("%1.wav").arg(id),
                         QLatin1String(id) == QLatin1String("Vocals") ? TrackRole::VOCALS : TrackRole::OTHER, 0);
            t.id = QString::fromLatin1(id);
            song.tracks.push_back(t);
            // The canvas and the engine both learn of the track under the same id, so a pre-roll
            // change can be read from the canvas state and from the engine's offsets.
            wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(44100 * 20));
            EXPECT_TRUE(engine->add_track(t, AudioSegment(), true, false, nullptr));
        }
        wb->current_song = song;
    }
    // A click stem at 1 kHz with a loud sample at each time.
    void set_click(const std::vector<int> &times_ms, int length_ms = 20000) {
        // At 1 kHz one sample lasts one millisecond, so a time in ms is also the index of its
        // sample. Times must therefore stay below length_ms.
        std::vector<float> mono(size_t(length_ms), 0.0f);
        for (int t : times_ms) mono[size_t(t)] = 0.9f;
        wb->_loaded_audio[QStringLiteral("Click")] = AudioSegment::from_float_interleaved(mono, 1000, 1, 2);
        // Detected clicks are kept between edits; without this the next snap could still use the
        // clicks of the previous audio.
        edits->_invalidate_click_transients();
    }
    // The canvas playhead runs on display time, which includes the pre-roll. Converting here lets
    // tests give song times that stay right after an earlier marker has grown the pre-roll.
    void set_playhead(qint64 user_ms) { wb->canvas->set_playhead_ms(double(wb->_user_to_display_ms(double(user_ms)))); }
    // Puts a marker straight into the list, past the edit handlers, so it is neither snapped nor
    // given a cue. The canvas and the pre-roll are brought up to date by hand, since later drags
    // and nudges depend on both.
    void add(const ojson &m) {
        wb->markers.push_back(m);
        wb->canvas->set_markers(wb->markers);
        wb->recalc_negative_time();
    }
    qint64 time(int i) const { return json_int(wb->markers[size_t(i)], "time_ms"); }
    QString last_step() const { return wb->undo_manager->undo_description(); }
    // Writes the selection into the canvas state without mouse events; the indices refer to
    // positions in wb->markers at that moment.
    void select(std::initializer_list<int> indices) {
        wb->canvas->state()._selected_marker_indices = QSet<int>(indices);
    }
    // Hands the key to the shortcut manager directly, so no widget needs focus. The result tells
    // whether a shortcut took the key, not whether anything changed: a nudge already at its limit
    // still returns true.
    bool key(int k, Qt::KeyboardModifiers m = {}) {
        const QKeyEvent ev(QEvent::KeyPress, k, m);
        return get_shortcut_manager().handle_key(ev);
    }

    test::ScopedMemorySecretStore store;
    // Declared after the secret store, so the workbench is destroyed first if TearDown has not
    // already done it.
    std::unique_ptr<WorkbenchWidget> wb;
    test::FakePlaybackEngine *engine = nullptr;
    // Borrowed from wb and never deleted here; it must not be used once wb is reset.
    WorkbenchMarkers *edits = nullptr;
};

// The fixed length of 1000 ms is what the pre-roll sums rest on: an end-aligned cue at 500 starts
// at -500 and so needs 500 ms of pre-roll.
ojson guide(const char *text, qint64 ms, const char *alignment = "start") {
    return {{"text", text}, {"time_ms", ms}, {"duration", 1000}, {"alignment", alignment}, {"type", "guide"}};
}

TEST_F(MarkerEditsTest, PlacedMarkersSnapToTheNearestClickOneStepEach) {
    edits->_on_snap_toggled(true);
    EXPECT_TRUE(QSettings().value(QStringLiteral("wb_snap_transients")).toBool());
    struct Case { qint64 playhead; const char *text; const char *type; qint64 at; const char *alignment; double value; QString step; };
    // With clicks at 0, 500 and 1000, a playhead at 740 is 240 from 500 and 260 from 1000, so it
    // goes back. 750 is an exact tie, which the earlier click wins, and 760 goes forward. The text
    // also picks the alignment: a word ends on its click, a number peaks on it, and a pedal marker
    // starts there.
    const Case cases[] = {
        {740, "Verse", "guide", 500, "end", 0, "Add guide marker 'Verse'"},
        {750, "4", "guide", 500, "peak", 0, "Add guide marker '4'"},
        {760, "3", "pedal", 1000, "start", 3, "Add pedal marker '3'"},
    };
    for (const Case &c : cases) {
        set_playhead(c.playhead);
        const int before = wb->undo_manager->undo_count();
        emit wb->canvas->add_marker_requested(QString::fromLatin1(c.text), QString::fromLatin1(c.type));
        // An ASSERT rather than an EXPECT, because back() on an empty list would be undefined.
        ASSERT_EQ(wb->undo_manager->undo_count(), before + 1) << c.text;
        const ojson &m = wb->markers.back();
        EXPECT_EQ(json_int(m, "time_ms"), c.at) << c.text;
        EXPECT_EQ(json_str(m, "alignment"), QLatin1String(c.alignment)) << c.text;
        EXPECT_EQ(json_int(m, "duration"), 1000);
        EXPECT_DOUBLE_EQ(json_double(m, "value"), c.value);
        EXPECT_EQ(last_step(), c.step);
        EXPECT_TRUE(wb->autosave_pending());
    }
    // The song's own list must follow the workbench's list, and it holds the pedal marker along
    // with the two guide cues.
    EXPECT_EQ(wb->current_song->guide_markers.size(), 3u);
    // A footswitch pick that is no number places nothing.
    emit wb->canvas->add_marker_requested(QStringLiteral("Boost"), QStringLiteral("footswitch"));
    EXPECT_EQ(wb->markers.size(), 3u);
    emit wb->canvas->add_marker_requested(QStringLiteral("2"), QStringLiteral("footswitch"));
    // The pick "2" is stored with a prefix, so code that reads the text back must not expect the
    // bare number.
    EXPECT_EQ(json_str(wb->markers.back(), "text"), QStringLiteral("FS 2"));
    // Snapping off: the playhead as it is.
    edits->_on_snap_toggled(false);
    set_playhead(740);
    emit wb->canvas->add_marker_requested(QStringLiteral("Solo"), QStringLiteral("guide"));
    // Index 4 follows the three cases and the one footswitch marker that was accepted.
    EXPECT_EQ(time(4), 740);
}

TEST_F(MarkerEditsTest, TheNextSongSnapsToItsOwnClick) {
    edits->_on_snap_toggled(true);
    set_playhead(740);
    emit wb->canvas->add_marker_requested(QStringLiteral("Verse"), QStringLiteral("guide"));
    ASSERT_EQ(time(0), 500);
    // Another song whose click lies elsewhere; its audio arrives as a load
    // puts it, not through the fixture's invalidating helper.
    wb->_clear();
    bind_song();
    std::vector<float> mono(20000, 0.0f);
    for (int t : {0, 700, 1400}) mono[size_t(t)] = 0.9f;
    wb->_loaded_audio[QStringLiteral("Click")] = AudioSegment::from_float_interleaved(mono, 1000, 1, 2);
    // The same playhead as before now lies 40 ms from the click at 700. Clicks remembered from the
    // first song would pull the marker to 500 instead.
    set_playhead(740);
    emit wb->canvas->add_marker_requested(QStringLiteral("Chorus"), QStringLiteral("guide"));
    // One marker, not two: clearing the workbench must also have dropped the first song's "Verse".
    ASSERT_EQ(wb->markers.size(), 1u);
    EXPECT_EQ(time(0), 700);
}

TEST_F(MarkerEditsTest, AnEndAlignedCueGrowsThePreRollAndTheStemsFollow) {
    set_playhead(500);
    emit wb->canvas->add_marker_requested(QStringLiteral("Chorus"), QStringLiteral("guide"));
    wb->markers.back()["duration"] = 1200;  // the cue's audio is longer
    // Writing the duration into the marker triggers nothing by itself, so the pre-roll is
    // recalculated by hand. The cue ends at 500 and lasts 1200 ms, so it starts at -700.
    wb->recalc_negative_time();
    EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, 700.0);
    // 700 ms at 44.1 samples per ms is 30870 samples; the tolerance of one leaves room for
    // rounding.
    EXPECT_NEAR(double(wb->canvas->state()._negative_time_offset_samples), 30870.0, 1.0);
    EXPECT_DOUBLE_EQ(engine->offsets.value(QStringLiteral("Click")), 700.0);
    EXPECT_DOUBLE_EQ(engine->offsets.value(QStringLiteral("Vocals")), 700.0);
    // Removing it brings the pre-roll back to the extra bars.
    wb->extra_bar_padding_ms = 250;
    select({0});
    answer = QMessageBox::Ok;
    // The new extra bars were set without a recalculation, so the 250 checked below shows that the
    // delete itself recalculates and passes the offset on to the engine.
    ASSERT_TRUE(key(Qt::Key_Delete));
    EXPECT_TRUE(wb->markers.empty());
    EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, 250.0);
    EXPECT_DOUBLE_EQ(engine->offsets.value(QStringLiteral("Vocals")), 250.0);
    // A peak-aligned count whose clip peaks 80 ms in.
    wb->extra_bar_padding_ms = 0;
    ojson one = guide("1", 0, "peak");
    one["peak_offset_ms"] = 80.0;
    // The clip's peak sits on 0, so its start lies at -80. A peak-aligned cue needs only the part
    // before its peak, not its full length.
    add(one);
    EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, 80.0);
}

TEST_F(MarkerEditsTest, AGroupDragStopsAtMinusThePreRollKeepingItsSpacing) {
    add(guide("Chorus", 500, "end"));  // pre-roll 500
    for (qint64 t : {2000, 2300, 3000}) add(guide("Verse", t));
    // The drag holds the middle marker, from 2300, and pulls it to the left edge. Going by that
    // marker alone, the one at 2000 would pass the limit. The earliest marker sets the bound
    // instead: it moves from 2000 to -500, and the same shift of -2500 takes 2300 to -200 and 3000
    // to 500.
    select({1, 2, 3});
    const CanvasState &s = wb->canvas->state();
    const double y = 300;
    const double from = selection::_marker_x(s, 2);
    test::press_at(*wb->canvas, {from, y});
    test::move_to(*wb->canvas, {from - 40, y});
    test::move_to(*wb->canvas, {timeline::HEADER_WIDTH + 1.0, y});
    test::release_at(*wb->canvas, {timeline::HEADER_WIDTH + 1.0, y});
    EXPECT_EQ(time(1), -500);
    EXPECT_EQ(time(2), -200);
    EXPECT_EQ(time(3), 500);
    EXPECT_EQ(time(0), 500);  // not selected
    EXPECT_EQ(last_step(), QStringLiteral("Move marker"));
    // One undo restores the whole group, so the drag must be recorded as a single step however
    // many move events it had.
    wb->undo();
    EXPECT_EQ(time(1), 2000);
    EXPECT_EQ(time(3), 3000);
}

TEST_F(MarkerEditsTest, NudgesStopAtThePreRollAndAStillNudgeRecordsNothing) {
    struct Case {
        qint64 chorus_at, chorus_ms, pre_roll, verse_at;
    };
    // Pre-rolls whose samples at 44.1 kHz are not a whole number of ms away.
    for (const Case c : {Case{0, 1000, 1000, -960}, {500, 1200, 700, -660}, {0, 1234, 1234, -1194}}) {
        SCOPED_TRACE(c.pre_roll);
        // Only the markers are emptied between cases; the undo history goes on, which is why steps
        // are compared with a count taken just before.
        wb->markers.clear();
        ojson chorus = guide("Chorus", c.chorus_at, "end");
        chorus["duration"] = c.chorus_ms;
        add(chorus);
        ASSERT_DOUBLE_EQ(wb->calculated_negative_padding, double(c.pre_roll));
        add(guide("Verse", c.verse_at));
        select({1});
        ASSERT_TRUE(key(Qt::Key_Left, Qt::ShiftModifier));
        EXPECT_EQ(time(1), -c.pre_roll);
        EXPECT_EQ(last_step(), QStringLiteral("Nudge 1 marker(s)"));
        const int steps = wb->undo_manager->undo_count();
        ASSERT_TRUE(key(Qt::Key_Left));
        EXPECT_EQ(time(1), -c.pre_roll);
        EXPECT_EQ(wb->undo_manager->undo_count(), steps);
        ASSERT_TRUE(key(Qt::Key_Right));
        // A plain nudge moves by 10 ms, and the limit must not hold a marker that is moving away
        // from it.
        EXPECT_EQ(time(1), 10 - c.pre_roll);
    }
}

TEST_F(MarkerEditsTest, BeatNudgeStepsByTheClickGapAndTheClickOffsetMovesTargetsAtOnce) {
    add(guide("Verse", 510));
    select({0});
    wb->marker_bar->btn_nudge_transient->setChecked(true);
    // The nearest click to 510 is 500 and the next is 1000, so the step is 500. The marker keeps
    // its 10 ms distance from the beat instead of landing on the click.
    ASSERT_TRUE(key(Qt::Key_Right));
    EXPECT_EQ(time(0), 1010);
    add(guide("Verse", 5));
    select({1});
    const int steps = wb->undo_manager->undo_count();
    ASSERT_TRUE(key(Qt::Key_Left));  // nearest click is the first
    EXPECT_EQ(time(1), 5);
    // No click lies before the first, so there is no gap to step by; the key is still taken but
    // leaves no undo step.
    EXPECT_EQ(wb->undo_manager->undo_count(), steps);
    // The click shifted by +20 ms: targets move, detection does not run again
    // (its audio is gone now, a new detection would find nothing).
    wb->_loaded_audio[QStringLiteral("Click")] = AudioSegment::from_float_interleaved(std::vector<float>(20000, 0.0f), 1000, 1, 2);
    wb->current_song->tracks[0].initial_offset_ms = 20;
    // The cached clicks are 0, 500 and 1000 without the track offset, which is added on each
    // request. A cache that held shifted times would go stale whenever the offset changed.
    EXPECT_EQ(edits->_get_click_transients(), (std::vector<qint64>{20, 520, 1020}));
    edits->_invalidate_click_transients();
    EXPECT_TRUE(edits->_get_click_transients().empty());
}

TEST_F(MarkerEditsTest, CopyAndPasteAtThePlayheadByKeys) {
    for (qint64 t : {1000, 1500, 4000}) add(guide("Verse", t));
    select({0, 1, 2});
    // The copy keeps each marker's distance from the earliest one: 0, 500 and 3000. Pasting at
    // 10000 therefore gives 10000, 10500 and 13000.
    ASSERT_TRUE(key(Qt::Key_C, Qt::ControlModifier));
    set_playhead(10000);
    ASSERT_TRUE(key(Qt::Key_V, Qt::ControlModifier));
    ASSERT_EQ(wb->markers.size(), 6u);
    EXPECT_EQ(time(3), 10000);
    EXPECT_EQ(time(4), 10500);
    EXPECT_EQ(time(5), 13000);
    // The distance belongs to the clipboard copy and must not stay behind in a pasted marker.
    EXPECT_FALSE(wb->markers[3].contains("_offset_ms"));
    // The pasted markers become the selection, so a following nudge or delete acts on them and not
    // on the originals.
    EXPECT_EQ(wb->canvas->get_selected_marker_indices(), (QSet<int>{3, 4, 5}));
    EXPECT_EQ(last_step(), QStringLiteral("Paste 3 marker(s)"));
    ASSERT_TRUE(key(Qt::Key_V, Qt::ControlModifier));
    EXPECT_EQ(wb->markers.size(), 9u);
    wb->undo();
    wb->undo();
    EXPECT_EQ(wb->markers.size(), 3u);
}

TEST_F(MarkerEditsTest, DeletingByKeyAsksAndRemovesExactlyTheSelection) {
    // The texts equal the starting indices, so the list left over shows which markers went.
    // Removing by index without allowing for the shift after each removal would leave the wrong
    // texts.
    for (int i = 0; i < 9; ++i) add(guide(QByteArray::number(i).constData(), 1000 + i * 100));
    select({7, 3, 1});
    answer = QMessageBox::Cancel;
    ASSERT_TRUE(key(Qt::Key_Delete));
    EXPECT_EQ(wb->markers.size(), 9u);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, QStringLiteral("Delete Markers"));
    EXPECT_EQ(boxes.back().text, QStringLiteral("Delete 3 selected marker(s)?"));
    select({7, 3, 1});
    answer = QMessageBox::Ok;
    ASSERT_TRUE(key(Qt::Key_Delete));
    QStringList left;
    for (const ojson &m : wb->markers) left << json_str(m, "text");
    EXPECT_EQ(left, (QStringList{"0", "2", "4", "5", "6", "8"}));
    EXPECT_EQ(last_step(), QStringLiteral("Delete 3 marker(s)"));
    wb->undo();
    EXPECT_EQ(wb->markers.size(), 9u);
}

TEST_F(MarkerEditsTest, CountSequencesLayOnClicksUntilTheyRunOut) {
    set_click({0, 500, 1000, 1500});
    // 980 is nearest to 1000, and only 1000 and 1500 remain from there. The request for four is
    // cut to two cues, while the undo text still names the full count.
    set_playhead(980);  // nearest the second-to-last click
    emit wb->marker_bar->add_count_sequence_requested(4);
    QStringList texts;
    for (const ojson &m : wb->markers) texts << json_str(m, "text") + "@" + QString::number(json_int(m, "time_ms"));
    EXPECT_EQ(texts, (QStringList{"1@1000", "2@1500"}));
    EXPECT_EQ(json_str(wb->markers[0], "alignment"), QStringLiteral("peak"));
    EXPECT_EQ(last_step(), QStringLiteral("Add count sequence 1-4"));
    // Without a click: one "4" at the playhead.
    wb->_loaded_audio.remove(QStringLiteral("Click"));
    set_playhead(2222);
    emit wb->canvas->add_count_sequence_requested(4);
    EXPECT_EQ(json_str(wb->markers.back(), "text"), QStringLiteral("4"));
    EXPECT_EQ(time(2), 2222);
}

TEST_F(MarkerEditsTest, SectionMarkersSkipTheFirstSecondAndFollowTheVocal) {
    // The first-second rule looks at the time before the vocal's offset is added: the intro at 800
    // is skipped although 800 + 250 = 1050 is past one second. The chorus lands at 12000 + 250 =
    // 12250.
    wb->current_song->tracks[1].initial_offset_ms = 250;
    const int added = edits->apply_section_markers({{{"name", "Intro"}, {"timestamp_ms", 800}},
                                                    {{"name", "Chorus"}, {"timestamp_ms", 12000}}});
    EXPECT_EQ(added, 1);
    ASSERT_EQ(wb->markers.size(), 1u);
    EXPECT_EQ(time(0), 12250);
    EXPECT_EQ(json_str(wb->markers[0], "alignment"), QStringLiteral("end"));
    EXPECT_EQ(last_step(), QStringLiteral("Section markers (1)"));
    // An empty list is valid input and adds nothing.
    EXPECT_EQ(edits->apply_section_markers({}), 0);
}

TEST_F(MarkerEditsTest, ClearingAsksOnceAndUndoBringsEverythingBack) {
    add(guide("Verse", 100));
    add(guide("1", 200));
    ojson pedal = {{"text", "3"}, {"time_ms", 300}, {"type", "pedal"}, {"value", 3}, {"alignment", "start"}};
    add(pedal);
    ojson device = {{"text", "Boost"}, {"time_ms", 400}, {"type", "device"}, {"profile", "generic_midi"}, {"alignment", "start"}};
    add(device);
    answer = QMessageBox::Ok;
    wb->marker_bar->action_clear_all_markers->trigger();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, QStringLiteral("Clear All Markers"));
    EXPECT_EQ(boxes.back().text, QStringLiteral("Clear all 4 markers?\n  2 guide + 1 pedal"));
    EXPECT_TRUE(wb->markers.empty());
    EXPECT_TRUE(wb->current_song->guide_markers.empty());
    EXPECT_EQ(last_step(), QStringLiteral("Clear all markers"));
    wb->undo();
    EXPECT_EQ(wb->markers.size(), 4u);
    // Only preset cues: nothing to clear among the custom ones.
    wb->markers.erase(wb->markers.begin() + 2, wb->markers.end());
    const size_t asked = boxes.size();
    wb->marker_bar->action_clear_custom_guides->trigger();
    // With nothing to clear the user gets a toast and no question, so the number of boxes stays
    // the same.
    EXPECT_EQ(boxes.size(), asked);
    EXPECT_TRUE(toasts().contains(QStringLiteral("Nothing to clear | There are no custom guide markers.")));
    // Cancel changes nothing.
    answer = QMessageBox::Cancel;
    const int steps = wb->undo_manager->undo_count();
    wb->marker_bar->action_clear_preset_guides->trigger();
    EXPECT_EQ(wb->markers.size(), 2u);
    EXPECT_EQ(wb->undo_manager->undo_count(), steps);
    // Generic MIDI is clearable without any device profile.
    add(device);
    answer = QMessageBox::Ok;
    emit wb->marker_bar->clear_device_markers_requested(QStringLiteral("generic_midi"), QStringLiteral("Generic MIDI"));
    EXPECT_EQ(boxes.back().text, QStringLiteral("Clear 1 Generic MIDI marker(s)?"));
    // The two guide cues stay: clearing by device profile takes just the markers of that profile.
    EXPECT_EQ(wb->markers.size(), 2u);
}

TEST_F(MarkerEditsTest, TogglesAreStoredAndReachTheCanvas) {
    EXPECT_EQ(edits->_editor_mode, wb->marker_bar->_editor_mode);  // taken at wiring
    // The button is flipped instead of set to a fixed value because Qt emits toggled only on a
    // real change; setting the state it already has would test nothing.
    wb->marker_bar->btn_show_others->setChecked(!wb->marker_bar->btn_show_others->isChecked());
    EXPECT_EQ(wb->canvas->get_show_other_markers(), wb->marker_bar->btn_show_others->isChecked());
    EXPECT_EQ(QSettings().value(QStringLiteral("wb_show_other_markers")).toBool(), wb->marker_bar->btn_show_others->isChecked());
    wb->marker_bar->btn_nudge_transient->setChecked(true);
    EXPECT_TRUE(wb->canvas->state()._nudge_transient_mode);
    EXPECT_TRUE(QSettings().value(QStringLiteral("wb_nudge_transient")).toBool());
    wb->marker_bar->chk_return_to_start->setChecked(true);
    wb->marker_bar->chk_loop_playback->setChecked(true);
    EXPECT_TRUE(wb->_return_to_start);
    EXPECT_TRUE(wb->_loop_playback);
    EXPECT_TRUE(QSettings().value(QStringLiteral("wb_loop_playback")).toBool());
}

} // namespace
} // namespace qv

namespace qv {
namespace {

// A cue made for a marker that was deleted meanwhile lands nowhere, even
// though another marker now sits at its old index; the key is never saved.
TEST_F(MarkerEditsTest, ALateCueFindsItsMarkerByKeyOrIsDropped) {
    add(guide("Verse", 1000));
    add(guide("Chorus", 2000));
    add(guide("Bridge", 3000));
    // Keys are taken before the delete, as a cue request would hold them while its audio is being
    // made; indices would shift in the meantime.
    const quint64 chorus = edits->marker_key_at(1);
    const quint64 bridge = edits->marker_key_at(2);
    select({1});
    answer = QMessageBox::Ok;
    ASSERT_TRUE(key(Qt::Key_Delete));
    ASSERT_EQ(json_str(wb->markers[1], "text"), QStringLiteral("Bridge"));
    EXPECT_FALSE(edits->_on_cue_generated(chorus, QStringLiteral("/cues/chorus.mp3"), 900, true));
    EXPECT_EQ(json_str(wb->markers[1], "file"), QString());
    EXPECT_TRUE(edits->_on_cue_generated(bridge, QStringLiteral("/cues/bridge.mp3"), 1100, true));
    EXPECT_EQ(json_str(wb->markers[1], "file"), QStringLiteral("/cues/bridge.mp3"));
    EXPECT_EQ(json_int(wb->markers[1], "duration"), 1100);
    // Undo brings the deleted marker back with its key: the cue finds it.
    wb->undo();
    EXPECT_TRUE(edits->_on_cue_generated(chorus, QStringLiteral("/cues/chorus.mp3"), 900, true));
    // Pasted copies get keys of their own.
    select({0});
    ASSERT_TRUE(key(Qt::Key_C, Qt::ControlModifier));
    ASSERT_TRUE(key(Qt::Key_V, Qt::ControlModifier));
    // The copy was appended after the three restored markers, so it sits at index 3. If it shared
    // its source's key, a late cue could not tell the two apart.
    EXPECT_NE(edits->marker_key_at(3), edits->marker_key_at(0));
    for (const GuideMarker &g : wb->current_song->guide_markers) EXPECT_FALSE(g.extra.contains("_key"));
}

} // namespace
} // namespace qv

#include "gui/theme/theme.h"
#include "support/pixels.h"

#include <QApplication>
#include <QComboBox>

namespace qv {
namespace {

// The workbench with a guide cue, a count and a device command: in guide
// mode the cues are drawn in their colour and the device marker not at all;
// in the Generic MIDI mode with Show All the device marker takes its colour
// and the cues stay, greyed.
TEST_F(MarkerEditsTest, MarkersAsDrawnInGuideModeAndInDeviceModeWithShowAll) {
    add(guide("Verse", 2000, "end"));
    add(guide("1", 4000, "peak"));
    ojson device = {{"text", "Boost"}, {"time_ms", 3000}, {"type", "device"}, {"alignment", "start"},
                    {"profile", "generic"}};
    add(device);
    // The fixture assigned current_song directly, so the overlay for an empty workbench is
    // refreshed by hand before pixels are counted.
    wb->_update_empty_overlay_visibility();
    QApplication::processEvents();
    // Gives a strip three pixels wide around the marker's line, in window coordinates because the
    // whole window is grabbed. It leaves out 30 pixels at the top and bottom. The position is
    // worked out anew on each call, so it follows the canvas state.
    const auto column = [&](int i) {
        const QPoint at = wb->canvas->mapTo(wb.get(), QPoint(int(selection::_marker_x(wb->canvas->state(), i)), 0));
        return QRect(at.x() - 1, at.y() + 30, 3, wb->canvas->height() - 60);
    };
    const QColor guide_colour(QString::fromLatin1(Colors::MARKER_GUIDE));
    const QColor device_colour(QString::fromLatin1(Colors::ACCENT_PRIMARY));
    const QColor grey(110, 110, 110);
    // Half the strip's height: a line one pixel wide passes even if something covers part of it,
    // while a few stray pixels of the same colour do not.
    const int tall = (wb->canvas->height() - 60) / 2;

    const QImage g = test::grab_window(wb.get(), QStringLiteral("workbench_markers_guide.png"));
    EXPECT_GT(test::count_near(g, column(0), guide_colour, 10), tall);
    EXPECT_GT(test::count_near(g, column(1), guide_colour, 10), tall);
    EXPECT_LT(test::count_near(g, column(2), device_colour, 10), 10);
    EXPECT_TRUE(test::clipped_controls(wb.get()).isEmpty());

    QComboBox *modes = wb->marker_bar->combo_mode;
    modes->setCurrentIndex(modes->count() - 1);  // Generic MIDI, always last
    ASSERT_EQ(wb->canvas->get_editor_mode(), QStringLiteral("pedal"));
    wb->marker_bar->btn_show_others->setChecked(true);
    QApplication::processEvents();
    const QImage p = test::grab_window(wb.get(), QStringLiteral("workbench_markers_pedal.png"));
    EXPECT_GT(test::count_near(p, column(2), device_colour, 10), tall);
    EXPECT_GT(test::count_near(p, column(0), grey, 10), tall);
    EXPECT_LT(test::count_near(p, column(0), guide_colour, 10), 10);
    EXPECT_EQ(QSettings().value(QStringLiteral("wb_editor_mode")).toString(), QStringLiteral("pedal"));
    EXPECT_TRUE(test::clipped_controls(wb.get()).isEmpty());
}

} // namespace
} // namespace qv

#include <QInputDialog>

namespace qv {
namespace {

TEST_F(MarkerEditsTest, RetextingTakesTheAlignmentOfTheNewTextAsOneStep) {
    ojson verse = guide("Verse", 1000, "end");
    verse["file"] = "/cues/verse.mp3";
    verse["peak_offset_ms"] = 12.0;
    add(verse);
    add(guide("Solo", 2000, "end"));
    // The handler is queued before the signal is emitted, because the dialog opens and is answered
    // while the emit is still running. The text is captured by value since the handler outlives
    // this call.
    const auto answer_with = [this](const QString &text) {
        dialog_handlers.push_back([text](QDialog &d) {
            auto &input = static_cast<QInputDialog &>(d);
            input.setTextValue(text);
            input.accept();
        });
    };
    answer_with(QStringLiteral("  4 "));
    emit wb->canvas->marker_action_multi(QStringLiteral("edit"), {0});
    const ojson &m = wb->markers[0];
    EXPECT_EQ(json_str(m, "text"), QStringLiteral("4"));
    EXPECT_EQ(json_str(m, "alignment"), QStringLiteral("peak"));
    EXPECT_FALSE(json_bool(m, "is_end_aligned"));
    // The old audio speaks "Verse", so its file and peak offset must go with the text; a kept
    // offset of 12 ms would align the new cue by the wrong clip. The spaces around the 4 are
    // trimmed before the alignment is chosen.
    EXPECT_EQ(json_str(m, "file"), QString());
    EXPECT_FALSE(m.contains("peak_offset_ms"));
    EXPECT_EQ(last_step(), QString::fromUtf8("Edit marker 'Verse' \u2192 '4'"));
    const int steps = wb->undo_manager->undo_count();
    answer_with(QStringLiteral("   "));  // blank changes nothing
    emit wb->canvas->marker_action_multi(QStringLiteral("edit"), {0});
    EXPECT_EQ(wb->undo_manager->undo_count(), steps);
    answer_with(QStringLiteral("Bridge"));
    // One queued answer serves both markers, and one undo brings back both. The first marker also
    // returns from "peak" to "end", because its text is a word again.
    emit wb->canvas->marker_action_multi(QStringLiteral("edit"), {1, 0});
    EXPECT_EQ(json_str(wb->markers[0], "text"), QStringLiteral("Bridge"));
    EXPECT_EQ(json_str(wb->markers[0], "alignment"), QStringLiteral("end"));
    EXPECT_EQ(json_str(wb->markers[1], "text"), QStringLiteral("Bridge"));
    EXPECT_EQ(last_step(), QString::fromUtf8("Edit 2 markers \u2192 'Bridge'"));
    wb->undo();
    EXPECT_EQ(json_str(wb->markers[1], "text"), QStringLiteral("Solo"));
}

} // namespace
} // namespace qv
