// The plugin manager against real plugin libraries built beside the tests.
// Each test copies the plugins it needs into fresh user, built-in and
// development folders; the plugins note in QUIVOLT_TEST_PLUGIN_LOG when their
// code is loaded and when register runs.
#include "core/plugins/plugin_manager.h"
#include "support/build_paths.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace qv {
namespace {

// install keeps this file name when it is given none, so built_plugin("good") ends up as
// qvtest_good.so in the chosen folder. Tests that build a plugin's path by hand depend on that
// name.
QString built_plugin(const QString &name) {
    return qv::test::binary_path("/test_plugins/out/qvtest_%1.so").arg(name);
}

// Holds three folder paths, with the third one read as folders_.bundled by the tests and standing
// for the development folder. Tests fill the folders through install, then ask manager() for a
// PluginManager over them.
class PluginManagerTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        folders_ = {path("user"), path("builtin"), path("dev")};
        // The plugins add to this variable as they load and register, and several tests compare
        // the whole string, so it has to start empty.
        env.set("QUIVOLT_TEST_PLUGIN_LOG", "");
    }

    // Copies a built test plugin into one of the folders under a file name.
    QString install(const QString &plugin, const QString &folder, const QString &file_name = {}) {
        QDir().mkpath(folder);
        const QString dest =
            folder + "/" + (file_name.isEmpty() ? QFileInfo(built_plugin(plugin)).fileName()
                                                : file_name);
        // QFile::copy refuses to overwrite, so installing the same file name twice in one folder
        // fails here. A test that wants two copies side by side gives each its own file_name, as
        // with a_lights.so and b_lights.so.
        EXPECT_TRUE(QFile::copy(built_plugin(plugin), dest)) << dest.toStdString();
        return dest;
    }

    std::unique_ptr<PluginManager> manager() const {
        // The folders are copied into the callback, so the manager holds no reference to the
        // fixture and does not notice later changes to folders_. Each call builds a separate
        // manager that has not loaded anything yet.
        const PluginFolders f = folders_;
        return std::make_unique<PluginManager>([f] { return f; });
    }

    static QString plugin_log() { return qEnvironmentVariable("QUIVOLT_TEST_PLUGIN_LOG"); }

    // The result points into the vector passed in, so the caller must keep that vector in a
    // variable while it uses the record. An id that is not listed gives null, which callers assert
    // on before reading fields.
    static const LoadedPluginInfo *record(const std::vector<LoadedPluginInfo> &all,
                                          const std::string &id) {
        for (const auto &p : all)
            if (p.manifest.id == id) return &p;
        return nullptr;
    }

    PluginFolders folders_;
};

// Six files hold only three ids. The user folder wins for good, the earlier file name wins for
// feature within one folder, and noreg has a single copy, so the results come out in folder order:
// user, built-in, development.
TEST_F(PluginManagerTest, PrecedenceUserThenBuiltinThenDevelopmentThenName) {
    const QString user_good = install("good", folders_.user);
    install("good", folders_.builtin);
    install("good", folders_.bundled);
    const QString a_feature = install("feature", folders_.builtin, "a_lights.so");
    install("feature", folders_.builtin, "b_lights.so");
    // This plugin has no register function, yet it is still discovered, because discovery looks at
    // the manifest and not at whether the plugin can be loaded.
    const QString dev_noreg = install("noreg", folders_.bundled);

    const auto found = manager()->discover();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].manifest.id, "good");
    EXPECT_EQ(found[0].path, user_good);
    EXPECT_TRUE(found[0].user_installed);
    EXPECT_FALSE(found[0].builtin);
    EXPECT_EQ(found[1].manifest.id, "feature");
    EXPECT_EQ(found[1].path, a_feature);
    EXPECT_FALSE(found[1].user_installed);
    EXPECT_TRUE(found[1].builtin);
    EXPECT_EQ(found[2].path, dev_noreg);
    EXPECT_FALSE(found[2].user_installed);
    EXPECT_FALSE(found[2].builtin);

    // The user's copy is the one loaded.
    auto m = manager();
    const auto installed = m->installed_plugins();
    ASSERT_EQ(installed.size(), 3u);
    // Records keep the order of discovery, so index 0 is again the user's copy of good.
    EXPECT_EQ(installed[0].path, user_good);
    EXPECT_TRUE(installed[0].loaded);
}

