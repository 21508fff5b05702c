/*
 * Decides when a lane needs a new waveform image, describes that render as a job, and paints
 * whatever image is cached. When cache_is_fresh says no, _request_track_render records a pending
 * key, raises the sequence number and returns a job, which the paint passes to the scene's submit
 * callback. The outcome returns through apply_wave_image or forget_failed_render, which look the
 * record up by id and compare it with the latest request. Windows are in display samples, image
 * sizes in image pixels and box geometry in logical pixels.
 */
#include "gui/timeline/lane_waveform.h"

#include "core/util/rounding.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/canvas_painter.h"
#include "gui/timeline/direct_fill.h"
#include "gui/timeline/time_mapper.h"

#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace qv::wave {

using timeline::HEADER_WIDTH;
using timeline::MAX_RASTER_PX;

std::optional<RenderWindow> lane_render_window(double spp, int64_t total_display, int64_t vis_start,
                                               int64_t vis_end, int wave_area_w, double ratio) {
    // Written as negated comparisons so that NaN is refused along with zero and negative values.
    if (!(spp > 0.0) || !(ratio > 0.0)) return std::nullopt;
    // The margin lets the view scroll by up to one box width before the image runs out: 1000
    // pixels at 100 samples per pixel add 100000 samples on each side.
    const auto margin = static_cast<int64_t>(std::max(0, wave_area_w) * spp);
    const int64_t start = std::max<int64_t>(0, vis_start - margin);
    const int64_t end = std::min(total_display, vis_end + margin);
    // Nothing is left when even the widened view lies outside the song, or when the song has no
    // length.
    if (end <= start) return std::nullopt;
    // At 100 samples per logical pixel and ratio 2, one image pixel covers 50 samples.
    const double per_px = spp / ratio;  // display samples per image pixel
    auto px = [per_px](int64_t len) { return std::max(1, round_half_even_int(static_cast<double>(len) / per_px)); };
    RenderWindow w{start, end, px(end - start)};
    if (w.width_px <= MAX_RASTER_PX) return w;

    const int64_t view_start = std::max(start, vis_start);
    const int64_t view_end = std::min(end, vis_end);
    if (static_cast<double>(view_end - view_start) / per_px > MAX_RASTER_PX) {
        // No single image covers this view: render the view itself, in tiles.
        return RenderWindow{view_start, view_end, px(view_end - view_start)};
    }
    const auto cap = static_cast<int64_t>(MAX_RASTER_PX * per_px);
    // When the cap exceeds the view the difference is negative, so the window starts before the
    // view: a view of 2000 to 6000 with a cap of 8000 gives 2000 - 2000 = 0, hence 0 to 8000.
    int64_t s = vis_start + (vis_end - vis_start - cap) / 2;
    int64_t e = s + cap;
    // At either edge the window slides instead of being cut, so it keeps its full length and the
    // fixed pixel width returned below still matches it.
    if (s < start) {
        s = start;
        e = s + cap;
    }
    if (e > end) {
        e = end;
        s = std::max(start, e - cap);
    }
    return RenderWindow{s, e, MAX_RASTER_PX};
}

int image_height(int height, double ratio) { return std::max(1, round_half_even_int(height * ratio)); }

RenderKey make_render_key(int64_t disp_epoch, int64_t render_version, double spp, int height, int64_t start,
                          int64_t end) {
    // Keys are compared with exact equality, so rounding the zoom keeps tiny floating-point
    // differences from counting as a new request.
    return RenderKey{disp_epoch, render_version, round_to(spp, 4), height, start, end};
}

// The right edge is tested against the song's end when the view reaches past it, because no render
// window extends beyond that; without the min such a view would never count as answered.
bool cache_is_fresh(const RenderCache &cache, int height, double spp, int64_t vis_start, int64_t vis_end,
                    int64_t total_display, double ratio) {
    return !cache._cache_image.isNull() && cache._cache_version == cache._render_version &&
           cache._cache_height == image_height(height, ratio) && cache._cache_ratio == ratio &&
           std::abs(cache._cache_spp - spp) <= 1e-9 &&
           cache._cache_disp_start <= static_cast<double>(vis_start) &&
           cache._cache_disp_end >= static_cast<double>(std::min(vis_end, total_display));
}

