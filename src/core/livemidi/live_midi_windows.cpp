#include "core/livemidi/live_midi_windows.h"

#include <algorithm>

namespace qv {

std::vector<LiveMidiWindow> live_midi_windows(qint64 prev, qint64 cur, const std::vector<SongCut> &cuts,
                                              bool include_start, qint64 max_span_ms) {
    if (cur < prev) return {};
    std::vector<const SongCut *> jumped;
    qint64 removed = 0;
    for (const SongCut &c : cuts) {
        // Jumped over: the tick started at or before the cut and ends at or after it.
        if (c.start_ms >= prev && c.end_ms <= cur && c.end_ms > c.start_ms) {
            jumped.push_back(&c);
            removed += c.duration_ms();
        }
    }
    const qint64 played = cur - prev - removed;
    if (played < 0 || played > max_span_ms) return {};
    std::vector<LiveMidiWindow> out;
    double from = double(prev);
    bool inclusive = include_start;
    for (const SongCut *c : jumped) {
        out.push_back({from, double(c->start_ms), inclusive});
        from = double(c->end_ms);
        inclusive = true;  // the first sample after the seam is played
    }
    out.push_back({from, double(cur), inclusive});
    return out;
}

int live_midi_channel(const std::optional<QString> &setting) {
    constexpr int fallback = 6;
    if (!setting) return fallback;
    bool ok = false;
    const int channel = setting->trimmed().toInt(&ok);
    if (!ok) return fallback;
    return std::clamp(channel - 1, 0, 15);
}

} // namespace qv
