// Backups of temporary project and downloads folders into the fake cloud:
// what the scan takes, incremental uploads, the unchanged-set skip, the hash
// cache and state across a cancel, the quota pre-flight.
#include "core/cloud/mirror_backup.h"
#include "core/util/gzip.h"
#include "mirror_fixture.h"

#include <QFile>
#include <gtest/gtest.h>

#include <set>

using namespace qv;
using namespace qv::cloud;
using namespace qv::test;

namespace {

// Gathers the mirror paths into a set, so the comparisons do not depend on the order in which
// folders are walked.
std::set<QString> paths_of(const ScanResult &scan) {
    std::set<QString> out;
    for (const auto &e : scan.entries) out.insert(e.mirror_path);
    return out;
}

std::set<QString> manifest_paths(const nlohmann::json &m) {
    std::set<QString> out;
    for (const auto &e : m["entries"]) out.insert(QString::fromStdString(e["p"].get<std::string>()));
    return out;
}

} // namespace

class MirrorBackupTest : public MirrorFixture {
protected:
    QString proj() { return path("proj"); }
    QString dl() { return path("dl"); }

    // Writes the state file of one song. A track's filepath may point outside the song's folder,
    // and the scan follows these entries to find stems that the folder walk alone would miss.
    void song_state(const QString &folder, const nlohmann::json &tracks) {
        write_file("proj/_StagingDB/" + folder + "/project_state.json",
                   QByteArray::fromStdString(nlohmann::json{{"schema_version", 1}, {"source_tracks", tracks}}.dump()));
    }
};

// Covers three sources at once: the folder walk, the tracks named in a song's state file and the
// downloads folder. The expected set is complete, so an extra path fails as well as a missing one.
TEST_F(MirrorBackupTest, ScanTakesWhatBelongsAndSkipsTheRest) {
    write_file("proj/_StagingDB/Song/a.wav", "a");
    // A leading dot alone does not exclude a file: .hidden is taken, while .DS_Store is skipped by
    // name. The upper-case .PART below checks that endings are compared without regard to case.
    write_file("proj/_StagingDB/Song/.hidden", "h");
    write_file("proj/_StagingDB/Song/.DS_Store", "x");
    write_file("proj/_StagingDB/Song/Thumbs.db", "x");
    write_file("proj/_StagingDB/Song/b.wav.PART", "x");
    write_file("proj/_StagingDB/Song/c.tmp", "x");
    write_file("proj/_StagingDB/Song/state.json.corrupt-123", "x");
    write_file("proj/.tmpwork/d.wav", "x");
    write_file("proj/Exports/pack.st4b", "e");
    write_file("outside/secret.txt", "s");
    write_file("outside/stem.wav", "stem");
    write_file("outside/taken.wav", "stem2");
    write_file("proj/_StagingDB/Song/taken.wav", "copy in the song folder");
    // Both links lead out of the project, one to a folder and one to a file. Neither is followed,
    // so secret.txt stays out of the backup.
    QFile::link(path("outside"), path("proj/linked"));
    QFile::link(path("outside/secret.txt"), path("proj/link.txt"));
    write_file("dl/Song - A/x.wav", "x");
    // In order: an outside stem is placed in the song's folder; taken.wav yields to the file
    // already there; the climbing name is reduced to escape.wav, so it cannot leave the folder;
    // x.wav already lies in the downloads and is listed just there; gone.wav does not exist and is
    // left out without a warning.
    song_state("Song", {{{"filename", "stem.wav"}, {"filepath", path("outside/stem.wav").toStdString()}},
                        {{"filename", "taken.wav"}, {"filepath", path("outside/taken.wav").toStdString()}},
                        {{"filename", "../../escape.wav"}, {"filepath", path("outside/stem.wav").toStdString()}},
                        {{"filename", "x.wav"}, {"filepath", path("dl/Song - A/x.wav").toStdString()}},
                        {{"filename", "gone.wav"}, {"filepath", path("outside/gone.wav").toStdString()}}});

    const std::set<QString> base{"project/_StagingDB/Song/a.wav", "project/_StagingDB/Song/.hidden",
                                 "project/_StagingDB/Song/project_state.json", "project/_StagingDB/Song/taken.wav",
                                 "project/_StagingDB/Song/stem.wav", "project/_StagingDB/Song/escape.wav",
                                 "downloads/Song - A/x.wav"};
    ScanResult scan = scan_local(proj(), dl());
    EXPECT_EQ(paths_of(scan), base);
    EXPECT_TRUE(scan.warnings.isEmpty());
    // The mirror path is the same for both candidates, so the source has to show that the copy in
    // the song's folder won.
    for (const auto &e : scan.entries)
        if (e.mirror_path.endsWith("/taken.wav")) { EXPECT_EQ(e.source, path("proj/_StagingDB/Song/taken.wav")); }

    std::set<QString> with_exports = base;
    with_exports.insert("project/Exports/pack.st4b");
    EXPECT_EQ(paths_of(scan_local(proj(), dl(), true)), with_exports);
}

