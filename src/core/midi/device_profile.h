#pragma once
// Declarative MIDI device profiles: named controls of a device and the message
// each sends. Three are built in (X Air XR18, HeadRush, Generic MIDI); users
// add more as JSON files in "midi_profiles", beside per-profile overlays
// (control names, strip colours, raw-message names and presets of them).
#include "core/util/json.h"

#include "core/util/result.h"

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace qv {

inline constexpr const char *GENERIC_PROFILE_ID = "generic";
inline constexpr const char *DEVICE_PROFILES_KEY = "midi_device_profiles";

struct DeviceControl {
    QString id;
    QString label;  // read as the id when missing
    QString kind = QStringLiteral("cc");  // "cc" or "pc"
    int channel = 1;                     // 1-16
    int cc = 0;
    QString mode = QStringLiteral("set");  // set, onoff, pulse, momentary
    QString units = QStringLiteral("raw");  // raw, db, pan, index
    QString group;
    bool continuous = false;

    // The part of the id before the first "_" (the strip of "ch01_fader").
    QString stem() const { return id.section('_', 0, 0); }
    // The 0-127 byte for a value in the control's units.
    int wire_value(double value) const;

    ojson to_dict() const;
    static std::optional<DeviceControl> from_dict(const ojson &d, QString *error = nullptr);
    bool operator==(const DeviceControl &) const = default;
};

struct DeviceProfile {
    QString id;
    QString name;
    QString manufacturer;
    QString notes;
    QString integration_plugin;
    bool raw = false;
    std::vector<DeviceControl> controls;

    std::optional<DeviceControl> control(const QString &control_id) const;
    QStringList groups() const;
    std::vector<DeviceControl> controls_in_group(const QString &group) const;

    ojson to_dict() const;
    // Fails (absent, with the reason) when "id" is missing or a value cannot be converted.
    static std::optional<DeviceProfile> from_dict(const ojson &d, QString *error = nullptr);
    bool operator==(const DeviceProfile &) const = default;
};

// Value laws.
double db_to_fader_float(double db);
int db_to_cc(double db);
int pan_to_cc(double pan);
double fader_float_to_db(double position);
double cc_to_db(int cc);

// Profiles: built-ins first, then user files, with label overlays applied.
std::vector<DeviceProfile> list_device_profiles();
std::optional<DeviceProfile> get_device_midi_profile(const QString &profile_id);

// Ids that name overlay files: letters, digits, "_", "-" and "." (no "..",
// no leading "."), at most 100 characters.
bool is_valid_profile_id(const QString &profile_id);

// The path of the overlay file written, or why it was not.
using OverlayWrite = Result<QString>;

using NameMap = std::map<QString, QString>;

OverlayWrite save_label_overlay(const QString &profile_id, const NameMap &names);
// `error` is set when the file exists but cannot be read; the savers that merge
// into an existing file refuse to write then, rather than drop its content.
NameMap load_label_overlay(const QString &profile_id, QString *error = nullptr);
OverlayWrite save_color_overlay(const QString &profile_id, const NameMap &colors);
NameMap load_color_overlay(const QString &profile_id);

// Raw-message names of free-form profiles, keyed "cc:1:20" / "pc:1:5".
struct RawNameKey {
    QString kind;
    int channel = 0;
    int number = 0;
    bool operator==(const RawNameKey &) const = default;
};
QString raw_name_key(const QString &kind, int channel, int number);
std::optional<RawNameKey> parse_raw_name_key(const QString &key);
NameMap load_raw_names(const QString &profile_id = GENERIC_PROFILE_ID);
OverlayWrite save_raw_names(const NameMap &names, const QString &profile_id = GENERIC_PROFILE_ID);
QString raw_marker_label(const QString &kind, int channel, int number,
                         std::optional<double> value = std::nullopt,
                         const std::optional<NameMap> &names = std::nullopt);

std::map<QString, NameMap> load_raw_name_presets(const QString &profile_id = GENERIC_PROFILE_ID,
                                                 QString *error = nullptr);
OverlayWrite save_raw_name_preset(const QString &preset_name, const NameMap &names,
                                  const QString &profile_id = GENERIC_PROFILE_ID);
OverlayWrite delete_raw_name_preset(const QString &preset_name,
                                    const QString &profile_id = GENERIC_PROFILE_ID);

// Enabled profile ids, kept in the settings key "midi_device_profiles".
std::set<QString> enabled_device_profile_ids();
void set_device_profile_enabled(const QString &profile_id, bool enabled);

} // namespace qv
