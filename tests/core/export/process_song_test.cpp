/*
 * Renders songs built in memory through AudioProcessor::process_song and checks what lands in the
 * staging folder: encoded stems, guide, MIDI files and manifest. Most tests feed their audio to
 * the fixture's codec, render, then read back the encoded audio and the manifest, with the
 * reported steps as a record of the order. Several render the same song twice, because the second
 * render has to replace or remove what the first one left. The bake tests call the tempo and pitch
 * helpers directly, and the last group runs real files through ffmpeg.
 */
#include "core/export/audio_processor.h"
#include "core/export/staging_files.h"
#include "core/export/staging_lock.h"
#include "core/engine/audio_engine.h"
#include "export_fixture.h"

#include <QSettings>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

namespace qv {
namespace {

using test::dc_audio;
using test::ramp_audio;

// One progress report as process_song hands it to its callback. The defaulted comparison lets a
// test compare a whole run of steps at once.
struct Step {
    int step;
    int total;
    QString item;
    QString status;
    bool operator==(const Step &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Step. Without it a failed comparison would print raw bytes.
void PrintTo(const Step &s, std::ostream *os) {
    *os << s.step << "/" << s.total << " " << s.item.toStdString() << " " << s.status.toStdString();
}

class ProcessSongTest : public test::ExportTest {
protected:
    // Clearing first means that the steps describe the latest render only, also when a test
    // renders twice. The vector has no lock, so this callback relies on not being called from two
    // threads at once.
    Status render(AudioProcessor &p, SongModel &song, qint64 pre_roll = 0) {
        steps.clear();
        return p.process_song(song, pre_roll, [this](int s, int t, const QString &i, const QString &st) {
            steps.push_back({s, t, i, st});
        });
    }
    bool staged_exists(const SongModel &song, const QString &name) const {
        return QFileInfo::exists(staged(song, name));
    }
    std::vector<Step> steps;
};

// The guide, MIDI and manifest steps are there for a song without stems too, and make up the fixed
// part of the total.
TEST_F(ProcessSongTest, SongWithoutStemsWritesGuideMidiAndManifestInThreeSteps) {
    SongModel song("Empty");
    GuideMarker cue;
    cue.text = "Intro";
    cue.alignment = "start";
    // The pre-roll of 2000 ms moves the cue to 500 ms, and its clip of 300 ms sounds until 800 ms.
    // That is why the guide is silent at 400 ms and has the clip's level of 1000 at 600 ms.
    cue.time_ms = -1500;  // a count-in cue inside the pre-roll
    cue.file = add_clip("guide_Intro.wav", dc_audio(300, 1000, 44100));
    song.guide_markers = {cue};
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song, 2000).ok());

    EXPECT_EQ(steps, (std::vector<Step>{{1, 3, "Guide Track", "Generating guide audio..."},
                                        {2, 3, "MIDI Track", "Generating MIDI data..."},
                                        {3, 3, "Manifest", "Writing song manifest..."}}));
    const auto guide = encoded(song, GUIDE_TRACK_FILENAME);
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->length_ms(), 2000);  // the pre-roll, mapped: the whole song
    EXPECT_EQ(guide->sample(guide->ms_to_frames(400), 0), 0);
    EXPECT_EQ(guide->sample(guide->ms_to_frames(600), 0), 1000);
    const auto manifest = manifest_of(song);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest_files(*manifest), (QStringList{"guide_track.mp3", "midi_track.mid"}));
    EXPECT_DOUBLE_EQ((*manifest)["duration"].get<double>(), 2.0);
    EXPECT_TRUE(staged_exists(song, MIDI_TRACK_FILENAME));
}