TEST_F(PluginManagerTest, UnderscoreAndForeignFilesAreNeverDiscovered) {
    // Both underscore files are copies of working plugins, so only the leading underscore in the
    // name can keep them out. The junk file tests the opposite case: an accepted name around
    // contents that are no library.
    install("feature", folders_.builtin, "_lights.so");
    install("good", folders_.user, "_good.so");
    QDir().mkpath(folders_.bundled);
    QFile junk(folders_.bundled + "/junk.so");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a library");
    junk.close();
    install("feature", folders_.bundled, "lights.txt");  // wrong extension

    auto m = manager();
    EXPECT_TRUE(m->discover().empty());
    // This query starts a load pass, so the empty log at the end covers loading as well as
    // discovery.
    EXPECT_FALSE(m->is_feature_enabled("qlc"));
    EXPECT_TRUE(m->installed_plugins().empty());
    EXPECT_EQ(plugin_log(), "");
}

TEST_F(PluginManagerTest, MissingOrEmptyFoldersArePassedOver) {
    install("feature", folders_.user);
    // An empty path and a path that does not exist are separate cases, since QDir treats an empty
    // path as the current directory. In both, the plugin in the user folder must still load.
    for (const PluginFolders &f : {PluginFolders{folders_.user, "", ""},
                                   PluginFolders{folders_.user, path("nope"), path("nope2")}}) {
        PluginManager m([f] { return f; });
        EXPECT_TRUE(m.is_feature_enabled("qlc"));
    }
}

TEST_F(PluginManagerTest, DiscoveryRunsNoPluginCodeAndQueriesLoadLazily) {
    install("good", folders_.user);
    install("feature", folders_.builtin);
    auto m = manager();

    EXPECT_EQ(m->discover().size(), 2u);
    EXPECT_TRUE(m->is_enabled("good"));
    m->set_enabled("good", false);
    // Reading a manifest directly is one more step that must not run plugin code, here for a
    // plugin that has just been disabled.
    ASSERT_TRUE(PluginManager::_read_manifest(folders_.user + "/qvtest_good.so"));
    // current_snapshot reports what has been published without starting a load, so it stays null
    // until a query such as is_feature_enabled runs the first pass. snapshot(), used further down,
    // does load on demand.
    EXPECT_EQ(m->current_snapshot(), nullptr);
    EXPECT_EQ(plugin_log(), "");

    // The first query loads; only the enabled plugin's code runs.
    EXPECT_TRUE(m->is_feature_enabled("qlc"));
    EXPECT_NE(m->current_snapshot(), nullptr);
    // No entry for good appears at all: a disabled plugin is skipped before its library is loaded,
    // not just before register is called.
    EXPECT_EQ(plugin_log(), "load:feature;register:feature;");
}

