#pragma once
// Rig records (editable library and board mirror) and the rig-side MIDI
// conventions of guitar processors such as the HeadRush.
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

inline constexpr int DEFAULT_MIDI_CHANNEL_INDEX = 6;  // MIDI channel 7

struct RigSound {
    QString name;
    std::optional<int> cc;  // absent: the device profile's default for the slot
    int cc_on = 127;
    int cc_off = 0;

    ojson to_dict() const;
    static RigSound from_dict(const ojson &d);
    bool operator==(const RigSound &) const = default;
};

struct Rig {
    int program_number = 0;  // board number, 1-based
    QString name;
    std::vector<RigSound> sounds;  // index i is pedal slot i + 1
    std::optional<int> channel;    // 1-based override
    QString device_id = QStringLiteral("headrush");

    int program_change() const { return program_number > 1 ? program_number - 1 : 0; }
    std::optional<RigSound> sound_for_slot(int slot) const;

    ojson to_dict() const;
    // Absent when "program_number" is missing or not a number.
    static std::optional<Rig> from_dict(const ojson &d);
    bool operator==(const Rig &) const = default;
};

struct SongRigMapping {
    QString song_name;
    int program_number = 0;
    bool operator==(const SongRigMapping &) const = default;
};

struct BlockToggle {
    int slot = 0;  // 1-based chain position
    QString name;
    int cc = 0;

    QString label() const;
    ojson to_dict() const;
    static BlockToggle from_dict(const ojson &d);
    bool operator==(const BlockToggle &) const = default;
};

// Block on/off states as a JSON object keyed by slot number ({"3": true}); on
// reading, keys that are not numbers are skipped and unreadable values are off.
ojson block_states_to_json(const std::map<int, bool> &states);
std::map<int, bool> block_states_from_json(const ojson &v);

struct Scene {
    QString name;
    QString kind = QStringLiteral("smart");  // "smart" or "native"
    std::map<int, bool> block_states;
    std::optional<int> footswitch;
    std::optional<int> cc;

    ojson to_dict() const;
    static Scene from_dict(const ojson &d);
    bool operator==(const Scene &) const = default;
};

struct FootswitchAssign {
    int number = 0;
    QString label;
    std::optional<int> cc;  // absent or 0: the profile's footswitch controller
    QString mode = QStringLiteral("momentary");  // momentary, toggle, on, off
    QString scene;

    ojson to_dict() const;
    static FootswitchAssign from_dict(const ojson &d);
    bool operator==(const FootswitchAssign &) const = default;
};

struct BoardRig {
    QString rig_id;
    QString name;
    std::optional<int> color;
    std::optional<int> program_number;  // 1-based, absent until assigned
    std::vector<BlockToggle> blocks;
    QString source = QStringLiteral("board");
    QString synced_at;
    bool blocks_synced = false;
    bool dirty = false;
    int sort_order = 0;

    bool has_pc() const { return program_number.has_value(); }
    std::optional<int> program_change() const;

    ojson to_dict() const;
    // Absent when "rig_id" is missing.
    static std::optional<BoardRig> from_dict(const ojson &d);
    bool operator==(const BoardRig &) const = default;
};

// A song's rig: a library rig or a board rig.
using AnyRig = std::variant<Rig, BoardRig>;

// Rig-side device profile: how a device is addressed by rig MIDI.
class MidiDeviceProfile {
public:
    virtual ~MidiDeviceProfile() = default;
    virtual QString id() const = 0;
    virtual QString name() const = 0;
    virtual int default_channel() const { return 1; }
    virtual int max_sounds() const { return 4; }
    virtual int default_cc_for_slot(int slot) const = 0;
    // Devices without block toggles or footswitch controllers give absent.
    virtual std::optional<int> block_toggle_cc(int /*block*/) const { return std::nullopt; }
    virtual std::optional<int> footswitch_cc(int /*number*/) const { return std::nullopt; }

    // 0-based channel of a rig: its own channel when set and not 0, else the default.
    int channel_index(const Rig *rig) const;
};

class HeadRushProfile final : public MidiDeviceProfile {
public:
    static constexpr int MAX_BLOCKS = 14;
    static constexpr int BLOCK_TOGGLE_CC_BASE = 74;
    static constexpr int FOOTSWITCH_CC_BASE = 48;
    static constexpr int MAX_FOOTSWITCHES = 8;
    static const std::vector<int> &assignable_footswitches();

    QString id() const override { return QStringLiteral("headrush"); }
    QString name() const override { return QStringLiteral("HeadRush"); }
    int max_blocks() const { return MAX_BLOCKS; }
    int max_footswitches() const { return MAX_FOOTSWITCHES; }
    int default_cc_for_slot(int slot) const override { return 55 + slot; }
    std::optional<int> block_toggle_cc(int block) const override {
        return BLOCK_TOGGLE_CC_BASE + block;
    }
    std::optional<int> footswitch_cc(int number) const override {
        return FOOTSWITCH_CC_BASE + number;
    }
};

// Registered profile for the id; an unknown id gives the HeadRush profile.
std::shared_ptr<const MidiDeviceProfile> get_device_profile(const QString &device_id);
// Adds a profile or replaces the one with the same id (device plugins).
void register_device_profile(std::shared_ptr<const MidiDeviceProfile> profile);

// 0-based program to send: the rig's program change when a rig is given
// (a board rig without a number falls back too), else max(0, fallback_pc).
int resolve_program(const std::optional<AnyRig> &rig, int fallback_pc);
// 0-based channel: the rig's channel override when set and not 0, else default_index.
int resolve_channel_index(const std::optional<AnyRig> &rig,
                          int default_index = DEFAULT_MIDI_CHANNEL_INDEX);

struct PedalCc {
    int cc = 0;
    int on = 127;
    int off = 0;
    bool operator==(const PedalCc &) const = default;
};
// Controller and values for a 1-based pedal slot.
PedalCc resolve_pedal_cc(const Rig *rig, int slot, const MidiDeviceProfile &profile);

// Anything that delivers rigs (the board's remote source, plugins).
class RigSource {
public:
    using Progress = std::function<void(int percent, const QString &message)>;
    virtual ~RigSource() = default;
    virtual QString id() const = 0;
    virtual QString name() const = 0;
    virtual Result<std::pair<std::vector<Rig>, std::vector<SongRigMapping>>> fetch(
        const Progress &on_progress) = 0;
};

} // namespace qv
