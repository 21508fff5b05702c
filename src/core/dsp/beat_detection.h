#pragma once
// Tempo estimation by onset envelope and autocorrelation, and the tools that
// recognise and split a stereo file with the click hard-panned to one side.
#include "core/audio/audio_segment.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qv {

constexpr double DEFAULT_MIN_BPM = 50.0;
constexpr double DEFAULT_MAX_BPM = 210.0;

// Mono float samples: interleaved channels averaged; integer PCM (a peak
// above 1.5) is divided by its peak, float audio within +-1.5 is kept.
template <typename T>
std::vector<float> to_mono_float(std::span<const T> samples, int channels = 1) {
    const int ch = std::max(1, channels);
    const size_t frames = samples.size() / ch;
    std::vector<float> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (int c = 0; c < ch; ++c) sum += static_cast<double>(samples[i * ch + c]);
        mono[i] = static_cast<float>(sum / ch);
    }
    float peak = 0.0f;
    for (float v : mono) peak = std::max(peak, std::abs(v));
    if (peak > 1.5f)
        for (float &v : mono) v /= peak;
    return mono;
}

struct OnsetEnvelope {
    std::vector<double> values;
    double frames_per_second = 0.0;
};

OnsetEnvelope onset_envelope(std::span<const float> mono, int sample_rate, int frame = 1024,
                             int hop = 512);

// Fractional BPM, or nothing when no tempo can be read.
std::optional<double> detect_bpm(std::span<const float> samples, int sample_rate, int channels = 1,
                                 double min_bpm = DEFAULT_MIN_BPM,
                                 double max_bpm = DEFAULT_MAX_BPM);
std::optional<double> detect_bpm_from_segment(const AudioSegment &audio,
                                              double min_bpm = DEFAULT_MIN_BPM,
                                              double max_bpm = DEFAULT_MAX_BPM);

struct ClickChannelHint {
    std::optional<QString> channel;  // "left" or "right"
    double confidence = 0.0;
    QString error;  // set when the file could not be read
};

// Which channel of a stereo file carries a hard-panned click. A silent
// channel is never reported.
ClickChannelHint analyze_click_channel(const QString &path,
                                       const std::optional<AudioSegment> &decoded = std::nullopt);

struct ClickSplit {
    QString click_path;
    QString music_path;
    QString error;  // set when nothing was split
};

// Writes "Click.wav" and "Music.wav" into `out_dir`. Once `stop` is set the
// writing ends at the next block and leaves neither file.
ClickSplit split_click_track(const QString &path, const QString &click_channel,
                             const QString &out_dir,
                             const std::optional<AudioSegment> &decoded = std::nullopt,
                             const std::atomic<bool> *stop = nullptr);

} // namespace qv
