/*
 * Keeps what one plugin registers in per-kind lists, and gives that plugin its logger, the shared
 * settings store and the parts the host provides. The add_ methods append to the lists and log
 * through the plugin's own category; provides sums up part of what was collected. The lists belong
 * to one context and have no lock, while the table of host-part providers is shared by the process
 * and guarded by a mutex. A provider must be set before the plugin calls host_parts, or the plugin
 * gets empty parts.
 */
#include "core/plugins/plugin_context.h"

#include <map>
#include <mutex>

#include <QSettings>

namespace qv {

namespace {

// Holds no state: each call opens its own QSettings on the application's default store, so
// instances can be created freely and see the same values.
class QtPluginSettings final : public PluginSettings {
public:
    std::optional<std::string> value(const std::string &key) const override {
        QSettings s;
        const QString k = QString::fromStdString(key);
        // Asking contains first tells a missing key (nullopt) from one stored with an empty text.
        if (!s.contains(k)) return std::nullopt;
        return s.value(k).toString().toStdString();
    }
    bool set_value(const std::string &key, const std::string &value) override {
        QSettings s;
        s.setValue(QString::fromStdString(key), QString::fromStdString(value));
        // sync writes the change out now, so that status reports a failed write to the caller
        // instead of leaving it unnoticed until later.
        s.sync();
        return s.status() == QSettings::NoError;
    }
    bool remove(const std::string &key) override {
        QSettings s;
        s.remove(QString::fromStdString(key));
        s.sync();
        return s.status() == QSettings::NoError;
    }
};

} // namespace

// The initialisers read manifest_.id, not the parameter, which has been moved from by then. They
// rely on the declaration order in the class: manifest, logger name, category.
PluginContext::PluginContext(PluginManifest manifest)
    : manifest_(std::move(manifest)),
      logger_name_(QByteArray("plugin.") + QByteArray::fromStdString(manifest_.id)),
      category_(std::make_unique<QLoggingCategory>(logger_name_.constData())) {}

PluginContext::~PluginContext() = default;

void PluginContext::log(PluginLogLevel level, const std::string &message) {
    const QLoggingCategory &cat = *category_;
    const char *text = message.c_str();
    switch (level) {
    // The text goes through "%s", so a percent sign in a plugin's message is printed and not taken
    // as a format.
    case PluginLogLevel::Debug: qCDebug(cat, "%s", text); break;
    case PluginLogLevel::Info: qCInfo(cat, "%s", text); break;
    case PluginLogLevel::Warning: qCWarning(cat, "%s", text); break;
    case PluginLogLevel::Error: qCCritical(cat, "%s", text); break;
    }
}

void PluginContext::add_download_source(std::shared_ptr<DownloadSource> source) {
    if (!source) return;
    // A source without an id takes the plugin's; this writes into the shared object, so the plugin
    // sees the new id too.
    if (source->id.empty()) source->id = manifest_.id;
    // Logged before the push, because the move leaves source null.
    log(PluginLogLevel::Info, "registered download source '" + source->id + "'");
    sources_.push_back(std::move(source));
}

void PluginContext::add_lyrics_provider(std::shared_ptr<LyricsProvider> provider) {
    if (!provider) return;
    if (provider->id.empty()) provider->id = manifest_.id;
    log(PluginLogLevel::Info, "registered lyrics provider '" + provider->id + "'");
    lyrics_.push_back(std::move(provider));
}

void PluginContext::add_feature(const std::string &id, const std::string &name,
                                const std::string &description) {
    features_.push_back(Feature{id, name.empty() ? id : name, description});
    log(PluginLogLevel::Info, "registered feature '" + id + "'");
}

void PluginContext::add_export_target(std::shared_ptr<ExportTarget> target) {
    if (!target) return;
    // Read before the move for the same reason; an empty id is logged as '?' and the target is
    // still kept.
    const std::string id = target->id();
    targets_.push_back(std::move(target));
    log(PluginLogLevel::Info,
        "registered export target '" + (id.empty() ? std::string(1, '?') : id) + "'");
}

void PluginContext::add_device_integration(const std::string &profile_id,
                                           const std::vector<std::string> &marker_types,
                                           bool lock_profile, const std::string &mode_label,
                                           const std::string &sidebar_section) {
    // The plugin id comes from the manifest, so a plugin cannot register an integration under
    // another plugin's id.
    devices_.push_back(DeviceIntegration{profile_id, manifest_.id, marker_types, lock_profile,
                                         mode_label, sidebar_section});
    log(PluginLogLevel::Info, "registered device integration for '" + profile_id + "'");
}

void PluginContext::add_settings_page(const std::string &title, WidgetFactory factory) {
    pages_.push_back(SettingsPage{title, std::move(factory)});
    log(PluginLogLevel::Info, "registered settings page '" + title + "'");
}

void PluginContext::add_rig_panel(const std::string &title, WidgetFactory factory) {
    panels_.push_back(RigPanel{title, std::move(factory)});
    log(PluginLogLevel::Info, "registered rig panel '" + title + "'");
}

std::shared_ptr<PluginSettings> PluginContext::get_qsettings() {
    QSettings probe;
    // Only an access error withholds the store; other states still yield one.
    if (probe.status() == QSettings::AccessError) return nullptr;
    return std::make_shared<QtPluginSettings>();
}

std::vector<std::string> PluginContext::provides() const {
    std::vector<std::string> out;
    if (!sources_.empty()) out.push_back("download");
    if (!lyrics_.empty()) out.push_back("lyrics");
    if (!features_.empty()) out.push_back("feature");
    if (!pages_.empty()) out.push_back("settings");
    if (!panels_.empty()) out.push_back("rig");
    return out;
}

namespace {
// A function-local static is built on first use, so a provider can be set during static
// initialisation too.
std::mutex &host_parts_lock() {
    static std::mutex m;
    return m;
}
std::map<std::string, HostPartsProvider> &host_parts_providers() {
    static std::map<std::string, HostPartsProvider> m;
    return m;
}
} // namespace

// A second call for the same id replaces the provider, and an empty function removes it.
void set_host_parts_provider(const std::string &plugin_id, HostPartsProvider provider) {
    std::lock_guard lock(host_parts_lock());
    if (provider)
        host_parts_providers()[plugin_id] = std::move(provider);
    else
        host_parts_providers().erase(plugin_id);
}

IPluginContext::HostParts PluginContext::host_parts() {
    HostPartsProvider provider;
    {
        std::lock_guard lock(host_parts_lock());
        const auto it = host_parts_providers().find(manifest_.id);
        if (it == host_parts_providers().end()) return {};
        // Copied so that it can run after the lock is released: a provider that calls
        // set_host_parts_provider would otherwise block on the mutex.
        provider = it->second;
    }
    return provider();
}

} // namespace qv
