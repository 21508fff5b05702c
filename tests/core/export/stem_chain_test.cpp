/*
 * Checks how one stem becomes export segments, and how staged files get their names. The chain
 * tests hand synthetic audio to a local helper that installs the song's cuts on an AudioProcessor
 * and then renders the track, so track edits and song cuts meet in a single call. Results are
 * compared with slices of the source, with sample values at chosen positions, or with lengths. The
 * naming tests at the end work on plain strings and need no processor.
 */
#include "core/export/audio_processor.h"
#include "core/export/staging_files.h"
#include "export_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::dc_audio;
using test::ramp_audio;
using test::samples_of;

AudioSegment join(std::initializer_list<AudioSegment> parts) {
    return AudioSegment::concatenate(std::vector<AudioSegment>(parts));
}

// Times are in user time, before the pre-roll is added: cut(1000, 1500) under a 500 ms pre-roll
// removes 1500 to 2000 ms of the placed stem.
SongCut cut(qint64 start, qint64 end) {
    SongCut c;
    c.start_ms = start;
    c.end_ms = end;
    return c;
}

TrackModel stem(TrackRole role = TrackRole::OTHER) {
    return TrackModel(QStringLiteral("/src/stem.wav"), QStringLiteral("stem.wav"), role, 0);
}

// The song whose cut context a render installs; seam crossfades off so the
// expected audio is plain slices.
SongModel song_with_cuts(std::vector<SongCut> cuts) {
    SongModel song("Song");
    song.crossfade_ms = 0;
    song.song_cuts = std::move(cuts);
    return song;
}

// The cut context has to be installed before the segments are rendered, and both calls must get
// the same pre-roll and ratio or the cuts would land elsewhere. A failed render is recorded as a
// test failure and gives an empty vector, so callers assert the size before they index.
std::vector<StemSegment> render(AudioProcessor &p, const SongModel &song, const TrackModel &track,
                                const AudioSegment &audio, qint64 pre_roll, double ratio = 1.0) {
    p.set_cut_context(p._build_cut_context(song, pre_roll, ratio));
    auto segments = p._render_stem_segments(track, audio, pre_roll, ratio);
    EXPECT_TRUE(segments.ok()) << segments.error().toStdString();
    return segments.ok() ? segments.value() : std::vector<StemSegment>{};
}

TEST(StemChain, UneditedStemIsOnlyPlacedAndCutSampleForSample) {
    const AudioSegment src = ramp_audio(3000);
    const auto r = [&](qint64 a, qint64 b) { return src.slice_ms(a, b); };
    const auto silence = [&](qint64 ms) { return src.silence_like(ms); };
    struct Case {
        const char *name;
        qint64 pre_roll;
        // Added to the pre-roll to place the stem. With 100 and -300 it starts at -200 ms, so the
        // first 200 ms of the source are lost.
        qint64 offset;
        // Cuts apply to the placed output. In the last case cut(0, 500) removes output 100 to 600
        // ms; the output begins at source 200 ms, so source 300 to 800 ms goes and 200 to 300 ms
        // stays in front.
        std::vector<SongCut> cuts;
        AudioSegment expected;
    } cases[] = {
        {"pre-roll pads", 500, 0, {}, join({silence(500), src})},
        {"cut at user time plus pre-roll", 500, 0, {cut(1000, 1500)},
         join({silence(500), r(0, 1000), r(1500, 3000)})},
        {"negative placement trims the head", 100, -300, {}, r(200, 3000)},
        {"trimmed head and a cut", 100, -300, {cut(0, 500)}, join({r(200, 300), r(800, 3000)})},
    };
    // One processor serves all the cases, so a cut context or cached audio left over from an
    // earlier case would show up as wrong samples.
    AudioProcessor p = AudioProcessor::for_preview();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TrackModel track = stem();
        track.initial_offset_ms = c.offset;
        const auto segments = render(p, song_with_cuts(c.cuts), track, src, c.pre_roll);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].kind, "main");
        EXPECT_EQ(segments[0].suffix, "");
        EXPECT_EQ(samples_of(segments[0].audio), samples_of(c.expected));
    }
}

TEST(StemChain, ExtraBarRepeatsTheFirstBarAfterTheLeadIn) {
    const AudioSegment src = ramp_audio(3000);
    TrackModel track = stem(TrackRole::CLICK);
    // A 1000 ms bar after a 500 ms lead-in. Source 500 to 1500 ms plays twice, which makes the
    // 3000 ms stem 4000 ms long.
    track.extra_bar = ExtraBarEdit{1, 1000, 500};
    AudioProcessor p = AudioProcessor::for_preview();
    const auto segments = render(p, song_with_cuts({}), track, src, 0);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(samples_of(segments[0].audio),
              samples_of(join({src.slice_ms(0, 500), src.slice_ms(500, 1500), src.slice_ms(500, 3000)})));
}

