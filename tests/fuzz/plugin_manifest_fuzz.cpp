// libFuzzer entry for plugin manifests: a manifest read from any table reads
// back the same from its own form.
#include "core/plugins/plugin_manifest.h"
#include "fuzz_support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto table = parse_json(fuzz::bytes_of(data, size));
    if (!table) return 0;
    QString error;
    const auto m = manifest_from_table(*table, &error);
    if (!m) return 0;
    const auto again = manifest_from_table(manifest_to_dict(*m));
    fuzz::require(again && again->id == m->id && again->version == m->version);
    return 0;
}
