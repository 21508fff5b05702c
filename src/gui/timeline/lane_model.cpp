/*
 * Converts lane edits and millisecond regions into sample-based lane records, and back. Comp
 * regions are held in the lane's own source samples; add_comp_region folds each new one into the
 * list, and both it and the removal mark the waveform image stale. The millisecond conversions sit
 * at the two ends of that path: one fills a lane, the other reads its regions back out.
 */
#include "gui/timeline/lane_model.h"

#include "core/util/checked.h"
#include "core/util/rounding.h"
#include "gui/theme/theme.h"

#include <algorithm>
#include <atomic>

namespace qv {

TrackData::TrackData(QString track_id, QString name, int64_t duration_samples, int sample_rate)
    : track_id(std::move(track_id)), name(std::move(name)), duration_samples(duration_samples),
      sample_rate(sample_rate), color(QColor(QString::fromLatin1(Colors::ACCENT_PRIMARY))) {}

// With anchors, the frame count goes through the warp map first and the uniform stretch second;
// without them it is a plain product, so 44100 frames at ratio 1.5 give 66150.
int64_t TrackData::effective_duration_samples() const {
    const double n = static_cast<double>(duration_samples);
    if (_warp_map) return saturate_cast<int64_t>(_warp_map->then(uniform_map(stretch_ratio)).map(n));
    return saturate_cast<int64_t>(n * stretch_ratio);
}

bool TrackData::has_subtrack() const { return comp_enabled && comp_mode == QLatin1String("keep"); }

void TrackData::add_comp_region(int64_t start_sample, int64_t end_sample) {
    CompRegionData merged{start_sample, end_sample};
    std::vector<CompRegionData> kept;
    kept.reserve(comp_regions.size() + 1);
    // One pass is enough because the stored regions do not overlap: growing over one of them
    // cannot reach a region already kept. Adding 5 to 25 to the regions 0 to 10 and 20 to 30
    // leaves a single 0 to 30.
    for (const CompRegionData &r : comp_regions) {
        if (merged.end_sample > r.start_sample && merged.start_sample < r.end_sample) {
            merged.start_sample = std::min(merged.start_sample, r.start_sample);
            merged.end_sample = std::max(merged.end_sample, r.end_sample);
        } else {
            kept.push_back(r);
        }
    }
    kept.push_back(merged);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto &a, const auto &b) { return a.start_sample < b.start_sample; });
    comp_regions = std::move(kept);
    invalidate_cache();
}

void TrackData::remove_comp_region_at(int64_t sample) {
    // Both ends count as inside, so a sample on the border shared by two touching regions removes
    // both.
    std::erase_if(comp_regions, [sample](const CompRegionData &r) {
        return r.start_sample <= sample && sample <= r.end_sample;
    });
    invalidate_cache();
}

bool TrackData::is_in_comp_region(int64_t sample) const {
    return std::any_of(comp_regions.begin(), comp_regions.end(), [sample](const CompRegionData &r) {
        return r.start_sample <= sample && sample <= r.end_sample;
    });
}

namespace {
int64_t next_guide_clip_id() {
    static std::atomic<int64_t> next{0};
    // Ids start at 1, so the field's default 0 is never handed out, and the atomic keeps them
    // distinct across threads.
    return ++next;
}
} // namespace

GuideRegion::GuideRegion(int marker_index, QString text, int64_t start_sample,
                         int64_t duration_samples, QString audio_file, std::optional<QColor> color)
    : clip_id(next_guide_clip_id()), marker_index(marker_index), text(std::move(text)), start_sample(start_sample),
      duration_samples(duration_samples), audio_file(std::move(audio_file)),
      color(color.value_or(QColor(QString::fromLatin1(Colors::GUIDE_ACCENT)))) {}

// The regions are neither sorted nor merged here, so the order of the input carries over. At
// 44100, 1500 ms becomes sample 66150.
std::vector<CompRegionData> comp_regions_from_ms(const std::vector<CompRegion> &regions, int rate) {
    std::vector<CompRegionData> out;
    out.reserve(regions.size());
    for (const CompRegion &r : regions)
        out.push_back({saturate_cast<int64_t>(static_cast<double>(r.start_ms) / 1000.0 * rate),
                       saturate_cast<int64_t>(static_cast<double>(r.end_ms) / 1000.0 * rate)});
    return out;
}

std::vector<std::pair<qint64, qint64>> comp_regions_to_ms(const TrackData &track) {
    std::vector<std::pair<qint64, qint64>> out;
    out.reserve(track.comp_regions.size());
    // A rate of zero or below counts as 1, which keeps the divisor positive.
    const int64_t rate = std::max(1, track.sample_rate);
    for (const CompRegionData &r : track.comp_regions)
        out.emplace_back(mul_div(r.start_sample, 1000, rate), mul_div(r.end_sample, 1000, rate));
    return out;
}

QString loading_label(const QString &stage, double progress) {
    // Progress outside 0 to 1 is pulled to the nearer end, so 1.2 reads as 100%.
    const double f = std::clamp(progress, 0.0, 1.0);
    const QString text = stage.isEmpty() ? QStringLiteral("Separating…") : stage;
    return text.trimmed() + QStringLiteral("  ") + QString::number(round_half_even_int(f * 100.0)) +
           QLatin1Char('%');
}

} // namespace qv
