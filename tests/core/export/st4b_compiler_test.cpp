// Packages as archives: layout checked with an independent ZIP reader,
// replacement only by a complete package, merges, hostile base archives,
// and compiles that share a project root or a song with a render.
#include "core/export/package_archive.h"
#include "core/export/st4b_compiler.h"
#include "core/export/staging_lock.h"
#include "core/util/atomic_file.h"
#include "core/util/path_lock.h"
#include "package_fixture.h"
#include "python_zip.h"

#include <QDirIterator>
#include <QLockFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qv {
namespace {

using test::manifest;
using test::track;

// One progress callback call kept as a value. The defaulted equality lets a test compare a whole
// recorded sequence at once, so a missing, extra or reordered call shows up as a difference.
struct Progress {
    int current, total;
    QString item, status;
    bool operator==(const Progress &) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Progress. Without it a failed comparison would print raw bytes.
void PrintTo(const Progress &p, std::ostream *os) {
    *os << "(" << p.current << "/" << p.total << " " << p.item.toStdString() << ": "
        << p.status.toStdString() << ")";
}

// Every file and link below `dir`, as relative paths, one a line.
std::string files_below(const QString &dir) {
    QStringList out;
    // Hidden adds dot names and System adds broken links, which a plain Files listing leaves out.
    // FollowSymlinks is not set, so the walk does not go into linked folders.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    // Directory order is not defined. Sorting makes two listings of an unchanged tree equal as
    // strings.
    out.sort();
    return out.join('\n').toStdString();
}

// Adds to the shared package fixture a way to make a standard song folder and a way to read the
// data file back out of a finished archive.
class St4bCompilerTest : public test::PackageTest {
protected:
    // A small song: two stems.
    QString simple_song(const QString &folder, const QString &title,
                        std::map<QString, QByteArray> files = {}) {
        // emplace keeps a key that is already there, so a caller can pass its own Bass.mp3 or
        // Keys.mp3 and the default content gives way. The map is taken by value, so the caller's
        // copy does not change.
        files.emplace("Bass.mp3", "bass v1");
        files.emplace("Keys.mp3", "keys v1");
        return song_folder(folder,
                           manifest(title, {track("Bass.mp3", "Bass"), track("Keys.mp3", "Keys")},
                                    {{"duration", 60.0}}),
                           files);
    }

