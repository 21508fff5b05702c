#pragma once
// Which stretches of song time one playback tick sends live, in user ms.
// While the cut preview plays, a tick may jump over a removed section: the
// section's events are not sent (the export removes them with the cut),
// and those on either side of the seam are.
#include "core/model/song_cut.h"

#include <QString>

#include <optional>
#include <vector>

namespace qv {

struct LiveMidiWindow {
    double from = 0.0;
    double to = 0.0;
    bool include_from = false;  // the first window after play, a seek or a loop
    bool operator==(const LiveMidiWindow &) const = default;
};

// The windows of a tick from `prev` to `cur`: (prev, cur], or [prev, cur]
// with `include_start`, split around every cut of `cuts` (normalised, user
// ms) that the tick jumped over, each seam's far side starting at the cut's
// end inclusive. Nothing when the played time (the span without the jumped
// cuts) runs backwards or is longer than `max_span_ms`.
std::vector<LiveMidiWindow> live_midi_windows(qint64 prev, qint64 cur, const std::vector<SongCut> &cuts,
                                              bool include_start, qint64 max_span_ms);

// The 0-based channel of the rig's messages from the "midi_channel" text
// (1-based): clamped to 0..15; nothing or unreadable gives 6.
int live_midi_channel(const std::optional<QString> &setting);

} // namespace qv
