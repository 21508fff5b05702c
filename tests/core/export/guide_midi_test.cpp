/*
 * Tests the placing and cutting of guide cues, the rebuilding of a guide from saved state, and the
 * events in the exported MIDI track. Songs are built from synthetic clips, and a cue's position is
 * found by searching the mix for one loud sample or by comparing single samples with the source
 * clip. The MIDI tests export a song, then parse the staged file's bytes back into events.
 * Rebuilding reads only a staging folder, so the project state has to be saved there first.
 */
#include "core/export/audio_processor.h"
#include "core/midi/rig_database.h"
#include "core/store/state_manager.h"
#include "export_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::dc_audio;
using test::ramp_audio;

// A 44.1 kHz clip that is quiet except for one loud sample at `peak_ms`.
AudioSegment clip_with_peak(int64_t ms, int64_t peak_ms) {
    // Multiplying before dividing keeps the integer arithmetic exact to the sample: 100 ms is 100
    // * 44100 / 1000 = 4410. The peak must lie inside the clip, because the index is not checked.
    std::vector<float> s(static_cast<size_t>(ms * 44100 / 1000), 0.01f);
    s[static_cast<size_t>(peak_ms * 44100 / 1000)] = 0.9f;
    return AudioSegment::from_float_interleaved(s, 44100, 1, 2);
}

// Output ms of the loudest sample of a mix.
int64_t loudest_ms(const AudioSegment &a) {
    // Only channel 0 is searched. Starting from -1 lets the first frame win even in silence, and
    // the strict comparison keeps the earliest of equally loud frames.
    int64_t best = 0;
    int best_v = -1;
    for (int64_t i = 0; i < a.frame_count(); ++i) {
        const int v = std::abs(a.sample(i, 0));
        if (v > best_v) {
            best_v = v;
            best = i;
        }
    }
    return best * 1000 / a.frame_rate();
}

GuideMarker cue(const QString &text, qint64 time_ms, const QString &alignment, const QString &file) {
    GuideMarker m;
    m.text = text;
    m.time_ms = time_ms;
    m.alignment = alignment;
    m.file = file;
    return m;
}

class GuideTrackTest : public test::ExportTest {
protected:
    // The same pre-roll goes to the cut context and to the render, so both use one timeline. The
    // result is empty when no cue can be heard.
    std::optional<AudioSegment> mix(const SongModel &song, qint64 pre_roll) {
        AudioProcessor p = processor();
        p.set_cut_context(p._build_cut_context(song, pre_roll, 1.0));
        return p.render_guide_mix(song, pre_roll);
    }
};

TEST_F(GuideTrackTest, CuesArePlacedByTheirAlignment) {
    const QString peaky = add_clip("guide_Verse.wav", clip_with_peak(400, 100));
    struct Case {
        const char *name;
        GuideMarker marker;
        qint64 loudest_at;
    } cases[] = {
        // The stored peak (300 ms) is stale: the clip's own peak at 100 ms counts.
        {"peak measured afresh", [&] {
             // Peak alignment starts the clip at 1900 ms so that its peak falls on the marker at
             // 2000; the pre-roll of 500 moves that to 2500. Using the stored 300 would put the
             // peak at 2300.
             GuideMarker m = cue("Verse", 2000, "peak", peaky);
             m.peak_offset_ms = 300;
             return m;
         }(), 2000 + 500},
        // End alignment uses the stored duration, not the clip's length.
        {"end by stored duration", [&] {
             // The clip starts at 2000 - 1000 = 1000 ms, its peak follows 100 ms later, and the
             // pre-roll gives 1600. Aligning by the clip's own 400 ms would give 2200.
             GuideMarker m = cue("Verse", 2000, "end", peaky);
             m.duration = 1000;
             return m;
         }(), 1000 + 100 + 500},
        {"start", cue("Verse", 2000, "start", peaky), 2000 + 100 + 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SongModel song("Song");
        add_stem(song, "Bass.wav", ramp_audio(4000, 8000), TrackRole::BASS);
        song.guide_markers = {c.marker};
        const auto guide = mix(song, 500);
        ASSERT_TRUE(guide);
        // The length comes from the 4000 ms stem plus the pre-roll, not from where the cue ends.
        EXPECT_EQ(guide->length_ms(), 4500);
        EXPECT_EQ(loudest_ms(*guide), c.loudest_at);
    }
}

TEST_F(GuideTrackTest, CuesAreCutAtBothEndsOfTheTrack) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(1000, 8000), TrackRole::BASS);
    const QString ramp = add_clip("guide_Count.wav", ramp_audio(400, 44100));
    // With 100 ms of pre-roll the first cue starts at -200, so its first 200 ms are lost. The
    // second starts at 1000 in a track of 1100 ms, so only its first 100 ms fit.
    song.guide_markers = {cue("1", -300, "start", ramp), cue("Out", 900, "start", ramp)};
    const auto guide = mix(song, 100);
    ASSERT_TRUE(guide);
    ASSERT_EQ(guide->length_ms(), 1100);
    // The head placed before output 0 is gone: the mix starts 200 ms into the clip.
    EXPECT_EQ(guide->sample(0, 0), ramp_audio(400, 44100).sample(200 * 44100 / 1000, 0));
    // Output 1099 ms is 99 ms into the second clip, which shows that the cue plays up to the end
    // of the track.
    EXPECT_EQ(guide->sample(guide->ms_to_frames(1099), 0),
              ramp_audio(400, 44100).sample(99 * 44100 / 1000, 0));
}

