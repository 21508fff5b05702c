/*
 * Exercises the project store on real folders below a temporary root: staging a song, listing,
 * duplicating, finding guide files and reading the root from the settings. A song gets its folder
 * from create_song_staging() and counts as a project once its state is saved there, so the helper
 * and the tests keep to that order. The duplication tests compare the state files of source and
 * copy, and count the staging folders to show that a failed copy leaves none.
 */
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "core/util/atomic_file.h"

#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qv;

namespace {

// Takes a full path and creates missing parent folders. The assertion leaves only this function,
// so a caller carries on after a failed open.
void put(const QString &file, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class ProjectManagerTest : public qv::test::TempEnvTest {
protected:
    QString root() const { return path("projects"); }

    // A saved song folder with two stems, raw guides, backups and a manifest.
    QString make_project(ProjectManager &pm, const QString &title, const QString &project_name = {}) {
        SongModel s(title);
        s.project_name = project_name;
        s.tracks.emplace_back("/src/a/Bass.wav", "Bass.wav", TrackRole::BASS, 2);
        s.tracks.emplace_back("/src/a/Click.wav", "Click.wav", TrackRole::CLICK, 0);
        const auto folder = pm.create_song_staging(s);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(folder);
        EXPECT_TRUE(StateManager::save_project_state(s, *folder, 500).ok());
        StateManager::snapshot_backup(*folder);
        put(*folder + "/raw_guides/1.wav", "RIFF");
        // There is a manifest at the top and one in a subfolder, so the duplicate test can tell a
        // removal at every depth from one at the top only.
        put(*folder + "/song_manifest.json", "{}");
        put(*folder + "/out/song_manifest.json", "{}");
        return *folder;
    }
};

} // namespace

// Only a suffix at the very end counts, with loose spacing but exact case. "Intro  (Copy   9 ) "
// loses its suffix and gets 9 + 1, giving "Intro (Copy 10)", while "(copy)" is taken as part of
// the name. An empty base keeps the space before the suffix.
TEST(CopyName, Ladder) {
    struct Case { const char *in; const char *out; };
    const Case cases[] = {{"Intro", "Intro (Copy)"},
                          {"Intro (Copy)", "Intro (Copy 2)"},
                          {"Intro (Copy 2)", "Intro (Copy 3)"},
                          {"Intro  (Copy   9 ) ", "Intro (Copy 10)"},
                          {"Intro(Copy)", "Intro (Copy 2)"},
                          {"(Copy)", " (Copy 2)"},
                          {"Intro (copy)", "Intro (copy) (Copy)"},
                          {"Intro (Copy 2) live", "Intro (Copy 2) live (Copy)"},
                          {"", " (Copy)"}};
    for (const auto &c : cases) EXPECT_EQ(ProjectManager::copy_name(c.in), c.out) << c.in;
}

TEST_F(ProjectManagerTest, LayoutStagingAndListing) {
    ProjectManager pm(root());
    EXPECT_EQ(pm.staging_db_path, root() + "/_StagingDB");
    EXPECT_EQ(pm.global_cache_path, root() + "/_GlobalCache");
    EXPECT_EQ(pm.exports_path, root() + "/Exports");
    EXPECT_TRUE(pm.list_processed_songs().isEmpty());  // no _StagingDB yet

    SongModel s("Don't Stop (Live)!");
    // A fixed id makes the folder name predictable: the title without its brackets and exclamation
    // mark, two underscores, then the first six characters of the id, 3f2a9c.
    s.id = "3f2a9c1e-0000-4000-8000-000000000000";
    const auto folder = pm.create_song_staging(s);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, root() + "/_StagingDB/Don't Stop Live__3f2a9c");
    EXPECT_TRUE(QFileInfo(*folder + "/raw_guides").isDir());
    EXPECT_TRUE(QFileInfo(pm.exports_path).isDir());
    EXPECT_EQ(s.staging_dir, folder);
    s.title = "Renamed";  // the folder does not move
    EXPECT_EQ(pm.create_song_staging(s), folder);
    EXPECT_EQ(pm.get_local_cache_path(s), *folder + "/raw_guides");

