#pragma once
// Real click ticks cut from a click stem, for the click synthesis to reuse
// (library_ticks finds the stem in the library and caches the ticks).
#include "core/dsp/click_synth.h"

#include <QString>

#include <optional>

namespace qv {

namespace harvest {
constexpr int SAMPLE_RATE = 44100;
constexpr int TICK_WINDOW_MS = 140;
constexpr double PRE_ROLL_MS = 2.0;
constexpr int MIN_CLEAN_GAP_MS = 250;
constexpr double FADE_OUT_MS = 5.0;
inline const QString GENERATED_TAG = QStringLiteral("(generated)");
} // namespace harvest

// Bar and beat ticks cut from a click stem, or nothing.
std::optional<TickSamples> harvest_ticks(const QString &click_path,
                                         int sample_rate = harvest::SAMPLE_RATE);

} // namespace qv
