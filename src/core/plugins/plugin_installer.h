#pragma once
// Installs plugins and MIDI device profiles from the remote catalog (one JSON
// document with "plugins" and "devices", served beside the files it names),
// installs a plugin from a local file and removes user-installed plugins.
//
// Plugins run with the program's rights, so what is fetched is held to:
// the catalog and its files come only over https, or plain http to this
// computer (a "file" resolving to any other scheme is refused); bodies are
// size-capped; every file must match the catalog's SHA-256 before anything is
// written; it goes to "<name>.part" and is renamed into place; a plugin's
// manifest is read from the file without running its code.
//
// Plugin files are this platform's Qt plugin files, so a catalog entry's
// "file" and "sha256" may each be text or an object keyed by platform
// ("linux", "macos", "windows"); an entry with no file for this platform is
// not listed.
//
// Everything blocks. Steps that use the plugin manager (enabling, reloading,
// listing) belong to the GUI thread; the download steps may run on a worker.
#include "core/plugins/plugin_api.h"
#include "core/util/result.h"

#include <QString>
#include <map>
#include <string>
#include <vector>

namespace qv {
class PluginManager;
}

namespace qv::plugin_installer {

inline constexpr const char *INDEX_URL_KEY = "plugins.index_url";
// On the account service's default host; "QUIVOLT_API_URL" does not move it.
inline constexpr const char *DEFAULT_INDEX_URL = "https://api.quivolt.app/plugins/index.json";
inline constexpr int INDEX_TIMEOUT_MS = 15'000;
inline constexpr int DOWNLOAD_TIMEOUT_MS = 30'000;
inline constexpr qint64 INDEX_CAP_BYTES = 4LL * 1024 * 1024;
inline constexpr qint64 PLUGIN_CAP_BYTES = 64LL * 1024 * 1024;
inline constexpr qint64 PROFILE_CAP_BYTES = 1LL * 1024 * 1024;

struct RemotePlugin {
    PluginManifest manifest;
    QString file;    // address, relative to the catalog or absolute
    QString sha256;  // empty when the entry has none
    bool installed = false;
    QString installed_version;
};

struct RemoteDevice {
    QString id;
    QString name;
    QString manufacturer;
    QString file;
    QString sha256;
    QString requires_plugin;
    QString notes;
    bool installed = false;
};

// Plugin id -> version of every plugin the host has discovered (built-in and
// disabled ones included). GUI thread; workers get a copy.
using InstalledVersions = std::map<std::string, std::string>;
InstalledVersions installed_versions(PluginManager &manager);

// "plugins.index_url" when not empty, else DEFAULT_INDEX_URL.
QString get_index_url();
// An empty address brings back the default. A failure to store is logged.
void set_index_url(const QString &url);

// This platform's plugin file extension (".so", ".dylib", ".dll") and catalog key.
QString plugin_file_suffix();
QString platform_key();

// Letters, digits, "_", "." and "-" kept, anything else "_"; "." and "_"
// trimmed from both ends; "plugin" when nothing is left.
QString _safe_filename(const QString &id);
// Where a plugin of that id is installed in `plugins_dir` (empty: the user
// plugins folder of the process plugin manager).
QString _installed_path(const QString &id, const QString &plugins_dir = {});

// A catalog "file" resolved against the catalog address (relative-reference
// resolution; an absolute address stays as it is).
QString resolve_file_url(const QString &index_url, const QString &file);
// Whether the installer fetches from this address: https, or plain http to a
// loopback address.
bool fetch_allowed(const QString &url);

// The plugins section; `url` empty: the catalog address. A failure to fetch
// or parse is "Could not reach the plugin database:" and the reason.
Result<std::vector<RemotePlugin>> fetch_index(const QString &url, const InstalledVersions &installed,
                                              int timeout_ms = INDEX_TIMEOUT_MS);
// The devices section, marked installed against the known device profiles.
Result<std::vector<RemoteDevice>> fetch_device_index(const QString &url = {},
                                                     int timeout_ms = INDEX_TIMEOUT_MS);

// Fetches, checks and writes a catalog plugin into `plugins_dir`; the
// installed path. Any thread.
Result<QString> download_plugin(const RemotePlugin &plugin, const QString &index_url,
                                const QString &plugins_dir, int timeout_ms = DOWNLOAD_TIMEOUT_MS);
// GUI thread, after a plugin file was put in place: enables and reloads;
// "Installed {name} {version}." and, when the code of a file at that path is
// already running, that the new file takes effect after a restart.
QString finish_install(const PluginManifest &manifest, const QString &installed_path);

// GUI thread: download_plugin into the user plugins folder, then finish_install.
Result<QString> install_remote(const RemotePlugin &plugin, const QString &index_url = {},
                               int timeout_ms = DOWNLOAD_TIMEOUT_MS);
// GUI thread: the profile into the user profile folder, then its companion
// plugin when the catalog has it and it is not installed.
Result<QString> install_device(const RemoteDevice &device, const QString &index_url = {},
                               int timeout_ms = DOWNLOAD_TIMEOUT_MS);
// GUI thread.
Result<QString> install_from_file(const QString &path);
// GUI thread: only a file of the user plugins folder under the id's safe name.
Result<QString> uninstall(const std::string &plugin_id);

} // namespace qv::plugin_installer