TEST(StemChain, CompSplitKeepsOrSilencesTheRegions) {
    const AudioSegment src = dc_audio(3000);
    TrackModel track = stem();
    // Set to show where the flag goes: after a split only the backing segment carries it, while
    // mute mode has it on its single segment.
    track.keep = true;
    track.comp_enabled = true;
    track.comp_regions = {{1000, 1200}};
    AudioProcessor p = AudioProcessor::for_preview();

    const auto keep = render(p, song_with_cuts({}), track, src, 0);
    ASSERT_EQ(keep.size(), 2u);
    EXPECT_EQ(keep[0].suffix, "");
    EXPECT_EQ(keep[0].kind, "comp_main");
    EXPECT_FALSE(keep[0].keep);
    EXPECT_EQ(keep[1].suffix, "_bt");
    EXPECT_EQ(keep[1].kind, "comp_backing");
    EXPECT_TRUE(keep[1].keep);
    // The 3000 ms source gives 3000 samples, so an index reads directly as milliseconds.
    const auto main = samples_of(keep[0].audio);
    const auto backing = samples_of(keep[1].audio);
    ASSERT_EQ(main.size(), 3000u);
    ASSERT_EQ(backing.size(), 3000u);
    EXPECT_EQ(main[500], 1000);
    EXPECT_LT(main[995], 1000);  // fading out into the region
    EXPECT_EQ(main[1100], 0);
    EXPECT_LT(main[1205], 1000);  // fading back in
    EXPECT_EQ(main[1300], 1000);
    EXPECT_EQ(backing[500], 0);
    // The backing fades in inside the region while the main part fades out before it, so the two
    // ramps meet at 1000 ms without overlapping.
    EXPECT_LT(backing[1002], 1000);
    EXPECT_EQ(backing[1100], 1000);
    EXPECT_EQ(backing[1300], 0);

    track.comp_mode = "mute";
    const auto mute = render(p, song_with_cuts({}), track, src, 0);
    ASSERT_EQ(mute.size(), 1u);
    EXPECT_EQ(mute[0].kind, "comp_mute");
    EXPECT_TRUE(mute[0].keep);
    // Muting must give the same samples as the main half of the split, fades included; only the
    // backing segment disappears.
    EXPECT_EQ(samples_of(mute[0].audio), main);
}

TEST(StemChain, CompPiecesOfTwentyMsOrLessGetNoFade) {
    // Regions of 15 ms and 30 ms with a kept piece of 15 ms between them.
    const AudioSegment src = dc_audio(2000);
    TrackModel track = stem();
    track.comp_enabled = true;
    // The kept pieces are 0 to 1000, 1015 to 1030 and 1060 to 2000 ms. Two 10 ms fades would fill
    // a 20 ms piece completely, so the 15 ms pieces are expected at full level on every sample.
    track.comp_regions = {{1000, 1015}, {1030, 1060}};
    AudioProcessor p = AudioProcessor::for_preview();
    const auto segments = render(p, song_with_cuts({}), track, src, 0);
    ASSERT_EQ(segments.size(), 2u);
    const auto main = samples_of(segments[0].audio);
    const auto backing = samples_of(segments[1].audio);
    for (int i = 1015; i < 1030; ++i) EXPECT_EQ(main[i], 1000) << "kept piece sample " << i;
    for (int i = 1000; i < 1015; ++i) EXPECT_EQ(backing[i], 1000) << "short region sample " << i;
    EXPECT_LT(backing[1030], 1000);  // 30 ms: a 10 ms fade
    // In the 30 ms region the fade in ends at 1040 and the fade out starts at 1050, so 1045 is at
    // full level.
    EXPECT_EQ(backing[1045], 1000);
    EXPECT_LT(main[990], 1000);  // the long kept piece before the first region fades
}

TEST(StemChain, WarpedStemWithoutSongMapLosesTheCutAtUserTimePlusPreRoll) {
    // A stem stretched to twice its length: its cut still removes the same
    // stretch of output as every other stem (user time + pre-roll), not the
    // window its own map would give.
    const AudioSegment src = ramp_audio(2000, 8000);
    TrackModel track = stem();
    track.stretch_ratio = 2.0;
    AudioProcessor p = AudioProcessor::for_preview();
    const auto whole = render(p, song_with_cuts({}), track, src, 200);
    const auto with_cut = render(p, song_with_cuts({cut(1000, 1500)}), track, src, 200);
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_EQ(with_cut.size(), 1u);
    // 2000 ms stretched to twice its length is 4000 ms, plus 200 ms of pre-roll.
    EXPECT_EQ(whole[0].audio.length_ms(), 4200);
    const AudioSegment &out = with_cut[0].audio;
    const AudioSegment &full = whole[0].audio;
    // The cut takes 500 ms of output, from 1200 to 1700 ms. Scaling it by the stem's ratio would
    // take 1000 ms and leave 3200.
    EXPECT_EQ(out.length_ms(), 3700);
    EXPECT_EQ(samples_of(out.slice_ms(0, 1200)), samples_of(full.slice_ms(0, 1200)));
    EXPECT_EQ(samples_of(out.slice_ms(1200, 3699)), samples_of(full.slice_ms(1700, 4199)));
}