TEST_F(ProcessSongTest, UndecodableStemIsLeftOutButItsStepCounts) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(1000, 8000), TrackRole::BASS);
    // This path is never given any audio, so decoding fails. The render still succeeds and only
    // the manifest shows the gap.
    song.tracks.push_back(TrackModel(path("src/Missing.wav"), "Missing.wav", TrackRole::KEYS, 0));
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song).ok());
    // Three fixed steps and two stems. The total includes the stem that fails, so progress still
    // reaches 5 of 5.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps.back(), (Step{5, 5, "Manifest", "Writing song manifest..."}));
    // The stem steps are sorted before comparing because their order among themselves is not part
    // of the contract. Only their place between MIDI and manifest is.
    QStringList stem_steps{steps[2].item, steps[3].item};
    stem_steps.sort();
    EXPECT_EQ(stem_steps, (QStringList{"Bass", "Missing"}));
    EXPECT_EQ(manifest_files(*manifest_of(song)), (QStringList{"midi_track.mid", "Bass.mp3"}));
}

TEST_F(ProcessSongTest, EncoderFailingMidRenderLeavesNoManifest) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(1000, 8000), TrackRole::BASS);
    add_stem(song, "Keys.wav", ramp_audio(1000, 8000), TrackRole::KEYS);
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song).ok());
    // The manifest of a good render has to exist first, otherwise its absence at the end would
    // prove nothing.
    ASSERT_TRUE(manifest_of(song));

    // The disk fills up once the MIDI track is written: the first stem
    // encode fails.
    Status st = p.process_song(song, 0, [this](int, int, const QString &item, const QString &) {
        // The progress callback serves as a hook into the middle of the render. The song has no
        // guide markers, so no encode is due before this point.
        if (item == "MIDI Track") codec->fail_encodes_with("No space left on device");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().contains("No space left on device")) << st.error().toStdString();
    // The old manifest must go as well: it would describe a folder whose stems may be partly
    // replaced.
    EXPECT_FALSE(staged_exists(song, SONG_MANIFEST_FILENAME));
}

// A bit rate the export cannot read as one of 8-512 kbit/s is refused with a
// clear message before anything reaches the encoder.
TEST_F(ProcessSongTest, ABitRateThatIsNoBitRateIsRefusedBeforeEncoding) {
    // The suffix may be upper case or missing, as "192K" and "8" show. "4k" and "640k" are
    // well-formed but lie outside the range.
    const std::pair<const char *, bool> cases[] = {
        {"abc", false}, {"always", false}, {"4k", false}, {"640k", false}, {"224k", true}, {"192K", true}, {"8", true},
    };
    for (const auto &[bitrate, renders] : cases) {
        SCOPED_TRACE(bitrate);
        SongModel song(QStringLiteral("Song %1").arg(bitrate));
        add_stem(song, "Bass.wav", ramp_audio(500, 8000), TrackRole::BASS);
        ExportSettings settings;
        settings.export_bitrate = bitrate;
        AudioProcessor p = processor(settings);
        // The codec is shared by all cases and keeps what earlier ones encoded, so the count is
        // compared with its value before this render.
        const qsizetype before = codec->encoded().size();
        const Status st = render(p, song);
        EXPECT_EQ(st.ok(), renders);
        if (renders) continue;
        EXPECT_EQ(codec->encoded().size(), before) << "handed to the encoder";
        // The message has to quote the value as it was set, so that the user can find it.
        EXPECT_TRUE(st.error().contains(QStringLiteral("\"%1\"").arg(bitrate))) << st.error().toStdString();
    }
}

TEST_F(ProcessSongTest, GuideEncodeFailureStopsBeforeAnyStem) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(500, 8000), TrackRole::BASS);
    GuideMarker cue;
    cue.file = add_clip("guide_Verse.wav", dc_audio(100, 1000, 44100));
    song.guide_markers = {cue};
    codec->fail_encodes_with("encoder crashed");
    AudioProcessor p = processor();
    const Status st = render(p, song);
    ASSERT_FALSE(st.ok());
    // Only the guide step was reported: the failure ends the render before the MIDI file, the
    // stems and the manifest.
    EXPECT_EQ(steps.size(), 1u);
    EXPECT_FALSE(staged_exists(song, MIDI_TRACK_FILENAME));
    EXPECT_FALSE(staged_exists(song, SONG_MANIFEST_FILENAME));
}