    SongModel outside("Elsewhere");
    // A staging folder outside the staging area is not used. The song gets a new one inside it,
    // named by folder_name().
    outside.staging_dir = path("somewhere/else");
    const auto f2 = pm.create_song_staging(outside);
    ASSERT_TRUE(f2);
    EXPECT_EQ(*f2, pm.staging_db_path + "/" + outside.folder_name());

    SongModel fresh("Fresh");
    // The path is worked out from the folder name, without the song having been staged first.
    EXPECT_EQ(pm.get_local_cache_path(fresh), pm.staging_db_path + "/" + fresh.folder_name() + "/raw_guides");

    // Listed: "__" in the name and a state file inside.
    ASSERT_TRUE(StateManager::save_project_state(s, *folder, 0).ok());
    QDir().mkpath(pm.staging_db_path + "/NoMarker");
    // This folder has a state file but no "__" in its name, and library.json is not a folder. The
    // folder made for the outside song has had no state saved, so one entry remains.
    write_file("projects/_StagingDB/NoMarker/project_state.json", "{}");
    write_file("projects/_StagingDB/library.json", "{}");
    EXPECT_EQ(pm.list_processed_songs(), QStringList{*folder});
}

TEST_F(ProjectManagerTest, DuplicateCopiesTreeWithNewIdentity) {
    ProjectManager pm(root());
    const QString src = make_project(pm, "Intro (Copy 2)", "");
    // The link target is relative, so in the copy it has to lead to the copy's own guide and not
    // back to the source.
    ASSERT_TRUE(QFile::link("raw_guides/1.wav", src + "/link.wav"));
    const auto source_state = read_json_file(src + "/project_state.json");
    ASSERT_TRUE(source_state);

    const auto copy = pm.duplicate_project(src);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(QFileInfo(*copy).fileName().startsWith("Intro Copy 3__"));
    const auto state = read_json_file(*copy + "/project_state.json");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["title"], "Intro (Copy 3)");
    // An empty project name stays empty. It does not become " (Copy)", as copy_name() would make
    // it.
    EXPECT_EQ((*state)["project_name"], "");
    EXPECT_NE((*state)["id"], (*source_state)["id"]);
    // The folder name ends in the first six characters of the new id, so the id has to be chosen
    // before the folder is named.
    EXPECT_TRUE(QFileInfo(*copy).fileName().endsWith(
        QString::fromStdString((*state)["id"].get<std::string>()).remove('-').left(6)));
    EXPECT_FALSE(state->contains("source_folder"));
    EXPECT_EQ((*state)["source_tracks"], (*source_state)["source_tracks"]);  // track ids kept
    EXPECT_FALSE(QFileInfo::exists(*copy + "/song_manifest.json"));
    EXPECT_FALSE(QFileInfo::exists(*copy + "/out/song_manifest.json"));
    EXPECT_TRUE(QFileInfo::exists(*copy + "/raw_guides/1.wav"));
    // The source's one backup comes along, and rewriting the state in the copy adds neither a
    // second one nor a .bak file.
    EXPECT_EQ(QDir(*copy + "/Backups").entryList(QDir::Files).size(), 1);
    EXPECT_TRUE(QFileInfo(*copy + "/link.wav").isSymLink());
    EXPECT_EQ(QFileInfo(*copy + "/link.wav").symLinkTarget(), QFileInfo(*copy + "/raw_guides/1.wav").absoluteFilePath());
    EXPECT_FALSE(QFileInfo::exists(*copy + "/project_state.json.bak"));

    const QString named = make_project(pm, "Song", "My Set");
    const auto c2 = pm.duplicate_project(named);
    ASSERT_TRUE(c2);
    EXPECT_EQ((*read_json_file(*c2 + "/project_state.json"))["project_name"], "My Set (Copy)");
}

