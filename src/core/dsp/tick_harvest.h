#pragma once
// Real click ticks cut from a click stem of the user's library, cached under
// the project root, for the click synthesis to reuse.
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

// First usable click stem under "<root>/_StagingDB/*/", skipping generated
// stems and the excluded folder.
std::optional<QString> find_library_click(const QString &project_root,
                                          const QString &exclude_dir = {});

// Bar and beat ticks cut from a click stem, or nothing.
std::optional<TickSamples> harvest_ticks(const QString &click_path,
                                         int sample_rate = harvest::SAMPLE_RATE);

// Cached ticks from "<root>/_GlobalCache/kv_ticks", else freshly harvested
// (and cached); nothing when no real click is at hand.
std::optional<TickSamples> get_ticks(const QString &project_root, const QString &exclude_dir = {});

} // namespace qv
