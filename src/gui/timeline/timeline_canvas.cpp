#include "gui/timeline/timeline_canvas.h"

#include "gui/timeline/canvas_painter.h"
#include "gui/timeline/song_layer.h"
#include "gui/timeline/view_ops.h"
#include "gui/timeline/warp_anchors.h"
#include "gui/workers/thread_keeper.h"

#include <QLoggingCategory>
#include <QPaintEvent>
#include <QPainter>

namespace qv {

Q_LOGGING_CATEGORY(lcTimelineCanvas, "timeline_canvas")

TimelineCanvas::TimelineCanvas(QWidget *parent) : QWidget(parent) {
    setMinimumHeight(150);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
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
    p.setRenderHint(QPainter::Antialiasing, true);
    paint::paint_scene(p, state(), loading_phase_);
    state()._scene_dirty = false;
    state()._drawn_playhead_x = paint::paint_dynamic_overlays(p, state());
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
