/*
 * Checks rehearsal mixes from the sends of each stem to the written stereo file, for one song and
 * for a batch of staged projects. Most tests build a song from synthetic stems, describe mixes as
 * sends keyed by track id or guide key, render them into a temporary folder and read the files
 * back. Constant-level stems make routing and gain readable as exact sample values, while tones
 * serve the hash, tempo and mp3 checks. The peak limit and the trim and fade envelope are also
 * tested directly on small float buffers. The batch tests first save each song to staging, because
 * the batch renderer works from folders and not from songs in memory.
 */
#include "core/export/stereo_mix_renderer.h"
#include "core/model/stereo_mix_defaults.h"
#include "core/store/state_manager.h"
#include "export_fixture.h"
#include "golden_file.h"
#include "support/wav_synth.h"

#include <QCryptographicHash>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

constexpr int RATE = 44100;

// 16-bit sines at 44100 Hz: mono, or stereo with its own level per channel.
AudioSegment tone(qint64 ms, double freq, double left, std::optional<double> right = std::nullopt) {
    const int channels = right ? 2 : 1;
    const int64_t frames = ms * RATE / 1000;
    std::vector<float> s;
    for (int64_t i = 0; i < frames; ++i) {
        const double v = std::sin(2.0 * M_PI * freq * static_cast<double>(i) / RATE);
        s.push_back(static_cast<float>(left * v));
        if (right) s.push_back(static_cast<float>(*right * v));
    }
    return AudioSegment::from_float_interleaved(s, RATE, channels, 2);
}

// A constant level per channel (16-bit values).
AudioSegment level(qint64 ms, int left, std::optional<int> right = std::nullopt) {
    const int channels = right ? 2 : 1;
    std::vector<float> s;
    for (int64_t i = 0; i < ms * RATE / 1000; ++i) {
        s.push_back(static_cast<float>(left) / 32768.0f);
        if (right) s.push_back(static_cast<float>(*right) / 32768.0f);
    }
    return AudioSegment::from_float_interleaved(s, RATE, channels, 2);
}

// The key of a send is a track id or GUIDE_KEY. The mix keeps its default enabled state, and tests
// that need a disabled one switch it off themselves.
StereoMixDef mix(const QString &name, std::vector<std::pair<QString, StemSend>> sends) {
    StereoMixDef m;
    m.name = name;
    for (const auto &[key, send] : sends) m.sends.set(key, send);
    return m;
}

StereoMixConfig wav_config(std::vector<StereoMixDef> mixes) {
    StereoMixConfig c;
    c.enabled = true;
    c.format = "wav";
    c.mixes = std::move(mixes);
    return c;
}

// The first flag is the left ear and the second the right.
constexpr StemSend BOTH{true, true};
constexpr StemSend LEFT{true, false};
constexpr StemSend RIGHT{false, true};
constexpr StemSend NONE{false, false};

// Renders into one mixes folder per test and reads the results back from it. Repeated renders
// within a test share that folder, so files from an earlier call may still be there.
class StereoMixTest : public test::ExportTest {
protected:
    QString out_dir() const { return path("mixes"); }

    // Builds a new processor for each call, so no processor state carries over from one render to
    // the next.
    Result<QStringList> render(const SongModel &song, const StereoMixConfig &config, qint64 pre_roll = 0,
                               const RenderProgress &progress = {}) {
        AudioProcessor p = processor();
        return render_stereo_mixes(p, song, config, out_dir(), pre_roll, progress);
    }

    // An unreadable file fails the test here and gives an empty segment, so the caller's checks
    // still run and report the file too.
    AudioSegment written(const QString &file) const {
        const auto audio = read_wav_file(QDir(out_dir()).filePath(file));
        EXPECT_TRUE(audio.ok()) << file.toStdString();
        return audio.ok() ? audio.value() : AudioSegment();
    }

    // Drops the folder, which differs per run, but keeps the order, because several tests check
    // that too.
    QStringList names(const QStringList &paths) const {
        QStringList out;
        for (const QString &p : paths) out << QFileInfo(p).fileName();
        return out;
    }
};

