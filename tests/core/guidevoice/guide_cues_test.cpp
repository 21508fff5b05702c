/*
 * Checks how a cue file is found for a text, how old markers get an alignment, and how markers
 * turn into timeline regions and playback clips. The lookup tests touch one-byte files in a temp
 * folder, because names and folders are what matters there. The sync tests hand build_guide_sync a
 * decoder that makes segments in memory, so expected offsets can be worked out by hand. The sync
 * also writes the peak offset it measures back into the markers, so those lists are not const.
 */
#include "core/guidevoice/guide_cues.h"

#include "core/guidevoice/guide_voice.h"
#include "support/temp_env.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// A mono 16-bit cue `ms` long at `rate` with its loudest sample at `peak_ms`.
AudioSegment cue(int ms, int rate = 8000, int peak_ms = -1) {
    std::vector<float> mono(size_t(ms) * size_t(rate) / 1000, 0.1f);
    // The peak is negative, so a search that ignored the sign would miss it. At 8000 Hz, 250 ms is
    // sample 2000; peak_ms must be below ms or the index runs past the end.
    if (peak_ms >= 0) mono[size_t(peak_ms) * size_t(rate) / 1000] = -0.9f;
    return AudioSegment::from_float_interleaved(mono, rate, 1, 2);
}

ojson marker(const char *text, qint64 ms, const char *alignment, const QString &file, const char *type = "guide") {
    ojson m = {{"text", text}, {"time_ms", ms}, {"duration", 1500}, {"type", type}, {"file", file.toStdString()}};
    // A null alignment leaves the key out instead of storing an empty value.
    if (alignment) m["alignment"] = alignment;
    return m;
}

class GuideCuesTest : public TempEnvTest {
protected:
    QString touch(const QString &rel) { return write_file(rel, "x"); }
};

} // namespace

TEST_F(GuideCuesTest, CueFileNamesComeFromTheSlug) {
    EXPECT_EQ(guide_voice::cue_filename("Pre-Chorus"), "guide_Pre-Chorus.mp3");
    EXPECT_EQ(generated_cue_filename("Big Finish!", 12000), "guide_BigFinish_12000.mp3");
    // No slug gives no name, rather than a "guide__12000.mp3" that all punctuation-only texts
    // would share.
    EXPECT_EQ(generated_cue_filename("?!.", 12000), "");
    // Only punctuation: no slug, so even a file that looks like one is never found.
    touch("raw/guide__12000.mp3");
    touch("raw/guide_-_1.mp3");
    EXPECT_EQ(find_custom_cue_file("?!.", {path("raw")}, false), std::nullopt);
}

TEST_F(GuideCuesTest, CustomCueLookupPrefersTheActiveVoiceAndFallsBackToTheOther) {
    const QString rec = "self/guide_X_rec.mp3", gen = "raw/guide_X_12000.mp3";
    struct Case {
        bool has_rec, has_gen, self_record;
        const char *expect;  // relative path, or null for none
    };
    const Case cases[] = {
        {true, true, true, "self/guide_X_rec.mp3"},   {true, true, false, "raw/guide_X_12000.mp3"},
        {true, false, true, "self/guide_X_rec.mp3"},  {true, false, false, "self/guide_X_rec.mp3"},
        {false, true, true, "raw/guide_X_12000.mp3"}, {false, true, false, "raw/guide_X_12000.mp3"},
        {false, false, true, nullptr},
    };
    for (const Case &c : cases) {
        // Both folders are emptied for each row so a file from the row before cannot satisfy the
        // lookup, then made again because custom_cue_folders drops folders that do not exist.
        QDir(path("self")).removeRecursively();
        QDir(path("raw")).removeRecursively();
        QDir().mkpath(path("self"));
        QDir().mkpath(path("raw"));
        if (c.has_rec) touch(rec);
        if (c.has_gen) touch(gen);
        // Another text that shares the first letters must not match.
        touch("raw/guide_Xtra_1.mp3");
        const QStringList folders = custom_cue_folders(path("raw"), path("self"), c.self_record);
        const auto found = find_custom_cue_file("X", folders, c.self_record);
        SCOPED_TRACE(testing::Message() << c.has_rec << c.has_gen << c.self_record);
        if (!c.expect) { EXPECT_EQ(found, std::nullopt); }
        else EXPECT_EQ(found, path(c.expect));
    }
    // Folders that do not exist are dropped; the self-record store leads in its mode.
    EXPECT_EQ(custom_cue_folders(path("raw"), path("none"), true), QStringList{path("raw")});
    EXPECT_EQ(custom_cue_folders(path("raw"), path("self"), true), (QStringList{path("self"), path("raw")}));
}

