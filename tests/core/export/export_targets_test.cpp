// The render-to-target flow against the in-memory codec: which renders are
// reused, what reaches a target, the lyric side files, and the built-in
// targets end to end.
#include "core/export/ableton_writer.h"
#include "support/build_paths.h"
#include "core/export/export_spec.h"
#include "core/export/export_targets.h"
#include "core/export/folder_target.h"
#include "core/export/reaper_writer.h"
#include "core/plugins/plugin_manager.h"
#include "core/util/gzip.h"
#include "export_fixture.h"

#include <QSettings>
#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

using test::ramp_audio;

// A target that keeps what it was handed and writes a small file.
class RecordingTarget : public ExportTarget {
public:
    std::string id() const override { return id_; }
    std::string display_name() const override { return "Recorder"; }
    std::string file_extension() const override { return ".rec"; }
    std::set<std::string> native_params() const override { return native; }
    bool supports_set() const override { return sets; }
    bool available() const override { return usable; }

    // Throws before recording, so a failed call leaves nothing in specs.
    ExportOutcome export_(const ExportSpec &spec, const std::string &out_path) const override {
        if (throws) throw std::runtime_error("disk on fire");
        specs.push_back(spec);
        return write(out_path);
    }
    ExportOutcome export_set(const ExportSetSpec &set_spec, const std::string &out_path) const override {
        set_specs.push_back(set_spec);
        return write(out_path);
    }

    std::string id_ = "rec";
    // Empty by default, so speed, pitch and eq are all baked unless a test names them here.
    std::set<std::string> native;
    bool sets = true;
    bool usable = true;
    bool throws = false;
    // Mutable because the export methods are const and still have to record their calls.
    mutable std::vector<ExportSpec> specs;
    mutable std::vector<ExportSetSpec> set_specs;

private:
    // Creates the parent folder first, since tests pass paths in folders that don't exist yet. On
    // failure the path stays empty and the error text is set.
    static ExportOutcome write(const std::string &out_path) {
        QDir().mkpath(QFileInfo(from_utf8(out_path)).absolutePath());
        QFile f(from_utf8(out_path));
        if (!f.open(QIODevice::WriteOnly)) return {{}, "cannot write"};
        return {out_path, {}};
    }
};

// Each line gets a start time in milliseconds and its text; both optional fields stay unset.
SyncedLyrics lyrics(std::initializer_list<std::pair<double, const char *>> lines) {
    SyncedLyrics l;
    for (const auto &[ms, text] : lines) l.lines.push_back({text, ms, std::nullopt, std::nullopt});
    return l;
}

class ExportTargetsTest : public test::ExportTest {
protected:
    // Builds a new processor for each render with every gated feature switched off. It reads the
    // fixture's settings through this, so a change a test makes to them counts from the next
    // export on, and the factory must not outlive the fixture.
    ProcessorFactory factory() {
        return [this](const ProjectManager &pm) {
            AudioProcessor p(pm, settings);
            p.set_feature_gate([](const std::string &) { return false; });
            return p;
        };
    }
    // Runs one song through render_to_target with the fixture's project and processor. Progress is
    // appended as "stage|status" and is not cleared between calls, so a test that exports twice
    // sees both runs.
    Result<QString> export_song(const SongModel &song, const ExportTarget &target, qint64 pre_roll = 0,
                                const QString &out = {}) {
        return render_to_target(song, pre_roll, project(), target, out.isEmpty() ? path("out/song.rec") : out,
                                [this](const QString &stage, const QString &status) {
                                    progress << stage + "|" + status;
                                },
                                factory());
    }
    // The running count of encodes is how the tests see a render: it grows when audio was rendered
    // and stays put when an earlier render was reused.
    int encodes() const { return static_cast<int>(codec->encoded().size()); }
    // Asks with a copy, so nothing that staging notes on its song reaches the caller's. It relies
    // on the same song leading to the same folder the export used, and on staging succeeding,
    // since the result is not checked.
    QString staging_of(const SongModel &song) const {
        SongModel copy = song;
        return *project().create_song_staging(copy);
    }
    // The stem lasts 2000 ms, which the duration checks build on.
    SongModel one_stem_song(const QString &title = "Song") {
        SongModel song(title);
        add_stem(song, "Bass.wav", ramp_audio(2000, 1000), TrackRole::BASS);
        return song;
    }

    ExportSettings settings;
    QStringList progress;
};

