/*
 * Checks the library index, which lists the songs of a staging folder together with the user's
 * folders and playlists, and keeps them in library.json. Most tests write song folders with a
 * project_state.json, then construct an index, load it and sync it with the staging folder, in
 * that order. Edits save the index at once, and some also write into the song's own state. The
 * tests cover reading odd or damaged files, undoing edits whose save fails, and sharing a song's
 * state with autosaves and explicit saves.
 */
#include "core/library/library_index.h"
#include "core/store/state_manager.h"
#include "core/util/atomic_file.h"
#include "core/util/json.h"
#include "core/util/path_lock.h"
#include "support/temp_env.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace qv;
using qv::test::read_all;

class LibraryIndexTest : public qv::test::TempEnvTest {
protected:
    QString db() const { return path("root/_StagingDB"); }
    // Writes the given bytes as the song's state and returns the song's folder: the section call
    // cuts the last path part, the file name, off the written path.
    QString song_raw(const QString &folder, const QByteArray &state) {
        return write_file("root/_StagingDB/" + folder + "/project_state.json", state)
            .section('/', 0, -2);
    }
    // Builds a well-formed state whose id follows the folder name, so a test can tell which folder
    // an entry was read from.
    QString song(const QString &folder, const QString &title, const QString &artist = {}) {
        ojson s = ojson::object();
        s["title"] = title.toStdString();
        s["artist"] = artist.toStdString();
        s["id"] = "id-" + folder.toStdString();
        return song_raw(folder, dump_json_bytes(s));
    }
    static QStringList titles(const std::vector<SongEntry> &v) {
        QStringList out;
        for (const auto &e : v) out << e.song_title;
        return out;
    }
};

TEST_F(LibraryIndexTest, NoFileGivesEmptySaveableLibrary) {
    LibraryIndex lib(db());
    lib.load();
    EXPECT_TRUE(lib.is_loaded());
    // With no old file there are no keywords to carry over, so the new library starts out as
    // migrated.
    EXPECT_TRUE(lib.keywords_migrated());
    EXPECT_TRUE(lib.songs().empty());
    EXPECT_TRUE(lib.save());
    const auto doc = read_json_file(lib.index_path);
    ASSERT_TRUE(doc);
    EXPECT_EQ(dump_json(*doc, -1),
              R"({"folders":[],"playlists":[],"songs":{},"keywords_migrated":true})");
}

TEST_F(LibraryIndexTest, SyncListsOnlyValidFoldersAndFillsNames) {
    const QString a = song("Alpha__aaaaaa", "Alpha", "Band");
    // Two folders must stay out of the list: this one has a state, but its name lacks the "__"
    // part, and the next has a proper name but no state.
    song("NoMarker", "Beta");
    QDir().mkpath(db() + "/Empty__bbbbbb");
    write_file("root/_StagingDB/Alpha__aaaaaa/song_manifest.json", "{}");
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    ASSERT_EQ(lib.songs().size(), 1u);
    const SongEntry e = lib.songs()[0];
    // The state has no project_name, so the name is built from title and artist.
    EXPECT_EQ(e.project_name, "Alpha - Band");
    // The song_manifest.json in the folder is what marks the song as exported.
    EXPECT_TRUE(e.exported);
    EXPECT_EQ(e.song_id, "id-Alpha__aaaaaa");
    // The same folder spelled with a trailing separator is the same song.
    EXPECT_TRUE(lib.song(a + "/"));
}

