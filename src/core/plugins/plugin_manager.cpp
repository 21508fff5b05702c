/*
 * Finds plugin files in three folders, loads the enabled ones and publishes the result as a
 * registry snapshot that readers share. A load runs from discovery through manifest reading to
 * each plugin's register function, whose contributions are gathered in a context and merged only
 * on success. The getters go through ensure_loaded(), so the first one called triggers the load
 * and later ones read the stored snapshot. Enable state lives in QSettings, apart from the
 * registry, so changing it has no effect on loaded plugins until reload() builds a new snapshot.
 */
#include "core/plugins/plugin_manager.h"

#include "core/app/app_paths.h"
#include "core/app/diagnostics.h"
#include "core/plugins/plugin_context.h"
#include "core/plugins/plugin_manifest.h"
#include "core/util/json.h"
#include "core/util/service.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QSettings>
#include <algorithm>
#include <set>

Q_LOGGING_CATEGORY(lcPlugins, "plugin_manager")

namespace qv {

namespace {

// Only disabled ids are stored, as JSON array text in one settings string, so a plugin never seen
// before starts out enabled.
const char *const KEY_DISABLED = "plugins.disabled";
const char *const KEY_DEVELOPER_MODE = "developer_mode";

// A missing, blank, unparsable or non-array value gives an empty set, which means every plugin
// counts as enabled. Elements that are not strings are dropped one by one: ["a", 3, "b"] yields a
// and b.
std::set<std::string> read_disabled() {
    std::set<std::string> out;
    QSettings s;
    const QString text = s.value(QString::fromLatin1(KEY_DISABLED)).toString();
    if (text.trimmed().isEmpty()) return out;
    const auto doc = parse_json(text.toUtf8());
    if (!doc || !doc->is_array()) return out;
    for (const auto &v : *doc)
        if (v.is_string()) out.insert(v.get<std::string>());
    return out;
}

bool read_developer_mode() {
    QSettings s;
    return s.value(QString::fromLatin1(KEY_DEVELOPER_MODE), false).toBool();
}

// Entry names in plain character-code order (UTF-8 byte order is code-point order).
std::vector<QString> sorted_file_names(const QString &folder) {
    QDir dir(folder);
    // Qt's own sorting is turned off because the order is set below. That order matters: within a
    // folder, the first file to claim a plugin id wins, and registration follows it too.
    const QStringList names =
        dir.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    // The UTF-8 key is made once per name instead of in each comparison. By bytes, "B.so" sorts
    // before "a.so", since 0x42 is less than 0x61, whatever the locale.
    std::vector<std::pair<QByteArray, QString>> keyed;
    keyed.reserve(names.size());
    for (const QString &n : names) keyed.emplace_back(n.toUtf8(), n);
    std::sort(keyed.begin(), keyed.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<QString> out;
    out.reserve(keyed.size());
    for (auto &k : keyed) out.push_back(std::move(k.second));
    return out;
}

// Loads the plugin's code and runs its register function against `ctx`.
// Returns the error text, empty on success.
std::string load_and_register(const QString &path, PluginContext &ctx, bool *code_loaded) {
    // The library stays loaded for the life of the process: objects it made
    // may still be held by readers of an earlier registry snapshot.
    QPluginLoader loader(path);
    // instance() both loads the library and creates its root object, and is null if either step
    // fails.
    if (!loader.instance()) return loader.errorString().toStdString();
    *code_loaded = true;

    // A second handle on the same file, needed because QPluginLoader cannot look up exported
    // symbols by name. Letting either handle go out of scope does not unload the library.
    QLibrary library(path);
    const auto fn = reinterpret_cast<PluginRegisterFn>(library.resolve(PLUGIN_REGISTER_SYMBOL));
    if (!fn) return "plugin has no register(ctx) function";

    // Exceptions stop here so that one failing plugin cannot end the loading pass for the others.
    // An empty what() is replaced by a fixed text, because the caller takes an empty string as
    // success.
    try {
        fn(ctx);
    } catch (const std::exception &e) {
        const std::string what = e.what();
        return what.empty() ? std::string("register(ctx) failed") : what;
    } catch (...) {
        return "register(ctx) failed with an unknown error";
    }
    return {};
}

} // namespace

PluginManager::PluginManager(PluginFolderProvider folders) : folders_(std::move(folders)) {}

PluginManager::~PluginManager() = default;

// Case is ignored on Windows only: "Tuner.DLL" passes there, while "tuner.SO" is refused on the
// other platforms.
bool PluginManager::has_plugin_suffix(const QString &file_name) {
#if defined(Q_OS_WIN)
    return file_name.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive);
#elif defined(Q_OS_MACOS)
    return file_name.endsWith(QLatin1String(".dylib")) || file_name.endsWith(QLatin1String(".so"));
#else
    return file_name.endsWith(QLatin1String(".so"));
#endif
}

// Yields a manifest or nothing, and the log level tells the reasons apart: a file that cannot be
// read or has a faulty manifest is a warning, one that is simply not a plugin of this program is a
// debug message.
std::optional<PluginManifest> PluginManager::_read_manifest(const QString &path) {
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        qCWarning(lcPlugins, "Could not parse plugin %s: %s", qUtf8Printable(path),
                  "file cannot be read");
        return std::nullopt;
    }
    // metaData() reads the metadata section from the file; the library is
    // not loaded and none of its code runs.
    QPluginLoader loader(path);
    const QJsonObject meta = loader.metaData();
    if (meta.isEmpty()) {
        qCWarning(lcPlugins, "Could not parse plugin %s: %s", qUtf8Printable(path),
                  qUtf8Printable(loader.errorString()));
        return std::nullopt;
    }
    // Any Qt plugin carries metadata, so the interface id is what separates this program's plugins
    // from others that happen to lie in the folder.
    if (meta.value(QLatin1String("IID")).toString() != QLatin1String(QUIVOLT_PLUGIN_IID)) {
        qCDebug(lcPlugins, "%s has no PLUGIN manifest; skipping", qUtf8Printable(path));
        return std::nullopt;
    }
    // The object goes through compact text to turn Qt's JSON type into the one
    // manifest_from_table() takes. A missing "MetaData" becomes an empty object.
    const QJsonObject table = meta.value(QLatin1String("MetaData")).toObject();
    const auto parsed = parse_json(QJsonDocument(table).toJson(QJsonDocument::Compact));
    QString error;
    std::optional<PluginManifest> manifest;
    if (parsed) manifest = manifest_from_table(*parsed, &error);
    if (!error.isEmpty()) {
        qCWarning(lcPlugins, "Could not parse plugin %s: %s", qUtf8Printable(path),
                  qUtf8Printable(error));
        return std::nullopt;
    }
    if (!manifest) {
        qCDebug(lcPlugins, "%s has no PLUGIN manifest; skipping", qUtf8Printable(path));
        return std::nullopt;
    }
    return manifest;
}

