/*
 * Checks that the preview's bake of a song with cuts gives the same audio as the export. Both
 * sides use an AudioProcessor that must receive its cut context before it renders; the bake then
 * takes each stem's track, raw audio and layer markers as a job and returns stems made of
 * segments. One test compares these segments byte by byte with the exporter's, with and without
 * cached content. The other checks the output format, the shortened length and the calls to the
 * decode callback.
 */
#include "gui/workbench/cut_bake.h"

#include "core/export/audio_processor.h"
#include "core/store/project_manager.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

// The right channel is the left one inverted, so swapped channels would show up and a mix to mono
// would cancel to silence. The trailing factor 2 is for the two channels: 7000 ms at 22050 Hz is
// 154350 frames, or 308700 values.
AudioSegment tone(double hz, int ms, int rate = 22050) {
    std::vector<float> samples(size_t(ms) * size_t(rate) / 1000 * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const float v = 0.5f * float(std::sin(2.0 * M_PI * hz * double(i) / rate));
        samples[2 * i] = v;
        samples[2 * i + 1] = -v;
    }
    return AudioSegment::from_float_interleaved(samples, rate, 2, 2);
}

SongCut cut(qint64 a, qint64 b, qint64 crossfade = -1) {
    SongCut c;
    c.start_ms = a;
    c.end_ms = b;
    c.crossfade_ms = crossfade;
    return c;
}

class CutBakeTest : public test::TempEnvTest {};

// A song with two cuts, a song warp, a warped stem and a stretched stem: the
// preview renders each stem as the export does, sample for sample.
TEST_F(CutBakeTest, ThePreviewsSegmentsAreTheExportsSegments) {
    SongModel song(QStringLiteral("Song"));
    song.tempo_ratio = 1.05;
    song.st4_details.bake_performance = true;
    song.st4_details.pitch = 1;
    song.crossfade_ms = 20;
    // The cuts are listed out of time order on purpose, and the second carries its own 40 ms
    // crossfade beside the song's 20 ms.
    song.song_cuts = {cut(3000, 4500), cut(900, 1500, 40)};
    song.song_warp_markers = {WarpMarker{1000.0, 1100.0}, WarpMarker{5000.0, 5000.0}};
    std::vector<AudioSegment> raw;
    const char *names[] = {"Drums.wav", "Bass.wav", "Keys.wav"};
    // Each stem takes a different route: warp markers on the first, a stretch on the second, a
    // start offset on the third. Their tones of 110, 220 and 330 Hz keep stems that were mixed up
    // from comparing equal.
    for (int i = 0; i < 3; ++i) {
        TrackModel t(QString::fromLatin1(names[i]), QString::fromLatin1(names[i]),
                     i == 0 ? TrackRole::DRUMS : TrackRole::OTHER, 0);
        t.id = QStringLiteral("t%1").arg(i);
        if (i == 0) t.warp_markers = {WarpMarker{2000.0, 2100.0}, WarpMarker{6000.0, 6000.0}};
        if (i == 1) t.stretch_ratio = 1.1;
        if (i == 2) t.initial_offset_ms = 250;
        song.tracks.push_back(t);
        raw.push_back(tone(110.0 * (i + 1), 7000));
    }
    const qint64 pre_roll = 500;

    AudioProcessor exporter(ProjectManager(path(QStringLiteral("root"))), ExportSettings{});
    // The exporter derives its tempo ratio from the song, while the preview below uses
    // song.tempo_ratio directly. The sample comparison holds only if the two agree for this song.
    const double ratio = AudioProcessor::_export_tempo_ratio(song);
    exporter.set_cut_context(exporter._build_cut_context(song, pre_roll, ratio));

    AudioProcessor preview = AudioProcessor::for_preview();
    preview.set_cut_context(preview._build_cut_context(song, pre_roll, song.tempo_ratio));
    CutBakeInput input;
    // The sequence and token play no part in the comparison of audio; the bake must hand both back
    // unchanged so that a result can be matched to its request.
    input.sequence = 3;
    input.song_token = 9;
    input.cuts = song.song_cuts;
    input.pre_roll_ms = pre_roll;
    input.tempo_ratio = song.tempo_ratio;
    input.warp_engine = true;
    // Same rate and channel count as tone() produces, so the preview has no format change that the
    // export lacks.
    input.sample_rate = 22050;
    input.channels = 2;
    input.song = song;
    for (size_t i = 0; i < song.tracks.size(); ++i)
        input.jobs.push_back({song.tracks[i], raw[i], song_layer_markers(song, song.tracks[i].id)});

    // Twice: the second bake runs from the content cache and must not differ.
    for (int round = 0; round < 2; ++round) {
        // The cache belongs to the processor, so both rounds must use the same preview object.
        const CutBakeResult result = run_cut_bake(preview, input, nullptr, 4);
        EXPECT_EQ(result.sequence, 3u);
        EXPECT_EQ(result.song_token, 9u);
        ASSERT_EQ(result.stems.size(), song.tracks.size());
        for (size_t i = 0; i < song.tracks.size(); ++i) {
            const TrackModel &t = song.tracks[i];
            auto expected = exporter._render_stem_segments(t, raw[i], pre_roll, ratio, song_layer_markers(song, t.id),
                                                           AudioProcessor::_export_pitch_semitones(song, t));
            ASSERT_TRUE(expected) << expected.error().toStdString();
            ASSERT_EQ(result.stems[i].track.id, t.id);
            ASSERT_EQ(result.stems[i].segments.size(), expected->size());
            for (size_t k = 0; k < expected->size(); ++k) {
                const AudioSegment &a = result.stems[i].segments[k].audio;
                const AudioSegment &b = (*expected)[k].audio;
                EXPECT_EQ(result.stems[i].segments[k].suffix, (*expected)[k].suffix);
                // Stops before the comparison below if the lengths differ, because std::equal
                // reads as many bytes from b as a holds.
                ASSERT_EQ(a.frame_count(), b.frame_count()) << t.id.toStdString();
                EXPECT_TRUE(std::equal(a.raw_data(), a.raw_data() + a.byte_size(), b.raw_data()))
                    << t.id.toStdString() << " round " << round;
            }
        }
        EXPECT_GT(preview.content_cache_size(), 0u);
    }
    // A clear empties the cache; results already handed out keep their samples.
    const CutBakeResult held = run_cut_bake(preview, input, nullptr, 1);
    preview.clear_content_cache();
    EXPECT_EQ(preview.content_cache_size(), 0u);
    EXPECT_GT(held.stems[0].segments[0].audio.frame_count(), 0);
}

