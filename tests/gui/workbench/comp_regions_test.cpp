/*
 * Checks how comp regions become audio and engine state. One test renders region lists straight
 * into a backing segment; the others drive the comp handlers of a workbench that runs on a fake
 * engine, timers and clock. A handler call changes the song model, and the tests then compare the
 * model with what the canvas and the fake engine hold. In keep mode the regions sound from a
 * second engine track, named by the stem id plus "_bt", while the main stem is held silent; in
 * mute mode the stem's own audio is replaced and no second track exists.
 */
#include "core/app/shortcuts.h"
#include "core/export/audio_processor.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_comp.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_widget.h"

#include <QSettings>

#include <cstring>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A steady tone-free level: every sample at half scale, so a fade shows as a
// smaller first sample of a region.
AudioSegment level(qint64 ms, float value = 0.5f) {
    // Mono, so the vector length is the frame count: 1000 ms gives 44100 values. The integer
    // division drops a partial frame.
    return AudioSegment::from_float_interleaved(std::vector<float>(size_t(ms * 44100 / 1000), value), 44100, 1, 2);
}

bool same_samples(const AudioSegment &a, const AudioSegment &b) {
    // The sizes must be compared first, because memcmp reads a.byte_size() bytes from both
    // buffers.
    return a.byte_size() == b.byte_size() && a.frame_rate() == b.frame_rate() && a.channels() == b.channels() &&
           std::memcmp(a.raw_data(), b.raw_data(), a.byte_size()) == 0;
}

