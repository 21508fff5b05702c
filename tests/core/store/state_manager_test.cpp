/*
 * Drives the project state store against real files in a song folder: what a save writes, what a
 * load accepts, and which copies end up beside the state or in Backups. A typical test builds a
 * small song in memory, saves it, then disturbs the files, their modification times or the file
 * operations, and checks bytes, loaded values or folder listings. The working file and the
 * autosave are tied together by modification time, which decides whether a recovery is offered, so
 * the tests set times by hand instead of waiting. Order matters too: an autosave needs a ticket
 * taken beforehand, and a snapshot copies the working file as it stands at that moment.
 */
#include "core/store/state_manager.h"

#include "core/util/atomic_file.h"
#include "support/temp_env.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>

using namespace qv;

namespace {

// Track i points at /stems/t<i>.wav, so n = 2 gives t0.wav and t1.wav, and n = 0 gives the
// stem-less song that the refusal test needs. Only the paths are filled in; no audio file is
// created. The default title holds a non-ASCII letter so that a save has something to escape.
SongModel song_with_tracks(int n, const QString &title = QString::fromUtf8("Caf\u00e9")) {
    SongModel s(title);
    for (int i = 0; i < n; ++i)
        s.tracks.emplace_back(QStringLiteral("/stems/t%1.wav").arg(i), QStringLiteral("t%1.wav").arg(i),
                              TrackRole::KEYS, 4);
    return s;
}

// The file has to be open for setFileTime, and ReadWrite opens it without cutting its contents.
// Times are whole seconds. A failed ASSERT here returns from this helper only, so the calling test
// carries on with the failure recorded.
void set_mtime(const QString &file, qint64 epoch_s) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << file.toStdString();
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(epoch_s), QFileDevice::FileModificationTime));
}

// A file that can't be opened reads as empty, so a test that cares about the difference between
// missing and empty checks existence separately.
QByteArray slurp(const QString &file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Starts from the default operations and replaces just the chosen step, so everything before it
// really happens on disk. The lambdas copy `why` because they outlive this call, and they accept a
// null error pointer.
FileOps failing(bool fail_write, bool fail_rename, const QString &why) {
    FileOps ops = default_file_ops();
    if (fail_write)
        ops.write_synced = [why](const QString &, const QByteArray &, int, QString *e) {
            if (e) *e = why;
            return false;
        };
    if (fail_rename)
        ops.rename = [why](const QString &, const QString &, QString *e) {
            if (e) *e = why;
            return false;
        };
    return ops;
}

// The song folder is "song" under the fixture's path. Some tests write "song/project_state.json"
// by name and then use working() for the same file, so these helpers and the literal names have to
// agree.
class StateManagerTest : public qv::test::TempEnvTest {
protected:
    QString dir() const { return path("song"); }
    QString working() const { return StateManager::working_path(dir()); }
    QString recovery() const { return StateManager::autosave_path(dir()); }
};

} // namespace

TEST_F(StateManagerTest, DocumentKeysAndSourceFolder) {
    SongModel s = song_with_tracks(1);
    const ojson d = StateManager::build_state_dict(s, 1500, std::nullopt, 250);
    // Comparing a list rather than a set checks the order of the keys as well as their presence. A
    // key added to the document has to be added here at its own position.
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "schema_version", "id", "title", "artist", "bpm", "tempo_ratio",
                        "song_warp_markers", "warp_group", "tempo_norm", "midi_pc", "midi_commands",
                        "st4_details", "project_name", "intro_markers_placed", "padding_setting_ms",
                        "extra_bar_padding_ms", "source_tracks", "guide_markers", "song_cuts",
                        "crossfade_ms", "cut_fade_in_ms", "cut_fade_out_ms", "synced_lyrics",
                        "sanitized_info", "kv_slug", "source_folder"}));
    EXPECT_EQ(d["schema_version"], 1);
    EXPECT_EQ(d["padding_setting_ms"], 1500);
    // With no folder given, it is taken from the track's path: /stems/t0.wav gives /stems. A
    // folder passed in wins over that, and a song without tracks and without a given folder gets
    // no key at all.
    EXPECT_EQ(d["source_folder"], "/stems");
    EXPECT_EQ(StateManager::build_state_dict(s, 0, QString("/given"))["source_folder"], "/given");
    EXPECT_FALSE(StateManager::build_state_dict(SongModel("x"), 0).contains("source_folder"));
    // The stereo mix is written only when it is set, which is why the exact list above has no such
    // key.
    s.stereo_mix_config = StereoMixConfig{};
    EXPECT_TRUE(StateManager::build_state_dict(s, 0).contains("stereo_mix"));
}