// A state is read again when anything tells it may have changed since the
// index read it: its size, its modification time, its change time or inode
// (a rewrite that restores the modification time), or a modification time
// too close to the moment it was read for the file system's time stamps to
// tell a later change apart. An index loaded from its file knows what the
// saving one had read.
TEST_F(LibraryIndexTest, AStateIsReadAgainWhenItMayHaveChanged) {
    const QString folder = song("A__111111", "Tango", "Band");
    const QString state = folder + "/project_state.json";
    // The state is dated 100 seconds back, so its time is far from the moment it is read. A fresh
    // time would force another read by itself and hide the other reasons under test.
    qint64 seconds = QFileInfo(state).lastModified().toSecsSinceEpoch() - 100;
    // Puts the chosen modification time back after a write. An ASSERT here leaves only the lambda,
    // not the test.
    auto set_time = [&] {
        QFile f(state);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(seconds), QFileDevice::FileModificationTime));
    };
    set_time();
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    ASSERT_TRUE(lib.save());

    struct Case {
        const char *what;
        const char *title;  // written into the state
        int shift_s;        // added to the state's time after the write
        bool reloaded;      // a new index from the saved file
        const char *listed;
    };
    // The titles control the file size: "Tanga", "Tangi" and "Tangu" are as long as "Tango", while
    // "Tangoes" and "Tangos" each change the length from the case before. The cases build on one
    // another, so their order matters.
    const Case cases[] = {
        {"same size and time, rewritten", "Tanga", 0, false, "Tanga"},
        {"same size and time, rewritten, index from its file", "Tangi", 0, true, "Tangi"},
        {"same size, new time", "Tangu", 10, false, "Tangu"},
        {"new size, same time", "Tangoes", 0, false, "Tangoes"},
        {"new size, same time, index from its file", "Tangos", 0, true, "Tangos"},
    };
    for (const Case &c : cases) {
        ojson s = ojson::object();
        s["title"] = c.title;
        s["artist"] = "Band";
        s["id"] = "id-A__111111";
        write_file("root/_StagingDB/A__111111/project_state.json", dump_json_bytes(s));
        seconds += c.shift_s;
        set_time();
        LibraryIndex fresh(db());
        // Either the index used so far or a newly constructed one does the sync, and the latter
        // knows only what the file holds.
        LibraryIndex &index = c.reloaded ? fresh : lib;
        index.load();
        index.sync_with_staging();
        ASSERT_EQ(index.songs().size(), 1u) << c.what;
        EXPECT_EQ(index.songs()[0].song_title, c.listed) << c.what;
        // The saved stamps are the starting point of the next case, which may read them through a
        // different index object.
        ASSERT_TRUE(index.save());
    }

    // An entry whose stamps all match is trusted, unless the state's time lies
    // within the time stamps' step of the moment it was read (a change made
    // right after the read could carry the same time).
    const std::pair<qint64, const char *> read_at[] = {{10000, "Tangle"}, {0, "Tangos"}};
    for (const auto &[after_ms, listed] : read_at) {
        ojson doc = read_json_file(lib.index_path).value();
        ojson &entry = doc["songs"][LibraryIndex::canonical_path(folder).toStdString()];
        // Plants a title that the state does not contain, so the listed title shows whether the
        // state was read: "Tangle" means the entry was kept, "Tangos" means it was read again.
        entry["song_title"] = "Tangle";
        // Sets the recorded moment of reading relative to the state's own time. At 10000 ms the
        // entry stands, while at 0 ms a later change could carry the same time, so the state is
        // read again.
        entry["state_indexed_ms"] = json_int(entry, "state_mtime_ms") + after_ms;
        write_file("root/_StagingDB/library.json", dump_json_bytes(doc));
        LibraryIndex index(db());
        index.load();
        index.sync_with_staging();
        ASSERT_EQ(index.songs().size(), 1u);
        EXPECT_EQ(index.songs()[0].song_title, listed) << "read " << after_ms << " ms after its time";
    }
}

