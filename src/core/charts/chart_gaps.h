#pragma once
// Everything an applied chart did not bring across (tracks the user lacks,
// lyric text, byte-identical stems, guide cue audio), each with what the user
// can do about it. Pure: the caller passes what the apply, the lyric recovery
// and the guide resolution found.
#include "core/guidevoice/guide_resolution.h"
#include "core/library/arrangement.h"
#include "core/ossicsync/lyric_recovery.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace qv {

inline const QString GAP_UNMATCHED_TRACKS = QStringLiteral("unmatched_tracks");
inline const QString GAP_LYRICS_TEXT = QStringLiteral("lyrics_text");
inline const QString GAP_LYRICS_RESYNCED = QStringLiteral("lyrics_resynced");
inline const QString GAP_ALTERED_STEMS = QStringLiteral("altered_stems");
inline const QString GAP_GUIDE_AUDIO = QStringLiteral("guide_audio");
inline const QString SEVERITY_ACTION = QStringLiteral("action");
inline const QString SEVERITY_INFO = QStringLiteral("info");

struct ChartGap {
    QString kind;
    QString title;
    QString detail;
    QString remedy;  // empty when there is nothing to suggest
    QString severity = SEVERITY_ACTION;
    QStringList items;

    bool needs_action() const { return severity == SEVERITY_ACTION; }
};

// Track role to the workbench tool that can rebuild such a track.
const QMap<QString, QString> &REGENERABLE_ROLES();

// Gaps of an applied chart, every action gap before every info gap. No
// `recovery`: lyric recovery was not attempted; no `guides`: guide audio is
// not reported.
std::vector<ChartGap> analyze_gaps(const Arrangement &chart, const AppliedArrangement &applied,
                                   const std::optional<LyricRecovery> &recovery = std::nullopt,
                                   const std::optional<GuideResolution> &guides = std::nullopt);

} // namespace qv
