#pragma once
// The host side of the context handed to a plugin's register function: it
// collects what the plugin registers, and the manager copies that into its
// registries only when register returned normally.
#include "core/plugins/plugin_api.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <functional>
#include <memory>

namespace qv {

// What the program provides to the plugin of one id (see host_parts); the
// provider is called at each register. Set at start-up, before plugins load.
using HostPartsProvider = std::function<IPluginContext::HostParts()>;
void set_host_parts_provider(const std::string &plugin_id, HostPartsProvider provider);

class PluginContext final : public IPluginContext {
public:
    explicit PluginContext(PluginManifest manifest);
    ~PluginContext() override;
    PluginContext(const PluginContext &) = delete;
    PluginContext &operator=(const PluginContext &) = delete;

    const PluginManifest &manifest() const override { return manifest_; }
    void log(PluginLogLevel level, const std::string &message) override;

    void add_download_source(std::shared_ptr<DownloadSource> source) override;
    void add_lyrics_provider(std::shared_ptr<LyricsProvider> provider) override;
    void add_feature(const std::string &id, const std::string &name = {},
                     const std::string &description = {}) override;
    void add_export_target(std::shared_ptr<ExportTarget> target) override;
    void add_device_integration(const std::string &profile_id,
                                const std::vector<std::string> &marker_types = {},
                                bool lock_profile = true, const std::string &mode_label = {},
                                const std::string &sidebar_section = {}) override;
    void add_settings_page(const std::string &title, WidgetFactory factory) override;
    void add_rig_panel(const std::string &title, WidgetFactory factory) override;
    std::shared_ptr<PluginSettings> get_qsettings() override;
    HostParts host_parts() override;

    const std::vector<std::shared_ptr<DownloadSource>> &download_sources() const { return sources_; }
    const std::vector<std::shared_ptr<LyricsProvider>> &lyrics_providers() const { return lyrics_; }
    const std::vector<Feature> &features() const { return features_; }
    const std::vector<std::shared_ptr<ExportTarget>> &export_targets() const { return targets_; }
    const std::vector<DeviceIntegration> &device_integrations() const { return devices_; }
    const std::vector<SettingsPage> &settings_pages() const { return pages_; }
    const std::vector<RigPanel> &rig_panels() const { return panels_; }

    // "download", "lyrics", "feature", "settings", "rig" for what it holds.
    std::vector<std::string> provides() const;

private:
    PluginManifest manifest_;
    QByteArray logger_name_;  // must outlive the category, which keeps the pointer
    std::unique_ptr<QLoggingCategory> category_;
    std::vector<std::shared_ptr<DownloadSource>> sources_;
    std::vector<std::shared_ptr<LyricsProvider>> lyrics_;
    std::vector<Feature> features_;
    std::vector<std::shared_ptr<ExportTarget>> targets_;
    std::vector<DeviceIntegration> devices_;
    std::vector<SettingsPage> pages_;
    std::vector<RigPanel> panels_;
};

} // namespace qv
