/*
 * Turns marker indices into times and x positions, and keeps the selection, its range anchor and
 * the drag indices in step with the marker list. Positions go from stored milliseconds to an
 * absolute sample and then through TimeMapper to the display. Hit test, select all, range, marquee
 * and jump consider editable markers only. After the list changes, remap_indices builds an
 * old-to-new map and remap_held_indices must apply it before the held indices are used again.
 */
#include "gui/timeline/marker_selection.h"

#include "core/util/sequence_matcher.h"
#include "gui/timeline/marker_filters.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/view_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qv::selection {

bool index_valid(const CanvasState &s, int i) { return i >= 0 && static_cast<size_t>(i) < s._markers->size(); }

// A bad index gives 0.0, the same as a marker at time 0, so callers that must tell them apart test
// index_valid first.
double _marker_time(const CanvasState &s, int i) {
    if (!index_valid(s, i)) return 0.0;
    return json_double((*s._markers)[static_cast<size_t>(i)], "time_ms", 0.0);
}

// At 44100 Hz a marker at 1500 ms lies at sample 66150. With a negative-time offset of 4410
// samples it becomes 70560.
double _marker_abs_sample(const CanvasState &s, int i) {
    return _marker_time(s, i) / 1000.0 * s._sample_rate + static_cast<double>(s._negative_time_offset_samples);
}

double _marker_disp_ms(const CanvasState &s, int i) {
    return TimeMapper(s)._disp(_marker_abs_sample(s, i)) / s._sample_rate * 1000.0;
}

double _marker_x(const CanvasState &s, int i) { return TimeMapper(s).abs_sample_to_x(_marker_abs_sample(s, i)); }

bool editable_at(const CanvasState &s, int i) {
    return index_valid(s, i) && _marker_editable(s, (*s._markers)[static_cast<size_t>(i)]);
}

