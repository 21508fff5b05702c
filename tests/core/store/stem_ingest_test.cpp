#include "core/store/stem_ingest.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(StemIngest, SimplifiedNamesKeepWhatTheFileNamesDoNotShare) {
    const struct {
        QStringList paths;
        QStringList names;
    } rows[] = {
        {{}, {}},
        {{"/a/my_great song.wav"}, {"My Great Song"}},
        {{"/a/don't stop.wav"}, {"Don'T Stop"}},
        {{"/a/Song Title - Drums.mp3", "/a/Song Title - Bass.mp3"}, {"Drums", "Bass"}},
        {{"/a/Tune (Lead Vocal) [Custom].mp3", "/a/Tune (Bass) [Custom].mp3"}, {"Lead Vocal", "Bass"}},
        {{"/a/Tune - Bass (Live).mp3", "/a/Tune - Keys.mp3"}, {"Bass (Live)", "Keys"}},
        {{"/a/x_KEYS_mix.wav", "/a/X_keys_MIX.wav"}, {"x_KEYS_mix", "X_keys_MIX"}},
        {{"/a/01 Click.wav", "/a/02 Click.wav"}, {"01", "02"}},
        {{"/a/song.wav", "/a/song extra.wav"}, {"song", "Extra"}},
        // Letters and digits of any script are tokens; other signs separate.
        {{"/a/B\u00e4ss \u65e5\u672c\u8a9e.wav", "/a/Dr\u00fcms & Percussion (final).wav", "/a/V\u00f6cals 'lead'.mp3"},
         {"B\u00e4ss \u65e5\u672c\u8a9e", "Dr\u00fcms Percussion (Final)", "V\u00f6cals 'Lead'"}},
        // A decomposed accent (as some file systems store names) stays in its word.
        {{"/a/Song - Ba\u0308ss.wav", "/a/Song - Keys.wav"}, {"B\u00e4ss", "Keys"}},
        // Names the program gave its own files are kept as written and share
        // no prefix with the stems, so reopening gives the names of the import.
        {{"/a/Song - Bass.wav", "/a/Song - Keys.wav", "/a/Click 120bpm (generated).wav"},
         {"Bass", "Keys", "Click 120bpm (generated)"}},
        {{"/a/Click 92.5bpm (normalised).wav", "/a/Tune_drums.wav", "/a/Tune_bass.wav"},
         {"Click 92.5bpm (normalised)", "Drums", "Bass"}},
        {{"/a/Click 92.5bpm (generated).wav"}, {"Click 92.5bpm (generated)"}},
    };
    for (const auto &r : rows) EXPECT_EQ(simplify_filenames(r.paths), r.names) << r.paths.join(", ").toStdString();
}

TEST(StemIngest, ShorterStemsAreOffsetSoAllEndTogether) {
    const auto o = end_align_offsets({{60 * 44100, 44100}, {58 * 44100, 44100}});
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].frames, 0);
    EXPECT_EQ(o[1].frames, 88200);
    EXPECT_EQ(o[1].ms, 2000);
    EXPECT_TRUE(end_align_offsets({}).empty());
}

TEST(StemIngest, StemsOfDifferentRatesAreComparedInTime) {
    // 60 s at 48 kHz has more frames than 60 s at 44.1 kHz but is not longer;
    // a 59 s stem at 48 kHz has more frames than either 44.1 kHz stem too.
    const auto o = end_align_offsets({{60 * 48000, 48000}, {60 * 44100, 44100}, {59 * 48000, 48000}});
    EXPECT_EQ(o[0].frames, 0);
    EXPECT_EQ(o[1].frames, 0);
    EXPECT_EQ(o[2].frames, 48000);
    EXPECT_EQ(o[2].ms, 1000);
    const auto p = end_align_offsets({{58 * 96000, 96000}, {60 * 44100, 44100}});
    EXPECT_EQ(p[0].frames, 2 * 96000);
    EXPECT_EQ(p[0].ms, 2000);
    EXPECT_EQ(p[1].frames, 0);
}

TEST(StemIngest, ClicksComeFirstInTheirOwnOrder) {
    const auto track = [](const char *name, TrackRole role) { return TrackModel("/s/" + QString(name), name, role, 0); };
    const std::vector<TrackModel> tracks = {track("Bass.wav", TrackRole::BASS), track("Click.wav", TrackRole::CLICK),
                                            track("Drums.wav", TrackRole::DRUMS), track("Guide.wav", TrackRole::CLICK),
                                            track("clicky keys.wav", TrackRole::KEYS)};
    EXPECT_EQ(ingest_order(tracks), (std::vector<size_t>{1, 3, 4, 0, 2}));
}

// Every processor decodes (below the window's priority): sixteen stems on
// eight processors take two rounds, not three.
TEST(StemIngest, DecodersTakeEveryProcessor) {
    struct Case { int processors; int stems; int decoders; };
    for (const Case c : {Case{8, 16, 8}, Case{8, 3, 3}, Case{8, 7, 7}, Case{2, 16, 2}, Case{1, 16, 1},
                         Case{0, 16, 4}, Case{-1, 16, 4}, Case{8, 0, 1}})
        EXPECT_EQ(stem_decoder_count(c.processors, c.stems), c.decoders) << c.processors << " " << c.stems;
}

TEST(StemIngest, PrecomputedSectionsFromOneSecondOnShiftedByTheVocal) {
    const ojson pre = ojson::parse(R"({"section_markers": [
        {"name": "Intro", "timestamp_ms": 800}, {"name": "Verse", "timestamp_ms": 30000},
        {"name": "Bad", "timestamp_ms": "x"}, {"timestamp_ms": 5000}, {"name": "Huge", "timestamp_ms": 1e300}]})");
    const auto m = precomputed_section_markers(pre, 500);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].name, QStringLiteral("Verse"));
    EXPECT_EQ(m[0].time_ms, 30500);
    EXPECT_TRUE(precomputed_section_markers(ojson::array(), 0).empty());
}

} // namespace
} // namespace qv
