#pragma once
// Pure click logic shared by the click tools: tick detection by amplitude
// (bar vs beat clicks), the first bar, the rebuild of an extended click, the
// double-time overlay, the beat read off ticks and the envelope aligner.
#include "core/audio/audio_segment.h"
#include "core/util/json.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

constexpr double BAR_THRESHOLD = 0.7;   // of the stem's peak
constexpr double BEAT_THRESHOLD = 0.25;
constexpr int DOUBLE_TIME_STAMP_MS = 70;
constexpr double BAR_STAMP_ATTENUATION_DB = 6.0;

struct DetectedClick {
    int64_t time_ms = 0;     // from the start of the audio, truncated
    bool is_bar = false;
    double amplitude = 0.0;  // peak near the click, fraction of the stem's peak
    ojson to_dict() const;
    bool operator==(const DetectedClick &) const = default;
};

struct FirstBar {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int beats = 0;
    bool operator==(const FirstBar &) const = default;
};

struct RebuiltClick {
    std::optional<AudioSegment> audio;
    ojson info;  // "bars_added", "bar_duration_ms", "length_ms"; or "error"
};

std::vector<DetectedClick> detect_bar_boundaries(const AudioSegment &audio);
// The same on mono float samples (AudioSegment::to_float_mono) at `rate`.
std::vector<DetectedClick> detect_bar_boundaries(const std::vector<float> &mono, int rate);
std::optional<FirstBar> extract_first_bar(const std::vector<DetectedClick> &clicks);
RebuiltClick reconstruct_extended_click(const AudioSegment &click, int64_t target_ms);
AudioSegment apply_double_time(const AudioSegment &audio);

// (beat ms or 0.0, information with "reason" and, by case, "ticks",
// "beat_ms", "bpm", "on_grid", "gaps").
std::pair<double, ojson> beat_from_ticks(std::vector<double> ticks_ms, double min_beat_ms = 150.0,
                                         double max_beat_ms = 2500.0);

struct AlignOptions {
    double bias_ms = 0.0;
    double min_z = 3.0;
    double agree_tolerance_ms = 25.0;
    int chunks = 8;
    double min_agree = 0.7;
};

// Offset that aligns a click's onset envelope with a reference (drum)
// envelope, both sampled every `frame_ms`. Positive moves the stem later.
std::pair<double, ojson> xcorr_align_delta(const std::vector<double> &click_env,
                                           const std::vector<double> &ref_env, double frame_ms,
                                           double beat_ms, const AlignOptions &options = {});

} // namespace qv
