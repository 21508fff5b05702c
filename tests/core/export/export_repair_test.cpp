/*
 * Checks the tools that mend a staged song whose saved state has lost touch with its audio: they
 * find guide markers again, rebuild source tracks, realign the click and render the song once
 * more. A typical case stages a song, puts audio where a tool should look, runs the tool on the
 * folder and reloads the state to see what was saved. The fixtures build on each other, from
 * general helpers to a song with stale paths to one with a misplaced click. The staging folder is
 * known only after stage(), so files that belong in it are written afterwards. The correlation
 * behind the cue search is tested apart from this, against a plain double loop.
 */
#include "core/export/cue_correlation.h"
#include "core/export/export_repair.h"
#include "core/store/state_manager.h"
#include "core/util/atomic_file.h"
#include "export_fixture.h"
#include "support/wav_synth.h"

#include <QSettings>
#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

// Deterministic noise in -amp..amp.
std::vector<float> noise(size_t n, uint32_t seed, float amp = 0.3f) {
    std::vector<float> out(n);
    // Unsigned arithmetic wraps, so a seed gives the same sequence everywhere. The multiplier is
    // odd, so different seeds start from different values and clips made with them do not match
    // each other.
    uint32_t x = seed * 2654435761u + 7u;
    for (float &v : out) {
        x = x * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Divided by 2^24 they lie in 0 up to but not
        // including 1, then in -1..1: a shifted value of 2^23 gives 0.5 and so 0, and a value of 0
        // gives -amp.
        v = amp * (static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
    }
    return out;
}

AudioSegment mono(const std::vector<float> &samples, int rate) {
    return AudioSegment::from_float_interleaved(samples, rate, 1, 2);
}

// A noise clip of `ms` whose loudest sample is at `peak_ms`.
AudioSegment clip(qint64 ms, qint64 peak_ms, uint32_t seed, int rate) {
    // At 16000 Hz, 300 ms make 4800 samples and a peak at 50 ms is sample 800. The noise stays
    // within 0.3, so 0.95 is the one loudest sample. peak_ms must be less than ms, or the index
    // runs past the end.
    std::vector<float> s = noise(static_cast<size_t>(ms * rate / 1000), seed);
    s[static_cast<size_t>(peak_ms * rate / 1000)] = 0.95f;
    return mono(s, rate);
}

// The correlation as its definition states it, one start at a time.
std::vector<double> direct_ncc(const std::vector<float> &x, const std::vector<float> &t) {
    const size_t n = x.size(), m = t.size();
    // Also keeps n - m + 1 below from wrapping around, since the sizes are unsigned.
    if (m == 0 || m > n) return {};
    double mean = 0.0;
    for (float v : t) mean += v;
    mean /= static_cast<double>(m);
    double energy = 0.0;
    for (float v : t) energy += (v - mean) * (v - mean);
    std::vector<double> out(n - m + 1, 0.0);
    // A constant template, or one of a single sample, has no energy about its mean. Every start
    // then scores 0 instead of dividing by zero.
    if (energy == 0.0) return out;
    for (size_t s = 0; s + m <= n; ++s) {
        double corr = 0.0, sum = 0.0, squares = 0.0;
        for (size_t j = 0; j < m; ++j) {
            // The deviations of the template sum to zero, so the mean of the window drops out of
            // this product and need not be subtracted.
            corr += x[s + j] * (t[j] - mean);
            sum += x[s + j];
            squares += static_cast<double>(x[s + j]) * x[s + j];
        }
        // The window's energy about its own mean, but at least a quarter of the template's.
        // Silence thus scores 0 rather than 0/0, and faint copies score less: at a quarter of the
        // amplitude corr is E/4, the floor is E/4 and the score is 0.5 instead of 1.
        const double window = std::max(squares - sum * sum / static_cast<double>(m), 0.25 * energy);
        // Rounding can push a perfect match slightly past 1.
        out[s] = std::clamp(corr / std::sqrt(window * energy), -1.0, 1.0);
    }
    return out;
}

TEST(CueCorrelation, FftCorrelationEqualsTheDirectSum) {
    std::vector<float> gappy = noise(300, 3);
    std::fill(gappy.begin() + 100, gappy.begin() + 220, 0.0f);  // silence: the energy floor decides
    // Samples 30 to 69 lie wholly before the silence, so the best start in the search further down
    // must be 30.
    const std::vector<float> embedded(gappy.begin() + 30, gappy.begin() + 70);
    const struct {
        const char *name;
        std::vector<float> signal;
        std::vector<float> templ;
    } cases[] = {
        {"noise", noise(257, 1), noise(31, 2)},
        {"template found in a signal with a silent gap", gappy, embedded},
        {"template as long as the signal", noise(64, 4), noise(64, 5)},
        {"one-sample template", noise(50, 6), {0.5f}},
        {"constant template", noise(80, 7), std::vector<float>(10, 0.25f)},
        {"template longer than the signal", noise(10, 8), noise(11, 9)},
        {"empty template", noise(10, 8), {}},
    };
    // The sizes are asserted first because the loop indexes both results. They also cover the
    // cases with no valid start, where both must be empty.
    for (const auto &c : cases) {
        const std::vector<double> fft = _ncc_valid(c.signal, c.templ);
        const std::vector<double> direct = direct_ncc(c.signal, c.templ);
        ASSERT_EQ(fft.size(), direct.size()) << c.name;
        for (size_t i = 0; i < fft.size(); ++i) EXPECT_NEAR(fft[i], direct[i], 1e-4) << c.name << " at " << i;
    }
    const std::vector<double> found = _ncc_valid(gappy, embedded);
    // Agreement with the direct sum alone would not show that a clip is found where it was cut
    // out, so the position and a score of nearly 1 are checked too.
    EXPECT_EQ(std::max_element(found.begin(), found.end()) - found.begin(), 30);
    EXPECT_NEAR(found[30], 1.0, 1e-5);

    // One search serves templates of every length up to its plan and beyond.
    const NccSearch search(noise(500, 10), 20);
    // Below, at and above the length of 20 given to the search. The template seeds become 16, 31
    // and 56, none of them the signal's 10, and noise(500, 10) below yields the searched signal
    // again.
    for (const size_t m : {5u, 20u, 45u}) {
        const std::vector<float> t = noise(m, 11 + static_cast<uint32_t>(m));
        const std::vector<double> fft = search.valid(t);
        const std::vector<double> direct = direct_ncc(noise(500, 10), t);
        ASSERT_EQ(fft.size(), direct.size());
        for (size_t i = 0; i < fft.size(); ++i) EXPECT_NEAR(fft[i], direct[i], 1e-4) << m;
    }
}

class ExportRepairTest : public test::ExportTest {
protected:
    void SetUp() override {
        ExportTest::SetUp();
        // The staging and cache folders used by the tests, root/_StagingDB and root/_GlobalCache,
        // lie under this folder.
        QSettings().setValue("project_root", path("root"));
    }

    // A file the fake codec decodes as `audio`, present on disk.
    QString put(const QString &file, const AudioSegment &audio) {
        // The file on disk holds WAV data whatever its extension; what the fake codec returns for
        // the path is registered separately. A file created without put() exists but cannot be
        // decoded, which the broken guide clip below relies on.
        QDir().mkpath(QFileInfo(file).absolutePath());
        EXPECT_TRUE(write_wav_file(audio, file).ok());
        codec->put(file, audio);
        return file;
    }
    // Creates the song's staging folder and saves its state there. The pre-roll is stored beside
    // the song and comes back from reload() as padding_ms. A failure is recorded and yields an
    // empty path.
    QString stage(SongModel &song, qint64 pre_roll = 0) {
        const auto dir = project().create_song_staging(song);
        EXPECT_TRUE(dir);
        EXPECT_TRUE(StateManager::save_project_state(song, *dir, pre_roll).ok());
        return dir.value_or(QString());
    }
    // Reads the state back from disk, so the tests see what a tool saved and not what it held in
    // memory. After a failure an empty project is returned, and the size assertions in the tests
    // stop there.
    LoadedProject reload(const QString &folder) {
        QString error;
        auto loaded = StateManager::load_project_state(folder, false, &error);
        EXPECT_TRUE(loaded) << error.toStdString();
        return loaded ? std::move(*loaded) : LoadedProject{SongModel(), 0, 0};
    }
    // The stored path need not exist, and the duration is what the state claims rather than a
    // measured one. That lets a test describe a track whose file has moved or is gone.
    static TrackModel track(const QString &stored, qint64 duration, qint64 offset = 0,
                            TrackRole role = TrackRole::OTHER) {
        TrackModel t(stored, QFileInfo(stored).fileName(), role, 0);
        t.duration_ms = duration;
        t.initial_offset_ms = offset;
        return t;
    }
};

// The cases follow the order of the lookup: the stored path itself, then the staging folder by
// name, then the download folder's subfolder named like the stored parent, first with the stored
// path's file name and then with the track's. Without a match the result is empty.
TEST_F(ExportRepairTest, SourcePathsResolveToStagedWorkingCopiesAndDownloads) {
    const QString staging = path("root/_StagingDB/Song__abcdef");
    const QString dl = path("dl");
    put(path("lib/Song/Bass.wav"), mono(noise(10, 1), 8000));
    put(QDir(staging).filePath("Click_extended.wav"), mono(noise(10, 1), 8000));
    put(path("dl/Song/Keys.wav"), mono(noise(10, 1), 8000));
    put(path("dl/Song/Lane name"), mono(noise(10, 1), 8000));
    // Bait for the '..' case: the parent of its stored path is named '..', and joining that to the
    // download folder would reach this file one level up.
    put(path("Keys.wav"), mono(noise(10, 1), 8000));
    const struct {
        const char *name;
        QString stored;
        QString file_name;
        QString download;
        std::optional<QString> expected;
    } cases[] = {
        {"stored path exists", path("lib/Song/Bass.wav"), "Bass.wav", dl, path("lib/Song/Bass.wav")},
        {"working copy in the staging folder", "/old/x/Click_extended.wav", "Click_extended.wav", {},
         QDir(staging).filePath("Click_extended.wav")},
        {"no stored path: the file name", "", "Click_extended.wav", {}, QDir(staging).filePath("Click_extended.wav")},
        {"download folder named like the parent", "/moved/Song/Keys.wav", "Keys", dl, path("dl/Song/Keys.wav")},
        {"then the file name there", "/moved/Song/Other.wav", "Lane name", dl, path("dl/Song/Lane name")},
        {"no download folder", "/moved/Song/Keys.wav", "Keys.wav", {}, std::nullopt},
        {"a parent of '..' is not followed", path("dl/Song/../Keys.wav").replace("Song/", "x/"), "Keys.wav",
         dl, std::nullopt},
        {"nothing found", "/moved/Song/None.wav", "None.wav", dl, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_resolve_source_path(c.stored, c.file_name, staging, c.download), c.expected) << c.name;
}

// Name and time come from the file name, split at the last underscore: guide_Verse_2_812.5.mp3 is
// "Verse_2" at 812.5 ms. Alignment is not in the name and has to be measured in the bounce, so the
// recovery is run without one and then with one.
TEST_F(ExportRepairTest, GuideMarkersComeBackFromRawGuidesWithTheirAlignment) {
    SongModel song("Song");
    const QString folder = stage(song, 200);
    const QString raw = QDir(folder).filePath("raw_guides");
    constexpr int SR = 8000;
    // Each clip is longer than the 300 ms search radius, so only its own
    // alignment finds it exactly.
    const AudioSegment start = clip(400, 100, 1, SR), end = clip(400, 100, 2, SR), peak = clip(400, 350, 3, SR);
    put(raw + "/guide_Start_1000.mp3", start);
    put(raw + "/guide_End_2500.mp3", end);
    // The prefix and the extension are matched without regard to case.
    put(raw + "/GUIDE_Peak_4000.MP3", peak);
    put(raw + "/guide_Verse_2_812.5.mp3", clip(400, 50, 4, SR));  // not in the bounce
    // Of the seven files only four become markers. This one has no time in its name, the next
    // lacks the guide prefix and the last cannot be decoded; none of them makes the recovery fail.
    put(raw + "/guide_NoTime.mp3", clip(400, 50, 5, SR));
    put(raw + "/notes_100.mp3", clip(400, 50, 6, SR));
    QFile(raw + "/guide_Broken_300.mp3").open(QIODevice::WriteOnly);  // cannot be decoded

    // With no guide_track.mp3 there is nothing to compare with, so all the markers come back as
    // end-aligned.
    const auto without_bounce = reconstruct_guide_markers(folder);
    ASSERT_TRUE(without_bounce.ok());
    EXPECT_TRUE(without_bounce->ok);
    EXPECT_EQ(without_bounce->message, "recovered 4 custom guide(s)");
    LoadedProject loaded = reload(folder);
    ASSERT_EQ(loaded.song.guide_markers.size(), 4u);
    // Markers are saved in order of time, so the clip at 812 comes first although it was put in
    // fourth.
    const GuideMarker &verse = loaded.song.guide_markers[0];
    EXPECT_EQ(verse.text, "Verse_2");
    EXPECT_EQ(verse.time_ms, 812);  // 812.5: the tie goes to the even neighbour
    EXPECT_EQ(verse.alignment, "end");
    EXPECT_EQ(verse.duration, 400);
    EXPECT_EQ(verse.file, raw + "/guide_Verse_2_812.5.mp3");
    for (const GuideMarker &m : loaded.song.guide_markers) EXPECT_EQ(m.alignment, "end") << m.text.toStdString();

    // A song that has markers is left as it is. The call still counts as a success and reports the
    // number already there.
    const auto again = reconstruct_guide_markers(folder);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(again->message, "already has guide markers");
    EXPECT_EQ(again->recovered, 4);

    // With the bounce each clip is tried start-, end- and peak-aligned.
    loaded.song.guide_markers.clear();
    // The markers must be cleared on disk first, or the second run would stop at "already has
    // guide markers". The same 200 ms pre-roll is saved because positions in the bounce include
    // it.
    ASSERT_TRUE(StateManager::save_project_state(loaded.song, folder, 200).ok());
    // Each clip starts at its marker time less its anchor, plus the pre-roll. "Start" begins at
    // 1000 + 200 = 1200, "End" at 2500 - 400 + 200 = 2300 so that its end falls on 2500, and
    // "Peak" at 4000 - 350 + 200 = 3850.
    put(QDir(folder).filePath("guide_track.mp3"), AudioSegment::silent(6000, SR, 1, 2)
                                                      .overlay(start, 1000 + 200)
                                                      .overlay(end, 2500 - 400 + 200)
                                                      .overlay(peak, 4000 - 350 + 200));
    const auto with_bounce = reconstruct_guide_markers(folder);
    ASSERT_TRUE(with_bounce.ok());
    EXPECT_EQ(with_bounce->message, "recovered 4 custom guide(s) (1 alignment-uncertain)");
    EXPECT_EQ(with_bounce->unsure, 1);
    loaded = reload(folder);
    ASSERT_EQ(loaded.song.guide_markers.size(), 4u);
    const struct {
        const char *text;
        qint64 time;
        const char *alignment;
        double peak;
    } expected[] = {{"Verse_2", 812, "(not in the bounce)", 0.0},
                    {"Start", 1000, "start", 0.0},
                    {"End", 2500, "end", 0.0},
                    {"Peak", 4000, "peak", 350.0}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        const GuideMarker &m = loaded.song.guide_markers[i];
        EXPECT_EQ(m.text, expected[i].text);
        EXPECT_EQ(m.time_ms, expected[i].time);
        EXPECT_EQ(m.is_end_aligned, m.alignment == "end");
        // "Verse_2" is not in the bounce and is the uncertain one in the message, so its alignment
        // is not pinned down. Its flag must still agree with its alignment, as checked above.
        if (i > 0) {
            EXPECT_EQ(m.alignment, expected[i].alignment) << expected[i].text;
            EXPECT_EQ(m.peak_offset_ms, expected[i].peak) << expected[i].text;
        }
        EXPECT_EQ(m.type, "guide");
    }

    SongModel bare("Bare");
    const QString bare_folder = stage(bare);
    QDir(QDir(bare_folder).filePath("raw_guides")).removeRecursively();
    // Two levels of result: the outer ok() says that the call ran, the inner ok whether the song
    // could be repaired. Having nothing to recover from is a message for the user, not an error.
    const auto none = reconstruct_guide_markers(bare_folder);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->ok);
    EXPECT_EQ(none->message, "no raw_guides folder");
}

// Here the time is not in the file name: each cached clip is searched for in the bounce, and its
// marker time follows from where it is heard, less the pre-roll, plus the clip's anchor.
TEST_F(ExportRepairTest, StandardCuesFoundInTheBounceBecomeMarkers) {
    constexpr int SR = 16000;
    const QString cache = path("root/_GlobalCache");
    const AudioSegment one = clip(300, 50, 1, SR), chorus = clip(400, 200, 2, SR), four = clip(300, 40, 3, SR);
    put(cache + "/guide_1.mp3", one);
    put(cache + "/GUIDE_Chorus.MP3", chorus);
    put(cache + "/guide_4.mp3", four);
    // A clip of 9000 ms has no valid start in 8000 ms of bounce and must be passed over without
    // stopping the search.
    put(cache + "/guide_Long.mp3", clip(9000, 10, 4, SR));  // longer than the bounce
    QFile(cache + "/notes.txt").open(QIODevice::WriteOnly);

    SongModel song("Song");
    GuideMarker verse;
    verse.text = "Verse";
    verse.time_ms = 5000;
    // Unlike the recovery from raw guides, existing markers do not end this one. They stay, and a
    // cue found too close to one is dropped.
    song.guide_markers = {verse};
    const QString folder = stage(song, 500);
    // "Chorus" heard twice 80 ms apart counts once; "4" would land 120 ms
    // from the existing "Verse" marker.
    put(QDir(folder).filePath("guide_track.mp3"), AudioSegment::silent(8000, SR, 1, 2)
                                                      .overlay(one, 1000)
                                                      .overlay(chorus, 3000)
                                                      .overlay(chorus, 3080)
                                                      .overlay(four, 5120 + 500 - 40));

    // "4" starts at 5580 in the bounce, which is 5080 in the song; with its peak at 40 it would
    // land on 5120, only 120 ms from "Verse" at 5000. That leaves "1" and a single "Chorus" as the
    // two added.
    const auto r = recover_global_guides(folder);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->added, 2);
    EXPECT_EQ(r->message, "detected and placed 2 global cue(s) from the guide track");
    const LoadedProject loaded = reload(folder);
    ASSERT_EQ(loaded.song.guide_markers.size(), 3u);
    const GuideMarker &count = loaded.song.guide_markers[0];
    EXPECT_EQ(count.text, "1");
    // Heard at 1000, less 500 of pre-roll, plus 50 to its loudest sample: 550. The count is
    // anchored at its peak, while the word "Chorus" below is anchored at its end.
    EXPECT_EQ(count.time_ms, 1000 - 500 + 50);
    EXPECT_EQ(count.alignment, "peak");
    EXPECT_FALSE(count.is_end_aligned);
    EXPECT_EQ(count.peak_offset_ms, 50.0);
    EXPECT_EQ(count.duration, 300);
    EXPECT_EQ(count.file, cache + "/guide_1.mp3");
    const GuideMarker &hook = loaded.song.guide_markers[1];
    EXPECT_EQ(hook.text, "Chorus");
    EXPECT_EQ(hook.alignment, "end");
    EXPECT_TRUE(hook.is_end_aligned);
    // The clip is in the bounce twice and either copy may score higher, so both 2900 and 2980 are
    // accepted.
    EXPECT_TRUE(hook.time_ms == 3000 - 500 + 400 || hook.time_ms == 3080 - 500 + 400) << hook.time_ms;
    EXPECT_EQ(hook.peak_offset_ms, 0.0);
    EXPECT_EQ(loaded.song.guide_markers[2].text, "Verse");

    QFile::remove(QDir(folder).filePath("guide_track.mp3"));
    // The cache is given and still there, so the lost bounce alone brings about this message.
    const auto missing = recover_global_guides(folder, cache);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->message, "missing guide_track.mp3 or global cache");
}