std::optional<WaveRenderJob> _request_track_render(CanvasState &s, TrackData &track, int waveform_height,
                                                   int64_t vis_start, int64_t vis_end, int wave_area_w,
                                                   double ratio) {
    if (!track.peaks) return std::nullopt;
    const TimeMapper mapper(s);
    const std::optional<RenderWindow> win = lane_render_window(s._samples_per_pixel, mapper._total_display_samples(),
                                                               vis_start, vis_end, wave_area_w, ratio);
    if (!win) return std::nullopt;
    // From here on the height is in image pixels, as in the key and the cache record, whereas
    // cache_is_fresh takes logical pixels and converts them itself.
    const int height = image_height(waveform_height, ratio);
    const RenderKey key =
        make_render_key(s._disp_epoch, track._render_version, s._samples_per_pixel, height, win->start, win->end);
    if (track._pending_key == key) return std::nullopt;  // already on its way
    track._pending_key = key;
    // Only a new request raises the number, so a result carrying an older one can be told apart on
    // delivery.
    ++track._render_seq;

    WaveRenderJob job;
    // The lane is named by id, not by pointer, because it may be removed while the render runs;
    // record_for then finds nothing.
    job.track_id = track.track_id;
    job.seq = track._render_seq;
    job.key = key;
    job.peaks = track.peaks;
    job.disp_map = std::make_shared<const WarpMap>(mapper._track_disp_map(track));
    job.disp_start = static_cast<double>(win->start);
    job.disp_end = static_cast<double>(win->end);
    job.spp = s._samples_per_pixel;
    job.ratio = ratio;
    job.width_px = win->width_px;
    job.height = height;
    job.rgba = paint::_track_wave_rgba(track).rgba();
    return job;
}

namespace {

// A guide clip id takes precedence over the track id. The pointer may lead into the guide vector,
// so it must not be kept across changes to that list.
RenderCache *record_for(CanvasState &s, const WaveRenderResult &r) {
    if (r.guide_clip_id) {
        for (GuideRegion &g : s._guide_regions)
            if (g.clip_id == *r.guide_clip_id) return &g;
        return nullptr;
    }
    return s.find_track(r.track_id);
}

} // namespace

Delivery apply_wave_image(CanvasState &s, const WaveRenderResult &result) {
    RenderCache *rec = record_for(s, result);
    if (!rec) return Delivery::NoTarget;
    if (result.seq != rec->_render_seq) return Delivery::Stale;
    rec->_cache_image = result.image;
    rec->_cache_disp_start = result.disp_start;
    rec->_cache_disp_end = result.disp_end;
    rec->_cache_spp = result.spp;
    rec->_cache_ratio = result.ratio;
    rec->_cache_height = result.height;
    // The version stored is the one the render was asked for, not the lane's current one. If the
    // lane was invalidated meanwhile, say from 5 to 6, the image is still shown but cache_is_fresh
    // rejects it and a new one is requested.
    rec->_cache_version = result.key.render_version;
    if (rec->_pending_key == result.key) rec->_pending_key.reset();
    return Delivery::Applied;
}

bool forget_failed_render(CanvasState &s, const WaveRenderResult &result) {
    RenderCache *rec = record_for(s, result);
    // Matching the key means that the failure of a superseded render leaves the newer request
    // pending.
    if (!rec || rec->_pending_key != result.key) return false;
    rec->_pending_key.reset();
    return true;
}

} // namespace qv::wave