// The two nestings are not mirror images. With downloads inside the project, b.wav is listed once;
// the other way round it is listed twice, as project/b.wav and as downloads/dl/b.wav, because the
// project root keeps its own prefix.
TEST_F(MirrorBackupTest, NestedRootsAreWalkedAsTheyLie) {
    write_file("proj/a.wav", "a");
    write_file("proj/dl/b.wav", "b");
    // Downloads inside the project root: walked once, under "project/".
    EXPECT_EQ(paths_of(scan_local(proj(), path("proj/dl"))),
              (std::set<QString>{"project/a.wav", "project/dl/b.wav"}));
    // Project root inside the downloads folder: under both prefixes.
    EXPECT_EQ(paths_of(scan_local(path("proj/dl"), proj())),
              (std::set<QString>{"project/b.wav", "downloads/a.wav", "downloads/dl/b.wav"}));
}

TEST_F(MirrorBackupTest, AfterTheFirstBackupOnlyChangesUpload) {
    write_file("proj/_StagingDB/S1/a.wav", QByteArray(5000, 'a'));
    write_file("proj/_StagingDB/S1/same.wav", "same content");
    write_file("proj/_StagingDB/S2/same.wav", "same content");
    write_file("dl/S1/x.wav", "x");
    Reports r;
    auto first = backup(proj(), dl(), "{\"k\":1}", "stage-pc", false, r.fn());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->version, 1);
    EXPECT_EQ(first->uploaded_files, 4);  // the equal pair once, the settings export included
    EXPECT_EQ(store.put_count(), 4);
    const auto m1 = mirror.manifest(mirror.latest_id());
    EXPECT_EQ(manifest_paths(m1), (std::set<QString>{"project/_StagingDB/S1/a.wav", "project/_StagingDB/S1/same.wav",
                                                     "project/_StagingDB/S2/same.wav", "downloads/S1/x.wav",
                                                     "settings.json"}));
    EXPECT_EQ(m1["device"], "stage-pc");
    EXPECT_EQ(m1["roots"]["project"], proj().toStdString());
    EXPECT_EQ(mirror.requests_to("commit").back().header("x-device"), "stage-pc");
    EXPECT_EQ(r.of("commit").size(), 2u);

    // The new content has the same length as the old one, so the size cannot reveal the change.
    // The cached hash has to be dropped because of the file's time.
    write_file("proj/_StagingDB/S1/a.wav", QByteArray(5000, 'b'));
    write_file("proj/_StagingDB/S1/new.wav", "new");
    auto second = backup(proj(), dl(), "{\"k\":1}", "stage-pc");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->version, 2);
    EXPECT_EQ(second->uploaded_files, 2);
    // The rewritten file counts 5000 bytes and the new one 3. The other contents and the settings
    // are already in the cloud, so they cause no PUT and the store's total goes from 4 to 6.
    EXPECT_EQ(second->uploaded_bytes, 5003);
    EXPECT_EQ(store.put_count(), 6);
}