// The suffix "_modified" is dropped for the output name, so both drum stems want Drums.mp3 and the
// later one gets "_2". Each source has a length of its own, which shows below that the audio went
// to the right file and not just that the names differ.
TEST_F(ProcessSongTest, StemsWhoseNamesCollideGetTheirOwnFiles) {
    SongModel song("Song");
    add_stem(song, "a/Drums.wav", ramp_audio(500, 8000), TrackRole::DRUMS);
    add_stem(song, "b/Drums_modified.wav", dc_audio(700, 500, 8000), TrackRole::PERCUSSION);
    add_stem(song, "Vox.wav", dc_audio(900, 500, 8000), TrackRole::VOCALS);
    // An enabled comp region gives this stem a second output, Vox_bt.mp3. The next stem would take
    // that very name from its source and has to give way as Vox_bt_2.mp3.
    song.tracks.back().comp_enabled = true;
    song.tracks.back().comp_regions = {{100, 300}};
    add_stem(song, "c/Vox_bt.wav", dc_audio(300, 500, 8000), TrackRole::BACKING_VOCALS);
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song).ok());
    EXPECT_EQ(manifest_files(*manifest_of(song)),
              (QStringList{"midi_track.mid", "Drums.mp3", "Drums_2.mp3", "Vox.mp3", "Vox_bt.mp3",
                           "Vox_bt_2.mp3"}));
    EXPECT_EQ(encoded(song, "Drums.mp3")->length_ms(), 500);
    EXPECT_EQ(encoded(song, "Drums_2.mp3")->length_ms(), 700);
    EXPECT_EQ(encoded(song, "Vox_bt_2.mp3")->length_ms(), 300);
}

TEST_F(ProcessSongTest, RenderRemovesFilesAnEarlierRenderLeft) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(500, 8000), TrackRole::BASS);
    add_stem(song, "Keys.wav", ramp_audio(500, 8000), TrackRole::KEYS);
    GuideMarker cue;
    cue.file = add_clip("guide_Verse.wav", dc_audio(100, 1000, 44100));
    song.guide_markers = {cue};
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song).ok());
    ASSERT_TRUE(staged_exists(song, "Keys.mp3"));
    ASSERT_TRUE(staged_exists(song, GUIDE_TRACK_FILENAME));

    // Files that are not render outputs, and a stem source kept in the
    // folder (a working copy of the program's own), stay.
    const QString dir = *song.staging_dir;
    const QString source_in_folder = QDir(dir).filePath("Pad_extended.mp3");
    // The codec supplies the audio for this path, while the empty file made next is what the
    // existence checks and the clean-up see on disk.
    codec->put(source_in_folder, ramp_audio(300, 8000));
    QFile(source_in_folder).open(QIODevice::WriteOnly);
    QFile(QDir(dir).filePath("Click_modified.wav")).open(QIODevice::WriteOnly);
    QFile(QDir(dir).filePath("notes.txt")).open(QIODevice::WriteOnly);

    // Drops Keys, the second stem, so its file from the first render now belongs to no track.
    song.tracks.erase(song.tracks.begin() + 1);
    song.tracks.push_back(TrackModel(source_in_folder, "Pad_extended.mp3", TrackRole::KEYS, 0));
    song.guide_markers.clear();
    ASSERT_TRUE(render(p, song).ok());
    EXPECT_FALSE(staged_exists(song, "Keys.mp3"));
    EXPECT_FALSE(staged_exists(song, GUIDE_TRACK_FILENAME));
    EXPECT_TRUE(staged_exists(song, "Bass.mp3"));
    EXPECT_TRUE(staged_exists(song, "Pad.mp3"));
    // It has the extension of a render output and lies among them, but a track still reads from
    // it. Deleting it would leave the next render without its source.
    EXPECT_TRUE(QFileInfo::exists(source_in_folder));
    EXPECT_TRUE(staged_exists(song, "Click_modified.wav"));
    EXPECT_TRUE(staged_exists(song, "notes.txt"));
    EXPECT_EQ(manifest_files(*manifest_of(song)),
              (QStringList{"midi_track.mid", "Bass.mp3", "Pad.mp3"}));
}

