/*
 * Supplies MIDI device profiles, turns control values into MIDI numbers, and stores the user's
 * names, colours and name presets as JSON files in the user profile folder. list_device_profiles
 * copies the built-ins, lets user files replace or extend them by id, and lays the saved labels on
 * top. The strict readers throw ReadError, which the from_dict methods turn into an error text.
 * Control labels and raw message names share one "_names.json" file per profile, so save_raw_names
 * must read it before writing. Nothing from the files is cached, so each call reads them afresh.
 */
#include "core/midi/device_profile.h"

#include "core/midi/midi_paths.h"
#include "core/midi/rig.h"
#include "core/util/atomic_file.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSettings>
#include <algorithm>
#include <cmath>
#include <limits>

Q_LOGGING_CATEGORY(lcProfiles, "device_profiles")

namespace qv {

namespace {

// ---- strict readers of the JSON form ---------------------------------------

struct ReadError {
    QString message;
};

const ojson *member(const ojson &d, const char *key) {
    auto it = d.find(key);
    // An explicit null counts as absent, so the readers fall back to their default for it.
    if (it == d.end() || it->is_null()) return nullptr;
    return &*it;
}

QString read_text(const ojson &d, const char *key, const QString &def) {
    const ojson *v = member(d, key);
    if (!v) return def;
    // Numbers and booleans are accepted and turned into text; only containers are refused.
    if (v->is_object() || v->is_array())
        throw ReadError{QStringLiteral("\"%1\" is not text").arg(key)};
    return to_qstring(*v);
}

int read_int(const ojson &d, const char *key, int def) {
    const ojson *v = member(d, key);
    if (!v) return def;
    const auto i = json_as_int(*v);
    // The range is checked before the cast below, which would otherwise change a value too large
    // for an int.
    if (!i || *i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max())
        throw ReadError{QStringLiteral("\"%1\" is not an integer").arg(key)};
    return static_cast<int>(*i);
}

bool read_truth(const ojson &d, const char *key, bool def) {
    const ojson *v = member(d, key);
    if (!v) return def;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    // Any text that is not empty reads as true, whatever it says; in the same way, a list or
    // object is true when it has entries.
    if (v->is_string()) return !v->get<std::string>().empty();
    return !v->empty();
}

QString required_id(const ojson &d) {
    if (!d.is_object()) throw ReadError{QStringLiteral("not an object")};
    const ojson *v = member(d, "id");
    // Only a missing or null id is refused here; read_text then rejects an id that is a list or an
    // object.
    if (!v) throw ReadError{QStringLiteral("missing \"id\"")};
    return read_text(d, "id", {});
}

DeviceControl control_from(const ojson &d) {
    // The members' own defaults are passed to the readers, so a field left out of the JSON keeps
    // the default declared in DeviceControl.
    DeviceControl c;
    c.id = required_id(d);
    // The id must be read first, as it stands in for a missing label.
    c.label = read_text(d, "label", c.id);
    c.kind = read_text(d, "kind", c.kind);
    c.channel = read_int(d, "channel", c.channel);
    c.cc = read_int(d, "cc", c.cc);
    c.mode = read_text(d, "mode", c.mode);
    c.units = read_text(d, "units", c.units);
    c.group = read_text(d, "group", c.group);
    c.continuous = read_truth(d, "continuous", c.continuous);
    return c;
}

DeviceProfile profile_from(const ojson &d) {
    DeviceProfile p;
    p.id = required_id(d);
    p.name = read_text(d, "name", p.id);
    p.manufacturer = read_text(d, "manufacturer", {});
    p.notes = read_text(d, "notes", {});
    p.integration_plugin = read_text(d, "integration_plugin", {});
    p.raw = read_truth(d, "raw", false);
    if (const ojson *list = member(d, "controls")) {
        if (!list->is_array()) throw ReadError{QStringLiteral("\"controls\" is not a list")};
        // One bad control throws out of the loop and rejects the whole profile; no partial control
        // list is returned.
        for (const auto &item : *list) p.controls.push_back(control_from(item));
    }
    return p;
}

// ---- built-ins -------------------------------------------------------------

DeviceControl make_control(QString id, QString label, QString kind, int channel, int cc,
                           QString mode, QString units, QString group, bool continuous) {
    DeviceControl c;
    c.id = std::move(id);
    c.label = std::move(label);
    c.kind = std::move(kind);
    c.channel = channel;
    c.cc = cc;
    c.mode = std::move(mode);
    c.units = std::move(units);
    c.group = std::move(group);
    c.continuous = continuous;
    return c;
}

DeviceProfile make_xr18() {
    struct Strip {
        QString id, label;
        int cc;
        bool fx_send;
    };
    // One table of strips gives the controller numbers for faders, mutes and pans alike; only the
    // MIDI channel differs (1, 2 and 3). Adding or moving a strip therefore changes all three
    // sets.
    std::vector<Strip> strips;
    // Channels take CC 0 to 15 here. The id is padded to two digits, so n = 1 gives "ch01" and CC
    // 0.
    for (int n = 1; n <= 16; ++n)
        strips.push_back({QStringLiteral("ch%1").arg(n, 2, 10, QLatin1Char('0')),
                          QStringLiteral("Ch %1").arg(n), n - 1, false});
    strips.push_back({"aux1718", "Aux In 17/18", 16, false});
    // n runs from 1, so the returns take CC 17 to 20, the buses below 21 to 26 and the sends 27 to
    // 30, leaving 31 for the main strip.
    for (int n = 1; n <= 4; ++n)
        strips.push_back({QStringLiteral("fxret%1").arg(n), QStringLiteral("FX %1 Return").arg(n),
                          16 + n, false});
    for (int n = 1; n <= 6; ++n)
        strips.push_back({QStringLiteral("bus%1").arg(n), QStringLiteral("Bus %1").arg(n), 20 + n,
                          false});
    for (int n = 1; n <= 4; ++n)
        strips.push_back({QStringLiteral("fxsend%1").arg(n), QStringLiteral("FX %1 Send").arg(n),
                          26 + n, true});
    strips.push_back({"main", "Main LR", 31, false});

    DeviceProfile p;
    p.id = "xr18";
    p.name = "X Air XR18";
    p.manufacturer = "Behringer";
    p.notes = "Official MIDI implementation (30 Jun 2015): faders ch1 CC0-35, mutes ch2 "
              "CC0-39, pan ch3 CC0-31 (64=center), snapshots PC1-64 ch1. Fader dB uses the X32 "
              "fader law.";
    auto &c = p.controls;
    for (const auto &s : strips)
        c.push_back(make_control(s.id + "_fader", s.label + " fader", "cc", 1, s.cc, "set", "db",
                                 "Faders", true));
    // The DCAs follow the strips at CC 32 to 35, and the mutes below use the same numbers on
    // channel 2.
    for (int n = 1; n <= 4; ++n)
        c.push_back(make_control(QStringLiteral("dca%1_fader").arg(n),
                                 QStringLiteral("DCA %1 fader").arg(n), "cc", 1, 31 + n, "set",
                                 "db", "Faders", true));
    for (const auto &s : strips)
        c.push_back(make_control(s.id + "_mute", s.label + " mute", "cc", 2, s.cc, "onoff", "raw",
                                 "Mutes", false));
    for (int n = 1; n <= 4; ++n)
        c.push_back(make_control(QStringLiteral("dca%1_mute").arg(n),
                                 QStringLiteral("DCA %1 mute").arg(n), "cc", 2, 31 + n, "onoff",
                                 "raw", "Mutes", false));
    // Mute groups continue after the DCA mutes at CC 36 to 39 and have no fader of their own.
    for (int n = 1; n <= 4; ++n)
        c.push_back(make_control(QStringLiteral("mutegrp%1").arg(n),
                                 QStringLiteral("Mute group %1").arg(n), "cc", 2, 35 + n, "onoff",
                                 "raw", "Mutes", false));
    for (const auto &s : strips)
        if (!s.fx_send)
            c.push_back(make_control(s.id + "_pan", s.label + " pan", "cc", 3, s.cc, "set", "pan",
                                     "Pan", true));
    // The cc of 0 is only a filler for a program change. The "index" units make wire_value turn
    // snapshot 1 into program 0.
    c.push_back(make_control("snapshot", "Recall snapshot", "pc", 1, 0, "set", "index",
                             "Snapshots", false));
    return p;
}

DeviceProfile make_headrush() {
    // The controller numbers come from HeadRushProfile, so they are defined in one place for this
    // list and for the rig code.
    const HeadRushProfile rig_side;
    DeviceProfile p;
    p.id = "headrush";
    p.name = "HeadRush (Prime/MX5)";
    p.manufacturer = "HeadRush";
    p.integration_plugin = "pedals";
    p.notes = "Block toggles are edge-triggered CC pulses (127 then 0); footswitch presses are "
              "momentary. The HeadRush MIDI plugin adds live rig/block/scene names and board sync "
              "on top - with it enabled, place markers from the Add Marker menu's HeadRush "
              "section instead (this entry hides there to avoid duplicates).";
    // The lookup result is dereferenced at once, so block_toggle_cc must have a number for every n
    // up to MAX_BLOCKS.
    for (int n = 1; n <= HeadRushProfile::MAX_BLOCKS; ++n)
        p.controls.push_back(make_control(
            QStringLiteral("block%1_toggle").arg(n, 2, 10, QLatin1Char('0')),
            QStringLiteral("Block %1 toggle").arg(n), "cc", 1, *rig_side.block_toggle_cc(n),
            "pulse", "raw", "Block toggles", false));
    // Runs over the footswitches that HeadRushProfile lists as assignable, not over a fixed range;
    // each of them needs a controller number there.
    for (int n : HeadRushProfile::assignable_footswitches())
        p.controls.push_back(make_control(
            QStringLiteral("fs%1_press").arg(n, 2, 10, QLatin1Char('0')),
            QStringLiteral("Footswitch %1 press").arg(n), "cc", 1, *rig_side.footswitch_cc(n),
            "momentary", "raw", "Footswitches", false));
    p.controls.push_back(make_control("rig_select", "Rig select (program)", "pc", 1, 0, "set",
                                      "index", "Rig", false));
    return p;
}

DeviceProfile make_generic() {
    DeviceProfile p;
    p.id = GENERIC_PROFILE_ID;
    p.name = "Generic MIDI";
    // There are no controls in this profile; raw marks it as one whose messages are free-form.
    p.raw = true;
    p.notes = "Free-form control changes and program changes on any channel, named by you.";
    return p;
}

const std::vector<DeviceProfile> &builtin_profiles() {
    // Built once on first use and shared from then on. Callers must copy before changing anything,
    // as list_device_profiles does, or labels from the user's files would stick to the built-ins.
    static const std::vector<DeviceProfile> profiles = [] {
        std::vector<DeviceProfile> out;
        for (auto make : {make_xr18, make_headrush, make_generic}) {
            // A built-in that throws is logged and left out, and the others stay available.
            try {
                out.push_back(make());
            } catch (const std::exception &e) {
                qCWarning(lcProfiles, "Built-in profile failed: %s", e.what());
            }
        }
        return out;
    }();
    return profiles;
}

// ---- files -----------------------------------------------------------------

QString overlay_path(const QString &profile_id, const char *suffix) {
    // The id goes straight into the path, so callers check it with is_valid_profile_id first.
    return user_midi_profile_dir() + "/" + profile_id + suffix;
}

// A file that exists but cannot be read as a JSON object sets `error`, so that
// savers which merge into it refuse to replace what the user may still recover.
std::optional<ojson> read_overlay_object(const QString &path, QString *error) {
    // A missing file is the normal case of nothing saved yet, so `error` stays untouched; savers
    // can then start from an empty map.
    if (!QFile::exists(path)) return std::nullopt;
    QString why;
    auto doc = read_json_file(path, &why);
    if (doc && !doc->is_object()) why = QStringLiteral("not a JSON object");
    if (!doc || !doc->is_object()) {
        if (error) *error = QStringLiteral("cannot read %1: %2").arg(path, why);
        return std::nullopt;
    }
    return doc;
}

NameMap read_name_map(const QString &path, QString *error) {
    NameMap out;
    const auto doc = read_overlay_object(path, error);
    if (!doc) return out;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        const QString value = to_qstring(it.value());
        // Empty values are dropped on reading as well as on writing, so an empty name means the
        // same as no name.
        if (!value.isEmpty()) out[QString::fromStdString(it.key())] = value;
    }
    return out;
}

OverlayWrite write_json(const QString &path, const ojson &doc) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(QStringLiteral("cannot create folder %1").arg(QFileInfo(path).absolutePath()));
    if (const Status w = write_file_atomic(path, dump_json_bytes(doc)); !w) return w.failure();
    // On success the result carries the path written; on failure it carries the reason.
    return path;
}

