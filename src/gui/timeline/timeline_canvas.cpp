#include "gui/timeline/timeline_canvas.h"

#include "core/util/rounding.h"
#include "gui/timeline/canvas_painter.h"
#include "gui/timeline/cut_painter.h"
#include "gui/timeline/lane_waveform.h"
#include "gui/timeline/scene_painter.h"
#include "gui/timeline/song_layer.h"
#include "gui/timeline/view_ops.h"
#include "gui/timeline/warp_anchors.h"
#include "gui/workers/thread_keeper.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>

#include <exception>

namespace qv {

Q_LOGGING_CATEGORY(lcTimelineCanvas, "timeline_canvas")

TimelineCanvas::TimelineCanvas(QWidget *parent) : QWidget(parent) {
    setMinimumHeight(150);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Every paint covers the whole widget with the scene image.
    setAttribute(Qt::WA_OpaquePaintEvent);
    render_thread_ = new WaveRenderThread(this);
    connect(render_thread_, &WaveRenderThread::image_ready, this, &TimelineCanvas::_on_wave_image_ready,
            Qt::QueuedConnection);
    connect(render_thread_, &WaveRenderThread::render_failed, this, &TimelineCanvas::_on_wave_render_failed,
            Qt::QueuedConnection);
}

CanvasState &TimelineCanvas::synced() const {
    state_.widget_width = width();
    state_.widget_height = height();
    return state_;
}

TimelineCanvas::~TimelineCanvas() {
    // No worker thread may be destroyed while it runs, whoever forgot shutdown().
    if (!shut_down_) shutdown();
}

// ---- repaint ----

void TimelineCanvas::update_scene() {
    state()._scene_dirty = true;
    QWidget::update();
}

void TimelineCanvas::_update_overlay_only() { QWidget::update(); }

void TimelineCanvas::_update_playhead_region() {
    const ViewGeometry geo(state());
    for (const QRect &r : geo.playhead_strips(state()._drawn_playhead_x, geo.playhead_x())) QWidget::update(r);
}

void TimelineCanvas::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // The ratio of what is painted on (the screen's, or an image's when the
    // widget is rendered into one).
    const QPaintDevice *target = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
    rebuild_scene_if_needed(target ? target->devicePixelRatioF() : devicePixelRatioF());
    // The scene is opaque: copied, not blended.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (!_scene_pixmap.isNull()) p.drawImage(QPointF(0, 0), _scene_pixmap);
    else p.fillRect(rect(), QColor(QString::fromLatin1(Colors::BG_DARK)));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setRenderHint(QPainter::Antialiasing, true);
    _paint_dynamic_overlays(p);
}