namespace qv::paint {

using timeline::HEADER_WIDTH;

namespace {

constexpr int LANE_BOX_RADIUS = 3;

// The box starts one pixel right of the header and ends one pixel before the canvas edge, hence
// the 2; a canvas narrower than that gives width 0.
int lane_box_width(int width) { return std::max(0, width - (HEADER_WIDTH + 2)); }

} // namespace

std::optional<WaveRenderJob> lane_render_due(CanvasState &s, TrackData &track, int64_t vis_start, int64_t vis_end,
                                             int width, double ratio) {
    // One pixel is left for the border at top and bottom. The paint uses the same band height, and
    // the two must agree or the image would be drawn scaled.
    const int band_h = s._track_height - 2;
    if (wave::cache_is_fresh(track, band_h, s._samples_per_pixel, vis_start, vis_end,
                             TimeMapper(s)._total_display_samples(), ratio))
        return std::nullopt;
    return wave::_request_track_render(s, track, band_h, vis_start, vis_end, lane_box_width(width), ratio);
}

std::vector<QRect> lane_box_opaque_parts(const CanvasState &s, int y) {
    const int w = lane_box_width(s.widget_width), h = s._track_height, r = LANE_BOX_RADIUS;
    // A box too small for its corners, or a surface colour with transparency, has no part that can
    // be promised as covering.
    if (w <= 2 * r || h <= 2 * r || QColor(QString::fromLatin1(Colors::SURFACE)).alpha() != 255) return {};
    // The two rectangles form a cross: for a 100 by 60 box with radius 3 they are 100 by 54 and 94
    // by 60, which leaves out only the 3 by 3 corners.
    return {QRect(HEADER_WIDTH + 1, y + r, w, h - 2 * r), QRect(HEADER_WIDTH + 1 + r, y, w - 2 * r, h)};
}

void _paint_track_waveform(QPainter &p, SceneContext &ctx, TrackData &track, int y, int64_t vis_start,
                           int64_t vis_end, int width) {
    CanvasState &s = ctx.s;
    const int box_w = lane_box_width(width);
    const QRectF box(HEADER_WIDTH + 1, y, box_w, s._track_height);
    paint::direct_rounded_box(p, box, LANE_BOX_RADIUS, QColor(QString::fromLatin1(Colors::SURFACE)),
                              QColor(QString::fromLatin1(Colors::BORDER)), 1);
    if (track.loading) {
        _paint_loading_lane(p, track, ctx.loading_phase, box);
        return;
    }
    if (!track.peaks) {
        paint_lane_status(p, s, track, box);
        return;
    }

    // Without a submit callback no request is recorded either, so the lane's pending key does not
    // end up naming a job nobody runs.
    if (ctx.submit)
        if (auto job = lane_render_due(s, track, vis_start, vis_end, width, ctx.ratio)) ctx.submit(std::move(*job));

    const int band_h = s._track_height - 2;
    const double spp = s._samples_per_pixel;

    // Whatever is cached is drawn, stretched to the current zoom when stale,
    // until its replacement arrives.
    if (track._cache_image.isNull() || !(track._cache_spp > 0.0)) return;
    // Only the stretch that both the view and the image cover is drawn; the rest of the box stays
    // plain.
    const double ov_start = std::max(static_cast<double>(vis_start), track._cache_disp_start);
    const double ov_end = std::min(static_cast<double>(vis_end), track._cache_disp_end);
    if (!(ov_end > ov_start)) return;
    // The target is placed with the current zoom: if the view starts at 1000, the image at 1500
    // and spp is 10, drawing begins 50 pixels into the box.
    const QRectF target(HEADER_WIDTH + 1 + (ov_start - static_cast<double>(vis_start)) / spp, y + 1,
                        (ov_end - ov_start) / spp, band_h);
    // Image pixels per display sample; at the scene's ratio the blit is unscaled.
    const double img_per_sample = track._cache_ratio / track._cache_spp;
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // The source span uses the zoom the image was made at, while the target uses the current one,
    // and that difference is what stretches a stale image. With a cached spp of 20 and ratio 2,
    // 500 samples take 50 image pixels.
    track._cache_image.draw(p, target, (ov_start - track._cache_disp_start) * img_per_sample,
                            (ov_end - ov_start) * img_per_sample);
}

} // namespace qv::paint