OverlayWrite write_name_map(const QString &profile_id, const char *suffix, const NameMap &map) {
    if (!is_valid_profile_id(profile_id))
        return fail(QStringLiteral("invalid profile id '%1'").arg(profile_id));
    // The document is built from the map alone and replaces the file, so keys missing from the map
    // are lost. A caller that changes only some names must merge them first, as save_raw_names
    // does.
    ojson doc = ojson::object();
    for (const auto &[k, v] : map)
        if (!v.isEmpty()) doc[k.toStdString()] = v.toStdString();
    return write_json(overlay_path(profile_id, suffix), doc);
}

QString last_word(const QString &label) {
    const int space = label.lastIndexOf(' ');
    return space < 0 ? label : label.mid(space + 1);
}

DeviceProfile with_label_overlay(DeviceProfile p) {
    // A names file that cannot be read gives an empty map here, so the profile simply keeps its
    // own labels.
    const NameMap names = load_label_overlay(p.id);
    if (names.empty()) return p;
    for (auto &c : p.controls) {
        auto it = names.find(c.id);
        // The control's own id wins; the stem is the fallback that lets one saved name cover
        // several controls.
        if (it == names.end()) it = names.find(c.stem());
        // Only the last word of the old label is kept, to tell the controls apart: with "Vox"
        // saved, "Ch 1 fader" becomes "Vox fader" and "Ch 1 mute" becomes "Vox mute".
        if (it != names.end() && !it->second.isEmpty())
            c.label = it->second + " " + last_word(c.label);
    }
    return p;
}