// The songs of "library.json" as they load: the one reading every caller
// relies on, with repeated keys and values of the wrong kind; the same for a
// file large enough to be read in pieces.
TEST_F(LibraryIndexTest, TheIndexFileReadsRepeatsAndOddValuesLeniently) {
    // Puts a whole index into one text so that a case can state its result in a line: folder and
    // title, artist, project name, id, exported, keywords, stems, then the five stamps. A size of
    // -1 in the results means that none was recorded.
    auto describe = [](const LibraryIndex &lib) {
        if (!lib.is_loaded()) return QStringLiteral("unreadable");
        QStringList out;
        for (const SongEntry &e : lib.songs()) {
            QStringList stems;
            for (const SourceStem &st : e.source_stems) stems << st.filename + "/" + st.role + "/" + st.filepath;
            out << QStringLiteral("%1 %2|%3|%4|%5|%6|%7|[%8]|%9,%10,%11,%12,%13")
                       .arg(QFileInfo(e.staging_path).fileName(), e.song_title, e.artist, e.project_name, e.song_id)
                       .arg(e.exported ? 1 : 0)
                       .arg(e.keywords.join(','), stems.join(';'))
                       .arg(e.state_size)
                       .arg(e.state_mtime_ms)
                       .arg(e.state_ctime_ms)
                       .arg(e.state_inode)
                       .arg(e.state_indexed_ms);
        }
        return out.join("\n") + (lib.keywords_migrated() ? " +migrated" : "");
    };
    struct Case {
        const char *name;
        const char *file;
        const char *loaded;
    };
    // In the wrong-kind case, scalars turn into text or numbers where they can: the title 12
    // becomes "12", the size "42" becomes 42 and the time 1.9 becomes 1. Null, objects and a bare
    // string for a list fall back to the default, and stems that are no objects are skipped.
    const Case cases[] = {
        {"every field",
         R"({"songs":{"/n/A__1":{"staging_path":"/n/A__1","project_name":"P","song_title":"T","artist":"Ar",
             "song_id":"i","exported":true,"keywords":["k1","k2"],
             "source_stems":[{"filename":"a.mp3","filepath":"/d/a.mp3","role":"bass"},
                             {"filename":"b.mp3","filepath":"","role":""}],
             "state_size":10,"state_mtime_ms":20,"state_ctime_ms":30,"state_inode":40,"state_indexed_ms":50}},
             "keywords_migrated":true})",
         "A__1 T|Ar|P|i|1|k1,k2|[a.mp3/bass//d/a.mp3;b.mp3//]|10,20,30,40,50 +migrated"},
        {"missing fields take their defaults", R"({"songs":{"/n/A__1":{}}})", "A__1 ||Untitled||0||[]|-1,0,0,0,0"},
        {"a repeated song keeps its first place and its last value",
         R"({"songs":{"/n/A__1":{"song_title":"A1"},"/n/B__2":{"song_title":"B"},
             "/n/A__1":{"song_title":"A2"}}})",
         "A__1 A2||Untitled||0||[]|-1,0,0,0,0\nB__2 B||Untitled||0||[]|-1,0,0,0,0"},
        {"a song whose last value is no object is dropped",
         R"({"songs":{"/n/A__1":{"song_title":"A"},"/n/B__2":{"song_title":"B"},"/n/A__1":[1]}})",
         "B__2 B||Untitled||0||[]|-1,0,0,0,0"},
        {"values of the wrong kind",
         R"({"songs":{"/n/A__1":{"song_title":12,"artist":null,"project_name":{"x":1},"exported":"yes",
             "keywords":"k","state_size":"42","state_mtime_ms":1.9,"song_id":false,
             "source_stems":[{"filename":5,"role":null,"filepath":["x",{"y":[]}],"extra":{"z":[[1]]}},7,[],
                             {"filename":"b.mp3","filename":"c.mp3","role":true}]}},"keywords_migrated":"no"})",
         "A__1 12||Untitled|false|1||[5//;c.mp3/true/]|42,1,0,0,0"},
        {"the last stem list and the last song list count",
         R"({"songs":{"/n/A__1":{"song_title":"A"}},"folders":[],
             "songs":{"/n/B__2":{"source_stems":[{"filename":"x"}],"song_title":"B","source_stems":[{"filename":"y"}]}}})",
         "B__2 B||Untitled||0||[y//]|-1,0,0,0,0"},
        {"a stem list that is no list gives none",
         R"({"songs":{"/n/A__1":{"source_stems":{"filename":"x"}}}})", "A__1 ||Untitled||0||[]|-1,0,0,0,0"},
        {"songs that are no object", R"({"songs":[{"/n/A__1":{}}],"keywords_migrated":true})", " +migrated"},
        {"texts that look like structure",
         R"({"folders":[{"id":"f","name":"}]{,\"songs\":{"}],"songs":{"/n/A__1":{"song_title":"a\"},{\\",
             "songs":{"/n/C__3":{}}},"/n/B__2":{"song_title":"B"}},"keywords_migrated":true})",
         "A__1 a\"},{\\||Untitled||0||[]|-1,0,0,0,0\nB__2 B||Untitled||0||[]|-1,0,0,0,0 +migrated"},
        {"a songs key written with escapes counts too",
         R"({"songs":{"/n/A__1":{}},"\u0073ongs":{"/n/B__2":{}}})", "B__2 ||Untitled||0||[]|-1,0,0,0,0"},
        {"a document that is no object", R"([{"songs":{}}])", "unreadable"},
        {"a document cut short", R"({"songs":{"/n/A__1":{"song_title":"A")", "unreadable"},
        {"a document nested too deeply", nullptr, "unreadable"},
    };
    // Each case runs twice, because small and large files are read in different ways and both must
    // give the same songs.
    for (const bool large : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(large ? "large" : "small");
            // Without this a leftover backup could be loaded in place of a bad file, and
            // "unreadable" would not show.
            QFile::remove(db() + "/library.json.bak");
            // The brackets are balanced, so this is valid JSON and only its 300 levels of nesting
            // can be the reason to refuse it.
            const QByteArray deep = "{\"songs\":{\"/n/A__1\":{\"x\":" + QByteArray(300, '[') + QByteArray(300, ']') + "}}}";
            QByteArray file = c.file ? QByteArray(c.file) : deep;
            // Spaces after the document mean nothing in JSON, so they raise the size past the
            // limit for reading in pieces without changing the expected result.
            if (large) file += QByteArray(LibraryIndex::PIECEWISE_READ_BYTES, ' ');
            write_file("root/_StagingDB/library.json", file);
            LibraryIndex lib(db());
            lib.load();
            EXPECT_EQ(describe(lib), QString::fromUtf8(c.loaded));
        }
}