TEST_F(GuideTrackTest, NoAudibleCueMeansNoGuide) {
    SongModel song("Song");
    // This marker has a readable clip, so only its type keeps it out of the guide. The other
    // marker is a cue whose file does not exist.
    GuideMarker light = cue("Wash", 0, "start", add_clip("a.wav", dc_audio(100)));
    light.type = "light";
    song.guide_markers = {light, cue("Verse", 0, "start", path("missing.wav"))};
    EXPECT_FALSE(mix(song, 0));
}

TEST_F(GuideTrackTest, CutsDropCuesInsideThemAndCarryTheCountInAlong) {
    SongCut start_cut;
    // The cut reaches back before zero and removes 3000 ms. Verse at 1000 lies inside and is
    // dropped, while Chorus moves from 3000 to 0. The count-in at -500 also lies inside but is
    // kept: it stays 500 ms ahead of the new start at -1000.
    start_cut.start_ms = -1000;
    start_cut.end_ms = 2000;
    const std::vector<GuideMarker> markers = {cue("1", -500, "start", {}), cue("Verse", 1000, "start", {}),
                                              cue("Chorus", 3000, "start", {})};
    const auto moved = AudioProcessor::_relocate_markers_for_cuts(markers, {start_cut});
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].text, "1");
    EXPECT_EQ(moved[0].time_ms, -1000 - 500);
    EXPECT_EQ(moved[1].text, "Chorus");
    EXPECT_EQ(moved[1].time_ms, 0);
}

TEST_F(GuideTrackTest, RegeneratedGuideEqualsTheExportedOne) {
    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(6000, 8000), TrackRole::BASS);
    const QString clip = add_clip("guide_Verse.wav", clip_with_peak(300, 50));
    // One cue for each alignment, together with the cut and the warp below, means the rebuild has
    // to repeat every one of these steps to match.
    song.guide_markers = {cue("1", -800, "start", clip), cue("Verse", 1500, "peak", clip),
                          cue("Chorus", 4000, "end", clip)};
    SongCut c;
    c.start_ms = 2000;
    c.end_ms = 3000;
    song.song_cuts = {c};
    song.song_warp_markers = {{0.0, 0.0}, {1000.0, 1200.0}};
    AudioProcessor p = processor();
    ASSERT_TRUE(p.process_song(song, 1000).ok());
    // The exported guide is read before the rebuild because the later read uses the same file
    // name.
    const auto exported = encoded(song, "guide_track.mp3");
    ASSERT_TRUE(exported);
    // The pre-roll saved here must equal the one given to process_song, since the rebuild receives
    // nothing but the folder.
    ASSERT_TRUE(StateManager::save_project_state(song, *song.staging_dir, 1000).ok());

    // A separate processor shows that the rebuild does not lean on anything left over from the
    // export.
    AudioProcessor other = processor();
    const auto rebuilt = other.regenerate_guide_track(*song.staging_dir);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_TRUE(*rebuilt);
    EXPECT_EQ(*encoded(song, "guide_track.mp3"), *exported);
}

TEST_F(GuideTrackTest, RegenerateAnswersFalseWhenThereIsNothingToRebuild) {
    const QString folder = path("root/_StagingDB/Song__abcdef");
    QDir().mkpath(folder);
    AudioProcessor p = processor();
    // The inner value is false while the call itself succeeds: having nothing to rebuild is an
    // answer, not an error. The steps below add state and then a marker, and the answer stays the
    // same.
    EXPECT_FALSE(*p.regenerate_guide_track(folder));  // no project state

    SongModel song("Song");
    add_stem(song, "Bass.wav", ramp_audio(500, 8000));
    ASSERT_TRUE(StateManager::save_project_state(song, folder, 0).ok());
    EXPECT_FALSE(*p.regenerate_guide_track(folder));  // no markers

    song.guide_markers = {cue("Verse", 0, "start", path("gone.wav"))};
    ASSERT_TRUE(StateManager::save_project_state(song, folder, 0).ok());
    EXPECT_FALSE(*p.regenerate_guide_track(folder));  // no cue audio
}

