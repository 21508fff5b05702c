/*
 * Translates a pointer position into the thing under it, working from the canvas state alone and
 * keeping nothing between calls. ViewGeometry turns y into a track code, which stands for the top
 * lane, a main lane or a sub-lane, and the tests branch on that code. Comp edges and light cues
 * are then found by converting their times to x and comparing distances in pixels. Where targets
 * overlap, the first match wins, so the order of the checks is part of the behaviour.
 */
#include "gui/timeline/canvas_hit_tests.h"

#include "gui/timeline/edit_rules.h"
#include "gui/timeline/header_layout.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/top_lane_painter.h"

#include <QRectF>

#include <cmath>

namespace qv::hit {

std::optional<std::pair<int, QString>> _hit_test_controls(const CanvasState &s, const QPointF &pos) {
    if (pos.x() >= timeline::HEADER_WIDTH) return std::nullopt;
    const ViewGeometry geo(s);
    // floor and not a plain cast: a cast rounds toward zero, so y = -0.5 would count as row 0.
    const int code = geo.y_to_track_index(static_cast<int>(std::floor(pos.y())));
    if (code == -1) return std::nullopt;
    // Sub-lanes are handled before the code is used as a plain track index, since theirs has to be
    // decoded first.
    if (ViewGeometry::is_subtrack_index(code)) {
        const int k = ViewGeometry::decode_track_index(code).first;
        if (k < 0 || k >= s.track_count() || !s._tracks[k]->comp_enabled) return std::nullopt;
        // The rectangles the sub-lane header is drawn with.
        const QString control = subtrack_header_layout(geo.get_subtrack_y(k)).control_at(pos);
        if (control.isEmpty()) return std::nullopt;
        return std::pair{k, control};
    }
    // The top lane header always answers: a point outside its buttons yields "guide_track",
    // whereas other headers yield nothing between controls.
    if (code == -2) {
        for (const HeaderButton &b : top_lane_buttons(s))
            if (b.rect.contains(pos)) return std::pair{-2, b.control};
        return std::pair{-2, QStringLiteral("guide_track")};
    }
    if (code < 0 || code >= s.track_count()) return std::nullopt;
    const HeaderLayout l = header_layout(*s._tracks[code], geo.get_track_y(code), s._track_height);
    const QString control = l.control_at(pos);
    if (control.isEmpty()) return std::nullopt;
    return std::pair{code, control};
}

int lane_at(const CanvasState &s, int y) {
    const int code = ViewGeometry(s).y_to_track_index(y);
    // Negative codes cover both empty space and the top lane (-2), so neither is reported as a
    // lane.
    if (code < 0) return -1;
    const int lane = ViewGeometry::decode_track_index(code).first;
    return lane < s.track_count() ? lane : -1;
}

int comp_lane_at(const CanvasState &s, const QPointF &pos) {
    if (pos.x() < timeline::HEADER_WIDTH) return -1;
    const int lane = lane_at(s, static_cast<int>(std::floor(pos.y())));
    if (lane < 0 || !s._tracks[lane]->comp_enabled) return -1;
    return lane;
}

// An edge is hit within 8 pixels on either side: one at x = 500 answers from 492 to 508. In a
// region from 500 to 510, x = 505 is near both edges and gives "start". Between regions, the lower
// index wins.
std::optional<CompHandle> _hit_test_comp_handle(const CanvasState &s, const QPointF &pos) {
    const int lane = comp_lane_at(s, pos);
    if (lane < 0) return std::nullopt;
    const TrackData &t = *s._tracks[lane];
    if (t.comp_regions.empty()) return std::nullopt;
    const TimeMapper m(s);
    const WarpMap map = m._track_disp_map(t);
    const ViewGeometry &geo = m.geometry();
    // One map for every region's two edges.
    for (size_t r = 0; r < t.comp_regions.size(); ++r) {
        const double xs = geo.sample_to_x(map.map(static_cast<double>(t.comp_regions[r].start_sample)));
        const double xe = geo.sample_to_x(map.map(static_cast<double>(t.comp_regions[r].end_sample)));
        if (std::abs(pos.x() - xs) <= timeline::COMP_HANDLE_WIDTH)
            return CompHandle{lane, static_cast<int>(r), QStringLiteral("start")};
        if (std::abs(pos.x() - xe) <= timeline::COMP_HANDLE_WIDTH)
            return CompHandle{lane, static_cast<int>(r), QStringLiteral("end")};
    }
    return std::nullopt;
}

bool on_light_lane(const CanvasState &s, const QPointF &pos) {
    return s._top_track_mode == QLatin1String("light") && s._guide_track_visible &&
           pos.x() >= timeline::HEADER_WIDTH && pos.y() >= 1 && pos.y() <= 61;
}

// Returns the first cue in index order whose span holds x. Here y only separates the fade parts
// from the rest; whether the pointer is on the lane at all is the question on_light_lane answers.
std::optional<std::pair<int, QString>> _hit_test_light_clip(const CanvasState &s, const QPointF &pos) {
    const TimeMapper m(s);
    const double x = pos.x(), y = pos.y();
    const double yc = ViewGeometry(s).get_guide_track_y() + 3;
    for (int i : edit::light_marker_indices(s)) {
        const ojson &cue = (*s._markers)[static_cast<size_t>(i)];
        const int64_t time_ms = json_int(cue, "time_ms", 0);
        const int64_t dur = json_int(cue, "duration", 5000);
        // Milliseconds become whole samples before the offset is added: 1500 ms at 48000 Hz is
        // sample 72000. The length is truncated separately and added to the start.
        const double start = static_cast<double>(static_cast<int64_t>(time_ms / 1000.0 * s._sample_rate) +
                                                 s._negative_time_offset_samples);
        const double end = start + static_cast<double>(static_cast<int64_t>(dur / 1000.0 * s._sample_rate));
        const double xs = m.abs_sample_to_x(start), xe = m.abs_sample_to_x(end);
        const double w = xe - xs;
        // The cue reaches only 2 pixels beyond its ends, so the wider tolerances below mostly
        // extend inward.
        if (x < xs - 2 || x > xe + 2) continue;
        // The duration test also guards the divisions by ddur.
        if (s._fades_enabled && dur > 0) {
            const int64_t fin = json_int(cue, "fade_in_ms", 0), fout = json_int(cue, "fade_out_ms", 0);
            const double ddur = static_cast<double>(dur);
            if (fin > 0) {
                // A 1000 ms fade in a 5000 ms cue 200 pixels wide puts the handle 40 pixels in.
                // The min() keeps a fade longer than the cue at its far end.
                const double dx = xs + w * std::min(1.0, fin / ddur);
                if (std::abs(x - dx) <= 10 && std::abs(y - yc) <= 10) return std::pair{i, QStringLiteral("fade_in")};
            }
            if (fout > 0) {
                const double dx = xe - w * std::min(1.0, fout / ddur);
                if (std::abs(x - dx) <= 10 && std::abs(y - yc) <= 10) return std::pair{i, QStringLiteral("fade_out")};
            }
            // 0.4 of 60 is 24 pixels: near an end, a point less than 24 below yc grabs the fade
            // even when none is set yet, and lower down the same end resizes the cue. This must
            // come before the edge tests, which would otherwise claim the corner.
            const double corner = 0.4 * timeline::GUIDE_TRACK_HEIGHT;
            if (std::abs(x - xs) <= 10 && y - yc < corner) return std::pair{i, QStringLiteral("fade_in")};
            if (std::abs(x - xe) <= 10 && y - yc < corner) return std::pair{i, QStringLiteral("fade_out")};
        }
        if (std::abs(x - xs) <= 8) return std::pair{i, QStringLiteral("start")};
        if (std::abs(x - xe) <= 8) return std::pair{i, QStringLiteral("end")};
        return std::pair{i, QStringLiteral("move")};
    }
    return std::nullopt;
}

} // namespace qv::hit