// Lists candidates without loading them. Disabled plugins and those needing a newer API are
// included; load_all_locked() decides about both.
std::vector<DiscoveredPlugin> PluginManager::discover() const {
    const bool developer_mode = read_developer_mode();
    const PluginFolders folders = folders_ ? folders_() : PluginFolders{};
    struct Source {
        QString folder;
        bool user_installed;
        bool builtin;
    };
    // The order is the precedence: when the same id exists in the user folder and the built-in
    // one, only the user's copy is listed. Versions are not compared.
    const Source sources[] = {{folders.user, true, false},
                              {folders.builtin, false, true},
                              {folders.bundled, false, false}};

    std::vector<DiscoveredPlugin> out;
    std::set<std::string> seen;
    for (const Source &src : sources) {
        if (src.folder.isEmpty() || !QFileInfo(src.folder).isDir()) continue;
        for (const QString &name : sorted_file_names(src.folder)) {
            // The suffix test also keeps out the installer's unfinished ".part" files. A leading
            // underscore excludes a file from discovery.
            if (!has_plugin_suffix(name) || name.startsWith(QLatin1Char('_'))) continue;
            const QString path = QDir(src.folder).filePath(name);
            auto manifest = _read_manifest(path);
            if (!manifest) continue;
            // This comes before the id is recorded, so a developer-only copy that is skipped does
            // not block another file with the same id.
            if (manifest->dev_only && !developer_mode) continue;
            if (!seen.insert(manifest->id).second) continue;
            out.push_back(DiscoveredPlugin{std::move(*manifest), path, src.user_installed,
                                           src.builtin});
        }
    }
    return out;
}

// Answers from the stored setting, not from what is loaded, so it can differ from the current
// snapshot until the next reload. An unknown id counts as enabled.
bool PluginManager::is_enabled(const std::string &plugin_id) const {
    return read_disabled().count(plugin_id) == 0;
}

// Rewrites the whole stored list. Call reload() afterwards to apply it. A failed write is logged
// and not reported to the caller.
void PluginManager::set_enabled(const std::string &plugin_id, bool enabled) {
    std::set<std::string> disabled = read_disabled();
    if (enabled) disabled.erase(plugin_id);
    else disabled.insert(plugin_id);
    ojson list = ojson::array();
    for (const auto &id : disabled) list.push_back(id);  // std::set keeps them sorted

    QSettings s;
    s.setValue(QString::fromLatin1(KEY_DISABLED), QString::fromStdString(dump_json(list, -1)));
    // setValue() only changes the in-memory copy; sync() forces the write, so that status() below
    // reflects its outcome.
    s.sync();
    if (s.status() != QSettings::NoError) {
        const char *why = s.status() == QSettings::AccessError ? "settings are not writable"
                                                               : "settings file is malformed";
        qCWarning(lcPlugins, "Could not persist plugin enable state: %s", why);
    }
}