TEST_F(ExportTargetsTest, UnchangedSongRendersOnceAndEveryChangeRendersAgain) {
    SongModel song = one_stem_song();
    // Taken before the export, to prove afterwards that the bake settings were made on a copy of
    // the song.
    const ojson before = song.to_dict();
    RecordingTarget target;
    ASSERT_TRUE(export_song(song, target).ok());
    const int first = encodes();
    // Without this guard the reuse check below would also pass if nothing were ever encoded.
    ASSERT_GT(first, 0);
    ASSERT_TRUE(export_song(song, target).ok());
    EXPECT_EQ(encodes(), first);  // reused
    // The caller's song is untouched: no bake flags, no staging folder.
    EXPECT_EQ(song.to_dict(), before);
    EXPECT_FALSE(song.staging_dir);
    EXPECT_TRUE(song.st4_details.is_default());

    const auto record = read_json_file(QDir(staging_of(song)).filePath(EXPORT_RENDER_FILENAME));
    ASSERT_TRUE(record);
    EXPECT_EQ(json_str(*record, "key").size(), 40);
    // The target keeps nothing native, so both bake flags are stored with the render. They are
    // part of what decides whether it may be reused.
    EXPECT_EQ((*record)["target_bake"], (ojson{{"bake_performance", true}, {"bake_eq", true}}));

    RecordingTarget eq_native;
    eq_native.native = {"eq"};
    // One thing that must make a stored render stale. The changes add up: a row keeps all earlier
    // ones, so the rows below a new pre-roll or target repeat it. Otherwise a row would differ in
    // two things and a missed change could go unnoticed.
    struct Change {
        const char *what;
        std::function<void()> apply;
        const ExportTarget *target;
        qint64 pre_roll;
    };
    const Change changes[] = {
        {"a song field", [&] { song.tracks[0].volume_db = -2.0; }, &target, 0},
        {"the pre-roll", [] {}, &target, 1500},
        {"the target's bake", [] {}, &eq_native, 1500},
        {"mono conversion", [&] { settings.export_mono = true; }, &eq_native, 1500},
        {"the bit rate", [&] { settings.export_bitrate = "128k"; }, &eq_native, 1500},
        {"click combining", [&] { QSettings().setValue(COMBINE_INTRO_CLICK_KEY, false); }, &eq_native, 1500},
        {"the source file's content",
         [&] { ASSERT_TRUE(write_file("src/Bass.wav", "a longer stem").size()); }, &eq_native, 1500},
    };
    // Each change is exported twice. The first export has to encode again, the second must not,
    // which shows that the new state was stored and not just that reuse stopped working.
    for (const Change &c : changes) {
        c.apply();
        const int n = encodes();
        ASSERT_TRUE(export_song(song, *c.target, c.pre_roll).ok()) << c.what;
        EXPECT_GT(encodes(), n) << c.what;
        const int after = encodes();
        ASSERT_TRUE(export_song(song, *c.target, c.pre_roll).ok()) << c.what;
        EXPECT_EQ(encodes(), after) << c.what << " (second export)";
    }
}

TEST_F(ExportTargetsTest, ARenderInBetweenIsNeverTakenForTheTargetsBake) {
    SongModel song = one_stem_song();
    // The ratio stretches the length, so a baked stem of 2000 ms lasts 2500 ms.
    song.tempo_ratio = 1.25;
    RecordingTarget target;
    ASSERT_TRUE(export_song(song, target).ok());
    const QString staging = staging_of(song);
    ASSERT_TRUE(QFileInfo::exists(QDir(staging).filePath(EXPORT_RENDER_FILENAME)));

    // The StageRizod render of the same song (speed left to the device)
    // rewrites the folder and drops the fingerprint.
    SongModel st4 = song;
    AudioProcessor p = factory()(project());
    ASSERT_TRUE(p.process_song(st4).ok());
    EXPECT_FALSE(QFileInfo::exists(QDir(staging).filePath(EXPORT_RENDER_FILENAME)));

    // Counted after the render in between, so only encodes of the second export can raise it.
    const int n = encodes();
    ASSERT_TRUE(export_song(song, target).ok());
    EXPECT_GT(encodes(), n);
    ASSERT_EQ(target.specs.size(), 2u);
    EXPECT_EQ(target.specs[1].stems.at(0).duration_ms, 2500);  // the speed is baked in again
    EXPECT_EQ(target.specs[0].stems.at(0).duration_ms, 2500);
    const auto manifest = read_json_file(QDir(staging).filePath(SONG_MANIFEST_FILENAME));
    // The manifest has to agree with the audio: it now says again that the speed is in the stems.
    EXPECT_TRUE(json_bool((*manifest)["st4_details"], "bake_performance"));
}