TEST_F(PluginManagerTest, RegistriesGatherWhatPluginsRegistered) {
    install("good", folders_.user);
    install("feature", folders_.user);
    auto m = manager();

    // The first getter runs the load pass, and the getters after it read the registries which that
    // pass filled.
    const auto sources = m->get_download_sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]->id, "good");
    SongInfo song;
    song.title = "Song";
    // The message is made inside the plugin from song.title, so this shows that a call through the
    // registry reaches the plugin's own code.
    EXPECT_EQ(sources[0]->download_song(song, "/tmp", {}, {}).message, "downloaded Song");

    // The first provider's availability test throws; the next one is used.
    const auto lyrics = m->get_lyrics_provider();
    ASSERT_TRUE(lyrics);
    EXPECT_EQ(lyrics->id, "good");

    ASSERT_EQ(m->get_settings_pages().size(), 1u);
    EXPECT_EQ(m->get_settings_pages()[0].title, "Good Settings");
    ASSERT_EQ(m->get_rig_panels().size(), 1u);
    EXPECT_EQ(m->get_rig_panels()[0].title, "Good Rig");
    ASSERT_EQ(m->get_export_targets().size(), 2u);
    EXPECT_EQ(m->get_export_targets()[0]->id(), "good-export");
    EXPECT_EQ(m->get_export_targets()[1]->id(), "good-later");
    // A target that reports itself unavailable stays in the list. Unlike get_lyrics_provider, this
    // getter does not filter, so callers have to check available() themselves.
    EXPECT_FALSE(m->get_export_targets()[1]->available());

    // "feature" loads first (name order) and good's integration replaces its one.
    const auto headrush = m->get_device_integration("headrush");
    ASSERT_TRUE(headrush);
    EXPECT_EQ(headrush->plugin_id, "good");
    EXPECT_EQ(headrush->marker_types, (std::vector<std::string>{"pedal", "scene"}));
    EXPECT_EQ(headrush->mode_label, "Pedals");
    EXPECT_FALSE(m->get_device_integration("xair"));
    // Both plugins registered an integration for headrush. They share one entry, so the count is 1
    // and not 2.
    EXPECT_EQ(m->get_device_integrations().size(), 1u);

    EXPECT_TRUE(m->is_feature_enabled("qlc"));
    EXPECT_FALSE(m->is_feature_enabled("pedals"));

    const auto installed = m->installed_plugins();
    const auto *good = record(installed, "good");
    const auto *feature = record(installed, "feature");
    ASSERT_TRUE(good && feature);
    // provides does not mirror everything that was registered: good's export targets and its
    // device integration are in the registries above but have no entry here.
    EXPECT_EQ(good->provides,
              (std::vector<std::string>{"download", "lyrics", "settings", "rig"}));
    EXPECT_EQ(feature->provides, (std::vector<std::string>{"feature"}));
    EXPECT_EQ(good->manifest.name, "Good Plugin");
    EXPECT_EQ(good->manifest.requires_, (std::vector<std::string>{"requests"}));
    EXPECT_TRUE(m->is_plugin_active("good"));
    EXPECT_FALSE(m->is_plugin_active("missing"));
}

TEST_F(PluginManagerTest, FailingPluginsKeepTheirErrorAndRegisterNothing) {
    install("api2", folders_.builtin);
    install("noreg", folders_.builtin);
    install("failing", folders_.builtin);
    install("feature", folders_.builtin);
    auto m = manager();

    struct Case {
        std::string id;
        std::string error;
    };
    // The three plugins fail at different stages: api2 on the version in its manifest, noreg when
    // its register function is looked up, and failing while register is running.
    const Case cases[] = {
        {"api2", "Requires plugin API v2; this build supports v1."},
        {"noreg", "plugin has no register(ctx) function"},
        {"failing", "device library missing"},
    };
    const auto installed = m->installed_plugins();
    ASSERT_EQ(installed.size(), 4u);
    for (const Case &c : cases) {
        const auto *r = record(installed, c.id);
        ASSERT_TRUE(r) << c.id;
        // enabled records the user's choice and loaded the outcome, so a plugin that fails stays
        // enabled and carries its error.
        EXPECT_TRUE(r->enabled) << c.id;
        EXPECT_FALSE(r->loaded) << c.id;
        EXPECT_EQ(r->error, c.error) << c.id;
        EXPECT_TRUE(r->provides.empty()) << c.id;
        EXPECT_FALSE(m->is_plugin_active(c.id)) << c.id;
    }
    // A failing plugin does not stop the others.
    EXPECT_TRUE(m->is_plugin_active("feature"));
    EXPECT_TRUE(m->is_feature_enabled("qlc"));
    // What register added before it failed never reaches the registries.
    EXPECT_FALSE(m->is_feature_enabled("failing_feature"));
    EXPECT_TRUE(m->get_settings_pages().empty());
    // A plugin needing a newer contract is never loaded at all.
    EXPECT_FALSE(m->is_feature_enabled("api2_feature"));
    EXPECT_FALSE(plugin_log().contains("api2"));
}

