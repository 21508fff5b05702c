#pragma once
// Click stems rendered from scratch in the two-tier convention (bar ticks at
// -2 dBFS, beat ticks at -8 dBFS) that the tick detection keys on: ticks
// from a fixed modal model, or harvested ticks when the caller has them.
#include "core/audio/audio_segment.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

constexpr double BAR_PEAK_DBFS = -2.0;
constexpr double BEAT_PEAK_DBFS = -8.0;
constexpr int TICK_MS = 80;
constexpr double MIN_BPM = 30.0;
constexpr double MAX_BPM = 300.0;

struct TickSamples {
    std::vector<float> bar;   // mono
    std::vector<float> beat;  // mono
    int sample_rate = 44100;
    QString source;  // the click stem they came from, or the cache folder
};

// Mono float samples to 16-bit PCM with `channels` identical channels:
// clipped to +-1.0, times 32767, truncated toward zero.
AudioSegment mono_to_pcm16(const std::vector<float> &mono, int sample_rate, int channels = 1);

// The modal tick (bar or beat) at `sample_rate`, TICK_MS long, identical on
// every call.
std::vector<float> synthesize_tick(bool bar, int sample_rate = 44100);

// (60000 / bpm) * beats_per_bar * bars, rounded half to even.
int64_t count_in_ms(double bpm, int bars, int beats_per_bar = 4);

// 16-bit stereo of count-in + body ms: a tick on every beat from 0, the bar
// tick on every bar.
AudioSegment generate_click(double bpm, int64_t body_ms, int count_in_bars = 1,
                            int beats_per_bar = 4, int sample_rate = 44100,
                            const std::optional<TickSamples> &ticks = std::nullopt);

// 16-bit stereo of total ms with a tick at each (time ms, is bar).
AudioSegment generate_click_at(const std::vector<std::pair<double, bool>> &ticks_at,
                               int64_t total_ms, int sample_rate = 44100,
                               const std::optional<TickSamples> &ticks = std::nullopt);

} // namespace qv