TEST_F(ProcessSongTest, IntroCountAndClickAreCombinedUnlessSwitchedOff) {
    SongModel song("Song");
    add_stem(song, "Intro Count.wav", dc_audio(400, 300, 8000), TrackRole::CLICK);
    add_stem(song, "Click.wav", dc_audio(1000, 200, 8000), TrackRole::CLICK);
    add_stem(song, "Bass.wav", ramp_audio(800, 8000), TrackRole::BASS);
    // Only the click is marked, not the intro count, and the combined entry must still carry the
    // mark.
    song.tracks[1].keep = true;
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song).ok());
    const auto manifest = *manifest_of(song);
    EXPECT_EQ(manifest_files(manifest), (QStringList{"midi_track.mid", "Click.mp3", "Bass.mp3"}));
    // Entry 0 is the MIDI track, so the combined click is the first audio entry.
    const ojson &click = manifest["tracks"][1];
    EXPECT_EQ(json_str(click, "original_file"),
              "Combined: " + song.tracks[0].filepath + " + " + song.tracks[1].filepath);
    EXPECT_TRUE(click["keep"].get<bool>());
    EXPECT_FALSE(click.contains("eq_gains"));
    const auto combined = encoded(song, "Click.mp3");
    EXPECT_EQ(combined->length_ms(), 1000);
    // Both parts sound during the first 400 ms, so 300 + 200 = 500. After that the intro count is
    // over and the click's 200 remains.
    EXPECT_EQ(combined->sample(combined->ms_to_frames(100), 0), 500);  // summed
    EXPECT_EQ(combined->sample(combined->ms_to_frames(600), 0), 200);
    EXPECT_FALSE(staged_exists(song, "Intro Count.mp3"));
    // Combining does not shorten the progress: three fixed steps and one for each of the three
    // source stems.
    EXPECT_EQ(steps.size(), 3u + 3u);
    EXPECT_EQ(steps.back().step, 6);

    // The same processor renders again, so the setting has to be read for each render and not kept
    // from construction.
    QSettings().setValue("combine_intro_click", false);
    ASSERT_TRUE(render(p, song).ok());
    EXPECT_EQ(manifest_files(*manifest_of(song)),
              (QStringList{"midi_track.mid", "Intro Count.mp3", "Click.mp3", "Bass.mp3"}));
    EXPECT_EQ(encoded(song, "Click.mp3")->length_ms(), 1000);
    // Frame 800 lies within the first 400 ms, where the combined file held 500. A value of 200
    // shows the click alone.
    EXPECT_EQ(encoded(song, "Click.mp3")->sample(800, 0), 200);
}

