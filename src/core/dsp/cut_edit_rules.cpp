/*
 * Holds typed or dragged cut, trim and fade values within the song and places guide clips on a
 * timeline with the cuts removed. The functions are independent and keep no state; an end trim of
 * 0 means "play to the end" both where it is produced and where it is read.
 */
#include "core/dsp/cut_edit_rules.h"

#include "core/dsp/song_cuts.h"
#include "core/markers/marker_rules.h"
#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv {

std::optional<std::pair<qint64, qint64>> snap_cut_edges(qint64 a, qint64 b, const std::vector<qint64> &transients) {
    // A drag may run in either direction, so the edges are ordered before snapping.
    const qint64 start = snap_marker_time(std::min(a, b), true, transients);
    const qint64 end = snap_marker_time(std::max(a, b), true, transients);
    if (std::llabs(end - start) < 1) return std::nullopt;
    return std::make_pair(std::min(start, end), std::max(start, end));
}

TypedTrim clamp_typed_trim(double start_s, double end_s, double duration_s) {
    TypedTrim out;
    out.end_s = (end_s <= 0.0 || end_s >= duration_s - 0.001) ? 0.0 : end_s;
    const double effective_end = out.end_s > 0.0 ? out.end_s : duration_s;
    // With a 180 s song and no end trim, a typed start of 200 becomes 179.95. The outer max keeps
    // the start at 0 when less than 50 ms is available.
    out.start_s = std::max(0.0, std::min(std::max(0.0, start_s), effective_end - 0.05));
    return out;
}

std::pair<double, double> clamp_typed_fades(double fade_in_s, double fade_out_s, double start_s, double end_s,
                                            double duration_s) {
    // A stored end trim past the song's end (the song got shorter) plays only to the end.
    const double effective_end = end_s > 0.0 ? std::min(end_s, duration_s) : duration_s;
    // The inner max keeps the cap from going negative, since std::clamp needs its low bound no
    // higher than its high one. Each fade is capped alone, so together they may exceed the kept
    // length.
    const double cap = std::min(10.0, std::max(0.0, effective_end - start_s));
    return {std::clamp(fade_in_s, 0.0, cap), std::clamp(fade_out_s, 0.0, cap)};
}

qint64 cut_timeline_clip_offset(qint64 base_ms, qint64 clip_length_ms, const WarpMap &map,
                                const std::vector<SongCut> &output_windows) {
    const double position = map.map(double(base_ms));
    for (const SongCut &w : output_windows)
        if (position >= double(w.start_ms) && position < double(w.end_ms)) return -(clip_length_ms + 60000);
    // Windows must not overlap, or shared time is subtracted twice. Position 10000 after windows
    // 2000-3000 and 5000-7000 becomes 7000.
    double removed = 0.0;
    for (const SongCut &w : output_windows)
        if (double(w.end_ms) <= position) removed += double(w.end_ms - w.start_ms);
    return round_half_even_i64(position - removed);
}

QString cut_menu_title(const SongCut &cut) {
    return QStringLiteral("Cut %1s \u2013 %2s (%3s removed)")
        .arg(cut.start_ms / 1000.0, 0, 'f', 2)
        .arg(cut.end_ms / 1000.0, 0, 'f', 2)
        .arg(cut.duration_ms() / 1000.0, 0, 'f', 2);
}

int cut_bake_threads(int processors, int jobs) {
    const int cpu = processors > 0 ? processors : 2;
    const int n = jobs > 0 ? jobs : 1;
    return std::max(1, std::min({4, cpu, n}));
}

} // namespace qv
