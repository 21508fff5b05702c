// Restores from the fake cloud onto other folders: destinations that stay
// inside their roots, relocation of the library's stored paths, kept copies
// of replaced files, reruns after a cut or a cancel, corrupted blobs, and
// two machines taking turns.
#include "core/cloud/mirror_backup.h"
#include "core/cloud/mirror_restore.h"
#include "core/store/state_manager.h"
#include "mirror_fixture.h"
#include "support/temp_env.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>

using namespace qv;
using namespace qv::cloud;
using namespace qv::test;

namespace {

// Returns paths relative to `root`, which must come without a trailing slash because `size() + 1`
// cuts off the root and one separator. The iterator promises no order, so the list is sorted
// before tests compare it with an exact list. Hidden files are listed too, so a stray dot file
// would show up.
QStringList files_under(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next().mid(root.size() + 1);
    out.sort();
    return out;
}

// Text that does not parse gives a discarded value instead of throwing. `paths_in` finds nothing
// in such a value, so a broken file shows up there as a count that is too low.
nlohmann::json read_json(const QString &p) { return nlohmann::json::parse(read_all(p).toStdString(), nullptr, false); }

// Object keys are kept sorted, so equal documents give equal bytes. Tests rely on that when they
// compare a file with `bytes_of` of the document it was written from.
QByteArray bytes_of(const nlohmann::json &doc) { return QByteArray::fromStdString(doc.dump(2)); }

// Every text and object key of a document that names a place under `under`.
void paths_in(const nlohmann::json &doc, const QString &under, QStringList &out) {
    // The added slash ends the match at a folder boundary: with `under` "/t/case1",
    // "/t/case1/a.wav" is taken, while "/t/case10/a.wav" and "/t/case1" itself are not.
    const auto take = [&](const std::string &text) {
        if (const QString t = QString::fromStdString(text); t.startsWith(under + "/")) out << t;
    };
    if (doc.is_string()) take(doc.get<std::string>());
    // Keys count as well as values, because library.json stores each song's folder as a key under
    // "songs".
    if (doc.is_object())
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            take(it.key());
            paths_in(it.value(), under, out);
        }
    if (doc.is_array())
        for (const auto &v : doc) paths_in(v, under, out);
}

// ReadWrite opens the file without truncating it, so only the time changes. The file has to be
// closed for writing by then, since a later write would move its time to the present again. A
// failed assertion leaves this helper but not the calling test.
void set_mtime(const QString &file, qint64 secs) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << file;
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime));
}

// The tempo serves as a version mark: a test gives each saved state its own bpm and later tells
// from it which state was loaded.
SongModel song_at(const QStringList &stems, double bpm) {
    SongModel s(QStringLiteral("Gig"));
    for (const QString &p : stems) s.tracks.emplace_back(p, QFileInfo(p).fileName(), TrackRole::KEYS, 4);
    s.bpm = bpm;
    return s;
}

} // namespace

class MirrorRestoreTest : public MirrorFixture {
protected:
    // Building an entry also stores its blob, so hash and size match the stored bytes from the
    // start. A test that wants a mismatch has to change the blob afterwards. Entries with equal
    // bytes share one hash and therefore one blob.
    ManifestEntry entry(const QString &p, const QByteArray &bytes) { return {p, put_cloud_blob(bytes), bytes.size()}; }
};

