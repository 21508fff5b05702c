#pragma once
// What a stem is. Files, manifests, routing tables and pickers all carry the
// role's display value.
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

namespace qv {

enum class TrackRole {
    CLICK,
    DRUMS,
    PERCUSSION,
    BASS,
    GUITAR,
    GUITAR_2,
    KEYS,
    BRASS,
    OTHER,
    VOCALS,
    BACKING_VOCALS,
    // Former names of existing roles.
    CLICK_GUIDE = CLICK,
    BACKING_KEYS = OTHER,
};

// Every role in the order role lists show.
inline constexpr std::array<TrackRole, 11> ALL_ROLES = {
    TrackRole::CLICK, TrackRole::DRUMS,  TrackRole::PERCUSSION, TrackRole::BASS,
    TrackRole::GUITAR, TrackRole::GUITAR_2, TrackRole::KEYS,    TrackRole::BRASS,
    TrackRole::OTHER, TrackRole::VOCALS, TrackRole::BACKING_VOCALS};

QString role_value(TrackRole role);
// The role with exactly this display value.
std::optional<TrackRole> role_from_value(const QString &value);
// Stored values: former values ("Click/Guide", "Backing/Keys") first, then
// display values; anything else is Other.
TrackRole role_from_stored_value(const QString &value);

// Former role values and the roles they stand for.
struct LegacyRole {
    const char *value;
    TrackRole role;
};
inline constexpr std::array<LegacyRole, 2> LEGACY_ROLE_MAP = {
    LegacyRole{"Click/Guide", TrackRole::CLICK}, LegacyRole{"Backing/Keys", TrackRole::OTHER}};

// The ten display values other than "Click", in role order.
const QStringList &routable_roles();
inline const QStringList ROUTABLE_ROLES = routable_roles();

} // namespace qv