TEST_F(ProjectManagerTest, FailedDuplicateLeavesNothingBehind) {
    ProjectManager pm(root());
    QString error;
    EXPECT_FALSE(pm.duplicate_project(path("missing"), &error));
    EXPECT_TRUE(error.startsWith("no project_state.json in ")) << error.toStdString();
    write_file("bad/project_state.json", "{oops");
    EXPECT_FALSE(pm.duplicate_project(path("bad"), &error));
    EXPECT_TRUE(error.startsWith("cannot read the project state: ")) << error.toStdString();

    const QString src = make_project(pm, "Solo");
    // Counted with the source in place, so each failed copy below must bring the number back to
    // this value.
    const int before = QDir(pm.staging_db_path).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    {
        // The state rewrite in the copy fails: the copied folder is removed.
        FileOps refusing = default_file_ops();
        refusing.rename = [](const QString &, const QString &, QString *e) {
            if (e) *e = "rename refused";
            return false;
        };
        ScopedFileOps fail_rename(refusing);
        EXPECT_FALSE(pm.duplicate_project(src, &error));
        EXPECT_TRUE(error.startsWith("cannot write the copy's project state: ")) << error.toStdString();
        EXPECT_TRUE(error.contains("rename refused")) << error.toStdString();
    }
    EXPECT_EQ(QDir(pm.staging_db_path).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), before);

    // A file that cannot be copied (a FIFO) stops the copy half way; no
    // partial copy stays.
    QDir().mkpath(src + "/zz_late");
    // A plain open of a FIFO for reading waits for a writer, so a copy that tried to read it would
    // hang instead of failing. The folder's name sorts late, to leave other files to be copied
    // before it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(src + "/zz_late/pipe").constData(), 0600), 0);
    EXPECT_FALSE(pm.duplicate_project(src));
    EXPECT_EQ(QDir(pm.staging_db_path).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), before);
}

TEST_F(ProjectManagerTest, ResolveGuidePath) {
    const QString raw = path("song/raw_guides"), cache = path("_GlobalCache");
    write_file("song/raw_guides/Verse.wav", "a");
    write_file("_GlobalCache/Verse.wav", "b");
    write_file("_GlobalCache/Chorus.wav", "c");
    write_file("real/Bridge.wav", "d");
    // Verse.wav exists in both folders and the song's own raw_guides wins over the shared cache.
    // Only the file name of the old path is used for this search.
    EXPECT_EQ(resolve_guide_path("/old/machine/Verse.wav", raw, cache), raw + "/Verse.wav");
    EXPECT_EQ(resolve_guide_path("/old/machine/Chorus.wav", raw, cache), cache + "/Chorus.wav");
    EXPECT_EQ(resolve_guide_path(path("real/Bridge.wav"), raw, cache), path("real/Bridge.wav"));
    // An empty raw folder is passed over and the search goes on in the cache.
    EXPECT_EQ(resolve_guide_path("/old/Chorus.wav", "", cache), cache + "/Chorus.wav");
    EXPECT_FALSE(resolve_guide_path("/old/Outro.wav", raw, cache));
    EXPECT_FALSE(resolve_guide_path("", raw, cache));
}

TEST_F(ProjectManagerTest, RootFromSettingsOnlyOnceTheUserChoseOne) {
    QSettings().setValue("project_root", root());
    ASSERT_TRUE(ProjectManager::from_settings());
    EXPECT_EQ(ProjectManager::from_settings()->project_root, root());
    for (const QVariant &unchosen : {QVariant(), QVariant(QString()), QVariant(QStringLiteral("  "))}) {
        // A null variant stands for a missing key, so the key is removed instead of stored. Blank
        // text, even two spaces, counts as no choice as well.
        if (unchosen.isNull()) QSettings().remove("project_root");
        else QSettings().setValue("project_root", unchosen);
        EXPECT_FALSE(ProjectManager::from_settings()) << unchosen.toString().toStdString();
    }
    // Asking for a root that was not chosen must not create a default folder in the home
    // directory.
    EXPECT_FALSE(QFileInfo::exists(QDir::homePath() + "/Quivolt"));
}
