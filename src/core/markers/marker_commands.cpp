/*
 * Reads and writes the commands stored in a marker's JSON record, and builds and labels single
 * commands. A marker with one command holds it in its own fields; with two or more, the fields
 * hold the first and a "commands" array holds them all. marker_commands() and
 * apply_marker_commands() hide that difference, so a caller can read the list, change it and write
 * it back. The other functions create command payloads, describe a command in words, find the
 * profile a marker belongs to, and supply a blank record.
 */
#include "core/markers/marker_commands.h"

#include "core/midi/device_profile.h"

namespace qv {

// Both directions use this list: payload_of() copies these fields and apply_marker_commands()
// overwrites or erases them, so a field missing here is neither copied from nor cleared in the
// marker's own fields.
const QStringList &command_fields() {
    static const QStringList fields = {
        QStringLiteral("type"),    QStringLiteral("value"),    QStringLiteral("text"),
        QStringLiteral("profile"), QStringLiteral("control"),  QStringLiteral("glide"),
        QStringLiteral("raw_kind"), QStringLiteral("raw_channel"), QStringLiteral("raw_number")};
    return fields;
}

namespace {

// An empty or non-array "commands" counts as absent, and the marker's own fields are used instead.
bool has_commands(const ojson &m) {
    if (!m.is_object()) return false;
    const auto it = m.find("commands");
    return it != m.end() && it->is_array() && !it->empty();
}

// Absent fields stay absent instead of becoming null, which lets apply_marker_commands() tell
// which ones to erase.
ojson payload_of(const ojson &src) {
    ojson out = ojson::object();
    if (!src.is_object()) return out;
    for (const QString &f : command_fields()) {
        const std::string key = f.toStdString();
        if (const auto it = src.find(key); it != src.end()) out[key] = *it;
    }
    return out;
}

} // namespace

// The result has at least one entry. Entries of a "commands" array are returned whole, while a
// single command is assembled from the marker's own fields and is an empty object when there are
// none.
std::vector<ojson> marker_commands(const ojson &marker) {
    if (has_commands(marker)) {
        std::vector<ojson> out;
        for (const ojson &c : marker["commands"]) out.push_back(c);
        return out;
    }
    return {payload_of(marker)};
}

void apply_marker_commands(ojson &marker, const std::vector<ojson> &commands) {
    // An empty list changes nothing; it does not clear the marker.
    if (commands.empty() || !marker.is_object()) return;
    // Fields keep their place in the record, so a round trip leaves it as it was.
    const ojson first = payload_of(commands.front());
    for (const QString &f : command_fields()) {
        const std::string key = f.toStdString();
        if (const auto it = first.find(key); it != first.end()) marker[key] = *it;
        else marker.erase(key);
    }
    if (commands.size() >= 2) {
        ojson list = ojson::array();
        for (const ojson &c : commands) list.push_back(c);
        marker["commands"] = std::move(list);
    } else {
        // Back at one command the array has to go, because marker_commands() would prefer it to
        // the fields just written.
        marker.erase("commands");
    }
}

std::optional<ojson> make_command(const QString &text, const QString &type, const LabelList &footswitch_labels) {
    bool ok = false;
    const int number = text.toInt(&ok);
    // A pedal text that is not a number still makes a command, with value 0 and the text kept; a
    // footswitch without a number is refused below.
    if (type == QLatin1String("pedal"))
        return ojson{{"type", "pedal"}, {"value", ok ? number : 0}, {"text", text.toStdString()}};
    if (type == QLatin1String("scene"))
        return ojson{{"type", "scene"}, {"value", 0}, {"text", text.toStdString()}};
    if (type == QLatin1String("footswitch")) {
        if (!ok) return std::nullopt;
        // The text "3" becomes the label "FS 3" unless footswitch_labels has an entry for "3".
        QString label = QStringLiteral("FS %1").arg(number);
        for (const auto &[num, labelled] : footswitch_labels)
            if (num == text) label = labelled;
        return ojson{{"type", "footswitch"}, {"value", number}, {"text", label.toStdString()}};
    }
    return std::nullopt;
}

// A preset without a channel or number falls back to channel 1 and number 0; the label is built
// from those same values.
ojson raw_program_change_payload(const QString &profile_id, const ojson &preset,
                                 const std::map<QString, QString> &names) {
    const int channel = int(json_int(preset, "raw_channel", 1));
    const int number = int(json_int(preset, "raw_number", 0));
    const QString label = raw_marker_label(QStringLiteral("pc"), channel, number, std::nullopt, names);
    return ojson{{"type", "device"},      {"profile", profile_id.toStdString()},
                 {"raw_kind", "pc"},      {"raw_channel", channel},
                 {"raw_number", number},  {"value", 0},
                 {"glide", false},        {"text", label.toStdString()}};
}

QString command_label(const ojson &c, const LabelList &block_labels) {
    const QString type = json_str(c, "type");
    const QString text = json_str(c, "text");
    if (type == QLatin1String("pedal")) {
        const QString slot = QString::number(json_int(c, "value"));
        // A current block label takes precedence over the text stored in the command, which is
        // only used when the slot has no label.
        for (const auto &[key, label] : block_labels)
            if (key == slot) return label;
        return !text.isEmpty() ? text : QStringLiteral("Block %1").arg(slot);
    }
    if (type == QLatin1String("footswitch"))
        return text.isEmpty() ? QStringLiteral("Footswitch") : QStringLiteral("Footswitch - %1").arg(text);
    if (type == QLatin1String("scene"))
        return text.isEmpty() ? QStringLiteral("MultiBlock") : QStringLiteral("MultiBlock - %1").arg(text);
    return text.isEmpty() ? QStringLiteral("Command") : text;
}

// Goes from the most specific source to the least: the marker's own profile, the first command
// naming one, the owner of its type (a missing type counts as "guide"), then the active profile.
QString marker_profile_id(const ojson &marker, const std::function<QString(const QString &)> &owner_of_type,
                          const QString &active_profile) {
    const QString own = json_str(marker, "profile");
    if (!own.isEmpty()) return own;
    if (has_commands(marker))
        for (const ojson &c : marker["commands"]) {
            const QString p = json_str(c, "profile");
            if (!p.isEmpty()) return p;
        }
    if (owner_of_type) {
        const QString owner = owner_of_type(json_str(marker, "type", QStringLiteral("guide")));
        if (!owner.isEmpty()) return owner;
    }
    return active_profile;
}

// Sets no "type" or "profile". The empty "text" and zero "value" are command fields, so
// apply_marker_commands() replaces or erases them.
ojson device_marker_record(qint64 ms) {
    return ojson{{"time_ms", ms},         {"duration", 0}, {"alignment", "start"}, {"is_end_aligned", false},
                 {"file", ""},            {"text", ""},    {"value", 0}};
}

} // namespace qv