// The manifest describes exported tracks, so the sources are read back from its original_file
// entries: generated ones are skipped, combined ones split into their parts, moved ones looked up
// in the download folder, and a file named twice is taken once.
TEST_F(ExportRepairTest, SourceTracksAreRebuiltFromTheManifest) {
    SongModel song("Song");
    const QString folder = stage(song);
    // At a rate of 1000 one sample lasts 1 ms, so the sample counts in this test are the expected
    // durations.
    const QString intro = put(path("dl/Song/Intro Count.wav"), mono(noise(1000, 1), 1000));
    const QString click = put(path("src/Click.wav"), mono(noise(3000, 2), 1000));
    put(path("dl/Song/Bass.wav"), mono(noise(2500, 3), 1000));
    const QString keys = put(path("src/Keys.wav"), mono(noise(2000, 4), 1000));
    const auto entry = [](const QString &original, ojson extra = ojson::object()) {
        extra["original_file"] = original.toStdString();
        return extra;
    };
    ojson manifest = {
        {"tracks", ojson::array({
                       entry("Generated", {{"role", "Click"}}),
                       entry("Generated", {{"role", "Other"}}),
                       entry("Combined: " + path("gone/Song/Intro Count.wav") + " + " + click),
                       entry("/old/Song/Bass.wav", {{"role", "Bass"}, {"bus", 2}, {"keep", true}}),
                       entry(keys, {{"role", "Synth"}}),
                       entry("/nowhere/Song/Gone.wav", {{"role", "Keys"}}),
                       entry(keys, {{"role", "Keys"}}),
                   })}};
    QFile out(QDir(folder).filePath("song_manifest.json"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(dump_json_bytes(manifest));
    out.close();

    // Without a download folder only files still at their recorded place count: the click from the
    // combined entry, and the keys. Intro Count, Bass and Gone cannot be found.
    const auto unset = reconstruct_source_tracks(folder, QString());
    ASSERT_TRUE(unset.ok());
    EXPECT_TRUE(unset->ok);  // the click and keys are where the manifest says
    EXPECT_EQ(unset->tracks, 2);
    // The first run saved two tracks, and a song with tracks is not rebuilt. The state is replaced
    // by an empty one under the same id before the full run.
    QFile::remove(StateManager::working_path(folder));
    SongModel empty("Song");
    empty.id = song.id;
    ASSERT_TRUE(StateManager::save_project_state(empty, folder, 0).ok());

    const auto r = reconstruct_source_tracks(folder, path("dl"));
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, "rebuilt 4 source tracks (guides were lost and must be re-added)");
    EXPECT_EQ(r->tracks, 4);
    const LoadedProject loaded = reload(folder);
    // The longest source lasts 3000 ms, so the offsets become 2000, 0, 500 and 1000. Both parts of
    // the combined entry get the click role although the entry has none. The keys take their role
    // from the first entry that names them, where "Synth" gives OTHER, and not from the later
    // "Keys".
    const struct {
        QString path;
        TrackRole role;
        int bus;
        qint64 duration;
        bool keep;
    } expected[] = {
        {intro, TrackRole::CLICK, 0, 1000, false},
        {click, TrackRole::CLICK, 0, 3000, false},
        {path("dl/Song/Bass.wav"), TrackRole::BASS, 2, 2500, true},
        {keys, TrackRole::OTHER, 5, 2000, false},
    };
    ASSERT_EQ(loaded.song.tracks.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const TrackModel &t = loaded.song.tracks[i];
        EXPECT_EQ(t.filepath, expected[i].path);
        EXPECT_EQ(t.filename, QFileInfo(expected[i].path).fileName());
        EXPECT_EQ(t.role, expected[i].role) << i;
        EXPECT_EQ(t.bus_id, expected[i].bus) << i;
        EXPECT_EQ(t.duration_ms, expected[i].duration) << i;
        EXPECT_EQ(t.keep, expected[i].keep) << i;
        EXPECT_EQ(t.initial_offset_ms, 3000 - expected[i].duration) << i;  // all end together
    }

    const auto again = reconstruct_source_tracks(folder, path("dl"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->message, "already has source tracks");
    EXPECT_EQ(again->tracks, 4);

    SongModel other("Other");
    const QString bare = stage(other);
    const auto none = reconstruct_source_tracks(bare, QString());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->ok);
    EXPECT_EQ(none->message, "no song_manifest.json to recover from");
    QFile m(QDir(bare).filePath("song_manifest.json"));
    ASSERT_TRUE(m.open(QIODevice::WriteOnly));
    // With a manifest present the message changes: the recovery now gets as far as looking for the
    // file, finds it nowhere and has no tracks to save.
    m.write(R"({"tracks": [{"original_file": "/nowhere/A.wav"}]})");
    m.close();
    const auto lost = reconstruct_source_tracks(bare, QString());
    ASSERT_TRUE(lost.ok());
    EXPECT_FALSE(lost->ok);
    EXPECT_EQ(lost->message, "no recoverable source files found (check KV path unset)");
}

// Gives each of the three recoveries its input, then makes the writing of the state fail. A tool
// that ignored the failed save would report a repair that is not on disk.
TEST_F(ExportRepairTest, ARepairWhoseStateCannotBeSavedSaysSo) {
    SongModel song("Song");
    const QString folder = stage(song);
    put(QDir(folder).filePath("raw_guides/guide_Intro_500.mp3"), clip(300, 50, 1, 8000));
    // Silence holds no cue, yet the failed save is expected to be reported for this tool as well.
    put(QDir(folder).filePath("guide_track.mp3"), AudioSegment::silent(2000, 16000, 1, 2));
    put(path("root/_GlobalCache/guide_1.mp3"), clip(300, 50, 2, 16000));
    const QString source = put(path("src/Bass.wav"), mono(noise(1000, 1), 1000));
    QFile manifest(QDir(folder).filePath("song_manifest.json"));
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
    manifest.write(dump_json_bytes(ojson{{"tracks", ojson::array({{{"original_file", source.toStdString()}}})}}));
    manifest.close();

    FileOps failing = default_file_ops();
    // Only the synced write is replaced; reading and the other operations keep their defaults.
    failing.write_synced = [](const QString &, const QByteArray &, int, QString *error) {
        *error = QStringLiteral("disk full");
        return false;
    };
    // Installed after the song is staged, because stage() needs a working save. The bytes read
    // next are the state that must survive.
    const ScopedFileOps scoped(failing);
    const QByteArray before = test::read_all(StateManager::working_path(folder));
    const auto markers = reconstruct_guide_markers(folder);
    const auto cues = recover_global_guides(folder);
    const auto sources = reconstruct_source_tracks(folder, QString());
    ASSERT_TRUE(markers.ok() && cues.ok() && sources.ok());
    const std::pair<bool, QString> outcomes[] = {{markers->ok, markers->message},
                                                 {cues->ok, cues->message},
                                                 {sources->ok, sources->message}};
    for (const auto &[ok, message] : outcomes) {
        EXPECT_FALSE(ok) << message.toStdString();
        EXPECT_TRUE(message.startsWith("could not save the project state: ")) << message.toStdString();
    }
    EXPECT_EQ(test::read_all(StateManager::working_path(folder)), before);
}

// The click of a download as the extra-bar tool rebuilds it: two bars of
// 4/4 at 120 bpm.
AudioSegment downloaded_click() {
    // A beat at 120 bpm lasts 500 ms and a bar of four 2000 ms, so 4000 ms make the two bars.
    const test::SynthAudio s = test::make_click_track(120.0, 4, 4000, 44100, 1, 0);
    return AudioSegment::from_float_interleaved(s.samples, 44100, 1, 2);
}

class ReexportTest : public ExportRepairTest {
protected:
    // A song whose saved paths went stale: the bass moved with the library,
    // the cues with the cache, a working click is in the staging folder.
    SongModel damaged_song() {
        SongModel song("Song");
        // Both tracks end at 2000 ms: the bass from 0, and the click from -500 with 2500 ms.
        // Neither stored path exists, so each has to be resolved by name.
        song.tracks = {track("/old/library/Song/Bass.wav", 2000, 0, TrackRole::BASS),
                       track("/old/x/Click_extended.wav", 2500, -500, TrackRole::CLICK)};
        GuideMarker count;
        count.text = "1";
        count.alignment = "peak";
        count.time_ms = 0;
        // Out of date on purpose: the cached clip has its peak at 50 ms, and the re-export is
        // expected to store that.
        count.peak_offset_ms = 0.0;
        count.file = "/old/cache/guide_1.mp3";
        GuideMarker bridge;
        bridge.text = "Bridge";
        // Found nowhere, so this is the one missing clip in the messages. The device marker has no
        // clip either but is not counted.
        bridge.file = "/old/none.mp3";
        GuideMarker device;
        device.type = "device";
        device.text = "Fuzz";
        song.guide_markers = {count, bridge, device};
        return song;
    }
    // Kept apart from damaged_song() because the working click goes into the staging folder, which
    // exists only once the song is staged. At 8000 Hz, 8 samples make 1 ms.
    void put_sources(const QString &folder) {
        put(path("dl/Song/Bass.wav"), mono(noise(2000 * 8, 1), 8000));
        put(QDir(folder).filePath("Click_extended.wav"), mono(noise(2500 * 8, 2), 8000));
        put(path("root/_GlobalCache/guide_1.mp3"), clip(300, 50, 3, 44100));
    }
};

// A render takes time, and the song may be saved meanwhile. Writing back the song as loaded at the
// start would lose those edits, so only the resolved paths and peaks may be added to what is on
// disk at the end.
TEST_F(ReexportTest, RendersWithResolvedPathsAndKeepsEditsSavedMeanwhile) {
    SongModel song = damaged_song();
    const QString folder = stage(song, 600);
    put_sources(folder);

    bool edited = false;
    const auto r = reexport_song(folder, path("root"), path("dl"), [&](int, int, const QString &, const QString &) {
        // Progress is reported more than once, but the edit must happen once, or a marker would be
        // added with every report.
        if (edited) return;
        edited = true;
        // The workbench saves the song while the re-export renders.
        LoadedProject mine = reload(folder);
        mine.song.tracks[0].volume_db = -4.5;
        mine.song.guide_markers[1].text = "Bridge 2";
        mine.song.guide_markers.push_back(GuideMarker{});
        EXPECT_TRUE(StateManager::save_project_state(mine.song, folder, 600).ok());
    });
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, "Re-export complete. (Note: 1 guide clip(s) missing, exported silent.)");
    const auto manifest = read_json_file(QDir(folder).filePath("song_manifest.json"));
    ASSERT_TRUE(manifest);
    // The working click is exported as Click.mp3, without the ending of Click_extended.wav.
    EXPECT_EQ(manifest_files(*manifest),
              (QStringList{"guide_track.mp3", "midi_track.mid", "Bass.mp3", "Click.mp3"}));

    const LoadedProject saved = reload(folder);
    EXPECT_EQ(saved.song.tracks[0].filepath, path("dl/Song/Bass.wav"));
    EXPECT_EQ(saved.song.tracks[1].filepath, QDir(folder).filePath("Click_extended.wav"));
    EXPECT_EQ(saved.song.guide_markers[0].file, path("root/_GlobalCache/guide_1.mp3"));
    EXPECT_EQ(saved.song.guide_markers[0].peak_offset_ms, 50.0);
    // A clip that cannot be found keeps its stored path, so the reference is not lost.
    EXPECT_EQ(saved.song.guide_markers[1].file, "/old/none.mp3");
    // What was saved during the render is still there.
    EXPECT_EQ(saved.song.tracks[0].volume_db, -4.5);
    EXPECT_EQ(saved.song.guide_markers[1].text, "Bridge 2");
    // Three markers to begin with and the one added by the callback.
    EXPECT_EQ(saved.song.guide_markers.size(), 4u);
}

