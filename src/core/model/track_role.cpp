/*
 * Translates roles to their text values and back. role_value holds the only table of current
 * names; the reverse lookup and the routable list are both derived from it by walking ALL_ROLES,
 * so a new role has to be added in both places.
 */
#include "core/model/track_role.h"

namespace qv {

QString role_value(TrackRole role) {
    // CLICK_GUIDE and BACKING_KEYS equal CLICK and OTHER, so giving them cases of their own would
    // not compile.
    switch (role) {
    case TrackRole::CLICK: return QStringLiteral("Click");
    case TrackRole::DRUMS: return QStringLiteral("Drums");
    case TrackRole::PERCUSSION: return QStringLiteral("Percussion");
    case TrackRole::BASS: return QStringLiteral("Bass");
    case TrackRole::GUITAR: return QStringLiteral("Guitar");
    case TrackRole::GUITAR_2: return QStringLiteral("Guitar 2");
    case TrackRole::KEYS: return QStringLiteral("Keys");
    case TrackRole::BRASS: return QStringLiteral("Brass");
    case TrackRole::OTHER: return QStringLiteral("Other");
    case TrackRole::VOCALS: return QStringLiteral("Vocals");
    case TrackRole::BACKING_VOCALS: return QStringLiteral("Backing Vocals");
    }
    return QStringLiteral("Other");
}

std::optional<TrackRole> role_from_value(const QString &value) {
    // The match is exact, including case: "Drums" is found, "drums" is not.
    for (TrackRole r : ALL_ROLES)
        if (role_value(r) == value) return r;
    return std::nullopt;
}

TrackRole role_from_stored_value(const QString &value) {
    for (const auto &legacy : LEGACY_ROLE_MAP)
        if (value == QLatin1String(legacy.value)) return legacy.role;
    return role_from_value(value).value_or(TrackRole::OTHER);
}

const QStringList &routable_roles() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. It also lets ROUTABLE_ROLES in the header be initialised from it during start-up.
    static const QStringList roles = [] {
        QStringList out;
        for (TrackRole r : ALL_ROLES)
            if (r != TrackRole::CLICK) out << role_value(r);
        return out;
    }();
    return roles;
}

} // namespace qv
