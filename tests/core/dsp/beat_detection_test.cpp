/*
 * Checks tempo estimation, the search for the stereo side that carries a click, and the splitting
 * of such audio into click and music stems. The input is synthesised: generate_click supplies
 * ticks at a known tempo, dense_music a busy counterpart, and small helpers turn them into mono
 * floats or a stereo segment. The results are then compared with the tempo, side or samples that
 * went in. The split test also writes WAV files, in a temporary directory, and reads them back.
 */
#include "core/audio/audio_codec.h"
#include "core/dsp/beat_detection.h"
#include "core/dsp/click_synth.h"

#include <gtest/gtest.h>

#include <atomic>

#include <QTemporaryDir>

#include <cmath>
#include <numbers>
#include <random>

using namespace qv;

namespace {

std::vector<float> mono_of(const AudioSegment &a) {
    // The span only points into this vector, so it needs a name that outlives the call below.
    const auto inter = a.to_float_interleaved();
    return to_mono_float(std::span<const float>(inter), a.channels());
}

// Stereo 16-bit audio from two float channels.
AudioSegment stereo(const std::vector<float> &l, const std::vector<float> &r, int rate = 44100) {
    return AudioSegment::from_float_channels({l, r}, rate, 2);
}

// A dense "mix": noise plus chords, busy in every 10 ms block.
std::vector<float> dense_music(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> x(n);
    // Gaussian noise with deviation 0.1 over a 0.3 sine at 196 Hz. The phase assumes 44100 Hz,
    // which is also the default rate of stereo().
    for (size_t i = 0; i < n; ++i)
        x[i] = noise(rng) + 0.3f * float(std::sin(2 * std::numbers::pi * 196.0 * i / 44100.0));
    return x;
}

} // namespace

TEST(DetectBpm, ReadsGeneratedClicks) {
    for (double bpm : {120.0, 87.0, 140.0, 66.0}) {
        // 87 BPM is the one case with three beats per bar, so the accent falls on every third tick
        // instead of every fourth.
        const AudioSegment click = generate_click(bpm, 20000, 1, bpm == 87.0 ? 3 : 4);
        const auto got = detect_bpm(mono_of(click), 44100);
        ASSERT_TRUE(got.has_value()) << bpm;
        EXPECT_NEAR(*got, bpm, 0.5) << bpm;
        if (bpm == 87.0) {
            const auto from_segment = detect_bpm_from_segment(click);
            ASSERT_TRUE(from_segment.has_value());
            EXPECT_NEAR(*from_segment, bpm, 0.5);
        }
    }
}

TEST(DetectBpm, GivesNothingForUnreadableInput) {
    const auto click = mono_of(generate_click(120, 10000));
    // 3071 samples are enough for a few envelope values but still too few for a tempo, so the
    // refusal must come from the detector itself.
    EXPECT_FALSE(detect_bpm(std::span<const float>(click).first(3071), 44100));
    EXPECT_FALSE(detect_bpm(std::vector<float>(44100 * 5, 0.0f), 44100));
    EXPECT_FALSE(detect_bpm(click, 0));
    EXPECT_FALSE(detect_bpm(click, -44100));
}

TEST(DetectBpm, MonoConversionAndEnvelopeShape) {
    const std::vector<int16_t> pcm = {1000, 3000, -20000, 0};
    // The pairs average to 2000 and -10000. The 16-bit overload then divides by the largest
    // magnitude, 10000, which gives 0.2 and -1.0.
    EXPECT_EQ(to_mono_float(std::span<const int16_t>(pcm), 2), (std::vector<float>{0.2f, -1.0f}));
    const std::vector<float> quiet = {0.5f, 1.2f};
    // The float overload neither normalises nor clamps, so 1.2 comes back as it was.
    EXPECT_EQ(to_mono_float(std::span<const float>(quiet)), quiet);

    // The size formula used further down would give one value for 2047 samples, yet the result
    // must be empty: there is a minimum length. The frame rate is filled in all the same.
    const auto env = onset_envelope(std::vector<float>(2047, 0.1f), 44100);
    EXPECT_TRUE(env.values.empty());
    EXPECT_NEAR(env.frames_per_second, 44100.0 / 512, 1e-12);
    const auto click = mono_of(generate_click(120, 4000));
    const auto full = onset_envelope(click, 44100);
    // The default count-in adds four beats, 2000 ms here, so the click has 264600 samples and the
    // envelope (264600 - 1024) / 512 = 514 values.
    EXPECT_EQ(full.values.size(), size_t((click.size() - 1024) / 512));  // n - 1 flux values
    EXPECT_TRUE(std::all_of(full.values.begin(), full.values.end(), [](double v) { return v >= 0.0; }));
}