// Each refusal must come before anything is written: the saved state stays the same byte for byte
// and no manifest appears.
TEST_F(ReexportTest, SongsThatCannotBeRenderedAreNeverRendered) {
    struct Case {
        const char *name;
        std::function<QString(SongModel &)> setup;  // the staging folder
        QString download;
        QString message;
    } cases[] = {
        {"folder not named by the song",
         [&](SongModel &s) {
             const QString folder = stage(s);
             const QString moved = path("root/_StagingDB/Renamed__000000");
             QDir().rename(folder, moved);
             // The sources are all in place, which leaves the folder's name as the only reason to
             // refuse.
             put_sources(moved);
             return moved;
         },
         path("dl"), "Re-export would target a different folder (%1). Use the workbench Finish instead."},
        {"seven sources missing",
         [&](SongModel &s) {
             s.tracks.clear();
             // Seven names, one more than the message lists, so the sixth is followed by an
             // ellipsis.
             for (int i = 1; i <= 7; ++i) s.tracks.push_back(track(QString("/gone/S%1.wav").arg(i), 1000));
             return stage(s);
         },
         {}, "Cannot re-export - source audio not found for: S1.wav, S2.wav, S3.wav, S4.wav, S5.wav, "
             "S6.wav \u2026. Check the KV download path (unset)."},
        {"a working source lost with no download",
         [&](SongModel &s) {
             const QString folder = stage(s);
             // The file exists, but the case passes no download folder, so it is not looked for
             // there and Bass.wav is named along with the lost click.
             put(path("dl/Song/Bass.wav"), mono(noise(100, 1), 8000));
             return folder;
         },
         {}, "Cannot re-export - edited source(s) missing from the staging folder: Bass.wav, "
             "Click_extended.wav. These were created by the extra-bar tool and aren't in your KV downloads, "
             "so they can't be re-rendered automatically. Re-open the song in the workbench to recreate them "
             "(or restore the staging folder from a backup)."},
    };
    for (Case &c : cases) {
        SongModel song = damaged_song();
        const QString folder = c.setup(song);
        const QByteArray state_before = test::read_all(StateManager::working_path(folder));
        const auto r = reexport_song(folder, path("root"), c.download);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_FALSE(r->ok) << c.name;
        // Only the first case has a %1 to fill in; calling arg() on a text without a place marker
        // would make Qt print a warning.
        EXPECT_EQ(r->message, c.message.contains("%1") ? c.message.arg(song.folder_name()) : c.message) << c.name;
        EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath("song_manifest.json"))) << c.name;
        EXPECT_EQ(test::read_all(StateManager::working_path(folder)), state_before) << c.name;
        QDir(folder).removeRecursively();
    }
    // A folder without a saved state is an error of the call itself, unlike the refusals above,
    // which come back as results with a message.
    const auto no_state = reexport_song(path("root/_StagingDB/None__000000"), path("root"), QString());
    ASSERT_FALSE(no_state.ok());
    EXPECT_EQ(no_state.error(), "Project state not found. Cannot re-edit.");
}