TEST_F(MirrorBackupTest, SkipIfUnchangedMakesNoCallAndAManualRunStillCommits) {
    write_file("proj/_StagingDB/S/a.wav", "a");
    // The skip is allowed here too, but there is no earlier record to compare with, so this run
    // commits and creates one.
    ASSERT_TRUE(backup(proj(), dl(), "{}", "", false, {}, nullptr, true).ok());
    // The count is taken before the quiet run to prove that it decides from local records alone,
    // without asking the service.
    const int calls = mirror.call_count();
    auto quiet = backup(proj(), dl(), "{}", "", false, {}, nullptr, true);
    ASSERT_TRUE(quiet.ok());
    EXPECT_TRUE(quiet->unchanged);
    EXPECT_EQ(quiet->version, 1);
    EXPECT_EQ(mirror.call_count(), calls);
    // Exports included is another set with its own record.
    auto other = backup(proj(), dl(), "{}", "", true, {}, nullptr, true);
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->unchanged);

    auto manual = backup(proj(), dl(), "{}");
    ASSERT_TRUE(manual.ok());
    EXPECT_FALSE(manual->unchanged);
    // Three runs committed: the first, the one with exports and the manual one. The quiet run
    // added no version.
    EXPECT_EQ(mirror.version_count(), 3);

    struct Change {
        const char *name;
        std::function<void()> apply;
        QByteArray settings;
    };
    // The changes add up, and each row is compared with the backup made by the row before it. The
    // settings stay the same in the last two rows, so there the file alone makes the difference.
    // An empty file adds no bytes; its path must be enough to count as a change.
    const Change changes[] = {
        {"settings value", [] {}, "{\"x\":2}"},
        {"new empty file", [&] { write_file("proj/_StagingDB/S/empty.txt", ""); }, "{\"x\":2}"},
        {"file removed", [&] { QFile::remove(path("proj/_StagingDB/S/a.wav")); }, "{\"x\":2}"},
    };
    for (const Change &c : changes) {
        c.apply();
        auto run = backup(proj(), dl(), c.settings, "", false, {}, nullptr, true);
        ASSERT_TRUE(run.ok()) << c.name;
        EXPECT_FALSE(run->unchanged) << c.name;
    }
}

// The cache and the state are kept for different reasons. Finished hashes stay true after a cancel
// and spare the next run the reading, while the state describes the last committed backup and must
// not move without a commit.
TEST_F(MirrorBackupTest, CancelDuringHashingKeepsCacheAndState) {
    write_file("proj/a.wav", QByteArray(1000, 'a'));
    write_file("proj/b.wav", QByteArray(1000, 'b'));
    ASSERT_TRUE(backup(proj(), {}, {}).ok());
    const QByteArray state_before = read_all(state_path());
    // Both files get new content, so there is still work left when the cancel takes effect.
    write_file("proj/a.wav", QByteArray(1000, 'c'));
    write_file("proj/b.wav", QByteArray(1000, 'd'));
    ThreadEvent cancel;
    // The request is made from inside the progress callback, so it arrives during the hashing
    // itself and does not depend on timing between threads.
    auto run = backup(proj(), {}, {}, "", false, [&](const QString &stage, qint64, qint64) {
        if (stage == "hash") cancel.set();
    }, &cancel);
    ASSERT_FALSE(run.ok());
    EXPECT_TRUE(is_cancelled_error(run.error()));
    EXPECT_EQ(read_all(state_path()), state_before);
    const auto cache = load_json_object(hash_cache_path());
    const auto entry = cache[hash_cache_key(path("proj/a.wav")).toStdString()];
    // The third element of a cache entry is the hash. It must already belong to the new content,
    // although the backup was abandoned.
    EXPECT_EQ(QString::fromStdString(entry[2].get<std::string>()), sha256_hex(QByteArray(1000, 'c')));
    EXPECT_EQ(mirror.version_count(), 1);
}

