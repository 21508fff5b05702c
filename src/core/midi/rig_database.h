#pragma once
// SQLite store "rigs.db": the editable rig library with song mappings, the
// mirror of the board's rigs, and a key-value metadata table (which also holds
// the program's MIDI output settings). Every call opens its own connection and
// runs in one transaction, so objects are cheap and any thread may make one.
#include "core/midi/midi_paths.h"
#include "core/midi/rig.h"
#include "core/util/result.h"

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace qv {

// Outcome of a database call: the value, or the database's error text.
template <class T>
using DbResult = Result<T>;
using DbStatus = Status;

// What the MIDI builder needs of a board rig, read together.
struct RigMidiSetup {
    std::vector<Scene> scenes;
    std::map<int, bool> baseline;
    std::vector<FootswitchAssign> footswitches;
};

class RigDatabase {
public:
    static constexpr int BUSY_TIMEOUT_MS = 5000;

    // Creates the tables that are missing; `init_status()` tells whether that worked.
    explicit RigDatabase(QString db_path = get_default_path());
    static QString get_default_path();

    const QString &path() const { return path_; }
    const DbStatus &init_status() const { return init_; }

    // Library and mappings.
    DbStatus upsert_rig(const Rig &rig) const;
    DbStatus delete_rig(int program_number) const;
    DbResult<std::vector<Rig>> load_rigs() const;
    DbResult<std::optional<Rig>> get_rig(int program_number) const;
    DbResult<bool> has_rigs() const;
    DbStatus set_mapping(const QString &song_name, int program_number) const;
    DbResult<std::map<QString, int>> load_mappings() const;
    DbResult<std::optional<int>> program_for_song(const QString &song_name) const;
    // All or nothing: a duplicate board number leaves the tables as they were.
    DbStatus replace_all(const std::vector<Rig> &rigs,
                         const std::vector<SongRigMapping> &mappings) const;

    // Metadata.
    DbResult<std::optional<QString>> get_meta(const QString &key,
                                              std::optional<QString> def = std::nullopt) const;
    DbStatus set_meta(const QString &key, const QString &value) const;
    DbStatus set_meta(const QString &key, long long value) const;
    DbResult<std::vector<Scene>> get_rig_scenes(const QString &rig_id) const;
    DbStatus set_rig_scenes(const QString &rig_id, const std::vector<Scene> &scenes) const;
    DbResult<std::map<int, bool>> get_rig_baseline(const QString &rig_id) const;
    DbStatus set_rig_baseline(const QString &rig_id, const std::map<int, bool> &states) const;
    DbResult<std::vector<FootswitchAssign>> get_rig_footswitches(const QString &rig_id) const;
    DbStatus set_rig_footswitches(const QString &rig_id,
                                  const std::vector<FootswitchAssign> &switches) const;
    // Scenes, baseline and footswitches of a rig from one consistent read.
    DbResult<RigMidiSetup> get_rig_midi_setup(const QString &rig_id) const;
    // Folds native scenes into footswitch assignments; returns how many there were.
    DbResult<int> migrate_native_scenes_to_footswitches(const QString &rig_id) const;

    // Board rigs.
    DbStatus upsert_board_rig_meta(const BoardRig &rig) const;
    DbStatus upsert_board_rig(const BoardRig &rig) const;
    DbStatus set_board_rig_blocks(const QString &rig_id, const std::vector<BlockToggle> &blocks,
                                  std::optional<int> program_number = std::nullopt,
                                  bool dirty = false) const;
    DbStatus set_board_rig_pc(const QString &rig_id, std::optional<int> program_number,
                              bool dirty = false) const;
    DbStatus mark_board_rig_dirty(const QString &rig_id, bool dirty = true) const;
    DbResult<std::vector<BoardRig>> load_board_rigs() const;
    DbResult<std::optional<BoardRig>> get_board_rig(const QString &rig_id) const;
    DbResult<bool> has_board_rigs() const;
    DbResult<std::vector<BoardRig>> pending_board_pushes() const;
    DbResult<int> prune_board_rigs(const std::vector<QString> &keep_ids) const;
    DbResult<std::set<int>> assigned_pcs() const;
    DbResult<std::vector<int>> available_pcs(int max_pc = 128) const;

    // Copy of the database file beside it ("<path>.YYYYMMDD-HHMMSS.bak");
    // absent when there is no file or the copy failed.
    std::optional<QString> backup() const;

    // Local date-time with microseconds, ISO 8601.
    static QString now_stamp();

private:
    QString path_;
    DbStatus init_;
};

} // namespace qv
