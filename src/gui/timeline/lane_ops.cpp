/*
 * Changes the canvas's lane list and keeps the timeline length in step with it. A lane arrives
 * either complete through append_track, or as a placeholder that set_loading_progress updates and
 * finish_loading_track turns into a real one. Adding only grows the total, removal recomputes it
 * from lengths and ratios, and stretch or anchor edits recompute it with the anchors counted.
 * Operations that alter an existing lane's picture also call invalidate_cache, so that a fresh
 * image gets requested.
 */
#include "gui/timeline/lane_ops.h"

#include "core/util/background_release.h"
#include "core/util/checked.h"
#include "gui/theme/theme.h"

#include <algorithm>
#include <cmath>

namespace qv::lanes {
namespace {

// Where a lane ends on the timeline with its warp anchors ignored: offset 1000 with 44100 frames
// at ratio 2 ends at 89200. The saturating steps hold huge values at the limit instead of wrapping
// to a negative end.
int64_t lane_end(int64_t offset, int64_t frames, double ratio) {
    return saturating_add(offset, saturate_cast<int64_t>(static_cast<double>(frames) * ratio));
}

} // namespace

void grow_total(CanvasState &s, int64_t end) { s._total_samples = std::max(s._total_samples, end); }

// Removing the last lane therefore keeps the old timeline length rather than collapsing it to
// zero.
void recompute_total_after_removal(CanvasState &s) {
    int64_t largest = 0;
    for (const auto &t : s._tracks)
        largest = std::max(largest, lane_end(t->offset_samples, t->duration_samples, t->stretch_ratio));
    if (largest != 0) s._total_samples = largest;
}

// Unlike the other two rules this one can shrink the total, down to 0, and it follows the warp
// anchors through effective_duration_samples.
void recompute_total_full(CanvasState &s) {
    int64_t largest = 0;
    for (const auto &t : s._tracks)
        largest = std::max(largest, saturating_add(t->offset_samples, t->effective_duration_samples()));
    s._total_samples = largest;
}

TrackData &append_track(CanvasState &s, const QString &track_id, const QString &name,
                        const AudioSegment &audio, const AddTrackOptions &o) {
    // An empty segment with frames: the stem is kept as those floats alone.
    const int64_t frames = audio.empty() && o.frames ? o.frames->frames() : audio.frame_count();
    auto lane = std::make_unique<TrackData>(track_id, name, frames, audio.frame_rate());
    lane->offset_samples = o.offset_samples;
    // A missing or invalid colour leaves the accent colour set by the constructor.
    if (o.color && o.color->isValid()) lane->color = *o.color;
    lane->role = o.role;
    lane->keep = o.keep;
    lane->comp_enabled = o.comp_enabled;
    lane->comp_mode = o.comp_mode;
    lane->comp_regions = comp_regions_from_ms(o.comp_regions, audio.frame_rate());
    lane->stretch_ratio = o.stretch_ratio;
    lane->double_time = o.double_time;
    // The canvas rate follows the lane added last, and append_loading_track gives it to later
    // placeholders.
    s._sample_rate = audio.frame_rate();
    grow_total(s, lane_end(lane->offset_samples, lane->duration_samples, lane->stretch_ratio));
    s._tracks.push_back(std::move(lane));
    // Lanes are held by unique_ptr, so this reference survives growth and reordering of the list,
    // but not the lane's removal.
    return *s._tracks.back();
}

TrackData &append_loading_track(CanvasState &s, const QString &track_id, const QString &name,
                                int64_t duration_samples, std::optional<QColor> color,
                                const QString &role) {
    const int rate = s._sample_rate > 0 ? s._sample_rate : 44100;
    // A placeholder has at least one frame even when its length is unknown, while the total below
    // is grown with the length as given, so a zero adds nothing.
    auto lane = std::make_unique<TrackData>(track_id, name, std::max<int64_t>(1, duration_samples), rate);
    if (color && color->isValid()) lane->color = *color;
    lane->role = role;
    lane->loading = true;
    lane->loading_progress = 0.0;
    grow_total(s, duration_samples);
    s._tracks.push_back(std::move(lane));
    return *s._tracks.back();
}

bool set_loading_progress(CanvasState &s, const QString &track_id, double frac, const QString &stage) {
    TrackData *t = s.find_track(track_id);
    // Progress that arrives after the lane was finished or removed is dropped here.
    if (!t || !t->loading) return false;
    // NaN needs its own test because std::clamp would pass it through unchanged.
    t->loading_progress = std::isnan(frac) ? 0.0 : std::clamp(frac, 0.0, 1.0);
    if (!stage.isEmpty()) t->loading_stage = stage;
    return true;
}

TrackData *finish_loading_track(CanvasState &s, const QString &track_id, const AudioSegment &audio) {
    TrackData *t = nullptr;
    // Id and loading flag are matched together, so a finished lane with the same id is passed
    // over.
    for (const auto &lane : s._tracks)
        if (lane->track_id == track_id && lane->loading) {
            t = lane.get();
            break;
        }
    if (!t) return nullptr;
    t->loading = false;
    t->loading_progress = 1.0;
    t->duration_samples = audio.frame_count();
    t->sample_rate = audio.frame_rate();
    s._sample_rate = audio.frame_rate();
    // The estimate used for the placeholder is not taken back: audio shorter than it leaves the
    // total as it was.
    grow_total(s, lane_end(t->offset_samples, t->duration_samples, t->stretch_ratio));
    t->invalidate_cache();
    return t;
}

bool any_loading(const CanvasState &s) {
    return std::any_of(s._tracks.begin(), s._tracks.end(), [](const auto &t) { return t->loading; });
}

void remove_track(CanvasState &s, const QString &track_id) {
    std::erase_if(s._tracks, [&](const auto &t) { return t->track_id == track_id; });
    recompute_total_after_removal(s);
}

bool move_track(CanvasState &s, int from_idx, int to_idx) {
    const int n = s.track_count();
    if (from_idx == to_idx || from_idx < 0 || to_idx < 0 || from_idx >= n || to_idx >= n) return false;
    auto lane = std::move(s._tracks[from_idx]);
    s._tracks.erase(s._tracks.begin() + from_idx);
    // The target index is the lane's final position, counted after the erase: moving 0 to 2 in A,
    // B, C gives B, C, A. It stays valid because the shortened list has n - 1 entries and
    // inserting at its end is allowed.
    s._tracks.insert(s._tracks.begin() + to_idx, std::move(lane));
    for (auto &t : s._tracks) t->invalidate_cache();
    return true;
}

void set_track_stretch_ratio(CanvasState &s, const QString &track_id, double ratio) {
    if (TrackData *t = s.find_track(track_id)) {
        t->stretch_ratio = ratio;
        t->invalidate_cache();
    }
    recompute_total_full(s);
}

// The map is derived from the anchors and the sample rate, so code that writes warp_markers
// directly has to call this before anything reads the map.
void rebuild_track_warp_map(TrackData &track) {
    if (track.warp_markers.empty()) track._warp_map.reset();
    else track._warp_map = std::make_shared<const WarpMap>(build_stem_map(track.warp_markers, track.sample_rate));
}

void set_track_warp_markers(CanvasState &s, const QString &track_id, const std::vector<WarpMarker> &markers) {
    if (TrackData *t = s.find_track(track_id)) {
        t->warp_markers = markers;
        // The map has to be rebuilt before the total is recomputed, since the effective length is
        // read through it.
        rebuild_track_warp_map(*t);
        t->invalidate_cache();
    }
    recompute_total_full(s);
}

// The lane list is already empty when the old lanes are handed over for release. The sample rate
// is not reset, so a placeholder added next still takes the previous one.
void clear(CanvasState &s) {
    // A big song's peaks run to tens of megabytes: they go on a thread of
    // their own, not in the window's song change.
    free_in_background(std::exchange(s._tracks, {}));
    s._markers->clear();
    s._guide_regions.clear();
    s._negative_time_offset_samples = 0;
    s._total_samples = 0;
    s._scroll_x = 0;
    s._scroll_y = 0;
    s._song_warp_markers.clear();
    s._song_warp_map.reset();
    s._song_disp_map.reset();
    s._song_tempo = 1.0;
    s._snap_targets_user_ms.clear();
    s._warp_group_mode = false;
    s._warp_group_member_ids.clear();
    s._warp_group_reference_id.clear();
    s._group_markers.clear();
    s._group_warp_map.reset();
    // Indices into lanes and anchor lists that are gone would dangle.
    s._warp_drag_track = -1;
    s._warp_drag_marker = -1;
    s._song_warp_drag = -1;
    s._group_warp_drag = -1;
    // The epoch is part of each render key, so a request made from here on cannot match one from
    // before the clear.
    ++s._disp_epoch;
}

} // namespace qv::lanes