TEST_F(StateManagerTest, SaveAndLoadRoundTrip) {
    SongModel s = song_with_tracks(2);
    s.tracks[0].role = TrackRole::CLICK;
    s.guide_markers.push_back(GuideMarker::from_dict(ojson::parse(R"({"text":"Verse","time_ms":10,"_x":1})")));
    const auto r = StateManager::save_project_state(s, dir(), 750, std::nullopt, 120);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    const QByteArray text = slurp(working());
    EXPECT_TRUE(text.contains("\"title\": \"Caf\\u00e9\""));
    // The whole file must be plain ASCII. The cast matters: where char is signed, a byte such as
    // 0xC3 would be negative and slip under the limit.
    for (char c : text) ASSERT_LT(static_cast<unsigned char>(c), 0x80);

    // A stray temp file from an interrupted save is ignored.
    QFile tmp(working() + ".tmp");
    ASSERT_TRUE(tmp.open(QIODevice::WriteOnly));
    tmp.write("{\"partial");
    tmp.close();

    QString err;
    const auto loaded = StateManager::load_project_state(dir(), false, &err);
    ASSERT_TRUE(loaded) << err.toStdString();
    EXPECT_EQ(loaded->padding_ms, 750);
    EXPECT_EQ(loaded->extra_bar_padding_ms, 120);
    EXPECT_EQ(loaded->song.title, s.title);
    EXPECT_EQ(loaded->song.id, s.id);
    EXPECT_FALSE(loaded->song.staging_dir);
    // Rebuilding the document from the loaded song must give the saved text byte for byte, so a
    // field lost or reordered on the way shows up even if no line above names it. The paddings are
    // passed again because they are arguments beside the song.
    EXPECT_EQ(dump_json(StateManager::build_state_dict(loaded->song, 750, std::nullopt, 120)),
              text.toStdString());
}