TEST(StemChain, PreviewCacheSkipsTheStretchWhenOnlyCutsChange) {
    const AudioSegment src = ramp_audio(1000, 8000);
    TrackModel track = stem();
    track.stretch_ratio = 1.5;
    AudioProcessor preview = AudioProcessor::for_preview();
    const auto first = render(preview, song_with_cuts({}), track, src, 0);
    const auto second = render(preview, song_with_cuts({cut(100, 200)}), track, src, 0);
    // The cache size stands in for the work done: a second entry here would mean that the cut had
    // become part of the key and forced another stretch.
    EXPECT_EQ(preview.content_cache_size(), 1u);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].audio.length_ms(), first[0].audio.length_ms() - 100);
    track.stretch_ratio = 2.0;
    render(preview, song_with_cuts({}), track, src, 0);
    // A new ratio adds an entry beside the old one, which stays until the cache is cleared.
    EXPECT_EQ(preview.content_cache_size(), 2u);
    preview.clear_content_cache();
    EXPECT_EQ(preview.content_cache_size(), 0u);

    // A processor built for export keeps no content cache. Its project root need not exist,
    // because the audio is passed in from memory.
    AudioProcessor exporter(ProjectManager(QStringLiteral("/nonexistent")), ExportSettings{});
    render(exporter, song_with_cuts({}), track, src, 0);
    EXPECT_EQ(exporter.content_cache_size(), 0u);
}

TEST(StemChain, CompMutedAudioClampsAndSortsRegions) {
    const AudioSegment src = dc_audio(1000);
    // The regions come out of order and overrun both ends: 900 to 2000 is limited to 900 to 1000,
    // and -50 to 100 becomes 0 to 100. The length stays at 1000 samples.
    const auto muted = samples_of(build_comp_muted_audio(src, {{900, 2000}, {-50, 100}}, 0));
    ASSERT_EQ(muted.size(), 1000u);
    EXPECT_EQ(muted[50], 0);
    EXPECT_EQ(muted[500], 1000);
    EXPECT_EQ(muted[950], 0);
}

TEST(StagingNames, OutputBaseNamesDropBakeSuffixes) {
    // The order of the suffixes matters. A trailing _modified goes first, even when repeated, and
    // then _extended, with no second pass: Click_extended_modified becomes Click, but
    // Click_modified_extended keeps its _modified. Only the last dot starts the extension.
    const std::pair<const char *, const char *> cases[] = {
        {"/a/Bass.mp3", "Bass"},
        {"/a/Click_modified_extended.wav", "Click_modified"},
        {"/a/Click_extended_modified.wav", "Click"},
        {"/a/Keys_modified_modified.wav", "Keys"},
        {"/a/Lead.Vox.wav", "Lead.Vox"},
    };
    for (const auto &[source, base] : cases) EXPECT_EQ(stem_output_base_name(source), base) << source;
}

TEST(StagingNames, CollidingNamesGetNumberedIgnoringCase) {
    StagingFileNames names;
    names.reserve(GUIDE_TRACK_FILENAME);
    // Claims a name for each suffix, so both Vox and Vox_bt are taken. That is why a stem really
    // called Vox_bt gets a number on the next line.
    EXPECT_EQ(names.allocate("Vox", {"", "_bt"}), "Vox");
    EXPECT_EQ(names.allocate("Vox_bt", {""}), "Vox_bt_2");
    // Matches Vox apart from case, which would be one file on a case-insensitive disk. The number
    // is added to the caller's own spelling.
    EXPECT_EQ(names.allocate("vox", {""}), "vox_2");
    EXPECT_EQ(names.allocate("Guide_Track", {""}), "Guide_Track_2");
    EXPECT_EQ(names.allocate("Drums", {""}), "Drums");
}

TEST(StagingNames, DisplayNamesAreTitleCased) {
    EXPECT_EQ(stem_display_name("lead_vocal.wav"), "Lead Vocal");
    EXPECT_EQ(stem_display_name("DRUMS mix.mp3"), "Drums Mix");
}

} // namespace
} // namespace qv
