#pragma once
// Lane operations on the canvas state: adding real and placeholder lanes,
// swapping a placeholder for its audio, removing, reordering, a lane's
// stretch ratio and warp anchors, the three timeline-length rules, and the
// state part of clearing the canvas. Pure state changes: the widget adds the
// peak workers, the animation timer and the repaint.
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"
#include "core/model/song_cut.h"
#include "gui/timeline/canvas_state.h"

#include <QColor>
#include <QString>

#include <optional>
#include <vector>

namespace qv {

// add_track's optional arguments, with their defaults.
struct AddTrackOptions {
    int64_t offset_samples = 0;
    std::optional<QColor> color{};
    QString role = QStringLiteral("Other");
    bool keep = false;
    bool comp_enabled = false;
    QString comp_mode = QStringLiteral("keep");
    std::vector<CompRegion> comp_regions{};  // ms
    double stretch_ratio = 1.0;
    bool double_time = false;
    // The stem as float frames (the audio's frames at its rate): the waveform
    // is built from them and draws its finest zoom from them, not a copy.
    // With them, the audio may be an empty segment in the stem's format.
    SharedFloatAudio frames{};
};

namespace lanes {

// Growing rule: the total becomes `lane_end` when that is larger.
void grow_total(CanvasState &s, int64_t lane_end);
// Removal rule: the largest offset + length x ratio over the lanes, anchors
// not counted; a largest value of 0 leaves the total as it was.
void recompute_total_after_removal(CanvasState &s);
// Full rule: the largest offset + effective length over the lanes; 0 without lanes.
void recompute_total_full(CanvasState &s);

TrackData &append_track(CanvasState &s, const QString &track_id, const QString &name,
                        const AudioSegment &audio, const AddTrackOptions &options);
TrackData &append_loading_track(CanvasState &s, const QString &track_id, const QString &name,
                                int64_t duration_samples, std::optional<QColor> color,
                                const QString &role);
// True when a placeholder lane with that id took the progress.
bool set_loading_progress(CanvasState &s, const QString &track_id, double frac, const QString &stage);
// The swapped lane, or null when no placeholder has that id.
TrackData *finish_loading_track(CanvasState &s, const QString &track_id, const AudioSegment &audio);
bool any_loading(const CanvasState &s);
void remove_track(CanvasState &s, const QString &track_id);
// False (and nothing changed) for equal indices or either outside the lanes.
bool move_track(CanvasState &s, int from_idx, int to_idx);
void set_track_stretch_ratio(CanvasState &s, const QString &track_id, double ratio);
void set_track_warp_markers(CanvasState &s, const QString &track_id, const std::vector<WarpMarker> &markers);
// build_stem_map of the lane's anchors at its rate; none without anchors.
void rebuild_track_warp_map(TrackData &track);

// Lanes, markers (in place), guide clips, pre-roll, total, scrolls, the song
// anchors and tempo, snap targets and the warp group go; the epoch is raised.
void clear(CanvasState &s);

} // namespace lanes
} // namespace qv