// The saved duration tells how much was added to the click: 6000 ms against 4000 ms in the
// download leaves 2000 ms, one bar at 120 bpm. The rebuilt file goes back into the staging folder.
TEST_F(ReexportTest, ALostWorkingClickIsRebuiltFromTheDownload) {
    SongModel song = damaged_song();
    song.tracks[1] = track("/old/x/Click_extended.wav", 6000, -300, TrackRole::CLICK);
    song.tracks.push_back(track("/old/library/Song/Keys.wav", 5000, 1000, TrackRole::KEYS));
    const QString folder = stage(song, 600);
    put_sources(folder);
    // put_sources() has just written the working click; removing it leaves only the download to
    // rebuild it from.
    QFile::remove(QDir(folder).filePath("Click_extended.wav"));
    put(path("dl/Song/Click.wav"), downloaded_click());
    put(path("dl/Song/Keys.wav"), mono(noise(5000 * 8, 5), 8000));

    const auto r = reexport_song(folder, path("root"), path("dl"));
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->message, "Re-export complete. Rebuilt lost source(s): Click_extended.wav (rebuilt from "
                          "Click.wav: +1 bar(s) x 2000ms = 6000ms). (Note: 1 guide clip(s) missing, exported "
                          "silent.)");
    // Read from the disk and not through the fake codec, so this shows that a real file of the
    // right length was written.
    const auto rebuilt = read_wav_file(QDir(folder).filePath("Click_extended.wav"));
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(rebuilt->length_ms(), 6000);
    const LoadedProject saved = reload(folder);
    EXPECT_EQ(saved.song.tracks[1].filepath, QDir(folder).filePath("Click_extended.wav"));
    EXPECT_EQ(saved.song.tracks[1].duration_ms, 6000);
    EXPECT_EQ(saved.song.tracks[1].initial_offset_ms, 0);  // ends with the keys: 1000 + 5000

    const struct {
        const char *name;
        QString download;
        QString error;
    } refusals[] = {
        {"no download folder", "", "no KV download path configured"},
        {"no folder of the song", path("elsewhere"), "could not locate the original KV download folder"},
    };
    // The folder exists but holds nothing of the song, so the second refusal is about the song's
    // folder and not about the download path.
    QDir().mkpath(path("elsewhere"));
    for (const auto &c : refusals) {
        // A fresh copy for each call, so that one attempt cannot affect the next through the
        // track.
        TrackModel click = song.tracks[1];
        const auto refused = _reconstruct_working_source(click, song, folder, c.download);
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    // Bass and Keys remain, so the song's folder is still found and only the click in it is
    // missing.
    QFile::remove(path("dl/Song/Click.wav"));
    TrackModel click = song.tracks[1];
    EXPECT_EQ(_reconstruct_working_source(click, song, folder, path("dl")).error(),
              "original 'Click' not found in " + path("dl/Song"));
}