    // Text that does not parse becomes a JSON null here, so a bad data file surfaces in the checks
    // of the calling test and not in this helper.
    static ojson data_of(const QString &archive, const QString &name = BACKUP_DATA_FILENAME) {
        return parse_json(test::zip_entry(archive, name)).value_or(ojson());
    }
};

// Packs the same two folders once as a backup and once as a share, then checks entry order,
// compression and names through the Python listing, so a fault common to the writer and its own
// reader cannot hide.
TEST_F(St4bCompilerTest, DataFileComesFirstStoredAndOnlyShippingFilesFollowDeflated) {
    QV_REQUIRE_PYTHON3();
    const QString a = simple_song(
        "Song A__1", "Song A",
        {{"project_state.json", "{}"}, {"project_state.autosave.json", "{}"}, {"metadata.json", "{}"},
         {".velk_project.json", "{}"}, {".export_render.json", "{}"}, {"Bass_modified.wav", "x"},
         {"raw_guides/guide_Verse.mp3", "x"}, {"peaks/Bass.peaks", "x"}, {"Backups/state_1.json", "x"},
         {"sub/Pad_extended.wav", "x"}, {"sub/peaks/p", "x"}, {"sub/notes.txt", "kept"},
         // The project's own history never ships.
         {"project_state.json.bak", "{}"}, {"Backups/project_state.1700000000.json", "{}"},
         {"Backups/discarded.1700000000.json", "{}"}, {"project_state.json.1a2b3c.tmp", "{}"},
         {"sub/Keys.mp3.bak", "x"}});
    // The accented name sends non-ASCII text through both the entry names and the data file, which
    // must still come out as ASCII.
    const QString b = simple_song("Caf\u00e9__2", "Caf\u00e9");
    // A link back up the tree would never end; linked folders are not followed.
    ASSERT_TRUE(QFile::link(a, a + "/sub/loop"));

    for (const bool share : {false, true}) {
        const auto out = share ? compiler().compile_song_share({a, b}, {})
                               : compiler().compile_backup({a, b}, {});
        // An ASSERT, because the lines below dereference the result. The same pattern guards the
        // other results in these tests.
        ASSERT_TRUE(out.ok()) << out.error().toStdString();
        EXPECT_EQ(*out, exports(share ? "songs.st4s" : "backup.st4b"));
        QString error;
        const auto listing = test::python_zip_listing(*out, &error);
        ASSERT_TRUE(listing) << error.toStdString();
        EXPECT_TRUE((*listing)["bad"].is_null());
        const ojson &entries = (*listing)["entries"];
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0]["name"], share ? "share_data.json" : "backup_data.json");
        EXPECT_EQ(entries[0]["method"], 0);  // stored
        // Bit 3 of the ZIP entry flags means that sizes and CRC come after the data. A reader
        // going from front to back could then not tell where a stored entry ends.
        EXPECT_EQ(entries[0]["flags"].get<int>() & 0x8, 0) << "sizes must be in the local header";
        EXPECT_TRUE(entries[0]["local_sizes"].get<bool>());
        EXPECT_TRUE((*listing)["first_text"].is_string()) << "data file must be ASCII";
        // Starts at 1 because entry 0 is the stored data file. The emptiness check above also
        // keeps entries[0] valid.
        for (size_t i = 1; i < entries.size(); ++i)
            EXPECT_EQ(entries[i]["method"], 8) << entries[i]["name"];  // deflated

        QStringList names = test::entry_names(*listing);
        // The data file is taken off while it is still first. After the sort its position would
        // depend on the song names.
        names.removeFirst();
        names.sort();
        // The sort makes this a check of content, not of order. Of the dot files at the top of
        // Song A, .export_render.json ships while .velk_project.json stays out, so a blanket rule
        // against hidden files would fail here.
        EXPECT_EQ(names, (QStringList{"Caf\u00e9__2/Bass.mp3", "Caf\u00e9__2/Keys.mp3", "Song A__1/.export_render.json",
                                      "Song A__1/Bass.mp3", "Song A__1/Keys.mp3", "Song A__1/sub/notes.txt"}));
        // A folder's own files come before its subfolders'.
        const QStringList order = test::entry_names(*listing);
        // indexOf gives -1 for a missing name, which could satisfy this comparison by itself. The
        // full name list above rules that out.
        EXPECT_LT(order.indexOf("Song A__1/Keys.mp3"), order.indexOf("Song A__1/sub/notes.txt"));
        EXPECT_EQ(test::zip_entry(*out, "Song A__1/sub/notes.txt"), "kept");
        const ojson data = data_of(*out, share ? SHARE_DATA_FILENAME : BACKUP_DATA_FILENAME);
        // The path in the data file has to equal the entry name in the archive, folder included,
        // or the track would point at nothing.
        EXPECT_EQ(data["tracks"][0]["filePath"], "Song A__1/Bass.mp3");
        // The settings belong to a backup alone: contains() must be true when share is false and
        // false when it is true.
        EXPECT_EQ(data.contains("settings"), !share);
    }
    EXPECT_TRUE(build_folders().isEmpty());
    // The staging folders are read, never changed.
    EXPECT_TRUE(QFileInfo::exists(a + "/raw_guides/guide_Verse.mp3"));
}