TEST_F(ExportTargetsTest, TheTempoWrittenIsTheTempoOfTheRenderedAudio) {
    // Song speed 90 % of 120 BPM: stems rendered at that speed play at 108.
    const struct {
        double bpm, speed;
        bool device_keeps_speed;
        const char *rpp_tempo;  // empty: the row writes no project
        const char *cue_tempo;
        double spec_bpm;
    } rows[] = {
        {120, 0.9, false, "TEMPO 108.000000 4 4", "Tempo: 108 BPM (the song's 120 BPM at 90% speed, rendered into the stems)", 108},
        {98.5, 1.25, false, "TEMPO 123.125000 4 4", "Tempo: 123.125 BPM (the song's 98.5 BPM at 125% speed, rendered into the stems)", 123.125},
        {120, 1.0, false, "TEMPO 120.000000 4 4", "Tempo: 120 BPM     Length", 120},
        {120, 0.9, true, "", "", 120},  // left to the device: nothing changes
    };
    for (const auto &r : rows) {
        SongModel song = one_stem_song(QStringLiteral("At %1 x %2").arg(r.bpm).arg(r.speed));
        song.bpm = r.bpm;
        // tempo_ratio scales length, so it is the inverse of speed: 90 % gives about 1.111. The
        // tempo scales with the speed itself, 120 x 0.9 = 108 and 98.5 x 1.25 = 123.125.
        song.tempo_ratio = 1.0 / r.speed;
        const std::string what = song.title.toStdString();
        RecordingTarget device;
        // Both are needed, because a target that keeps only one of speed and pitch still gets them
        // baked.
        device.native = {"speed", "pitch"};
        RecordingTarget baking;
        ASSERT_TRUE(export_song(song, r.device_keeps_speed ? device : baking).ok()) << what;
        const ExportSpec &spec = (r.device_keeps_speed ? device : baking).specs.at(0);
        EXPECT_DOUBLE_EQ(spec.bpm, r.spec_bpm) << what;
        if (!*r.rpp_tempo) continue;

        const auto rpp = export_song(song, ReaperTarget(), 0, path("daw/" + song.title + ".rpp"));
        ASSERT_TRUE(rpp.ok()) << rpp.error().toStdString();
        // The line breaks and the indent are part of the search, so the whole line has to match
        // and not just its beginning.
        EXPECT_TRUE(QString::fromUtf8(test::read_all(*rpp)).contains(QString("\n  ") + r.rpp_tempo + "\n")) << what;
        const auto folder = export_song(song, FolderTarget(), 0, path("daw/" + song.title));
        ASSERT_TRUE(folder.ok()) << folder.error().toStdString();
        const QString sheet = QString::fromUtf8(test::read_all(*folder + "/cue_sheet.txt"));
        // Takes the second line of the sheet and compares only as much of it as the row gives. The
        // row at full speed ends at "Length" to show that no note about a rendered speed stands
        // between tempo and length.
        EXPECT_EQ(sheet.section('\n', 1, 1).left(int(strlen(r.cue_tempo))), r.cue_tempo) << what;
    }
}

TEST_F(ExportTargetsTest, ARenderMissingAStemIsNotReused) {
    SongModel song = one_stem_song();
    // A track whose file does not exist. The export still succeeds with the stem left out, but
    // must not store a fingerprint: the next run would take the incomplete render for a finished
    // one.
    song.tracks.push_back(TrackModel(path("src/Missing.wav"), "Missing.wav", TrackRole::KEYS, 0));
    RecordingTarget target;
    ASSERT_TRUE(export_song(song, target).ok());
    EXPECT_FALSE(QFileInfo::exists(QDir(staging_of(song)).filePath(EXPORT_RENDER_FILENAME)));
    ASSERT_EQ(target.specs.at(0).stems.size(), 1u);

    // The file turns up: the next export renders it.
    add_stem(song, "Missing.wav", ramp_audio(1000, 1000), TrackRole::KEYS);
    // add_stem wrote the file and also appended a second track for it. Dropping that one leaves
    // the same two tracks as in the first export, so only the file on disk has changed.
    song.tracks.pop_back();
    const int n = encodes();
    ASSERT_TRUE(export_song(song, target).ok());
    // The Bass stem alone was rendered before, so a reuse here would leave Keys out for good.
    EXPECT_GT(encodes(), n);
    EXPECT_EQ(target.specs.at(1).stems.size(), 2u);
    // With every stem present the render is complete and may be reused, so now the fingerprint is
    // stored.
    EXPECT_TRUE(QFileInfo::exists(QDir(staging_of(song)).filePath(EXPORT_RENDER_FILENAME)));
}