bool is_overlay_file(const QString &lower_name) {
    // Expects a name already in lower case. Each suffix used for an overlay must be listed here,
    // or the scan would try to read that file as a profile.
    return lower_name.endsWith("_names.json") || lower_name.endsWith("_colors.json") ||
           lower_name.endsWith("_name_presets.json");
}

} // namespace

// ---- records ---------------------------------------------------------------

int DeviceControl::wire_value(double value) const {
    // The mode is tested before the units, so an on/off control sends 127 for any value but 0,
    // even 0.5.
    if (mode == QLatin1String("onoff")) return value != 0.0 ? 127 : 0;
    if (units == QLatin1String("db")) return db_to_cc(value);
    if (units == QLatin1String("pan")) return pan_to_cc(value);
    // The dB and pan laws above deal with NaN and infinities themselves. For the rest, the check
    // keeps a NaN out of the casts below, where clamp would not remove it.
    if (!std::isfinite(value)) return 0;
    // Users count from 1 and the wire from 0: 1 gives 0, 64 gives 63, and 0 is held at 0. A
    // fraction is cut off first, so 2.9 gives 1.
    if (units == QLatin1String("index"))
        return static_cast<int>(std::clamp(std::trunc(value) - 1.0, 0.0, 127.0));
    // Clamping happens before the cast, so huge values end at 127. Ties round to the even number:
    // 2.5 gives 2.
    return static_cast<int>(std::clamp(round_half_even(value), 0.0, 127.0));
}