// Records each callback and compares the full sequence, together with the list of folders that
// were left out.
TEST_F(St4bCompilerTest, ProgressCountsEveryPathAndSkipsFoldersWithoutManifest) {
    const QString a = simple_song("A__1", "First");
    // Has audio and a project state but a null manifest, so it is skipped and reported by the
    // title from project_state.json.
    const QString bare = song_folder("Bare__2", ojson(), {{"x.mp3", "x"}, {"project_state.json", R"({"title": "Never Rendered"})"}});
    // Its project state does not parse, so there is no title to report and the folder name stands
    // in.
    const QString nameless = song_folder("Nameless__3", ojson(), {{"project_state.json", "{not json"}});
    struct Case {
        QStringList paths;
        std::vector<Progress> want;
        QStringList left_out;  // by title; the folder name only without one
    };
    // Progress counts positions in the given list, not packed songs. With {nameless, a, bare,
    // nameless} the total is 4, "First" is reported at 2, and the count ends at 4 although one
    // song is packed. The repeated nameless folder is counted twice but listed once as left out.
    // An empty list still gives a finished package, with 0 of 0 throughout.
    const Case cases[] = {
        {{},
         {{0, 0, "Initializing", "Preparing export..."},
          {0, 0, "Finalizing", "Writing backup data..."},
          {0, 0, "Finalizing", "Creating archive..."},
          {0, 0, "Complete", "Export finished!"}}},
        {{bare, a},
         {{0, 2, "Initializing", "Preparing export..."},
          {2, 2, "First", "Copying audio files..."},
          {2, 2, "First", "Generating versions..."},
          {2, 2, "Finalizing", "Writing backup data..."},
          {2, 2, "Finalizing", "Creating archive..."},
          {2, 2, "Complete", "Export finished!"}},
         {"Never Rendered"}},
        {{nameless, a, bare, nameless},
         {{0, 4, "Initializing", "Preparing export..."},
          {2, 4, "First", "Copying audio files..."},
          {2, 4, "First", "Generating versions..."},
          {4, 4, "Finalizing", "Writing backup data..."},
          {4, 4, "Finalizing", "Creating archive..."},
          {4, 4, "Complete", "Export finished!"}},
         {"Nameless__3", "Never Rendered"}},
    };
    for (const Case &c : cases) {
        std::vector<Progress> seen;
        // Filled beforehand so that the test notices if the compile appends to the caller's list
        // instead of replacing it. The first case expects it to come back empty.
        QStringList left_out{"stale"};
        const auto out = compiler().compile_backup(c.paths, {}, "p.st4b", [&](int cur, int tot, const QString &item, const QString &status) {
            seen.push_back({cur, tot, item, status});
        }, &left_out);
        ASSERT_TRUE(out.ok()) << out.error().toStdString();
        EXPECT_EQ(seen, c.want);
        EXPECT_EQ(left_out, c.left_out);
        const ojson data = data_of(*out);
        EXPECT_EQ(data["songs"].size(), c.paths.isEmpty() ? 0u : 1u);
        EXPECT_EQ(data["settings"].size(), 83u);
        EXPECT_FALSE(test::zip_entry(*out, "Bare__2/x.mp3").size());
    }
}

