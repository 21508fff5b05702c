#include "gui/timeline/marker_filters.h"

#include "gui/theme/theme.h"

namespace qv {

QString marker_type(const ojson &marker) {
    const QString t = json_str(marker, "type");
    return t.isEmpty() ? QStringLiteral("guide") : t;
}

bool _marker_in_mode(const ojson &marker, const QString &mode, const QString &profile,
                     const QSet<QString> &owned_types) {
    const QString type = marker_type(marker);
    if (mode == QLatin1String("pedal")) {
        if (type == QLatin1String("device")) return json_str(marker, "profile") == profile;
        if (type == QLatin1String("pedal") || type == QLatin1String("scene") || type == QLatin1String("footswitch"))
            return owned_types.contains(type);
        return false;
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

QString _marker_display_text(const CanvasState &, const ojson &marker) {
    // Raw device markers are relabelled from the raw names table once one is
    // set; until then (and always for other markers) the stored text shows.
    return json_str(marker, "text");
}

std::optional<QColor> _device_marker_color(const CanvasState &s, const ojson &marker) {
    const auto table = s._device_colors.constFind(json_str(marker, "profile"));
    if (table == s._device_colors.constEnd() || table->isEmpty()) return std::nullopt;
    QString stem = json_str(marker, "control");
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
