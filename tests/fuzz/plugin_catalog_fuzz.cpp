// libFuzzer entry for the plugin and device catalog as the network hands it over.
#include "core/plugins/plugin_installer.h"
#include "fuzz_support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)fuzz::home();
    fuzz::scripted_http().body = fuzz::bytes_of(data, size);
    const QString url = QStringLiteral("http://127.0.0.1:9/index.json");
    if (const auto plugins = plugin_installer::fetch_index(url, {}))
        for (const auto &p : *plugins) fuzz::require(!p.manifest.id.empty() && !p.file.isEmpty());
    if (const auto devices = plugin_installer::fetch_device_index(url))
        for (const auto &d : *devices) fuzz::require(!d.id.isEmpty());
    return 0;
}