ojson DeviceControl::to_dict() const {
    ojson d = ojson::object();
    d["id"] = to_json(id);
    d["label"] = to_json(label);
    d["kind"] = to_json(kind);
    d["channel"] = channel;
    d["cc"] = cc;
    d["mode"] = to_json(mode);
    d["units"] = to_json(units);
    // The keys must match those that control_from reads, or a saved control would come back with
    // defaults.
    d["group"] = to_json(group);
    d["continuous"] = continuous;
    return d;
}

std::optional<DeviceControl> DeviceControl::from_dict(const ojson &d, QString *error) {
    try {
        return control_from(d);
    } catch (const ReadError &e) {
        if (error) *error = e.message;
        return std::nullopt;
    }
}

std::optional<DeviceControl> DeviceProfile::control(const QString &control_id) const {
    for (const auto &c : controls)
        if (c.id == control_id) return c;
    return std::nullopt;
}

QStringList DeviceProfile::groups() const {
    // Groups appear in the order of their first control, so the order of the controls decides the
    // order of the groups.
    QStringList out;
    for (const auto &c : controls)
        if (!out.contains(c.group)) out << c.group;
    return out;
}

std::vector<DeviceControl> DeviceProfile::controls_in_group(const QString &group) const {
    std::vector<DeviceControl> out;
    for (const auto &c : controls)
        if (c.group == group) out.push_back(c);
    return out;
}

