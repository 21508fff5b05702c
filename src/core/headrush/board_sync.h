#pragma once
// Mirrors a HeadRush board into the rig database (rig catalogue, each rig's
// block chain and board number, the board's MIDI settings, the block
// catalogue with categories, per-rig block baselines) and writes board
// numbers and block changes back to the board. A rig's chain exists on the
// board only while that rig is loaded, and a load takes seconds, so the
// mirror has three speeds: the catalogue (no loads), one rig, all rigs.
// Every call blocks; the loading ones are for worker threads (BoardJobs).
#include "core/headrush/board_loader.h"
#include "core/headrush/headrush_remote_client.h"
#include "core/midi/rig.h"
#include "core/midi/rig_database.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qv {

struct BoardSyncSettings {
    QString host = QString::fromLatin1(headrush::DEFAULT_HOST);
    QString device_id = QStringLiteral("headrush");
    double settle = 0.5;
    double load_timeout = 30.0;
    double poll_interval = 0.5;
    double inter_rig_pause = 0.3;  // between rigs of a sweep
    std::function<void(double seconds)> sleep;  // default: a real sleep
    std::shared_ptr<const Clock> clock;         // default: the app clock
    std::function<bool()> cancelled;            // ends waits early
};

struct ReconcileReport {
    bool connected = false;
    QStringList pushed;  // names of the rigs whose board number went to the board
};

class BoardSync {
public:
    using Progress = std::function<void(int percent, const QString &text)>;

    // Without a client, a new one for `settings.host` with the default time-out.
    explicit BoardSync(RigDatabase db, std::shared_ptr<HeadRushRemoteClient> client = nullptr,
                       BoardSyncSettings settings = {});

    HeadRushRemoteClient &client() { return *client_; }

    // Connection and catalogue.
    bool is_connected();
    Result<QStringList> module_catalog();
    Result<std::map<int, QString>> block_categories();
    Result<int> cache_catalog();
    Result<std::optional<int>> block_type_id(const QString &name);

    // Mirroring.
    Result<int> sync_catalog();
    ojson sync_midi_settings();  // an empty object when the board cannot be read
    Result<bool> sync_if_connected();
    Result<std::optional<BoardRig>> sync_rig(const QString &rig_id, bool restore = false,
                                             bool capture_states = true);
    Result<int> sync_all_blocks(const Progress &on_progress = {}, bool restore = true,
                                bool force = false, bool capture_states = true);

    // Board writes; each loads the rig first when another one is loaded.
    Status assign_pc(const QString &rig_id, int program_number);
    Status set_module_type(int slot, int type_id);
    Status save_loaded_rig();
    Result<std::optional<BoardRig>> edit_block(const QString &rig_id, int slot, int type_id,
                                               bool save = true);
    Result<std::optional<BoardRig>> apply_block_edits(const QString &rig_id,
                                                      const std::map<int, int> &changes,
                                                      bool save = true);
    Result<bool> set_block_params(const QString &block_name, const ojson &props, bool save = true);
    Result<QStringList> push_pending();
    Result<ReconcileReport> reconcile();

    // Block states.
    ojson read_block_params(const QString &block_name);  // empty object on failure
    Result<bool> ensure_loaded(const QString &rig_id);
    Result<std::map<int, bool>> read_block_states(const QString &rig_id);

    void close();

private:
    std::optional<QString> expected_name_for(const QString &rig_id);
    std::vector<BlockToggle> blocks_from_chain(const ojson &chain, const QStringList &catalog) const;
    Status write_capture_row(const QString &rig_id, const QString &name);
    Status store_captured_blocks(const QString &rig_id, const std::vector<BlockToggle> &blocks,
                                 std::optional<int> board_number);
    Result<bool> load_capture(const QString &rig_id, const QString &sr_id,
                              const std::optional<QString> &expected_name);
    Status capture_loaded(std::optional<ojson> rigs = std::nullopt);
    Result<std::map<int, bool>> capture_baseline_loaded(const QString &rig_id);
    Result<std::map<int, bool>> read_loaded_block_states();
    std::map<int, QString> categories_via_methods(const ojson &blocks, const QStringList &catalog);
    static std::map<int, QString> categories_from_board(const ojson &blocks,
                                                        const QStringList &catalog);

    RigDatabase db_;
    std::shared_ptr<HeadRushRemoteClient> client_;
    BoardSyncSettings settings_;
    std::shared_ptr<const MidiDeviceProfile> profile_;
    BoardLoader loader_;
    std::optional<QStringList> catalog_;
    std::optional<std::map<int, QString>> categories_;
};

// 1-based board number from "loadedProgMIDICC": absent unless an integer >= 0.
std::optional<int> board_number_from_prog_cc(const ojson &rigs);

} // namespace qv
