#pragma once
// Real click ticks for the click synthesis, taken from a click stem of the
// user's library and cached under the project root.
#include "core/dsp/tick_harvest.h"

#include <QString>

#include <optional>

namespace qv {

// First usable click stem under "<root>/_StagingDB/*/", skipping generated
// stems and the excluded folder.
std::optional<QString> find_library_click(const QString &project_root,
                                          const QString &exclude_dir = {});

// Cached ticks from "<root>/_GlobalCache/kv_ticks", else freshly harvested
// (and cached); nothing when no real click is at hand.
std::optional<TickSamples> get_ticks(const QString &project_root, const QString &exclude_dir = {});

} // namespace qv
