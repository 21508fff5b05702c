#include "core/library/library_index.h"
#include "core/util/json.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>

using namespace qv;
using qv::test::read_all;

class LibraryIndexTest : public qv::test::TempEnvTest {
protected:
    QString db() const { return path("root/_StagingDB"); }
    QString song_raw(const QString &folder, const QByteArray &state) {
        return write_file("root/_StagingDB/" + folder + "/project_state.json", state)
            .section('/', 0, -2);
    }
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
    song("NoMarker", "Beta");
    QDir().mkpath(db() + "/Empty__bbbbbb");
    write_file("root/_StagingDB/Alpha__aaaaaa/song_manifest.json", "{}");
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    ASSERT_EQ(lib.songs().size(), 1u);
    const SongEntry e = lib.songs()[0];
    EXPECT_EQ(e.project_name, "Alpha - Band");
    EXPECT_TRUE(e.exported);
    EXPECT_EQ(e.song_id, "id-Alpha__aaaaaa");
    // The same folder spelled with a trailing separator is the same song.
    EXPECT_TRUE(lib.song(a + "/"));
}

TEST_F(LibraryIndexTest, CorruptFileRecoversFromBackupAndKeepsIt) {
    {
        LibraryIndex lib(db());
        lib.load();
        lib.create_folder("Set A");  // saves
        lib.create_playlist("Gig");  // saves; ".bak" holds the one-folder version
    }
    const QByteArray good_bak = read_all(db() + "/library.json.bak");
    ASSERT_FALSE(good_bak.isEmpty());
    write_file("root/_StagingDB/library.json", "{ broken");

    LibraryIndex lib(db());
    lib.load();
    EXPECT_TRUE(lib.is_loaded());
    ASSERT_EQ(lib.folders.size(), 1u);
    EXPECT_EQ(lib.folders[0].name, "Set A");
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
    lib.load();
    EXPECT_FALSE(lib.is_loaded());
    lib.create_folder("X");
    EXPECT_FALSE(lib.save());
    EXPECT_EQ(read_all(db() + "/library.json"), "not json");
}

TEST_F(LibraryIndexTest, EmptyingAllFoldersKeepsPrewipeCopy) {
    LibraryIndex lib(db());
    lib.load();
    const auto f = lib.create_folder();
    const auto p = lib.create_playlist();
    EXPECT_EQ(f.name, "New Folder");
    EXPECT_EQ(p.name, "New Playlist");
    lib.delete_folder(f.id);
    EXPECT_TRUE(QDir(db()).entryList({"library.json.prewipe-*.bak"}).isEmpty());
    lib.delete_playlist(p.id);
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
    const auto folder = lib.create_folder("F");
    const auto pl = lib.create_playlist("P");
    lib.move_song_to_folder(a, folder.id);
    lib.move_song_to_folder(b, folder.id);
    lib.add_song_to_playlist(pl.id, a);
    lib.add_song_to_playlist(pl.id, b);
    lib.add_song_to_playlist(pl.id, a);
    EXPECT_EQ(titles(lib.get_songs_in_playlist(pl.id)), (QStringList{"A", "B", "A"}));
    EXPECT_EQ(titles(lib.get_unsorted_songs()), QStringList{});

    QDir(a).removeRecursively();
    lib.sync_with_staging();
    EXPECT_EQ(titles(lib.get_songs_in_folder(folder.id)), QStringList{"B"});
    EXPECT_EQ(lib.playlists[0].song_paths.size(), 3);
    EXPECT_EQ(titles(lib.get_songs_in_playlist(pl.id)), QStringList{"B"});
    lib.remove_song_from_playlist(pl.id, 7);  // out of range: nothing
    EXPECT_EQ(lib.playlists[0].song_paths.size(), 3);
}

TEST_F(LibraryIndexTest, KeywordsAndNamesWriteThroughProjectState) {
    const QString a = song_raw("A__111111", QByteArray(R"({"title":"A","artist":"X","st4_details":{"keywords":["rock"]},"sanitized_info":{"title_display":"a","title_search":"a"}})"));
    write_file("root/_StagingDB/library.json",
               QByteArray(R"({"folders":[],"playlists":[],"songs":{")") + a.toUtf8() +
                   R"(":{"staging_path":"x","project_name":"A","keywords":["live","rock"]}},"keywords_migrated":false})");
    LibraryIndex lib(db());
    lib.load();
    lib.sync_with_staging();
    EXPECT_TRUE(lib.keywords_migrated());
    EXPECT_EQ(lib.get_song_keywords(a), (QStringList{"rock", "live"}));
    auto state = read_json_file(a + "/project_state.json");
    EXPECT_EQ(json_str_list((*state)["st4_details"], "keywords"), (QStringList{"rock", "live"}));

    lib.set_song_keywords(a, {});
    state = read_json_file(a + "/project_state.json");
    EXPECT_FALSE((*state)["st4_details"].contains("keywords"));

    EXPECT_TRUE(lib.set_song_title_artist(a, "New", "Artist"));
    state = read_json_file(a + "/project_state.json");
    EXPECT_EQ(json_str(*state, "title"), "New");
    EXPECT_EQ(json_str((*state)["sanitized_info"], "artist_display_short"), "Artist");
    EXPECT_EQ(json_str((*state)["sanitized_info"], "title_search"), "a");
    EXPECT_EQ(lib.find_projects_for_song(" new ", "").size(), 1u);
    EXPECT_EQ(lib.find_projects_for_song("NEW", "artist").size(), 1u);
    EXPECT_EQ(lib.find_projects_for_song("new", "Other").size(), 0u);
    EXPECT_TRUE(lib.rename_project(a, "Renamed"));
    EXPECT_EQ(json_str(*read_json_file(a + "/project_state.json"), "project_name"), "Renamed");
    EXPECT_FALSE(lib.set_song_title_artist(path("elsewhere"), "T", "A"));
}

TEST_F(LibraryIndexTest, PathsFromTheFileNeverDirectWritesOutsideTheRoot) {
    const QString outside = write_file("victim/project_state.json", R"({"title":"V"})")
                                .section('/', 0, -2);
    write_file("root/_StagingDB/library.json",
               QByteArray(R"({"songs":{")") + outside.toUtf8() +
                   R"(":{"project_name":"V","song_title":"V"}},"keywords_migrated":true})");
    LibraryIndex lib(db());
    lib.load();
    ASSERT_TRUE(lib.song(outside));
    EXPECT_FALSE(lib.set_song_title_artist(outside, "Hacked", ""));
    lib.set_song_keywords(outside, {"x"});
    EXPECT_EQ(read_all(outside + "/project_state.json"), R"({"title":"V"})");
}