// Works on strings alone, so it needs no fixture. The first path component picks the root and
// nullopt means the entry is refused. A doubled slash inside the rest collapses, but one right
// after the prefix leaves "/S/b.wav", an absolute path, which is refused.
TEST(MirrorRestoreRules, DestinationsStayInsideTheirRoots) {
    const QString proj = "/new/proj", dl = "/new/dl";
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"project/_StagingDB/S/a.wav", "/new/proj/_StagingDB/S/a.wav"},
        {"downloads/S/x.wav", "/new/dl/S/x.wav"},
        {"project/S//b.wav", "/new/proj/S/b.wav"},
        {"project//S/b.wav", std::nullopt},  // absolute
        {"settings.json", std::nullopt},
        {"project/../evil.wav", std::nullopt},
        {"project/S/../../evil.wav", std::nullopt},
        {"downloads//etc/passwd", std::nullopt},
        {"downloads/C:/Windows/x.dll", std::nullopt},
        {"project/", std::nullopt},
        {"other/a.wav", std::nullopt},
    };
    for (const auto &[mp, want] : cases) EXPECT_EQ(dest_for(mp, proj, dl), want) << mp;
    // A root that is not set refuses its entries. Joining the empty string with "/a.wav" would
    // otherwise name a file at the top of the file system.
    EXPECT_EQ(dest_for("project/a.wav", "", dl), std::nullopt);
    EXPECT_EQ(dest_for("downloads/a.wav", proj, ""), std::nullopt);
    // The track database lives at its own fixed place, so it has a destination even with both
    // roots empty.
    EXPECT_EQ(dest_for("appdata/tracks.db", "", ""), tracks_db_path());
}

// The old downloads folder lies inside the old project root here, so both pairs match a path under
// it. If the shorter root were tried first, the Bass path would end up as
// "/home/me/proj/downloads/Song/Bass.WAV".
TEST(MirrorRestoreRules, RootPairsLongestOldRootFirst) {
    Manifest m;
    m.project_root = "C:\\Users\\Me\\Quivolt";
    m.downloads_root = "C:\\Users\\Me\\Quivolt\\Downloads";
    const RootPairs pairs = root_pairs(m, "/home/me/proj", "/home/me/dl");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].second, "/home/me/dl");
    // The root matches in spite of other case and other separators, while the part after it keeps
    // its own case: "Song/Bass.WAV".
    EXPECT_EQ(relocate_string("c:/users/me/quivolt/downloads/Song/Bass.WAV", pairs), "/home/me/dl/Song/Bass.WAV");
    EXPECT_EQ(relocate_string("C:\\Users\\Me\\Quivolt\\_StagingDB\\Song", pairs), "/home/me/proj/_StagingDB/Song");
    // A root must match up to a component boundary. "QuivoltOld" merely begins with the same
    // letters, so the text comes back unchanged, backslashes included.
    EXPECT_EQ(relocate_string("C:\\Users\\Me\\QuivoltOld\\x.wav", pairs), "C:\\Users\\Me\\QuivoltOld\\x.wav");
    // Same roots (in another spelling of separators): no pair.
    Manifest same;
    // Differs from the new root only by the trailing slash. The downloads root is empty on both
    // sides and gives no pair either.
    same.project_root = "/home/me/proj/";
    EXPECT_TRUE(root_pairs(same, "/home/me/proj", "").empty());
}

