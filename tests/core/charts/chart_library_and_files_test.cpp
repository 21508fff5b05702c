// The library scan that marks charts the user can apply, the names chart
// files are saved under, and how an applied chart's numbers are contained.
#include "core/charts/chart_containment.h"
#include "core/charts/chart_files.h"
#include "core/charts/library_fingerprints.h"
#include "core/library/arrangement.h"
#include "core/library/song_folder_marker.h"
#include "support/temp_env.h"

#include <QDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::test {
namespace {

// Checks three parts of handling charts: matching them to downloaded song folders by fingerprint,
// naming chart files, and forcing the numbers of an applied chart into range. The scan tests write
// song folders below a temporary "dl" folder, build an index from it and look charts up in that
// index. The other tests call the naming functions, the loader and contain_chart_song directly;
// the containment tests fill a SongModel with extreme values, which the call corrects in place.
class ChartLibraryScanTest : public TempEnvTest {
protected:
    // Creates the folder through its files and returns its path. Each file holds the given bytes
    // followed by its own name, so files within one folder differ in content, while equal names in
    // two folders have equal content unless other bytes are passed.
    QString song(const QString &name, const QStringList &files, const QByteArray &bytes = "x") {
        for (const QString &f : files) write_file("dl/" + name + "/" + f, bytes + f.toUtf8());
        return path("dl/" + name);
    }
    static QString track_fp(const QStringList &names) { return compute_track_fingerprint(names); }
};

TEST_F(ChartLibraryScanTest, AMissingDownloadsFolderGivesAnEmptyIndex) {
    EXPECT_TRUE(build_library_fingerprint_index(path("nowhere")).isEmpty());
    // An empty path must count as no folder as well, not as the current directory.
    EXPECT_TRUE(build_library_fingerprint_index(QString()).isEmpty());
}

TEST_F(ChartLibraryScanTest, FoldersAreIndexedInNameOrderAndTheFirstKeepsAFingerprint) {
    // B is created before A on purpose: an index that followed creation order would keep B, and
    // the lookup below would fail.
    const QString b = song("B song", {"Drums.wav", "Bass.wav"});
    const QString a = song("A song", {"Drums.wav", "Bass.wav"});
    song("C notes", {"readme.txt"});  // holds no audio: no song folder
    write_file("dl/loose.wav", "not in a folder");
    const LibraryFingerprintIndex index = build_library_fingerprint_index(path("dl"));
    // Two folders share one fingerprint, and neither the text-only folder nor the loose file adds
    // another.
    EXPECT_EQ(index.size(), 1);
    EXPECT_EQ(index.value(track_fp({"Drums.wav", "Bass.wav"})), a);
    Q_UNUSED(b);
}

TEST_F(ChartLibraryScanTest, RecordedHashesAddTheContentFingerprintAndTheChartFindsItsFolder) {
    const QString hashed = song("A hashed", {"Drums.wav", "Keys.wav"});
    // Has to run before the index is built, since the scan picks up the content fingerprint from
    // what is recorded here. The folder made next is not stamped and so is known by its file names
    // alone.
    const HashMap recorded = stamp_marker_hashes(hashed);
    ASSERT_EQ(recorded.size(), 2);
    const QString plain = song("B plain", {"Vox.wav"});
    const LibraryFingerprintIndex index = build_library_fingerprint_index(path("dl"));
    const QString content_fp = content_fingerprint(recorded.values());
    EXPECT_EQ(index.value(content_fp), hashed);
    EXPECT_EQ(index.size(), 3);  // two track fingerprints, one content fingerprint

    ChartSummary chart;
    // By content first, even when the track fingerprint names another folder.
    chart.content_fingerprint = content_fp;
    chart.track_fingerprint = track_fp({"Vox.wav"});
    // The two fingerprints point at different folders, which makes the precedence visible: a
    // lookup by file names first would return the "B plain" folder.
    EXPECT_EQ(library_folder_for(index, chart), hashed);
    // A folder without recorded hashes is found by its file names.
    chart.content_fingerprint = QStringLiteral("sha256:unknown");
    EXPECT_EQ(library_folder_for(index, chart), plain);
    chart.track_fingerprint = QStringLiteral("sha1:unknown");
    // With both fingerprints unknown the result is an empty string, which callers have to treat as
    // no folder.
    EXPECT_EQ(library_folder_for(index, chart), QString());
}

TEST(ChartFileNames, TitlesAndChosenPathsGetTheChartEnding) {
    const struct {
        const char *title, *name;
    } names[] = {
        {"Song #1 (Live)!", "Song 1 Live.varr.json"},
        {"", "arrangement.varr.json"},
        {"   ", "arrangement.varr.json"},
        {"#!?", "arrangement.varr.json"},
        {" My_Song - Take 2 ", "My_Song - Take 2.varr.json"},
        {"../../etc/passwd", "etcpasswd.varr.json"},
        {"Ça ira", "Ça ira.varr.json"},
    };
    // Letters, digits, spaces, underscores and hyphens stay, other characters in these titles go,
    // and the ends are trimmed; if nothing is left, the name is "arrangement". "../../etc/passwd"
    // loses its dots and slashes and becomes "etcpasswd", so a title cannot choose a directory.
    for (const auto &c : names) EXPECT_EQ(chart_file_name(QString::fromUtf8(c.title)), QString::fromUtf8(c.name)) << c.title;

    const struct {
        const char *chosen, *written;
    } paths[] = {
        {"/x/song.json", "/x/song.varr.json"},
        {"/x/song", "/x/song.varr.json"},
        {"/x/song.varr.json", "/x/song.varr.json"},
        {"/x/song.txt", "/x/song.txt.varr.json"},
        {"/x/song.JSON", "/x/song.varr.json"},
    };
    // A plain .json ending is replaced whatever its case, and the full chart ending is not
    // doubled. Another ending counts as part of the name, so song.txt becomes song.txt.varr.json.
    for (const auto &c : paths) EXPECT_EQ(with_chart_extension(c.chosen), QString(c.written)) << c.chosen;
}

class ChartFileLimitsTest : public TempEnvTest {};

TEST_F(ChartFileLimitsTest, TenMillionMarkersUnderTheSizeCapAreNeverAllStored) {
    // 30 MB of empty markers: under the file cap, but only the capped number
    // of them is ever held (the rest is skipped while parsing).
    QByteArray text = "{\"song\": {\"title\": \"Many\"}, \"guide_markers\": [";
    // Reserves 32.5 million bytes for about 30 million: the first marker takes two bytes and each
    // later one three with its comma. The buffer need not grow during the loop.
    text.reserve(31 << 20);
    for (int i = 0; i < 10000000; ++i) text += i ? ",{}" : "{}";
    text += "]}";
    // Keeps the test meaningful: at or above the cap, the load would no longer exercise the marker
    // limit on its own.
    ASSERT_LT(text.size(), ChartLimits::max_file_bytes);
    const QString file = write_file("many" + ARRANGEMENT_EXT, text);
    QString error;
    const std::optional<Arrangement> chart = Arrangement::load(file, &error);
    ASSERT_TRUE(chart) << error.toStdString();
    EXPECT_EQ(chart->title, "Many");
    // Surplus markers do not make the load fail; the list is filled exactly to its limit and the
    // title survives.
    EXPECT_EQ(chart->guide_markers.size(), ChartLimits::max_markers);
}

TEST(ChartContainment, ATempoKeepsItsTwoDecimalsWithinTheRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Covers a value kept as it is, one rounded (97.456 to 97.46), one raised to the lower bound
    // of 20, and NaN, which falls back to 120 because it has no nearest bound.
    for (auto [given, kept] : {std::pair{97.46, 97.46}, {97.456, 97.46}, {5.0, 20.0}, {nan, 120.0}}) {
        SongModel song;
        song.bpm = given;
        contain_chart_song(song);
        // Allows for the last bits, since 97.46 has no exact binary form and rounding may end on a
        // neighbouring double.
        EXPECT_DOUBLE_EQ(song.bpm, kept) << given;
    }
}

TEST(ChartContainment, EveryNumberLandsInsideItsFieldsRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    SongModel song;
    song.bpm = 1000000;
    song.midi_pc = -5;
    song.tempo_ratio = nan;
    song.crossfade_ms = std::numeric_limits<qint64>::max();
    song.cut_fade_in_ms = -10;
    // Infinity and a huge finite number take different paths: the infinite source becomes 0, while
    // -1e300 is clamped to the negative time limit.
    song.song_warp_markers.push_back({inf, -1e300});
    SongCut cut;
    cut.start_ms = std::numeric_limits<qint64>::min();
    cut.end_ms = std::numeric_limits<qint64>::max();
    song.song_cuts.push_back(cut);
    GuideMarker m;
    m.time_ms = std::numeric_limits<qint64>::max();
    m.value = nan;
    song.guide_markers.push_back(m);
    TrackModel t("/s/a.wav", "a", TrackRole::DRUMS, 9999);
    t.volume_db = 1e300;
    t.pan = -inf;
    // One slot for each outcome: NaN becomes 0, 40 and -40 are clamped to 12 and -12, and 3 passes
    // unchanged.
    t.eq_gains = {nan, 40.0, -40.0, 3.0};
    t.stretch_ratio = 0.0;
    t.initial_offset_ms = std::numeric_limits<qint64>::min();
    t.comp_regions.push_back({-5, std::numeric_limits<qint64>::max()});
    song.tracks.push_back(t);

    contain_chart_song(song);

    EXPECT_EQ(song.bpm, 320);
    EXPECT_EQ(song.midi_pc, 0);
    // NaN becomes the neutral ratio 1.0, which leaves the tempo alone. The track's stretch ratio
    // of 0 is a finite number and so is raised to MIN_RATIO instead.
    EXPECT_EQ(song.tempo_ratio, 1.0);
    EXPECT_EQ(song.crossfade_ms, ChartRanges::MAX_FADE_MS);
    EXPECT_EQ(song.cut_fade_in_ms, 0);
    EXPECT_EQ(song.song_warp_markers[0].source_ms, 0.0);
    EXPECT_EQ(song.song_warp_markers[0].dest_ms, -double(ChartRanges::MAX_TIME_MS));
    // Cut and region starts stop at 0, unlike warp targets and track offsets, which may go as far
    // below zero as the time limit allows.
    EXPECT_EQ(song.song_cuts[0].start_ms, 0);
    EXPECT_EQ(song.song_cuts[0].end_ms, ChartRanges::MAX_TIME_MS);
    EXPECT_EQ(song.guide_markers[0].time_ms, ChartRanges::MAX_TIME_MS);
    EXPECT_EQ(song.guide_markers[0].value, 0.0);
    const TrackModel &c = song.tracks[0];
    EXPECT_EQ(c.bus_id, ChartRanges::MAX_BUS);
    EXPECT_EQ(c.volume_db, 12.0);
    // Negative infinity is not read as hard left; a pan that is not finite returns to the centre.
    EXPECT_EQ(c.pan, 0.0);
    EXPECT_EQ(c.eq_gains, (std::array<double, 4>{0.0, 12.0, -12.0, 3.0}));
    EXPECT_EQ(c.stretch_ratio, MIN_RATIO);
    EXPECT_EQ(c.initial_offset_ms, -ChartRanges::MAX_TIME_MS);
    EXPECT_EQ(c.comp_regions[0].start_ms, 0);
    EXPECT_EQ(c.comp_regions[0].end_ms, ChartRanges::MAX_TIME_MS);
}

} // namespace
} // namespace qv::test
