#pragma once
// The editing rules of the canvas that need no widget: editor mode and the
// one-tool rule, light cue snapping and neighbour limits, the Trim / Fade
// handles and their drag limits, cut bands, and the guide clip moves of a
// marker drag. Each works on CanvasState and says what changed, so the widget
// only repaints and reports.
#include "gui/timeline/canvas_state.h"

#include <Qt>

#include <functional>
#include <optional>
#include <utility>

namespace qv::edit {

// ---- editor mode ----
struct ModeChange {
    bool applied = false;            // false: the mode was not one of the three
    bool top_track_changed = false;  // top_track_mode_changed(mode) is due
};
// Looks a device profile's display name up; empty when there is none.
using ProfileNameLookup = std::function<QString(const QString &profile_id)>;
QString device_profile_name(const QString &profile_id);
ModeChange set_editor_mode(CanvasState &s, const QString &mode, const QString &profile,
                           const QSet<QString> &owned_types, const ProfileNameLookup &lookup = device_profile_name);
bool is_editor_mode(const QString &mode);

// ---- tools ----
enum class Tool { Cut, TimeShift, SongWarp, WarpGroup, Trim };
bool any_tool_on(const CanvasState &s);
// Stores the tool's flag, switches the other four off when it goes on and
// recomputes the per-stem warp handles; returns the cursor the tool shows.
Qt::CursorShape set_tool(CanvasState &s, Tool tool, bool enabled);
// Four beats a bar at `bar_ms`: samples to the nearest, at least 0; none is 0.
int64_t time_shift_bar_samples(std::optional<double> bar_ms, int sample_rate);

// ---- light cues ----
struct LightNeighbors {
    int prev = -1;
    int next = -1;
};
// Indices of the light cues, in list order.
std::vector<int> light_marker_indices(const CanvasState &s);
LightNeighbors _get_light_neighbors(const CanvasState &s, int marker_idx);
int64_t snap_ms(const CanvasState &s, int64_t ms, int exclude_marker_idx = -1);
int64_t clamp_light_move(const CanvasState &s, int marker_idx, int64_t proposed_ms, int64_t duration);
int64_t clamp_light_resize_end(const CanvasState &s, int marker_idx, int64_t time_ms, int64_t proposed_dur);

// ---- cuts ----
int _hit_test_cut(const CanvasState &s, double x);

// ---- song trim (display seconds) ----
inline constexpr int TRIM_LANE_H = 22;
inline constexpr int FADE_LANE_H = 22;
inline constexpr int HANDLE_HIT_PX = 9;
inline constexpr int FADE_HIT_PX = 11;
inline constexpr int FADE_DOT_R = 6;
inline constexpr double MIN_TRIMMED_S = 0.05;
inline int _trim_top() { return 0; }
inline int _trim_lane_y() { return _trim_top(); }
inline int _fade_lane_y() { return _trim_top() + TRIM_LANE_H; }
double _song_duration_s(const CanvasState &s);
double _trim_effective_end_s(const CanvasState &s);
double _song_s_to_x(const CanvasState &s, double seconds);
double _x_to_song_s(const CanvasState &s, double x);
// "start", "end", "fade_in", "fade_out" or empty for none.
QString _trim_handle_at(const CanvasState &s, double px, double py);
enum class TrimReport { None, Trim, Fade };
// Applies a drag of `edge` to x `px`; says which change signal is due.
TrimReport _trim_apply_drag(CanvasState &s, const QString &edge, double px, double max_fade_s);

// ---- guide clips ----
// Moves the clip of a dragged marker, shifting its cached image; false when
// the index names no marker (nothing to repaint).
bool update_guide_region_position_only(CanvasState &s, int marker_index, int64_t ms);
void update_guide_region(CanvasState &s, int marker_index, int64_t start_sample, int64_t duration_samples);
void remove_guide_region(CanvasState &s, int marker_index);

// ---- the cut bake spinner ----
inline constexpr int CUT_SPINNER_TICK_MS = 80;
inline constexpr int CUT_SPINNER_STEP_DEG = 30;
void tick_cut_spinner(CanvasState &s);

} // namespace qv::edit
