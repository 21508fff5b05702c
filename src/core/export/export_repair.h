#pragma once
// Repairs of a song's staging folder for the export diagnostics: render it
// again after mending the paths its project state holds, end-align an
// extra-bar click, and rebuild lost source tracks or guide markers from what
// the folder still holds. Each works on one staging folder and returns a
// result record; a failed result writes nothing to the project state. A
// Result failure stands for what the repair did not foresee (a missing
// project state, a render that failed, an undecodable file).
//
// Every state write goes through the project store.
#include "core/export/audio_processor.h"
#include "core/model/track_model.h"
#include "core/util/result.h"

#include <QString>

#include <optional>
#include <vector>

namespace qv {

inline constexpr qint64 CLICK_ALIGN_TOLERANCE_MS = 40;
inline constexpr int DET_SR = 16000;
inline constexpr double DETECTION_THRESHOLD = 0.6;
inline constexpr qint64 SAME_CUE_SAMPLES = 1600;   // starts of one cue closer are one occurrence
inline constexpr double SAME_PLACE_MS = 100.0;     // detections of different cues closer are one place
inline constexpr double NEAR_MARKER_MS = 150.0;    // a detection this close to a marker is not added
inline constexpr double ALIGN_SEARCH_RADIUS_MS = 300.0;
inline constexpr double ALIGN_CONFIDENT = 0.5;
inline const char *const KV_DOWNLOAD_PATH_KEY = "kv_download_path";

// The setting "kv_download_path" (empty when unset).
QString kv_download_path_setting();

struct ReexportResult {
    bool ok = false;
    QString message;
};

struct ClickFixResult {
    bool ok = false;
    bool changed = false;
    QString message;
    std::optional<qint64> old_off;
    std::optional<qint64> new_off;
};

struct SourceRebuildResult {
    bool ok = false;
    QString message;
    int tracks = 0;
};

struct GuideRecoveryResult {
    bool ok = false;
    QString message;
    int added = 0;
};

struct MarkerRebuildResult {
    bool ok = false;
    QString message;
    int recovered = 0;
    int unsure = 0;
};

// The stored source when it exists, else a working source of that name in
// the staging folder, else the download's copy in the download folder's
// folder named like the stored path's parent; nothing when none exists.
std::optional<QString> _resolve_source_path(const QString &stored_path, const QString &file_name,
                                            const QString &staging_dir, const QString &download_dir);

struct RebuiltSource {
    QString path;
    QString note;
};

// Rebuilds a lost working source (a click with extra bars baked in) from the
// song's download: written as WAV into the staging folder under the track's
// file name, and the track end-aligned with the others (in memory only).
// Fails with the reason.
Result<RebuiltSource> _reconstruct_working_source(TrackModel &track, const SongModel &song,
                                                  const QString &staging_dir,
                                                  const QString &download_dir);

// Renders the staging folder again with its guide clips and sources
// resolved anew. After the render only what was resolved (paths, peaks, a
// rebuilt source's length and offset) is written back into the project
// state as it is then, so edits saved meanwhile stay.
Result<ReexportResult> reexport_song(const QString &staging_dir, const QString &project_root,
                                     const std::optional<QString> &download_dir = std::nullopt,
                                     const RenderProgress &progress = {});

// End-aligns the extra-bar click with the other stems and renders again.
// The new offset (and a pre-roll raised so that no track is trimmed) is
// saved only by a re-export that succeeds.
Result<ClickFixResult> fix_click_alignment(const QString &staging_dir,
                                           const std::optional<QString> &download_dir = std::nullopt,
                                           qint64 tolerance_ms = CLICK_ALIGN_TOLERANCE_MS);

// Rebuilds the source tracks of a state that lost them from the manifest.
Result<SourceRebuildResult> reconstruct_source_tracks(
    const QString &staging_dir, const std::optional<QString> &download_dir = std::nullopt);

// Finds the shared standard cues in the rendered guide track and puts them
// back as markers. `cache_dir` absent: "_GlobalCache" of the project root.
Result<GuideRecoveryResult> recover_global_guides(const QString &staging_dir,
                                                  const std::optional<QString> &cache_dir = std::nullopt,
                                                  double threshold = DETECTION_THRESHOLD);

// Rebuilds the song's own guide markers from the clips of "raw_guides".
Result<MarkerRebuildResult> reconstruct_guide_markers(const QString &staging_dir);

} // namespace qv
