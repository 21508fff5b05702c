/*
 * Renders queued waveform jobs on a worker thread and answers each job it takes with one signal.
 * submit() files the job under the mutex and wakes or starts the thread; run() takes a job and a
 * copy of the render function, works without the lock, and emits image_ready or render_failed with
 * the request's values. stop() is final: nothing sets running_ back to true, so later submits are
 * dropped.
 */
#include "gui/timeline/wave_render_thread.h"

#include "gui/timeline/canvas_constants.h"

#include <QLoggingCategory>

#include <chrono>
#include <exception>

namespace qv {

Q_LOGGING_CATEGORY(lcWaveRender, "wave_render")

WaveRenderResult WaveRenderResult::answering(const WaveRenderJob &job) {
    // The peaks and the map are left out, so a result in transit does not keep them alive.
    WaveRenderResult r;
    r.track_id = job.track_id;
    r.guide_marker_index = job.guide_marker_index;
    r.guide_clip_id = job.guide_clip_id;
    r.seq = job.seq;
    r.key = job.key;
    r.disp_start = job.disp_start;
    r.disp_end = job.disp_end;
    r.spp = job.spp;
    r.ratio = job.ratio;
    r.width_px = job.width_px;
    r.height = job.height;
    r.rgba = job.rgba;
    return r;
}

Result<WaveImage> render_wave_job(const WaveRenderJob &job) {
    // Display samples per image pixel: 200 per logical pixel at a ratio of 2 is 100 per column.
    const double per_column = job.ratio > 0.0 ? job.spp / job.ratio : job.spp;
    const WaveColumns cols = compute_wave_columns(job.peaks.get(), job.disp_map.get(), job.disp_start, job.disp_end,
                                                  per_column, job.width_px);
    WaveImage image = columns_to_tiles(cols.mins, cols.maxs, cols.valid, job.height, job.rgba, timeline::MAX_RASTER_PX);
    // A width or height of 0 also gives a null image, but that counts as success.
    if (image.isNull() && job.width_px > 0 && job.height > 0)
        return fail(QStringLiteral("No memory for a %1x%2 image").arg(job.width_px).arg(job.height));
    return image;
}

WaveRenderThread::WaveRenderThread(QObject *parent, WaveRenderFn render)
    : QThread(parent), render_(std::move(render)) {
    // Needed for the result to travel through a queued signal to another thread.
    qRegisterMetaType<WaveRenderResult>();
    setObjectName(QStringLiteral("WaveRender"));
}

WaveRenderThread::~WaveRenderThread() {
    // The owner stops the thread (and keeps it alive while it still runs);
    // this only covers an owner that never started it.
    stop(0);
}

void WaveRenderThread::submit(WaveRenderJob job) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        auto same = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const WaveRenderJob &j) { return j.track_id == job.track_id; });
        if (same != pending_.end()) *same = std::move(job);
        else pending_.push_back(std::move(job));
    }
    wake_.notify_one();
    // The job is already queued, so a loop starting now finds it.
    if (!isRunning()) start();
}

bool WaveRenderThread::stop(int wait_ms) {
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex so that the loop cannot miss it between its check and its wait.
        running_ = false;
        pending_.clear();
    }
    wake_.notify_all();
    if (!isRunning()) return true;
    // A render in progress is not interrupted: it may outlast the wait, which gives false, and
    // still emits its signal. A negative time becomes 0, as wait takes an unsigned value.
    return wait(std::max(0, wait_ms));
}

void WaveRenderThread::set_render_function(WaveRenderFn render) {
    std::lock_guard lock(mutex_);
    render_ = std::move(render);
}

int WaveRenderThread::pending_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pending_.size());
}

void WaveRenderThread::run() {
    for (;;) {
        WaveRenderJob job;
        WaveRenderFn render;
        {
            // Waiting releases the lock, and both conditions are checked again after each wake-up.
            std::unique_lock lock(mutex_);
            while (running_ && pending_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(250));
            if (!running_) return;
            // The slot that entered last goes first.
            job = std::move(pending_.back());
            pending_.pop_back();
            // Copied so that rendering runs unlocked: submit() does not wait for a render, and the
            // function can be replaced meanwhile.
            render = render_;
        }
        WaveRenderResult result = WaveRenderResult::answering(job);
        // Starts as a failure, so an empty render function ends in render_failed.
        Result<WaveImage> image = fail(QStringLiteral("No render function"));
        // An exception leaving run() would end the program, so it becomes a failed result.
        try {
            if (render) image = render(job);
        } catch (const std::exception &e) {
            image = fail(QStringLiteral("Unexpected error: ") + QString::fromLocal8Bit(e.what()));
        } catch (...) {
            image = fail(QStringLiteral("Unexpected error: unknown"));
        }
        job = WaveRenderJob();  // let go of the pyramid before the result travels
        if (image) {
            result.image = std::move(*image);
            emit image_ready(result);
        } else {
            qCCritical(lcWaveRender).noquote()
                << QStringLiteral("Waveform render failed for %1: %2").arg(result.track_id, image.error());
            emit render_failed(result);
        }
    }
}

} // namespace qv