TEST_F(MirrorRestoreTest, RestoreOntoOtherRootsRelocatesTheLibrary) {
    const QString old_proj = "C:\\Users\\Me\\Quivolt", old_dl = "C:\\Users\\Me\\Quivolt\\DL";
    // The song's folder is an object key, so relocation has to rename keys as well as change
    // values. "sibling" shares the old root's first letters without lying under it and must stay
    // as it is.
    const nlohmann::json library{{"songs", {{"C:\\Users\\Me\\Quivolt\\_StagingDB\\Song", {{"title", "Song"}}}}},
                                 {"sibling", "C:\\Users\\Me\\QuivoltOther\\x.wav"}};
    // One path is in lower case with forward slashes and lies in the nested downloads folder; the
    // other is in the stored spelling under the project root. Each must go to its own new root.
    const nlohmann::json state{{"source_tracks",
                                {{{"filepath", "c:/users/me/quivolt/dl/Song/Bass.wav"}},
                                 {{"filepath", "C:\\Users\\Me\\Quivolt\\_StagingDB\\Song\\Drums.wav"}}}}};
    Manifest m;
    m.project_root = old_proj;
    m.downloads_root = old_dl;
    m.has_roots = true;
    m.entries = {entry("project/_StagingDB/library.json", QByteArray::fromStdString(library.dump())),
                 entry("project/_StagingDB/Song/project_state.json", QByteArray::fromStdString(state.dump())),
                 entry("project/_StagingDB/Song/Drums.wav", "drums"),
                 entry("downloads/Song/Bass.wav", "bass"),
                 entry("settings.json", "{\"theme\":\"dark\"}")};
    const QString proj = path("b/proj"), dl = path("b/dl");
    auto r = restore(m, proj, dl);
    ASSERT_TRUE(r.ok()) << r.error();
    // Five entries, but four files: settings.json has no destination and its bytes are handed back
    // in `settings_bytes` instead.
    EXPECT_EQ(r->restored, 4);
    // Counts documents rewritten, not paths: library.json holds one path to change and the state
    // two, which makes two files.
    EXPECT_EQ(r->relocated, 2);
    EXPECT_EQ(r->settings_bytes.value_or(""), "{\"theme\":\"dark\"}");
    EXPECT_EQ(read_all(dl + "/Song/Bass.wav"), "bass");

    const auto lib = read_json(proj + "/_StagingDB/library.json");
    EXPECT_TRUE(lib["songs"].contains((proj + "/_StagingDB/Song").toStdString())) << lib.dump();
    EXPECT_EQ(lib["sibling"], "C:\\Users\\Me\\QuivoltOther\\x.wav");
    const auto st = read_json(proj + "/_StagingDB/Song/project_state.json");
    EXPECT_EQ(st["source_tracks"][0]["filepath"], (dl + "/Song/Bass.wav").toStdString());
    EXPECT_EQ(st["source_tracks"][1]["filepath"], (proj + "/_StagingDB/Song/Drums.wav").toStdString());

}

// Refused entries are passed over without failing the run, so the one good entry among them still
// arrives.
TEST_F(MirrorRestoreTest, NothingIsWrittenOutsideTheRoots) {
    const QString proj = path("b/proj"), dl = path("b/dl");
    write_file("outside/keep.txt", "k");
    QDir().mkpath(proj + "/_StagingDB");
    // By its text, a path through this link lies inside the project root. Only a look at the disk
    // shows that it leads to "outside", so checking for ".." is not enough.
    ASSERT_TRUE(QFile::link(path("outside"), proj + "/_StagingDB/Linked"));
    Manifest m;
    // For evil4 the folder "sub" does not exist yet, so the link is found only by going further up
    // the path. The two ".." entries and the drive letter are refused by their text alone.
    m.entries = {entry("project/../outside/evil.wav", "e1"), entry("downloads/../../outside/evil2.wav", "e2"),
                 entry("project/_StagingDB/Linked/evil3.wav", "e3"), entry("project/_StagingDB/Linked/sub/evil4.wav", "e4"),
                 entry("project/C:/evil5.wav", "e5"), entry("project/ok.wav", "ok")};
    auto r = restore(m, proj, dl);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->restored, 1);
    EXPECT_EQ(files_under(path("outside")), QStringList{"keep.txt"});
    EXPECT_EQ(read_all(proj + "/ok.wav"), "ok");
}

TEST_F(MirrorRestoreTest, ReplacedFilesAreKeptAndNothingIsDeleted) {
    const QString proj = path("p");
    Manifest m;
    m.entries = {entry("project/a.wav", "cloud a"), entry("project/b.wav", "cloud b")};
    // Both texts are seven bytes long, so a comparison by size would take the local file for the
    // cloud's and leave it in place.
    write_file("p/a.wav", "local a");  // same size, other content
    write_file("p/mine.wav", "only here");
    auto r = restore(m, proj, {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->restored, 2);
    EXPECT_EQ(read_all(proj + "/a.wav"), "cloud a");
    EXPECT_EQ(read_all(proj + "/a.wav.bak"), "local a");
    EXPECT_EQ(read_all(proj + "/mine.wav"), "only here");
    // A rerun finds everything in place.
    store.server().clear_requests();
    auto again = restore(m, proj, {});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->restored, 0);
    EXPECT_EQ(again->skipped, 2);
    // Whether a file is already in place is settled from the local copy, so the rerun downloads
    // nothing.
    EXPECT_EQ(store.get_count(), 0);
    write_file("p/a.wav", "again changed");
    ASSERT_TRUE(restore(m, proj, {}).ok());
    // The second replacement must not overwrite the first kept copy: the name ".bak" is taken, so
    // the next one becomes ".bak.1".
    EXPECT_EQ(read_all(proj + "/a.wav.bak"), "local a");
    EXPECT_EQ(read_all(proj + "/a.wav.bak.1"), "again changed");
}