TEST_F(MirrorBackupTest, CachedHashesAreTrustedOnSizeAndTime) {
    write_file("proj/a.wav", "abc");
    std::vector<ScanEntry> entries = scan_local(proj(), {}).entries;
    ASSERT_TRUE(compute_hashes(entries, {}, nullptr).ok());
    // Plant a different hash for the same size and time: it must be used.
    auto cache = load_json_object(hash_cache_path());
    const std::string key = hash_cache_key(path("proj/a.wav")).toStdString();
    // Just the hash is replaced; the other elements still match the file. If the file were read
    // again, the planted value would be corrected and the check below would fail.
    cache[key][2] = std::string(64, 'f');
    ASSERT_TRUE(save_json_object(hash_cache_path(), cache).ok());
    ASSERT_TRUE(compute_hashes(entries, {}, nullptr).ok());
    EXPECT_EQ(entries[0].sha, QString(64, 'f'));
}

// The free room is 4096 - 3072 = 1024 bytes, shown as 1 KB, and the file needs 2048, shown as 2
// KB. The run is refused before anything is sent, so no PUT reaches the store.
TEST_F(MirrorBackupTest, QuotaPreflight) {
    write_file("proj/a.wav", QByteArray(2048, 'a'));
    mirror.set_quota(4096);
    mirror.set_extra_used(3072);
    auto run = backup(proj(), {}, {});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "Cloud storage quota exceeded - this backup needs 2 KB but only 1 KB of 4 KB is free. Free "
                           "up room by turning off “Include the Exports folder”, removing songs you don't need "
                           "backed up, or contact support to raise your limit.");
    EXPECT_EQ(store.put_count(), 0);
    // A failing usage call lets the service decide.
    mirror.queue_response("usage", HttpResponse::json(500, "{}"));
    // The same file and quota as above, but without usage figures there is nothing to compare, so
    // the backup goes ahead and the fake service accepts it.
    EXPECT_TRUE(backup(proj(), {}, {}).ok());
}

TEST_F(MirrorBackupTest, WithoutRootsTheCatalogueAndSettingsAreMirrored) {
    // The folder of the catalogue may not exist yet in the temporary environment, and opening a
    // file does not create it.
    QDir().mkpath(QFileInfo(tracks_db_path()).absolutePath());
    QFile f(tracks_db_path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("SQLite format 3");
    f.close();
    // Missing roots lead to a warning and not to a failure, as long as something remains to be
    // mirrored. Once the catalogue is removed and no settings are passed, the set is empty and the
    // run fails.
    auto run = backup({}, {}, "{\"a\":1}");
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->warnings, QStringList{"Project root not set or missing - library not included."});
    EXPECT_EQ(manifest_paths(mirror.manifest(mirror.latest_id())),
              (std::set<QString>{"appdata/tracks.db", "settings.json"}));
    QFile::remove(tracks_db_path());
    EXPECT_EQ(backup({}, {}, {}).error(), "Nothing to back up - is the project root set?");
}

// The fingerprint has to be equal for the same entries in another order, since a folder walk gives
// no fixed order. Size and path are then changed one at a time to show that each of them counts.
TEST_F(MirrorBackupTest, FingerprintFollowsContentNotOrder) {
    std::vector<ScanEntry> a{{"p/1", {}, {}, 1, QString(64, 'a')}, {"p/2", {}, {}, 2, QString(64, 'b')}};
    std::vector<ScanEntry> b{a[1], a[0]};
    EXPECT_EQ(manifest_fingerprint(a), manifest_fingerprint(b));
    b[0].size = 3;
    EXPECT_NE(manifest_fingerprint(a), manifest_fingerprint(b));
    // Starting again from the original undoes the size change, so the path is the single
    // difference in the last check.
    b = a;
    b[0].mirror_path = "p/3";
    EXPECT_NE(manifest_fingerprint(a), manifest_fingerprint(b));
}