TEST_F(ExportTargetsTest, RefusalsComeBeforeAnyRender) {
    SongModel song = one_stem_song();
    RecordingTarget later;
    later.id_ = "later";
    later.usable = false;
    RecordingTarget single;
    single.id_ = "single";
    single.sets = false;

    auto r = export_song(song, later);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Export target 'later' is not available yet.");
    // No factory is passed here, since the refusal has to come before any processor is needed.
    r = render_set_to_target({{song, 0}}, project(), later, path("out/set.rec"));
    EXPECT_EQ(r.error(), "Export target 'later' is not available yet.");
    r = render_set_to_target({{song, 0}}, project(), single, path("out/set.rec"));
    EXPECT_EQ(r.error(), "Export target 'single' can't combine songs into one project.");
    // Checked before the throwing target below, which is refused by nothing and does render.
    // Neither audio nor a staging folder may exist after a refusal.
    EXPECT_EQ(encodes(), 0);
    EXPECT_FALSE(QFileInfo::exists(path("root/_StagingDB")));

    // An exception from a target, such as one in a plugin, has to come back as an error result
    // with its text kept, not leave render_to_target.
    RecordingTarget throwing;
    throwing.throws = true;
    r = export_song(song, throwing);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().contains("disk on fire"));
}

TEST_F(ExportTargetsTest, ProgressOfASongAndOfASet) {
    SongModel song = one_stem_song();
    RecordingTarget target;
    ASSERT_TRUE(export_song(song, target).ok());
    EXPECT_TRUE(progress.contains("Guide Track|Generating guide audio..."));
    EXPECT_TRUE(progress.contains("Bass|Processing audio..."));
    // Writing the target comes last, after every stem has been reported.
    EXPECT_EQ(progress.back(), "Recorder|Writing Recorder\u2026");

    QStringList set_progress;
    SongModel untitled = one_stem_song("");
    ASSERT_TRUE(render_set_to_target({{song, 0}, {untitled, 0}}, project(), target, path("out/set.rec"),
                                     "Friday", [&](int i, int n, const QString &text) {
                                         set_progress << QStringLiteral("%1/%2 %3").arg(i).arg(n).arg(text);
                                     }, factory())
                    .ok());
    // The first number counts finished songs, so it starts at 0 and reaches the total only when
    // the target is written. The untitled second song is shown as "Song 2".
    EXPECT_EQ(set_progress, (QStringList{"0/2 Song", "1/2 Song 2", "2/2 Writing Recorder\u2026"}));
    ASSERT_EQ(target.set_specs.size(), 1u);
    EXPECT_EQ(target.set_specs[0].title, "Friday");
    EXPECT_EQ(target.set_specs[0].songs.size(), 2u);
}

// Lyric lines, and the markers made of them, sit where their audio does
// after cuts and a baked tempo.
TEST_F(ExportTargetsTest, LyricsFollowTheSongMapAndCuts) {
    struct Case {
        const char *name;
        double tempo_ratio;
        std::vector<std::pair<qint64, qint64>> cuts;
        qint64 pre_roll;
        qint64 vocal_offset;
        QString lrc;
    };
    // Pre-roll and vocal offset add up: 5000 + 2000 + 500 = 7500. The cut removes 30000 ms, so the
    // last line goes from 45000 to 45000 - 30000 + 2000 = 17000, and the line at 20000 lies inside
    // the cut and vanishes. The tempo is applied last and stretches the pre-roll too: (5000 +
    // 2000) x 1.25 = 8750 and 17000 x 1.25 = 21250. Stretching only the song and then adding the
    // pre-roll would give 8250.
    const Case cases[] = {
        {"nothing moves", 1.0, {}, 0, 0, "[00:05.00]Intro\n[00:20.00]Gone\n[00:45.00]Chorus"},
        {"pre-roll and vocal offset", 1.0, {}, 2000, 500, "[00:07.50]Intro\n[00:22.50]Gone\n[00:47.50]Chorus"},
        {"a 30 s cut", 1.0, {{10000, 40000}}, 2000, 0, "[00:07.00]Intro\n[00:17.00]Chorus"},
        {"tempo 1.25", 1.25, {}, 0, 0, "[00:06.25]Intro\n[00:25.00]Gone\n[00:56.25]Chorus"},
        {"cut and tempo", 1.25, {{10000, 40000}}, 2000, 0, "[00:08.75]Intro\n[00:21.25]Chorus"},
    };
    for (const Case &c : cases) {
        SongModel song("Song");
        song.tempo_ratio = c.tempo_ratio;
        // Stands for a target that has the speed rendered into its stems. The lyric times may
        // follow the tempo only when the audio does.
        song.st4_details.bake_performance = true;
        for (const auto &[a, b] : c.cuts) {
            SongCut cut;
            cut.start_ms = a;
            cut.end_ms = b;
            song.song_cuts.push_back(cut);
        }
        // No audio is read in this test, so the file need not exist. The track is there for its
        // offset.
        TrackModel vox(path("src/Vox.wav"), "Vox.wav", TrackRole::VOCALS, 0);
        vox.initial_offset_ms = c.vocal_offset;
        song.tracks = {vox};
        song.synced_lyrics = lyrics({{5000, "Intro"}, {20000, "Gone"}, {45000, "Chorus"}});
        // The cut context has to be built with the same pre-roll that is passed to the lyrics call
        // below, or cuts and lines would be placed on different timelines.
        const CutContext ctx = AudioProcessor::for_preview()._build_cut_context(
            song, c.pre_roll, AudioProcessor::_export_tempo_ratio(song));
        // The MIDI command from the old lyric text is kept and put first, while the old lyric
        // lines are replaced.
        EXPECT_EQ(export_lyrics_lrc(song, c.pre_roll, ctx, "[midi@play: START@1]\nold lines"),
                  "[midi@play: START@1]\n" + c.lrc)
            << c.name;
    }
}