TEST_F(StereoMixTest, FixtureSongMixesMatchTheirReviewedPcm) {
    SongModel song("Night Drive");
    const test::SynthAudio clicks = test::make_clicks({0, 250, 500, 750, 1000}, 1100, RATE, 1, 4);
    add_stem(song, "Click.wav", AudioSegment::from_float_interleaved(clicks.samples, RATE, 1, 2),
             TrackRole::CLICK);
    add_stem(song, "Bass.wav", tone(1200, 110.0, 0.30, 0.10), TrackRole::BASS);
    song.tracks.back().eq_gains = {6.0, 0.0, 0.0, -6.0};
    add_stem(song, "Keys.wav", tone(1000, 440.0, 0.2), TrackRole::KEYS);
    // Refers to an element inside the track list, so no stem may be added while it is in use:
    // growing the list could move the element.
    TrackModel &keys = song.tracks.back();
    keys.comp_enabled = true;
    keys.comp_regions = {{300, 500}};
    // Mix settings of the stems never reach a rehearsal mix.
    keys.mute = true;
    keys.volume_db = -12.0;
    keys.pan = -1.0;
    GuideMarker cue;
    cue.text = "Verse";
    cue.alignment = "start";
    cue.time_ms = 200;
    cue.file = add_clip("guide_Verse.wav", tone(150, 880.0, 0.5, 0.5));
    song.guide_markers = {cue};
    // Trim times count from the start of the pre-rolled mix. Keeping 0.05 to 1.1 s is 1.05 s, and
    // 1.05 x 44100 = 46305 frames.
    song.st4_details.start_time_s = 0.05;
    song.st4_details.end_time_s = 1.1;
    song.st4_details.fade_in_s = 0.1;
    song.st4_details.fade_out_s = 0.2;
    const QString click = song.tracks[0].id, bass = song.tracks[1].id, keys_id = song.tracks[2].id;

    const auto paths = render(
        song,
        wav_config({mix("Band Mix", {{GUIDE_KEY, LEFT}, {click, LEFT}, {bass, RIGHT}, {keys_id, RIGHT}}),
                    mix("All In", {{GUIDE_KEY, BOTH}, {click, BOTH}, {bass, BOTH}, {keys_id, BOTH}}),
                    mix("Bass Left", {{bass, LEFT}, {keys_id, NONE}})}),
        100);
    ASSERT_TRUE(paths.ok()) << paths.error().toStdString();
    // The paths come back sorted by file name, not in the order of the config, where Band Mix
    // stands first.
    ASSERT_EQ(names(*paths), (QStringList{"Night Drive - All In.wav", "Night Drive - Band Mix.wav",
                                          "Night Drive - Bass Left.wav"}));
    QByteArray hashes;
    for (const QString &file : names(*paths)) {
        const AudioSegment audio = written(file);
        EXPECT_EQ(audio.channels(), 2);
        EXPECT_EQ(audio.frame_rate(), RATE);
        EXPECT_EQ(audio.sample_width(), 2);
        // 1.3 s of pre-roll and bass, trimmed to 0.05 .. 1.1 s.
        EXPECT_EQ(audio.frame_count(), 46305) << file.toStdString();
        // Only the sample data is hashed, so a change in the WAV header alone would not alter the
        // golden file.
        const QByteArray pcm(reinterpret_cast<const char *>(audio.raw_data()),
                             static_cast<qsizetype>(audio.byte_size()));
        // One line per mix: hash, two spaces, file name. The order of the files is therefore part
        // of the golden text.
        hashes += QCryptographicHash::hash(pcm, QCryptographicHash::Sha256).toHex() + "  " +
                  file.toUtf8() + "\n";
    }
    // Compared once for the whole set, so a change in a single mix makes the complete comparison
    // fail.
    test::expect_matches_golden("stereo_mixes.sha256", hashes);
}