TEST_F(PluginManagerTest, DisabledPluginIsListedButContributesNothing) {
    install("feature", folders_.user);
    install("api2", folders_.user);
    auto m = manager();
    m->set_enabled("feature", false);
    m->set_enabled("api2", false);
    // The ids are stored sorted: feature was disabled first, yet api2 comes first in the JSON
    // text.
    EXPECT_EQ(QSettings().value("plugins.disabled").toString(), R"(["api2","feature"])");

    const auto installed = m->installed_plugins();
    ASSERT_EQ(installed.size(), 2u);
    for (const auto &r : installed) {
        EXPECT_FALSE(r.enabled);
        EXPECT_FALSE(r.loaded);
        EXPECT_EQ(r.error, "");  // a disabled plugin is not checked further
    }
    EXPECT_FALSE(m->is_feature_enabled("qlc"));
    EXPECT_FALSE(m->is_plugin_active("feature"));
    EXPECT_EQ(plugin_log(), "");

    m->set_enabled("feature", true);
    m->set_enabled("api2", true);
    // Enabling the last disabled plugin leaves an empty JSON list in the setting.
    EXPECT_EQ(QSettings().value("plugins.disabled").toString(), "[]");
    // set_enabled changes the stored setting only. Queries keep answering from the pass already
    // published until reload builds a new one.
    EXPECT_FALSE(m->is_feature_enabled("qlc"));  // no reload yet
    m->reload();
    EXPECT_TRUE(m->is_feature_enabled("qlc"));
}

TEST_F(PluginManagerTest, UnreadableDisabledListMeansNoneDisabled) {
    install("feature", folders_.user);
    // The second value is valid JSON and even names the plugin, but it is an object and not a
    // list, so it disables nothing.
    for (const char *stored : {"not json", "{\"feature\": 1}", ""}) {
        // Written straight to the settings, because set_enabled would store a well-formed list.
        // The manager is created afterwards, so its first load meets the bad value.
        QSettings().setValue("plugins.disabled", QString::fromLatin1(stored));
        auto m = manager();
        EXPECT_TRUE(m->is_enabled("feature")) << stored;
        EXPECT_TRUE(m->is_feature_enabled("qlc")) << stored;
    }
}

TEST_F(PluginManagerTest, DevOnlyPluginsNeedDeveloperMode) {
    install("devonly", folders_.bundled);
    // With developer_mode unset the plugin is missing from discovery itself, so it is not even
    // listed as disabled. Each check uses a fresh manager, so no earlier pass can affect the
    // answer.
    EXPECT_TRUE(manager()->discover().empty());
    EXPECT_FALSE(manager()->is_feature_enabled("dev_feature"));

    QSettings().setValue("developer_mode", true);
    auto m = manager();
    ASSERT_EQ(m->discover().size(), 1u);
    EXPECT_TRUE(m->is_feature_enabled("dev_feature"));
}