TEST_F(ExportTargetsTest, CutSongEndToEndMarkersAndSidecars) {
    SongModel song("Caf\u00e9: Live/Loud");
    add_stem(song, "Vox.wav", ramp_audio(60000, 1000), TrackRole::VOCALS);
    SongCut cut;
    cut.start_ms = 10000;
    cut.end_ms = 40000;
    song.song_cuts = {cut};
    song.synced_lyrics = lyrics({{5000, "Intro"}, {20000, "Gone"}, {45000, "Chorus"}});
    // Index 1 is "Gone", which the cut removes. Its section break moves on to "Chorus" and shows
    // as the blank line in both lyric files.
    song.synced_lyrics->section_break_indices = {1};  // carried to the next line kept
    RecordingTarget target;
    // The output is called "My.rec", yet the lyric files below take their name from the song
    // title, with the colon and the slash dropped.
    const auto out = export_song(song, target, 2000, path("out/My.rec"));
    ASSERT_TRUE(out.ok()) << out.error().toStdString();
    const ExportSpec &spec = target.specs.at(0);
    ASSERT_EQ(spec.markers.size(), 2u);
    // 5000 + 2000 of pre-roll; the second marker is 45000 - 30000 + 2000. Both match the stamps in
    // the .lrc file, so markers and lyrics come from the same times.
    EXPECT_EQ(spec.markers[0].time_ms, 7000);
    EXPECT_EQ(spec.markers[1].time_ms, 17000);
    EXPECT_EQ(spec.markers[1].label, "Chorus");
    EXPECT_EQ(test::read_all(path("out/Caf\u00e9 LiveLoud - Lyrics.lrc")), "[00:07.00]Intro\n\n[00:17.00]Chorus\n");
    EXPECT_EQ(test::read_all(path("out/Caf\u00e9 LiveLoud - Lyrics.txt")), "Intro\n\nChorus\n");
    // The audio lost the same 30 s.
    EXPECT_EQ(spec.stems.back().duration_ms, 32000);
}

TEST_F(ExportTargetsTest, SetLyricsGoToTheLyricsFolderUnderDistinctNames) {
    SongModel a = one_stem_song("Encore");
    SongModel b = one_stem_song("Encore");
    SongModel c = one_stem_song("Encore");
    // The first song has no lyrics but still takes the name "Encore", so the other two are
    // numbered 2 and 3. Numbering only songs with lyrics would give files whose names don't match
    // the songs of the set.
    b.synced_lyrics = lyrics({{1000, "Second"}});
    c.synced_lyrics = lyrics({{1000, "Third"}});
    RecordingTarget target;
    ASSERT_TRUE(render_set_to_target({{a, 0}, {b, 0}, {c, 0}}, project(), target, path("out/set.rec"), "Set",
                                     {}, factory())
                    .ok());
    QStringList files = QDir(path("out/Lyrics")).entryList(QDir::Files);
    files.sort();
    EXPECT_EQ(files, (QStringList{"Encore 2 - Lyrics.lrc", "Encore 2 - Lyrics.txt", "Encore 3 - Lyrics.lrc",
                                  "Encore 3 - Lyrics.txt"}));
    EXPECT_EQ(test::read_all(path("out/Lyrics/Encore 3 - Lyrics.txt")), "Third\n");

    // No song with lyrics: no folder.
    ASSERT_TRUE(render_set_to_target({{a, 0}}, project(), target, path("plain/set.rec"), "Set", {}, factory()).ok());
    // The folder is made only once there is a lyric file to put in it.
    EXPECT_FALSE(QFileInfo::exists(path("plain/Lyrics")));
}