ojson DeviceProfile::to_dict() const {
    ojson d = ojson::object();
    d["id"] = to_json(id);
    d["name"] = to_json(name);
    d["manufacturer"] = to_json(manufacturer);
    d["notes"] = to_json(notes);
    d["integration_plugin"] = to_json(integration_plugin);
    d["raw"] = raw;
    ojson list = ojson::array();
    for (const auto &c : controls) list.push_back(c.to_dict());
    d["controls"] = list;
    return d;
}

std::optional<DeviceProfile> DeviceProfile::from_dict(const ojson &d, QString *error) {
    try {
        return profile_from(d);
    } catch (const ReadError &e) {
        if (error) *error = e.message;
        return std::nullopt;
    }
}

// ---- laws ------------------------------------------------------------------

double db_to_fader_float(double db) {
    // NaN passes through clamp unchanged, so it is mapped to the bottom of the fader here.
    if (std::isnan(db)) return 0.0;
    double pos;
    if (db >= -10.0)
        pos = (db + 30.0) / 40.0;
    else if (db >= -30.0)
        pos = (db + 50.0) / 80.0;
    else if (db >= -50.0)
        pos = (db + 70.0) / 160.0;
    else
        pos = (db + 90.0) / 480.0;
    return std::clamp(pos, 0.0, 1.0);
}

// The position is spread over 0 to 127: 0 dB gives 0.75, then 95.25 and so 95, while +10 dB and
// above give 127.
int db_to_cc(double db) { return round_half_even_int(db_to_fader_float(db) * 127.0); }

int pan_to_cc(double pan) {
    if (std::isnan(pan)) pan = 0.0;
    pan = std::clamp(pan, -100.0, 100.0);
    // The centre is 64 and each side has 63 steps, so -100 gives 1, 0 gives 64 and 100 gives 127.
    // The value 0 is never sent, which keeps both sides equally wide.
    return std::clamp(round_half_even_int(64.0 + pan * 63.0 / 100.0), 1, 127);
}

double fader_float_to_db(double position) {
    // NaN is replaced before clamping and positions outside 0 to 1 are held at the ends, so the
    // result lies between -90 and 10 dB.
    const double p = std::clamp(std::isnan(position) ? 0.0 : position, 0.0, 1.0);
    // Neighbouring formulas agree where they meet: position 0.5 gives -10 dB by both, 0.25 gives
    // -30 and 0.0625 gives -60.
    if (p >= 0.5) return p * 40.0 - 30.0;
    if (p >= 0.25) return p * 80.0 - 50.0;
    if (p >= 0.0625) return p * 160.0 - 70.0;
    return p * 480.0 - 90.0;
}

// Dividing by 127.0 rather than 127 avoids integer division, which would leave only 0 and 1.
double cc_to_db(int cc) { return fader_float_to_db(std::clamp(cc, 0, 127) / 127.0); }

// ---- listing ---------------------------------------------------------------

bool is_valid_profile_id(const QString &profile_id) {
    // The id becomes part of a file name, so the pattern allows no slash and no leading dot, and
    // the second test refuses ".." anywhere.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9_.-]{0,99}$"));
    return re.match(profile_id).hasMatch() && !profile_id.contains(QLatin1String(".."));
}

std::vector<DeviceProfile> list_device_profiles() {
    // This is a copy, so replacing entries and changing labels below leaves the shared built-ins
    // alone.
    std::vector<DeviceProfile> profiles = builtin_profiles();
    const QDir dir(user_midi_profile_dir());
    if (dir.exists()) {
        try {
            QStringList names = dir.entryList(QDir::Files | QDir::Readable);
            // Sorting fixes the order of reading. When two files carry the same id, the one later
            // in this order wins.
            std::sort(names.begin(), names.end());
            for (const QString &file : names) {
                const QString lower = file.toLower();
                if (!lower.endsWith(".json") || is_overlay_file(lower)) continue;
                QString error;
                auto doc = read_json_file(dir.filePath(file), &error);
                std::optional<DeviceProfile> p;
                if (doc) p = DeviceProfile::from_dict(*doc, &error);
                // Covers both invalid JSON and a rejected profile, since each fills `error`; the
                // scan goes on with the next file.
                if (!p) {
                    qCWarning(lcProfiles, "Bad MIDI profile %s: %s", qPrintable(file),
                              qPrintable(error));
                    continue;
                }
                auto same = std::find_if(profiles.begin(), profiles.end(),
                                         [&](const DeviceProfile &x) { return x.id == p->id; });
                // A file with a known id takes over that entry's place in the list, so a user can
                // replace a built-in without moving it. New ids go to the end.
                if (same != profiles.end())
                    *same = std::move(*p);
                else
                    profiles.push_back(std::move(*p));
            }
        } catch (const std::exception &e) {
            // Profiles gathered before the exception are kept and still get their labels.
            qCDebug(lcProfiles, "User MIDI profile scan failed: %s", e.what());
        }
    }
    // Labels go on last, so they also apply to profiles that came from user files.
    for (auto &p : profiles) p = with_label_overlay(std::move(p));
    return profiles;
}