TEST(AnalyzeClickChannel, FindsTheHardPannedClick) {
    const auto click = mono_of(generate_click(120, 8000, 0));
    const auto music = dense_music(click.size(), 3);
    const std::vector<float> silence(click.size(), 0.0f);

    // The segment is analysed in place of the file, so the path need not exist; the empty error
    // checked at the end confirms it.
    const auto left = analyze_click_channel("unused.wav", stereo(click, music));
    EXPECT_EQ(left.channel, QString("left"));
    EXPECT_GT(left.confidence, 0.5);
    EXPECT_EQ(analyze_click_channel("unused.wav", stereo(music, click)).channel, QString("right"));

    struct Case {
        const char *name;
        AudioSegment audio;
    };
    // In each of these cases no side stands out as a click, and the confidence must then be
    // exactly 0, not just low.
    const std::vector<Case> none = {
        {"same music both sides", stereo(music, music)},
        {"mono", AudioSegment::from_float_interleaved(music, 44100, 1, 2)},
        {"silence", stereo(silence, silence)},
        {"silent side is no click", stereo(silence, music)},
    };
    for (const auto &c : none) {
        const auto hint = analyze_click_channel("unused.wav", c.audio);
        EXPECT_FALSE(hint.channel.has_value()) << c.name;
        EXPECT_EQ(hint.confidence, 0.0) << c.name;
    }
    QTemporaryDir dir;
    const auto missing = analyze_click_channel(dir.filePath("missing.wav"));
    EXPECT_FALSE(missing.channel.has_value());
    EXPECT_TRUE(missing.error.contains("missing.wav")) << missing.error.toStdString();
    EXPECT_TRUE(left.error.isEmpty());
}

TEST(SplitClickTrack, WritesClickAndMusicStems) {
    QTemporaryDir dir;
    const auto click = mono_of(generate_click(120, 2000, 0));
    const auto music = dense_music(click.size(), 5);
    const AudioSegment both = stereo(music, click);

    // The file is missing too, but the error names the channel: the side is validated before
    // anything is read.
    EXPECT_EQ(split_click_track(dir.filePath("missing.wav"), "centre", dir.path()).error,
              "click_channel must be 'left' or 'right', got 'centre'");
    EXPECT_EQ(split_click_track("x.wav", "left", dir.path(),
                                AudioSegment::from_float_interleaved(music, 44100, 1, 2))
                  .error,
              "Only stereo files can be split into click + music (1 channel(s) found).");

    // Neither "a" nor "b" exists yet, so the split has to create the whole path.
    const QString out_dir = dir.filePath("a/b");
    const auto split = split_click_track("x.wav", "right", out_dir, both);
    ASSERT_TRUE(split.error.isEmpty()) << split.error.toStdString();
    EXPECT_EQ(split.click_path, QDir(out_dir).filePath("Click.wav"));
    EXPECT_EQ(split.music_path, QDir(out_dir).filePath("Music.wav"));
    const auto c = read_wav_file(split.click_path), m = read_wav_file(split.music_path);
    ASSERT_TRUE(c && m);
    EXPECT_EQ(c->channels(), 1);
    EXPECT_EQ(c->sample_width(), 2);
    // Samples must match exactly, with no gain or dither on the way. A stride of 97 checks 910 of
    // the 88200 frames.
    for (int64_t i = 0; i < both.frame_count(); i += 97) {
        ASSERT_EQ(c->sample(i, 0), both.sample(i, 1)) << i;
        ASSERT_EQ(m->sample(i, 0), both.sample(i, 0)) << i;
    }

    // Stopped: it writes no more, and leaves neither file nor a part of one.
    const std::atomic<bool> stopped{true};
    // A directory of its own keeps the stems written above out of the listing.
    const QString stopped_dir = dir.filePath("stopped");
    const auto none = split_click_track("x.wav", "right", stopped_dir, both, &stopped);
    EXPECT_FALSE(none.error.isEmpty());
    EXPECT_TRUE(none.click_path.isEmpty() && none.music_path.isEmpty());
    // QDir::Hidden makes a leftover with a dot name count as well. The list is also empty if the
    // directory was never created.
    EXPECT_EQ(QDir(stopped_dir).entryList(QDir::Files | QDir::Hidden), QStringList{});
}