// Makes a good package, then compiles again to the same name in ways that must fail, comparing the
// old bytes and the folder listing after each attempt.
TEST_F(St4bCompilerTest, AFailedReExportKeepsTheOldPackageAndLeavesNoPart) {
    const QString a = simple_song("A__1", "First");
    const auto first = compiler().compile_backup({a}, {}, "set.st4b");
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    const QByteArray old_bytes = test::read_all(*first);

    struct Case {
        const char *what;
        // A function, so that each bad folder is made when its own case runs and not while the
        // table is being built.
        std::function<QStringList()> paths;
        bool fail_rename;
    };
    // The first two cases pair a good folder with a bad manifest, and the whole compile must fail.
    // That differs from a folder with no manifest at all, which is left out while the rest is
    // packed.
    const Case cases[] = {
        {"broken manifest",
         [&] { return QStringList{a, song_folder("Broken__2", ojson{{"tracks", ojson::array()}})}; }, false},
        {"unreadable manifest", [&] {
             // The fixture takes the manifest as JSON, so broken text has to be written by hand
             // into a folder made without one.
             const QString dir = song_folder("Garbled__3", ojson());
             QFile f(dir + "/song_manifest.json");
             EXPECT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("{ not json");
             return QStringList{a, dir};
         }, false},
        {"rename over the old package fails", [&] { return QStringList{a}; }, true},
    };
    for (const Case &c : cases) {
        const QStringList paths = c.paths();
        // The optional lets the override exist for the rename case alone.
        std::optional<ScopedFileOps> ops;
        if (c.fail_rename) {
            // Begins with the default operations and replaces just rename, so the package is
            // written in full and the failure comes at the last step.
            FileOps failing = default_file_ops();
            failing.rename = [](const QString &, const QString &, QString *error) {
                if (error) *error = "disk full";
                return false;
            };
            ops.emplace(failing);
        }
        const auto again = compiler().compile_backup(paths, {}, "set.st4b");
        // Ends the override before the checks and before the next case, which need working file
        // operations.
        ops.reset();
        EXPECT_FALSE(again.ok()) << c.what;
        EXPECT_EQ(test::read_all(*first), old_bytes) << c.what;
        // Hidden entries are listed too, so a leftover part file or build folder would show up
        // beside set.st4b.
        EXPECT_EQ(QDir(exports()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"set.st4b"})
            << c.what;
    }
}

// Builds a base, changes the song folder afterwards, then merges, so each stem's content tells
// whether it came from the base or from the folder.
TEST_F(St4bCompilerTest, MergeKeepsTheBaseReplacesSameNamedFilesAndAddsSongs) {
    const QString a = simple_song("A__1", "First", {{"Pad.mp3", "pad (base only)"}});
    St4bConfig base_config;
    // Two playlists, so that the merge can replace one by name ("Gig") and keep the other ("Old
    // set").
    base_config.playlists = {{"1", "Gig", 0, {a}}, {"2", "Old set", 0, {a}}};
    const auto base = compiler().compile_backup({a}, base_config, "base.st4b");
    ASSERT_TRUE(base.ok()) << base.error().toStdString();
    // Top-level files of the base are not carried over.
    {
        // mdAdd appends to the existing archive. The inner block closes it, which writes the ZIP
        // directory, before the bytes are read below.
        QuaZip zip(*base);
        ASSERT_TRUE(zip.open(QuaZip::mdAdd));
        QuaZipFile f(&zip);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly, QuaZipNewInfo("readme.txt")));
        f.write("top level");
        f.close();
    }
    // Taken after readme.txt was added, so the later comparison covers the exact file that the
    // merge was given.
    const QByteArray base_bytes = test::read_all(*base);
    const ojson base_data = data_of(*base);

    // With Pad.mp3 gone from the folder, the base is the one place the merged package can get it
    // from.
    QFile::remove(a + "/Pad.mp3");
    {
        // The block ends the QFile, which flushes "bass v2" to disk before the compile reads it.
        QFile f(a + "/Bass.mp3");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bass v2");
    }
    const QString b = simple_song("B__2", "Second");
    St4bConfig config;
    BusRoutingConfig routing;
    // Bus number 3 is also the index looked up in audio_busSettings below; the two must agree.
    routing.set_bus_name(3, "Guitars");
    config.routing = routing;
    config.playlists = {{"1", "Gig", 0, {b, a}}};
    std::vector<Progress> seen;
    const auto merged = compiler().compile_merge_backup(
        {a, b}, config, *base, "merged.st4b",
        [&](int cur, int tot, const QString &item, const QString &status) { seen.push_back({cur, tot, item, status}); });
    ASSERT_TRUE(merged.ok()) << merged.error().toStdString();

    EXPECT_EQ(test::read_all(*base), base_bytes);  // the base file is left as it was
    EXPECT_EQ(test::zip_entry(*merged, "A__1/Bass.mp3"), "bass v2");
    EXPECT_EQ(test::zip_entry(*merged, "A__1/Pad.mp3"), "pad (base only)");
    EXPECT_EQ(test::zip_entry(*merged, "B__2/Keys.mp3"), "keys v1");
    EXPECT_TRUE(test::zip_entry(*merged, "readme.txt").isEmpty());

    const ojson data = data_of(*merged);
    // Songs are added, not matched up: A appears once from the base and once from this compile,
    // under a new id, although both share the files in A__1.
    ASSERT_EQ(data["songs"].size(), 3u);  // the base's song, then A again and B
    EXPECT_EQ(data["songs"][0], base_data["songs"][0]);
    EXPECT_NE(data["songs"][1]["id"], base_data["songs"][0]["id"]);
    // Three songs with two stems each. Pad.mp3 is carried over as a file but is in no manifest, so
    // it adds no track.
    EXPECT_EQ(data["tracks"].size(), 6u);
    EXPECT_EQ(data["settings"]["audio_busSettings"][3]["name"], "Guitars");
    ASSERT_EQ(data["playlists"].size(), 2u);
    // The base's "Gig" is dropped in favour of the new one, which goes after the playlists that
    // were kept. Its count of 2 comes from the new list {b, a}; the old one had a single song.
    EXPECT_EQ(data["playlists"][0]["name"], "Old set");
    EXPECT_EQ(data["playlists"][1]["name"], "Gig");
    EXPECT_EQ(data["playlists"][1]["songCount"], 2);
    ASSERT_FALSE(seen.empty());
    // Reading the base is reported before any song, with the current count still at 0 and the
    // total already at 2.
    EXPECT_EQ(seen.front(), (Progress{0, 2, "Reading backup", "Extracting existing ST4 backup..."}));
    EXPECT_EQ(seen[1], (Progress{0, 2, "Reading backup", "Copying existing audio files..."}));
    EXPECT_EQ(seen.back(), (Progress{2, 2, "Complete", "Merge export finished!"}));
    EXPECT_TRUE(build_folders().isEmpty());
}

