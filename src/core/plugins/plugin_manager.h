#pragma once
// The process-wide registry of plugins: finds plugin files in three folders,
// reads their manifests without running them, loads the enabled ones and
// gathers what they register. A load pass builds a new immutable registry
// and publishes it in one atomic swap, so readers on worker threads always
// see one whole pass.
#include "core/plugins/plugin_api.h"

#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {

struct DiscoveredPlugin {
    PluginManifest manifest;
    QString path;
    bool user_installed = false;
    bool builtin = false;
};

struct LoadedPluginInfo {
    PluginManifest manifest;
    QString path;
    bool user_installed = false;
    bool enabled = false;
    bool builtin = false;
    bool loaded = false;
    std::string error;
    std::vector<std::string> provides;  // "download", "lyrics", "feature", "settings", "rig"
};

// Folders searched, in precedence order. An empty builtin or bundled path
// takes no part; a missing folder is passed over.
struct PluginFolders {
    QString user;
    QString builtin;
    QString bundled;
};
using PluginFolderProvider = std::function<PluginFolders()>;

// The application's plugin folders.
PluginFolders default_plugin_folders();

// One whole load pass.
struct PluginRegistry {
    std::vector<std::shared_ptr<DownloadSource>> download_sources;
    std::vector<std::shared_ptr<LyricsProvider>> lyrics_providers;
    std::vector<SettingsPage> settings_pages;
    std::vector<RigPanel> rig_panels;
    std::vector<std::shared_ptr<ExportTarget>> export_targets;
    std::map<std::string, std::string> features;  // feature id -> plugin id
    std::map<std::string, DeviceIntegration> device_integrations;
    std::vector<LoadedPluginInfo> plugins;
};

class PluginManager {
public:
    explicit PluginManager(PluginFolderProvider folders = default_plugin_folders);
    ~PluginManager();
    PluginManager(const PluginManager &) = delete;
    PluginManager &operator=(const PluginManager &) = delete;

    std::vector<DiscoveredPlugin> discover() const;
    bool is_enabled(const std::string &plugin_id) const;
    // Does not reload; callers call reload afterwards.
    void set_enabled(const std::string &plugin_id, bool enabled);

    void load_all();
    void reload();

    // Each of these runs load_all first when no pass has run yet.
    std::vector<std::shared_ptr<DownloadSource>> get_download_sources();
    std::shared_ptr<LyricsProvider> get_lyrics_provider();
    std::vector<SettingsPage> get_settings_pages();
    std::vector<RigPanel> get_rig_panels();
    std::vector<std::shared_ptr<ExportTarget>> get_export_targets();
    std::optional<DeviceIntegration> get_device_integration(const std::string &profile_id);
    std::map<std::string, DeviceIntegration> get_device_integrations();
    bool is_feature_enabled(const std::string &feature_id);
    bool is_plugin_active(const std::string &plugin_id);
    std::vector<LoadedPluginInfo> installed_plugins();
    std::shared_ptr<const PluginRegistry> snapshot();

    // The folders this manager searches.
    PluginFolders folders() const { return folders_ ? folders_() : PluginFolders{}; }

    // Whether this process has loaded the code of the plugin file at `path`.
    // The code stays until the program ends: a file replaced at that path
    // takes effect only after a restart.
    bool has_loaded_code(const QString &path) const;

    // The last published pass without starting one (null before the first);
    // for diagnostics.
    std::shared_ptr<const PluginRegistry> current_snapshot() const;

    // Reads a plugin file's manifest from its plugin metadata without
    // loading the library. The installer uses it too.
    static std::optional<PluginManifest> _read_manifest(const QString &path);

    // Whether a file name carries this platform's plugin file extension.
    static bool has_plugin_suffix(const QString &file_name);

private:
    std::shared_ptr<const PluginRegistry> ensure_loaded();
    void load_all_locked();

    PluginFolderProvider folders_;
    std::mutex load_mutex_;
    std::atomic<std::shared_ptr<const PluginRegistry>> registry_;
    mutable std::mutex loaded_paths_mutex_;
    std::set<QString> loaded_paths_;  // cleaned absolute paths
};

// The one manager of the process, created on first use.
PluginManager &get_plugin_manager();
// Replaces it (tests); null restores a fresh default manager on next use. A
// manager replaced stays alive, so references to it never dangle.
void set_plugin_manager(std::unique_ptr<PluginManager> manager);

// One-line gates for core code; false or nothing on any failure.
bool is_feature_enabled(const std::string &feature_id);
std::optional<DeviceIntegration> get_device_integration(const std::string &profile_id);

} // namespace qv
