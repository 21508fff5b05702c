#pragma once
// Gives a new stem its role and default bus from keywords in its file name.
#include "core/model/track_role.h"

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace qv {

class RoleDetector {
public:
    static const QStringList CLICK_PATTERNS;
    static const QStringList DRUMS_PATTERNS;
    static const QStringList PERCUSSION_PATTERNS;
    static const QStringList BASS_PATTERNS;
    static const QStringList GUITAR_PATTERNS;
    static const QStringList GUITAR_2_PATTERNS;
    static const QStringList KEYS_PATTERNS;
    static const QStringList BRASS_PATTERNS;
    static const QStringList BACKING_VOCALS_PATTERNS;
    static const QStringList VOCALS_PATTERNS;
    static const QStringList OTHER_PATTERNS;

    // (role, bus) by the first matching keyword group.
    static std::pair<TrackRole, int> detect_role(const QString &filename);
    static std::vector<TrackRole> get_all_roles();
    static std::vector<TrackRole> get_routable_roles();
};

} // namespace qv
