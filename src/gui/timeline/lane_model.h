#pragma once
// The canvas's lane records: one stem lane (TrackData), one comp region of a
// lane (CompRegionData) and one guide clip of the top lane (GuideRegion).
// Plain mutable records owned by the canvas and touched on the GUI thread
// only; the workbench writes several lane fields directly.
#include "core/dsp/multi_res_peaks.h"
#include "core/model/song_cut.h"
#include "core/model/warp_marker.h"
#include "core/timing/warp_map.h"
#include "gui/timeline/wave_raster.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// One comp region in the lane's own source samples, start not after end.
struct CompRegionData {
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    bool operator==(const CompRegionData &) const = default;
};

// What a waveform image was asked for: it is current only while every part
// still matches (the display epoch makes all images stale at once).
struct RenderKey {
    int64_t disp_epoch = 0;
    int64_t render_version = 0;
    double spp = 0.0;  // to 4 decimal places
    int height = 0;
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const RenderKey &) const = default;
};

// The waveform image of a lane or clip and the request in flight for it.
struct RenderCache {
    WaveImage _cache_image;  // null: none delivered yet
    double _cache_disp_start = 0.0;
    double _cache_disp_end = 0.0;
    double _cache_spp = 0.0;     // display samples per logical pixel
    double _cache_ratio = 1.0;   // image pixels per logical pixel
    int _cache_height = 0;       // image pixels
    int64_t _cache_version = -1;
    int64_t _render_version = 0;
    int64_t _render_seq = 0;
    std::optional<RenderKey> _pending_key;

    // The image goes stale; it is still drawn, scaled, until a fresh one comes.
    void invalidate_cache() {
        ++_render_version;
        _pending_key.reset();
    }
};

struct TrackData : RenderCache {
    TrackData(QString track_id, QString name, int64_t duration_samples, int sample_rate);

    QString track_id;
    QString name;
    int64_t duration_samples = 0;  // frames at the lane's rate
    int sample_rate = 44100;
    int64_t offset_samples = 0;  // timeline samples from song time 0
    PeaksPtr peaks;
    // Why the lane's peaks could not be built; empty while none failed.
    QString peaks_error;
    QColor color;
    bool muted = false;
    bool solo = false;
    QString role = QStringLiteral("Other");
    bool keep = false;
    bool double_time = false;
    bool loading = false;
    double loading_progress = 0.0;
    QString loading_stage;
    double stretch_ratio = 1.0;
    std::vector<WarpMarker> warp_markers;
    // build_stem_map of warp_markers at the lane's rate; null without anchors.
    std::shared_ptr<const WarpMap> _warp_map;
    bool comp_enabled = false;
    QString comp_mode = QStringLiteral("keep");
    std::vector<CompRegionData> comp_regions;  // sorted by start, never overlapping
    bool bt_muted = false;
    bool bt_solo = false;
    double volume_db = 0.0;
    double pan = 0.0;
    bool eq_active = false;

    // Length on the timeline before the song layer, truncated.
    int64_t effective_duration_samples() const;
    // True while comp is on in "keep" mode: the lane has a backing sub-lane.
    bool has_subtrack() const;

    // The new region absorbs every region it overlaps; touching ones stay apart.
    void add_comp_region(int64_t start_sample, int64_t end_sample);
    // Removes every region with start <= sample <= end.
    void remove_comp_region_at(int64_t sample);
    bool is_in_comp_region(int64_t sample) const;
    QString get_subtrack_name() const { return name + QStringLiteral("_bt"); }
};

struct GuideRegion : RenderCache {
    GuideRegion(int marker_index, QString text, int64_t start_sample, int64_t duration_samples,
                QString audio_file, std::optional<QColor> color = std::nullopt);

    // Stable identity of the clip, unique in the process: a render result
    // finds its clip by it, so a result for a removed clip never lands on
    // the clip that took over its marker index. Copies keep it.
    int64_t clip_id = 0;
    int marker_index = 0;
    QString text;
    int64_t start_sample = 0;  // timeline samples from song time 0
    int64_t duration_samples = 0;
    QString audio_file;
    PeaksPtr peaks;
    QColor color;
};

// Comp regions in ms become lane samples: ms / 1000 x rate, truncated.
std::vector<CompRegionData> comp_regions_from_ms(const std::vector<CompRegion> &regions, int rate);
// The (start ms, end ms) pairs a comp edit reports: sample x 1000 / rate, truncated.
std::vector<std::pair<qint64, qint64>> comp_regions_to_ms(const TrackData &track);

// The placeholder's label: the stage text (or "Separating…") trimmed, two
// blanks, the progress as a whole percentage (halves to even) and "%".
QString loading_label(const QString &stage, double progress);

} // namespace qv