TEST_F(ExportTargetsTest, BuiltInTargetsEndToEnd) {
    SongModel a = one_stem_song("First");
    a.synced_lyrics = lyrics({{500, "Hello"}});
    SongModel b("Second");
    add_stem(b, "Keys.wav", ramp_audio(1000, 1000), TrackRole::KEYS);
    // Puts the second song's stem on a bus the first song doesn't use, so the set needs two
    // groups.
    b.tracks[0].bus_id = 3;

    auto r = export_song(a, ReaperTarget(), 0, path("daw/First.rpp"));
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(*r, path("daw/First.rpp"));
    const QString rpp = QString::fromUtf8(test::read_all(*r));
    // The stem is named relative to the project file, so the project still finds it after both
    // have been moved together.
    EXPECT_TRUE(rpp.contains("FILE \"First Stems/Bass.mp3\""));
    // 500 ms, written in seconds.
    EXPECT_TRUE(rpp.contains("  MARKER 1 0.500 \"Hello\" 0\n"));
    EXPECT_TRUE(QFileInfo::exists(path("daw/First - Lyrics.lrc")));

    r = render_set_to_target({{a, 0}, {b, 0}}, project(), AbletonTarget(), path("daw/Set.als"), "Set", {}, factory());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    // An Ableton set is gzip-compressed XML, so it has to be unpacked before it can be searched.
    const auto xml = gzip_decompress(test::read_all(*r), 64 << 20);
    ASSERT_TRUE(xml.ok());
    // The space after the name limits the count to opening tags of exactly this element.
    EXPECT_EQ(xml->count("<GroupTrack "), 2);  // buses 0 and 3
    // In a set each song has its own folder below the stems folder, which keeps stems of the same
    // name in two songs apart.
    EXPECT_TRUE(QFileInfo::exists(path("daw/Set Stems/Second/Keys.mp3")));
    EXPECT_TRUE(QFileInfo::exists(path("daw/Lyrics/First - Lyrics.txt")));

    // For this target the chosen path is the folder itself and not a file in it.
    r = export_song(b, FolderTarget(), 0, path("daw/Folder"));
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("daw/Folder/Stems/Keys.mp3")));
    EXPECT_TRUE(QFileInfo::exists(path("daw/Folder/cue_sheet.txt")));
}

// The stems folder a target would fill holds the song's own sources under
// the names its renders take: the sources stay byte for byte and the
// renders go into a free folder of their own, which the project names.
TEST_F(ExportTargetsTest, AnExportNeverWritesOverTheSongsSources) {
    struct Case {
        const char *target;
        const char *out;          // the path chosen for the export
        const char *sources;      // where the song's stems are
        const char *stems;        // where the renders go
        const char *project_ref;  // how the project file names a render (empty: not looked at)
    };
    // The sources sit exactly where each target would normally put its stems, beside the project
    // for Reaper and Ableton and inside the chosen folder for the stems folder. The renders have
    // to move to the name with "(2)".
    const Case cases[] = {
        {"reaper", "daw/Gig.rpp", "daw/Gig Stems", "daw/Gig Stems (2)", "FILE \"Gig Stems (2)/Bass.mp3\""},
        {"ableton", "daw/Gig.als", "daw/Gig Stems", "daw/Gig Stems (2)", ""},
        {"folder", "daw/Gig", "daw/Gig/Stems", "daw/Gig/Stems (2)", ""},
    };
    const ReaperTarget reaper;
    const AbletonTarget ableton;
    const FolderTarget folder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        // The cases share paths, so leftovers of one would take the free name the next one
        // expects.
        QDir(path("daw")).removeRecursively();
        SongModel song("Gig");
        for (const auto &[name, role] : {std::pair{"Drums.mp3", TrackRole::DRUMS}, std::pair{"Bass.mp3", TrackRole::BASS}}) {
            // The bytes on disk are only a marker to compare later; the audio is handed to the
            // codec under the same path. That makes a source easy to tell from a render, and the
            // names end in .mp3 because the renders take that ending too.
            const QString file = write_file(QString(c.sources) + "/" + name, QByteArray("source ") + name);
            codec->put(file, ramp_audio(1000, 1000));
            TrackModel t(file, name, role, 0);
            t.duration_ms = 1000;
            song.tracks.push_back(t);
        }
        song.tempo_ratio = 1.0 / 0.9;  // played at 90 %: the stems are rendered
        // Taken after the sources are written and before the export, so it holds exactly what must
        // survive.
        const auto before = test::files_with_bytes(path("daw"));
        // Each name is compared with a std::string, since comparing two char pointers would
        // compare addresses and not text.
        const ExportTarget &target = c.target == std::string("reaper")    ? static_cast<const ExportTarget &>(reaper)
                                     : c.target == std::string("ableton") ? static_cast<const ExportTarget &>(ableton)
                                                                           : static_cast<const ExportTarget &>(folder);
        const auto r = export_song(song, target, 0, path(c.out));
        ASSERT_TRUE(r.ok()) << r.error().toStdString();
        const auto after = test::files_with_bytes(path("daw"));
        // Walks only the files from before. New files are expected, but none of the old ones may
        // be gone or changed.
        for (const auto &[file, bytes] : before) {
            ASSERT_TRUE(after.count(file)) << file;
            EXPECT_EQ(after.at(file), bytes) << file;
        }
        // The renders, as the in-memory codec writes them.
        for (const char *name : {"Drums.mp3", "Bass.mp3"})
            EXPECT_TRUE(test::read_all(path(c.stems) + "/" + name).startsWith("RIFF")) << name;
        // Moving the renders is not enough: the project has to name the new folder, or it would
        // play the sources at their old speed.
        if (*c.project_ref) {
            EXPECT_TRUE(QString::fromUtf8(test::read_all(*r)).contains(c.project_ref));
        }
    }
}

