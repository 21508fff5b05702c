/*
 * Converts rigs, scenes, blocks and footswitches to and from JSON, keeps the process-wide registry
 * of device profiles, and works out which program, channel and controller to send. Reading is
 * lenient: most missing fields take a default, and a record is refused just where a rig lacks its
 * program number or a board rig its id. The resolvers then prefer what the rig states and fall
 * back to the caller's value or the device profile. Stored programs of board rigs and stored
 * channels count from 1, while resolved ones count from 0.
 */
#include "core/midi/rig.h"

#include "core/util/checked.h"

#include <QMutex>
#include <algorithm>

namespace qv {

namespace {

std::optional<int> opt_int(const ojson &d, const char *key) {
    // Absence is passed on rather than turned into 0, because 0 is a valid controller number and
    // the resolvers treat "none" differently.
    if (auto v = json_opt_int(d, key)) return saturate_cast<int>(*v);
    return std::nullopt;
}

} // namespace

// ---- records ---------------------------------------------------------------

ojson RigSound::to_dict() const {
    ojson d = ojson::object();
    d["name"] = to_json(name);
    d["cc"] = to_json(cc);
    d["cc_on"] = cc_on;
    d["cc_off"] = cc_off;
    return d;
}

RigSound RigSound::from_dict(const ojson &d) {
    RigSound s;
    s.name = json_str(d, "name");
    s.cc = opt_int(d, "cc");
    s.cc_on = saturate_cast<int>(json_int(d, "cc_on", 127));
    s.cc_off = saturate_cast<int>(json_int(d, "cc_off", 0));
    return s;
}

std::optional<RigSound> Rig::sound_for_slot(int slot) const {
    // Slots count from 1, so slot 1 is sounds[0]. With no sounds, every slot is absent.
    if (slot < 1 || slot > static_cast<int>(sounds.size())) return std::nullopt;
    return sounds[slot - 1];
}

ojson Rig::to_dict() const {
    ojson d = ojson::object();
    d["program_number"] = program_number;
    d["name"] = to_json(name);
    ojson list = ojson::array();
    // The order is data: a sound's position is its slot number, so reordering this list would move
    // sounds to other pedals.
    for (const auto &s : sounds) list.push_back(s.to_dict());
    d["sounds"] = list;
    d["channel"] = to_json(channel);
    d["device_id"] = to_json(device_id);
    return d;
}

std::optional<Rig> Rig::from_dict(const ojson &d) {
    const auto pn = opt_int(d, "program_number");
    // Without a program number the rig could not be selected on the device, so the whole record is
    // refused instead of defaulting to program 0.
    if (!pn) return std::nullopt;
    Rig r;
    r.program_number = *pn;
    r.name = json_str(d, "name");
    r.sounds = json_records<RigSound>(d, "sounds");
    r.channel = opt_int(d, "channel");
    r.device_id = json_str(d, "device_id", QStringLiteral("headrush"));
    return r;
}

QString BlockToggle::label() const {
    // The substitute is for display alone. The name itself stays empty, and to_dict() stores it
    // that way.
    return name.isEmpty() ? QStringLiteral("Block %1").arg(slot) : name;
}

ojson BlockToggle::to_dict() const {
    ojson d = ojson::object();
    d["slot"] = slot;
    d["name"] = to_json(name);
    d["cc"] = cc;
    return d;
}

BlockToggle BlockToggle::from_dict(const ojson &d) {
    BlockToggle b;
    b.slot = saturate_cast<int>(json_int(d, "slot"));
    b.name = json_str(d, "name");
    b.cc = saturate_cast<int>(json_int(d, "cc"));
    return b;
}

ojson block_states_to_json(const std::map<int, bool> &states) {
    ojson d = ojson::object();
    // JSON object keys are strings, so slot 3 switched on is stored as "3": true.
    for (const auto &[slot, on] : states) d[std::to_string(slot)] = on;
    return d;
}

std::map<int, bool> block_states_from_json(const ojson &v) {
    std::map<int, bool> out;
    if (!v.is_object()) return out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        bool ok = false;
        // A key that is not a whole number is skipped and the rest are still read. Keys such as
        // "3" and " 3 " name the same slot, and the one read later wins.
        const int slot = QString::fromStdString(it.key()).trimmed().toInt(&ok);
        // An unconvertible value counts as off, but the slot remains in the map, which differs
        // from a slot that was never listed.
        if (ok) out[slot] = json_as_bool(it.value()).value_or(false);
    }
    return out;
}

ojson Scene::to_dict() const {
    ojson d = ojson::object();
    d["name"] = to_json(name);
    d["kind"] = to_json(kind);
    d["block_states"] = block_states_to_json(block_states);
    d["footswitch"] = to_json(footswitch);
    d["cc"] = to_json(cc);
    return d;
}

Scene Scene::from_dict(const ojson &d) {
    Scene s;
    s.name = json_str(d, "name");
    s.kind = json_str(d, "kind", QStringLiteral("smart"));
    if (d.is_object())
        if (auto it = d.find("block_states"); it != d.end())
            s.block_states = block_states_from_json(*it);
    s.footswitch = opt_int(d, "footswitch");
    s.cc = opt_int(d, "cc");
    return s;
}

ojson FootswitchAssign::to_dict() const {
    ojson d = ojson::object();
    d["number"] = number;
    d["label"] = to_json(label);
    d["cc"] = to_json(cc);
    d["mode"] = to_json(mode);
    d["scene"] = to_json(scene);
    return d;
}

FootswitchAssign FootswitchAssign::from_dict(const ojson &d) {
    FootswitchAssign f;
    f.number = saturate_cast<int>(json_int(d, "number"));
    f.label = json_str(d, "label");
    f.cc = opt_int(d, "cc");
    f.mode = json_str(d, "mode", QStringLiteral("momentary"));
    f.scene = json_str(d, "scene");
    return f;
}