TEST_F(PluginManagerTest, ReloadRegistersAfreshAndLeavesOldSnapshotsWhole) {
    install("good", folders_.user);
    auto m = manager();
    const auto before = m->snapshot();
    // Kept for the comparison after the reloads. The old pass is still held by before, so a
    // different pointer later means that register built a new source.
    const auto old_source = before->download_sources.at(0);

    m->set_enabled("good", false);
    m->reload();
    EXPECT_TRUE(m->get_download_sources().empty());
    m->set_enabled("good", true);
    m->reload();

    const auto after = m->get_download_sources();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], old_source);
    // Code runs once per process; register runs once per pass that enables it.
    EXPECT_EQ(plugin_log(), "load:good;register:good;register:good;");
    // A reader's snapshot from before is untouched by the passes after it.
    EXPECT_EQ(before->download_sources.size(), 1u);
    EXPECT_EQ(before->download_sources[0]->id, "good");
    EXPECT_EQ(before->plugins.size(), 1u);
    EXPECT_TRUE(before->plugins[0].loaded);
}

TEST_F(PluginManagerTest, WorkerReadersSeeWholePassesDuringReloads) {
    install("good", folders_.user);
    install("feature", folders_.user);
    auto m = manager();
    // Loads before any reader starts, so the threads race against reloads and not against the
    // first pass.
    m->load_all();

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto reg = m->snapshot();
                // Every published pass holds both plugins fully registered.
                const bool whole = reg->plugins.size() == 2 && reg->features.count("qlc") == 1 &&
                                   reg->download_sources.size() == 1 &&
                                   reg->device_integrations.size() == 1;
                if (!whole) ++torn;
                // This query may be answered by a newer pass than the one held in reg, so it is
                // counted separately. A reload that emptied the registries before refilling them
                // would show up here.
                if (!m->is_feature_enabled("qlc")) ++torn;
                ++reads;
            }
        });
    }
    // Reload only once every reader is reading, or a fast run checks nothing.
    while (reads.load() < 3) std::this_thread::yield();
    for (int i = 0; i < 30; ++i) m->reload();
    stop = true;
    // The readers use m and the counters by reference, so they must be joined before those go out
    // of scope. After the join, torn is final.
    for (auto &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST_F(PluginManagerTest, FirstQueriesFromSeveralThreadsLoadOnce) {
    install("feature", folders_.user);
    auto m = manager();
    std::vector<std::thread> threads;
    std::atomic<int> enabled{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { enabled += m->is_feature_enabled("qlc") ? 1 : 0; });
    for (auto &t : threads) t.join();
    // All four threads must get true: one that arrives during the first pass has to wait for its
    // result and not see an empty registry. The single load and register below show that the pass
    // itself was not repeated.
    EXPECT_EQ(enabled.load(), 4);
    EXPECT_EQ(plugin_log(), "load:feature;register:feature;");
}

TEST_F(PluginManagerTest, ReadManifestGivesTheDeclaredFields) {
    const auto good = PluginManager::_read_manifest(install("good", folders_.user));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->id, "good");
    EXPECT_EQ(good->version, "1.2.3");
    EXPECT_EQ(good->category, "device");
    EXPECT_EQ(good->description, "Fills every extension point");
    const auto api2 = PluginManager::_read_manifest(install("api2", folders_.user));
    ASSERT_TRUE(api2);
    // The manifest of a plugin for an unsupported API can still be read. The version is turned
    // down later, at loading, which lets such a plugin be listed with its error.
    EXPECT_EQ(api2->api_version, 2);
    EXPECT_FALSE(PluginManager::_read_manifest(path("missing.so")));
    EXPECT_EQ(plugin_log(), "");
}

TEST_F(PluginManagerTest, ProcessWideGatesUseTheInstalledManager) {
    install("good", folders_.user);
    install("feature", folders_.user);
    // The manager is handed over to process-wide state, and the free functions below answer from
    // it.
    set_plugin_manager(manager());
    EXPECT_TRUE(is_feature_enabled("qlc"));
    EXPECT_FALSE(is_feature_enabled("pedals"));
    ASSERT_TRUE(get_device_integration("headrush"));
    EXPECT_FALSE(get_device_integration("xair"));
    // The installed manager would otherwise outlive this test and answer later ones from this
    // test's folders.
    set_plugin_manager(nullptr);
}

} // namespace
} // namespace qv
