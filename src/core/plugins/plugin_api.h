#pragma once
// The contract between the host and a plugin. A plugin is a Qt plugin (a
// shared library with Q_PLUGIN_METADATA whose JSON file is the manifest) that
// exports the C-linkage entry point declared by QUIVOLT_PLUGIN_REGISTER. The
// types here carry no Qt, and everything a plugin calls on them is inline or
// virtual, so a plugin links nothing of the host. Widgets cross the contract
// only as opaque factories; the GUI casts their results.
#include "core/plugins/export_target.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// The contract version this host offers.
inline constexpr int PLUGIN_API_VERSION = 1;

struct PluginManifest {
    std::string id;
    std::string name;
    std::string version = "0.0.0";
    int api_version = 1;
    std::string description;
    std::string author;
    std::string homepage;
    std::string legal_notice;
    std::vector<std::string> requires_;  // outside packages the plugin needs (informational)
    bool dev_only = false;
    std::string category;  // "device" marks a device-integration plugin
};

struct Feature {
    std::string id;
    std::string name;
    std::string description;
};

struct DeviceIntegration {
    std::string profile_id;
    std::string plugin_id;
    std::vector<std::string> marker_types;
    bool lock_profile = true;
    std::string mode_label;
    std::string sidebar_section;
};

struct SongInfo {
    std::string title;
    std::string url;
    std::string artist;
    std::string id;
    std::string source;
    std::vector<std::string> stem_urls;
    bool renamed_by_user = false;
};

struct DownloadOptions {
    bool count_in = true;
    int transpose = 0;
};

struct GeniusSection {
    std::string name;
    int start_line_index = 0;
};

struct GeniusResult {
    std::string title;
    std::string artist;
    std::optional<std::string> album;
    std::string lyrics;
    std::vector<GeniusSection> sections;
    std::string url;
};

// An opaque widget factory: called on the GUI thread with the parent widget
// (a QWidget*) and returns the new QWidget* it built, parented to it.
using WidgetFactory = std::function<void *(void *parent)>;

struct SettingsPage {
    std::string title;
    WidgetFactory factory;
};

struct RigPanel {
    std::string title;
    WidgetFactory factory;
};

// A modal picker of songs offered by a source without a library.
class SongPicker {
public:
    virtual ~SongPicker() = default;
    virtual int exec() = 0;  // non-zero when accepted
    virtual std::vector<SongInfo> selected_songs() const = 0;
};

// Handed out by a source whose site may ask the user to prove they are
// human. The hooks may be called from any thread (the host carries them over
// to its own); user_confirmed is the host's word that the user finished the
// check in the visible browser.
class VerificationCoordinator {
public:
    using PauseFn = std::function<void(const std::string &label)>;
    using ResumeFn = std::function<void()>;

    virtual ~VerificationCoordinator() = default;
    virtual void set_on_pause(PauseFn fn) = 0;
    virtual void set_on_resume(ResumeFn fn) = 0;
    virtual void user_confirmed() = 0;
};

struct LibraryResult {
    std::vector<SongInfo> songs;
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};

struct DownloadResult {
    std::string message;  // status message on success
    std::string error;    // text fit for the user on failure
    bool ok() const { return error.empty(); }
};

class DownloadSource {
public:
    using ProgressFn = std::function<void(double percent, const std::string &text)>;
    using StatusFn = std::function<void(const std::string &text)>;
    using StemProgressFn =
        std::function<void(int current, int total, const std::string &stem_name)>;
    // stems (each a map with "name"), song folder, cleaned title, artist, the
    // map form of the sanitised title/artist record.
    using StemsFoundFn = std::function<void(
        const std::vector<std::map<std::string, std::string>> &stems, const std::string &folder,
        const std::string &title, const std::string &artist,
        const nlohmann::ordered_json &sanitized)>;
    using StemSavedFn = std::function<void(const std::string &stem_name, const std::string &path,
                                           const std::string &role)>;
    // A stem the download goes on without, and why, in words fit for the user.
    using StemFailedFn = std::function<void(const std::string &stem_name, const std::string &error)>;

    struct Hooks {
        StatusFn status;
        StemProgressFn stem_progress;
        StemsFoundFn stems_found;
        StemSavedFn stem_saved;
        // Last, so a plugin built before it reads the others where they were.
        StemFailedFn stem_failed;
    };

    virtual ~DownloadSource() = default;

