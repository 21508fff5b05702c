/*
 * Answers two kinds of question about one marker record: whether the current editor state lets it
 * be edited or seen, and with what text and colour it is drawn. The mode test is the base. Editing
 * asks it for the active mode, and visibility falls back on it for the other available modes. Text
 * and colour are looked up afresh from tables in the canvas state, with the stored text or no
 * colour as the way out when a lookup fails.
 */
#include "gui/timeline/marker_filters.h"

#include "core/midi/device_profile.h"
#include "core/util/rounding.h"
#include "gui/theme/theme.h"

namespace qv {

QString marker_type(const ojson &marker) {
    const QString t = json_str(marker, "type");
    return t.isEmpty() ? QStringLiteral("guide") : t;
}

// In "pedal" mode a device marker is matched by its profile and other types by owned_types. In
// other modes the type must equal the mode's name, but scene, footswitch and device are refused
// first, so those three are reached through "pedal" alone.
bool _marker_in_mode(const ojson &marker, const QString &mode, const QString &profile,
                     const QSet<QString> &owned_types) {
    const QString type = marker_type(marker);
    if (mode == QLatin1String("pedal")) {
        if (type == QLatin1String("device")) return json_str(marker, "profile") == profile;
        // Whatever the active device's integration owns, not only a pedal board's types.
        return owned_types.contains(type);
    }
    if (type == QLatin1String("scene") || type == QLatin1String("footswitch") || type == QLatin1String("device"))
        return false;
    return type == mode;
}

bool _marker_editable(const CanvasState &s, const ojson &marker) {
    if (s._tempo_norm_view) return false;
    return _marker_in_mode(marker, s._editor_mode, s._active_device_profile, s._active_owned_types);
}

bool _marker_visible(const CanvasState &s, const ojson &marker) {
    if (_marker_editable(s, marker)) return true;
    if (s._tempo_norm_view || !s._show_other_markers) return false;
    for (const auto &m : s._available_modes)
        if (_marker_in_mode(marker, m.mode, m.profile, m.owned_types)) return true;
    return false;
}

namespace {

// A field read as a number: absent gives `def`, anything not numeric none.
std::optional<double> number_field(const ojson &marker, const char *key, double def) {
    const auto it = marker.find(key);
    if (it == marker.end() || it->is_null()) return def;
    return json_as_double(*it);
}

} // namespace

QString _marker_display_text(const CanvasState &s, const ojson &marker) {
    const QString stored = json_str(marker, "text");
    // Raw device markers are labelled afresh at every paint once the raw
    // names table is set, so a name given later shows on older markers.
    if (!marker.is_object() || !s._raw_device_names || marker_type(marker) != QLatin1String("device"))
        return stored;
    const QString kind = json_str(marker, "raw_kind");
    if (kind.isEmpty()) return stored;
    const auto channel = number_field(marker, "raw_channel", 1);
    const auto number = number_field(marker, "raw_number", 0);
    if (!channel || !number) return stored;
    std::optional<double> value;
    // A "cc" label also carries a value. Absent, null or an empty string counts as 0, while text
    // that is not a number keeps the stored label. Halves go to the even neighbour, so 2.5 becomes
    // 2.
    if (kind.toLower() == QLatin1String("cc")) {
        const auto it = marker.find("value");
        const bool empty = it == marker.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
        value = empty ? std::optional<double>(0.0) : json_as_double(*it);
        if (!value) return stored;
        value = static_cast<double>(round_half_even_int(*value));
    }
    NameMap names;
    const auto table = s._raw_device_names->constFind(json_str(marker, "profile"));
    // A profile without a table leaves names empty, and the label is still built from kind,
    // channel and number.
    if (table != s._raw_device_names->constEnd())
        for (auto it = table->constBegin(); it != table->constEnd(); ++it) names[it.key()] = it.value();
    return raw_marker_label(kind, static_cast<int>(*channel), static_cast<int>(*number), value, names);
}

std::optional<QColor> _device_marker_color(const CanvasState &s, const ojson &marker) {
    const auto table = s._device_colors.constFind(json_str(marker, "profile"));
    if (table == s._device_colors.constEnd() || table->isEmpty()) return std::nullopt;
    QString stem = json_str(marker, "control");
    // Colours are keyed by the part before the first underscore: "a_1" and "a_2" both look up "a".
    // A control without one is looked up whole.
    const int cut = stem.indexOf(QLatin1Char('_'));
    if (cut >= 0) stem.truncate(cut);
    const auto hex = table->constFind(stem);
    if (hex == table->constEnd()) return std::nullopt;
    const QColor c(*hex);
    if (!c.isValid()) return std::nullopt;
    return c;
}

QColor marker_type_color(const QString &type) {
    const char *c = Colors::MARKER_GUIDE;
    if (type == QLatin1String("pedal") || type == QLatin1String("footswitch")) c = Colors::MARKER_PEDAL;
    else if (type == QLatin1String("light")) c = Colors::MARKER_LIGHT;
    else if (type == QLatin1String("scene")) c = Colors::ACCENT_TERTIARY;
    else if (type == QLatin1String("device")) c = Colors::ACCENT_PRIMARY;
    return QColor(QString::fromLatin1(c));
}

// From empty rows, place(300, 50) takes row 0 and ends it at 350. place(320, 40) then takes row 1,
// and place(350, 10) gets row 0 again because touching ends count as free. With no row free the
// last one is overwritten.
int LabelRows::place(double bx, double width) {
    int row = COUNT - 1;
    for (int i = 0; i < COUNT; ++i)
        if (ends_[i] <= bx) {
            row = i;
            break;
        }
    ends_[row] = bx + width;
    return row;
}

} // namespace qv