TEST_F(LibraryIndexTest, CorruptFileRecoversFromBackupAndKeepsIt) {
    {
        LibraryIndex lib(db());
        lib.load();
        ASSERT_TRUE(lib.create_folder("Set A"));  // saves
        ASSERT_TRUE(lib.create_playlist("Gig"));  // saves; ".bak" holds the one-folder version
    }
    // Holds the state before the last save, so recovery brings back "Set A" but not the playlist
    // "Gig".
    const QByteArray good_bak = read_all(db() + "/library.json.bak");
    ASSERT_FALSE(good_bak.isEmpty());
    write_file("root/_StagingDB/library.json", "{ broken");

    LibraryIndex lib(db());
    lib.load();
    EXPECT_TRUE(lib.is_loaded());
    ASSERT_EQ(lib.folders.size(), 1u);
    EXPECT_EQ(lib.folders[0].name, "Set A");
    // The damaged file is set aside under a new name with its bytes unchanged, so its content can
    // still be looked at.
    const QStringList corrupt = QDir(db()).entryList({"library.json.corrupt-*"});
    ASSERT_EQ(corrupt.size(), 1);
    EXPECT_EQ(read_all(db() + "/" + corrupt[0]), "{ broken");

    EXPECT_TRUE(lib.save());
    EXPECT_EQ(read_all(db() + "/library.json.bak"), good_bak);  // corrupt file never replaced it
    EXPECT_TRUE(read_json_file(db() + "/library.json"));
}

TEST_F(LibraryIndexTest, UnreadableWithoutBackupIsNeverSaved) {
    write_file("root/_StagingDB/library.json", "not json");
    LibraryIndex lib(db());
    // Loading fails here with nothing to recover from. The index then refuses to save, because
    // writing its empty lists would destroy the only copy of the user's data.
    lib.load();
    EXPECT_FALSE(lib.is_loaded());
    const auto created = lib.create_folder("X");
    EXPECT_FALSE(created.ok());
    EXPECT_FALSE(created.error().isEmpty());
    // The folder must not stay in memory either, or the user would see an edit that the file never
    // received.
    EXPECT_TRUE(lib.folders.empty());  // not shown as done
    EXPECT_FALSE(lib.save());
    EXPECT_EQ(read_all(db() + "/library.json"), "not json");
}

TEST_F(LibraryIndexTest, EmptyingAllFoldersKeepsPrewipeCopy) {
    LibraryIndex lib(db());
    lib.load();
    const auto f = lib.create_folder();
    const auto p = lib.create_playlist();
    ASSERT_TRUE(f && p);
    EXPECT_EQ(f->name, "New Folder");
    EXPECT_EQ(p->name, "New Playlist");
    ASSERT_TRUE(lib.delete_folder(f->id));
    // The playlist still exists, so the library is not empty yet and no copy is due. The copy
    // comes with the next deletion, which takes the last entry, and it holds the file from before
    // that edit.
    EXPECT_TRUE(QDir(db()).entryList({"library.json.prewipe-*.bak"}).isEmpty());
    ASSERT_TRUE(lib.delete_playlist(p->id));
    const QStringList prewipe = QDir(db()).entryList({"library.json.prewipe-*.bak"});
    ASSERT_EQ(prewipe.size(), 1);
    EXPECT_TRUE(read_all(db() + "/" + prewipe[0]).contains("New Playlist"));
    EXPECT_EQ(read_json_file(db() + "/library.json")->at("playlists").size(), 0u);
}