TEST_F(StateManagerTest, LoadFailuresAndLegacyValues) {
    QString err;
    EXPECT_FALSE(StateManager::load_project_state(dir(), false, &err));
    EXPECT_EQ(err, "Project state not found. Cannot re-edit.");
    write_file("song/project_state.json", "{not json");
    EXPECT_FALSE(StateManager::load_project_state(dir(), false, &err));
    EXPECT_FALSE(err.isEmpty());
    // Valid JSON is not enough: a document without source_tracks is refused instead of loading as
    // a song with no stems.
    write_file("song/project_state.json", "{\"title\": \"x\"}");
    EXPECT_FALSE(StateManager::load_project_state(dir(), false, &err));
    // The track lacks only its bus_id, and the message has to name that field.
    write_file("song/project_state.json",
               R"({"source_tracks": [{"filepath": "/a.wav", "filename": "a.wav", "role": "Bass"}]})");
    EXPECT_FALSE(StateManager::load_project_state(dir(), false, &err));
    EXPECT_TRUE(err.contains("bus_id"));

    // Each track covers its own rule: a.wav has too few EQ gains, b.wav too many, c.wav a volume
    // of its own and d.wav a pan of its own. The st4_details entries hold the former mix values
    // for three of them.
    write_file("song/project_state.json", R"({
      "title": "Legacy",
      "source_tracks": [
        {"filepath": "/a.wav", "filename": "a.wav", "role": "Click/Guide", "bus_id": 0, "eq_gains": [3]},
        {"filepath": "/b.wav", "filename": "b.wav", "role": "Keys", "bus_id": 4, "eq_gains": [1,2,3,4,5]},
        {"filepath": "/c.wav", "filename": "c.wav", "role": "Synth", "bus_id": 5, "volume_db": -2.0},
        {"filepath": "/d.wav", "filename": "d.wav", "role": "Other", "bus_id": 5, "pan": 0.3}
      ],
      "st4_details": {"tracks": {
        "a.wav": {"volume": -6, "pan": 50, "name": "Click"},
        "c.wav": {"volume": -9, "pan": -20},
        "d.wav": {"pan": 40}}}
    })");
    const auto a = StateManager::load_project_state(dir());
    const auto b = StateManager::load_project_state(dir());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->song.id, b->song.id);  // no stored id: a fresh one each time
    const auto &t = a->song.tracks;
    EXPECT_EQ(t[0].role, TrackRole::CLICK);
    EXPECT_EQ(t[1].role, TrackRole::KEYS);
    // A role the loader doesn't know, here "Synth", becomes OTHER and does not fail the load.
    EXPECT_EQ(t[2].role, TrackRole::OTHER);
    // There are four gains whatever was stored: [3] is filled up with zeros and the fifth value of
    // [1,2,3,4,5] is dropped.
    EXPECT_EQ(t[0].eq_gains, (std::array<double, 4>{3, 0, 0, 0}));
    EXPECT_EQ(t[1].eq_gains, (std::array<double, 4>{1, 2, 3, 4}));
    // Former per-track mix values fold into tracks still at their defaults.
    EXPECT_DOUBLE_EQ(t[0].volume_db, -6.0);
    // The former pan runs on a scale of hundreds, so 50 becomes 0.5 and -20 becomes -0.2. Volume
    // and pan fold separately: c.wav keeps its own -2.0 dB over the former -9, yet still takes the
    // former pan because its own was unset.
    EXPECT_DOUBLE_EQ(t[0].pan, 0.5);
    EXPECT_DOUBLE_EQ(t[2].volume_db, -2.0);  // the track's own value wins
    EXPECT_DOUBLE_EQ(t[2].pan, -0.2);
    EXPECT_DOUBLE_EQ(t[3].pan, 0.3);
    // Folded values leave st4_details, and entries left empty go with them, so only the name of
    // a.wav remains. If they stayed, a track later put back to its defaults would pick up the
    // former values again on the next load.
    const ojson saved = StateManager::build_state_dict(a->song, 0)["st4_details"];
    EXPECT_EQ(dump_json(saved, -1), R"({"tracks":{"a.wav":{"name":"Click"}}})");
}

TEST_F(StateManagerTest, StemlessSaveNeverReplacesStems) {
    // The second save is there to create a ".bak", so that the refused save below can be shown to
    // leave both files alone.
    ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(3), dir(), 0).ok());
    ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(3), dir(), 0).ok());
    const QByteArray before = slurp(working());
    const QByteArray bak_before = slurp(working() + ".bak");

    // The refusal is an error, but it still sets a copy of the current file aside as "prewipe".
    // The exact bytes of that copy are compared below.
    const auto r = StateManager::save_project_state(song_with_tracks(0), dir(), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error().startsWith("refused")) << r.error().toStdString();
    EXPECT_EQ(slurp(working()), before);
    EXPECT_EQ(slurp(working() + ".bak"), bak_before);
    const auto prewipe = QDir(dir()).entryList({"project_state.json.prewipe-*.bak"});
    ASSERT_EQ(prewipe.size(), 1);
    EXPECT_EQ(slurp(dir() + "/" + prewipe[0]), before);

    // Over a file without stems a stem-less save goes through.
    const QString other = path("other");
    ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(0), other, 0).ok());
    EXPECT_TRUE(StateManager::save_project_state(song_with_tracks(0), other, 0).ok());
}

