/*
 * Joins user input, lane and song setters and background workers to one CanvasState, and shows
 * that state as a cached scene image with the playhead and marquee painted on top. A change goes
 * through a rule module and then update_scene(), which marks the image stale; the next paint
 * rebuilds it, whole or in short steps. Worker results come back through queued slots on the
 * widget's thread. A gesture keeps its progress in the state: press starts it, move feeds it, and
 * release ends it and reports by signal.
 */
#include "gui/timeline/timeline_canvas.h"

#include "core/audio/segment_floats.h"
#include "core/util/rounding.h"
#include "gui/timeline/canvas_painter.h"
#include "gui/timeline/cut_painter.h"
#include "gui/timeline/lane_waveform.h"
#include "gui/timeline/scene_painter.h"
#include "gui/timeline/song_layer.h"
#include "gui/timeline/view_ops.h"
#include "gui/timeline/warp_anchors.h"
#include "gui/workers/thread_keeper.h"
#include "core/app/shortcuts.h"
#include "gui/timeline/canvas_hit_tests.h"
#include "gui/timeline/edit_rules.h"
#include "gui/timeline/marker_selection.h"

#include <QBackingStore>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>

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
    // The signal is emitted for work done on another thread; the queued connection makes the slot
    // run on the widget's thread, where the state may be changed without a lock.
    connect(render_thread_, &WaveRenderThread::image_ready, this, &TimelineCanvas::_on_wave_image_ready,
            Qt::QueuedConnection);
    connect(render_thread_, &WaveRenderThread::render_failed, this, &TimelineCanvas::_on_wave_render_failed,
            Qt::QueuedConnection);
}

// Painters and geometry read the widget's size from the state and not from the widget, so it is
// copied in here before they are used.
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
    // Two counters tell a running stepped build what changed. This one makes it start over; the
    // content counter alone lets it finish and leaves the scene dirty for another round.
    ++scene_layout_generation_;
    update_scene_content();
}

void TimelineCanvas::update_scene_content() {
    // Used directly when a waveform image arrives: the layout is the same, so parts already
    // painted still fit and the build in progress goes on.
    ++scene_generation_;
    state()._scene_dirty = true;
    QWidget::update();
}

void TimelineCanvas::_update_overlay_only() { QWidget::update(); }

void TimelineCanvas::_update_playhead_region() {
    const ViewGeometry geo(state());
    // The strip at the last drawn position must be repainted along with the new one, or the old
    // line would stay on screen. _paint_dynamic_overlays records that position.
    for (const QRect &r : geo.playhead_strips(state()._drawn_playhead_x, geo.playhead_x())) QWidget::update(r);
}

void TimelineCanvas::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // The ratio of what is painted on (the screen's, or an image's when the
    // widget is rendered into one).
    const QPaintDevice *target = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
    // Only a paint on screen may show the scene before while the next is
    // painted in steps; a grab or render into an image gets the scene whole.
    QBackingStore *store = window() ? window()->backingStore() : nullptr;
    // The painter's device is the window's backing store only for a normal screen paint; for a
    // grab it is another image.
    const bool on_screen = target && store && target == store->paintDevice();
    rebuild_scene_if_needed(target ? target->devicePixelRatioF() : devicePixelRatioF(), on_screen);
    // The scene is opaque: copied, not blended.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (!_scene_pixmap.isNull()) p.drawImage(QPointF(0, 0), _scene_pixmap);
    else p.fillRect(rect(), QColor(QString::fromLatin1(Colors::BG_DARK)));
    // Blending has to be back on before the overlays, whose translucent and smoothed edges would
    // otherwise replace the scene's pixels.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setRenderHint(QPainter::Antialiasing, true);
    _paint_dynamic_overlays(p);
}

// The pixels handed out are old or uninitialised, so the scene painted into them has to cover the
// whole image.
QImage TimelineCanvas::take_scene_image(const QSize &size) {
    // The previous image's buffer is painted over when it fits: a fresh one
    // of several megabytes per rebuild costs more than the painting.
    QImage image = scene_spare_.size() == size ? std::move(scene_spare_) : QImage(size, SCENE_FORMAT);
    // Emptied even when the size did not match, so a buffer from before a resize is not kept.
    scene_spare_ = QImage();
    return image;
}