void PluginManager::load_all() {
    std::lock_guard<std::mutex> lock(load_mutex_);
    load_all_locked();
}

// Registers everything again from scratch. Code already in the process is not swapped for a newer
// file at the same path, which is what has_loaded_code() lets callers detect.
void PluginManager::reload() { load_all(); }

// The caller must hold load_mutex_. The new registry is built aside, so readers keep using the
// previous snapshot until the store at the end.
void PluginManager::load_all_locked() {
    auto reg = std::make_shared<PluginRegistry>();
    const std::set<std::string> disabled = read_disabled();
    for (DiscoveredPlugin &found : discover()) {
        LoadedPluginInfo info;
        info.manifest = found.manifest;
        info.path = found.path;
        info.user_installed = found.user_installed;
        info.builtin = found.builtin;
        info.enabled = disabled.count(found.manifest.id) == 0;
        const std::string &id = found.manifest.id;

        // Checked before any of the plugin's code is loaded. If this build supports v2, a manifest
        // asking for v3 is recorded with an error, while v1 and v2 go on to load.
        if (info.enabled && found.manifest.api_version > PLUGIN_API_VERSION) {
            info.error = "Requires plugin API v" + std::to_string(found.manifest.api_version) +
                         "; this build supports v" + std::to_string(PLUGIN_API_VERSION) + ".";
            qCWarning(lcPlugins, "Skipping '%s': %s", id.c_str(), info.error.c_str());
        } else if (info.enabled) {
            // A fresh context for each plugin: if registration fails halfway, what it had already
            // added is dropped with the context and never reaches the registry.
            PluginContext ctx(found.manifest);
            bool code_loaded = false;
            info.error = load_and_register(found.path, ctx, &code_loaded);
            // Recorded even when registration failed, since the library is in the process by then.
            // The separate mutex lets has_loaded_code() answer without waiting for a whole load.
            if (code_loaded) {
                std::lock_guard<std::mutex> paths_lock(loaded_paths_mutex_);
                loaded_paths_.insert(QDir::cleanPath(QFileInfo(found.path).absoluteFilePath()));
            }
            if (!info.error.empty()) {
                qCCritical(lcPlugins, "Failed to load plugin '%s': %s", id.c_str(),
                           info.error.c_str());
            } else {
                info.loaded = true;
                auto append = [](auto &to, const auto &from) {
                    to.insert(to.end(), from.begin(), from.end());
                };
                append(reg->download_sources, ctx.download_sources());
                append(reg->lyrics_providers, ctx.lyrics_providers());
                append(reg->settings_pages, ctx.settings_pages());
                append(reg->rig_panels, ctx.rig_panels());
                append(reg->export_targets, ctx.export_targets());
                // These two are keyed maps, unlike the appended lists: when two plugins declare
                // the same feature or profile id, the one discovered later replaces the earlier
                // entry.
                for (const Feature &f : ctx.features()) reg->features[f.id] = id;
                for (const DeviceIntegration &d : ctx.device_integrations())
                    reg->device_integrations[d.profile_id] = d;
                info.provides = ctx.provides();
            }
        }
        // Added whatever the outcome, so disabled and failed plugins appear in the list with their
        // state.
        reg->plugins.push_back(std::move(info));
    }
    qCInfo(lcPlugins,
           "Plugins loaded: %zu source(s), %zu lyrics provider(s), %zu settings page(s)",
           reg->download_sources.size(), reg->lyrics_providers.size(),
           reg->settings_pages.size());
    registry_.store(std::move(reg));
}

// The first check avoids the lock once a load has finished. A load that found no plugins still
// stores a non-null registry, so it is not repeated on each call.
std::shared_ptr<const PluginRegistry> PluginManager::ensure_loaded() {
    if (auto reg = registry_.load()) return reg;
    std::lock_guard<std::mutex> lock(load_mutex_);
    if (auto reg = registry_.load()) return reg;  // another thread finished the first pass
    load_all_locked();
    return registry_.load();
}

// Paths are made absolute and cleaned exactly as when recorded, so "/p/./a.so" matches "/p/a.so".
// Symbolic links are not resolved. Entries are not removed, so the answer stays true after the
// file is replaced or deleted.
bool PluginManager::has_loaded_code(const QString &path) const {
    std::lock_guard<std::mutex> lock(loaded_paths_mutex_);
    return loaded_paths_.count(QDir::cleanPath(QFileInfo(path).absoluteFilePath())) > 0;
}

std::shared_ptr<const PluginRegistry> PluginManager::snapshot() { return ensure_loaded(); }