TEST_F(StateManagerTest, BakAndCorruptCopies) {
    SongModel first = song_with_tracks(1, "First");
    ASSERT_TRUE(StateManager::save_project_state(first, dir(), 0).ok());
    const QByteArray first_bytes = slurp(working());
    ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(1, "Second"), dir(), 0).ok());
    // The ".bak" is always one save behind: once "Second" is written, it holds the bytes of
    // "First".
    EXPECT_EQ(slurp(working() + ".bak"), first_bytes);

    // These bytes don't parse, so the next save must not rotate them into ".bak", where they would
    // push out the last readable copy. They are kept under a "corrupt" name and the save itself
    // goes through.
    write_file("song/project_state.json", "{truncated");
    ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(1, "Third"), dir(), 0).ok());
    EXPECT_TRUE(slurp(working()).contains("\"Third\""));
    EXPECT_EQ(slurp(working() + ".bak"), first_bytes);  // no .bak of a corrupt file
    const auto corrupt = QDir(dir()).entryList({"project_state.json.corrupt-*"});
    ASSERT_EQ(corrupt.size(), 1);
    EXPECT_EQ(slurp(dir() + "/" + corrupt[0]), "{truncated");
}

TEST_F(StateManagerTest, FaultInjectionKeepsThePreviousFile) {
    ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(2, "Old"), dir(), 0).ok());
    const QByteArray old = slurp(working());
    struct Case { const char *name; bool write; bool rename; const char *why; };
    // The first two rows fail at the same step and differ in the message that must reach the
    // caller. The third writes its temp file for real and fails at the rename, so there the save
    // has to clean up after itself.
    const Case cases[] = {{"failing write", true, false, "Input/output error"},
                          {"full disk", true, false, "No space left on device"},
                          {"failing rename", false, true, "Operation not permitted"}};
    for (const auto &c : cases) {
        // The replaced operations last for one pass of the loop, so the first save above and the
        // next row start from the normal ones.
        ScopedFileOps ops(failing(c.write, c.rename, c.why));
        const auto r = StateManager::save_project_state(song_with_tracks(2, "New"), dir(), 0);
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().contains(c.why)) << c.name << ": " << r.error().toStdString();
        EXPECT_EQ(slurp(working()), old) << c.name;
        EXPECT_TRUE(QDir(dir()).entryList({"*.tmp"}).isEmpty()) << c.name;
        const auto loaded = StateManager::load_project_state(dir());
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->song.title, "Old") << c.name;
    }
}

// A recovery is offered only when it is strictly newer than the working file, or when there is no
// working file: 1001 against 1000 is offered, 1000 against 1000 is not. A time of 0 belongs to a
// file that the row doesn't create.
TEST_F(StateManagerTest, RecoveryRules) {
    struct Case { const char *name; bool working; bool recovery; qint64 working_t; qint64 recovery_t; bool offered; };
    const Case cases[] = {
        {"recovery newer", true, true, 1000, 1001, true},
        {"equal times", true, true, 1000, 1000, false},
        {"recovery older", true, true, 1001, 1000, false},
        {"only recovery", false, true, 0, 1000, true},
        {"no recovery", true, false, 1000, 0, false},
    };
    for (const auto &c : cases) {
        // Each row starts from an empty folder; a file left by the row before would change the
        // answer.
        QDir(dir()).removeRecursively();
        QDir().mkpath(dir());
        if (c.working) {
            // "{}" would not load as a song, so the offer rests on the files' existence and times,
            // not on what they contain.
            write_file("song/project_state.json", "{}");
            set_mtime(working(), c.working_t);
        }
        if (c.recovery) {
            write_file("song/project_state.autosave.json", "{}");
            set_mtime(recovery(), c.recovery_t);
        }
        EXPECT_EQ(StateManager::has_recovery(dir()), c.offered) << c.name;
    }
}