std::optional<DeviceProfile> get_device_midi_profile(const QString &profile_id) {
    // Builds the full list, files included, for each lookup, so repeated callers do better to hold
    // on to the result.
    for (auto &p : list_device_profiles())
        if (p.id == profile_id) return p;
    return std::nullopt;
}

// ---- overlays --------------------------------------------------------------

OverlayWrite save_label_overlay(const QString &profile_id, const NameMap &names) {
    return write_name_map(profile_id, "_names.json", names);
}

NameMap load_label_overlay(const QString &profile_id, QString *error) {
    // An id that is not valid gives an empty map without setting `error`.
    if (!is_valid_profile_id(profile_id)) return {};
    return read_name_map(overlay_path(profile_id, "_names.json"), error);
}

OverlayWrite save_color_overlay(const QString &profile_id, const NameMap &colors) {
    return write_name_map(profile_id, "_colors.json", colors);
}

NameMap load_color_overlay(const QString &profile_id) {
    if (!is_valid_profile_id(profile_id)) return {};
    return read_name_map(overlay_path(profile_id, "_colors.json"), nullptr);
}

// ---- raw names -------------------------------------------------------------

QString raw_name_key(const QString &kind, int channel, int number) {
    // The kind is lowered because parse_raw_name_key accepts only "cc" and "pc": kind "CC",
    // channel 1 and number 20 give "cc:1:20".
    return QStringLiteral("%1:%2:%3").arg(kind.toLower()).arg(channel).arg(number);
}

std::optional<RawNameKey> parse_raw_name_key(const QString &key) {
    const QStringList parts = key.split(':');
    // The three-part form is what separates raw names from control ids in the shared file, so
    // "ch01_fader" is refused here.
    if (parts.size() != 3) return std::nullopt;
    if (parts[0] != QLatin1String("cc") && parts[0] != QLatin1String("pc")) return std::nullopt;
    bool ok_channel = false, ok_number = false;
    const int channel = parts[1].trimmed().toInt(&ok_channel);
    const int number = parts[2].trimmed().toInt(&ok_number);
    if (!ok_channel || !ok_number) return std::nullopt;
    return RawNameKey{parts[0], channel, number};
}

NameMap load_raw_names(const QString &profile_id) {
    NameMap out;
    // Filters out the control labels, leaving only keys of raw messages.
    for (const auto &[k, v] : load_label_overlay(profile_id))
        if (parse_raw_name_key(k)) out[k] = v;
    return out;
}

OverlayWrite save_raw_names(const NameMap &names, const QString &profile_id) {
    QString error;
    const NameMap current = load_label_overlay(profile_id, &error);
    // A file that exists but cannot be read stops the save, so that its contents are not
    // overwritten.
    if (!error.isEmpty()) return fail(error);
    NameMap overlay;
    // Control labels are carried over from the file, but raw names are not: `names` is the full
    // new set, and a raw name missing from it is removed.
    for (const auto &[k, v] : current)
        if (!parse_raw_name_key(k)) overlay[k] = v;
    // Keys of another form are ignored, so this call cannot change a control label.
    for (const auto &[k, v] : names)
        if (parse_raw_name_key(k) && !v.isEmpty()) overlay[k] = v;
    return save_label_overlay(profile_id, overlay);
}

QString raw_marker_label(const QString &kind, int channel, int number, std::optional<double> value,
                         const std::optional<NameMap> &names) {
    // The file is read only when no map is passed; an empty map counts as passed and gives the
    // plain numbers. A caller labelling many markers can load the names once and hand them in.
    const NameMap loaded = names ? NameMap{} : load_raw_names();
    const NameMap &lookup = names ? *names : loaded;
    const bool pc = kind.toLower() == QLatin1String("pc");
    const auto it = lookup.find(raw_name_key(kind, channel, number));
    const QString user = it != lookup.end() ? it->second : QString();
    // Without a user name, controller 20 with value 64 on channel 1 reads "CC 20 → 64 · ch1". A
    // program change leaves the value out.
    QString text = !user.isEmpty() ? user
                                   : QStringLiteral("%1 %2").arg(pc ? "PC" : "CC").arg(number);
    if (!pc && value) text += QStringLiteral(" \u2192 ") + QString::number(*value);
    return text + QStringLiteral(" \u00b7 ch%1").arg(channel);
}