TEST_F(StereoMixTest, WithoutAnAudibleEnabledMixNothingIsCreated) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", level(100, 1000), TrackRole::BASS);
    const QString id = song.tracks[0].id;
    StereoMixDef disabled = mix("Off", {{id, BOTH}});
    disabled.enabled = false;
    const struct {
        const char *name;
        StereoMixConfig config;
    } cases[] = {
        {"no mixes", wav_config({})},
        {"every mix disabled", wav_config({disabled})},
        {"every send silent", wav_config({mix("Quiet", {{id, NONE}, {GUIDE_KEY, NONE}})})},
    };
    for (const auto &c : cases) {
        const auto paths = render(song, c.config);
        // Having nothing to render counts as success with an empty list, not as an error.
        ASSERT_TRUE(paths.ok()) << c.name;
        EXPECT_TRUE(paths->isEmpty()) << c.name;
        // The folder itself must not appear either. The cases share one folder, so a case that
        // created it would make the later ones fail as well.
        EXPECT_FALSE(QFileInfo::exists(out_dir())) << c.name;
    }
}

TEST_F(StereoMixTest, SendsRouteStemsToTheirEarsAtUnityGain) {
    SongModel song("Song");
    add_stem(song, "Pad.wav", level(100, 1000, 3000), TrackRole::KEYS);
    add_stem(song, "Click.wav", level(100, 500), TrackRole::CLICK);
    // Volume, pan and mute are set to values that would change the result plainly if they were
    // applied: the muted pad alone would turn its expected 2000 into 0.
    song.tracks[0].volume_db = -20.0;
    song.tracks[0].pan = 1.0;
    song.tracks[0].mute = true;
    const QString pad = song.tracks[0].id, click = song.tracks[1].id;
    const auto paths = render(song, wav_config({mix("Left", {{pad, LEFT}}), mix("Right", {{pad, RIGHT}}),
                                                mix("Both", {{pad, BOTH}, {click, BOTH}}),
                                                mix("Split", {{pad, RIGHT}, {click, LEFT}})}));
    ASSERT_TRUE(paths.ok());
    ASSERT_EQ(paths->size(), 4);
    // Pad has 1000 left and 3000 right, Click 500 in mono. Both gives 1000 + 500 and 3000 + 500.
    // Split puts the click's 500 on the left and the pad's mean, (1000 + 3000) / 2 = 2000, on the
    // right.
    const struct {
        const char *file;
        int left;
        int right;
    } cases[] = {
        {"Song - Left.wav", 2000, 0},  // a stereo stem in one ear: the mean of its channels
        {"Song - Right.wav", 0, 2000},
        {"Song - Both.wav", 1500, 3500},  // a mono stem in both ears: the same in each
        {"Song - Split.wav", 500, 2000},
    };
    for (const auto &c : cases) {
        const AudioSegment audio = written(c.file);
        ASSERT_EQ(audio.frame_count(), 4410) << c.file;
        // Frame 2000 lies about 45 ms into the 100 ms file, well away from both ends.
        EXPECT_EQ(audio.sample(2000, 0), c.left) << c.file;
        EXPECT_EQ(audio.sample(2000, 1), c.right) << c.file;
    }
}