// File times are coarse: an autosave written in the same tick as the save
// before it (here the committed file's time is ahead of the clock) must
// still read as newer, or the unsaved edit would not be offered.
TEST_F(StateManagerTest, AnAutosaveInTheSaveTickIsStillOffered) {
    SongModel s = song_with_tracks(1);
    ASSERT_TRUE(StateManager::save_project_state(s, dir(), 0).ok());
    // With the working file ten seconds ahead, a recovery stamped with the current time would be
    // the older of the two. save_recovery therefore has to date its file past the working file.
    set_mtime(working(), QDateTime::currentSecsSinceEpoch() + 10);
    s.bpm = 131;
    ASSERT_TRUE(StateManager::save_recovery(s, dir(), 0, StateManager::autosave_ticket(dir())).ok());
    EXPECT_TRUE(StateManager::has_recovery(dir()));
    const auto recovered = StateManager::load_project_state(dir(), true);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->song.bpm, 131);
}

TEST_F(StateManagerTest, AutosaveThenSaveOffersNothing) {
    SongModel s = song_with_tracks(2);
    // The workbench's explicit save: save, snapshot, clear.
    auto explicit_save = [&] {
        // The save comes first because the snapshot copies the working file. The recovery goes
        // last, and since the ASSERT leaves the lambda on failure, a failed save keeps the
        // autosave.
        ASSERT_TRUE(StateManager::save_project_state(s, dir(), 0).ok());
        StateManager::snapshot_backup(dir());
        StateManager::clear_recovery(dir());
    };
    explicit_save();
    ASSERT_TRUE(StateManager::save_recovery(s, dir(), 0, StateManager::autosave_ticket(dir())).ok());
    EXPECT_TRUE(StateManager::has_recovery(dir()));
    const auto recovered = StateManager::load_project_state(dir(), true);
    ASSERT_TRUE(recovered);

    explicit_save();
    EXPECT_FALSE(StateManager::has_recovery(dir()));

    // An autosave copied before the explicit save but finishing after it is
    // dropped instead of leaving a recovery file newer than the save.
    const quint64 ticket = StateManager::autosave_ticket(dir());
    s.title = "edited after the copy";
    explicit_save();
    const auto late = StateManager::save_recovery(s, dir(), 0, ticket);
    // A dropped autosave counts as success, so a caller has to read `skipped` to learn that
    // nothing was written.
    ASSERT_TRUE(late.ok());
    EXPECT_TRUE(late->skipped);
    EXPECT_FALSE(QFileInfo::exists(recovery()));
    EXPECT_FALSE(StateManager::has_recovery(dir()));

    // A later autosave with a fresh ticket is written and offered.
    ASSERT_TRUE(StateManager::save_recovery(s, dir(), 0, StateManager::autosave_ticket(dir())).ok());
    // Five seconds of distance keep the result clear of the coarse file times.
    set_mtime(recovery(), QFileInfo(working()).lastModified().toSecsSinceEpoch() + 5);
    EXPECT_TRUE(StateManager::has_recovery(dir()));
}

TEST_F(StateManagerTest, ExplicitSaveLeavesNoRecoveryCopies) {
    SongModel s = song_with_tracks(2);
    // Two autosaves: the second keeps a ".bak" of the first while on offer.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(StateManager::save_recovery(s, dir(), 0, StateManager::autosave_ticket(dir())).ok());
    const QString bak = recovery() + ".bak";
    ASSERT_TRUE(QFileInfo::exists(bak));
    ASSERT_TRUE(StateManager::save_project_state(s, dir(), 0).ok());
    StateManager::clear_recovery(dir());
    EXPECT_FALSE(QFileInfo::exists(recovery()));
    EXPECT_FALSE(QFileInfo::exists(bak));
    // The pattern stops before the extension, so it catches any leftover whose name begins like
    // the autosave, not just the two files checked above.
    EXPECT_TRUE(QDir(dir()).entryList({"project_state.autosave*"}, QDir::Files).isEmpty());
}