// A stem is rendered as the engine plays it, whatever its channels: channels
// 1-2 of a six-channel file (no surround downmix), folded when the export is mono.
TEST_F(ProcessSongTest, StemsRenderTheChannelsTheEnginePlays) {
    constexpr int rate = 8000;
    for (const bool mono : {false, true}) {
        for (const int channels : {1, 2, 6}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, mono " << mono);
            std::vector<float> samples;
            // Each channel has its own frequency, 200 Hz for the first up to 950 Hz for the sixth,
            // so a wrong or mixed-in channel shows up as a difference. At 0.15 each, even all six
            // added stay below full scale.
            for (int f = 0; f < rate / 2; ++f)
                for (int c = 0; c < channels; ++c)
                    samples.push_back(0.15f * static_cast<float>(std::sin(2 * std::numbers::pi * (200 + 150 * c) * f / rate)));
            const AudioSegment stem = AudioSegment::from_float_interleaved(samples, rate, channels, 2);
            SongModel song("Song");
            add_stem(song, "Keys.wav", stem);
            ExportSettings settings;
            settings.export_mono = mono;
            AudioProcessor p = processor(settings);
            ASSERT_TRUE(render(p, song).ok());
            const auto out = encoded(song, "Keys.mp3");
            ASSERT_TRUE(out);
            // The engine's decoder is the reference. It is asked for two channels whatever the
            // stem has, so its samples are read in pairs below.
            const SharedFloatAudio played = AudioEngine::decode_segment(stem, rate, 2);
            // A stereo export does not widen a mono stem: 1, 2 and 6 source channels give 1, 2 and
            // 2.
            ASSERT_EQ(out->channels(), mono ? 1 : std::min(channels, 2));
            ASSERT_EQ(out->frame_count(), played->frames());
            const std::vector<float> got = out->to_float_interleaved();
            const int och = out->channels();
            int64_t off = 0;
            for (int64_t f = 0; f < played->frames(); ++f) {
                const float l = played->samples[static_cast<size_t>(2 * f)];
                const float r = played->samples[static_cast<size_t>(2 * f + 1)];
                // With one output channel, c % och reads the same sample for both sides. For a
                // mono stem in a stereo export this means that the left and right of the engine
                // must both equal it.
                for (int c = 0; c < 2; ++c) {
                    const float want = mono ? (l + r) / 2 : (c ? r : l);
                    // The tolerance is just over one step of 16-bit audio, enough for rounding
                    // when the channels are folded. Deviations are counted so that a failure gives
                    // one number and not thousands of messages.
                    if (std::abs(got[static_cast<size_t>(f * och + c % och)] - want) > 1.01f / 32768) ++off;
                }
            }
            EXPECT_EQ(off, 0);
        }
    }
}

TEST_F(ProcessSongTest, NamesDecideWhatIsClickAndIntroCount) {
    // Neither "Click Intro" nor "Count-In Click" is the click; no intro count
    // without "intro count" in the name: nothing is combined.
    SongModel song("Song");
    add_stem(song, "Click Intro.wav", dc_audio(300, 100, 8000), TrackRole::CLICK);
    add_stem(song, "Count-In Click.wav", dc_audio(300, 100, 8000), TrackRole::CLICK);
    add_stem(song, "Intro_Count.wav", dc_audio(300, 100, 8000), TrackRole::CLICK);
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song).ok());
    EXPECT_FALSE(staged_exists(song, COMBINED_CLICK_FILENAME));
    // The MIDI track and all three stems, each in a file of its own.
    EXPECT_EQ(manifest_files(*manifest_of(song)).size(), 4);
}

TEST_F(ProcessSongTest, BakedEqReachesStemsButNotTheCombinedClick) {
    SongModel song("Song");
    add_stem(song, "Intro Count.wav", dc_audio(300, 3000, 8000), TrackRole::CLICK);
    add_stem(song, "Click.wav", dc_audio(300, 3000, 8000), TrackRole::CLICK);
    add_stem(song, "Bass.wav", dc_audio(300, 3000, 8000), TrackRole::BASS);
    // Only the first band is cut. On a constant signal, which is all low frequency, that band
    // alone decides the level.
    for (auto &t : song.tracks) t.eq_gains = {-12.0, 0.0, 0.0, 0.0};
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song).ok());
    EXPECT_EQ(encoded(song, "Bass.mp3")->sample(2000, 0), 3000);  // not baked yet
    song.st4_details.bake_eq = true;
    ASSERT_TRUE(render(p, song).ok());
    // -12 dB is a factor of about 0.25, so 3000 drops to roughly 750 once the filter has settled.
    // Frame 2000 is 250 ms in, late enough for that.
    EXPECT_LT(encoded(song, "Bass.mp3")->sample(2000, 0), 1500);  // -12 dB on a DC signal
    // 3000 + 3000 without any cut, although both click stems have the same gains set.
    EXPECT_EQ(encoded(song, "Click.mp3")->sample(2000, 0), 6000);
    // Entry 2 is the bass, after the MIDI track and the combined click. The gains are still
    // recorded when they are baked into the audio.
    EXPECT_EQ((*manifest_of(song))["tracks"][2]["eq_gains"][0].get<double>(), -12.0);
}