TEST_F(GuideCuesTest, SeveralGeneratedFilesAreTakenInNameOrder) {
    // Written in the opposite order to the expected one, so creation order cannot give the right
    // answer by luck.
    touch("raw/guide_Solo_9000.mp3");
    touch("raw/guide_Solo_12000.mp3");
    // Plain character order: "12000" sorts before "9000".
    EXPECT_EQ(find_custom_cue_file("Solo", {path("raw")}, false), path("raw/guide_Solo_12000.mp3"));
}

TEST(GuideCues, LegacyAlignmentsAreFilledInAndMirrored) {
    struct Case {
        ojson m;
        const char *alignment;
    };
    // A stored alignment wins even against the old flag (last row). Without one, a true flag gives
    // "end" and a false flag "start"; with neither, the count "3" gives "peak" on a guide but
    // "start" on a pedal.
    const Case cases[] = {
        {{{"text", "Verse"}, {"is_end_aligned", true}}, "end"},
        {{{"text", "3"}, {"type", "guide"}}, "peak"},
        {{{"text", "3"}, {"type", "pedal"}}, "start"},
        {{{"text", "Verse"}, {"is_end_aligned", false}}, "start"},
        {{{"text", "Chorus"}, {"alignment", "peak"}, {"is_end_aligned", true}}, "peak"},
    };
    std::vector<ojson> markers;
    for (const Case &c : cases) markers.push_back(c.m);
    normalize_marker_alignments(markers);
    for (size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ(json_str(markers[i], "alignment"), QString::fromLatin1(cases[i].alignment)) << i;
        // The old flag is rewritten from the final alignment: the last row came in as true and
        // leaves as false, because "peak" is not "end".
        EXPECT_EQ(json_bool(markers[i], "is_end_aligned"), QLatin1String(cases[i].alignment) == QLatin1String("end"))
            << i;
    }
}

TEST(GuideCues, PeakOffsetIsTheFirstLoudestSample) {
    EXPECT_DOUBLE_EQ(peak_offset_ms(cue(1000, 8000, 250)), 250.0);
    EXPECT_DOUBLE_EQ(peak_offset_ms(AudioSegment()), 0.0);
    // Two equal peaks: the first.
    std::vector<float> two(800, 0.0f);
    two[100] = 0.5f;
    two[700] = -0.5f;
    // Sample 100 at 8000 Hz is 12.5 ms, so the offset keeps its fraction. The later peak has the
    // same size with the other sign and would give 87.5.
    EXPECT_DOUBLE_EQ(peak_offset_ms(AudioSegment::from_float_interleaved(two, 8000, 1, 2)), 12.5);
}