// The stem is 22050 Hz and the requested output 44100 Hz, so the bake has to resample as well as
// cut.
TEST_F(CutBakeTest, SegmentsComeInTheEnginesFormatWithTheCutsRemoved) {
    SongModel song(QStringLiteral("Song"));
    song.song_cuts = {cut(500, 800)};
    AudioProcessor preview = AudioProcessor::for_preview();
    preview.set_cut_context(preview._build_cut_context(song, 0, 1.0));
    CutBakeInput input;
    // The cuts go in twice, here and through the context built from the song, and the two must
    // describe the same cuts.
    input.cuts = song.song_cuts;
    input.sample_rate = 44100;
    input.channels = 2;
    input.song = song;
    TrackModel track(QStringLiteral("A.wav"), QStringLiteral("A.wav"), TrackRole::OTHER, 0);
    track.id = QStringLiteral("a");
    input.jobs = {{track, tone(220, 2000, 22050), {}}};
    int decoded = 0;
    const CutBakeResult result = run_cut_bake(
        preview, input,
        [&](const AudioSegment &s, int rate, int channels) {
            // Counts the calls and checks that the segment already has the format named in the
            // arguments. The empty return value does not matter, since the test looks only at the
            // segment audio.
            ++decoded;
            EXPECT_EQ(s.frame_rate(), rate);
            EXPECT_EQ(s.channels(), channels);
            return SharedFloatAudio();
        },
        2);
    ASSERT_EQ(result.stems.size(), 1u);
    EXPECT_EQ(result.stems[0].segments[0].audio.frame_rate(), 44100);
    // 2000 ms less the 300 ms cut.
    EXPECT_NEAR(double(result.stems[0].segments[0].audio.length_ms()), 1700.0, 2.0);
    // One stem with a single segment means exactly one decode.
    EXPECT_EQ(decoded, 1);
}

} // namespace
} // namespace qv