// The files an export writes beside its project (lyric sidecars, the cue
// sheet) meet the user's own files of those names: those stay byte for byte,
// a read-only one too, the export's text goes under a free name and the user
// is told. A file holding the export's very bytes (the same export again) is
// written over.
TEST_F(ExportTargetsTest, AnExportNeverWritesOverTheUsersFilesBesideIt) {
    struct Case {
        const char *what;
        const char *target;
        const char *out;
        std::vector<const char *> user_files;  // under "gig", holding "the user's chords"
        bool read_only;
        std::vector<const char *> written;     // where the export's text went, under "gig"
        int notices;
    };
    // Each file finds its free name on its own. In the read-only case only the .txt is taken, so
    // it becomes "(2)" while the .lrc keeps its usual name and there is one notice. The last case
    // has no user files and expects the usual names and no notice.
    const Case cases[] = {
        {"a chord sheet named like the lyric sidecars",
         "reaper",
         "gig/Gig.rpp",
         {"Gig - Lyrics.txt", "Gig - Lyrics.lrc"},
         false,
         {"Gig - Lyrics (2).txt", "Gig - Lyrics (2).lrc"},
         2},
        {"a read-only one",
         "reaper",
         "gig/Gig.rpp",
         {"Gig - Lyrics.txt"},
         true,
         {"Gig - Lyrics (2).txt", "Gig - Lyrics.lrc"},
         1},
        {"a set's lyrics folder", "ableton-set", "gig/Set.als", {"Lyrics/Gig - Lyrics.lrc"}, false,
         {"Lyrics/Gig - Lyrics.txt", "Lyrics/Gig - Lyrics (2).lrc"}, 1},
        {"the user's cue sheet in the chosen folder", "folder", "gig/Gig", {"Gig/cue_sheet.txt"}, false,
         {"Gig/cue_sheet (2).txt"}, 1},
        {"the export's own files from before", "reaper", "gig/Gig.rpp", {}, false,
         {"Gig - Lyrics.txt", "Gig - Lyrics.lrc"}, 0},
    };
    const ReaperTarget reaper;
    const AbletonTarget ableton;
    const FolderTarget folder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(path("gig")).removeRecursively();
        SongModel song = one_stem_song("Gig");
        song.synced_lyrics = lyrics({{500, "Wise men say"}});
        for (const char *f : c.user_files) {
            const QString file = write_file(QString("gig/") + f, "the user's chords");
            // Takes away write permission. The file must be treated like any taken name, so the
            // export moves aside instead of failing.
            if (c.read_only) QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadUser);
        }
        const std::string target = c.target;
        // Runs the same export on each call, with or without a list for notices, so that the last
        // case can repeat it exactly.
        const auto run = [&](QStringList *notices) {
            if (target == "ableton-set")
                return render_set_to_target({{song, 0}}, project(), ableton, path(c.out), "Set", {}, factory(), notices);
            return render_to_target(song, 0, project(), target == "reaper" ? static_cast<const ExportTarget &>(reaper)
                                                                          : static_cast<const ExportTarget &>(folder),
                                    path(c.out), {}, factory(), notices);
        };
        // Lays down the export's own files first, so the run that is checked meets them and finds
        // the bytes it is about to write.
        if (c.user_files.empty()) ASSERT_TRUE(run(nullptr).ok());  // the first export of the song
        // Has to follow the first export, because the size check below compares the second run
        // with what that one left.
        const auto before = test::files_with_bytes(path("gig"));
        QStringList notices;
        const auto r = run(&notices);
        ASSERT_TRUE(r.ok()) << r.error().toStdString();
        const auto after = test::files_with_bytes(path("gig"));
        for (const char *f : c.user_files) EXPECT_EQ(after.at(f), "the user's chords") << f;
        for (const char *f : c.written) {
            ASSERT_TRUE(after.count(f)) << f;
            EXPECT_NE(after.at(f), "the user's chords") << f;
            // The cue sheet is let off, as this lyric line is looked for only in the lyric files.
            // For it the check above, that it doesn't hold the user's text, has to do.
            EXPECT_TRUE(QString::fromStdString(after.at(f)).contains("Wise men say") ||
                        QString(f).contains("cue_sheet"))
                << f;
        }
        if (c.user_files.empty()) {
            // An equal count shows that identical files were written over, with no "(2)" copies
            // piling up on every repeat.
            EXPECT_EQ(after.size(), before.size());  // nothing new beside the files of before
        }
        // One notice for each file that had to take another name, none for a file written over
        // with its own bytes.
        EXPECT_EQ(notices.size(), c.notices) << notices.join("\n").toStdString();
        // Every notice has to tell the user which file was in the way. The loop stops at the
        // shorter of the two lists, and their order doesn't matter because the notices are
        // searched as one text.
        for (int i = 0; i < notices.size() && i < int(c.user_files.size()); ++i)
            EXPECT_TRUE(notices.join("\n").contains(QFileInfo(c.user_files[i]).fileName())) << notices.join("\n").toStdString();
    }
}