class MidiTrackTest : public test::ExportTest {
protected:
    // The (tick, status, data1) of each channel event in a written file.
    std::vector<std::tuple<int, int, int>> channel_events(const SongModel &song) {
        // The song must have been processed already, since this reads the file from its staging
        // folder.
        const QByteArray bytes = test::read_all(staged(song, MIDI_TRACK_FILENAME));
        std::vector<std::tuple<int, int, int>> out;
        // The header chunk takes 14 bytes and the track chunk's tag and length take 8. Events are
        // read from there to the end of the file, so a single track is expected.
        int pos = 22;  // header chunk and track chunk header
        int tick = 0;
        while (pos < bytes.size()) {
            int delta = 0;
            // Delta times hold seven bits per byte, and a set top bit means another byte follows:
            // 0x8F 0x00 is 15 * 128 = 1920.
            for (;;) {
                const auto b = static_cast<unsigned char>(bytes[pos++]);
                delta = (delta << 7) | (b & 0x7f);
                if (!(b & 0x80)) break;
            }
            tick += delta;
            const auto status = static_cast<unsigned char>(bytes[pos]);
            if (status == 0xff) {
                // A meta event is 0xFF, a type, a length and its data. The length is read as one
                // byte, which holds for data of up to 127 bytes. Its delta has already been added
                // to the tick, so later events keep their time.
                pos += 3 + static_cast<unsigned char>(bytes[pos + 2]);
                continue;
            }
            out.emplace_back(tick, status, static_cast<unsigned char>(bytes[pos + 1]));
            // A program change has one data byte; other channel events are stepped over as having
            // two. Each event must carry its own status byte.
            pos += (status & 0xf0) == 0xc0 ? 2 : 3;
        }
        return out;
    }
    static GuideMarker pedal(qint64 time_ms) {
        GuideMarker m;
        m.type = "pedal";
        m.time_ms = time_ms;
        m.value = 2;
        return m;
    }
    static GuideMarker raw_cc(qint64 time_ms) {
        GuideMarker m;
        m.type = "device";
        m.time_ms = time_ms;
        m.raw_kind = "cc";
        // Channels are counted from 1 here, so channel 2 appears in the file as status 0xB1.
        m.raw_channel = 2;
        m.raw_number = 20;
        m.value = 64;
        return m;
    }
};

TEST_F(MidiTrackTest, ChannelSettingIsClampedAndFallsBackToSeven) {
    // Settings count from 1 and the result from 0: "0" is raised to channel 1 and gives 0, "17" is
    // lowered to 16 and gives 15, and text that is no number means channel 7, index 6.
    const std::pair<const char *, int> cases[] = {{"0", 0}, {"17", 15}, {"x", 6}, {"3", 2}};
    RigDatabase db;
    for (const auto &[stored, index] : cases) {
        ASSERT_TRUE(db.set_meta("midi_channel", QString::fromLatin1(stored)).ok());
        EXPECT_EQ(AudioProcessor::_midi_channel(), index) << stored;
    }
}

TEST_F(MidiTrackTest, PedalEventsNeedTheFeatureAndARigOnLoadTakesTheProgramChange) {
    SongModel song("Song");
    // At 120 BPM two seconds are four beats, and the expected tick of 1920 makes 480 ticks a beat;
    // one second is therefore tick 960.
    song.bpm = 120;
    song.midi_pc = 4;
    song.guide_markers = {pedal(1000), raw_cc(2000)};
    ASSERT_TRUE(RigDatabase().upsert_rig(Rig{5, "Crunch", {}, std::nullopt, "headrush"}).ok());

    AudioProcessor off = processor();
    ASSERT_TRUE(off.process_song(song, 0).ok());
    // Program change at 0 on channel 7, the device CC at 2 s; no pedal toggle.
    EXPECT_EQ(channel_events(song),
              (std::vector<std::tuple<int, int, int>>{{0, 0xC6, 4}, {1920, 0xB1, 20}}));

    features.insert("pedals");
    AudioProcessor on = processor();
    ASSERT_TRUE(on.process_song(song, 0).ok());
    // The rig switches on load from the lyrics, so the track has no program
    // change; the pedal now sends its controller at 1 s on the rig channel.
    const auto events = channel_events(song);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto &e) {
        return std::get<0>(e) == 960 && std::get<1>(e) == 0xB6;
    }));
    // Masking off the low four bits checks for a program change on every channel, not only channel
    // 7.
    for (const auto &e : events) EXPECT_NE(std::get<1>(e) & 0xf0, 0xC0);
    EXPECT_EQ(json_str(*manifest_of(song), "lyrics"), "[midi: PC4@7]");

    // The existing processor picks up this change, so the setting is read when a song is
    // processed, not when the processor is made. The program change returns to the track and
    // leaves the lyrics.
    ASSERT_TRUE(RigDatabase().set_meta("midi_rig_switch_on_load", "0").ok());
    ASSERT_TRUE(on.process_song(song, 0).ok());
    EXPECT_EQ(std::get<1>(channel_events(song).front()), 0xC6);
    EXPECT_EQ(json_str(*manifest_of(song), "lyrics"), "");
}

} // namespace
} // namespace qv
