#pragma once
// One background thread per canvas that renders waveform images: only the
// newest job of each lane (or guide clip) waits, the lane whose id entered
// the queue last goes first, and every result carries the sequence number
// of its request so the canvas applies only the answer to its latest one.
#include "core/dsp/multi_res_peaks.h"
#include "core/timing/warp_map.h"
#include "core/util/result.h"
#include "gui/timeline/lane_model.h"
#include "gui/timeline/wave_raster.h"

#include <QMetaType>
#include <QRgb>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv {

struct WaveRenderJob {
    QString track_id;  // the queue slot: a lane id, or a guide clip's own key
    std::optional<int> guide_marker_index;
    std::optional<int64_t> guide_clip_id;  // set for a guide clip: its GuideRegion::clip_id
    int64_t seq = 0;
    RenderKey key;
    PeaksPtr peaks;
    std::shared_ptr<const WarpMap> disp_map;  // pyramid source -> display samples
    double disp_start = 0.0;
    double disp_end = 0.0;
    double spp = 1.0;    // display samples per logical pixel (the zoom)
    double ratio = 1.0;  // image pixels per logical pixel
    int width_px = 0;    // image pixels
    int height = 0;
    QRgb rgba = 0;
};

// A job's answer: the job's plain values and the image (null after a failure).
struct WaveRenderResult {
    QString track_id;
    std::optional<int> guide_marker_index;
    std::optional<int64_t> guide_clip_id;
    int64_t seq = 0;
    RenderKey key;
    double disp_start = 0.0;
    double disp_end = 0.0;
    double spp = 1.0;
    double ratio = 1.0;
    int width_px = 0;
    int height = 0;
    QRgb rgba = 0;
    WaveImage image;

    static WaveRenderResult answering(const WaveRenderJob &job);
};

using WaveRenderFn = std::function<Result<WaveImage>(const WaveRenderJob &)>;

// Columns and image of one job; tiles of at most MAX_RASTER_PX.
Result<WaveImage> render_wave_job(const WaveRenderJob &job);

class WaveRenderThread : public QThread {
    Q_OBJECT
public:
    explicit WaveRenderThread(QObject *parent = nullptr, WaveRenderFn render = render_wave_job);
    ~WaveRenderThread() override;

    // Replaces any pending job of the same slot (keeping its place in the
    // queue) and wakes the thread, which starts with the first job.
    void submit(WaveRenderJob job);
    // Ends the loop (pending jobs are dropped) and waits up to wait_ms; true
    // when the thread is not running afterwards. A stopped renderer renders
    // nothing more.
    bool stop(int wait_ms = 2000);
    // Replaces the render function for the jobs taken from now on (tests).
    void set_render_function(WaveRenderFn render);
    int pending_count() const;

signals:
    void image_ready(const qv::WaveRenderResult &result);
    // The job could not be rendered (already logged); the result has no image.
    void render_failed(const qv::WaveRenderResult &result);

protected:
    void run() override;

private:
    mutable std::mutex mutex_;  // guards pending_, running_ and render_ only
    std::condition_variable wake_;
    std::vector<WaveRenderJob> pending_;  // by slot, in the order the slots entered
    bool running_ = true;
    WaveRenderFn render_;
};

} // namespace qv

Q_DECLARE_METATYPE(qv::WaveRenderResult)