class ClickFixTest : public ReexportTest {
protected:
    // Drums end at 4000 ms; the working click is 5200 ms long, so it
    // belongs at -1200.
    QString stage_click(qint64 click_offset, qint64 pre_roll, bool keys_lost = false) {
        SongModel song("Song");
        song.tracks = {track("/old/Song/Drums.wav", 4000, 0, TrackRole::DRUMS),
                       track("/old/x/Click_extended.wav", 5200, click_offset, TrackRole::CLICK)};
        // A track without a file anywhere: the click can still be measured, but the render that
        // follows must refuse.
        if (keys_lost) song.tracks.push_back(track("/gone/Keys.wav", 1000));
        const QString folder = stage(song, pre_roll);
        put(path("dl/Song/Drums.wav"), mono(noise(4000 * 8, 1), 8000));
        put(QDir(folder).filePath("Click_extended.wav"), mono(noise(5200 * 8, 2), 8000));
        return folder;
    }
};

// The right offset is 4000 - 5200 = -1200. Saved offsets of -1170 and -1160 are 30 and 40 ms away,
// on either side of the tolerance. A click that starts at -1200 needs at least that much pre-roll,
// so 800 grows to 1200 while 1500 is kept.
TEST_F(ClickFixTest, ClickIsEndAlignedBeyondTheToleranceAndTheSongRenderedAgain) {
    const struct {
        const char *name;
        qint64 saved;
        qint64 pre_roll;
        bool changed;
        qint64 pre_roll_after;
    } cases[] = {
        {"30 ms off is left alone", -1170, 800, false, 800},
        {"40 ms off is moved; the pre-roll covers the click", -1160, 800, true, 1200},
        {"a larger pre-roll stays", -1000, 1500, true, 1500},
    };
    for (const auto &c : cases) {
        const QString folder = stage_click(c.saved, c.pre_roll);
        const auto r = fix_click_alignment(folder, path("dl"));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().toStdString();
        EXPECT_TRUE(r->ok) << c.name;
        EXPECT_EQ(r->changed, c.changed) << c.name;
        EXPECT_EQ(r->old_off, c.saved) << c.name;
        EXPECT_EQ(r->new_off, c.changed ? -1200 : c.saved) << c.name;
        const LoadedProject saved = reload(folder);
        EXPECT_EQ(saved.song.tracks[1].initial_offset_ms, c.changed ? -1200 : c.saved) << c.name;
        EXPECT_EQ(saved.padding_ms, c.pre_roll_after) << c.name;
        // The manifest is written by the render, so its presence tells whether the song was
        // rendered again. An aligned click must not cause that.
        EXPECT_EQ(QFileInfo::exists(QDir(folder).filePath("song_manifest.json")), c.changed) << c.name;
        if (c.changed) {
            EXPECT_EQ(r->message, QString("click offset %1 -> -1200 (end-aligned); Re-export complete.")
                                      .arg(c.saved))
                << c.name;
        } else
            EXPECT_EQ(r->message, QString("click already aligned (offset %1)").arg(c.saved)) << c.name;
        QDir(folder).removeRecursively();
    }
}