TEST_F(StateManagerTest, SnapshotsKeepTheNewestTenAndDiscardsAreNeverPruned) {
    SongModel s = song_with_tracks(1);
    // The content is no loadable song, and discarding works all the same: the file moves to
    // Backups under its modification time in seconds.
    write_file("song/project_state.autosave.json", "{\"recovery\": 1}");
    set_mtime(recovery(), 1'600'000'000);
    StateManager::discard_recovery(dir());
    EXPECT_FALSE(QFileInfo::exists(recovery()));
    EXPECT_TRUE(QFileInfo::exists(dir() + "/Backups/discarded.1600000000.json"));

    // The time must be set between the save, which gives the file a new one, and the snapshot,
    // which is named after it. The eleven names run from 1700000000 to 1700000600 in steps of 60,
    // so keeping ten drops the first and leaves 1700000060 as the oldest.
    for (int i = 0; i < 11; ++i) {
        s.project_name = QString::number(i);
        ASSERT_TRUE(StateManager::save_project_state(s, dir(), 0).ok());
        set_mtime(working(), 1'700'000'000 + i * 60);
        StateManager::snapshot_backup(dir());
    }
    const QStringList snaps = QDir(dir() + "/Backups").entryList({"project_state.*.json"}, QDir::Files, QDir::Name);
    ASSERT_EQ(snaps.size(), 10);
    EXPECT_EQ(snaps.first(), "project_state.1700000060.json");  // the oldest went
    EXPECT_EQ(QFileInfo(dir() + "/Backups/" + snaps.last()).lastModified().toSecsSinceEpoch(),
              1'700'000'600);  // copies keep the file's time
    EXPECT_TRUE(QFileInfo::exists(dir() + "/Backups/discarded.1600000000.json"));

    // Two saves within one second share one snapshot name.
    set_mtime(working(), 1'700'000'600);
    StateManager::snapshot_backup(dir());
    EXPECT_EQ(QDir(dir() + "/Backups").entryList({"project_state.*.json"}).size(), 10);
}

// What Backups keeps is never lost to a name: two Discards whose recovery
// files carry one time (a committed file dated ahead of the clock dates each
// one past it) keep both sets of edits, and snapshots named far past the
// clock (brought from a machine whose clock ran fast) rank by their file
// time, so a Save keeps the snapshot it just wrote and the newest ones made
// here.
TEST_F(StateManagerTest, NothingSetAsideInBackupsIsLost) {
    // The clock is read once, so the names built in `steps` and those expected in `check` come
    // from the same number.
    const qint64 now = QDateTime::currentSecsSinceEpoch(), hour = 3600, year = 365 * 24 * hour;
    struct Case {
        const char *what;
        std::function<void()> steps;
        std::function<void()> check;
    };
    const QString backups = dir() + "/Backups";
    // Collects the contents instead of the names, and sorts them, because the checks ask whether
    // both sets of edits survived and not what the second file was called.
    const auto discarded = [&] {
        QStringList texts;
        for (const QString &n : QDir(backups).entryList({"discarded.*.json"}, QDir::Files, QDir::Name))
            texts << QString::fromUtf8(slurp(backups + "/" + n));
        texts.sort();
        return texts;
    };
    // The freshly written file carries the current time, which is behind a working file dated
    // ahead. keep_recovery_newer moves it past that file, and without this step has_recovery would
    // be false.
    const auto edit_then_discard = [&](const char *edits) {
        write_file("song/project_state.autosave.json", edits);
        StateManager::keep_recovery_newer(dir());
        ASSERT_TRUE(StateManager::has_recovery(dir()));
        StateManager::discard_recovery(dir());
    };
    // Filled by the last case's steps and read by its check; the loop empties it before every
    // case.
    QStringList local;
    const Case cases[] = {
        {"two Discards on a file dated ahead",
         [&] {
             // Both recoveries are dated just past the same working file, so they carry one time
             // and the second Discard finds its name already taken.
             set_mtime(working(), now + hour);
             edit_then_discard("{\"edits\": 1}");
             edit_then_discard("{\"edits\": 2}");
         },
         [&] { EXPECT_EQ(discarded(), (QStringList{"{\"edits\": 1}", "{\"edits\": 2}"})); }},
        {"two Discards within one second",
         [&] {
             set_mtime(working(), now - hour);
             for (const char *edits : {"{\"edits\": 1}", "{\"edits\": 2}"}) {
                 write_file("song/project_state.autosave.json", edits);
                 set_mtime(recovery(), now);
                 StateManager::discard_recovery(dir());
             }
         },
         [&] { EXPECT_EQ(discarded(), (QStringList{"{\"edits\": 1}", "{\"edits\": 2}"})); }},
        {"a Discard takes the recovery file's own copy along",
         [&] {
             write_file("song/project_state.autosave.json", "{\"edits\": 1}");
             write_file("song/project_state.autosave.json.bak", "{\"edits\": 0}");
             StateManager::keep_recovery_newer(dir());
             StateManager::discard_recovery(dir());
         },
         [&] {
             // Only the recovery file itself counts as discarded edits. Its ".bak" must leave the
             // song folder without showing up as a second set.
             EXPECT_EQ(discarded(), QStringList{"{\"edits\": 1}"});
             EXPECT_EQ(QDir(dir()).entryList({"project_state.autosave*"}, QDir::Files), QStringList{});
         }},
        {"Saves beside snapshots named a year ahead",
         [&] {
             // Local snapshots are 20 down to 11 hours old by name and by file time. The others
             // are named a year ahead but have file times 30 days back, so ranking by name would
             // let them fill all ten places and push out the new saves.
             for (int i = 0; i < 10; ++i) {
                 local << QStringLiteral("project_state.%1.json").arg(now - (20 - i) * hour);
                 write_file("song/Backups/" + local.last(), "local");
                 set_mtime(backups + "/" + local.last(), now - (20 - i) * hour);
                 const QString ahead = QStringLiteral("project_state.%1.json").arg(now + year + i);
                 write_file("song/Backups/" + ahead, "from a fast clock");
                 set_mtime(backups + "/" + ahead, now - 30 * 24 * hour);
             }
             for (int save = 0; save < 2; ++save) {
                 set_mtime(working(), now - 60 + save * 10);
                 StateManager::snapshot_backup(dir());
             }
         },
         [&] {
             const QStringList snaps = QDir(backups).entryList({"project_state.*.json"}, QDir::Files, QDir::Name);
             EXPECT_EQ(snaps.size(), 10) << snaps.join(" ").toStdString();
             for (const QString &own : {QStringLiteral("project_state.%1.json").arg(now - 60),
                                        QStringLiteral("project_state.%1.json").arg(now - 50)})
                 EXPECT_TRUE(snaps.contains(own)) << own.toStdString();
             // By file time the ten newest are the two saves and local[2] to local[9], 18 to 11
             // hours old. The first save pushes out local[0] and the second local[1], along with
             // all the snapshots named ahead.
             for (int i = 2; i < 10; ++i) EXPECT_TRUE(snaps.contains(local[i])) << local[i].toStdString();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(dir()).removeRecursively();
        local.clear();
        ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(1), dir(), 0).ok());
        c.steps();
        c.check();
    }
}

// A save killed mid-write leaves its temp file beside the state; the song's
// next opening or save takes it away, however young, and nothing else.
TEST_F(StateManagerTest, ASaveKilledMidWriteLeavesNoTempFileOnceTheSongIsOpenedOrSaved) {
    // Both names follow the pattern of a state file's name, twelve lowercase hex digits and
    // ".tmp". Each name in `kept` breaks it in one way: no digits, other text, a further suffix,
    // capitals, or a file that isn't the song's state.
    const QStringList left = {"project_state.json.0123456789ab.tmp", "project_state.autosave.json.a1b2c3d4e5f6.tmp"};
    const QStringList kept = {"project_state.json.tmp", "project_state.json.my-notes.tmp",
                              "project_state.json.0123456789ab.tmp.keep", "project_state.json.0123456789AB.tmp",
                              "Take.wav.0123456789ab.tmp"};
    const struct {
        const char *name;
        bool open;  // else saved
        QStringList removed;
    } rows[] = {
        {"opened", true, left},
        {"saved", false, {left[0]}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const QString song = path(QStringLiteral("killed-") + r.name);
        // These saves must come before the leftovers are planted, since a save would remove one of
        // them. The "saved" row skips this, so its folder doesn't exist until mkpath below.
        if (r.open) {
            ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(1, "Old"), song, 0).ok());
            ASSERT_TRUE(StateManager::save_recovery(song_with_tracks(1, "Edit"), song, 0, StateManager::autosave_ticket(song)).ok());
        }
        QDir().mkpath(song);
        for (const QString &name : left + kept) {
            QFile f(QDir(song).filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("{\"half\":");
        }
        if (r.open) {
            ASSERT_TRUE(StateManager::load_project_state(song));
        } else {
            ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(1, "New"), song, 0).ok());
        }
        for (const QString &name : left + kept)
            EXPECT_EQ(QFileInfo::exists(QDir(song).filePath(name)), !r.removed.contains(name)) << name.toStdString();
    }
}

// An unreadable recovery file goes into Backups only with its ".bak": when
// either cannot be moved, no autosave writes, and the ".bak" is not left
// where the next autosave or a save would take it.
TEST_F(StateManagerTest, AnUnreadableRecoveryFileThatCannotBeSetAsideKeepsItsBak) {
    // A folder so deep that the ".bak"'s name in Backups, four characters
    // longer than the recovery file's, is past the longest path.
    QString song = path("deep");
    while (song.size() < 4058) song += QLatin1Char('/') + QString(std::min<qsizetype>(200, 4057 - song.size()), QLatin1Char('d'));
    // The length must be exact: somewhat shorter and the ".bak" could be moved too, longer and the
    // recovery file could not be moved either. The loop adds a slash and at most 200 letters,
    // keeping each folder name within common limits, and the 4057 leaves room for the slash: from
    // 3900 it adds 1 + 157 and lands on 4058.
    ASSERT_EQ(song.size(), 4058);
    ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(1, "Old"), song, 0).ok());
    const QString rec = StateManager::autosave_path(song);
    for (const auto &[file, bytes] : {std::pair{rec, QByteArray("{ not json")}, std::pair{rec + ".bak", QByteArray("before")}}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QFile(rec).setFileTime(QDateTime::fromSecsSinceEpoch(2000000000), QFileDevice::FileModificationTime);
    EXPECT_FALSE(StateManager::save_recovery(song_with_tracks(1, "Edit"), song, 0, StateManager::autosave_ticket(song)).ok());
    // Then saved, the song clears its recovery file.
    ASSERT_TRUE(StateManager::save_project_state(song_with_tracks(1, "Saved"), song, 0).ok());
    // The clearing meets the same obstacle as the autosave did, so both files must still be in
    // place with their bytes unchanged.
    StateManager::clear_recovery(song);
    EXPECT_EQ(test::read_all(rec + ".bak"), QByteArray("before"));
    EXPECT_EQ(test::read_all(rec), QByteArray("{ not json"));
}