TEST_F(ProcessSongTest, UnbakedTempoKeepsNaturalSpeedWhileSongWarpRenders) {
    SongModel song("Song");
    song.tempo_ratio = 1.25;
    // Everything after the first second moves by 500 ms, so the 3000 ms stem becomes 3500 ms. The
    // tempo ratio plays no part until it is baked.
    song.song_warp_markers = {{0.0, 0.0}, {1000.0, 1500.0}};  // the first second lasts 1.5 s
    add_stem(song, "Bass.wav", ramp_audio(3000, 8000), TrackRole::BASS);
    GuideMarker pc;
    pc.type = "device";
    pc.raw_kind = "pc";
    // The number becomes the data byte 03 after the status byte C0 in the bytes searched for
    // below.
    pc.raw_number = 3;
    pc.time_ms = 1000;
    song.guide_markers = {pc};
    AudioProcessor p = processor();
    ASSERT_TRUE(render(p, song).ok());
    EXPECT_EQ(encoded(song, "Bass.mp3")->length_ms(), 3500);
    const QByteArray midi = test::read_all(staged(song, MIDI_TRACK_FILENAME));
    // The program change of the marker at 1000 ms lands at 1500 ms: 1440
    // ticks at 120 bpm, written as the delta 0x8B 0x20.
    EXPECT_TRUE(midi.contains(QByteArray::fromHex("8b20c003"))) << midi.toHex().toStdString();

    song.st4_details.bake_performance = true;
    ASSERT_TRUE(render(p, song).ok());
    // The baked ratio stretches the warped length: 3500 * 1.25 = 4375 ms. A ratio above 1
    // therefore makes the song longer, not faster.
    EXPECT_EQ(encoded(song, "Bass.mp3")->length_ms(), 4375);
    EXPECT_DOUBLE_EQ((*manifest_of(song))["duration"].get<double>(), 4.375);
}

TEST_F(ProcessSongTest, LightMarkersNeedTheFeature) {
    SongModel song("Song");
    GuideMarker light;
    light.type = "light";
    light.qlc_function_id = 130;
    light.time_ms = 500;
    song.guide_markers = {light};
    AudioProcessor off = processor();
    ASSERT_TRUE(render(off, song).ok());
    // With the feature off the marker adds no step at all, rather than a step that does nothing.
    EXPECT_EQ(steps.back().total, 3);
    EXPECT_FALSE(staged_exists(song, LIGHTING_MIDI_FILENAME));

    features.insert("qlc");
    AudioProcessor on = processor();
    ASSERT_TRUE(render(on, song).ok());
    EXPECT_EQ(steps.size(), 4u);
    // The lighting file is written before the manifest, which has to refer to it.
    EXPECT_EQ(steps[2], (Step{3, 4, "Lighting", "Generating QLC+ lighting data..."}));
    EXPECT_TRUE(staged_exists(song, LIGHTING_MIDI_FILENAME));
    EXPECT_EQ((*manifest_of(song))["lighting"], (ojson{{"midi", "lighting_cues.mid"}}));

    // Once the cues are gone, so is the file and the manifest's key.
    song.guide_markers.clear();
    ASSERT_TRUE(render(on, song).ok());
    EXPECT_FALSE(staged_exists(song, LIGHTING_MIDI_FILENAME));
    EXPECT_FALSE(manifest_of(song)->contains("lighting"));
}