// Relocation waits until the files have arrived. Done earlier, a stopped run would leave
// library.json naming folders whose audio is not there yet.
TEST_F(MirrorRestoreTest, CutOrCancelLeavesNoPartAndNoRelocationAndTheRerunCompletes) {
    const QString proj = path("p");
    const nlohmann::json library{{"songs", {{"/old/proj/_StagingDB/S", nlohmann::json::object()}}}};
    Manifest m;
    m.project_root = "/old/proj";
    m.entries = {entry("project/_StagingDB/library.json", QByteArray::fromStdString(library.dump())),
                 entry("project/_StagingDB/S/big.wav", QByteArray(2 * 1024 * 1024, 'z'))};
    struct Case {
        const char *name;
        std::function<void()> arrange;
        bool cancel;
    };
    const Case cases[] = {
        {"connection cut", [&] { store.cut_gets_after(4096, 1000); }, false},
        {"cancelled", [] {}, true},
    };
    for (const Case &c : cases) {
        c.arrange();
        // A new event for each case, since one that was already set would stop the next restore at
        // once.
        ThreadEvent cancel;
        // Cancels from inside the progress callback once some bytes have arrived, so the stop
        // falls during the transfer and not before it.
        auto r = restore(m, proj, {}, [&](const QString &, qint64 done, qint64) {
            if (c.cancel && done > 0) cancel.set();
        }, &cancel);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(is_cancelled_error(r.error()), c.cancel) << c.name << ": " << r.error();
        for (const QString &f : files_under(proj)) EXPECT_FALSE(f.endsWith(".part")) << c.name << f;
        // Whether the small library file arrives before the stop is left open. If it did, it must
        // still hold the old root as it was fetched.
        if (QFileInfo::exists(proj + "/_StagingDB/library.json")) {
            EXPECT_TRUE(read_json(proj + "/_StagingDB/library.json")["songs"].contains("/old/proj/_StagingDB/S")) << c.name;
        }
        // Lifts the cut again; otherwise it would also hit the cancelled case and the final rerun.
        store.cut_gets_after(0, 0);
    }
    auto r = restore(m, proj, {});
    ASSERT_TRUE(r.ok()) << r.error();
    // The rerun has to relocate library.json even when an earlier run already fetched it and it
    // needs no download.
    EXPECT_EQ(r->relocated, 1);
    EXPECT_EQ(read_all(proj + "/_StagingDB/S/big.wav").size(), 2 * 1024 * 1024);
}

TEST_F(MirrorRestoreTest, CorruptedCloudBlobFailsVerification) {
    const QString proj = path("p");
    Manifest m;
    m.entries = {entry("project/a.wav", "true content")};
    write_file("p/a.wav", "local version");
    // Overwrites the blob after its entry was made. Old and new text are both twelve bytes, so the
    // size still agrees and only the hash gives the change away.
    QFile blob(store.blob_path(m.entries[0].h));
    ASSERT_TRUE(blob.open(QIODevice::WriteOnly));
    blob.write("evil content");
    blob.close();
    auto r = restore(m, proj, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Downloaded file failed verification.");
    // The local file is moved aside only after the download has passed its check. A failed check
    // therefore leaves it under its own name, with neither a ".part" nor a ".bak" beside it.
    EXPECT_EQ(read_all(proj + "/a.wav"), "local version");
    EXPECT_FALSE(QFileInfo::exists(proj + "/a.wav.part"));
    EXPECT_FALSE(QFileInfo::exists(proj + "/a.wav.bak"));
}

TEST_F(MirrorRestoreTest, EntriesMappingToOneFileAreFetchedOnce) {
    // A project root that lay inside the downloads folder gave two entries
    // per file; both land on one path here.
    const QString dl = path("dl"), proj = path("dl/proj");
    Manifest m;
    // With these roots, "project/a.wav" and "downloads/proj/a.wav" both become "dl/proj/a.wav".
    m.entries = {entry("project/a.wav", "same"), entry("downloads/proj/a.wav", "same")};
    auto r = restore(m, proj, dl);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->restored, 1);
    EXPECT_EQ(store.get_count(), 1);
    // The exact list also rules out a ".bak": the second entry must not treat the file just
    // fetched for the first as one to replace.
    EXPECT_EQ(files_under(dl), QStringList{"proj/a.wav"});
}

