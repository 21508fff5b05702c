// The Karaoke Version source as a plugin: the manifest says what it is, and
// register adds the download source and the settings page that the program
// provides (library repair and the verification banner call the same code
// directly, so it lives in the program).
#include "core/plugins/plugin_api.h"

#include <QObject>

class KaraokeVersionPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "kv.json")
};

QUIVOLT_PLUGIN_REGISTER(ctx) {
    const qv::IPluginContext::HostParts parts = ctx.host_parts();
    if (!parts.download_source) {
        ctx.log(qv::PluginLogLevel::Warning, "This program offers no Karaoke Version source.");
        return;
    }
    ctx.add_download_source(parts.download_source);
    if (parts.settings_page) ctx.add_settings_page("Karaoke Version", parts.settings_page);
}

#include "kv.moc"
