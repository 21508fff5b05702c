#pragma once
// Song cuts: removed sections of the whole song, in user-timeline ms (0 is
// the downbeat, negative times are count-in and pre-roll). Timeline
// arithmetic, rendering one stem with the cuts removed, and moving guide
// markers along.
//
// Every stem is first padded onto one absolute timeline; user time u then
// sits at u + cut origin in every padded stem, so one cut removes the same
// absolute window from every stem whatever their offsets.
#include "core/audio/audio_segment.h"
#include "core/util/json.h"

#if __has_include("core/model/song_cut.h")
#include "core/model/song_cut.h"
#else
#include "core/model/ordered_map.h"
#include <QString>
#include <algorithm>
namespace qv {
// Stand-in with the song record's interface until core/model/song_cut.h exists.
struct SongCut {
    qint64 start_ms = 0;
    qint64 end_ms = 0;
    qint64 crossfade_ms = -1;
    OrderedMap<QString, qint64> track_crossfades;
    OrderedMap<QString, qint64> track_offsets;

    qint64 duration_ms() const { return end_ms - start_ms; }
    SongCut merge(const SongCut &other) const {
        const SongCut &first = other.start_ms < start_ms ? other : *this;
        const SongCut &second = &first == this ? other : *this;
        SongCut out = first;
        out.start_ms = std::min(start_ms, other.start_ms);
        out.end_ms = std::max(end_ms, other.end_ms);
        for (const auto &[id, v] : second.track_crossfades)
            if (!out.track_crossfades.contains(id)) out.track_crossfades.set(id, v);
        for (const auto &[id, v] : second.track_offsets)
            if (!out.track_offsets.contains(id)) out.track_offsets.set(id, v);
        return out;
    }
};
} // namespace qv
#endif

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// User-timeline ms to an absolute position (ms) in the padded audio.
using CutTimeMap = std::function<double(double)>;

// One removed window of a padded stem, in padded-audio ms.
struct CutWindow {
    qint64 start_ms = 0;
    qint64 end_ms = 0;
    qint64 crossfade_ms = 0;
    bool operator==(const CutWindow &) const = default;
};

// Sorted, empty cuts dropped, overlapping or touching cuts merged (the
// earlier cut's settings win). Every other operation normalises first.
std::vector<SongCut> normalize_cuts(const std::vector<SongCut> &cuts);
qint64 total_removed_ms(const std::vector<SongCut> &cuts);
// Removed ms at or before full-song time t.
qint64 removed_before_ms(qint64 t, const std::vector<SongCut> &cuts);
qint64 source_to_edited_ms(qint64 t, const std::vector<SongCut> &cuts);
// A time exactly on a seam maps to the start of the kept part after the cut.
qint64 edited_to_source_ms(qint64 t, const std::vector<SongCut> &cuts);

bool is_topping_cut(const SongCut &cut, qint64 song_start_ms, qint64 tolerance_ms = 1);
bool is_tailing_cut(const SongCut &cut, qint64 song_end_ms, qint64 tolerance_ms = 1);

// Per-stem value (>= 0) for the track, else the cut's (>= 0), else the song's;
// never negative. An empty track id means none.
qint64 resolve_crossfade_ms(const SongCut &cut, qint64 song_default_ms,
                            const QString &track_id = {});

std::vector<CutWindow> cuts_for_track(const std::vector<SongCut> &cuts, qint64 cut_origin_ms,
                                      qint64 padded_length_ms, qint64 song_crossfade_ms,
                                      const QString &track_id = {},
                                      const CutTimeMap &time_map = {});

struct CutRenderOptions {
    // Absent: 0 for render_cut_padded, the total padding for render_cut_track.
    std::optional<qint64> cut_origin_ms;
    qint64 song_crossfade_ms = 30;
    QString track_id;  // empty: no per-stem values
    bool apply_seam_crossfade = true;
    qint64 fade_in_ms = 0;
    qint64 fade_out_ms = 0;
    CutTimeMap time_map;
};

// The padded stem with the cut windows removed. The output length is the
// sum of the kept parts, whatever the crossfade, offset or fade settings.
AudioSegment render_cut_padded(const AudioSegment &padded, const std::vector<SongCut> &cuts,
                               const CutRenderOptions &options = {});
// Pads the raw stem by `total_padding_ms` (negative drops from the head),
// then renders as above.
AudioSegment render_cut_track(const AudioSegment &raw, const std::vector<SongCut> &cuts,
                              qint64 total_padding_ms, const CutRenderOptions &options = {});

// Absent when the marker lies strictly inside a cut; markers on an edge
// move onto the seam.
std::optional<qint64> remap_marker_time(qint64 t, const std::vector<SongCut> &cuts);

// A marker as the relocation sees it.
struct MarkerRef {
    QString text;
    qint64 time_ms = 0;
};

// "1".."8", or text containing "count" or "intro" (trimmed, lower-cased).
bool is_count_in_marker(const QString &text);

// (marker index, new time or absent = dropped) for every marker that
// changes: count-in markers carried along by a topping cut first, then the
// others, each in marker order.
using MarkerChange = std::pair<int, std::optional<qint64>>;
std::vector<MarkerChange> relocate_guides_for_cuts(const std::vector<MarkerRef> &markers,
                                                   const std::vector<SongCut> &cuts,
                                                   qint64 downbeat_ms = 0);
// Markers in their map form ("text", "time_ms"; a missing time is 0).
std::vector<MarkerChange> relocate_guides_for_cuts(const std::vector<ojson> &markers,
                                                   const std::vector<SongCut> &cuts,
                                                   qint64 downbeat_ms = 0);
// Marker records (anything with `text` and `time_ms`).
template <typename Marker>
    requires requires(const Marker &m) {
        m.text;
        m.time_ms;
    }
std::vector<MarkerChange> relocate_guides_for_cuts(const std::vector<Marker> &markers,
                                                   const std::vector<SongCut> &cuts,
                                                   qint64 downbeat_ms = 0) {
    std::vector<MarkerRef> refs;
    refs.reserve(markers.size());
    for (const auto &m : markers) refs.push_back({m.text, static_cast<qint64>(m.time_ms)});
    return relocate_guides_for_cuts(refs, cuts, downbeat_ms);
}

} // namespace qv