void TimelineCanvas::rebuild_scene_if_needed(qreal ratio, bool on_screen) {
    CanvasState &s = state();
    // Sizes are device pixels, rounded half to even and at least 1 by 1: a width of 803 at ratio
    // 1.5 is 1204.5 and becomes 1204, while 801 gives 1201.5 and becomes 1202.
    const QSize size(std::max(1, round_half_even_int(width() * ratio)),
                     std::max(1, round_half_even_int(height() * ratio)));
    // The ratio is compared as well as the size, because the same number of pixels at another
    // ratio would be drawn at a different logical size.
    const bool fits =
        !_scene_pixmap.isNull() && _scene_pixmap.size() == size && _scene_pixmap.devicePixelRatio() == ratio;
    if (!s._scene_dirty && fits) return;
    // A scene of this size is shown while the next one is painted in steps.
    if (stepped_scene_ && on_screen && fits) {
        step_scene(size, ratio);
        return;
    }
    // A whole rebuild makes the steps in progress pointless. Dropping them first can also return
    // their image as the spare that is taken just below.
    drop_scene_build();
    QElapsedTimer timer;
    timer.start();
    QImage image = take_scene_image(size);
    QString failure;
    if (image.isNull()) {
        failure = QStringLiteral("no memory for a %1x%2 image").arg(size.width()).arg(size.height());
    } else {
        image.setDevicePixelRatio(ratio);
        QPainter sp(&image);
        // Scene text starts from the canvas's own font (an image painter
        // would start from the application's).
        sp.setFont(font());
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
        // The buffer is kept for the next try; what was painted into it is not shown.
        scene_spare_ = std::move(image);
        return;
    }
    scene_failure_logged_ = false;
    _log_slow_frame(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    // The old scene becomes the spare before the new one takes its place, so two buffers trade
    // roles from one rebuild to the next.
    scene_spare_ = std::move(_scene_pixmap);
    _scene_pixmap = std::move(image);
    s._scene_dirty = false;
    spare_feed_.request();
}

// ---- stepped rebuild ----

// Steps 0 (base), 1 … lanes (one lane each) and lanes + 1 (the layers above
// the lanes) in one painter that stays open between steps.
struct TimelineCanvas::SceneBuild {
    QImage image;
    std::unique_ptr<QPainter> painter;  // declared after the image: ended first
    // Listed once at the start of a build, so the base, the lanes and the top layers use the same
    // rows even though they run in different events.
    std::vector<paint::SceneLane> lanes;
    size_t next = 0;
    // Both generations are the counters' values at the start. A difference in the layout one
    // restarts the build, a difference in this one leaves the finished scene dirty.
    quint64 generation = 0;
    quint64 layout_generation = 0;
    qreal ratio = 1.0;
    double painted_ms = 0.0;  // the painting of every step, for the slow-frame log
    // How often this scene was started over without being finished; from 2 on it is painted to its
    // end in one go.
    int restarts = 0;
};

void TimelineCanvas::set_stepped_scene(bool on) {
    stepped_scene_ = on;
    // A half-painted image is of no use once scenes are built whole.
    if (!on) drop_scene_build();
}

void TimelineCanvas::drop_scene_build() {
    if (scene_step_timer_) scene_step_timer_->stop();
    if (!scene_build_) return;
    // The painter must end before its image is moved away or freed.
    scene_build_->painter.reset();
    // The image is worth keeping only if there is no spare yet and it has the size of the scene on
    // show; otherwise it is freed with the build.
    if (scene_spare_.isNull() && scene_build_->image.size() == _scene_pixmap.size())
        scene_spare_ = std::move(scene_build_->image);
    scene_build_.reset();
}

void TimelineCanvas::start_scene_build(const QSize &size, qreal ratio) {
    // Read before the old build is replaced, so the count carries over from one restart to the
    // next. A build that starts fresh begins at 0.
    const int restarts = scene_build_ ? scene_build_->restarts + 1 : 0;
    QImage image = scene_build_ ? std::move(scene_build_->image) : take_scene_image(size);
    if (scene_build_) scene_build_->painter.reset();
    scene_build_ = std::make_unique<SceneBuild>();
    SceneBuild &b = *scene_build_;
    b.image = std::move(image);
    b.ratio = ratio;
    b.restarts = restarts;
    b.generation = scene_generation_;
    b.layout_generation = scene_layout_generation_;
    // Without memory for the image the painter stays null; run_scene_step takes that as the sign
    // of failure and reports it.
    if (b.image.isNull()) return;
    b.image.setDevicePixelRatio(ratio);
    b.painter = std::make_unique<QPainter>(&b.image);
    b.painter->setFont(font());
    b.painter->setRenderHint(QPainter::Antialiasing, true);
    b.lanes = paint::scene_lanes(synced());
}

void TimelineCanvas::step_scene(const QSize &size, qreal ratio) {
    // Parts painted for another size or pixel ratio cannot be finished into this scene. The drop
    // clears the build, so the next line starts a fresh one with its restart count at 0.
    if (scene_build_ && (scene_build_->image.size() != size || scene_build_->ratio != ratio)) drop_scene_build();
    if (!scene_build_) start_scene_build(size, ratio);
    if (!scene_step_timer_) {
        scene_step_timer_ = new QTimer(this);
        // Single shot with no delay: each step arms the timer again if work is left, and events
        // waiting in the queue get their turn in between.
        scene_step_timer_->setSingleShot(true);
        scene_step_timer_->setInterval(0);
        connect(scene_step_timer_, &QTimer::timeout, this, [this] { run_scene_step(); });
    }
    // The steps run between events, never inside this paint.
    if (!scene_step_timer_->isActive()) scene_step_timer_->start();
}

void TimelineCanvas::run_scene_step() {
    // The build may have been dropped after the timer was armed.
    if (!scene_build_) return;
    // A change of layout (the view, lanes, markers, any edit) starts the
    // scene over: parts painted before it would not fit the parts after it.
    // One started over twice runs to its end in this step, so a scene that
    // keeps changing (a drag) is still shown as often as it was built whole.
    if (scene_build_->layout_generation != scene_layout_generation_)
        start_scene_build(scene_build_->image.size(), scene_build_->ratio);
    // Taken after the possible restart above, because start_scene_build replaces the object and an
    // earlier reference would dangle.
    SceneBuild &b = *scene_build_;
    QElapsedTimer timer;
    timer.start();
    QString failure;
    bool done = false;
    if (!b.painter) {
        failure = QStringLiteral("no memory for a %1x%2 image").arg(b.image.width()).arg(b.image.height());
    } else {
        const bool to_the_end = b.restarts >= 2;
        const double ratio = b.ratio;
        SceneContext ctx{state(), loading_phase_, ratio, [this](WaveRenderJob job) { submit_render(std::move(job)); }};
        synced();
        try {
            // At least one part is painted per call and the time is checked after each, so a
            // single slow lane can exceed the budget but the build still moves on. With 3 lanes,
            // next runs 0 for the base, 1 to 3 for the lanes and 4 for the top layers.
            while (!done) {
                if (b.next == 0) paint::render_scene_base(*b.painter, ctx, b.lanes);
                else if (b.next <= b.lanes.size()) paint::render_scene_lane(*b.painter, ctx, b.lanes[b.next - 1]);
                else {
                    paint::render_scene_top(*b.painter, ctx, b.lanes);
                    // Runs in the last step, above everything else, just as in a scene rendered
                    // whole.
                    if (extra_scene_layer_) extra_scene_layer_(*b.painter);
                    done = true;
                }
                ++b.next;
                if (!to_the_end && static_cast<double>(timer.nsecsElapsed()) / 1e6 >= scene_step_ms_) break;
            }
        } catch (const std::exception &e) {
            failure = QString::fromLocal8Bit(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
    }
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    b.painted_ms += ms;
    ++scene_steps_taken_;
    longest_scene_step_ms_ = std::max(longest_scene_step_ms_, ms);
    if (!failure.isEmpty()) {
        // As a failed rebuild in one step: the last good image stays and the
        // scene stays dirty; the next paint starts it over.
        if (!scene_failure_logged_)
            qCCritical(lcTimelineCanvas).noquote() << QStringLiteral("Timeline scene could not be drawn: ") + failure;
        scene_failure_logged_ = true;
        drop_scene_build();
        return;
    }
    if (!done) {
        scene_step_timer_->start();
        return;
    }
    // Painting must be over before the image is moved into _scene_pixmap.
    b.painter->end();
    b.painter.reset();
    scene_failure_logged_ = false;
    // The sum over all steps is logged, so a slow scene is noticed even when each single step was
    // short.
    _log_slow_frame(b.painted_ms);
    scene_spare_ = std::move(_scene_pixmap);
    _scene_pixmap = std::move(b.image);
    // A waveform that came meanwhile is in the next scene.
    state()._scene_dirty = b.generation != scene_generation_;
    scene_build_.reset();
    spare_feed_.request();
    // Puts the finished image on screen. If the scene was left dirty above, that same paint also
    // starts the next build.
    QWidget::update();
}

QSize TimelineCanvas::spare_wanted() const {
    const QSize size = _scene_pixmap.size();
    // An empty size means no spare is needed: the one at hand already fits. It is also the answer
    // before the first scene, when both images are null and so equal in size.
    return scene_spare_.size() == size ? QSize() : size;
}

void TimelineCanvas::_render_scene(QPainter &painter) {
    // Taken from the device painted on and not from the widget, so a render into an image of
    // another ratio asks for waveforms that suit it.
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    SceneContext ctx{state(), loading_phase_, ratio, [this](WaveRenderJob job) { submit_render(std::move(job)); }};
    paint::_render_scene(painter, ctx);
    if (extra_scene_layer_) extra_scene_layer_(painter);
}

void TimelineCanvas::_paint_dynamic_overlays(QPainter &painter) {
    state()._drawn_playhead_x = paint::_paint_dynamic_overlays(painter, state());
}

void TimelineCanvas::_log_slow_frame(double ms) {
    // With tracing on each rebuild is logged. Otherwise it takes a slow one, and at least a second
    // since the last line: slow rebuilds at 10.0, 10.4 and 11.1 s log the first and the third.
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
    // After shutdown jobs are dropped quietly, so painting may go on without a render thread.
    if (render_thread_ && !shut_down_) render_thread_->submit(std::move(job));
}

void TimelineCanvas::request_render_ahead(TrackData &lane) {
    // Asks for a lane's waveform as soon as its peaks arrive instead of waiting for its turn in a
    // scene. A hidden widget, a lane without peaks or one still loading has nothing to ask for
    // yet.
    if (shut_down_ || !isVisible() || !lane.peaks || lane.loading) return;
    CanvasState &s = synced();
    const auto [vis_start, vis_end] = paint::scene_view_window(s);
    if (auto job = paint::lane_render_due(s, lane, vis_start, vis_end, s.widget_width, devicePixelRatioF()))
        submit_render(std::move(*job));
}

void TimelineCanvas::_request_track_render(TrackData &track, int waveform_height, int64_t vis_start,
                                           int64_t vis_end, int wave_area_w) {
    if (auto job = wave::_request_track_render(state(), track, waveform_height, vis_start, vis_end, wave_area_w))
        submit_render(std::move(*job));
}

void TimelineCanvas::_on_wave_image_ready(const WaveRenderResult &result) {
    // A result that was not applied causes no repaint, as nothing on screen depends on it. An
    // applied one counts as content, so a stepped build is not started over for each image that
    // comes in.
    if (wave::apply_wave_image(state(), result) == wave::Delivery::Applied) update_scene_content();
}

void TimelineCanvas::_on_wave_render_failed(const WaveRenderResult &result) {
    // No repaint of its own: a render that keeps failing is not retried in a loop.
    (void)wave::forget_failed_render(state(), result);
}

// ---- label tables ----

void TimelineCanvas::set_block_labels(const QMap<int, QString> &labels) {
    state()._block_labels = labels;
    update_scene();
}

void TimelineCanvas::set_footswitch_labels(const std::vector<std::pair<QString, QString>> &labels) {
    state()._footswitch_labels = labels;
}

void TimelineCanvas::set_scene_labels(const std::vector<std::pair<QString, QString>> &labels) {
    state()._scene_labels = labels;
}

void TimelineCanvas::set_device_profiles(const std::vector<std::pair<QString, QString>> &profiles) {
    state()._device_profiles = profiles;
}

void TimelineCanvas::set_device_colors(const QMap<QString, QMap<QString, QString>> &colors) {
    state()._device_colors = colors;
    update_scene();
}

void TimelineCanvas::set_raw_device_names(const QMap<QString, QMap<QString, QString>> &names) {
    state()._raw_device_names = names;
    update_scene();
}

// ---- lanes ----

TrackData &TimelineCanvas::add_track(const QString &track_id, const QString &name, const AudioSegment &audio,
                                     const AddTrackOptions &options) {
    // The lane has to be in the state before its worker starts: start_peak_worker looks it up to
    // clear an earlier error, and the result finds it by the same id.
    TrackData &lane = lanes::append_track(state(), track_id, name, audio, options);
    start_peak_worker(track_id, audio, options.frames);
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
    // No worker starts when the lane module turns the audio down. The animation check follows in
    // both cases, since this may have been the last lane still loading.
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
    // The caller's wish is kept apart from what is in force. Enabling the warp handles during cut
    // mode sets _warp_engine_on but leaves _warp_ui_enabled false, because the tool owns the
    // timeline.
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

void TimelineCanvas::clear() {
    release_peak_workers(PEAK_WAIT_CLEAR_MS);
    // Results still on their way carry the old number. After a step from 4 to 5 a pyramid built
    // under 4 no longer matches and cannot land in a new lane that reuses its id.
    ++load_generation_;
    // Gestures hold indices of lanes, regions and markers, which would point at nothing once the
    // lanes are gone.
    drop_gestures();
    lanes::clear(state());
    state()._marker_snapshot.clear();
    update_scene();
}

void TimelineCanvas::shutdown() {
    // Set first, because submit_render and start_peak_worker check it: from here on no new work
    // reaches a thread that is about to end.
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

void TimelineCanvas::start_peak_worker(const QString &track_id, const AudioSegment &audio, SharedFloatAudio frames) {
    if (shut_down_) return;
    if (TrackData *lane = state().find_track(track_id)) lane->peaks_error.clear();
    // Chooses what the worker reads. Float frames go straight into the pyramid when the stock
    // builder is in use; a different builder with frames but an empty segment gets a segment made
    // from them; otherwise the builder reads the segment as given.
    PeakBuilder builder = peak_builder_;
    if (frames && stock_peak_builder_)
        builder = [frames = std::move(frames)](const AudioSegment &a) -> Result<PeaksPtr> {
            return PeaksPtr(std::make_shared<const MultiResPeaks>(MultiResPeaks::from_frames(frames, a.frame_rate())));
        };
    else if (frames && audio.empty())  // another builder reads a segment: made on the worker
        builder = [frames = std::move(frames), b = std::move(builder)](const AudioSegment &a) -> Result<PeaksPtr> {
            return b(segment_from_floats(*frames, a.frame_rate(), a.channels()));
        };
    // The worker has no parent. It stays in peak_workers_ even after it has finished, until
    // clear() or shutdown() releases the list.
    auto *worker = new PeakBuildWorker(track_id, audio, load_generation_, std::move(builder));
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
    // A result from before a clear is ignored, and so is one whose lane was removed while it was
    // being built.
    if (generation == load_generation_) {
        if (TrackData *lane = state().find_track(track_id)) {
            lane->peaks = peaks;
            lane->peaks_error.clear();
            request_render_ahead(*lane);
        }
    }
    update_scene();
}

void TimelineCanvas::_on_peaks_error(const QString &track_id, quint64 generation, const QString &error) {
    // Logged even for an outdated build, but only a current one marks its lane.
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
    // The timer ends itself once no lane is loading, so the scene is not rebuilt at each tick for
    // nothing.
    if (lanes::any_loading(state())) update_scene();
    else if (loading_timer_) loading_timer_->stop();
}

// ---- song layer ----

void TimelineCanvas::set_song_warp_markers(const std::vector<WarpMarker> &markers) {
    song_layer::set_song_warp_markers(state(), markers);
    update_scene();
}

void TimelineCanvas::set_song_tempo(double ratio) {
    // A ratio that counts as unchanged gives false, and then the scene is left alone.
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
    // The anchor rules may refuse the change; then there is neither a repaint nor a signal. The
    // lane index is used again below only after the rules have accepted it.
    if (!WarpAnchors(state())._warp_add_marker(track_index, px)) return;
    update_scene();
    const TrackData &t = *state()._tracks[track_index];
    emit track_warp_markers_changed(t.track_id, t.warp_markers);
}

// Called for each move of a drag, so the signal goes out repeatedly while the handle moves and
// once more when it is released.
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
    // Unlike the lane version this call gives no verdict, so the repaint and the signal follow
    // each time.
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
    // When the view keeps its zoom nothing is sent. Otherwise both signals go out, because zooming
    // around a fixed point also moves the scroll position.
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
    // The signal carries the value the view settled on and not the one asked for, so a scroll bar
    // connected to it shows the real position. It is sent on each call, even without a change.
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
    // The cached scene stays valid while the playhead moves; only two narrow strips are repainted,
    // which keeps playback cheap.
    if (view::set_playhead_ms(state(), ms)) _update_playhead_region();
}

double TimelineCanvas::get_playhead_ms() const { return view::get_playhead_ms(state()); }

// ---- pointer, wheel and keys ----

namespace {

constexpr Qt::KeyboardModifiers SELECT_MODS = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;

// No exception leaves an event handler: it is logged and the event dropped.
template <typename F>
void guarded(const char *what, F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        qCCritical(lcTimelineCanvas).noquote() << QStringLiteral("Timeline %1 failed: %2").arg(QLatin1String(what), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        qCCritical(lcTimelineCanvas).noquote() << QStringLiteral("Timeline %1 failed").arg(QLatin1String(what));
    }
}

} // namespace

QPoint TimelineCanvas::global_at(const QPointF &pos) const { return mapToGlobal(pos.toPoint()); }

// Index fields hold -1 when idle. A new kind of gesture must be listed here and ended in both
// drop_gestures and _end_gestures, or a lost release would leave it running into the next press.
// Pending states count too, since they also wait for a release.
bool TimelineCanvas::gesture_running() const {
    const CanvasState &s = state();
    return s._pan_anchor || s._dragging || s._reorder_pending || s._reorder_dragging || s._comp_selecting ||
           s._comp_handle_dragging || s._shift_drag_idx >= 0 || s._dragging_marker_idx >= 0 || s._marquee_pending ||
           s._marquee_active || s._light_dragging_idx >= 0 || s._cut_drag_active || s._song_warp_drag >= 0 ||
           s._group_warp_drag >= 0 || s._warp_drag_track >= 0 || !s._trim_drag_edge.isEmpty();
}

void TimelineCanvas::mousePressEvent(QMouseEvent *event) {
    guarded("press", [&] {
        // A gesture whose release never arrived ends before the next begins.
        if (gesture_running()) _end_gestures();
        press(event);
    });
}

// The first case that fits takes the press and returns, so the order is the priority:
// middle-button pan, the tool modes, warp handles, header controls, cuts, light clips, markers,
// marquee, comp editing and finally dragging the empty timeline.
void TimelineCanvas::press(QMouseEvent *e) {
    CanvasState &s = state();
    const QPointF pos = e->position();
    const double x = pos.x();
    // Rounded down and not towards zero, so a y of -0.5 is row -1, outside the widget, and not row
    // 0.
    const int y = static_cast<int>(std::floor(pos.y()));
    const Qt::MouseButton btn = e->button();
    const Qt::KeyboardModifiers mods = e->modifiers();
    const bool left = btn == Qt::LeftButton, right = btn == Qt::RightButton;
    last_pos_ = pos;

    if (btn == Qt::MiddleButton) {
        // Position and scroll are both remembered at the start; pan_to works from them, so
        // rounding does not add up over many moves.
        s._pan_anchor = pos;
        s._pan_scroll0 = {s._scroll_x, s._scroll_y};
        setCursor(Qt::ClosedHandCursor);
        return;
    }
    if (s._trim_mode && left) {
        // A press beside both trim handles is not used up here and goes on to the later cases.
        const QString edge = _trim_handle_at(x, pos.y());
        if (!edge.isEmpty()) {
            s._trim_drag_edge = edge;
            setFocus(Qt::MouseFocusReason);
            setCursor(Qt::SizeHorCursor);
            return;
        }
    }
    if (s._song_warp_mode && (left || right)) {
        // In this mode a press ends here even without a hit. A miss stores -1, which is the same
        // as no drag; new anchors come from a double click.
        const int idx = _song_warp_handle_at(x);
        if (left) s._song_warp_drag = idx;
        else if (idx >= 0) _song_warp_remove(idx);
        return;
    }
    if (s._warp_group_mode && (left || right)) {
        const int idx = _group_warp_handle_at(x);
        if (left) s._group_warp_drag = idx;
        else if (idx >= 0) _group_warp_remove(idx);
        return;
    }
    // Presses in the header column fall through, so the lane buttons still work in this mode.
    if (s._time_shift_mode && x >= HEADER_WIDTH && (left || right)) {
        const int lane = hit::lane_at(s, y);
        if (lane < 0) return;
        TrackData &t = *s._tracks[lane];
        if (right) {
            emit time_shift_reset_requested(t.track_id);
            return;
        }
        s._shift_drag_idx = lane;
        s._shift_drag_start_x = x;
        // The moves compute the offset from this value, and the release needs it for the
        // difference to report, or to put the lane back.
        s._shift_drag_orig_off = t.offset_samples;
        setCursor(Qt::ClosedHandCursor);
        setFocus(Qt::MouseFocusReason);
        return;
    }
    if (s._cut_mode && right && x >= HEADER_WIDTH) {
        // A right press away from any cut goes on to the ordinary right-button cases below.
        const int cut = _hit_test_cut(x);
        if (cut >= 0) {
            emit cut_context_requested(cut, global_at(pos));
            return;
        }
    }
    if (left) {
        if (s._warp_ui_enabled) {
            if (auto h = _warp_handle_at(x, y)) {
                s._warp_drag_track = h->first;
                s._warp_drag_marker = h->second;
                setCursor(Qt::SizeHorCursor);
                return;
            }
        }
        if (auto c = _hit_test_controls(pos)) {
            header_action(c->first, c->second, e);
            return;
        }
        if (s._cut_mode && x >= HEADER_WIDTH) {
            setFocus(Qt::MouseFocusReason);
            // The start snaps to the nearest transient, while _cut_press_x keeps the raw pointer
            // position. That way the release judges click or drag by how far the hand moved and
            // not by the snap.
            const int64_t ms = _x_to_cut_ms(mapper()._snap_x_to_transients(x));
            s._cut_drag_active = true;
            s._cut_drag_start_ms = s._cut_drag_cur_ms = ms;
            s._cut_press_hit = _hit_test_cut(x);
            s._cut_press_x = x;
            update_scene();
            return;
        }
        if (hit::on_light_lane(s, pos)) {
            if (auto lc = _hit_test_light_clip(pos)) {
                const ojson &cue = (*s._markers)[static_cast<size_t>(lc->first)];
                s._light_dragging_idx = lc->first;
                s._light_drag_edge = lc->second;
                // The drag works from these starting values, so each move is measured from the
                // press and not from the move before. A cue without a duration counts as 5000 ms
                // long.
                s._light_drag_origin_ms = json_int(cue, "time_ms", 0);
                s._light_drag_origin_dur = json_int(cue, "duration", 5000);
                s._light_drag_origin_fade = lc->second == QLatin1String("fade_in")    ? json_int(cue, "fade_in_ms", 0)
                                            : lc->second == QLatin1String("fade_out") ? json_int(cue, "fade_out_ms", 0)
                                                                                      : 0;
                s._light_drag_start_x = x;
                setCursor(lc->second == QLatin1String("move") ? Qt::ClosedHandCursor : Qt::SizeHorCursor);
            } else {
                auto ms = static_cast<int64_t>((x_to_abs_sample(x) - static_cast<double>(s._negative_time_offset_samples)) /
                                               s._sample_rate * 1000.0);
                // A position in the pre-roll would give a negative time, so it is raised to 0
                // before snapping.
                ms = snap_ms(std::max<int64_t>(0, ms));
                emit add_marker_requested(QString::number(ms), QStringLiteral("light"));
            }
            return;
        }
        const int mi = _hit_test_marker(x);
        if (mi >= 0) {
            setFocus(Qt::MouseFocusReason);
            s._dragging_marker_idx = mi;
            s._marker_drag_started = false;
            s._marker_click_pos = pos;
            // A plain press selects an unselected marker at once. If it is already selected the
            // choice waits for the release, so a drag does not break up a selection of several
            // markers.
            if (!(mods & SELECT_MODS) && !s._selected_marker_indices.contains(mi)) {
                selection::select_only(s, mi);
                update_scene();
            }
            setCursor(Qt::SizeHorCursor);
            return;
        }
        if (x >= HEADER_WIDTH && (mods & SELECT_MODS)) {
            setFocus(Qt::MouseFocusReason);
            s._marquee_pending = true;
            s._marquee_active = false;
            // Control is checked before Alt, so both together add; Shift alone replaces the
            // selection.
            s._marquee_mode = (mods & Qt::ControlModifier) ? QStringLiteral("add")
                              : (mods & Qt::AltModifier)   ? QStringLiteral("subtract")
                                                           : QStringLiteral("replace");
            s._marquee_start = s._marquee_cur = pos.toPoint();
            return;
        }
        if (x >= HEADER_WIDTH) {
            // Handles sit on region edges, so they are tried before the region itself; otherwise a
            // press on an edge could delete the region.
            if (auto h = hit::_hit_test_comp_handle(s, pos)) {
                s._comp_handle_dragging = true;
                s._comp_handle_track_idx = h->track;
                s._comp_handle_region_idx = h->region;
                s._comp_handle_edge = h->edge;
                setCursor(Qt::SizeHorCursor);
                update_scene();
                return;
            }
            const int lane = hit::comp_lane_at(s, pos);
            if (lane >= 0) {
                TrackData &t = *s._tracks[lane];
                const auto sample = static_cast<int64_t>(x_to_track_source(t, x));
                // A press inside a region removes it at once and reports it. Elsewhere it opens an
                // empty selection, with start and end on the same sample, that the moves then
                // widen.
                if (t.is_in_comp_region(sample)) {
                    t.remove_comp_region_at(sample);
                    t.invalidate_cache();
                    update_scene();
                    emit track_comp_regions_changed(t.track_id, comp_regions_to_ms(t));
                } else {
                    s._comp_selecting = true;
                    s._comp_select_track_idx = lane;
                    s._comp_select_start_sample = s._comp_select_end_sample = std::max<int64_t>(0, sample);
                    setCursor(Qt::IBeamCursor);
                    update_scene();
                }
                return;
            }
            setFocus(Qt::MouseFocusReason);
            // Nothing was hit: this pans the view, or clears the selection if the pointer hardly
            // moves before the release.
            s._dragging = true;
            s._drag_start_x = x;
            s._drag_start_y = pos.y();
            s._drag_start_scroll_x = s._scroll_x;
            s._drag_start_scroll_y = s._scroll_y;
            setCursor(Qt::ClosedHandCursor);
        }
        return;
    }
    if (right) {
        const QPoint global = global_at(pos);
        if (s._warp_ui_enabled) {
            if (auto h = _warp_handle_at(x, y)) {
                _warp_remove_marker(h->first, h->second);
                return;
            }
        }
        if (hit::on_light_lane(s, pos)) {
            if (auto lc = _hit_test_light_clip(pos)) {
                _show_marker_menu(lc->first, global);
                return;
            }
        }
        if (s._warp_ui_enabled && x < HEADER_WIDTH) {
            const int code = y_to_track_index(y);
            if (code >= 0 && code < s.track_count()) {
                _show_track_stretch_menu(code, global);
                return;
            }
        }
        const int mi = _hit_test_marker(x);
        if (mi >= 0) {
            _show_marker_menu(mi, global);
            return;
        }
        if (x >= HEADER_WIDTH) _show_add_marker_menu(global);
    }
}

bool TimelineCanvas::header_action(int lane, const QString &control, const QMouseEvent *e) {
    CanvasState &s = state();
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const QPoint global = global_at(e->position());
    // The row code -2 stands for the guide lane, which has buttons of its own and no entry in
    // _tracks.
    if (lane == -2) {
        if (control == QLatin1String("mute")) {
            s._guide_track_muted = !s._guide_track_muted;
            emit guide_regions_changed();
        } else if (control == QLatin1String("regen")) {
            _show_regenerate_menu(global);
        } else if (control == QLatin1String("snap")) {
            _show_snap_menu(global);
        }
        update_scene();
        return true;
    }
    if (lane < 0 || lane >= s.track_count()) return false;
    TrackData &t = *s._tracks[lane];
    // A copy, so the id stays valid whatever the receivers of the signals below do to the lanes.
    const QString id = t.track_id;
    update_scene();
    if (control == QLatin1String("mute")) {
        t.muted = !t.muted;
        t.invalidate_cache();
        emit track_state_changed(id, t.muted, t.solo);
    } else if (control == QLatin1String("solo")) {
        if (shift) {
            emit clear_all_solos_requested();
        } else {
            t.solo = !t.solo;
            t.invalidate_cache();
            emit track_state_changed(id, t.muted, t.solo);
        }
    } else if (control == QLatin1String("keep")) {
        t.keep = !t.keep;
        emit track_keep_changed(id, t.keep);
    } else if (control == QLatin1String("comp")) {
        // Each click goes one step round: off, keep, mute, off. Switching off also sets the mode
        // back to keep, so the next round starts the same way.
        if (!t.comp_enabled) {
            t.comp_enabled = true;
            t.comp_mode = QStringLiteral("keep");
        } else if (t.comp_mode == QLatin1String("keep")) {
            t.comp_mode = QStringLiteral("mute");
        } else {
            t.comp_enabled = false;
            t.comp_mode = QStringLiteral("keep");
        }
        t.invalidate_cache();
        emit track_comp_toggled(id, t.comp_enabled, t.comp_mode);
    } else if (control == QLatin1String("bt_mute")) {
        t.bt_muted = !t.bt_muted;
        emit track_bt_mute_toggled(id, t.bt_muted);
    } else if (control == QLatin1String("bt_solo")) {
        if (shift) {
            emit clear_all_solos_requested();
        } else {
            t.bt_solo = !t.bt_solo;
            emit track_bt_solo_toggled(id, t.bt_solo);
        }
    } else if (control == QLatin1String("role")) {
        _show_role_menu(lane, global);
    } else if (control == QLatin1String("extra_bar")) {
        emit extra_bar_requested(id);
    } else if (control == QLatin1String("remove_bar")) {
        emit remove_bar_requested(id);
    } else if (control == QLatin1String("double_time")) {
        emit double_time_requested(id);
    } else if (control == QLatin1String("channel")) {
        // The press may be the start of a lane drag, so nothing opens yet. Release without a drag
        // requests the channel editor; passing the drag threshold turns it into a reorder.
        s._pending_channel_open = std::pair{id, global};
        s._reorder_pending = true;
        s._reorder_source_idx = lane;
        s._reorder_start_y = static_cast<int>(e->position().y());
    }
    return true;
}

void TimelineCanvas::pan_to(const QPointF &pos) {
    CanvasState &s = state();
    QPointF anchor;
    int64_t sx0 = 0;
    int sy0 = 0;
    // Both ways of panning share this code; a middle-button pan takes precedence over a left drag.
    if (s._pan_anchor) {
        anchor = *s._pan_anchor;
        sx0 = s._pan_scroll0.first;
        sy0 = s._pan_scroll0.second;
    } else {
        anchor = QPointF(s._drag_start_x, s._drag_start_y);
        sx0 = s._drag_start_scroll_x;
        sy0 = s._drag_start_scroll_y;
    }
    // Sideways by the exact travel; up and down in whole pixels of lane height.
    const double dx = pos.x() - anchor.x();
    // Each end is rounded down before subtracting, so going from 10.9 to 11.1 counts as one pixel.
    const int dy = static_cast<int>(std::floor(pos.y())) - static_cast<int>(std::floor(anchor.y()));
    // Content follows the pointer, so moving right lowers the scroll: 10 px at 100 samples per
    // pixel from a scroll of 5000 asks for 4000.
    set_scroll_samples(sx0 - static_cast<int64_t>(dx * s._samples_per_pixel));
    set_scroll_y(sy0 - dy);
}

void TimelineCanvas::time_shift_move(const QPointF &pos, Qt::KeyboardModifiers mods) {
    CanvasState &s = state();
    if (s._shift_drag_idx >= s.track_count()) return;
    TrackData &t = *s._tracks[s._shift_drag_idx];
    auto d = static_cast<int64_t>((pos.x() - s._shift_drag_start_x) * s._samples_per_pixel);
    // With Shift held the travel is rounded to whole bars, halves to even. For bars of 96000
    // samples, 150000 is 1.56 bars and becomes 192000; 240000 is 2.5 bars and also becomes 192000.
    // Without a bar length the travel stays free.
    if ((mods & Qt::ShiftModifier) && s._time_shift_bar_samples > 0) {
        const double bars = round_half_even(static_cast<double>(d) / static_cast<double>(s._time_shift_bar_samples));
        d = static_cast<int64_t>(bars) * s._time_shift_bar_samples;
    }
    // The lane moves at once for display; the song hears of it only at release.
    t.offset_samples = s._shift_drag_orig_off + d;
    t.invalidate_cache();
    update_scene();
}

void TimelineCanvas::commit_time_shift() {
    CanvasState &s = state();
    const int idx = s._shift_drag_idx;
    if (idx < 0) return;
    // Cleared before the signal, so a receiver that looks at the state finds no drag in progress.
    s._shift_drag_idx = -1;
    if (s._time_shift_mode) setCursor(Qt::OpenHandCursor);
    if (idx >= s.track_count()) return;
    TrackData &t = *s._tracks[idx];
    // The report is in whole milliseconds. At 48000 Hz a shift of 24 samples is 0.5 ms, which
    // rounds to 0, so it takes the path below that moves the lane back.
    const int64_t delta = round_half_even_i64(static_cast<double>(t.offset_samples - s._shift_drag_orig_off) /
                                              s._sample_rate * 1000.0);
    if (delta == 0) {
        // The song receives nothing, so the lane goes back to where it was.
        if (t.offset_samples != s._shift_drag_orig_off) {
            t.offset_samples = s._shift_drag_orig_off;
            t.invalidate_cache();
            update_scene();
        }
        return;
    }
    emit track_time_shifted(t.track_id, delta);
}

void TimelineCanvas::light_drag_move(double x) {
    CanvasState &s = state();
    const int i = s._light_dragging_idx;
    // The markers can change during the drag, so the index is checked at each move.
    if (!selection::index_valid(s, i)) return;
    // Total travel since the press: 50 px at 96 samples per pixel and 48000 Hz is 4800 samples, or
    // 100 ms.
    const auto dx = static_cast<int64_t>((x - s._light_drag_start_x) * s._samples_per_pixel / s._sample_rate * 1000.0);
    const int64_t t0 = s._light_drag_origin_ms, d0 = s._light_drag_origin_dur, f0 = s._light_drag_origin_fade;
    const QString part = s._light_drag_edge;
    if (part == QLatin1String("move")) {
        const int64_t raw = std::max<int64_t>(0, t0 + dx);
        const int64_t a = snap_ms(raw, i);
        const int64_t b = snap_ms(raw + d0, i) - d0;
        // Either end may snap, and the smaller correction wins, with ties going to the start. For
        // a 500 ms cue at a raw 1030, a start snapping to 1000 is 30 off; an end going from 1530
        // to 1520 is 10 off, so the cue starts at 1020.
        int64_t start = std::abs(a - raw) <= std::abs(b - raw) ? a : b;
        // The clamp comes after the snap and so has the last word: a snap cannot push the cue past
        // its limits.
        start = clamp_light_move(i, std::max<int64_t>(0, start), d0);
        emit light_cue_moved(i, start);
    } else if (part == QLatin1String("end")) {
        const int64_t raw_dur = std::max<int64_t>(100, d0 + dx);
        const int64_t end = snap_ms(t0 + raw_dur, i);
        // The minimum of 100 ms is applied again after snapping, since the snap may pull the end
        // back: from 1000, an end snapped to 1050 would leave 50 ms.
        const int64_t dur = clamp_light_resize_end(i, t0, std::max<int64_t>(100, end - t0));
        emit light_cue_resized(i, dur);
    } else if (part == QLatin1String("start")) {
        // The left edge stops 100 ms before the cue's end: a 500 ms cue lets it travel right by at
        // most 400 ms before snapping.
        const int64_t capped = std::min(dx, d0 - 100);
        int64_t start = snap_ms(std::max<int64_t>(0, t0 + capped), i);
        const int prev = edit::_get_light_neighbors(s, i).prev;
        if (prev >= 0) {
            const ojson &p = (*s._markers)[static_cast<size_t>(prev)];
            // The edge may not enter the previous cue, so it stops where that one ends.
            start = std::max(start, json_int(p, "time_ms", 0) + json_int(p, "duration", 5000));
        }
        // The duration makes up for the moved start, so the end stays in place: from 1000 with 500
        // ms, a start at 1200 leaves 300 ms.
        const int64_t dur = std::max<int64_t>(100, d0 - (start - t0));
        emit light_cue_moved(i, start);
        emit light_cue_resized(i, dur);
    } else if (part == QLatin1String("fade_in")) {
        // The -1 stands for the fade that this drag leaves alone. A fade stays between 0 and the
        // cue's length, and the fade-out grows as the pointer moves left.
        emit light_cue_fade_changed(i, std::min(d0, std::max<int64_t>(0, f0 + dx)), -1);
    } else if (part == QLatin1String("fade_out")) {
        emit light_cue_fade_changed(i, -1, std::min(d0, std::max<int64_t>(0, f0 - dx)));
    }
    update_scene();
}

void TimelineCanvas::marker_drag_move(const QPointF &pos) {
    CanvasState &s = state();
    // The marker must travel more than 5 px before it moves, so a slightly shaky click still
    // selects. Once passed, the threshold no longer holds the marker back, even near its starting
    // point.
    if (!s._marker_drag_started && s._marker_click_pos && std::abs(pos.x() - s._marker_click_pos->x()) > 5)
        s._marker_drag_started = true;
    if (!s._marker_drag_started) return;
    auto ms = static_cast<int64_t>((x_to_abs_sample(pos.x()) - static_cast<double>(s._negative_time_offset_samples)) /
                                   s._sample_rate * 1000.0);
    // Markers may lie in the pre-roll but not before it: with 100 ms of pre-roll the earliest time
    // is -100 ms.
    ms = std::max<int64_t>(ms, -get_negative_time_offset_ms());
    emit marker_moved(s._dragging_marker_idx, ms);
}

void TimelineCanvas::hover(const QPointF &pos) {
    CanvasState &s = state();
    const double x = pos.x();
    const int mi = _hit_test_marker(x);
    // The pointer moves far more often than the hovered marker changes, and a scene rebuild is
    // costly, so it is asked for only on a change.
    if (mi != s._hovered_marker_idx) {
        s._hovered_marker_idx = mi;
        update_scene();
    }
    const int old_light = s._light_hovered_idx;
    // Cleared first, so leaving the light lane ends the hover without a case of its own.
    s._light_hovered_idx = -1;
    s._light_hovered_edge.clear();
    if (hit::on_light_lane(s, pos)) {
        if (auto lc = _hit_test_light_clip(pos)) {
            s._light_hovered_idx = lc->first;
            s._light_hovered_edge = lc->second;
        }
    }
    if (s._light_hovered_idx != old_light) update_scene();
    Qt::CursorShape cursor = Qt::ArrowCursor;
    const int code = y_to_track_index(static_cast<int>(std::floor(pos.y())));
    if (hit::_hit_test_comp_handle(s, pos)) cursor = Qt::SizeHorCursor;
    else if (s._light_hovered_idx >= 0)
        cursor = s._light_hovered_edge == QLatin1String("move") ? Qt::OpenHandCursor : Qt::SizeHorCursor;
    else if (mi >= 0) cursor = Qt::SizeHorCursor;
    else if (x < HEADER_WIDTH && code >= 0 && code < s.track_count()) cursor = Qt::OpenHandCursor;
    setCursor(cursor);
}

void TimelineCanvas::mouseMoveEvent(QMouseEvent *event) {
    guarded("move", [&] {
        CanvasState &s = state();
        const QPointF pos = event->position();
        const double x = pos.x();
        const int y = static_cast<int>(std::floor(pos.y()));
        last_pos_ = pos;
        // A popup or a grab took the release: what ran ends as released.
        if (gesture_running() && event->buttons() == Qt::NoButton) _end_gestures();

        // As with the press, the first gesture or mode that fits takes the move. Plain hovering
        // comes last and is reached when nothing is being dragged.
        if (s._pan_anchor) return pan_to(pos);
        // Trim mode takes all remaining moves, so no other hover effect shows while it is on.
        if (s._trim_mode) {
            if (!s._trim_drag_edge.isEmpty()) return _trim_apply_drag(s._trim_drag_edge, x);
            const QString edge = _trim_handle_at(x, pos.y());
            if (edge != s._trim_hover_edge) {
                s._trim_hover_edge = edge;
                update_scene();
            }
            setCursor(edge.isEmpty() ? Qt::ArrowCursor : Qt::SizeHorCursor);
            return;
        }
        if (s._shift_drag_idx >= 0) return time_shift_move(pos, event->modifiers());
        if (s._song_warp_drag >= 0) return _song_warp_set_dest(s._song_warp_drag, x);
        if (s._group_warp_drag >= 0) return _group_warp_set_dest(s._group_warp_drag, x);
        if (s._cut_drag_active) {
            s._cut_drag_cur_ms = _x_to_cut_ms(mapper()._snap_x_to_transients(x));
            return update_scene();
        }
        if (s._cut_mode) {
            const int c = x >= HEADER_WIDTH ? _hit_test_cut(x) : -1;
            if (c != s._hovered_cut_idx) {
                s._hovered_cut_idx = c;
                update_scene();
            }
            setCursor(c >= 0 ? Qt::PointingHandCursor : Qt::IBeamCursor);
            return;
        }
        if (s._warp_drag_track >= 0) return _warp_set_marker_dest(s._warp_drag_track, s._warp_drag_marker, x);
        const auto hb = _hit_test_controls(pos);
        if (hb != s._hovered_btn) {
            s._hovered_btn = hb;
            update_scene();
        }
        // The pointer must travel the threshold up or down before the press on the channel control
        // becomes a lane drag.
        if (s._reorder_pending && std::abs(y - s._reorder_start_y) >= s._reorder_drag_threshold) {
            s._reorder_pending = false;
            s._reorder_dragging = true;
            setCursor(Qt::SizeVerCursor);
        }
        if (s._reorder_dragging) {
            s._reorder_target_idx = _calc_reorder_drop_index(y);
            return update_scene();
        }
        if (s._marquee_pending || s._marquee_active) {
            if (s._marquee_pending && s._marquee_start &&
                (std::abs(x - s._marquee_start->x()) > 5 || std::abs(pos.y() - s._marquee_start->y()) > 5)) {
                s._marquee_pending = false;
                s._marquee_active = true;
            }
            if (s._marquee_active) {
                s._marquee_cur = pos.toPoint();
                setCursor(Qt::CrossCursor);
                // The marquee is painted over the cached scene, so a plain repaint is enough and
                // no rebuild is needed.
                return _update_overlay_only();
            }
        }
        if (s._comp_selecting) {
            if (s._comp_select_track_idx >= 0 && s._comp_select_track_idx < s.track_count()) {
                const TrackData &t = *s._tracks[s._comp_select_track_idx];
                // The free end stays within the lane's audio, so dragging past either side selects
                // up to the edge.
                s._comp_select_end_sample =
                    std::clamp<int64_t>(static_cast<int64_t>(x_to_track_source(t, x)), 0, t.duration_samples);
            }
            return update_scene();
        }
        if (s._comp_handle_dragging) {
            const int li = s._comp_handle_track_idx, ri = s._comp_handle_region_idx;
            if (li < 0 || li >= s.track_count()) return;
            TrackData &t = *s._tracks[li];
            if (ri < 0 || ri >= static_cast<int>(t.comp_regions.size())) return;
            CompRegionData &r = t.comp_regions[static_cast<size_t>(ri)];
            const int64_t smp = std::clamp<int64_t>(static_cast<int64_t>(x_to_track_source(t, x)), 0, t.duration_samples);
            // The dragged edge is held 50 ms short of the opposite one, which is 2400 samples at
            // 48000 Hz, so the two cannot cross.
            const auto m = static_cast<int64_t>(0.05 * t.sample_rate);
            if (s._comp_handle_edge == QLatin1String("start"))
                r.start_sample = std::max<int64_t>(0, std::min(smp, r.end_sample - m));
            else
                r.end_sample = std::min(t.duration_samples, std::max(smp, r.start_sample + m));
            // The region changes during the drag itself; the signal with the new regions waits for
            // the release.
            t.invalidate_cache();
            return update_scene();
        }
        if (s._light_dragging_idx >= 0) return light_drag_move(x);
        if (s._dragging_marker_idx >= 0) return marker_drag_move(pos);
        if (s._dragging) return pan_to(QPointF(x, pos.y()));
        hover(pos);
    });
}

void TimelineCanvas::mouseReleaseEvent(QMouseEvent *event) {
    guarded("release", [&] {
        CanvasState &s = state();
        // The middle button ends nothing but its own pan, so a left-button gesture is not affected
        // by it.
        if (event->button() == Qt::MiddleButton) {
            if (s._pan_anchor) {
                s._pan_anchor.reset();
                setCursor(Qt::ArrowCursor);
            }
            return;
        }
        if (event->button() == Qt::LeftButton) release_left(event->position(), event->modifiers());
    });
}

// Ends the gesture that is running and returns. The state is put back to idle before the signals
// go out, so receivers that redraw or change lanes do not meet a half-finished drag.
void TimelineCanvas::release_left(const QPointF &pos, Qt::KeyboardModifiers mods) {
    CanvasState &s = state();
    const double x = pos.x();
    if (!s._trim_drag_edge.isEmpty()) return end_trim_drag(true);
    if (s._shift_drag_idx >= 0) return commit_time_shift();
    if (s._song_warp_drag >= 0) {
        s._song_warp_drag = -1;
        update_scene();
        emit song_warp_markers_changed(s._song_warp_markers);
        return;
    }
    if (s._group_warp_drag >= 0) {
        s._group_warp_drag = -1;
        update_scene();
        emit warp_group_markers_changed(s._group_markers);
        return;
    }
    if (s._cut_drag_active) {
        s._cut_drag_active = false;
        const int64_t a = s._cut_drag_start_ms, b = s._cut_drag_cur_ms;
        const int hit = s._cut_press_hit;
        s._cut_press_hit = -1;
        update_scene();
        // Less than 5 px of travel is a click, which removes the cut that was under the press, if
        // any. A longer drag creates one, with its ends put in order so that dragging leftwards
        // works too.
        if (std::abs(x - s._cut_press_x) < 5) {
            if (hit >= 0) emit cut_removed(hit);
        } else {
            emit cut_created(std::min(a, b), std::max(a, b));
        }
        return;
    }
    if (s._warp_drag_track >= 0) {
        const int lane = s._warp_drag_track;
        s._warp_drag_track = s._warp_drag_marker = -1;
        setCursor(Qt::ArrowCursor);
        if (lane < s.track_count()) {
            const TrackData &t = *s._tracks[lane];
            emit track_warp_markers_changed(t.track_id, t.warp_markers);
        }
        return;
    }
    if (s._light_dragging_idx >= 0) {
        s._light_dragging_idx = -1;
        s._light_drag_edge.clear();
        setCursor(Qt::ArrowCursor);
        update_scene();
        // The moves already reported each new position; this marks the end of the series.
        emit light_cue_released();
        return;
    }
    if (s._reorder_dragging) {
        const int src = s._reorder_source_idx, dst = s._reorder_target_idx;
        s._reorder_dragging = s._reorder_pending = false;
        s._reorder_source_idx = s._reorder_target_idx = -1;
        // The press turned into a drag, so the channel editor it might have opened is given up.
        s._pending_channel_open.reset();
        setCursor(Qt::ArrowCursor);
        update_scene();
        // No target, or a drop onto its own place, changes nothing. Otherwise the lane is moved
        // before the signal, so receivers see the new order.
        if (dst >= 0 && dst != src) {
            move_track(src, dst);
            emit tracks_reordered(src, dst);
        }
        return;
    }
    if (s._reorder_pending) {
        s._reorder_pending = false;
        s._reorder_source_idx = s._reorder_target_idx = -1;
        if (s._pending_channel_open) {
            // This copies the id and point, because the reset on the next line destroys the
            // originals.
            const auto [id, point] = *s._pending_channel_open;
            s._pending_channel_open.reset();
            emit track_channel_edit_requested(id, point);
            return;
        }
    }
    if (s._comp_selecting) {
        const int li = s._comp_select_track_idx;
        // The selection may have been dragged backwards, so the two ends are put in order first.
        const int64_t lo = std::min(s._comp_select_start_sample, s._comp_select_end_sample);
        const int64_t hi = std::max(s._comp_select_start_sample, s._comp_select_end_sample);
        s._comp_selecting = false;
        s._comp_select_track_idx = -1;
        s._comp_select_start_sample = s._comp_select_end_sample = 0;
        setCursor(Qt::ArrowCursor);
        update_scene();
        if (li >= 0 && li < s.track_count()) {
            TrackData &t = *s._tracks[li];
            // A selection shorter than 0.1 s, 4800 samples at 48000 Hz, counts as a stray click
            // and is dropped.
            if (hi - lo >= static_cast<int64_t>(0.1 * t.sample_rate)) {
                t.add_comp_region(lo, hi);
                t.invalidate_cache();
                emit track_comp_regions_changed(t.track_id, comp_regions_to_ms(t));
            }
        }
        return;
    }
    if (s._comp_handle_dragging) {
        const int li = s._comp_handle_track_idx;
        s._comp_handle_dragging = false;
        s._comp_handle_track_idx = s._comp_handle_region_idx = -1;
        s._comp_handle_edge.clear();
        setCursor(Qt::ArrowCursor);
        update_scene();
        if (li >= 0 && li < s.track_count())
            emit track_comp_regions_changed(s._tracks[li]->track_id, comp_regions_to_ms(*s._tracks[li]));
        return;
    }
    if (s._marquee_active) {
        // The marquee's corners are cleared just below, so the selection has to be worked out
        // first.
        _finalize_marquee();
        s._marquee_active = s._marquee_pending = false;
        s._marquee_start.reset();
        s._marquee_cur.reset();
        setCursor(Qt::ArrowCursor);
        update_scene();
        return;
    }
    if (s._marquee_pending) {
        const std::optional<QPoint> start = s._marquee_start;
        s._marquee_pending = false;
        s._marquee_start.reset();
        s._marquee_cur.reset();
        setCursor(Qt::ArrowCursor);
        // A Shift press that never grew into a marquee moves the playhead to that spot, not below
        // 0. With Control or Alt alone the click does nothing.
        if ((mods & Qt::ShiftModifier) && start) {
            s._playhead_samples = std::max<int64_t>(0, x_to_sample(start->x()));
            update_scene();
            emit position_changed(static_cast<qint64>(get_playhead_ms()));
        }
        return;
    }
    if (s._dragging_marker_idx >= 0) {
        const int idx = s._dragging_marker_idx;
        // A dragged marker ends with a signal and leaves the selection alone. A click changes it
        // by modifier: Alt takes the marker out, Control toggles it, Shift selects a range up to
        // it, and a plain click selects it alone.
        if (s._marker_drag_started) {
            s._dragging_marker_idx = -1;
            s._marker_drag_started = false;
            emit marker_released();
        } else if (mods & Qt::AltModifier) {
            s._selected_marker_indices.remove(idx);
            // The next range must not start from a marker that was just deselected.
            if (s._selection_anchor_idx == idx) s._selection_anchor_idx = -1;
        } else if (mods & Qt::ControlModifier) {
            if (s._selected_marker_indices.contains(idx)) s._selected_marker_indices.remove(idx);
            else s._selected_marker_indices.insert(idx);
            s._selection_anchor_idx = idx;
        } else if (mods & Qt::ShiftModifier) {
            _select_range_to(idx);
        } else {
            selection::select_only(s, idx);
        }
        update_scene();
    } else if (s._dragging) {
        // Within 3 px both ways the drag was really a click on empty space, which clears the
        // selection unless Shift or Control asks to keep it.
        const bool still = std::abs(x - s._drag_start_x) <= 3 && std::abs(pos.y() - s._drag_start_y) <= 3;
        if (still && !(mods & (Qt::ShiftModifier | Qt::ControlModifier)) && selection::deselect(s)) update_scene();
    }
    s._dragging_marker_idx = -1;
    s._marker_drag_started = false;
    s._marker_click_pos.reset();
    s._dragging = false;
    setCursor(Qt::ArrowCursor);
}

// Gives up a cut being drawn without creating or removing one; a normal release does not come
// through here.
void TimelineCanvas::end_cut_drag() {
    CanvasState &s = state();
    if (!s._cut_drag_active) return;
    s._cut_drag_active = false;
    s._cut_press_hit = -1;
    update_scene();
}

void TimelineCanvas::end_trim_drag(bool report) {
    CanvasState &s = state();
    if (s._trim_drag_edge.isEmpty()) return;
    s._trim_drag_edge.clear();
    update_scene();
    // The trim values were already applied during the drag; this only tells listeners that it is
    // over.
    if (report) emit song_trim_released();
}

// Forgets every gesture without signals, cursor changes or a repaint. clear() uses it because the
// lanes that the gestures refer to are about to go, so there is nothing sensible left to report.
void TimelineCanvas::drop_gestures() {
    CanvasState &s = state();
    s._pan_anchor.reset();
    s._dragging = false;
    s._reorder_pending = s._reorder_dragging = false;
    s._reorder_source_idx = s._reorder_target_idx = -1;
    s._pending_channel_open.reset();
    s._comp_selecting = s._comp_handle_dragging = false;
    s._comp_select_track_idx = s._comp_handle_track_idx = s._comp_handle_region_idx = -1;
    s._shift_drag_idx = -1;
    s._dragging_marker_idx = -1;
    s._marker_drag_started = false;
    s._marker_click_pos.reset();
    s._marquee_pending = s._marquee_active = false;
    s._marquee_start.reset();
    s._marquee_cur.reset();
    s._light_dragging_idx = -1;
    s._light_drag_edge.clear();
    s._cut_drag_active = false;
    s._cut_press_hit = -1;
    s._trim_drag_edge.clear();
    s._warp_drag_track = s._warp_drag_marker = s._song_warp_drag = s._group_warp_drag = -1;
    s._hovered_marker_idx = s._light_hovered_idx = -1;
    s._hovered_btn.reset();
}

// Ends what is running when its release will not come: on a new press, on lost focus, on hiding,
// or on a move with no button held. What nobody has seen yet is dropped, and changes already shown
// are completed so that listeners get the final state.
void TimelineCanvas::_end_gestures() {
    CanvasState &s = state();
    // Nothing reported yet: dropped.
    s._pan_anchor.reset();
    s._dragging = false;
    s._reorder_pending = s._reorder_dragging = false;
    s._reorder_source_idx = s._reorder_target_idx = -1;
    s._pending_channel_open.reset();
    s._comp_selecting = false;
    s._comp_select_track_idx = -1;
    s._marquee_pending = s._marquee_active = false;
    s._marquee_start.reset();
    s._marquee_cur.reset();
    end_cut_drag();
    // A marker that was pressed but not dragged is let go here, so that release_left does not take
    // it for a click and change the selection.
    if (s._dragging_marker_idx >= 0 && !s._marker_drag_started) s._dragging_marker_idx = -1;
    s._marker_click_pos.reset();
    // Already shown or reported: finished as at the release.
    end_trim_drag(true);
    // Does nothing when no lane is being shifted, so it needs no check of its own.
    commit_time_shift();
    if (s._song_warp_drag >= 0 || s._group_warp_drag >= 0 || s._warp_drag_track >= 0 || s._light_dragging_idx >= 0 ||
        s._comp_handle_dragging || s._dragging_marker_idx >= 0)
        release_left(last_pos_, Qt::NoModifier);
    // release_left ends one gesture per call; at most one of these runs.
    s._dragging_marker_idx = -1;
    s._marker_drag_started = false;
    setCursor(Qt::ArrowCursor);
    update_scene();
}

void TimelineCanvas::mouseDoubleClickEvent(QMouseEvent *event) {
    guarded("double-click", [&] {
        CanvasState &s = state();
        const QPointF pos = event->position();
        const double x = pos.x();
        const bool left = event->button() == Qt::LeftButton;
        // Anchors are added by double click, since a single press in these modes only picks up
        // existing ones.
        if (s._song_warp_mode && left && x >= HEADER_WIDTH) return _song_warp_add(x);
        if (s._warp_group_mode && left && x >= HEADER_WIDTH) return _group_warp_add(x);
        if (left && s._warp_ui_enabled && x >= HEADER_WIDTH) {
            const int code = y_to_track_index(static_cast<int>(std::floor(pos.y())));
            if (code >= 0 && code < s.track_count()) return _warp_add_marker(code, x);
        }
        // Qt sends this event in place of the second press. Treating it as a press keeps fast
        // clicks on buttons from losing every other one.
        if (gesture_running()) _end_gestures();
        press(event);
    });
}

void TimelineCanvas::wheelEvent(QWheelEvent *event) {
    // Accepted before any work, so the event does not go on to a parent even if the handler fails.
    event->accept();
    guarded("wheel", [&] {
        CanvasState &s = state();
        const QPoint a = event->angleDelta();
        const Qt::KeyboardModifiers mods = event->modifiers();
        if (mods & Qt::ControlModifier) {
            const int d = a.y() != 0 ? a.y() : a.x();
            if (d == 0) return;
            // The factors are reciprocals, so one notch in and one out return to the start: 100
            // samples per pixel becomes 80 and then 100 again.
            const double target = s._samples_per_pixel * (d > 0 ? 0.8 : 1.25);
            // Over the header column there is no timeline position under the pointer, so the zoom
            // holds the playhead in place instead.
            if (event->position().x() < HEADER_WIDTH) set_zoom_around_playhead(target);
            else set_zoom_around_x(target, event->position().x());
        } else if (mods & Qt::AltModifier) {
            // Qt turns a vertical turn with Alt held into a horizontal one.
            const int d = a.y() != 0 ? a.y() : a.x();
            if (d != 0) set_track_height(s._track_height + (d > 0 ? 10 : -10));
        } else if (mods & Qt::ShiftModifier) {
            const int d = a.y() + a.x();
            // A usual notch of 120 at 100 samples per pixel scrolls by 3600 samples, which is 36
            // px at any zoom.
            set_scroll_samples(s._scroll_x - static_cast<int64_t>(d * s._samples_per_pixel * 0.3));
        } else if (a.x() != 0 && std::abs(a.x()) > std::abs(a.y())) {
            // Without modifiers the larger direction decides, so a slightly slanted vertical swipe
            // on a touchpad does not scroll sideways.
            set_scroll_samples(s._scroll_x - static_cast<int64_t>(a.x() * s._samples_per_pixel * 0.3));
        } else {
            set_scroll_y(s._scroll_y - a.y());
        }
    });
}

void TimelineCanvas::keyPressEvent(QKeyEvent *event) {
    // Stays false if the handler throws, so the key then goes to the base class like one that no
    // shortcut uses.
    bool handled = false;
    guarded("key", [&] { handled = get_shortcut_manager().handle_key(*event); });
    if (handled) event->accept();
    else QWidget::keyPressEvent(event);
}

void TimelineCanvas::focusOutEvent(QFocusEvent *event) {
    guarded("focus", [&] {
        // Once focus is gone the release may go elsewhere, so the gesture ends now and not at some
        // later press.
        if (gesture_running()) _end_gestures();
    });
    QWidget::focusOutEvent(event);
}

void TimelineCanvas::hideEvent(QHideEvent *event) {
    guarded("hide", [&] {
        // A hidden widget gets no more pointer events, so a drag still running is ended and
        // reported here.
        if (gesture_running()) _end_gestures();
    });
    QWidget::hideEvent(event);
}

} // namespace qv