    std::string id;
    std::string display_name;
    bool supports_library = false;
    std::string picker_label;

    // (ok, message telling the user what to do when not ok).
    virtual std::pair<bool, std::string> is_configured() const { return {true, {}}; }
    virtual LibraryResult fetch_library(const ProgressFn &progress = {}) {
        (void)progress;
        return {{}, id + " does not support a browsable library"};
    }
    virtual DownloadResult download_song(const SongInfo &song, const std::string &dest_dir,
                                         const DownloadOptions &options,
                                         const Hooks &hooks = {}) = 0;
    virtual std::unique_ptr<SongPicker> create_picker(void *parent = nullptr) {
        (void)parent;
        return nullptr;
    }
    virtual std::shared_ptr<VerificationCoordinator> get_verification_coordinator() {
        return nullptr;
    }
};

class LyricsProvider {
public:
    virtual ~LyricsProvider() = default;

    std::string id;
    std::string display_name;

    virtual bool is_available() = 0;
    virtual bool is_enabled() = 0;
    // (result or nothing, error text or nothing); the argument is the map form
    // of the song's sanitised title/artist record.
    virtual std::pair<std::optional<GeniusResult>, std::optional<std::string>> fetch_sections(
        const nlohmann::ordered_json &sanitized) = 0;
};

// The program's shared settings store as a plugin sees it (string values).
class PluginSettings {
public:
    virtual ~PluginSettings() = default;
    virtual std::optional<std::string> value(const std::string &key) const = 0;
    virtual bool set_value(const std::string &key, const std::string &value) = 0;
    virtual bool remove(const std::string &key) = 0;
};

enum class PluginLogLevel { Debug, Info, Warning, Error };

// What a plugin's register function receives; one per loaded plugin.
class IPluginContext {
public:
    virtual ~IPluginContext() = default;

    virtual const PluginManifest &manifest() const = 0;
    // Logs under the plugin's logger "plugin." + id.
    virtual void log(PluginLogLevel level, const std::string &message) = 0;

    virtual void add_download_source(std::shared_ptr<DownloadSource> source) = 0;
    virtual void add_lyrics_provider(std::shared_ptr<LyricsProvider> provider) = 0;
    virtual void add_feature(const std::string &id, const std::string &name = {},
                             const std::string &description = {}) = 0;
    virtual void add_export_target(std::shared_ptr<ExportTarget> target) = 0;
    virtual void add_device_integration(const std::string &profile_id,
                                        const std::vector<std::string> &marker_types = {},
                                        bool lock_profile = true,
                                        const std::string &mode_label = {},
                                        const std::string &sidebar_section = {}) = 0;
    virtual void add_settings_page(const std::string &title, WidgetFactory factory) = 0;
    virtual void add_rig_panel(const std::string &title, WidgetFactory factory) = 0;

    // The shared settings store, or null when it cannot be opened.
    virtual std::shared_ptr<PluginSettings> get_qsettings() = 0;
    // "plugin." + id + "." + name.
    std::string skey(const std::string &name) const {
        return "plugin." + manifest().id + "." + name;
    }

    // What the program itself provides for this plugin to register: a plugin
    // that packages a part of the program (whose code other parts of the
    // program call directly) asks here. Either member may be empty. Kept
    // last, so plugins built before it keep working.
    struct HostParts {
        std::shared_ptr<DownloadSource> download_source;
        WidgetFactory settings_page;
    };
    virtual HostParts host_parts() { return {}; }
};

// Name of the entry point the host resolves in a loaded plugin library.
inline constexpr const char *PLUGIN_REGISTER_SYMBOL = "quivolt_plugin_register";
using PluginRegisterFn = void (*)(IPluginContext &ctx);

} // namespace qv

// The interface id of every plugin's Q_PLUGIN_METADATA; a Qt plugin with
// another id is not one of ours.
#define QUIVOLT_PLUGIN_IID "org.quivolt.Plugin/1"

#if defined(_WIN32)
#define QUIVOLT_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QUIVOLT_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

// A plugin defines its entry point with:
//   QUIVOLT_PLUGIN_REGISTER(ctx) { ctx.add_feature("pedals"); }
// Throwing from it fails the plugin; nothing it registered is kept.
#define QUIVOLT_PLUGIN_REGISTER(ctx) \
    extern "C" QUIVOLT_PLUGIN_EXPORT void quivolt_plugin_register(::qv::IPluginContext &ctx)
