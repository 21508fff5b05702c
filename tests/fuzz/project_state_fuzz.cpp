// libFuzzer entry for a song folder's project state file.
#include "core/store/state_manager.h"
#include "fuzz_support.h"

using namespace qv;

// Writes the input as the working state file of one reused song folder and loads it: a refusal
// must carry an error text, and a loaded song must survive being built into a state dictionary and
// dumped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QString dir = QFileInfo(fuzz::home_path(QStringLiteral("song/x"))).absolutePath();
    fuzz::write_file(StateManager::working_path(dir), fuzz::bytes_of(data, size));
    QString error;
    const auto loaded = StateManager::load_project_state(dir, false, &error);
    if (!loaded) {
        fuzz::require(!error.isEmpty());
        return 0;
    }
    (void)dump_json_bytes(StateManager::build_state_dict(loaded->song, loaded->padding_ms));
    return 0;
}
