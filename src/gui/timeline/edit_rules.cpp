/*
 * Applies the rules of timeline editing to a CanvasState: switching modes and tools, limiting
 * where light cues and trim handles may land, hit testing cuts and handles, and keeping guide
 * clips in step with their markers. The functions keep nothing between calls; their results go
 * back to the caller or into the CanvasState passed in. Pixel positions are converted through
 * TimeMapper and ViewGeometry, which are built from that same state. Units differ by area: cues
 * and cuts are in milliseconds, trim points and fades in seconds, guide regions in samples. A trim
 * drag starts from the handle name that _trim_handle_at returns, which _trim_apply_drag then uses
 * to choose the value to change.
 */
#include "gui/timeline/edit_rules.h"

#include "core/midi/device_profile.h"
#include "core/util/rounding.h"
#include "gui/timeline/time_mapper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv::edit {

namespace {

// Does no range check, so the index must already be valid for the current marker list.
const ojson &marker_at(const CanvasState &s, int i) { return (*s._markers)[static_cast<size_t>(i)]; }

bool is_light(const ojson &m) { return json_str(m, "type") == QLatin1String("light"); }

// Light cues are read with a 5 s default length.
int64_t cue_duration(const ojson &m) { return json_int(m, "duration", 5000); }

} // namespace

// ---- editor mode ----

bool is_editor_mode(const QString &mode) {
    return mode == QLatin1String("guide") || mode == QLatin1String("light") || mode == QLatin1String("pedal");
}

QString device_profile_name(const QString &profile_id) {
    if (auto p = get_device_midi_profile(profile_id)) return p->name;
    return QString();
}

// An unknown mode returns with `applied` false and the state untouched. Setting the current mode
// again still replaces the profile, owned types and label, but top_track_changed is reported only
// when the top track really switches.
ModeChange set_editor_mode(CanvasState &s, const QString &mode, const QString &profile,
                           const QSet<QString> &owned_types, const ProfileNameLookup &lookup) {
    ModeChange out;
    if (!is_editor_mode(mode)) return out;
    out.applied = true;
    s._editor_mode = mode;
    s._active_device_profile = profile;
    s._active_owned_types = owned_types;
    s._active_device_label.clear();
    if (!profile.isEmpty() && lookup) {
        // A failing lookup leaves the label empty; the mode still changes.
        try {
            s._active_device_label = lookup(profile);
        } catch (...) {
            s._active_device_label.clear();
        }
    }
    if (s._top_track_mode != mode) {
        s._top_track_mode = mode;
        out.top_track_changed = true;
    }
    return out;
}

// ---- tools ----

bool any_tool_on(const CanvasState &s) {
    return s._cut_mode || s._time_shift_mode || s._song_warp_mode || s._warp_group_mode || s._trim_mode;
}

// Returns a reference so that set_tool can write through it. Trim is handled after the switch, so
// every path returns a flag.
static bool &tool_flag(CanvasState &s, Tool tool) {
    switch (tool) {
    case Tool::Cut: return s._cut_mode;
    case Tool::TimeShift: return s._time_shift_mode;
    case Tool::SongWarp: return s._song_warp_mode;
    case Tool::WarpGroup: return s._warp_group_mode;
    case Tool::Trim: break;
    }
    return s._trim_mode;
}

// Turning a tool on clears the other four, so at most one stays on. Turning one off clears only
// its own flag and returns the arrow cursor.
Qt::CursorShape set_tool(CanvasState &s, Tool tool, bool enabled) {
    tool_flag(s, tool) = enabled;
    if (enabled)
        for (Tool other : {Tool::Cut, Tool::TimeShift, Tool::SongWarp, Tool::WarpGroup, Tool::Trim})
            if (other != tool) tool_flag(s, other) = false;
    // Must follow the flag changes above, because any_tool_on reads them.
    s._warp_ui_enabled = s._warp_engine_on && !any_tool_on(s);
    if (!enabled) return Qt::ArrowCursor;
    switch (tool) {
    case Tool::Cut: return Qt::IBeamCursor;
    case Tool::TimeShift: return Qt::OpenHandCursor;
    case Tool::SongWarp:
    case Tool::WarpGroup: return Qt::PointingHandCursor;
    case Tool::Trim: break;
    }
    return Qt::SizeHorCursor;
}