// Never starts a load; null until the first one has finished.
std::shared_ptr<const PluginRegistry> PluginManager::current_snapshot() const {
    return registry_.load();
}

// Returns a copy of the list, whose shared pointers keep the sources alive even if a reload
// replaces the registry meanwhile.
std::vector<std::shared_ptr<DownloadSource>> PluginManager::get_download_sources() {
    return ensure_loaded()->download_sources;
}

std::shared_ptr<LyricsProvider> PluginManager::get_lyrics_provider() {
    // Holding the snapshot in a local keeps the list valid during the loop if another thread
    // reloads.
    const auto reg = ensure_loaded();
    // The first available provider in load order wins, so one from the user folder comes before a
    // built-in one. A provider that throws counts as unavailable, and null means none is usable.
    // Availability is asked anew on each call.
    for (const auto &provider : reg->lyrics_providers) {
        try {
            if (provider->is_available()) return provider;
        } catch (const std::exception &e) {
            qCDebug(lcPlugins, "Lyrics provider '%s' availability check failed: %s",
                    provider->id.c_str(), e.what());
        } catch (...) {
            qCDebug(lcPlugins, "Lyrics provider '%s' availability check failed",
                    provider->id.c_str());
        }
    }
    return nullptr;
}

std::vector<SettingsPage> PluginManager::get_settings_pages() {
    return ensure_loaded()->settings_pages;
}

std::vector<RigPanel> PluginManager::get_rig_panels() { return ensure_loaded()->rig_panels; }

std::vector<std::shared_ptr<ExportTarget>> PluginManager::get_export_targets() {
    return ensure_loaded()->export_targets;
}

std::optional<DeviceIntegration> PluginManager::get_device_integration(
    const std::string &profile_id) {
    const auto reg = ensure_loaded();
    auto it = reg->device_integrations.find(profile_id);
    if (it == reg->device_integrations.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, DeviceIntegration> PluginManager::get_device_integrations() {
    return ensure_loaded()->device_integrations;
}

// True only if a plugin that loaded successfully declared the feature; disabled or failed plugins
// contribute nothing.
bool PluginManager::is_feature_enabled(const std::string &feature_id) {
    return ensure_loaded()->features.count(feature_id) > 0;
}

bool PluginManager::is_plugin_active(const std::string &plugin_id) {
    const auto reg = ensure_loaded();
    return std::any_of(reg->plugins.begin(), reg->plugins.end(), [&](const LoadedPluginInfo &p) {
        return p.manifest.id == plugin_id && p.loaded && p.error.empty();
    });
}

std::vector<LoadedPluginInfo> PluginManager::installed_plugins() {
    return ensure_loaded()->plugins;
}

// ---- process-wide ------------------------------------------------------------

namespace {

// The process manager's records of its last load, for support reports; never
// starts a load.
QStringList plugin_records() {
    // The name falls back to the id when the manifest has none, and a disabled plugin is listed
    // like "Tuner (disabled)".
    QStringList list;
    const auto registry = get_plugin_manager().current_snapshot();
    if (!registry) return list;
    for (const LoadedPluginInfo &p : registry->plugins) {
        QString name = QString::fromStdString(p.manifest.name.empty() ? p.manifest.id : p.manifest.name);
        if (!p.enabled) name += QStringLiteral(" (disabled)");
        list << name;
    }
    return list;
}

// The static initializer runs once even with several threads, so the report source is registered a
// single time. The service is never deleted, which keeps it usable during static destruction at
// exit.
Service<PluginManager> &plugin_managers() {
    static auto *s = [] {
        set_plugin_source(plugin_records);
        return new Service<PluginManager>([] { return std::make_shared<PluginManager>(); });
    }();
    return *s;
}
} // namespace

// The reference carries no ownership, so do not keep it across a call to set_plugin_manager().
PluginManager &get_plugin_manager() { return *plugin_managers().get(); }

void set_plugin_manager(std::unique_ptr<PluginManager> manager) {
    plugin_managers().replace(std::shared_ptr<PluginManager>(std::move(manager)));
}

// Any exception, including one from the load this may trigger, reads as the feature being off, so
// callers need no handling of their own. get_device_integration() below does the same with an
// empty result.
bool is_feature_enabled(const std::string &feature_id) {
    try {
        return get_plugin_manager().is_feature_enabled(feature_id);
    } catch (...) {
        return false;
    }
}

std::optional<DeviceIntegration> get_device_integration(const std::string &profile_id) {
    try {
        return get_plugin_manager().get_device_integration(profile_id);
    } catch (...) {
        return std::nullopt;
    }
}

// The values are positional and must follow the field order of PluginFolders: user, built-in,
// bundled.
PluginFolders default_plugin_folders() {
    return {get_plugins_dir(), get_builtin_plugins_dir(), get_bundled_plugins_dir()};
}

} // namespace qv