TEST_F(LibraryIndexTest, RemovedSongLeavesFoldersButStaysInPlaylists) {
    const QString a = song("A__111111", "A");
    const QString b = song("B__222222", "B");
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    const QString folder = lib.create_folder("F")->id;
    const QString pl = lib.create_playlist("P")->id;
    ASSERT_TRUE(lib.move_song_to_folder(a, folder));
    ASSERT_TRUE(lib.move_song_to_folder(b, folder));
    ASSERT_TRUE(lib.add_song_to_playlist(pl, a));
    ASSERT_TRUE(lib.add_song_to_playlist(pl, b));
    // A playlist may hold the same song twice, so this adds a third entry instead of being ignored
    // as a repeat.
    ASSERT_TRUE(lib.add_song_to_playlist(pl, a));
    EXPECT_EQ(titles(lib.get_songs_in_playlist(pl)), (QStringList{"A", "B", "A"}));
    EXPECT_EQ(titles(lib.get_unsorted_songs()), QStringList{});

    QDir(a).removeRecursively();
    lib.sync_with_staging();
    EXPECT_EQ(titles(lib.get_songs_in_folder(folder)), QStringList{"B"});
    // The stored list keeps its three entries, while the view leaves out those whose song is
    // unknown. If the song's folder comes back, its places in the playlist are still there.
    EXPECT_EQ(lib.playlists[0].song_paths.size(), 3);
    EXPECT_EQ(titles(lib.get_songs_in_playlist(pl)), QStringList{"B"});
    EXPECT_FALSE(lib.remove_song_from_playlist(pl, 7));  // out of range: nothing
    EXPECT_EQ(lib.playlists[0].song_paths.size(), 3);
}

TEST_F(LibraryIndexTest, KeywordsAndNamesWriteThroughProjectState) {
    const QString a = song_raw("A__111111", QByteArray(R"({"title":"A","artist":"X","st4_details":{"keywords":["rock"]},"sanitized_info":{"title_display":"a","title_search":"a"}})"));
    // The index file carries keywords from before the migration, and its staging_path "x"
    // disagrees with the entry's key. The song is still found by the key.
    write_file("root/_StagingDB/library.json",
               QByteArray(R"({"folders":[],"playlists":[],"songs":{")") + a.toUtf8() +
                   R"(":{"staging_path":"x","project_name":"A","keywords":["live","rock"]}},"keywords_migrated":false})");
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    EXPECT_TRUE(lib.keywords_migrated());
    // Migration merges with the state's keywords first: "rock" from the state, then "live" from
    // the index, and the repeated "rock" is dropped.
    EXPECT_EQ(lib.get_song_keywords(a), (QStringList{"rock", "live"}));
    auto state = read_json_file(a + "/project_state.json");
    EXPECT_EQ(json_str_list((*state)["st4_details"], "keywords"), (QStringList{"rock", "live"}));

    ASSERT_TRUE(lib.set_song_keywords(a, {}));
    state = read_json_file(a + "/project_state.json");
    // An empty list removes the key instead of storing an empty array.
    EXPECT_FALSE((*state)["st4_details"].contains("keywords"));

    EXPECT_TRUE(lib.set_song_title_artist(a, "New", "Artist"));
    state = read_json_file(a + "/project_state.json");
    EXPECT_EQ(json_str(*state, "title"), "New");
    // The display names follow the new title and artist, here even one that was absent before,
    // while the existing title_search keeps its old value.
    EXPECT_EQ(json_str((*state)["sanitized_info"], "artist_display_short"), "Artist");
    EXPECT_EQ(json_str((*state)["sanitized_info"], "title_search"), "a");
    // The search trims both texts and ignores case. An empty artist matches any artist, but a
    // different one rules the song out.
    EXPECT_EQ(lib.find_projects_for_song(" new ", "").size(), 1u);
    EXPECT_EQ(lib.find_projects_for_song("NEW", "artist").size(), 1u);
    EXPECT_EQ(lib.find_projects_for_song("new", "Other").size(), 0u);
    EXPECT_TRUE(lib.rename_project(a, "Renamed"));
    EXPECT_EQ(json_str(*read_json_file(a + "/project_state.json"), "project_name"), "Renamed");
    // The index has no song at this path, so there is nothing it may write to.
    EXPECT_FALSE(lib.set_song_title_artist(path("elsewhere"), "T", "A"));
}