// The fade limit applies to a region's length after clamping. {980, 1500} is nominally 520 ms
// long, but only 20 ms of it lie inside the 1000 ms source, so it is cut without a fade. The 40
// and 41 ms cases pin the limit from both sides.
TEST(BackingAudioTest, RegionsOver40MsAreFadedAndOthersCutAsTheyAre) {
    const AudioSegment source = level(1000);
    // Read back from the source rather than computed from 0.5, so rounding in the float conversion
    // cannot upset the exact comparison below.
    const int full = source.sample(0, 0);
    struct Case {
        const char *name;
        CompRegion region;
        // Start time times 44.1 frames per ms: 100 ms gives 4410 and 980 ms gives 43218.
        int64_t first_frame;   // the region's first frame in the output
        bool faded;
    };
    const Case cases[] = {
        {"exactly 40 ms", {100, 140}, 4410, false},
        {"41 ms", {100, 141}, 4410, true},
        {"past the end, clamped", {980, 1500}, 43218, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AudioSegment out = WorkbenchComp::build_backing_audio(source, {c.region});
        // The output keeps the source's full length, so regions stay at their own times instead of
        // being joined together.
        EXPECT_EQ(out.length_ms(), 1000);
        EXPECT_EQ(out.sample(c.first_frame - 1, 0), 0);  // silence before the region
        if (c.faded) { EXPECT_LT(std::abs(out.sample(c.first_frame, 0)), full / 10); }
        else EXPECT_EQ(out.sample(c.first_frame, 0), full);
    }
    // A region whose end is at or before its start adds nothing.
    const AudioSegment none = WorkbenchComp::build_backing_audio(source, {{500, 500}, {700, 600}});
    EXPECT_EQ(none.max_abs(), 0);
}

// Opens a workbench holding stem A (index 0, guitar) and stem K (index 1, click), each 1000 ms
// long. No project is loaded from disk: SetUp fills the song model, the loaded audio, the canvas
// and the engine by hand, and the ids must match in all four because the handlers look stems up by
// id.
class CompRegionsTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        // A failed ASSERT inside the helper returns from the helper alone. This wrapper ends SetUp
        // as well, before wb and engine are dereferenced.
        ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers, clock));
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = path(QStringLiteral("song"));
        for (const char *id : {"A", "K"}) {
            TrackModel t(QStringLiteral("%1.wav").arg(id), QStringLiteral("%1.wav").arg(id),
                         id[0] == 'K' ? TrackRole::CLICK : TrackRole::GUITAR, 0);
            t.id = QString::fromLatin1(id);
            t.duration_ms = 1000;
            song.tracks.push_back(t);
            wb->_loaded_audio[t.id] = level(1000);
            wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(44100));
            EXPECT_TRUE(engine->add_track(t, wb->_loaded_audio[t.id]));
        }
        // The workbench gets its own copy, so later changes must go through track(), not through
        // the local song.
        wb->current_song = song;
    }
    void TearDown() override {
        // Background work is drained before the workbench is destroyed. wb can be null here, since
        // gtest calls TearDown even when SetUp failed.
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    TrackModel &track(int i) { return wb->current_song->tracks[size_t(i)]; }
    WorkbenchComp &comp() { return *wb->comp_edits; }
    bool in_engine(const QString &id) const {
        // The list is fetched once, so that begin() and end() belong to the same container.
        const auto ids = engine->track_ids();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // An id without an entry gives a default-constructed state instead of a failure, so
    // in_engine() is the check for presence.
    StemLiveState live(const QString &id) const { return engine->live.value(id); }

    std::unique_ptr<WorkbenchWidget> wb;
    test::FakePlaybackEngine *engine = nullptr;
};

// Switching comp off and clearing the regions form a single undo step: one undo brings back the
// region, the sub-track and the silenced main stem together.
TEST_F(CompRegionsTest, TurningCompOffClearsTheRegionsAndUndoRebuildsTheSubTrack) {
    comp()._on_track_comp_toggled(QStringLiteral("A"), true, QStringLiteral("keep"));
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Comp on (keep)"));
    // Keep without regions: no sub-track, the main stem held silent.
    EXPECT_FALSE(in_engine(QStringLiteral("A_bt")));
    EXPECT_TRUE(live(QStringLiteral("A")).comp_muted);

    comp()._on_track_comp_regions_changed(QStringLiteral("A"), {{100, 300}});
    EXPECT_TRUE(in_engine(QStringLiteral("A_bt")));
    EXPECT_EQ(wb->canvas->state()._tracks[0]->comp_regions.size(), 1u);
    // The model keeps regions in milliseconds and the canvas in samples: 100 ms at 44100 Hz is
    // sample 4410.
    EXPECT_EQ(wb->canvas->state()._tracks[0]->comp_regions[0].start_sample, 4410);

    comp()._on_track_comp_toggled(QStringLiteral("A"), false, QStringLiteral("keep"));
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Comp off"));
    EXPECT_TRUE(track(0).comp_regions.empty());
    EXPECT_FALSE(in_engine(QStringLiteral("A_bt")));
    EXPECT_FALSE(live(QStringLiteral("A")).comp_muted);

    wb->undo();
    ASSERT_EQ(track(0).comp_regions.size(), 1u);
    EXPECT_EQ(track(0).comp_regions[0].end_ms, 300);
    EXPECT_TRUE(in_engine(QStringLiteral("A_bt")));
    EXPECT_TRUE(live(QStringLiteral("A")).comp_muted);
}

// The second region edit replaces the sub-track's audio, which must not reset its mixer state. It
// also joins the first edit's undo step, although a mute toggle and 500 ms on the fake clock lie
// between them.
TEST_F(CompRegionsTest, RegionDragsMergeIntoOneStepAndARebuildKeepsTheSubLaneState) {
    comp()._on_track_comp_toggled(QStringLiteral("A"), true, QStringLiteral("keep"));
    comp()._on_track_comp_regions_changed(QStringLiteral("A"), {{100, 300}});
    comp()._on_track_bt_mute_toggled(QStringLiteral("A"), true);
    // These values are unlike the usual defaults, so a sub-track rebuilt with fresh settings would
    // fail the checks below.
    engine->set_track_state(QStringLiteral("A_bt"), true, false, 0.5, -0.25);
    clock->advance_ms(500);
    comp()._on_track_comp_regions_changed(QStringLiteral("A"), {{100, 400}});
    EXPECT_TRUE(live(QStringLiteral("A_bt")).mute);
    EXPECT_DOUBLE_EQ(live(QStringLiteral("A_bt")).volume, 0.5);
    EXPECT_DOUBLE_EQ(live(QStringLiteral("A_bt")).pan, -0.25);
    // The sub-lane mute toggle adds no step of its own, or the count would be 3.
    EXPECT_EQ(wb->undo_manager->undo_count(), 2);  // comp on, one region step
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Edit comp regions"));
    wb->undo();
    // Undo goes back to before the first drag, not to the {100, 300} in between.
    EXPECT_TRUE(track(0).comp_regions.empty());
}

TEST_F(CompRegionsTest, ASwapKeepsAMutedPannedStemSoAtItsPlace) {
    track(0).mute = true;
    track(0).pan = 0.75;
    track(0).initial_offset_ms = 250;
    // The model fields were written directly, so the mixer has to be updated by hand before the
    // swap.
    wb->update_mixer_state();
    comp()._update_track_audio(QStringLiteral("A"), level(1500));
    EXPECT_TRUE(live(QStringLiteral("A")).mute);
    EXPECT_DOUBLE_EQ(live(QStringLiteral("A")).pan, 0.75);
    EXPECT_DOUBLE_EQ(engine->offsets.value(QStringLiteral("A")), 250.0);
    // The swap also moves the model's length from 1000 ms to that of the new audio.
    EXPECT_EQ(track(0).duration_ms, 1500);
}

// Region times refer to the audio the user sees, so the silence must be cut into the version with
// double time already applied. The engine must then not apply that edit a second time.
TEST_F(CompRegionsTest, MuteModeOnADoubleTimeClickIsSilencedFromTheDisplayedAudioOnce) {
    // A click of four ticks, shown with double time applied.
    std::vector<float> ticks(size_t(44100 * 2), 0.0f);
    // Ticks start every 500 ms and last 200 samples. The integer conversion is exact here: 500 *
    // 441 / 10 is sample 22050.
    for (int ms = 0; ms < 2000; ms += 500)
        for (int i = 0; i < 200; ++i) ticks[size_t(ms * 441 / 10 + i)] = 0.7f;
    const AudioSegment unedited = AudioSegment::from_float_interleaved(ticks, 44100, 1, 2);
    const AudioSegment shown = AudioProcessor::_apply_double_time(unedited, true);
    track(1).double_time = true;
    // Replaces the fixture's level audio for K. The unedited and the displayed version are kept in
    // separate maps, and the handler has to choose the right one for each mode.
    wb->_original_audio[QStringLiteral("K")] = unedited;
    wb->_loaded_audio[QStringLiteral("K")] = shown;
    comp()._on_track_comp_toggled(QStringLiteral("K"), true, QStringLiteral("mute"));
    comp()._on_track_comp_regions_changed(QStringLiteral("K"), {{700, 1300}});
    const AudioSegment expected = build_comp_muted_audio(shown, {{700, 1300}});
    // Checked first because value() would hand back an empty segment for a missing key.
    ASSERT_TRUE(engine->segments.contains(QStringLiteral("K")));
    EXPECT_TRUE(same_samples(engine->segments.value(QStringLiteral("K")), expected));
    EXPECT_FALSE(engine->extra_bar_applied.value(QStringLiteral("K")));
    EXPECT_FALSE(in_engine(QStringLiteral("K_bt")));
    // Comp off hands the engine the unedited stem to edit itself.
    comp()._on_track_comp_toggled(QStringLiteral("K"), false, QStringLiteral("mute"));
    EXPECT_TRUE(same_samples(engine->segments.value(QStringLiteral("K")), unedited));
    EXPECT_TRUE(engine->extra_bar_applied.value(QStringLiteral("K")));
}

// While the cut preview is loaded, the engine plays baked audio, so comp edits and audio swaps
// must not add or remove stems there. The model still has to follow.
TEST_F(CompRegionsTest, WithTheCutPreviewLoadedAStemSwapIsLeftToTheRebake) {
    wb->_cuts_applied_to_mixer = true;
    // Remembers how many calls the setup made, so that only calls from the handlers below are
    // examined.
    const int calls = int(engine->calls().size());
    comp()._on_track_comp_toggled(QStringLiteral("A"), true, QStringLiteral("mute"));
    comp()._on_track_comp_regions_changed(QStringLiteral("A"), {{100, 300}});
    comp()._update_track_audio(QStringLiteral("K"), level(1200));
    for (const QString &c : engine->calls().mid(calls)) {
        EXPECT_FALSE(c.startsWith(QStringLiteral("add_track"))) << c.toStdString();
        EXPECT_FALSE(c.startsWith(QStringLiteral("remove_track"))) << c.toStdString();
    }
    EXPECT_EQ(track(1).duration_ms, 1200);
    // Cleared so that TearDown closes the workbench in the state the fixture built.
    wb->_cuts_applied_to_mixer = false;
}

} // namespace
} // namespace qv