// The machines are separate project folders and machine names in one process, sharing one account
// and one store.
TEST_F(MirrorRestoreTest, TwoMachinesTakingTurnsLoseNothing) {
    const QString a_proj = path("a/proj"), b_proj = path("b/proj");
    write_file("a/proj/_StagingDB/S/v.wav", "first take");
    auto v1 = backup(a_proj, {}, {}, "machine-a");
    ASSERT_TRUE(v1.ok()) << v1.error();
    // Must be read before machine B backs up, because the latest version is B's from then on.
    const QString v1_id = mirror.latest_id();
    // Machine B restores it, changes the song and backs up in turn.
    auto got = fetch_manifest(v1_id);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(restore(*got, b_proj, {}).ok());
    write_file("b/proj/_StagingDB/S/v.wav", "second take");
    write_file("b/proj/_StagingDB/S/new.wav", "b only");
    ASSERT_TRUE(backup(b_proj, {}, {}, "machine-b").ok());
    // Back on B, the older version is restored: the newer take is kept aside.
    ASSERT_TRUE(restore(*got, b_proj, {}).ok());
    EXPECT_EQ(read_all(b_proj + "/_StagingDB/S/v.wav"), "first take");
    EXPECT_EQ(read_all(b_proj + "/_StagingDB/S/v.wav.bak"), "second take");
    // The older manifest does not list this file, and a restore leaves files it does not know
    // alone.
    EXPECT_EQ(read_all(b_proj + "/_StagingDB/S/new.wav"), "b only");
    // And the newer version is still whole in the cloud.
    auto latest = fetch_manifest(mirror.latest_id());
    ASSERT_TRUE(latest.ok());
    ASSERT_TRUE(restore(*latest, path("c/proj"), {}).ok());
    EXPECT_EQ(read_all(path("c/proj/_StagingDB/S/v.wav")), "second take");
    EXPECT_EQ(read_all(path("c/proj/_StagingDB/S/new.wav")), "b only");
}