// Converts a bar length to whole samples: 2000 ms at 48000 Hz gives 96000. A missing or non-finite
// length gives 0, checked before the conversion to an integer, and a negative one is raised to 0.
int64_t time_shift_bar_samples(std::optional<double> bar_ms, int sample_rate) {
    if (!bar_ms || !std::isfinite(*bar_ms)) return 0;
    return std::max<int64_t>(0, round_half_even_i64(*bar_ms / 1000.0 * sample_rate));
}

// ---- light cues ----

std::vector<int> light_marker_indices(const CanvasState &s) {
    std::vector<int> out;
    for (size_t i = 0; i < s._markers->size(); ++i)
        if (is_light((*s._markers)[i])) out.push_back(static_cast<int>(i));
    return out;
}

LightNeighbors _get_light_neighbors(const CanvasState &s, int marker_idx) {
    std::vector<int> cues = light_marker_indices(s);
    // The indices arrive in marker list order. The stable sort keeps that order for cues with
    // equal times, so their neighbours do not vary between calls.
    std::stable_sort(cues.begin(), cues.end(), [&](int a, int b) {
        return json_int(marker_at(s, a), "time_ms") < json_int(marker_at(s, b), "time_ms");
    });
    LightNeighbors n;
    const auto it = std::find(cues.begin(), cues.end(), marker_idx);
    if (it == cues.end()) {
        // A marker that is not a light cue has no place in the order; it gets the last cue by time
        // as its previous neighbour.
        if (!cues.empty()) n.prev = cues.back();
        return n;
    }
    if (it != cues.begin()) n.prev = *(it - 1);
    if (it + 1 != cues.end()) n.next = *(it + 1);
    return n;
}

int64_t snap_ms(const CanvasState &s, int64_t ms, int exclude_marker_idx) {
    if (!s._snap_enabled) return ms;
    // Eight pixels expressed in milliseconds, so the reach shrinks as the view zooms in. At 480
    // samples per pixel and 48000 Hz it is 80 ms; best_d then starts at 81, so a target exactly 80
    // ms away still wins.
    const auto threshold = static_cast<int64_t>(8.0 * s._samples_per_pixel / s._sample_rate * 1000.0);
    int64_t best = ms;
    double best_d = static_cast<double>(threshold) + 1.0;
    auto consider = [&](double candidate, int64_t as_ms) {
        const double d = std::abs(static_cast<double>(ms) - candidate);
        // The strict comparison keeps the first of two equally near targets, so a cue edge beats a
        // user target at the same distance.
        if (d < best_d) {
            best_d = d;
            best = as_ms;
        }
    };
    for (int i : light_marker_indices(s)) {
        if (i == exclude_marker_idx) continue;
        const ojson &m = marker_at(s, i);
        const int64_t start = json_int(m, "time_ms");
        consider(static_cast<double>(start), start);
        consider(static_cast<double>(start + cue_duration(m)), start + cue_duration(m));
    }
    // Distance is measured to the fractional target, but the result is cut to whole milliseconds:
    // 1000.7 snaps to 1000.
    for (double t : s._snap_targets_user_ms) consider(t, static_cast<int64_t>(t));
    return best;
}

// Neighbours come from the cue's stored time, not the proposed one, so a cue cannot jump over
// another. With the previous cue ending at 1500, the next starting at 3000 and a duration of 1000,
// a proposal of 2500 becomes 2000. The limits apply in turn, so the later ones take precedence,
// with zero last.
int64_t clamp_light_move(const CanvasState &s, int marker_idx, int64_t proposed_ms, int64_t duration) {
    int64_t ms = proposed_ms;
    const LightNeighbors n = _get_light_neighbors(s, marker_idx);
    if (n.prev >= 0) {
        const ojson &p = marker_at(s, n.prev);
        ms = std::max(ms, json_int(p, "time_ms") + json_int(p, "duration", 0));
    }
    if (n.next >= 0) ms = std::min(ms, json_int(marker_at(s, n.next), "time_ms") - duration);
    return std::max<int64_t>(0, ms);
}

int64_t clamp_light_resize_end(const CanvasState &s, int marker_idx, int64_t time_ms, int64_t proposed_dur) {
    int64_t dur = proposed_dur;
    const LightNeighbors n = _get_light_neighbors(s, marker_idx);
    // The gap to the next cue counts as at least 100 ms, so the minimum length wins over a nearer
    // neighbour.
    if (n.next >= 0) dur = std::min(dur, std::max<int64_t>(100, json_int(marker_at(s, n.next), "time_ms") - time_ms));
    return std::max<int64_t>(100, dur);
}