TEST_F(StereoMixTest, OnlyAMixAboveFullScaleIsScaledToAPeakOf099) {
    // Full scale is written as 32767, so 0.5 gives 16383.5 and rounds to 16384. A peak of exactly
    // 1.0 is not above full scale and stays as it is.
    const struct {
        const char *name;
        float peak;
        int expected_peak;
    } cases[] = {
        {"above full scale", 1.5f, 32439},  // 0.99 x 32767
        {"exactly full scale", 1.0f, 32767},
        {"quiet", 0.5f, 16384},
    };
    for (const auto &c : cases) {
        // Two interleaved stereo frames: a quiet one, and one with the peak on the left. The quiet
        // frame shows whether the whole mix is scaled or just the peak.
        FloatAudio data{{0.1f, -0.1f, c.peak, -c.peak / 2.0f}, 2};
        const QString file = path(QString("peak_%1.wav").arg(c.name));
        ASSERT_TRUE(_write_mix(data, file, "wav", "192k").ok()) << c.name;
        const auto audio = read_wav_file(file);
        ASSERT_TRUE(audio.ok());
        EXPECT_EQ(audio->sample(1, 0), c.expected_peak) << c.name;
        // For a peak of 1.5 the factor is 0.66, so the quiet 0.1 becomes 0.066 and is written as
        // 2163. Without scaling it is written as 3277.
        const double scale = c.peak > 1.0f ? 0.99 / c.peak : 1.0;
        EXPECT_EQ(audio->sample(0, 0), std::lround(0.1 * scale * 32767)) << c.name;
    }

    // Two stems that sum past full scale come out at 0.99.
    SongModel song("Loud");
    // Twice 26000 is 52000, about 1.59 of full scale. The sum has to keep that excess until the
    // file is written: clipped to 1.0 while summing, it would not be scaled and would read 32767
    // instead of 32439.
    add_stem(song, "A.wav", level(50, 26000), TrackRole::KEYS);
    add_stem(song, "B.wav", level(50, 26000), TrackRole::BASS);
    ASSERT_TRUE(render(song, wav_config({mix("Mix", {{song.tracks[0].id, BOTH}, {song.tracks[1].id, BOTH}})}))
                    .ok());
    EXPECT_EQ(written("Loud - Mix.wav").sample(10, 0), 32439);
}

TEST(StereoMixEnvelope, TrimAndFadesOfTheSongDetails) {
    // Mono, so a sample index is a frame index. With every input at 1.0, each output value is the
    // gain itself.
    const auto ones = [](int frames) { return FloatAudio{std::vector<float>(frames, 1.0f), 1}; };
    struct Case {
        const char *name;
        int frames;
        // In seconds, and multiplied by the time scale before cropping. A start of 0.5 at scale
        // 2.0 drops 1.0 s, which is 10 of the 40 frames and leaves 30.
        std::optional<double> start, end;
        // In seconds, not multiplied by the time scale, and limited to 10 s. A fade of 15 s over
        // 200 frames thus becomes 100 frames long, with 0.99 at frame 99.
        double fade_in, fade_out;
        double scale;
        int expected_length;
        // A fade of 0.4 s covers 4 frames. The fade in starts at 0 and rises by 0.25 per frame.
        // The fade out begins at 1.0 on frame 16 and ends at 0.25 on frame 19, so its last frame
        // is not silent.
        std::vector<std::pair<int, float>> gains;  // frame -> value
    } cases[] = {
        {"nothing set", 20, {}, {}, 0, 0, 1.0, 20, {{0, 1.0f}, {19, 1.0f}}},
        {"start and end crop", 20, 0.5, 1.5, 0, 0, 1.0, 10, {{0, 1.0f}}},
        {"end not positive runs to the end", 20, 0.5, 0.0, 0, 0, 1.0, 15, {}},
        {"end past the data is capped", 20, {}, 5.0, 0, 0, 1.0, 20, {}},
        {"end before start: neither crop nor fade", 20, 1.5, 0.5, 0.4, 0.4, 1.0, 20, {{0, 1.0f}, {19, 1.0f}}},
        {"fades ramp in and out", 20, {}, {}, 0.4, 0.4, 1.0, 20,
         {{0, 0.0f}, {1, 0.25f}, {3, 0.75f}, {4, 1.0f}, {15, 1.0f}, {16, 1.0f}, {17, 0.75f}, {19, 0.25f}}},
        {"a fade of 15 s is cut to 10 s", 200, {}, {}, 15.0, 15.0, 1.0, 200,
         {{99, 0.99f}, {100, 1.0f}, {199, 0.01f}}},
        {"trim times follow the time scale, fades do not", 40, 0.5, {}, 0.2, 0, 2.0, 30,
         {{0, 0.0f}, {1, 0.5f}, {2, 1.0f}}},
    };
    for (const Case &c : cases) {
        SongModel song;
        song.st4_details.start_time_s = c.start;
        song.st4_details.end_time_s = c.end;
        song.st4_details.fade_in_s = c.fade_in;
        song.st4_details.fade_out_s = c.fade_out;
        // A rate of 10 makes each frame 0.1 s, which keeps the buffers short and the expected
        // gains easy to work out by hand.
        const FloatAudio out = _apply_song_envelope(ones(c.frames), song, 10, c.scale);
        ASSERT_EQ(out.frames(), c.expected_length) << c.name;
        for (const auto &[frame, value] : c.gains)
            EXPECT_FLOAT_EQ(out.samples[frame], value) << c.name << " frame " << frame;
    }
}