TEST_F(ExportTargetsTest, RegistryListsBuiltInsThenPluginTargets) {
    const QString plugins = path("plugins");
    QDir().mkpath(plugins);
    ASSERT_TRUE(QFile::copy(qv::test::binary_path("/test_plugins/out/qvtest_good.so"),
                            plugins + "/qvtest_good.so"));
    const PluginFolders folders{plugins, {}, {}};
    // The plugin manager is shared by the whole process, so the targets listed below come from
    // this one and the folder it is given.
    set_plugin_manager(std::make_unique<PluginManager>([folders] { return folders; }));
    // Clears the shared manager when the test ends, also when an ASSERT returns early. Later tests
    // would otherwise see these plugin targets.
    struct Restore {
        ~Restore() { set_plugin_manager(nullptr); }
    } restore;

    const auto ids = [](const std::vector<std::shared_ptr<ExportTarget>> &targets) {
        std::vector<std::string> out;
        for (const auto &t : targets) out.push_back(t->id());
        return out;
    };
    // Built-in targets come first and in a fixed order, then those of plugins. By default the
    // unavailable "good-later" is listed as well; passing false leaves it out.
    EXPECT_EQ(ids(get_export_targets()),
              (std::vector<std::string>{"folder", "reaper", "ableton", "good-export", "good-later"}));
    EXPECT_EQ(ids(get_export_targets(false)),
              (std::vector<std::string>{"folder", "reaper", "ableton", "good-export"}));
    const auto builtins = builtin_targets();
    EXPECT_EQ(builtins[0]->display_name(), "Stems Folder (+ cue sheet)");
    EXPECT_EQ(builtins[0]->file_extension(), "");
    EXPECT_EQ(builtins[2]->file_extension(), ".als");
    ASSERT_TRUE(get_target("reaper"));
    EXPECT_EQ(get_target("reaper")->display_name(), "Reaper project (.rpp)");
    // An id that no target has gives an empty pointer, which is why the lookups here are asserted
    // before they are used.
    EXPECT_FALSE(get_target("st4"));

    // A plugin's unavailable target is listed but refuses to run.
    const auto later = get_target("good-later");
    ASSERT_TRUE(later);
    EXPECT_EQ(export_song(one_stem_song(), *later).error(), "Export target 'good-later' is not available yet.");
}

} // namespace
} // namespace qv