TEST_F(ProcessSongTest, FailingStereoMixLeavesACompleteRender) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(300, 8000), TrackRole::BASS);
    StereoMixConfig config;
    config.enabled = true;
    StereoMixDef mix;
    // The send is keyed by the id of the track, not by its name or position.
    mix.sends.set(song.tracks[0].id, StemSend{});
    config.mixes = {mix};
    song.stereo_mix_config = config;
    AudioProcessor p = processor();
    QString out_dir;
    p.set_stereo_mix_renderer([&](AudioProcessor &, const SongModel &, const StereoMixConfig &,
                                  const QString &dir, qint64) -> Result<QStringList> {
        out_dir = dir;
        return fail("disk full");
    });
    // The mixes come last, after the manifest, so their failure costs none of the staged song and
    // is not passed on as the result.
    ASSERT_TRUE(render(p, song).ok());
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[3], (Step{4, 5, "Manifest", "Writing song manifest..."}));
    EXPECT_EQ(steps[4], (Step{5, 5, "Stereo Mixes", "Rendering stereo mixes..."}));
    EXPECT_TRUE(manifest_of(song));
    EXPECT_EQ(out_dir, QDir(project().exports_path).filePath("Stereo Mixes/" + song.folder_name()));
}

TEST_F(ProcessSongTest, RenderWaitsForTheFoldersLock) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(300, 8000), TrackRole::BASS);
    // The lock below needs the path of the staging folder, which is not set until the folder has
    // been created.
    ASSERT_TRUE(project().create_song_staging(song));
    AudioProcessor p = processor();
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    std::atomic<bool> wrote_while_locked{false};
    // Tells the test that the worker has reached the lock and found it taken. Without this signal
    // the lock might be released before the worker ever tried it.
    const ScopedPathLockWaitHook hook([&](const QString &) { waiting = true; });
    // Starts as a failure, so the final check cannot pass unless the worker has stored its own
    // result. It is a plain variable and may be read only after the join.
    Status result = fail("not run");
    {
        // Held through a pointer so that it can be released in the middle of the block, before the
        // join. Joining with the lock still held would wait forever.
        auto held = std::make_unique<StagingFolderLock>(*song.staging_dir);
        std::thread worker([&] {
            result = p.process_song(song, 0, [&](int, int, const QString &, const QString &) {
                if (!released) wrote_while_locked = true;
            });
        });
        while (!waiting) std::this_thread::yield();
        // The flag has to be set before the lock goes. In the other order the worker could report
        // its first step while the flag is still false, which would count as writing under the
        // lock.
        released = true;
        held.reset();
        worker.join();
    }
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(wrote_while_locked);
    EXPECT_TRUE(manifest_of(song));
}

TEST(BakeGate, TempoAndPitchAreRenderedOnlyWhenBaked) {
    SongModel song("Song");
    song.tempo_ratio = 1.25;
    song.st4_details.pitch = 2;
    // Tune is in hundredths of a semitone: 2 + 50 / 100 = 2.5.
    song.st4_details.tune = 50;
    const TrackModel bass("/b.wav", "Bass.wav", TrackRole::BASS, 0);
    const TrackModel drums("/d.wav", "Drums.wav", TrackRole::DRUMS, 0);
    EXPECT_EQ(AudioProcessor::_export_tempo_ratio(song), 1.0);
    EXPECT_EQ(AudioProcessor::_export_pitch_semitones(song, bass), 0.0);
    // The performance pitch ignores the bake switch. Only the export helpers return neutral values
    // while it is off.
    EXPECT_EQ(AudioProcessor::_performance_pitch_semitones(song, bass), 2.5);

    song.st4_details.bake_performance = true;
    EXPECT_EQ(AudioProcessor::_export_tempo_ratio(song), 1.25);
    EXPECT_EQ(AudioProcessor::_export_pitch_semitones(song, bass), 2.5);
    // Drums keep their pitch by default, even when baked. The override below, stored under the
    // track's name, makes them follow the song.
    EXPECT_EQ(AudioProcessor::_export_pitch_semitones(song, drums), 0.0);
    St4TrackOverride follow;
    follow.transpose = true;
    song.st4_details.tracks.set("Drums.wav", follow);
    EXPECT_EQ(AudioProcessor::_export_pitch_semitones(song, drums), 2.5);
    // A ratio of zero would leave no audio at all, so it reads as 1.0 even with baking on.
    song.tempo_ratio = 0.0;
    EXPECT_EQ(AudioProcessor::_export_tempo_ratio(song), 1.0);
}