// ---- cuts ----

int _hit_test_cut(const CanvasState &s, double x) {
    const TimeMapper m(s);
    for (size_t i = 0; i < s._song_cuts.size(); ++i) {
        const double a = m._cut_ms_to_x(static_cast<double>(s._song_cuts[i].start_ms));
        const double b = m._cut_ms_to_x(static_cast<double>(s._song_cuts[i].end_ms));
        // Both edges count as hits, and min/max accepts them in either order. Where cuts overlap,
        // the first in the list is returned.
        if (x >= std::min(a, b) && x <= std::max(a, b)) return static_cast<int>(i);
    }
    return -1;
}

// ---- song trim ----

double _song_duration_s(const CanvasState &s) {
    // Never below zero, which also keeps the bounds of the clamp in _x_to_song_s in order.
    return std::max(0.0, static_cast<double>(TimeMapper(s)._total_display_samples()) / s._sample_rate);
}

double _trim_effective_end_s(const CanvasState &s) {
    const double dur = _song_duration_s(s);
    // A stored end of zero or less means the song is not trimmed at its end.
    return s._trim_end_s <= 0.0 ? dur : std::min(s._trim_end_s, dur);
}

double _song_s_to_x(const CanvasState &s, double seconds) {
    return ViewGeometry(s).sample_to_x(seconds * s._sample_rate);
}

double _x_to_song_s(const CanvasState &s, double x) {
    const double sec = static_cast<double>(ViewGeometry(s).x_to_sample(x)) / s._sample_rate;
    return std::clamp(sec, 0.0, _song_duration_s(s));
}

QString _trim_handle_at(const CanvasState &s, double px, double py) {
    if (px < timeline::HEADER_WIDTH) return QString();
    struct Candidate {
        const char *name;
        double x;
        int radius;
    };
    std::vector<Candidate> candidates;
    const double start_x = _song_s_to_x(s, s._trim_start_s);
    const double end_x = _song_s_to_x(s, _trim_effective_end_s(s));
    if (py >= _fade_lane_y() && py < _fade_lane_y() + FADE_LANE_H) {
        // A fade of zero length can be grabbed only while the trim tool is on.
        if (s._trim_fade_in_s > 0.0 || s._trim_mode)
            candidates.push_back({"fade_in", _song_s_to_x(s, s._trim_start_s + s._trim_fade_in_s), FADE_HIT_PX});
        if (s._trim_fade_out_s > 0.0 || s._trim_mode)
            candidates.push_back(
                {"fade_out", _song_s_to_x(s, _trim_effective_end_s(s) - s._trim_fade_out_s), FADE_HIT_PX});
    } else {
        candidates.push_back({"start", start_x, HANDLE_HIT_PX});
        candidates.push_back({"end", end_x, HANDLE_HIT_PX});
    }
    const char *best = nullptr;
    double best_d = std::numeric_limits<double>::infinity();
    for (const Candidate &c : candidates) {
        const double d = std::abs(px - c.x);
        // On a tie the later candidate wins, so "end" beats "start" and "fade_out" beats "fade_in"
        // when their handles coincide.
        if (d <= c.radius && d <= best_d) {
            best_d = d;
            best = c.name;
        }
    }
    return best ? QString::fromLatin1(best) : QString();
}