// Each base breaks at a different stage: not an archive, no data file, data that does not parse,
// data without metadata, and no file at all. The error text shows which stage refused it.
TEST_F(St4bCompilerTest, AnUnusableBaseFailsTheMergeAndLeavesNothing) {
    const QString a = simple_song("A__1", "First");
    const QString not_zip = write_file("not_a_zip.st4b", "plain text");
    const QString no_data = path("no_data.st4b");
    ASSERT_TRUE(test::write_raw_zip(no_data, {{"A__1/Bass.mp3", "x"}}));
    const QString bad_json = path("bad_json.st4b");
    ASSERT_TRUE(test::write_raw_zip(bad_json, {{"backup_data.json", "{ nope"}}));
    const QString no_metadata = path("no_metadata.st4b");
    ASSERT_TRUE(test::write_raw_zip(no_metadata, {{"backup_data.json", R"({"songs": []})"}}));

    struct Case {
        QString base;
        QString error_contains;
    } cases[] = {
        {not_zip, "ZIP archive"},
        {no_data, "No backup_data.json found in the .st4b file. Is this a valid StageRizod 4 backup?"},
        {bad_json, "backup_data.json"},
        {no_metadata, "metadata"},
        {path("missing.st4b"), "ZIP archive"},
    };
    for (const Case &c : cases) {
        const auto out = compiler().compile_merge_backup({a}, {}, c.base, "m.st4b");
        ASSERT_FALSE(out.ok()) << c.base.toStdString();
        EXPECT_TRUE(out.error().contains(c.error_contains)) << out.error().toStdString();
        // A failed merge may leave neither a package nor a build folder. A folder that was not
        // created also lists as empty.
        EXPECT_TRUE(QDir(exports()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
            << c.base.toStdString();
    }
}

TEST_F(St4bCompilerTest, AHostileBaseIsRefusedWithNothingWrittenOutside) {
    const QString a = simple_song("A__1", "First");
    const QString outside = path("outside");
    QDir().mkpath(outside);
    // Holds the metadata that a merge asks for, so the refusal has to come from the entry names or
    // attributes and not from the data file.
    const QByteArray data = R"({"metadata": {"type": "full"}})";
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes. Octal 0120777 is a
    // symbolic link with full permissions, 0xA1FF, which becomes 0xA1FF0000 after the shift.
    const quint32 symlink_attr = (0120777u << 16);
    struct Case {
        const char *what;
        std::vector<std::pair<QString, QByteArray>> entries;
        std::map<QString, quint32> attrs;
    };
    // Each case tries another way out of the extraction folder. With backslashes the name has no
    // "/" to split at, so a check for ".." between slashes would miss it. In the link case the
    // first entry's content is the link target, and the next entry is written through that link.
    const Case cases[] = {
        {"parent steps", {{"backup_data.json", data}, {"A__1/../../../outside/evil.txt", "x"}}, {}},
        {"leading parent", {{"backup_data.json", data}, {"../evil.txt", "x"}}, {}},
        {"backslash steps", {{"backup_data.json", data}, {"A__1\\..\\..\\..\\outside\\evil.txt", "x"}}, {}},
        {"absolute path", {{"backup_data.json", data}, {outside + "/evil.txt", "x"}}, {}},
        {"drive path", {{"backup_data.json", data}, {"C:/outside/evil.txt", "x"}}, {}},
        {"symbolic link",
         {{"backup_data.json", data}, {"A__1/link", outside.toUtf8()}, {"A__1/link/evil.txt", "x"}},
         {{"A__1/link", symlink_attr}}},
    };
    for (const Case &c : cases) {
        const QString base = path("hostile.st4b");
        QFile::remove(base);
        ASSERT_TRUE(test::write_raw_zip(base, c.entries, c.attrs)) << c.what;
        // Taken after the base archive is written, so that the archive itself does not count as a
        // change.
        const std::string before = files_below(home());
        const auto out = compiler().compile_merge_backup({a}, {}, base, "m.st4b");
        EXPECT_FALSE(out.ok()) << c.what;
        EXPECT_TRUE(out.error().contains("refused")) << c.what << ": " << out.error().toStdString();
        EXPECT_EQ(files_below(home()), before) << c.what;
        EXPECT_EQ(files_below(outside), "") << c.what;
        EXPECT_TRUE(build_folders().isEmpty()) << c.what;
    }
}

// Sets one limit at a time so that each is what stops the read, then reads the same archive with
// the default limits.
TEST_F(St4bCompilerTest, ReadingABackupRespectsTheSizeCapAndCleansUp) {
    const QString base = path("big.st4b");
    ASSERT_TRUE(test::write_raw_zip(
        base, {{"backup_data.json", R"({"metadata": {}})"}, {"A/one.mp3", QByteArray(600, 'a')},
               {"A/two.mp3", QByteArray(600, 'b')}}));
    const QString parent = path("work");
    QDir().mkpath(parent);

    PackageArchiveLimits limits;
    // Each audio file has 600 bytes and fits by itself. Together they make 1200, so the cap has to
    // apply to the running total and not to single entries.
    limits.max_total_bytes = 1000;
    const auto capped = St4bCompiler::read_existing_backup(base, parent, limits);
    ASSERT_FALSE(capped.ok());
    EXPECT_TRUE(capped.error().contains("more than 1000 bytes")) << capped.error().toStdString();
    // 4096 bytes is now enough for the whole archive, which leaves the entry limit of 2 against
    // its 3 entries as the reason to fail.
    limits.max_total_bytes = 4096;
    limits.max_entries = 2;
    EXPECT_FALSE(St4bCompiler::read_existing_backup(base, parent, limits).ok());
    // Checked after both refusals: a partly filled extraction folder must not stay behind in the
    // caller's directory.
    EXPECT_TRUE(QDir(parent).isEmpty());

    const auto read = St4bCompiler::read_existing_backup(base, parent);
    ASSERT_TRUE(read.ok()) << read.error().toStdString();
    EXPECT_TRUE(QFileInfo(read->extraction_dir).fileName().startsWith("st4b_merge_"));
    // The extraction folder is made directly inside the parent that the caller chose, and on
    // success it is still there for the caller to use.
    EXPECT_EQ(QFileInfo(read->extraction_dir).absolutePath(), parent);
    EXPECT_TRUE(read->data.contains("metadata"));
    EXPECT_EQ(test::read_all(read->extraction_dir + "/A/two.mp3"), QByteArray(600, 'b'));
}

TEST_F(St4bCompilerTest, ASongFolderPassedTwiceIsPackedOnce) {
    const QString a = simple_song("A__1", "First");
    // The same folder spelled with a parent step and a trailing slash, so comparing the paths as
    // plain text would count it as a second song.
    const QString same = a + "/../A__1/";
    St4bConfig config;
    config.playlists = {{"1", "Gig", 0, {same, a}}};
    const auto out = compiler().compile_backup({a, same, a}, config);
    ASSERT_TRUE(out.ok()) << out.error().toStdString();
    const ojson data = data_of(*out);
    ASSERT_EQ(data["songs"].size(), 1u);
    EXPECT_EQ(data["tracks"].size(), 2u);
    // Only the songs are merged into one. The playlist keeps both of its entries, and each
    // spelling must resolve to the same song id.
    ASSERT_EQ(data["playlistSongs"].size(), 2u);
    EXPECT_EQ(data["playlistSongs"][0]["songID"], data["songs"][0]["id"]);
    EXPECT_EQ(data["playlistSongs"][1]["songID"], data["songs"][0]["id"]);
}

// Holds the folder lock as a render would, changes a stem once the compile is waiting, and checks
// that the new content was packed.
TEST_F(St4bCompilerTest, ACompileWaitsForARenderOfTheSameSong) {
    const QString a = simple_song("A__1", "First");
    std::promise<void> waiting;
    auto waiting_seen = waiting.get_future();
    const QString key = StagingFolderLock::key_for(a);
    // Tells the test that a thread has to wait for a lock. The key is compared because other locks
    // may report here too, and a promise can be set just once.
    ScopedPathLockWaitHook hook([&](const QString &k) {
        if (k == key) waiting.set_value();
    });

    std::optional<Result<QString>> result;
    // Declared outside the block so that it can be joined after the lock is released. Joining
    // inside would deadlock, since the worker needs that lock.
    std::thread worker;
    {
        const StagingFolderLock render(a);  // a render holds the folder
        worker = std::thread([&] { result.emplace(compiler().compile_backup({a}, {})); });
        // Returns once the worker is known to be waiting, so the test needs no sleep and the write
        // below cannot come too early.
        waiting_seen.wait();
        // The render rewrites a stem while the compile waits for it.
        QFile f(a + "/Bass.mp3");
        // f is declared after the lock and so is destroyed first: the new bytes are flushed and
        // the file closed before the compile may go on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bass rendered");
    }
    worker.join();
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(test::zip_entry(**result, "A__1/Bass.mp3"), "bass rendered");
}

TEST_F(St4bCompilerTest, WritersOfOnePackageNameTakeTurns) {
    const QString a = simple_song("A__1", "First");
    std::promise<void> waiting;
    auto waiting_seen = waiting.get_future();
    // Here the lock belongs to the output path, not to a song folder, so two writers of one
    // package name are kept apart whatever songs they pack.
    const QString key = PathLock::key(exports("same.st4b"));
    ScopedPathLockWaitHook hook([&](const QString &k) {
        if (k == key) waiting.set_value();
    });
    std::optional<Result<QString>> result;
    std::thread worker;
    {
        const PathLock other_writer(exports("same.st4b"));
        worker = std::thread([&] { result.emplace(compiler().compile_backup({a}, {}, "same.st4b")); });
        waiting_seen.wait();
        // The worker is waiting at this point, so a part file would mean that it had started to
        // write before holding the lock.
        EXPECT_FALSE(QFileInfo::exists(exports("same.st4b.part")));
    }
    worker.join();
    ASSERT_TRUE(result && result->ok());
    EXPECT_TRUE(QFileInfo::exists(exports("same.st4b")));
}

TEST_F(St4bCompilerTest, TwoCompilesAtOnceKeepTheirOwnBuildFolders) {
    const QString a = simple_song("A__1", "First");
    const QString b = simple_song("B__2", "Second");
    std::promise<void> second_done;
    auto second_finished = second_done.get_future();
    std::optional<Result<QString>> second;
    std::thread other;
    // The first compile pauses after copying its song; the second runs from
    // start to end meanwhile, in the same "Exports" folder.
    const auto first = compiler().compile_backup({a}, {}, "first.st4b", [&](int, int, const QString &, const QString &status) {
        // The first compile has one song, so this status comes once. A second match would assign
        // to a thread that is still joinable, which ends the program.
        if (status != "Generating versions...") return;
        other = std::thread([&] {
            second.emplace(compiler().compile_song_share({b}, {}, "second.st4s"));
            second_done.set_value();
        });
        // Blocks inside the callback and so holds the first compile halfway. The two use different
        // songs and package names; a lock common to both would make this wait hang.
        second_finished.wait();
    });
    other.join();
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    ASSERT_TRUE(second && second->ok()) << second->error().toStdString();
    EXPECT_EQ(test::zip_entry(*first, "A__1/Bass.mp3"), "bass v1");
    // A shared build folder would show here, with the second song ending up in the first package.
    EXPECT_TRUE(test::zip_entry(*first, "B__2/Bass.mp3").isEmpty());
    EXPECT_EQ(test::zip_entry(**second, "B__2/Bass.mp3"), "bass v1");
    EXPECT_TRUE(build_folders().isEmpty());
}

// Sets up three leftover build folders, one with a dead owner, one with a live lock and one
// without a lock, and expects a new compile to remove the first alone.
TEST_F(St4bCompilerTest, ABuildFolderLeftByAnEndedProgramIsRemoved) {
    // A lock as this program writes it, naming a process that has ended.
    QProcess child;
    // A real child that ends at once gives a process id that did exist and is now gone, which a
    // made-up number could not promise.
    child.start("sleep", {"0"});
    ASSERT_TRUE(child.waitForStarted());
    const qint64 gone_pid = child.processId();
    ASSERT_TRUE(child.waitForFinished());
    const QString dead_lock = exports("temp_build_dead00/.compile.lock");
    QDir().mkpath(exports("temp_build_dead00/package/A"));
    QByteArray content;
    {
        QLockFile lock(dead_lock);
        ASSERT_TRUE(lock.tryLock(0));
        // Read while the lock is held, because QLockFile removes its file when it unlocks.
        content = test::read_all(dead_lock);
    }
    QList<QByteArray> lines = content.split('\n');
    // QLockFile writes the process id on the first line. The other lines stay as they are, so the
    // lock still appears to come from this machine and the owner can be looked up.
    lines[0] = QByteArray::number(gone_pid);
    {
        QFile w(dead_lock);
        ASSERT_TRUE(w.open(QIODevice::WriteOnly));
        w.write(lines.join('\n'));
    }
    // A folder of a compile that is still running, and one being set up.
    QDir().mkpath(exports("temp_build_live00"));
    // Held until the test ends, so its owner is this running process and the folder must be left
    // alone.
    QLockFile live(exports("temp_build_live00/.compile.lock"));
    ASSERT_TRUE(live.tryLock(0));
    // Has no lock file yet, as when another compile has made its folder but not locked it.
    // Removing it would pull the folder away from that compile.
    QDir().mkpath(exports("temp_build_new000"));

    const auto out = compiler().compile_backup({simple_song("A__1", "First")}, {});
    ASSERT_TRUE(out.ok()) << out.error().toStdString();
    // The dead folder is gone, and so is the one this compile made for itself.
    EXPECT_EQ(build_folders(), (QStringList{"temp_build_live00", "temp_build_new000"}));
}

} // namespace
} // namespace qv
