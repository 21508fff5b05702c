/*
 * Checks the alignment of click tracks to drums on synthetic beat patterns whose true distance is
 * known. Each test places bursts at chosen times, runs the aligner on the loaded audio, and reads
 * the outcome from the track offsets, the undo stack and the message shown. The envelope behind
 * the comparison is tested on its own for its time scale. Audio, song model and canvas are linked
 * by the track id, so a track has to be registered in all three.
 */
#include "core/app/shortcuts.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_align.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_widget.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Bursts of 200 samples at `first_ms` and then every `beat_ms`, 12 s long.
AudioSegment beats(double first_ms, double beat_ms = 500.0, float level = 0.7f) {
    // Mono samples at 44.1 per millisecond, so a burst at 1037 ms starts at sample 45732. Stopping
    // before 11500 ms keeps the last burst's 200 samples well inside the 12 s buffer.
    std::vector<float> s(size_t(44100 * 12), 0.0f);
    for (double t = first_ms; t < 11500; t += beat_ms) {
        const size_t at = size_t(std::llround(t * 44.1));
        for (size_t i = 0; i < 200; ++i) s[at + i] = level * float(200 - i) / 200.0f;
    }
    return AudioSegment::from_float_interleaved(s, 44100, 1, 2);
}

class ClickAlignTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
        wb->current_song = SongModel(QStringLiteral("Song"));
    }
    void TearDown() override {
        // The pointer is null when creation failed in `SetUp`. Background work has to end before
        // the workbench it may report to is destroyed.
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    QString add(const char *file, TrackRole role, const AudioSegment &audio) {
        TrackModel t(QString::fromLatin1(file), QString::fromLatin1(file), role, 0);
        t.duration_ms = audio.length_ms();
        wb->current_song->tracks.push_back(t);
        wb->_loaded_audio[t.id] = audio;
        wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(4410));
        return t.id;
    }
    // The reference points into the song's vector, so it must not be kept across a later `add`. An
    // unknown id throws and ends the test with an error.
    TrackModel &track(const QString &id) {
        for (TrackModel &t : wb->current_song->tracks)
            if (t.id == id) return t;
        throw std::runtime_error("no track");
    }
    WorkbenchAlign &align() { return *wb->align_edits; }

    std::unique_ptr<WorkbenchWidget> wb;
};

TEST(OnsetEnvelopeTest, FramesAreTrueMillisecondsAtOneRate) {
    const auto [env, step] = WorkbenchAlign::_onset_envelope(beats(1000));
    // A frame is 88 samples at 44.1 kHz, about 1.995 ms. Rounding it to 2 ms would put an onset at
    // 10 s about 23 ms off.
    EXPECT_NEAR(step, 88.0 / 44100.0 * 1000.0, 1e-9);
    ASSERT_FALSE(env.empty());
    EXPECT_DOUBLE_EQ(*std::max_element(env.begin(), env.end()), 1.0);
    // The first onset rises in the frame holding 1000 ms.
    const size_t first = size_t(std::find_if(env.begin(), env.end(), [](double v) { return v > 0.5; }) - env.begin());
    // 1000 ms divided by 1.995 is about 501.1, so the onset shows in frame 501, and one frame of
    // tolerance is allowed.
    EXPECT_NEAR(double(first) * step, 1000.0, step);
    // A 22.05 kHz copy gives the same frames.
    const auto [half, half_step] = WorkbenchAlign::_onset_envelope(beats(1000).set_frame_rate(22050));
    EXPECT_DOUBLE_EQ(half_step, step);
    EXPECT_NEAR(double(half.size()), double(env.size()), 1.0);
    // Shorter than three hops: nothing to correlate.
    EXPECT_TRUE(WorkbenchAlign::_onset_envelope(AudioSegment::silent(5)).first.empty());
}

TEST_F(ClickAlignTest, AClick37MsLateMovesEarlierAsOneStepWithItsCorrection) {
    const QString drums = add("Drums.wav", TrackRole::DRUMS, beats(1000));
    const QString click = add("Click.wav", TrackRole::CLICK, beats(1037));
    // A correction of 5 ms made earlier must be added to, not overwritten: 5 - 37 gives -32, while
    // the offset goes from 0 to -37.
    track(click).click_align_adjust_ms = 5;
    align()._align_click_to_drums();
    EXPECT_EQ(track(click).initial_offset_ms, -37);
    EXPECT_EQ(track(click).click_align_adjust_ms, -32);
    EXPECT_EQ(track(drums).initial_offset_ms, 0);
    ASSERT_EQ(wb->undo_manager->undo_count(), 1);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Align Click.wav -37 ms"));
    EXPECT_EQ(toasts().last(), QStringLiteral("Aligned | Onto Drums.wav: Click.wav -37 ms."));
    // One undo has to bring back both values, or a later re-alignment would use a correction that
    // no longer fits the offset.
    wb->undo();
    EXPECT_EQ(track(click).initial_offset_ms, 0);
    EXPECT_EQ(track(click).click_align_adjust_ms, 5);
}

TEST_F(ClickAlignTest, A1MsCorrectionCountsAsAligned) {
    add("Drums.wav", TrackRole::DRUMS, beats(1000));
    add("Click.wav", TrackRole::CLICK, beats(1001));
    align()._align_click_to_drums();
    // A shift of 1 ms is below the envelope's frame of about 2 ms. It makes no undo step, and the
    // result is reported in a box.
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, QStringLiteral("Already aligned to Drums.wav: Click.wav."));
}

TEST_F(ClickAlignTest, MixedOutcomesGiveOneToast) {
    const QString drums = add("Drums.wav", TrackRole::DRUMS, beats(1000));
    const QString click = add("Click.wav", TrackRole::CLICK, beats(1037));
    const QString guide = add("Guide Click.wav", TrackRole::OTHER, beats(1000));
    const QString vox = add("Vox.wav", TrackRole::VOCALS, AudioSegment::silent(12000));
    // Counting from here shows that three outcomes share one message: the click moves, the guide
    // already fits and the silent vocal gives no beat.
    const int before = int(toasts().size());
    align()._run_alignment({click, guide, vox}, drums);
    ASSERT_EQ(int(toasts().size()), before + 1);
    EXPECT_EQ(toasts().last(), QStringLiteral("Aligned | Onto Drums.wav: Click.wav -37 ms. 1 already aligned. "
                                              "Couldn't lock: Vox.wav."));
    EXPECT_TRUE(boxes.empty());
    // Only the stem that moved is named in the undo step.
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Align Click.wav -37 ms"));
}

TEST_F(ClickAlignTest, WithoutAClickAnywhereAVocalHasNoReadableBeat) {
    const QString drums = add("Drums.wav", TrackRole::DRUMS, beats(1000));
    const QString vox = add("Vox.wav", TrackRole::VOCALS, AudioSegment::silent(12000));
    align()._run_alignment({vox}, drums);
    ASSERT_FALSE(boxes.empty());
    EXPECT_TRUE(boxes.back().text.startsWith(QStringLiteral("Couldn't lock onto Drums.wav:\n\n  Vox.wav - no readable beat\n\n")));
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
    // Without a drums track the button says what it needs.
    wb->current_song->tracks.erase(wb->current_song->tracks.begin());
    align()._align_click_to_drums();
    EXPECT_EQ(boxes.back().text, QStringLiteral("Need both a click track and a drums track to snap.\n\nShift+click Align "
                                                "Click to choose the tracks yourself."));
}

} // namespace
} // namespace qv