TrimReport _trim_apply_drag(CanvasState &s, const QString &edge, double px, double max_fade_s) {
    const double dur = _song_duration_s(s);
    const double e = _trim_effective_end_s(s);
    // Only the trim edges snap to transients; fade handles follow the pointer directly.
    if ((edge == QLatin1String("start") || edge == QLatin1String("end")) && s._transient_snap)
        px = TimeMapper(s)._snap_x_to_transients(px);
    if (edge == QLatin1String("start")) {
        // The inner max keeps the upper limit at zero or more when the end lies closer than
        // MIN_TRIMMED_S to the song's beginning.
        const double start = std::max(0.0, std::min(_x_to_song_s(s, px), std::max(0.0, e - MIN_TRIMMED_S)));
        s._trim_start_s = start;
        s._trim_fade_in_s = std::max(0.0, std::min(s._trim_fade_in_s, e - start));
        return TrimReport::Trim;
    }
    if (edge == QLatin1String("end")) {
        const double candidate = std::max(_x_to_song_s(s, px), s._trim_start_s + MIN_TRIMMED_S);
        // An end within 1 ms of the song's end is stored as 0.0, the untrimmed value: in a 180 s
        // song, 179.9995 becomes 0.0.
        s._trim_end_s = candidate >= dur - 0.001 ? 0.0 : std::min(candidate, dur);
        // Read again because `e` was taken before the end moved.
        const double e2 = _trim_effective_end_s(s);
        s._trim_fade_out_s = std::max(0.0, std::min(s._trim_fade_out_s, e2 - s._trim_start_s));
        return TrimReport::Trim;
    }
    if (edge == QLatin1String("fade_in")) {
        const double length = _x_to_song_s(s, px) - s._trim_start_s;
        // The shortest limit wins: a 5 s drag with a 10 s maximum and 3 s of kept audio gives 3 s.
        // Dragging left of the trim start gives 0.
        s._trim_fade_in_s = std::max(0.0, std::min({length, max_fade_s, e - s._trim_start_s}));
        return TrimReport::Fade;
    }
    if (edge == QLatin1String("fade_out")) {
        const double length = e - _x_to_song_s(s, px);
        s._trim_fade_out_s = std::max(0.0, std::min({length, max_fade_s, e - s._trim_start_s}));
        return TrimReport::Fade;
    }
    return TrimReport::None;
}

// ---- guide clips ----

bool update_guide_region_position_only(CanvasState &s, int marker_index, int64_t ms) {
    if (marker_index < 0 || static_cast<size_t>(marker_index) >= s._markers->size()) return false;
    const ojson &m = marker_at(s, marker_index);
    if (m.is_null() || (m.is_object() && m.empty())) return false;
    QString alignment = json_str(m, "alignment");
    // The is_end_aligned flag counts only when the marker has no alignment text.
    if (alignment.isEmpty()) alignment = json_bool(m, "is_end_aligned") ? QStringLiteral("end") : QStringLiteral("start");
    // `ms` is the marker's anchor, not always the clip's start. An end-aligned clip of 2000 ms
    // anchored at 5000 starts at 3000, which is sample 144000 at 48000 Hz.
    double start_ms = static_cast<double>(ms);
    if (alignment == QLatin1String("end")) start_ms -= json_double(m, "duration", 0.0);
    else if (alignment == QLatin1String("peak")) start_ms -= json_double(m, "peak_offset_ms", 0.0);
    const auto start = static_cast<int64_t>(start_ms / 1000.0 * s._sample_rate);
    for (GuideRegion &r : s._guide_regions) {
        if (r.marker_index != marker_index) continue;
        // Taken before start_sample is overwritten, since the cached image's display range must
        // shift by the same amount.
        const int64_t delta = start - r.start_sample;
        r.start_sample = start;
        // The old image keeps drawing at the new place until a fresh one comes.
        if (!r._cache_image.isNull()) {
            r._cache_disp_start += static_cast<double>(delta);
            r._cache_disp_end += static_cast<double>(delta);
        }
        r.invalidate_cache();
        break;
    }
    // True means the marker was usable, even if no region belongs to it.
    return true;
}

void update_guide_region(CanvasState &s, int marker_index, int64_t start_sample, int64_t duration_samples) {
    for (GuideRegion &r : s._guide_regions) {
        if (r.marker_index != marker_index) continue;
        r.start_sample = start_sample;
        r.duration_samples = duration_samples;
        r.invalidate_cache();
        return;
    }
}

void remove_guide_region(CanvasState &s, int marker_index) {
    auto &regions = s._guide_regions;
    regions.erase(std::remove_if(regions.begin(), regions.end(),
                                 [&](const GuideRegion &r) { return r.marker_index == marker_index; }),
                  regions.end());
    // Regions refer to markers by position, so those after the removed one move down by one:
    // removing 2 from regions 1, 2 and 5 leaves 1 and 4. The marker list itself is not changed
    // here.
    for (GuideRegion &r : regions)
        if (r.marker_index > marker_index) --r.marker_index;
}

void tick_cut_spinner(CanvasState &s) {
    s._cut_spinner_angle = std::fmod(s._cut_spinner_angle + CUT_SPINNER_STEP_DEG, 360.0);
}

} // namespace qv::edit