TEST_F(LibraryIndexTest, PathsFromTheFileNeverDirectWritesOutsideTheRoot) {
    const QString outside = write_file("victim/project_state.json", R"({"title":"V"})")
                                .section('/', 0, -2);
    // The index file names a real song folder outside the staging folder. No sync follows, so the
    // entry stays listed, and the edits below must be stopped by a check on the path and not by a
    // missing song.
    write_file("root/_StagingDB/library.json",
               QByteArray(R"({"songs":{")") + outside.toUtf8() +
                   R"(":{"project_name":"V","song_title":"V"}},"keywords_migrated":true})");
    LibraryIndex lib(db());
    lib.load();
    ASSERT_TRUE(lib.song(outside));
    EXPECT_FALSE(lib.set_song_title_artist(outside, "Hacked", ""));
    EXPECT_FALSE(lib.set_song_keywords(outside, {"x"}));
    // Comparing the bytes shows that the state was not even rewritten with the same content.
    EXPECT_EQ(read_all(outside + "/project_state.json"), R"({"title":"V"})");
}

TEST_F(LibraryIndexTest, AFailedSaveIsReportedAndTheEditUndone) {
    const QString a = song("A__111111", "A");
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    const QString folder = lib.create_folder("F")->id;
    const QString pl = lib.create_playlist("P")->id;
    ASSERT_TRUE(lib.add_song_to_playlist(pl, a));
    // The reference for every failing edit below: the file must still hold exactly these bytes
    // afterwards.
    const QByteArray saved = read_all(lib.index_path);

    // Only the synced write is replaced, so reading and the other file operations go on as usual
    // and the failure comes at the moment of saving.
    FileOps full_disk = default_file_ops();
    full_disk.write_synced = [](const QString &, const QByteArray &, int, QString *e) {
        if (e) *e = "No space left on device";
        return false;
    };
    struct Case {
        const char *name;
        std::function<Status()> edit;
    };
    // The edits return different types, so those that create something are reduced to their
    // failure to fit the common Status. Each edit would change something visible if its undo were
    // missed, except for moves that are checked through the folder's song list.
    const Case cases[] = {
        {"create folder", [&] { return Status(lib.create_folder("G").failure()); }},
        {"rename folder", [&] { return lib.rename_folder(folder, "G"); }},
        {"delete folder", [&] { return lib.delete_folder(folder); }},
        {"move song", [&] { return lib.move_song_to_folder(a, folder); }},
        {"create playlist", [&] { return Status(lib.create_playlist("Q").failure()); }},
        {"rename playlist", [&] { return lib.rename_playlist(pl, "Q"); }},
        {"delete playlist", [&] { return lib.delete_playlist(pl); }},
        {"add to playlist", [&] { return lib.add_song_to_playlist(pl, a); }},
        {"remove from playlist", [&] { return lib.remove_song_from_playlist(pl, 0); }},
        {"reorder playlist", [&] { return lib.reorder_playlist(pl, {}); }},
        {"delete song", [&] { return lib.delete_song(a); }},
        {"rename project", [&] { return lib.rename_project(a, "Renamed"); }},
        {"keywords", [&] { return lib.set_song_keywords(a, {"new"}); }},
        {"title and artist", [&] { return lib.set_song_title_artist(a, "T", "X"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so the normal file operations are back before the next
        // case sets them again.
        ScopedFileOps failing(full_disk);
        const Status r = c.edit();
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.error().contains("No space left on device")) << r.error().toStdString();
        // Memory shows what the file holds.
        ASSERT_EQ(lib.folders.size(), 1u);
        EXPECT_EQ(lib.folders[0].name, "F");
        EXPECT_TRUE(lib.folders[0].song_paths.isEmpty());
        ASSERT_EQ(lib.playlists.size(), 1u);
        EXPECT_EQ(lib.playlists[0].name, "P");
        // The single entry covers four edits at once: adding would make it two, removing or
        // reordering to an empty list would leave none, and deleting the song must not touch it.
        EXPECT_EQ(lib.playlists[0].song_paths, QStringList{LibraryIndex::canonical_path(a)});
        ASSERT_EQ(lib.songs().size(), 1u);
        EXPECT_EQ(lib.songs()[0].project_name, "A");
        EXPECT_TRUE(lib.songs()[0].keywords.isEmpty());
        EXPECT_EQ(read_all(lib.index_path), saved);
    }
    // Unknown ids are failures too, with nothing written.
    EXPECT_FALSE(lib.rename_folder("nope", "x"));
    EXPECT_FALSE(lib.delete_playlist("nope"));
    EXPECT_FALSE(lib.delete_song(path("nowhere")));
    EXPECT_EQ(read_all(lib.index_path), saved);
}

TEST_F(LibraryIndexTest, ALibraryEditRacingAnAutosaveLosesNeither) {
    SongModel model("Song");
    model.tracks.emplace_back("/stems/a.wav", "a.wav", TrackRole::BASS, 2);
    const QString folder = db() + "/Song__aaaaaa";
    ASSERT_TRUE(StateManager::save_project_state(model, folder, 0).ok());
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();

    // The two orders in which the autosave's write and the library's edit can
    // land, the autosave's copy of the song taken before either.
    for (const bool autosave_first : {true, false}) {
        SCOPED_TRACE(autosave_first ? "autosave lands first" : "library edit lands first");
        // The ticket is drawn before both writes, as it would be for an autosave that copied the
        // song and was then overtaken by the library.
        const quint64 ticket = StateManager::autosave_ticket(folder);
        SongModel unsaved = model;
        // Each pass uses its own tempo and keyword, so values left from the first pass cannot
        // satisfy the checks of the second.
        unsaved.bpm = autosave_first ? 131 : 132;  // the unsaved edit
        const QString keyword = autosave_first ? "first" : "second";
        auto autosave = [&] {
            const auto r = StateManager::save_recovery(unsaved, folder, 0, ticket);
            ASSERT_TRUE(r.ok()) << r.error().toStdString();
            // A library edit after the ticket was drawn must not make the autosave count as stale,
            // or the unsaved work would be lost.
            EXPECT_FALSE(r->skipped);
        };
        if (autosave_first) autosave();
        ASSERT_TRUE(lib.set_song_keywords(folder, {keyword}));
        if (!autosave_first) autosave();

        const auto committed = StateManager::load_project_state(folder);
        ASSERT_TRUE(committed);
        EXPECT_EQ(committed->song.st4_details.keywords, QStringList{keyword});
        // The committed state gets the keyword but not the tempo, because an autosave goes to a
        // separate recovery copy until the user saves.
        EXPECT_EQ(committed->song.bpm, model.bpm);
        ASSERT_TRUE(StateManager::has_recovery(folder));
        const auto recovered = StateManager::load_project_state(folder, true);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered->song.bpm, unsaved.bpm);
        // The recovery copy must hold the keyword in both orders. If it were missing, restoring
        // the copy would silently take the library's edit back.
        EXPECT_EQ(recovered->song.st4_details.keywords, QStringList{keyword});
    }

    // An explicit save still makes an older autosave stale.
    const quint64 stale = StateManager::autosave_ticket(folder);
    // The rename alone would leave the ticket valid, as the keyword edits above do. The explicit
    // save that follows is what outdates it.
    ASSERT_TRUE(lib.rename_project(folder, "Renamed"));
    ASSERT_TRUE(StateManager::save_project_state(model, folder, 0).ok());
    const auto late = StateManager::save_recovery(model, folder, 0, stale);
    ASSERT_TRUE(late.ok());
    EXPECT_TRUE(late->skipped);
}

TEST_F(LibraryIndexTest, ASaveDuringALibraryEditWaitsForIt) {
    SongModel model("Song");
    model.tracks.emplace_back("/stems/a.wav", "a.wav", TrackRole::BASS, 2);
    const QString folder = db() + "/Song__aaaaaa";
    ASSERT_TRUE(StateManager::save_project_state(model, folder, 0).ok());

    // The save starts between the edit's read and its write; it must not be
    // overwritten by the edit's copy of the older file.
    std::promise<void> save_queued;
    // Called when a thread has to wait for a path lock. Only the lock of this song's working file
    // counts, since that is the one the edit holds.
    ScopedPathLockWaitHook hook([&](const QString &key) {
        if (key == PathLock::key(StateManager::working_path(folder))) save_queued.set_value();
    });
    std::thread saver;
    // Set before the thread starts, because the thread reads the model while this one goes on.
    model.bpm = 99;
    // The change function runs while the edit holds the song's lock. It starts the save and waits
    // until that save is queued behind the lock. It must not join the thread here, because the
    // save cannot finish before the edit lets go.
    const Status edited = StateManager::update_project_state(folder, [&](ojson &s) {
        s["project_name"] = "Edited";
        // Assigning to a std::thread that is still joinable ends the program, so a second run must
        // stop here.
        if (saver.joinable()) return;  // the change runs once more for nothing
        saver = std::thread([&] { (void)StateManager::save_project_state(model, folder, 0); });
        // The time limit turns a save that never queues into a failed check instead of a test that
        // hangs.
        ASSERT_EQ(save_queued.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    // The save ends only after the edit has released the lock, so the file must be read after this
    // line.
    saver.join();
    ASSERT_TRUE(edited.ok());
    const auto loaded = StateManager::load_project_state(folder);
    ASSERT_TRUE(loaded);
    // The save came last and wins: 99 would be missing if the edit had written its older copy over
    // it.
    EXPECT_EQ(loaded->song.bpm, 99);
}

// Several songs move in one save; a song moved to its own folder goes to the
// end; no folder (or an unknown one) leaves every folder.
TEST_F(LibraryIndexTest, MovingSeveralSongsSavesOnceAndKeepsFolderRules) {
    const QString a = song("A__1", "A"), b = song("B__2", "B"), c = song("C__3", "C");
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    auto gig = lib.create_folder("Gig");
    auto other = lib.create_folder("Other");
    ASSERT_TRUE(gig && other);
    ASSERT_TRUE(lib.move_songs_to_folder({a, b, c}, gig->id));
    // The song is already in this folder, so it is taken out and added again at the end: A, B, C
    // becomes B, C, A.
    ASSERT_TRUE(lib.move_songs_to_folder({a}, gig->id));
    EXPECT_EQ(titles(lib.get_songs_in_folder(gig->id)), (QStringList{"B", "C", "A"}));
    ASSERT_TRUE(lib.move_songs_to_folder({b}, other->id));
    // Both ways of naming no folder are tried, one with C and one with A, and both songs end up
    // unsorted.
    ASSERT_TRUE(lib.move_songs_to_folder({c}, std::nullopt));
    ASSERT_TRUE(lib.move_songs_to_folder({a}, QString("no-such-id")));
    EXPECT_TRUE(lib.get_songs_in_folder(gig->id).empty());
    EXPECT_EQ(titles(lib.get_songs_in_folder(other->id)), QStringList{"B"});
    EXPECT_EQ(titles(lib.get_unsorted_songs()), (QStringList{"A", "C"}));

    // What was saved is what the next load reads.
    LibraryIndex again(db());
    // A separate index object has none of the first one's memory, so the result can only come from
    // the file.
    again.load();
    EXPECT_EQ(titles(again.get_songs_in_folder(other->id)), QStringList{"B"});
}

// The playlist view's rows are the entries whose song the index knows; row
// commands keep the other entries where they were.
TEST_F(LibraryIndexTest, PlaylistRowCommandsKeepEntriesOfSongsNotKnownNow) {
    const QString a = song("A__1", "A"), b = song("B__2", "B"), c = song("C__3", "C");
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    auto pl = lib.create_playlist("Set");
    ASSERT_TRUE(pl);
    // A path in the staging folder for which no song was made, so the index keeps the entry
    // without being able to show it.
    const QString gone = LibraryIndex::canonical_path(db() + "/Gone__9");
    ASSERT_TRUE(lib.add_songs_to_playlist(pl->id, {a, gone, b, a, c}));
    // Looks the playlist up by id on each call, so it returns the current entries instead of a
    // copy from before the edits.
    auto paths = [&] {
        for (const auto &p : lib.playlists)
            if (p.id == pl->id) return p.song_paths;
        return QStringList();
    };
    auto canon = [](QStringList l) {
        for (QString &s : l) s = LibraryIndex::canonical_path(s);
        return l;
    };
    EXPECT_EQ(paths().size(), 5);
    EXPECT_EQ(titles(lib.get_songs_in_playlist(pl->id)), (QStringList{"A", "B", "A", "C"}));

    // Row numbers skip the unknown entry, so row 1 is the third entry. Moving row 0 down by one
    // turns a, gone, b, a, c into b, gone, a, a, c.
    ASSERT_TRUE(lib.move_playlist_row(pl->id, 0, 1));  // rows A,B swap around the unknown entry
    EXPECT_EQ(paths(), canon({b, gone, a, a, c}));
    // C is row 3 and already last. A move past either end succeeds without changing the list,
    // unlike an unknown playlist id, which fails.
    ASSERT_TRUE(lib.move_playlist_row(pl->id, 3, 1));  // past the last row: nothing
    ASSERT_TRUE(lib.move_playlist_row(pl->id, 0, -1));
    EXPECT_EQ(paths(), canon({b, gone, a, a, c}));
    // Row 2 is the second A, stored as the fourth entry because of the unknown one. Removing by
    // row and not by path leaves the other A in place.
    ASSERT_TRUE(lib.remove_playlist_rows(pl->id, {2}));  // one of the two A rows
    EXPECT_EQ(paths(), canon({b, gone, a, c}));
    EXPECT_EQ(titles(lib.get_songs_in_playlist(pl->id)), (QStringList{"B", "A", "C"}));
    EXPECT_FALSE(lib.move_playlist_row("no-such-id", 0, 1));
}