// The new offset is worked out before the re-export is tried, and the message names it, but it may
// reach the disk only if the render succeeds. Otherwise the state would no longer match the
// exported files.
TEST_F(ClickFixTest, NothingIsSavedWhenTheReexportFails) {
    const QString folder = stage_click(-1000, 800, true);
    const QByteArray before = test::read_all(StateManager::working_path(folder));
    const auto r = fix_click_alignment(folder, path("dl"));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok);
    EXPECT_FALSE(r->changed);
    EXPECT_EQ(r->message, "click offset -1000 -> -1200 (end-aligned); Cannot re-export - source audio not "
                          "found for: Keys.wav. Check the KV download path (" + path("dl") + ").");
    EXPECT_EQ(test::read_all(StateManager::working_path(folder)), before);
}

TEST_F(ClickFixTest, WithoutAMeasurableClickNothingChanges) {
    SongModel plain("Plain");
    plain.tracks = {track("/old/Song/Drums.wav", 4000)};
    // The drums have no file here either, yet the answer is about the click, so that check comes
    // before any audio is looked for.
    const auto no_click = fix_click_alignment(stage(plain), path("dl"));
    ASSERT_TRUE(no_click.ok());
    EXPECT_FALSE(no_click->ok);
    EXPECT_EQ(no_click->message, "no extra-bar click track");

    SongModel lost("Lost");
    // The drums are found at their stored path, but the click is neither there nor in the staging
    // folder. The saved duration of 5200 does not stand in for it: the offset is worked out from
    // audio that can be read.
    lost.tracks = {track(path("src/Drums.wav"), 4000), track("/old/x/Click_extended.wav", 5200)};
    put(path("src/Drums.wav"), mono(noise(4000 * 8, 1), 8000));
    const auto unmeasured = fix_click_alignment(stage(lost), QString());
    ASSERT_TRUE(unmeasured.ok());
    EXPECT_FALSE(unmeasured->ok);
    EXPECT_EQ(unmeasured->message, "source audio missing; cannot measure");
}

} // namespace
} // namespace qv