// ---- name presets ----------------------------------------------------------

std::map<QString, NameMap> load_raw_name_presets(const QString &profile_id, QString *error) {
    std::map<QString, NameMap> out;
    if (!is_valid_profile_id(profile_id)) return out;
    const QString path = overlay_path(profile_id, "_name_presets.json");
    QString why;
    const auto doc = read_overlay_object(path, &why);
    // Judged by the message and not by the missing document, because a file that does not exist
    // yet is no error.
    if (!why.isEmpty()) {
        qCWarning(lcProfiles, "Bad name-preset file: %s", qPrintable(why));
        if (error) *error = why;
    }
    if (!doc) return out;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        // An entry that is not an object cannot be a preset and is skipped; an empty object stays
        // as a preset without names.
        if (!it.value().is_object()) continue;
        NameMap names;
        for (auto n = it.value().begin(); n != it.value().end(); ++n) {
            const QString v = to_qstring(n.value());
            if (!v.isEmpty()) names[QString::fromStdString(n.key())] = v;
        }
        out[QString::fromStdString(it.key())] = names;
    }
    return out;
}

namespace {

OverlayWrite write_presets(const QString &profile_id, const std::map<QString, NameMap> &presets) {
    ojson doc = ojson::object();
    for (const auto &[preset, names] : presets) {
        ojson obj = ojson::object();
        for (const auto &[k, v] : names)
            if (!v.isEmpty()) obj[k.toStdString()] = v.toStdString();
        // Written even when all its names were empty, so the preset itself survives.
        doc[preset.toStdString()] = obj;
    }
    return write_json(overlay_path(profile_id, "_name_presets.json"), doc);
}

} // namespace

OverlayWrite save_raw_name_preset(const QString &preset_name, const NameMap &names,
                                  const QString &profile_id) {
    if (!is_valid_profile_id(profile_id))
        return fail(QStringLiteral("invalid profile id '%1'").arg(profile_id));
    QString error;
    auto presets = load_raw_name_presets(profile_id, &error);
    // Stops before writing, since saving on top of an unreadable file would replace all the other
    // presets.
    if (!error.isEmpty()) return fail(error);
    NameMap kept;
    for (const auto &[k, v] : names)
        if (!v.isEmpty()) kept[k] = v;
    // A preset of the same name is replaced as a whole, not merged with the new names.
    presets[preset_name] = kept;
    return write_presets(profile_id, presets);
}

OverlayWrite delete_raw_name_preset(const QString &preset_name, const QString &profile_id) {
    if (!is_valid_profile_id(profile_id))
        return fail(QStringLiteral("invalid profile id '%1'").arg(profile_id));
    QString error;
    auto presets = load_raw_name_presets(profile_id, &error);
    const QString path = overlay_path(profile_id, "_name_presets.json");
    if (!error.isEmpty()) return fail(error);
    // Deleting a preset that does not exist is a success, and the file is left untouched.
    if (!presets.erase(preset_name)) return path;
    return write_presets(profile_id, presets);
}

// ---- enabled ids -----------------------------------------------------------

std::set<QString> enabled_device_profile_ids() {
    std::set<QString> out;
    const QString value = QSettings().value(DEVICE_PROFILES_KEY, QString()).toString();
    // Blank parts are skipped, so an empty setting gives an empty set rather than one empty id.
    for (const QString &part : value.split(','))
        if (!part.trimmed().isEmpty()) out.insert(part.trimmed());
    return out;
}

void set_device_profile_enabled(const QString &profile_id, bool enabled) {
    // The setting is read, changed and written back as a whole. The set keeps each id once and in
    // sorted order, so enabling an id twice changes nothing.
    auto ids = enabled_device_profile_ids();
    if (enabled)
        ids.insert(profile_id);
    else
        ids.erase(profile_id);
    QStringList list(ids.begin(), ids.end());
    QSettings().setValue(DEVICE_PROFILES_KEY, list.join(','));
}

} // namespace qv