TEST_F(StereoMixTest, MixNamesThatGiveOneFileNameGetFilesOfTheirOwn) {
    SongModel song("Song");
    add_stem(song, "A.wav", level(50, 1000), TrackRole::KEYS);
    add_stem(song, "B.wav", level(50, 2000), TrackRole::BASS);
    add_stem(song, "C.wav", level(50, 4000), TrackRole::GUITAR);
    // The three names differ only in case or in a character that the file name drops. Numbers
    // follow the order of the mixes, so the second gets _2 and the third _3, each with its own
    // spelling.
    const auto paths = render(song, wav_config({mix("Band", {{song.tracks[0].id, BOTH}}),
                                                mix("band", {{song.tracks[1].id, BOTH}}),
                                                mix("Band?", {{song.tracks[2].id, BOTH}})}));
    ASSERT_TRUE(paths.ok());
    // The sort is case-sensitive, so Band_3 comes before band_2.
    EXPECT_EQ(names(*paths), (QStringList{"Song - Band.wav", "Song - Band_3.wav", "Song - band_2.wav"}));
    // Each mix holds a different stem at its own level, so these values prove that no file was
    // overwritten or given to the wrong mix.
    EXPECT_EQ(written("Song - Band.wav").sample(10, 0), 1000);
    EXPECT_EQ(written("Song - band_2.wav").sample(10, 0), 2000);
    EXPECT_EQ(written("Song - Band_3.wav").sample(10, 0), 4000);
}

TEST_F(StereoMixTest, StemsAndMixesThatFailAreLeftOutAndTheRestWritten) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", level(100, 1000), TrackRole::BASS);
    // Points to a file that is never written, so this stem fails to load while the bass still
    // plays.
    song.tracks.push_back(TrackModel(path("src/Gone.wav"), "Gone.wav", TrackRole::KEYS, 0));
    const QString bass = song.tracks[0].id, gone = song.tracks[1].id;
    std::vector<std::tuple<int, int, QString, QString>> steps;
    const auto paths = render(song, wav_config({mix("Mix", {{bass, BOTH}, {gone, BOTH}})}), 0,
                              [&](int s, int t, const QString &item, const QString &status) {
                                  steps.emplace_back(s, t, item, status);
                              });
    ASSERT_TRUE(paths.ok());
    ASSERT_EQ(names(*paths), QStringList{"Song - Mix.wav"});
    EXPECT_EQ(written("Song - Mix.wav").sample(10, 0), 1000);
    // Two stems and one mix make three steps. The missing stem still counts as a step, so the
    // total is reached even when a stem fails.
    ASSERT_EQ(steps.size(), 3u);
    // Sorted before the comparison, so the test does not depend on which stem is reported first.
    QStringList rendered{std::get<2>(steps[0]), std::get<2>(steps[1])};
    rendered.sort();
    EXPECT_EQ(rendered, (QStringList{"Bass.wav", "Gone.wav"}));
    EXPECT_EQ(std::get<3>(steps[0]), "Rendering stems for stereo mixes...");
    EXPECT_EQ(steps[2], std::make_tuple(3, 3, QString("Mix"), QString("Writing stereo mixes...")));

    StereoMixConfig mp3 = wav_config({mix("Mix", {{bass, BOTH}})});
    mp3.format = "mp3";
    // With the encoder failing, the only mix is left out. The call still succeeds, and its empty
    // list is the sign that nothing was written.
    codec->fail_encodes_with("disk full");
    const auto none = render(song, mp3);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->isEmpty());
}