std::optional<int> BoardRig::program_change() const {
    if (!program_number) return std::nullopt;
    // The stored number counts from 1 and the wire from 0: 1 becomes 0 and 128 becomes 127. A
    // stored 0 also gives 0 instead of -1.
    return std::max(0, *program_number - 1);
}

ojson BoardRig::to_dict() const {
    ojson d = ojson::object();
    d["rig_id"] = to_json(rig_id);
    d["name"] = to_json(name);
    d["color"] = to_json(color);
    d["program_number"] = to_json(program_number);
    ojson list = ojson::array();
    for (const auto &b : blocks) list.push_back(b.to_dict());
    d["blocks"] = list;
    d["source"] = to_json(source);
    d["synced_at"] = to_json(synced_at);
    d["blocks_synced"] = blocks_synced;
    d["dirty"] = dirty;
    d["sort_order"] = sort_order;
    return d;
}

std::optional<BoardRig> BoardRig::from_dict(const ojson &d) {
    if (!d.is_object()) return std::nullopt;
    auto it = d.find("rig_id");
    // Any scalar id is accepted and converted to text below. Null, an object or an array cannot
    // identify a rig, so the record is refused.
    if (it == d.end() || it->is_null() || it->is_object() || it->is_array()) return std::nullopt;
    BoardRig r;
    r.rig_id = to_qstring(*it);
    r.name = json_str(d, "name");
    r.color = opt_int(d, "color");
    r.program_number = opt_int(d, "program_number");
    r.blocks = json_records<BlockToggle>(d, "blocks");
    r.source = json_str(d, "source", QStringLiteral("board"));
    r.synced_at = json_str(d, "synced_at");
    r.blocks_synced = json_bool(d, "blocks_synced");
    r.dirty = json_bool(d, "dirty");
    r.sort_order = saturate_cast<int>(json_int(d, "sort_order"));
    return r;
}

// ---- profiles --------------------------------------------------------------

int MidiDeviceProfile::channel_index(const Rig *rig) const {
    // A channel of 0 means "not set", just like an absent one, and leaves the choice to the
    // profile. Both sources count from 1: channel 3 becomes index 2, and 17 is clamped to 15.
    const int ch = (rig && rig->channel && *rig->channel != 0) ? *rig->channel : default_channel();
    return std::clamp(ch - 1, 0, 15);
}

const std::vector<int> &HeadRushProfile::assignable_footswitches() {
    // 1, 6 and 7 are left out, so an index into this list is not a switch number: index 4 is
    // switch 8.
    static const std::vector<int> switches{2, 3, 4, 5, 8, 9, 10, 11};
    return switches;
}

namespace {

struct Registry {
    QMutex mutex;
    std::map<QString, std::shared_ptr<const MidiDeviceProfile>> profiles;
    // Held apart from the map so that the fallback for unknown ids survives even if another
    // profile is registered under the same id. Members are initialised before the constructor
    // body, so it exists when the map entry is made.
    std::shared_ptr<const MidiDeviceProfile> headrush = std::make_shared<HeadRushProfile>();
    Registry() { profiles[headrush->id()] = headrush; }
};

Registry &registry() {
    static Registry r;
    return r;
}

} // namespace

std::shared_ptr<const MidiDeviceProfile> get_device_profile(const QString &device_id) {
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    auto it = r.profiles.find(device_id);
    // The returned pointer shares ownership, so a caller can go on using its profile after another
    // replaces it in the registry.
    return it != r.profiles.end() ? it->second : r.headrush;
}

void register_device_profile(std::shared_ptr<const MidiDeviceProfile> profile) {
    if (!profile) return;
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    // Replaces any profile with the same id. The key can still be read from the pointer here,
    // since std::move is a mere cast and the pointer is emptied later, inside the assignment.
    r.profiles[profile->id()] = std::move(profile);
}

// ---- resolving -------------------------------------------------------------

int resolve_program(const std::optional<AnyRig> &rig, int fallback_pc) {
    if (rig) {
        // A library rig settles the matter here and never uses the fallback. A board rig may have
        // no program number, and then the fallback applies.
        if (const auto *lib = std::get_if<Rig>(&*rig)) return lib->program_change();
        if (auto pc = std::get<BoardRig>(*rig).program_change()) return *pc;
    }
    // The fallback is taken as a wire number, so nothing is subtracted; negative values become 0.
    return std::max(0, fallback_pc);
}

int resolve_channel_index(const std::optional<AnyRig> &rig, int default_index) {
    if (rig) {
        // Library rigs alone can override the channel here; a board rig gets the default. That
        // default is returned unchanged, so the caller must pass a 0-based index.
        if (const auto *lib = std::get_if<Rig>(&*rig); lib && lib->channel && *lib->channel != 0)
            return std::clamp(*lib->channel - 1, 0, 15);
    }
    return default_index;
}

PedalCc resolve_pedal_cc(const Rig *rig, int slot, const MidiDeviceProfile &profile) {
    if (rig) {
        // The controller decides for the whole sound: without one, its on and off values are
        // ignored too, and the profile's controller goes out with 127 and 0. With cc 20, on 200
        // and off -5 the result is 20, 127, 0.
        if (auto sound = rig->sound_for_slot(slot); sound && sound->cc)
            return {std::clamp(*sound->cc, 0, 127), std::clamp(sound->cc_on, 0, 127),
                    std::clamp(sound->cc_off, 0, 127)};
    }
    return {profile.default_cc_for_slot(slot), 127, 0};
}

} // namespace qv