// The start keeps its fraction while the pre-roll is cut to whole ms: -80.6 with a pre-roll of
// 81.2 gives -80.6 + 81 = 0.4.
TEST(GuideCues, AClipBaseKeepsItsFractionAndTakesTheWholeMsPreRoll) {
    const struct {
        double start, pre_roll, base;
    } cases[] = {
        {5000 - 80.6, 0, 4919.4},   // a peak 80.6 ms into the cue
        {-80.6, 80.6, -0.6},       // the pre-roll counts in whole ms
        {-80.6, 81.2, 0.4},
        {10000 - 327.4, 500.9, 10172.6},
        {1500, 700, 2200},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(guide_clip_base_ms(c.start, c.pre_roll), c.base, 1e-9) << c.start << " + " << c.pre_roll;
}

TEST(GuideCues, CuePathsCompareAfterNormalising) {
    EXPECT_TRUE(same_cue_path("/a/b/../b/guide_X.mp3", "/a/b/guide_X.mp3"));
    EXPECT_TRUE(same_cue_path("/a/./b//guide_X.mp3", "/a/b/guide_X.mp3"));
    // Two empty paths do not match, or markers without a file would all seem to share one cue.
    EXPECT_FALSE(same_cue_path("", ""));
    EXPECT_FALSE(same_cue_path("/a/guide_X.mp3", "/a/guide_Y.mp3"));
}

TEST_F(GuideCuesTest, SyncPlacesRegionsAndClipsByAlignmentAtTheirOwnRates) {
    const QString a = touch("c/a.mp3"), b = touch("c/b.mp3"), bad = touch("c/bad.mp3");
    std::map<QString, AudioSegment> audio{{a, cue(1500)}, {b, cue(1000, 8000, 250)}};
    // The file "bad" exists on disk but has no entry in the map, so it gets as far as the decoder
    // and fails there.
    const CueDecoder decode = [&](const QString &p) -> Result<AudioSegment> {
        if (auto it = audio.find(p); it != audio.end()) return it->second;
        return fail("unreadable");
    };
    std::vector<ojson> markers = {
        marker("Light", 0, "start", QString(), "light"),  // index 0: not a guide
        marker("Chorus", 10000, "end", a),                 // index 1
        marker("3", 4000, "peak", b),                      // index 2: peak measured
        marker("Verse", 6000, "start", path("c/gone.mp3")),
        marker("Bridge", 7000, "start", bad),              // undecodable: skipped
        marker("Outro", 9000, nullptr, a),                 // no alignment: end
    };
    const auto result = build_guide_sync(markers, 2000, {44100, 48000}, decode);
    ASSERT_TRUE(result);
    // Light, Verse and Bridge drop out without failing the sync. The survivors keep their index in
    // the full marker list, hence the ids 1, 2 and 5 below.
    ASSERT_EQ(result->regions.size(), 3u);
    ASSERT_EQ(result->clips.size(), 3u);
    // End-aligned 1500 ms at 10000 ms with 2000 ms of pre-roll.
    EXPECT_EQ(result->regions[0].marker_index, 1);
    // 10000 - 1500 = 8500 ms, with no pre-roll added: regions are in song time at the first rate,
    // while clips below add the 2000 ms and use the second rate.
    EXPECT_EQ(result->regions[0].start_sample, 374850);  // 8.5 s at 44100
    EXPECT_EQ(result->regions[0].duration_samples, 66150);
    EXPECT_EQ(result->clips[0].clip_id, "1");
    EXPECT_DOUBLE_EQ(result->clips[0].offset_ms, 10500.0);
    EXPECT_EQ(result->clips[0].audio->channels, 2);
    // The 8000 Hz cue is resampled, and the tolerance leaves room for a frame or two of rounding
    // at the ends.
    EXPECT_NEAR(double(result->clips[0].audio->frames()), 72000.0, 2.0);  // 1.5 s at the engine's 48 kHz
    // Peak: the loudest sample sits on the marker's time.
    EXPECT_EQ(result->clips[1].clip_id, "2");
    EXPECT_DOUBLE_EQ(result->clips[1].offset_ms, 4000 - 250 + 2000.0);
    EXPECT_DOUBLE_EQ(json_double(markers[2], "peak_offset_ms"), 250.0);
    EXPECT_EQ(result->clips[2].clip_id, "5");
    EXPECT_DOUBLE_EQ(result->clips[2].offset_ms, 9000 - 1500 + 2000.0);
    // A start in the pre-roll counts negative samples, truncated toward zero.
    std::vector<ojson> early = {marker("Intro", 1000, "end", a)};
    const auto neg = build_guide_sync(early, 500, {44100, 44100}, decode);
    ASSERT_TRUE(neg);
    // 1000 - 1500 = -500 ms, which is -22050 samples at 44100. The 500 ms of pre-roll does not
    // lift the region to zero.
    EXPECT_EQ(neg->regions[0].start_sample, -22050);
}

TEST_F(GuideCuesTest, ACancelledSyncGivesNothing) {
    const QString a = touch("c/a.mp3");
    std::vector<ojson> markers = {marker("Chorus", 10000, "end", a), marker("Verse", 12000, "end", a)};
    int decoded = 0;
    // The flag turns true inside the first decode, so a check made after it has to stop the run.
    // The cue already decoded is dropped, and the caller gets no partial list.
    bool cancel = false;
    const auto result = build_guide_sync(markers, 0, {}, [&](const QString &) -> Result<AudioSegment> {
        ++decoded;
        cancel = true;
        return cue(500);
    }, [&] { return cancel; });
    EXPECT_FALSE(result);
    EXPECT_EQ(decoded, 1);
}