TEST_F(StereoMixTest, MixesPlayTheFullPerformanceWhateverTheBakeSettings) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", tone(500, 220.0, 0.3), TrackRole::BASS);
    // Here a ratio of 2.0 doubles the length: 500 ms of bass becomes one second, or 44100 frames.
    // Were the bake setting obeyed, the mix would stay near 22050.
    song.tempo_ratio = 2.0;
    song.st4_details.bake_performance = false;
    ASSERT_TRUE(render(song, wav_config({mix("Mix", {{song.tracks[0].id, BOTH}})})).ok());
    EXPECT_NEAR(static_cast<double>(written("Song - Mix.wav").frame_count()), 44100.0, 2.0);
}

TEST_F(StereoMixTest, ASongRenderWritesItsMixesIntoTheDefaultFolder) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", level(200, 1000), TrackRole::BASS);
    StereoMixConfig config = wav_config({mix("Mix", {{song.tracks[0].id, LEFT}})});
    song.stereo_mix_config = config;
    AudioProcessor p = processor();
    // The mixes are written as part of the normal song render, from the config stored on the song,
    // without a direct call to the mix renderer.
    ASSERT_TRUE(p.process_song(song, 100).ok());
    const QString file = QDir(default_output_folder(project().exports_path, song)).filePath("Song - Mix.wav");
    const auto audio = read_wav_file(file);
    ASSERT_TRUE(audio.ok()) << file.toStdString();
    // 100 ms of pre-roll plus the 200 ms stem. The two samples below lie on either side of the 100
    // ms mark: sound at 150 ms and silence at 50 ms.
    EXPECT_EQ(audio->length_ms(), 300);
    EXPECT_EQ(audio->sample(audio->ms_to_frames(150), 0), 1000);
    EXPECT_EQ(audio->sample(audio->ms_to_frames(50), 0), 0);
}

// Adds the staging step. The batch renderer reads each song from a project folder, so a song must
// be saved there before it can be rendered.
class StereoMixBatchTest : public StereoMixTest {
protected:
    // Works on a copy of the song, so the caller's own stays unchanged. Returns the staging
    // folder, which is what the batch call takes.
    QString stage(SongModel song, qint64 pre_roll = 0) {
        const auto dir = project().create_song_staging(song);
        EXPECT_TRUE(dir);
        EXPECT_TRUE(StateManager::save_project_state(song, *dir, pre_roll).ok());
        return *dir;
    }
};