class RealCodecRenderTest : public test::TempEnvTest {
protected:
    // A skip in SetUp keeps the test body from running, so machines without ffmpeg report these
    // tests as skipped and not as failed.
    void SetUp() override {
        TempEnvTest::SetUp();
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty())
            GTEST_SKIP() << "ffmpeg not on PATH";
    }
};

TEST_F(RealCodecRenderTest, StemsBecomeMonoMp3sAtTheConfiguredRate) {
    const QString source = path("Bass.wav");
    ASSERT_TRUE(write_wav_file(ramp_audio(500, 44100, 2), source).ok());
    SongModel song("Song");
    song.tracks.push_back(TrackModel(source, "Bass.wav", TrackRole::BASS, 0));
    QSettings().setValue("export_mono", true);
    QSettings().setValue("export_bitrate", "96k");
    AudioProcessor p(ProjectManager(path("root")));
    // Turns every optional feature off, so the result does not depend on what is enabled where the
    // test runs.
    p.set_feature_gate([](const std::string &) { return false; });
    ASSERT_TRUE(p.process_song(song, 250).ok());
    const QString mp3 = QDir(*song.staging_dir).filePath("Bass.mp3");
    // Looks at the content, since a WAV written under an .mp3 name would pass a check of the name.
    EXPECT_FALSE(looks_like_wav(mp3));
    const auto decoded = decode_audio_file(mp3);
    ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
    EXPECT_EQ(decoded->channels(), 1);
    EXPECT_NEAR(static_cast<double>(decoded->length_ms()), 750.0, 60.0);  // encoder padding
    const auto manifest = read_json_file(QDir(*song.staging_dir).filePath("song_manifest.json"));
    ASSERT_TRUE(manifest);
    // 250 ms of pre-roll and 500 ms of audio. The manifest gives this exactly, without the encoder
    // padding that the decoded length has to allow for.
    EXPECT_DOUBLE_EQ((*manifest)["tracks"][1]["duration"].get<double>(), 0.75);
}

// A source cut short is refused like any undecodable one: the render leaves
// it out rather than shipping a shorter stem, which would play early against
// the others.
TEST_F(RealCodecRenderTest, AStemCutShortIsLeftOutNotRenderedShort) {
    SongModel song("Song");
    for (const char *name : {"Bass.flac", "Keys.flac"}) {
        const QString source = path(name);
        ASSERT_TRUE(encode_audio_file(ramp_audio(4000, 44100, 2), source, {AudioFileFormat::Flac}).ok());
        song.tracks.push_back(TrackModel(source, name, TrackRole::BASS, 0));
    }
    QFile keys(path("Keys.flac"));
    // Cuts the file on disk in half. Its beginning stays intact, so it still looks like a FLAC
    // file and the damage shows only when the audio is read.
    ASSERT_TRUE(keys.resize(keys.size() / 2));
    AudioProcessor p(ProjectManager(path("root")));
    p.set_feature_gate([](const std::string &) { return false; });
    ASSERT_TRUE(p.process_song(song, 0).ok());
    // The render returns success, so this count is how a caller can learn that a stem is missing.
    EXPECT_EQ(p.skipped_stems(), 1);
    const QDir staging(*song.staging_dir);
    EXPECT_TRUE(QFileInfo::exists(staging.filePath("Bass.mp3")));
    EXPECT_FALSE(QFileInfo::exists(staging.filePath("Keys.mp3")));
}

} // namespace
} // namespace qv
