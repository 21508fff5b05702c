#pragma once
// Checks whether a song's staged audio still matches its project state:
// negatively offset stems that were not trimmed, peak-aligned guide clips
// whose saved peak went stale, missing clips and, in the deep check, guide
// clips located in the rendered guide track by normalised cross-correlation.
// Only reads; never writes to the staging folder.
//
// Expected positions and lengths are those the render itself gives: guide
// clips through the song's cuts and song-layer map, stems through the
// render chain (stretch, extra bars, warp and tempo, cuts), so a correct
// render of an edited song is not reported stale.
#include "core/model/song_model.h"
#include "core/timing/warp_map.h"
#include "core/util/result.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace qv {

inline constexpr double PEAK_STALE_TOLERANCE_MS = 25.0;
inline constexpr qint64 LEN_TOLERANCE_MS = 60;
inline constexpr int LOCATE_SR = 8000;
inline constexpr double LOCATE_RADIUS_MS = 3000.0;
inline constexpr double LOCATE_STEP_MS = 4.0;
inline constexpr double LOCATE_MIN_CLIP_MS = 50.0;
inline constexpr double LOCATE_ACCEPT = 0.6;
inline constexpr double RENDER_TOLERANCE_MS = 60.0;
// File name endings counted as audio.
inline const QStringList AUDIO_EXT = {".mp3", ".wav", ".m4a", ".ogg", ".flac"};

struct AuditTrackRow {
    QString file;
    qint64 dur = 0;
    qint64 offset = 0;
    qint64 eff = 0;  // pre-roll + offset
    QString action;
    // dur + eff, or the length the render chain gives the stem where the
    // trim verdict needed it.
    qint64 expected_len = 0;
    std::optional<qint64> render_len;
    std::optional<QString> problem;
};

struct AuditGuideRow {
    QString text;
    QString align;
    qint64 time_ms = 0;
    double stored_pk = 0.0;
    std::optional<double> real_pk;
    std::optional<qint64> export_start;
    QStringList flags;
    std::optional<QString> resolved;
    std::optional<double> measured_start;
    double measure_conf = 0.0;
};

struct ExportAnalysis {
    QString song_name;
    QString staging_path;
    QString bpm = QStringLiteral("?");
    qint64 padding = 0;
    qint64 extra_bar = 0;
    std::optional<qint64> expected_song_len;
    std::optional<qint64> guide_len;
    std::vector<AuditTrackRow> tracks;
    std::vector<AuditGuideRow> guides;
    QStringList problems;
};

// Clip path -> measured peak offset in ms; may be shared by many analyses.
using PeakCache = QHash<QString, double>;

// Reads the folder's project state and measures its staged files. Fails
// only for a state value that should be a number and is not.
Result<ExportAnalysis> analyze_export(const QString &staging_path,
                                      const QString &global_cache_path = {},
                                      PeakCache *peak_cache = nullptr, bool deep = false);

// The fixed-width text report.
QString format_report(const ExportAnalysis &result);

// ---- measures shared with the export repair ----------------------------------

// Offset of the loudest sample (first on a tie) of the clip mixed to mono, ms.
Result<double> _peak_ms(const QString &path);
// The decoded length in whole ms.
std::optional<qint64> _exact_len_ms(const QString &path);
// The length the file's header gives (whole ms), else the decoded length;
// absent when the file is missing or unreadable.
std::optional<qint64> _fast_len_ms(const QString &path);
// The file mixed to mono and resampled to `rate`, as floats.
Result<std::vector<float>> mono_samples(const QString &path, int rate);
// mono_samples at LOCATE_SR divided by their largest magnitude (unscaled when silent).
Result<std::vector<float>> _norm_samples(const QString &path);

struct ClipLocation {
    std::optional<double> start_ms;
    double confidence = 0.0;
};

// The start, within `radius_ms` of `expected_ms`, at which the clip best
// matches the guide track (zero-mean normalised correlation, tried every
// `step_ms`). No start for clips under 50 ms, not shorter than the guide,
// or silent.
ClipLocation _locate_clip(const std::vector<float> &guide, int sample_rate,
                          const std::vector<float> &clip, double expected_ms,
                          double radius_ms = LOCATE_RADIUS_MS, double step_ms = LOCATE_STEP_MS);

// Where a render of a song places guide clips in its guide track: the
// marker time moved along by the song's cuts, less the clip's lead (its
// peak offset or length), plus the pre-roll, through the song-layer map at
// the export tempo ratio.
class GuideTrackPlacement {
public:
    GuideTrackPlacement(const SongModel &song, qint64 pre_roll);
    // Output ms (truncated), or absent when a cut removed the marker.
    std::optional<qint64> clip_start(const QString &text, qint64 time_ms, double lead_ms) const;

private:
    std::vector<SongCut> cuts_;
    WarpMap map_;
    qint64 pre_roll_ = 0;
};

} // namespace qv