TEST_F(StereoMixBatchTest, EverySongAddsFilesOrSaysWhyNot) {
    SongModel saved("Saved");
    add_stem(saved, "Bass.wav", level(100, 1000), TrackRole::BASS);
    saved.stereo_mix_config = wav_config({mix("Solo", {{saved.tracks[0].id, LEFT}})});

    // Has no saved mix setup, so the default mixes All In and Band Mix are made for it. One of its
    // stems is missing, which must not stop the other two.
    SongModel defaults("Defaults");
    add_stem(defaults, "Keys.wav", level(100, 2000), TrackRole::KEYS);
    add_stem(defaults, "Click.wav", level(100, 3000), TrackRole::CLICK);
    defaults.tracks.push_back(TrackModel(path("src/Lost.wav"), "Lost.wav", TrackRole::BASS, 0));

    // Its only stem is missing, so the song ends up as a failure and not as a silent file.
    SongModel lost("Lost");
    lost.tracks.push_back(TrackModel(path("src/Nowhere.wav"), "Nowhere.wav", TrackRole::BASS, 0));

    SongModel disabled("Disabled");
    add_stem(disabled, "Bass.wav", level(100, 1000), TrackRole::BASS);
    StereoMixDef off = mix("Off", {{disabled.tracks[0].id, BOTH}});
    off.enabled = false;
    disabled.stereo_mix_config = wav_config({off});

    // The last folder is never staged and so has no saved state to load. It stands in the list to
    // show that a bad folder is reported and the songs before it are still rendered.
    const QStringList folders{stage(saved), stage(defaults, 50), stage(lost), stage(disabled),
                              path("root/_StagingDB/Gone__abcdef")};
    std::vector<std::pair<int, QString>> reports;
    const BatchMixResult result = batch_render_stereo_mixes(
        project(), folders, true, true, true, "wav", path("batch"), BusRoutingConfig{},
        [&](int i, int n, const QString &title, const QString &status) {
            // The total counts every folder given, also the one without a saved state, although
            // only four songs are ever announced.
            EXPECT_EQ(n, 5);
            EXPECT_EQ(status, "Rendering stereo mixes...");
            reports.emplace_back(i, title);
        });

    const QString saved_dir = QDir(path("batch")).filePath(saved.folder_name());
    const QString defaults_dir = QDir(path("batch")).filePath(defaults.folder_name());
    // Songs follow the order of the folders, and within a song the files are sorted by name.
    QStringList expected{QDir(saved_dir).filePath("Saved - Solo.wav"),
                         QDir(defaults_dir).filePath("Defaults - All In.wav"),
                         QDir(defaults_dir).filePath("Defaults - Band Mix.wav")};
    EXPECT_EQ(result.written, expected);
    // Failures keep the folder order as well. The folder without a saved state has no title to
    // show, so it is listed under its folder name.
    EXPECT_EQ(result.failures,
              (std::vector<BatchMixFailure>{{"Lost", "no source stems found on disk"},
                                            {"Disabled", "all mixes disabled in saved setup"},
                                            {"Gone__abcdef", "Project state not found. Cannot re-edit."}}));
    EXPECT_EQ(reports, (std::vector<std::pair<int, QString>>{
                           {1, "Saved"}, {2, "Defaults"}, {3, "Lost"}, {4, "Disabled"}}));
    // The band mix puts the click left and the band right.
    const auto band = read_wav_file(QDir(defaults_dir).filePath("Defaults - Band Mix.wav"));
    ASSERT_TRUE(band.ok());
    // The song was saved with 50 ms of pre-roll, which puts its stems at 50 to 150 ms; 100 ms
    // falls in the middle of them.
    EXPECT_EQ(band->sample(band->ms_to_frames(100), 0), 3000);
    EXPECT_EQ(band->sample(band->ms_to_frames(100), 1), 2000);
}

// Runs a real encoder and decoder, so it stays outside the shared fixture, whose codec can be told
// to fail, and is skipped where ffmpeg is not installed.
TEST(StereoMixMp3, MixesAreEncodedAsStereoMp3AtTheProcessorsBitRate) {
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "ffmpeg not on PATH";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath("Bass.wav");
    // Without the fixture the test has to put the source stem on disk itself before a track can
    // point to it.
    ASSERT_TRUE(write_wav_file(tone(500, 220.0, 0.3), source).ok());
    SongModel song("Song");
    song.tracks.push_back(TrackModel(source, "Bass.wav", TrackRole::BASS, 0));
    StereoMixConfig config = wav_config({mix("Mix", {{song.tracks[0].id, LEFT}})});
    config.format = "mp3";
    ExportSettings settings;
    settings.export_bitrate = "96k";
    AudioProcessor p(ProjectManager(dir.filePath("root")), settings);
    const auto paths = render_stereo_mixes(p, song, config, dir.filePath("out"));
    ASSERT_TRUE(paths.ok());
    ASSERT_EQ(paths->size(), 1);
    EXPECT_TRUE(paths->front().endsWith("/Song - Mix.mp3"));
    // Looks at the file and not its name: WAV data under an .mp3 name would pass the check above.
    EXPECT_FALSE(looks_like_wav(paths->front()));
    const auto decoded = decode_audio_file(paths->front());
    ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
    EXPECT_EQ(decoded->channels(), 2);
    EXPECT_NEAR(static_cast<double>(decoded->length_ms()), 500.0, 60.0);  // encoder padding
    // The tone peaks near 0.3 x 32768 = 9830, so 5000 leaves wide room for loss in encoding. The
    // right ear gets no send, but lossy coding may leave a trace there, hence a small limit and
    // not zero.
    EXPECT_GT(decoded->channel(0).max_abs(), 5000);
    EXPECT_LT(decoded->channel(1).max_abs(), 100);
}

} // namespace
} // namespace qv
