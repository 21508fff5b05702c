/*
 * Paints the cached timeline scene layer by layer, either whole or in parts. scene_lanes works out
 * which lanes show and at which y, and the base, lane and top steps all work from that one list,
 * so they agree on the rows. Later layers cover earlier ones, so the order of the numbered calls
 * decides what is seen. Lanes are painted through the context, which also takes the waveform
 * renders they ask for.
 */
#include "gui/timeline/scene_painter.h"

#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/canvas_painter.h"
#include "gui/timeline/cut_painter.h"
#include "gui/timeline/grid_painter.h"
#include "gui/timeline/lane_waveform.h"
#include "gui/timeline/overlay_painter.h"
#include "gui/timeline/top_lane_painter.h"
#include "gui/timeline/view_geometry.h"

namespace qv::paint {

using timeline::HEADER_WIDTH;
using timeline::SUBTRACK_HEIGHT;

std::pair<int64_t, int64_t> scene_view_window(const CanvasState &s) {
    // The cast drops the fraction: 801 px of timeline at 2.5 samples per pixel is 2002.5, so the
    // window spans 2002 samples from the scroll position.
    const auto span = static_cast<int64_t>((s.widget_width - HEADER_WIDTH) * s._samples_per_pixel);
    return {s._scroll_x, s._scroll_x + span};
}

namespace {

// Lanes in order with their rows, as far down as the widget shows: a lane
// whose whole slot lies above the top lane's band is passed over, the walk
// ends at the first lane starting below the widget. Lanes are not clipped at
// the band; what lies beneath it is dimmed by the band's shade.
template <typename F> void for_visible_lanes(const CanvasState &s, F &&f) {
    const ViewGeometry geo(s);
    const int band = geo.get_guide_track_height();
    const int height = s.widget_height;
    for (int i = 0; i < s.track_count(); ++i) {
        const int y = geo.get_track_y(i);
        if (y >= height) break;
        // A slot that ends exactly on the band still gets past this test. With a band of 60 and a
        // lane of height 50 at y 10 the lane is visited, but main_visible is false because 60 is
        // not above 60, so its main row is not drawn.
        if (y + geo._get_track_slot_height(i) < band) continue;
        const bool main_visible = y + s._track_height > band;
        const int sub_y = geo.get_subtrack_y(i);
        const bool sub_visible =
            s._tracks[i]->has_subtrack() && sub_y + SUBTRACK_HEIGHT > band && sub_y < height;
        f(i, y, main_visible, sub_y, sub_visible);
    }
}

} // namespace

std::vector<SceneLane> scene_lanes(const CanvasState &s) {
    std::vector<SceneLane> out;
    for_visible_lanes(s, [&](int i, int y, bool main_visible, int sub_y, bool sub_visible) {
        out.push_back({i, y, main_visible, sub_y, sub_visible});
    });
    return out;
}

void render_scene_base(QPainter &p, SceneContext &ctx, const std::vector<SceneLane> &lanes) {
    CanvasState &s = ctx.s;
    // What later layers fill opaquely over every pixel (the header column and
    // the lane boxes): the background need not go there.
    std::vector<QRect> covered;
    // The header column counts as covered only when its colour is fully opaque; through a
    // translucent one the skipped background would show as whatever the image held before.
    if (QColor(QString::fromLatin1(Colors::BG_DARK)).alpha() == 255)
        covered.emplace_back(0, 0, HEADER_WIDTH, s.widget_height);
    for (const SceneLane &lane : lanes)
        if (lane.main_visible)
            for (const QRect &r : lane_box_opaque_parts(s, lane.y)) covered.push_back(r);
    _paint_background(p, s, covered);  // 1
    _paint_grid(p, s);        // 2
}

void render_scene_lane(QPainter &p, SceneContext &ctx, const SceneLane &lane) {
    CanvasState &s = ctx.s;
    // The list can be older than the state when the steps are spread over several events, so an
    // index that no longer has a lane is passed over.
    if (lane.index < 0 || lane.index >= s.track_count()) return;
    const auto [vis_start, vis_end] = scene_view_window(s);
    const bool drift_view = s._tempo_norm_view;
    const int i = lane.index;
    TrackData &t = *s._tracks[i];
    if (lane.main_visible) {
        _paint_track_waveform(p, ctx, t, lane.y, vis_start, vis_end, s.widget_width);  // 3
        if (t.comp_enabled && !t.comp_regions.empty()) _paint_comp_regions_overlay(p, s, i, lane.y);  // 3a
        if (s._warp_ui_enabled && !t.warp_markers.empty() && !drift_view) _paint_warp_markers(p, s, i, lane.y);  // 3b
        // The lanes outside the group get this overlay; members are left as they are.
        if (s._warp_group_mode && !drift_view && !s._warp_group_member_ids.contains(t.track_id))
            _paint_group_fixed_overlay(p, s, i, lane.y);  // 3c
    }
    if (lane.sub_visible) _paint_subtrack_waveform(p, ctx, i, lane.sub_y);  // 3d
}

void render_scene_top(QPainter &p, SceneContext &ctx, const std::vector<SceneLane> &lanes) {
    CanvasState &s = ctx.s;
    const int width = s.widget_width, height = s.widget_height;
    const int band = ViewGeometry(s).get_guide_track_height();
    const bool top_lane = s._guide_track_visible;
    const bool drift_view = s._tempo_norm_view;
    _paint_comp_selection(p, s);  // 4

    if (top_lane) {
        _paint_top_band_shade(p, s, band);       // 5
        _paint_guide_track_waveforms(p, ctx);   // 6
    }
    if (!drift_view) _paint_markers(p, s);  // 7
    _paint_cut_overlays(p, s, width, height);  // 8
    // The mode alone is enough to call the painter, even with no anchors placed yet. The drift
    // view hides the song and group anchors as well as the markers.
    if ((!s._song_warp_markers.empty() || s._song_warp_mode) && !drift_view) _paint_song_warp_markers(p, s);  // 9
    if ((!s._group_markers.empty() || s._warp_group_mode) && !drift_view) _paint_group_warp_markers(p, s);  // 10
    if (drift_view && !s._tempo_norm_ticks.empty()) _paint_tempo_norm_overlay(p, s);  // 11
    _paint_song_trim_overlay(p, s);  // 12
    _paint_header_column(p, s);      // 13

    // Lane headers come after the header column, which would otherwise paint over them.
    for (const SceneLane &lane : lanes) {  // 14
        // Lanes are listed in rising order, so the first index past the end means the rest are
        // past it too.
        if (lane.index >= s.track_count()) break;
        if (lane.main_visible) _paint_track_header(p, s, lane.index, lane.y);
        if (lane.sub_visible) _paint_subtrack_header(p, s, lane.index, lane.sub_y);
    }
    if (top_lane) _paint_guide_track_header(p, s);  // 15
    _paint_reorder_indicator(p, s);                 // 16
}

void _render_scene(QPainter &p, SceneContext &ctx) {
    const std::vector<SceneLane> lanes = scene_lanes(ctx.s);
    render_scene_base(p, ctx, lanes);
    for (const SceneLane &lane : lanes) render_scene_lane(p, ctx, lane);
    render_scene_top(p, ctx, lanes);
}

} // namespace qv::paint