int _hit_test_marker(const CanvasState &s, double x) {
    if (x < timeline::HEADER_WIDTH) return -1;
    int best = -1;
    // Starting at 10 with a strict comparison means a marker exactly 10 px away misses, and of two
    // equally near markers the lower index wins.
    double best_d = 10.0;
    for (int i = 0; i < static_cast<int>(s._markers->size()); ++i) {
        if (!editable_at(s, i)) continue;
        const double d = std::abs(_marker_x(s, i) - x);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

QList<int> selected_ascending(const CanvasState &s) {
    QList<int> out;
    for (int i : s._selected_marker_indices)
        if (index_valid(s, i)) out << i;
    // The selection is a hash set with no order of its own, so sorting gives callers a stable
    // sequence.
    std::sort(out.begin(), out.end());
    return out;
}

// Highest first is the order in which list entries can be erased without shifting the indices
// still to be handled.
QList<int> selected_descending(const CanvasState &s) {
    QList<int> out = selected_ascending(s);
    std::reverse(out.begin(), out.end());
    return out;
}

void select_all(CanvasState &s) {
    QSet<int> all;
    for (int i = 0; i < static_cast<int>(s._markers->size()); ++i)
        if (editable_at(s, i)) all.insert(i);
    s._selected_marker_indices = all;
}

bool deselect(CanvasState &s) {
    if (s._selected_marker_indices.isEmpty()) return false;
    s._selected_marker_indices.clear();
    s._selection_anchor_idx = -1;
    return true;
}

void select_only(CanvasState &s, int idx) {
    s._selected_marker_indices = {idx};
    s._selection_anchor_idx = idx;
}

// The range is measured in time, not in list positions, and is added to the selection. The anchor
// stays put, so a later range starts from the same marker. With the anchor at 2000 ms and idx at
// 500 ms, editable markers from 500 to 2000 are added, both ends included.
void _select_range_to(CanvasState &s, int idx) {
    // Without a usable anchor there is no range, so idx is selected and becomes the anchor.
    if (!index_valid(s, s._selection_anchor_idx)) {
        s._selected_marker_indices.insert(idx);
        s._selection_anchor_idx = idx;
        return;
    }
    const double a = _marker_time(s, s._selection_anchor_idx);
    const double b = _marker_time(s, idx);
    const double lo = std::min(a, b), hi = std::max(a, b);
    for (int i = 0; i < static_cast<int>(s._markers->size()); ++i) {
        if (!editable_at(s, i)) continue;
        const double t = _marker_time(s, i);
        if (t >= lo && t <= hi) s._selected_marker_indices.insert(i);
    }
}

void _finalize_marquee(CanvasState &s) {
    if (!s._marquee_start || !s._marquee_cur) return;
    // The drag may run either way, so the corners are ordered first. Height plays no part: a
    // marker is hit by its x alone.
    const double x1 = std::min(s._marquee_start->x(), s._marquee_cur->x());
    const double x2 = std::max(s._marquee_start->x(), s._marquee_cur->x());
    QSet<int> hits;
    for (int i = 0; i < static_cast<int>(s._markers->size()); ++i) {
        if (!editable_at(s, i)) continue;
        const double x = _marker_x(s, i);
        if (x >= x1 && x <= x2) hits.insert(i);
    }
    if (s._marquee_mode == QLatin1String("subtract")) s._selected_marker_indices.subtract(hits);
    else if (s._marquee_mode == QLatin1String("add")) s._selected_marker_indices.unite(hits);
    else s._selected_marker_indices = hits;
    // The earliest selected marker anchors a later Shift range; on equal
    // times the lowest index.
    int anchor = -1;
    for (int i : selected_ascending(s))
        if (anchor < 0 || _marker_time(s, i) < _marker_time(s, anchor)) anchor = i;
    // When nothing is left selected, the previous anchor is kept.
    if (anchor >= 0) s._selection_anchor_idx = anchor;
}

std::optional<double> jump_target_ms(const CanvasState &s, int direction) {
    const double cur = view::get_playhead_ms(s);
    std::vector<double> times;
    for (int i = 0; i < static_cast<int>(s._markers->size()); ++i)
        if (editable_at(s, i)) times.push_back(_marker_disp_ms(s, i));
    // The list need not be in display order, so the times are sorted before the nearest one is
    // looked for.
    std::sort(times.begin(), times.end());
    if (direction > 0) {
        // The 1 ms margin lets a playhead resting on a marker move on: from 1000 ms a marker at
        // 1000.5 is passed over and one at 1001.5 is taken. A direction of 0 or less searches
        // backwards.
        for (double t : times)
            if (t > cur + 1.0) return t;
        return std::nullopt;
    }
    for (auto it = times.rbegin(); it != times.rend(); ++it)
        if (*it < cur - 1.0) return *it;
    return std::nullopt;
}

QList<int> menu_targets(const CanvasState &s, int idx) {
    const QList<int> sel = selected_ascending(s);
    if (s._selected_marker_indices.contains(idx) && sel.size() > 1) return sel;
    return {idx};
}

std::vector<int> remap_indices(const MarkerList &before, const MarkerList &after) {
    std::vector<std::string> a, b;
    a.reserve(before.size());
    b.reserve(after.size());
    for (const ojson &m : before) a.push_back(m.dump());
    for (const ojson &m : after) b.push_back(m.dump());
    // The -1 stays for deleted records and for stretches replaced by one of another length. If A,
    // B, C becomes A, X, C, index 1 still maps to 1. If A, B becomes A, X, Y, index 1 maps to -1.
    std::vector<int> map(before.size(), -1);
    SequenceMatcherT<std::string> matcher(std::move(a), std::move(b), false);
    for (const Opcode &op : matcher.get_opcodes()) {
        const bool same_length = op.a2 - op.a1 == op.b2 - op.b1;
        if (op.tag == Opcode::Equal || (op.tag == Opcode::Replace && same_length))
            for (size_t k = 0; k < op.a2 - op.a1; ++k) map[op.a1 + k] = static_cast<int>(op.b1 + k);
    }
    return map;
}

bool remap_held_indices(CanvasState &s, const std::vector<int> &map) {
    // Maps -1 and indices past the old list to -1, so an unset anchor or hover stays unset.
    auto mapped = [&](int i) { return i >= 0 && static_cast<size_t>(i) < map.size() ? map[i] : -1; };
    QSet<int> sel;
    for (int i : s._selected_marker_indices)
        if (mapped(i) >= 0) sel.insert(mapped(i));
    s._selected_marker_indices = sel;
    s._selection_anchor_idx = mapped(s._selection_anchor_idx);
    s._hovered_marker_idx = mapped(s._hovered_marker_idx);
    // The selection, anchor and hover are already mapped when a lost drag returns false here.
    if (s._dragging_marker_idx >= 0) {
        s._dragging_marker_idx = mapped(s._dragging_marker_idx);
        if (s._dragging_marker_idx < 0) return false;
    }
    if (s._light_dragging_idx >= 0) {
        s._light_dragging_idx = mapped(s._light_dragging_idx);
        if (s._light_dragging_idx < 0) return false;
    }
    return true;
}

} // namespace qv::selection
