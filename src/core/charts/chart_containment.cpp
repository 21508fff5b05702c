/*
 * Forces the numbers of a song into fixed ranges, in place, before the rest of the program uses
 * them. contain_chart_song walks the song's own fields, then its cuts, markers, lyrics and tracks,
 * and sends each number through a clamp helper suited to its kind. Nothing is rejected or removed:
 * out-of-range values move to the nearest bound, and non-finite ones take a neutral value.
 */
#include "core/charts/chart_containment.h"

#include "core/model/warp_marker.h"
#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// The finite test has to come first: NaN compares false with both bounds and would pass through
// std::clamp unchanged. Infinity also gives the neutral value, not a bound, so a volume of 40
// becomes 12 but an infinite one becomes 0.
double real_in(double v, double lo, double hi, double neutral) {
    if (!std::isfinite(v)) return neutral;
    return std::clamp(v, lo, hi);
}

// Pass false for times that can't lie before zero, such as cut ends and durations; -500 then
// becomes 0 instead of staying.
qint64 time_in(qint64 v, bool signed_time = true) {
    return std::clamp(v, signed_time ? -ChartRanges::MAX_TIME_MS : 0, ChartRanges::MAX_TIME_MS);
}

double time_in(double v) {
    return real_in(v, -double(ChartRanges::MAX_TIME_MS), double(ChartRanges::MAX_TIME_MS), 0.0);
}

qint64 fade_in_range(qint64 v) { return std::clamp<qint64>(v, 0, ChartRanges::MAX_FADE_MS); }

void contain_warp(std::vector<WarpMarker> &markers) {
    for (WarpMarker &w : markers) {
        w.source_ms = time_in(w.source_ms);
        w.dest_ms = time_in(w.dest_ms);
    }
}

} // namespace

void contain_chart_song(SongModel &song) {
    // Rounding after the clamp can't leave the range, since both bounds are whole numbers: 500
    // gives 320 and 119.996 gives 120.
    song.bpm = round_to(real_in(song.bpm, ChartRanges::MIN_BPM, ChartRanges::MAX_BPM, 120.0), 2);
    song.midi_pc = std::clamp(song.midi_pc, 0, ChartRanges::MAX_PROGRAM);
    song.tempo_ratio = real_in(song.tempo_ratio, MIN_RATIO, MAX_RATIO, 1.0);
    song.crossfade_ms = fade_in_range(song.crossfade_ms);
    song.cut_fade_in_ms = fade_in_range(song.cut_fade_in_ms);
    song.cut_fade_out_ms = fade_in_range(song.cut_fade_out_ms);
    contain_warp(song.song_warp_markers);
    for (SongCut &c : song.song_cuts) {
        c.start_ms = time_in(c.start_ms, false);
        c.end_ms = time_in(c.end_ms, false);
        // -1 is a special value and must survive; the clamp would turn it into 0. Other negative
        // values do become 0.
        if (c.crossfade_ms != -1) c.crossfade_ms = fade_in_range(c.crossfade_ms);
    }
    for (GuideMarker &m : song.guide_markers) {
        m.time_ms = time_in(m.time_ms);
        m.duration = time_in(m.duration, false);
        m.fade_in_ms = fade_in_range(m.fade_in_ms);
        m.fade_out_ms = fade_in_range(m.fade_out_ms);
        m.crossfade_duration_ms = fade_in_range(m.crossfade_duration_ms);
        m.peak_offset_ms = time_in(m.peak_offset_ms);
        m.value = real_in(m.value, -1e6, 1e6, 0.0);
    }
    if (song.synced_lyrics)
        for (auto &line : song.synced_lyrics->lines) line.timestamp_ms = time_in(line.timestamp_ms);
    for (TrackModel &t : song.tracks) {
        t.bus_id = std::clamp(t.bus_id, 0, ChartRanges::MAX_BUS);
        t.initial_offset_ms = time_in(t.initial_offset_ms);
        t.click_align_adjust_ms = time_in(t.click_align_adjust_ms);
        t.volume_db = real_in(t.volume_db, ChartRanges::MIN_VOLUME_DB, ChartRanges::MAX_VOLUME_DB, 0.0);
        t.pan = real_in(t.pan, -1.0, 1.0, 0.0);
        for (double &g : t.eq_gains) g = real_in(g, ChartRanges::MIN_EQ_DB, ChartRanges::MAX_EQ_DB, 0.0);
        t.stretch_ratio = real_in(t.stretch_ratio, MIN_RATIO, MAX_RATIO, 1.0);
        for (CompRegion &r : t.comp_regions) {
            r.start_ms = time_in(r.start_ms, false);
            r.end_ms = time_in(r.end_ms, false);
        }
        contain_warp(t.warp_markers);
        if (t.extra_bar) {
            t.extra_bar->count = std::clamp<qint64>(t.extra_bar->count, 0, ExtraBarEdit::MAX_COUNT);
            // A bar's length shares the one-minute limit of the fades, not the one-day limit of
            // times.
            t.extra_bar->bar_duration_ms = fade_in_range(t.extra_bar->bar_duration_ms);
            t.extra_bar->initial_silence_ms = time_in(t.extra_bar->initial_silence_ms, false);
        }
    }
}

} // namespace qv
