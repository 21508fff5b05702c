/*
 * Checks where the application keeps its data and finds its resources, FFmpeg and browsers, and
 * which flags its child processes get. Most tests pass a hand-made Platform to the detail
 * functions, so Linux, macOS and Windows rules all run on one machine. The environment of such a
 * Platform is the fixture's map: a test fills it, calls a function, then reads back what was
 * returned and what was stored. The FFmpeg program names and the no-window switch are process-wide
 * instead, so they must be reset between uses. The last test calls the public functions against
 * the real environment.
 */
#include "core/app/app_paths.h"
#include "support/build_paths.h"

#include "core/app/ffmpeg_programs.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv {
namespace {

using app_paths_detail::OsKind;
using app_paths_detail::Platform;
namespace d = app_paths_detail;

// A Platform whose environment is a map, so every system's rules run here.
class AppPathsTest : public test::TempEnvTest {
protected:
    // Both settings outlive a test, so without these resets a later test would start with bundled
    // FFmpeg paths or with the no-window rule already installed.
    void TearDown() override {
        reset_ffmpeg_programs();
        d::reset_no_window();
        test::TempEnvTest::TearDown();
    }

    // Builds a Platform with all folders under the temp folder. Its two environment functions hold
    // a pointer to the fixture, so a Platform made earlier sees later changes to vars, and it must
    // not outlive the test.
    Platform platform(OsKind os, bool packaged = false) {
        Platform p;
        p.os = os;
        p.get_env = [this](const char *name) -> std::optional<QString> {
            const auto it = vars.find(name);
            // An unset variable gives no value while an empty one gives an empty string, so the
            // tests can tell the two apart.
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        // Writes land in the map, where the tests read them back, and the real process environment
        // stays as it was.
        p.set_env = [this](const char *name, const QString &value) { vars[name] = value; };
        p.home = path("home");
        p.packaged = packaged;
        p.resource_dir = path("res");
        p.source_dir = path("src");
        return p;
    }

    // The pretend environment shared by each Platform of a test; assigning a new map replaces it
    // as a whole.
    std::map<std::string, QString> vars;
};

TEST_F(AppPathsTest, AppDataDirFollowsEachSystemsRules) {
    struct Case { OsKind os; std::map<std::string, QString> env; QString expected; };
    const QString h = path("home");
    // An empty variable counts as unset on Linux and Windows. macOS ignores XDG_DATA_HOME even
    // when it is set, and Windows without APPDATA falls back to the home folder itself.
    const Case cases[] = {
        {OsKind::Linux, {}, h + "/.local/share/Quivolt"},
        {OsKind::Linux, {{"XDG_DATA_HOME", ""}}, h + "/.local/share/Quivolt"},
        {OsKind::Linux, {{"XDG_DATA_HOME", path("xdg")}}, path("xdg") + "/Quivolt"},
        {OsKind::MacOS, {{"XDG_DATA_HOME", path("xdg")}}, h + "/Library/Application Support/Quivolt"},
        {OsKind::Windows, {{"APPDATA", path("roaming")}}, path("roaming") + "/Quivolt"},
        {OsKind::Windows, {}, h + "/Quivolt"},
        {OsKind::Windows, {{"APPDATA", ""}}, h + "/Quivolt"},
    };
    for (const auto &c : cases) {
        vars = c.env;
        const QString dir = d::app_data_dir(platform(c.os));
        EXPECT_EQ(dir, c.expected);
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
        // A second call finds the folder already there and is no error.
        EXPECT_EQ(d::app_data_dir(platform(c.os)), c.expected);
        // Several cases expect the same folder under home; removing it makes each of them prove
        // anew that the call creates it.
        QDir(path("home")).removeRecursively();
    }
}

TEST_F(AppPathsTest, ProjectRootAndPluginsDir) {
    const Platform p = platform(OsKind::Linux);
    EXPECT_EQ(d::project_root(p), path("home") + "/Quivolt");
    // Asking for the project root only works out the path, whereas asking for the plugins folder
    // below also creates it.
    EXPECT_FALSE(QFileInfo::exists(d::project_root(p)));
    const QString plugins = d::plugins_dir(p);
    EXPECT_EQ(plugins, path("home") + "/.local/share/Quivolt/plugins");
    EXPECT_TRUE(QFileInfo(plugins).isDir());
}

TEST_F(AppPathsTest, ResourceFoldersDependOnBuildKind) {
    struct Case { bool packaged; QString builtin, assets, icons, ffmpeg; };
    // Icons keep their src/gui/icons part in both builds, hence the doubled src in development.
    // FFmpeg sits below vendor only in development.
    const Case cases[] = {
        {false, path("src/builtin_plugins"), path("src/assets"), path("src/src/gui/icons"),
         path("src/vendor/ffmpeg")},
        {true, path("res/builtin_plugins"), path("res/assets"), path("res/src/gui/icons"),
         path("res/ffmpeg")},
    };
    for (const auto &c : cases) {
        const Platform p = platform(OsKind::Linux, c.packaged);
        EXPECT_EQ(d::builtin_plugins_dir(p), c.builtin);
        EXPECT_EQ(d::assets_dir(p), c.assets);
        EXPECT_EQ(d::icons_dir(p), c.icons);
        EXPECT_EQ(d::bundled_ffmpeg_dir(p), c.ffmpeg);
        // The same Platform is used again, as it reads vars at each call. A set value is returned
        // as given, and an empty one brings back the build's own folder.
        vars["VELK_ICON_DIR"] = path("my icons/");
        EXPECT_EQ(d::icons_dir(p), path("my icons/"));
        vars["VELK_ICON_DIR"] = "";
        EXPECT_EQ(d::icons_dir(p), c.icons);
        vars.clear();
    }
}

TEST_F(AppPathsTest, BundledPluginsDirOnlyInDevelopmentWhenFolderExists) {
    // Nothing exists yet, so the answer is empty; a plain file of that name, written next, must
    // not pass for a folder either.
    EXPECT_EQ(d::bundled_plugins_dir(platform(OsKind::Linux)), QString());
    write_file("src/plugins", "not a folder");
    EXPECT_EQ(d::bundled_plugins_dir(platform(OsKind::Linux)), QString());
    // The file has to go first, because a folder cannot be created while its name is taken.
    QFile::remove(path("src/plugins"));
    QDir().mkpath(path("src/plugins"));
    // With this folder present, the empty answers for packaged builds come from the build kind and
    // not from a missing folder.
    QDir().mkpath(path("res/plugins"));
    EXPECT_EQ(d::bundled_plugins_dir(platform(OsKind::Linux)), path("src/plugins"));
    EXPECT_EQ(d::bundled_plugins_dir(platform(OsKind::Linux, true)), QString());
    EXPECT_EQ(d::bundled_plugins_dir(platform(OsKind::Windows, true)), QString());
}

TEST_F(AppPathsTest, FindsBundledFfmpegOnlyWhenBothProgramsExist) {
    struct Case { OsKind os; QStringList files; bool found; };
    // One program alone is not enough, and on Windows the names without .exe do not count, so the
    // fourth case finds nothing although both files exist.
    const Case cases[] = {
        {OsKind::Linux, {"ffmpeg"}, false},
        {OsKind::Linux, {"ffprobe"}, false},
        {OsKind::Linux, {"ffmpeg", "ffprobe"}, true},
        {OsKind::Windows, {"ffmpeg", "ffprobe"}, false},
        {OsKind::Windows, {"ffmpeg.exe", "ffprobe.exe"}, true},
    };
    for (const auto &c : cases) {
        // Files of the previous case must go, or the case with only ffprobe would still find the
        // earlier ffmpeg and succeed.
        QDir(path("src")).removeRecursively();
        for (const auto &f : c.files) write_file("src/vendor/ffmpeg/" + f, "#!");
        vars = {{"PATH", "/usr/bin"}};
        const Platform p = platform(c.os);
        const auto [ffmpeg, ffprobe] = d::find_ffmpeg(p);
        const QString exe = c.os == OsKind::Windows ? ".exe" : "";
        SCOPED_TRACE(c.files.join(",").toStdString());
        if (c.found) {
            EXPECT_EQ(ffmpeg, path("src/vendor/ffmpeg/ffmpeg" + exe));
            EXPECT_EQ(ffprobe, path("src/vendor/ffmpeg/ffprobe" + exe));
        } else {
            EXPECT_TRUE(ffmpeg.isEmpty());
            EXPECT_TRUE(ffprobe.isEmpty());
        }
        // When found, the folder goes in front of PATH with the system's separator, giving
        // "<folder>:/usr/bin" on Linux and "<folder>;/usr/bin" on Windows. When not found, PATH is
        // left alone.
        EXPECT_EQ(d::configure_ffmpeg(p), c.found);
        const QString sep = c.os == OsKind::Windows ? ";" : ":";
        EXPECT_EQ(vars["PATH"], c.found ? path("src/vendor/ffmpeg") + sep + "/usr/bin" : "/usr/bin");
        // Without bundled programs the settings keep the bare names, with no .exe even on Windows.
        EXPECT_EQ(ffmpeg_programs().ffmpeg, c.found ? ffmpeg : QString("ffmpeg"));
        EXPECT_EQ(ffmpeg_programs().ffprobe, c.found ? ffprobe : QString("ffprobe"));
        // The third case stores full paths; without this reset the fourth, which finds nothing,
        // would still see them in place of the bare names.
        reset_ffmpeg_programs();
    }
}

TEST_F(AppPathsTest, ConfigureFfmpegWithoutPathStartsPathWithTheFolder) {
    write_file("res/ffmpeg/ffmpeg", "#!");
    write_file("res/ffmpeg/ffprobe", "#!");
    EXPECT_TRUE(d::configure_ffmpeg(platform(OsKind::Linux, true)));
    // An unset PATH is treated as empty, and the separator is still appended.
    EXPECT_EQ(vars["PATH"], path("res/ffmpeg") + ":");
}

TEST_F(AppPathsTest, BrowserStoreKeepsUserValueAndCreatesFolder) {
    const Platform p = platform(OsKind::Linux);
    // With the variable unset, the store goes below the app data folder, and its path is written
    // to the environment as well as returned.
    const QString store = d::configure_browser_store(p);
    EXPECT_EQ(store, path("home") + "/.local/share/Quivolt/pw-browsers");
    EXPECT_EQ(vars[BROWSER_STORE_ENV], store);
    EXPECT_TRUE(QFileInfo(store).isDir());

    // A value the user has set wins and stays unchanged, but its folder is still created.
    vars[BROWSER_STORE_ENV] = path("mine/browsers");
    EXPECT_EQ(d::configure_browser_store(p), path("mine/browsers"));
    EXPECT_EQ(vars[BROWSER_STORE_ENV], path("mine/browsers"));
    EXPECT_TRUE(QFileInfo(path("mine/browsers")).isDir());

    // An empty value counts as unset, so the default store comes back.
    vars[BROWSER_STORE_ENV] = "";
    EXPECT_EQ(d::configure_browser_store(p), store);
}

TEST_F(AppPathsTest, NoWindowFlagIsAddedOnceAndOnlyOnWindows) {
    // The order matters, since installing switches a process-wide rule on. Before that, flags pass
    // through unchanged; the first Windows call returns true and a repeated one false.
    EXPECT_FALSE(d::install_no_window(OsKind::Linux));
    EXPECT_FALSE(d::install_no_window(OsKind::MacOS));
    EXPECT_EQ(d::child_creation_flags(0x10), 0x10u);
    EXPECT_TRUE(d::install_no_window(OsKind::Windows));
    EXPECT_FALSE(d::install_no_window(OsKind::Windows));
    struct Case { uint32_t caller, expected; };
    // The rule sets one bit and keeps the others: 0x10 becomes 0x08000010, while 0x08000200
    // already has the bit and stays the same.
    const Case cases[] = {{0, 0x08000000}, {0x10, 0x08000010}, {0x08000200, 0x08000200}};
    for (const auto &c : cases) {
        EXPECT_EQ(d::child_creation_flags(c.caller), c.expected);
        // Applying the rule to already-modified flags adds nothing more.
        EXPECT_EQ(d::child_creation_flags(d::child_creation_flags(c.caller)), c.expected);
    }
}

TEST_F(AppPathsTest, PublicFunctionsUseTheRealEnvironment) {
    // From here the variables are real ones, set through the fixture. The expected folder follows
    // the Linux rule, where XDG_DATA_HOME is used.
    env.set("XDG_DATA_HOME", path("data"));
    EXPECT_EQ(get_app_data_dir(), path("data") + "/Quivolt");
    EXPECT_EQ(default_project_root(), QDir::homePath() + "/Quivolt");
    env.set("VELK_ICON_DIR", path("icons"));
    EXPECT_EQ(get_icons_dir(), path("icons"));
    // A value already present would win over the default, so it is removed before the call.
    env.unset(BROWSER_STORE_ENV);
    EXPECT_EQ(configure_browser_store(), path("data") + "/Quivolt/pw-browsers");
    EXPECT_EQ(qEnvironmentVariable(BROWSER_STORE_ENV), path("data") + "/Quivolt/pw-browsers");
#if !defined(QUIVOLT_PACKAGED)
    // Only a development build reads its assets from the source tree, so a packaged build leaves
    // this check out.
    EXPECT_EQ(get_assets_dir(), qv::test::source_path("") + "/assets");
#endif
}

} // namespace
} // namespace qv