void TimelineCanvas::rebuild_scene_if_needed(qreal ratio) {
    CanvasState &s = state();
    const QSize size(std::max(1, round_half_even_int(width() * ratio)),
                     std::max(1, round_half_even_int(height() * ratio)));
    if (!s._scene_dirty && !_scene_pixmap.isNull() && _scene_pixmap.size() == size &&
        _scene_pixmap.devicePixelRatio() == ratio)
        return;
    QElapsedTimer timer;
    timer.start();
    // The previous image's buffer is painted over when it fits: a fresh one
    // of several megabytes per rebuild costs more than the painting.
    QImage image = scene_spare_.size() == size ? std::move(scene_spare_) : QImage(size, QImage::Format_ARGB32_Premultiplied);
    scene_spare_ = QImage();
    QString failure;
    if (image.isNull()) {
        failure = QStringLiteral("no memory for a %1x%2 image").arg(size.width()).arg(size.height());
    } else {
        image.setDevicePixelRatio(ratio);
        QPainter sp(&image);
        sp.setRenderHint(QPainter::Antialiasing, true);
        try {
            _render_scene(sp);
        } catch (const std::exception &e) {
            failure = QString::fromLocal8Bit(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        sp.end();
    }
    if (!failure.isEmpty()) {
        // The last good image stays and the scene stays dirty, so the next
        // paint tries again; one log line per run of failures.
        if (!scene_failure_logged_)
            qCCritical(lcTimelineCanvas).noquote() << QStringLiteral("Timeline scene could not be drawn: ") + failure;
        scene_failure_logged_ = true;
        scene_spare_ = std::move(image);
        return;
    }
    scene_failure_logged_ = false;
    _log_slow_frame(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    scene_spare_ = std::move(_scene_pixmap);
    _scene_pixmap = std::move(image);
    s._scene_dirty = false;
}

void TimelineCanvas::_render_scene(QPainter &painter) {
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    SceneContext ctx{state(), loading_phase_, ratio, [this](WaveRenderJob job) { submit_render(std::move(job)); }};
    paint::_render_scene(painter, ctx);
    if (extra_scene_layer_) extra_scene_layer_(painter);
}

void TimelineCanvas::_paint_dynamic_overlays(QPainter &painter) {
    state()._drawn_playhead_x = paint::_paint_dynamic_overlays(painter, state());
}

void TimelineCanvas::_log_slow_frame(double ms) {
    if (!frame_trace_) {
        if (ms < SLOW_FRAME_MS) return;
        const Clock &clock = frame_clock_ ? *frame_clock_ : app_clock();
        const double now = static_cast<double>(clock.monotonic_ms()) / 1000.0;
        if (_last_slow_frame_log && now - *_last_slow_frame_log < 1.0) return;
        _last_slow_frame_log = now;
    }
    const CanvasState &s = state();
    qCWarning(lcTimelineCanvas).noquote() << QString::asprintf(
        "timeline scene rebuild %.1fms  spp=%.2f tracks=%d guide_regions=%d markers=%d", ms, s._samples_per_pixel,
        s.track_count(), static_cast<int>(s._guide_regions.size()), static_cast<int>(s._markers->size()));
}

// ---- waveform rendering ----

void TimelineCanvas::submit_render(WaveRenderJob job) {
    if (render_thread_ && !shut_down_) render_thread_->submit(std::move(job));
}

void TimelineCanvas::_request_track_render(TrackData &track, int waveform_height, int64_t vis_start,
                                           int64_t vis_end, int wave_area_w) {
    if (auto job = wave::_request_track_render(state(), track, waveform_height, vis_start, vis_end, wave_area_w))
        submit_render(std::move(*job));
}

void TimelineCanvas::_on_wave_image_ready(const WaveRenderResult &result) {
    if (wave::apply_wave_image(state(), result) == wave::Delivery::Applied) update_scene();
}

void TimelineCanvas::_on_wave_render_failed(const WaveRenderResult &result) {
    // No repaint of its own: a render that keeps failing is not retried in a loop.
    (void)wave::forget_failed_render(state(), result);
}

// ---- lanes ----

TrackData &TimelineCanvas::add_track(const QString &track_id, const QString &name, const AudioSegment &audio,
                                     const AddTrackOptions &options) {
    TrackData &lane = lanes::append_track(state(), track_id, name, audio, options);
    start_peak_worker(track_id, audio);
    update_scene();
    return lane;
}

TrackData &TimelineCanvas::add_loading_track(const QString &track_id, const QString &name,
                                             int64_t duration_samples, std::optional<QColor> color,
                                             const QString &role) {
    TrackData &lane = lanes::append_loading_track(state(), track_id, name, duration_samples, color, role);
    start_loading_animation();
    update_scene();
    return lane;
}

void TimelineCanvas::set_loading_progress(const QString &track_id, double frac, const QString &stage) {
    if (lanes::set_loading_progress(state(), track_id, frac, stage)) update_scene();
}

void TimelineCanvas::finish_loading_track(const QString &track_id, const AudioSegment &audio) {
    if (lanes::finish_loading_track(state(), track_id, audio)) start_peak_worker(track_id, audio);
    stop_loading_animation_if_idle();
    update_scene();
}

void TimelineCanvas::remove_track(const QString &track_id) {
    lanes::remove_track(state(), track_id);
    stop_loading_animation_if_idle();
    update_scene();
}

void TimelineCanvas::move_track(int from_idx, int to_idx) {
    if (lanes::move_track(state(), from_idx, to_idx)) update_scene();
}

void TimelineCanvas::set_warp_ui_enabled(bool enabled) {
    state()._warp_engine_on = enabled;
    const bool tool_owns_timeline = state()._cut_mode || state()._time_shift_mode || state()._song_warp_mode ||
                                    state()._warp_group_mode || state()._trim_mode;
    state()._warp_ui_enabled = enabled && !tool_owns_timeline;
    update_scene();
}

void TimelineCanvas::set_track_stretch_ratio(const QString &track_id, double ratio) {
    lanes::set_track_stretch_ratio(state(), track_id, ratio);
    update_scene();
}

void TimelineCanvas::set_track_warp_markers(const QString &track_id, const std::vector<WarpMarker> &markers) {
    lanes::set_track_warp_markers(state(), track_id, markers);
    update_scene();
}

void TimelineCanvas::set_markers(MarkerList &markers) {
    state()._markers = &markers;
    update_scene();
}

void TimelineCanvas::clear() {
    release_peak_workers(PEAK_WAIT_CLEAR_MS);
    ++load_generation_;
    lanes::clear(state());
    update_scene();
}

void TimelineCanvas::shutdown() {
    shut_down_ = true;
    if (render_thread_) {
        render_thread_->stop(RENDER_WAIT_SHUTDOWN_MS);
        // A render still running finishes its job on a thread no one destroys.
        release_thread(render_thread_, 0);
        render_thread_ = nullptr;
    }
    release_peak_workers(PEAK_WAIT_SHUTDOWN_MS);
}

// ---- peak workers ----

void TimelineCanvas::start_peak_worker(const QString &track_id, const AudioSegment &audio) {
    if (shut_down_) return;
    if (TrackData *lane = state().find_track(track_id)) lane->peaks_error.clear();
    auto *worker = new PeakBuildWorker(track_id, audio, load_generation_, peak_builder_);
    connect(worker, &PeakBuildWorker::peaks_finished, this, &TimelineCanvas::_on_peaks_ready, Qt::QueuedConnection);
    connect(worker, &PeakBuildWorker::error, this, &TimelineCanvas::_on_peaks_error, Qt::QueuedConnection);
    peak_workers_.push_back(worker);
    worker->start();
}

void TimelineCanvas::release_peak_workers(int wait_ms) {
    for (PeakBuildWorker *worker : peak_workers_) {
        worker->requestInterruption();
        // Cuts the worker's connections, waits, and keeps a still-running
        // thread alive until it ends.
        release_thread(worker, wait_ms);
    }
    peak_workers_.clear();
}

void TimelineCanvas::_on_peaks_ready(const QString &track_id, quint64 generation, const PeaksPtr &peaks) {
    if (generation == load_generation_) {
        if (TrackData *lane = state().find_track(track_id)) {
            lane->peaks = peaks;
            lane->peaks_error.clear();
        }
    }
    update_scene();
}

void TimelineCanvas::_on_peaks_error(const QString &track_id, quint64 generation, const QString &error) {
    qCCritical(lcTimelineCanvas).noquote() << QStringLiteral("Peak error %1: %2").arg(track_id, error);
    if (generation != load_generation_) return;
    TrackData *lane = state().find_track(track_id);
    if (!lane) return;
    // The lane says its waveform cannot be drawn instead of loading for ever.
    lane->peaks_error = error;
    update_scene();
}

// ---- placeholder animation ----

void TimelineCanvas::start_loading_animation() {
    if (!loading_timer_) {
        loading_timer_ = new QTimer(this);
        loading_timer_->setInterval(LOADING_TICK_MS);
        connect(loading_timer_, &QTimer::timeout, this, &TimelineCanvas::_tick_loading);
        loading_phase_ = 0.0;
    }
    if (!loading_timer_->isActive()) loading_timer_->start();
}

void TimelineCanvas::stop_loading_animation_if_idle() {
    if (loading_timer_ && !lanes::any_loading(state())) loading_timer_->stop();
}

void TimelineCanvas::_tick_loading() {
    loading_phase_ += 0.18;
    if (lanes::any_loading(state())) update_scene();
    else if (loading_timer_) loading_timer_->stop();
}

// ---- song layer ----

void TimelineCanvas::set_song_warp_markers(const std::vector<WarpMarker> &markers) {
    song_layer::set_song_warp_markers(state(), markers);
    update_scene();
}

void TimelineCanvas::set_song_tempo(double ratio) {
    if (song_layer::set_song_tempo(state(), ratio)) update_scene();
}

void TimelineCanvas::set_tempo_norm(const std::vector<NormalizedTick> &ticks, const QString &exempt_track_id) {
    song_layer::set_tempo_norm(state(), ticks, exempt_track_id);
    update_scene();
}

void TimelineCanvas::set_tempo_norm_view(bool enabled) {
    song_layer::set_tempo_norm_view(state(), enabled);
    update_scene();
}

void TimelineCanvas::_bump_disp_epoch() { song_layer::bump_disp_epoch(state()); }

void TimelineCanvas::set_group_warp_markers(const std::vector<WarpMarker> &markers) {
    song_layer::set_group_warp_markers(state(), markers);
    update_scene();
}

void TimelineCanvas::set_warp_group_members(const QStringList &member_ids, const QString &reference_id) {
    song_layer::set_warp_group_members(state(), member_ids, reference_id);
    update_scene();
}

// ---- anchors ----

double TimelineCanvas::_warp_marker_x(const TrackData &track, const WarpMarker &marker) const {
    return AnchorHandles(state())._warp_marker_x(track, marker);
}

std::optional<std::pair<int, int>> TimelineCanvas::_warp_handle_at(double px, int py) const {
    return AnchorHandles(state())._warp_handle_at(px, py);
}

void TimelineCanvas::_warp_add_marker(int track_index, double px) {
    if (!WarpAnchors(state())._warp_add_marker(track_index, px)) return;
    update_scene();
    const TrackData &t = *state()._tracks[track_index];
    emit track_warp_markers_changed(t.track_id, t.warp_markers);
}

void TimelineCanvas::_warp_set_marker_dest(int track_index, int marker_index, double px) {
    if (!WarpAnchors(state())._warp_set_marker_dest(track_index, marker_index, px)) return;
    update_scene();
    const TrackData &t = *state()._tracks[track_index];
    emit track_warp_markers_changed(t.track_id, t.warp_markers);
}

void TimelineCanvas::_warp_remove_marker(int track_index, int marker_index) {
    if (!WarpAnchors(state())._warp_remove_marker(track_index, marker_index)) return;
    update_scene();
    const TrackData &t = *state()._tracks[track_index];
    emit track_warp_markers_changed(t.track_id, t.warp_markers);
}

double TimelineCanvas::_song_warp_x(const WarpMarker &marker) const {
    return AnchorHandles(state())._song_warp_x(marker);
}

int TimelineCanvas::_song_warp_handle_at(double px) const {
    return AnchorHandles(state())._song_warp_handle_at(px);
}

void TimelineCanvas::_song_warp_add(double px) {
    WarpAnchors(state())._song_warp_add(px);
    update_scene();
    emit song_warp_markers_changed(state()._song_warp_markers);
}

void TimelineCanvas::_song_warp_set_dest(int idx, double px) {
    if (!WarpAnchors(state())._song_warp_set_dest(idx, px)) return;
    update_scene();
    emit song_warp_markers_changed(state()._song_warp_markers);
}

void TimelineCanvas::_song_warp_remove(int idx) {
    if (!WarpAnchors(state())._song_warp_remove(idx)) return;
    update_scene();
    emit song_warp_markers_changed(state()._song_warp_markers);
}

double TimelineCanvas::_group_marker_x(const WarpMarker &marker) const {
    return AnchorHandles(state())._group_marker_x(marker);
}

int TimelineCanvas::_group_warp_handle_at(double px) const {
    return AnchorHandles(state())._group_warp_handle_at(px);
}

void TimelineCanvas::_group_warp_add(double px) {
    WarpAnchors(state())._group_warp_add(px);
    update_scene();
    emit warp_group_markers_changed(state()._group_markers);
}

void TimelineCanvas::_group_warp_set_dest(int idx, double px) {
    if (!WarpAnchors(state())._group_warp_set_dest(idx, px)) return;
    update_scene();
    emit warp_group_markers_changed(state()._group_markers);
}

void TimelineCanvas::_group_warp_remove(int idx) {
    if (!WarpAnchors(state())._group_warp_remove(idx)) return;
    update_scene();
    emit warp_group_markers_changed(state()._group_markers);
}

// ---- view ----

void TimelineCanvas::set_guide_track_visible(bool visible) {
    state()._guide_track_visible = visible;
    update_scene();
}

void TimelineCanvas::set_guide_track_muted(bool muted) {
    state()._guide_track_muted = muted;
    update_scene();
}

void TimelineCanvas::set_negative_time_offset(qint64 offset_ms) {
    view::set_negative_time_offset(state(), offset_ms);
    update_scene();
}

qint64 TimelineCanvas::get_negative_time_offset_ms() const { return view::get_negative_time_offset_ms(state()); }

void TimelineCanvas::set_samples_per_pixel(double spp) {
    if (!view::set_samples_per_pixel(state(), spp)) return;
    emit zoom_changed(state()._samples_per_pixel);
    update_scene();
}

void TimelineCanvas::set_zoom_around_playhead(double target_spp) {
    if (!view::set_zoom_around_playhead(state(), target_spp)) return;
    emit zoom_changed(state()._samples_per_pixel);
    emit scroll_changed(state()._scroll_x);
    update_scene();
}

void TimelineCanvas::set_zoom_around_x(double target_spp, double anchor_x) {
    if (!view::set_zoom_around_x(state(), target_spp, anchor_x)) return;
    emit zoom_changed(state()._samples_per_pixel);
    emit scroll_changed(state()._scroll_x);
    update_scene();
}

void TimelineCanvas::set_zoom_anchored(double target_spp) {
    set_zoom_around_x(target_spp, view::zoom_anchor_x(state()));
}

void TimelineCanvas::set_scroll_samples(int64_t samples) {
    emit scroll_changed(view::set_scroll_samples(state(), samples, _total_display_samples()));
    update_scene();
}

ScrollMetrics TimelineCanvas::get_scroll_metrics() const {
    return geometry().get_scroll_metrics(_total_display_samples());
}

void TimelineCanvas::set_scroll_y(int y) {
    if (view::set_scroll_y(state(), y)) emit scroll_y_changed(state()._scroll_y);
    update_scene();
}

void TimelineCanvas::set_track_height(int height) {
    if (view::set_track_height(state(), height)) update_scene();
}

void TimelineCanvas::set_playhead_ms(double ms) {
    if (view::set_playhead_ms(state(), ms)) _update_playhead_region();
}

double TimelineCanvas::get_playhead_ms() const { return view::get_playhead_ms(state()); }

} // namespace qv