// The library root moved under the one the backup knew, or onto its old
// downloads folder: a song made here since, from stems outside the root,
// keeps every stored path (in its state, its snapshot and the index), the
// song the restore brings back finds its files, and no file of the user's
// changes. So does a Restore run again after one that failed once it had
// written the song's state.
TEST_F(MirrorRestoreTest, RestoreLeavesEverySongsPathsResolving) {
    // The roots are given relative to a home folder that each case gets for itself.
    struct Case {
        const char *name;
        const char *old_project, *old_downloads;  // the backup's roots
        const char *project, *downloads;          // this machine's roots
        bool old_there;                           // the old roots still hold the song, cleared out later
        bool failed_first = false;                // an earlier run failed after writing the state
    };
    // In the first case the user's stem "Music/Band/stems/Drums.mp3" lies under the old root
    // "Music". Relocating every document found on disk would turn it into
    // "Music/Quivolt/Band/stems/Drums.mp3", which does not exist. In the second case the old
    // downloads folder covers the stem in the same way.
    const Case cases[] = {
        {"root moved under itself", "Music", "Music/Quivolt/Downloads", "Music/Quivolt", "Music/Quivolt/Downloads",
         false},
        {"old downloads folder is the root", "Old/Quivolt", "Music", "Music/Quivolt", "Downloads/Quivolt", false},
        {"a new root beside the old one", "Music/Quivolt", "Music/Quivolt/Downloads", "Quivolt", "Quivolt/Downloads",
         true},
        {"a new root beside the old one, run again after a failure", "Music/Quivolt", "Music/Quivolt/Downloads",
         "Quivolt", "Quivolt/Downloads", true, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString home = path(QStringLiteral("case%1").arg(n++));
        const QString proj = home + "/" + c.project, dl = home + "/" + c.downloads;
        const QString old_proj = home + "/" + c.old_project, old_dl = home + "/" + c.old_downloads;
        // `write_file` takes paths relative to the test's temporary folder, while the stored paths
        // and `restore` use absolute ones.
        const QString rel = QDir(path("")).relativeFilePath(home) + "/";
        // The user's stems and a song made from them here, after the backup.
        write_file(rel + "Music/Band/stems/Drums.mp3", "drums");
        write_file(rel + "Music/Band/stems/Bass.mp3", "bass");
        const QString gig = proj + "/_StagingDB/Gig";
        write_file(QDir(path("")).relativeFilePath(gig) + "/click.wav", "click");
        const nlohmann::json gig_state{
            {"source_tracks",
             {{{"filepath", (home + "/Music/Band/stems/Drums.mp3").toStdString()}},
              {{"filepath", (home + "/Music/Band/stems/Bass.mp3").toStdString()}},
              {{"filepath", (gig + "/click.wav").toStdString()}}}}};
        write_file(QDir(path("")).relativeFilePath(gig) + "/project_state.json", bytes_of(gig_state));
        write_file(QDir(path("")).relativeFilePath(gig) + "/Backups/project_state.1700000000.json", bytes_of(gig_state));
        write_file(QDir(path("")).relativeFilePath(proj) + "/_StagingDB/library.json",
                   bytes_of({{"songs", {{gig.toStdString(), {{"title", "Gig"}}}}}}));
        // The backup holds another song, stored under its old roots.
        const nlohmann::json old_state{
            {"source_tracks",
             {{{"filepath", (old_proj + "/_StagingDB/Old/a.wav").toStdString()}},
              {{"filepath", (old_dl + "/Old - Band/b.wav").toStdString()}}}}};
        Manifest m;
        m.project_root = old_proj;
        m.downloads_root = old_dl;
        m.has_roots = true;
        // The backup brings no library.json, so the index written above is purely local and must
        // come through unchanged.
        m.entries = {entry("project/_StagingDB/Old/project_state.json", bytes_of(old_state)),
                     entry("project/_StagingDB/Old/a.wav", "a"), entry("downloads/Old - Band/b.wav", "b")};
        if (c.old_there) {
            // The old files exist with other content. A restore that kept any stored path which
            // still resolves would leave the song tied to them, and it would break once they are
            // cleared out.
            write_file(QDir(path("")).relativeFilePath(old_proj) + "/_StagingDB/Old/a.wav", "older a");
            write_file(QDir(path("")).relativeFilePath(old_dl) + "/Old - Band/b.wav", "older b");
        }
        // Taken before the failed run as well, so anything that run leaves behind counts as a
        // change in the comparison below.
        const auto before = files_with_bytes(home);
        if (c.failed_first) {
            // The audio comes slowly and fails its check: the state is written by then.
            const QString blob = "/blobs/" + m.entries[1].h;
            // Fifty bytes at a hundred per second take about half a second, long enough for the
            // small state file to be written before the audio fails its check.
            store.server().route_prefix("GET", blob, [](const HttpRequest &) {
                HttpResponse bad;
                bad.body = QByteArray(50, 'x');
                bad.bytes_per_second = 100;
                return bad;
            });
            auto failed = restore(m, proj, dl);
            // Without this the second restore would be served the wrong bytes too.
            store.server().remove_routes_under(blob);
            ASSERT_FALSE(failed.ok());
            EXPECT_EQ(failed.error(), "Downloaded file failed verification.");
            // The state is in place but still names the old roots. The next run finds it already
            // fetched and must relocate it all the same.
            ASSERT_EQ(read_all(proj + "/_StagingDB/Old/project_state.json"), bytes_of(old_state));
        }

        auto r = restore(m, proj, dl);
        ASSERT_TRUE(r.ok()) << r.error();
        auto after = files_with_bytes(home);
        for (const QString &restored : {proj + "/_StagingDB/Old/a.wav", dl + "/Old - Band/b.wav"})
            EXPECT_EQ(after.erase(QDir(home).relativeFilePath(restored).toStdString()), 1u) << restored;
        // The restored state is the one file rewritten; its fetched form is kept beside it.
        const std::string old_song = QDir(home).relativeFilePath(proj + "/_StagingDB/Old/project_state.json").toStdString();
        // A missing copy would read as an empty string here and fail the comparison.
        EXPECT_EQ(after[old_song + ".bak"], bytes_of(old_state).toStdString());
        after.erase(old_song);
        after.erase(old_song + ".bak");
        // With the two audio files, the state and its kept copy taken out, the rest must match in
        // names and bytes. An extra ".bak" or ".part" anywhere under home would fail this as well.
        EXPECT_EQ(after, before);
        // The song the Restore wrote names the copies it wrote.
        const auto restored_state = read_json(proj + "/_StagingDB/Old/project_state.json");
        EXPECT_EQ(restored_state["source_tracks"][0]["filepath"], (proj + "/_StagingDB/Old/a.wav").toStdString());
        EXPECT_EQ(restored_state["source_tracks"][1]["filepath"], (dl + "/Old - Band/b.wav").toStdString());
        // Removed only now, so the check below cannot pass on files in the old folders. The old
        // downloads folder lies inside the old project root in these cases, so the second removal
        // may find nothing and is not asserted.
        if (c.old_there) {
            ASSERT_TRUE(QDir(old_proj).removeRecursively());
            QDir(old_dl).removeRecursively();
        }

        QStringList stored;
        // The filter matches names ending in ".json", which leaves out the ".json.bak" copy that
        // rightly still names the old roots.
        QDirIterator it(proj + "/_StagingDB", {"*.json"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) paths_in(read_json(it.next()), home, stored);
        // Three paths in the song's state, three in its snapshot, one key in the index and two in
        // the restored state. The count keeps the loop below from passing on an empty list.
        EXPECT_EQ(stored.size(), 3 + 3 + 1 + 2);
        for (const QString &p : stored) EXPECT_TRUE(QFileInfo::exists(p)) << p;
    }
}

// A Save after restoring an older version: the snapshots of the last days
// outlive the older ones the restore brought back, and the unsaved edits
// made here after the backup stay on offer over the restored state, whether
// the musician takes them or sets them aside, instead of going with the
// Save.
TEST_F(MirrorRestoreTest, ASaveAfterARestoreKeepsRecentSnapshotsAndNewerEdits) {
    // Read once, so that file names and file times in both rounds are worked out from the same
    // moment.
    const qint64 now = QDateTime::currentSecsSinceEpoch(), day = 24 * 3600;
    const QString proj = path("proj"), song = proj + "/_StagingDB/Gig";
    const QString stem = proj + "/_StagingDB/Gig/keys.wav";
    for (const bool take_edits : {true, false}) {
        SCOPED_TRACE(take_edits ? "edits taken" : "edits set aside");
        QDir(proj).removeRecursively();
        write_file("proj/_StagingDB/Gig/keys.wav", "keys");
        ASSERT_TRUE(StateManager::save_project_state(song_at({stem}, 100), song, 0).ok());
        // Ten minutes back, so that the autosave, set to one minute back, is the newer of the two.
        set_mtime(StateManager::working_path(song), now - 600);
        QStringList recent;
        for (int d = 1; d <= 10; ++d) {
            recent << QStringLiteral("project_state.%1.json").arg(now - d * day);
            write_file("proj/_StagingDB/Gig/Backups/" + recent.last(), bytes_of(StateManager::build_state_dict(song_at({stem}, 100 + d), 0)));
            // Writing the file stamped it with the present time, so its time is set back to agree
            // with the one in its name.
            set_mtime(song + "/Backups/" + recent.last(), now - d * day);
        }
        // Edits made after the backup, never saved.
        ASSERT_TRUE(StateManager::save_recovery(song_at({stem}, 140), song, 0, StateManager::autosave_ticket(song)).ok());
        set_mtime(StateManager::autosave_path(song), now - 60);
        const QByteArray newer_edits = read_all(StateManager::autosave_path(song));

        Manifest m;
        // The backup is sixty days old, which makes the local edits newer than anything in it.
        // Each state has its own tempo: 90 for the cloud's state, 95 for the cloud's autosave and
        // 140 for the local edits.
        m.created = now - 60 * day;
        m.entries = {entry("project/_StagingDB/Gig/project_state.json",
                           bytes_of(StateManager::build_state_dict(song_at({stem}, 90), 0))),
                     entry("project/_StagingDB/Gig/project_state.autosave.json",
                           bytes_of(StateManager::build_state_dict(song_at({stem}, 95), 0)))};
        // Ten snapshots older than the local ones, with tempos from 39 down to 30.
        for (int d = 61; d <= 70; ++d)
            m.entries.push_back(entry(QStringLiteral("project/_StagingDB/Gig/Backups/project_state.%1.json").arg(now - d * day),
                                      bytes_of(StateManager::build_state_dict(song_at({stem}, 100 - d), 0))));
        auto r = restore(m, proj, {});
        ASSERT_TRUE(r.ok()) << r.error();
        // The cloud holds an autosave for the same path, but the newer local one must win, byte
        // for byte.
        EXPECT_EQ(read_all(StateManager::autosave_path(song)).toStdString(), newer_edits.toStdString());

        // Open: the newer edits are offered.
        ASSERT_TRUE(StateManager::has_recovery(song));
        const auto offered = StateManager::load_project_state(song, true);
        ASSERT_TRUE(offered);
        EXPECT_EQ(offered->song.bpm, 140);
        // Loading with false passes over the autosave and opens the restored state.
        const auto opened = take_edits ? offered : StateManager::load_project_state(song, false);
        ASSERT_TRUE(opened);
        if (!take_edits) StateManager::discard_recovery(song);
        // Save, as the workbench does.
        ASSERT_TRUE(StateManager::save_project_state(opened->song, song, 0).ok());
        // Runs after the save, so the snapshot holds the state just saved. The recovery file is
        // cleared last, when the edits are already on disk.
        StateManager::snapshot_backup(song);
        StateManager::clear_recovery(song);

        if (take_edits) EXPECT_EQ(read_json(StateManager::working_path(song))["bpm"], 140);
        else {
            // Edits set aside are kept in Backups under a name of their own, so they take none of
            // the places counted for "project_state" snapshots below.
            const QStringList set_aside = QDir(song + "/Backups").entryList({"discarded.*.json"}, QDir::Files);
            ASSERT_EQ(set_aside.size(), 1);
            EXPECT_EQ(read_all(song + "/Backups/" + set_aside.first()).toStdString(), newer_edits.toStdString());
        }
        QStringList snaps = QDir(song + "/Backups").entryList({"project_state.*.json"}, QDir::Files, QDir::Name);
        // Ten local, ten restored and one new snapshot compete for ten places. Nine go to the
        // recent days, which leaves one for this Save, so the local snapshot of day ten is
        // dropped. Ranked by when they were written here, the restored ones could push the recent
        // ones out.
        ASSERT_EQ(snaps.size(), 10);
        for (int d = 1; d <= 9; ++d) EXPECT_TRUE(snaps.contains(recent[d - 1])) << recent[d - 1];
    }
}
