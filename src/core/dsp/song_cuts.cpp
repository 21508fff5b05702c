/*
 * Works on removed sections of a song: converts times between the full and the shortened timeline,
 * finds the windows to take out of one stem, renders what is left and moves guide markers. The
 * private helpers need a sorted list without overlaps, so the public functions run normalize_cuts
 * before calling them. For rendering, cuts_for_track turns the cuts into windows of the padded
 * stem, the kept parts between them become layers through add_piece, and a single mix joins those
 * layers.
 */
#include "core/dsp/song_cuts.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// The helpers below take cuts that are already normalised, so callers that
// map many times normalise once.
qint64 removed_before_normal(qint64 t, const std::vector<SongCut> &normal) {
    // Cuts wholly before t count in full, and the one containing t counts up to t. With cuts
    // 1000–2000 and 5000–6000, t = 5500 gives 1000 + 500 = 1500. Overlapping input would count the
    // shared time twice.
    qint64 removed = 0;
    for (const auto &c : normal) {
        if (c.end_ms <= t)
            removed += c.duration_ms();
        else if (c.start_ms < t)
            removed += t - c.start_ms;
    }
    return removed;
}

// Every time inside a cut collapses onto its seam: for a cut 1000–2000, t = 1500 gives 1500 - 500
// = 1000, the same as t = 1000 and t = 2000.
qint64 source_to_edited_normal(qint64 t, const std::vector<SongCut> &normal) {
    return t - removed_before_normal(t, normal);
}

std::optional<qint64> remap_marker_normal(qint64 t, const std::vector<SongCut> &normal) {
    for (const auto &c : normal)
        if (c.start_ms < t && t < c.end_ms) return std::nullopt;
    return source_to_edited_normal(t, normal);
}

} // namespace

std::vector<SongCut> normalize_cuts(const std::vector<SongCut> &cuts) {
    std::vector<SongCut> sorted;
    // Zero-length and reversed cuts go first, so no negative duration can reach the sums or the
    // merge.
    for (const auto &c : cuts)
        if (c.end_ms > c.start_ms) sorted.push_back(c);
    // Stable, so cuts with equal starts keep the caller's order and the first listed is the one
    // merged into.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SongCut &a, const SongCut &b) { return a.start_ms < b.start_ms; });
    std::vector<SongCut> out;
    for (const auto &c : sorted) {
        // Starts ascend, so comparing with the last output cut is enough. After this pass
        // neighbours are separated by a real gap: 1000–2000 and 2000–3000 become 1000–3000.
        if (!out.empty() && c.start_ms <= out.back().end_ms)
            out.back() = out.back().merge(c);
        else
            out.push_back(c);
    }
    return out;
}

qint64 total_removed_ms(const std::vector<SongCut> &cuts) {
    qint64 total = 0;
    for (const auto &c : normalize_cuts(cuts)) total += c.duration_ms();
    return total;
}

qint64 removed_before_ms(qint64 t, const std::vector<SongCut> &cuts) {
    return removed_before_normal(t, normalize_cuts(cuts));
}

qint64 source_to_edited_ms(qint64 t, const std::vector<SongCut> &cuts) {
    return t - removed_before_ms(t, cuts);
}

qint64 edited_to_source_ms(qint64 t, const std::vector<SongCut> &cuts) {
    // v grows into a full-song time as cuts are put back, and each start is compared with that
    // running value, not with t. With cuts 1000–2000 and 5000–6000, t = 4000 becomes 5000 after
    // the first cut; the second starts exactly there, so the result is 6000.
    qint64 v = t;
    for (const auto &c : normalize_cuts(cuts)) {
        if (c.start_ms > v) break;
        v += c.duration_ms();
    }
    return v;
}

bool is_topping_cut(const SongCut &cut, qint64 song_start_ms, qint64 tolerance_ms) {
    // Only the start is tested, so the cut may reach any distance into the song.
    return cut.start_ms <= song_start_ms + tolerance_ms;
}

bool is_tailing_cut(const SongCut &cut, qint64 song_end_ms, qint64 tolerance_ms) {
    return cut.end_ms >= song_end_ms - tolerance_ms;
}

qint64 resolve_crossfade_ms(const SongCut &cut, qint64 song_default_ms, const QString &track_id) {
    qint64 value = song_default_ms;
    // A stored 0 is a real setting that turns the crossfade off for this stem, while a negative
    // value falls through to the next level. With a song default of 30 and 80 on the cut, a stem
    // value of 0 gives 0 and -1 gives 80.
    const qint64 *per_stem = track_id.isEmpty() ? nullptr : cut.track_crossfades.find(track_id);
    if (per_stem && *per_stem >= 0)
        value = *per_stem;
    else if (cut.crossfade_ms >= 0)
        value = cut.crossfade_ms;
    return std::max<qint64>(0, value);
}

std::vector<CutWindow> cuts_for_track(const std::vector<SongCut> &cuts, qint64 cut_origin_ms,
                                      qint64 padded_length_ms, qint64 song_crossfade_ms,
                                      const QString &track_id, const CutTimeMap &time_map) {
    std::vector<CutWindow> windows;
    for (const auto &c : normalize_cuts(cuts)) {
        // The same offset is applied to both ends, so without a time map it shifts the window and
        // keeps its length.
        const qint64 *off = track_id.isEmpty() ? nullptr : c.track_offsets.find(track_id);
        const qint64 offset = off ? *off : 0;
        qint64 start, end;
        // The map already yields a position in the padded audio, so the cut origin is not added on
        // this branch. Without a map, a cut 1000–2000 with offset -50 and origin 500 becomes
        // 1450–2450.
        if (time_map) {
            start = static_cast<qint64>(std::trunc(time_map(static_cast<double>(c.start_ms + offset))));
            end = static_cast<qint64>(std::trunc(time_map(static_cast<double>(c.end_ms + offset))));
        } else {
            start = c.start_ms + offset + cut_origin_ms;
            end = c.end_ms + offset + cut_origin_ms;
        }
        // A window reaching past the audio is trimmed: -300–600 becomes 0–600. One lying wholly
        // outside shrinks to zero length and is skipped below.
        start = std::clamp<qint64>(start, 0, padded_length_ms);
        end = std::clamp<qint64>(end, 0, padded_length_ms);
        if (end <= start) continue;
        windows.push_back({start, end, resolve_crossfade_ms(c, song_crossfade_ms, track_id)});
    }
    // Offsets belong to single cuts, so shifted windows can change order or overlap even though
    // the cuts did not. They are sorted and merged again, because the renderer takes the gaps
    // between them as kept parts.
    std::stable_sort(windows.begin(), windows.end(),
                     [](const CutWindow &a, const CutWindow &b) { return a.start_ms < b.start_ms; });
    std::vector<CutWindow> merged;
    for (const auto &w : windows) {
        if (!merged.empty() && w.start_ms <= merged.back().end_ms) {
            merged.back().end_ms = std::max(merged.back().end_ms, w.end_ms);
            // A merged window has one seam, which gets the longer of the two crossfades.
            merged.back().crossfade_ms = std::max(merged.back().crossfade_ms, w.crossfade_ms);
        } else {
            merged.push_back(w);
        }
    }
    return merged;
}

namespace {

// Lays a kept part with its fades. Only the faded ends are copied; the
// middle stays a view into the stem.
void add_piece(std::vector<AudioLayer> &layers, const AudioSegment &piece, int64_t at,
               qint64 fade_in_ms, qint64 fade_out_ms) {
    // The layers abut, so their sum is the piece with faded ends. For 4410 frames at 44100 Hz with
    // 30 ms fades, in and out are 1323 and the slices are 0–1323, 1323–3087 and 3087–4410.
    const int64_t fc = piece.frame_count();
    const int64_t in = std::clamp<int64_t>(piece.ms_to_frames(fade_in_ms), 0, fc);
    const int64_t out = std::clamp<int64_t>(piece.ms_to_frames(fade_out_ms), 0, fc);
    // Separate head and tail slices would share frames here, and the mix would add those frames
    // twice.
    if (in + out > fc) {
        // The fades overlap: apply both to the whole part.
        layers.push_back({piece.fade_out(fade_out_ms).fade_in(fade_in_ms), at});
        return;
    }
    if (in > 0)
        layers.push_back(
            {piece.slice_frames(0, in).fade_frames(AudioSegment::FADE_SILENCE_DB, 0.0, 0, in), at});
    layers.push_back({piece.slice_frames(in, fc - out), at + in});
    if (out > 0)
        layers.push_back({piece.slice_frames(fc - out, fc)
                              .fade_frames(0.0, AudioSegment::FADE_SILENCE_DB, 0, out),
                          at + fc - out});
}

} // namespace

AudioSegment render_cut_padded(const AudioSegment &padded, const std::vector<SongCut> &cuts,
                               const CutRenderOptions &o) {
    const qint64 length = padded.length_ms();
    const std::vector<CutWindow> windows =
        cuts_for_track(cuts, o.cut_origin_ms.value_or(0), length, o.song_crossfade_ms,
                       o.track_id, o.time_map);
    if (windows.empty()) return padded;

    struct Part {
        qint64 start_ms, end_ms;
        qint64 length() const { return end_ms - start_ms; }
    };
    // n windows always give n + 1 parts, with part k before window k and part k + 1 after it.
    // Windows 1000–2000 and 5000–6000 in 10000 ms leave 0–1000, 2000–5000 and 6000–10000. A window
    // touching either end of the stem leaves an empty part, which keeps this indexing intact.
    std::vector<Part> parts;
    qint64 pos = 0;
    for (const auto &w : windows) {
        parts.push_back({pos, w.start_ms});
        pos = w.end_ms;
    }
    parts.push_back({pos, length});
    qint64 out_length = 0;
    for (const auto &p : parts) out_length += p.length();

    const size_t n = windows.size();
    // Explicit fades replace the crossfade at the seams, and switching off apply_seam_crossfade
    // disables both.
    const bool fade_mode = (o.fade_in_ms > 0 || o.fade_out_ms > 0) && o.apply_seam_crossfade;
    std::vector<qint64> seam_xf(n, 0);
    // The crossfade may not exceed the removed window, which supplies the lead-in audio, nor
    // either neighbouring part. A 30 ms crossfade on a 20 ms window is cut to 20, and an empty
    // neighbour brings it to 0.
    if (o.apply_seam_crossfade)
        for (size_t k = 0; k < n; ++k)
            seam_xf[k] = std::max<qint64>(
                0, std::min({windows[k].crossfade_ms, windows[k].end_ms - windows[k].start_ms,
                             parts[k].length(), parts[k + 1].length()}));

    // Parts are laid end to end in frames, so ms rounding never leaves a
    // one-frame gap or overlap at a seam. All layers go onto the silent
    // output in one pass (a stem is tens of MB; copying it per layer is slow).
    std::vector<AudioLayer> layers;
    int64_t out_frame = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part &p = parts[i];
        const AudioSegment piece = padded.slice_ms(p.start_ms, p.end_ms);
        const qint64 len = p.length();
        qint64 fade_out = 0, fade_in = 0;
        // The last part has no seam after it, so the end of the stem gets no fade; the i >= 1 test
        // below does the same for its start.
        if (i < n && len > 0) {
            if (fade_mode) {
                if (o.fade_out_ms > 0) fade_out = std::min(o.fade_out_ms, len);
            } else if (seam_xf[i] > 0 && len > seam_xf[i]) {
                fade_out = seam_xf[i];
            }
        }
        if (fade_mode && i >= 1 && len > 0 && o.fade_in_ms > 0)
            fade_in = std::min(o.fade_in_ms, len);
        add_piece(layers, piece, out_frame, fade_in, fade_out);
        if (!fade_mode && i >= 1 && seam_xf[i - 1] > 0) {
            // The audio that led into this part fades in over the tail of the
            // part before the cut and ends exactly where this part begins.
            const qint64 x = seam_xf[i - 1];
            // For a window 1000–2000 and x = 30, source 1970–2000 is laid over output 970–1000. It
            // overlaps the earlier part and so adds no length.
            const qint64 wend = windows[i - 1].end_ms;
            const AudioSegment lead = padded.slice_ms(wend - x, wend).fade_in(x);
            layers.push_back({lead, std::max<int64_t>(0, out_frame - lead.frame_count())});
        }
        out_frame += piece.frame_count();
    }
    return AudioSegment::mix_layers(padded.ms_to_frames(out_length), padded.frame_rate(),
                                    padded.channels(), padded.sample_width(), layers);
}

AudioSegment render_cut_track(const AudioSegment &raw, const std::vector<SongCut> &cuts,
                              qint64 total_padding_ms, const CutRenderOptions &options) {
    CutRenderOptions o = options;
    // Padding puts the start of the raw stem at total_padding_ms, so by default user time 0 is
    // taken to sit there: with 500 ms of padding, a cut 1000–2000 removes 1500–2500. An origin set
    // by the caller is kept.
    if (!o.cut_origin_ms) o.cut_origin_ms = total_padding_ms;
    return render_cut_padded(raw.pad_start_ms(total_padding_ms), cuts, o);
}

std::optional<qint64> remap_marker_time(qint64 t, const std::vector<SongCut> &cuts) {
    return remap_marker_normal(t, normalize_cuts(cuts));
}

bool is_count_in_marker(const QString &text) {
    const QString t = text.trimmed().toLower();
    static const QStringList beats{"1", "2", "3", "4", "5", "6", "7", "8"};
    // Digits must match the whole text, so "12" is no beat, while "Count-in" passes by its
    // substring.
    return beats.contains(t) || t.contains(QLatin1String("count")) ||
           t.contains(QLatin1String("intro"));
}

std::vector<MarkerChange> relocate_guides_for_cuts(const std::vector<MarkerRef> &markers,
                                                   const std::vector<SongCut> &cuts,
                                                   qint64 downbeat_ms) {
    const auto normal = normalize_cuts(cuts);
    std::vector<MarkerChange> changes;
    if (normal.empty()) return changes;
    std::vector<bool> moved(markers.size(), false);
    const SongCut &first = normal.front();
    // The list is sorted, so only its first cut can reach back over the downbeat.
    if (is_topping_cut(first, downbeat_ms)) {
        // Carried markers keep their distance from the downbeat, which now falls on the seam. For
        // a first cut -4000–8000 and downbeat 0, the seam is at 8000 - 12000 = -4000, and a
        // count-in marker at -2000 goes to -6000 where the plain remapping would drop it.
        const qint64 new_downbeat = source_to_edited_normal(first.end_ms, normal);
        for (size_t i = 0; i < markers.size(); ++i) {
            const qint64 t = markers[i].time_ms;
            if (is_count_in_marker(markers[i].text) && first.start_ms <= t && t <= first.end_ms) {
                changes.emplace_back(static_cast<int>(i), new_downbeat + (t - downbeat_ms));
                moved[i] = true;
            }
        }
    }
    for (size_t i = 0; i < markers.size(); ++i) {
        // Without this test a carried marker would get a second, conflicting change.
        if (moved[i]) continue;
        const qint64 t = markers[i].time_ms;
        const auto remapped = remap_marker_normal(t, normal);
        if (!remapped || *remapped != t) changes.emplace_back(static_cast<int>(i), remapped);
    }
    return changes;
}

std::vector<MarkerChange> relocate_guides_for_cuts(const std::vector<ojson> &markers,
                                                   const std::vector<SongCut> &cuts,
                                                   qint64 downbeat_ms) {
    // Refs are built in input order, so the returned indexes also fit the caller's list.
    // Fractional times are truncated toward zero: -10.7 becomes -10.
    std::vector<MarkerRef> refs;
    refs.reserve(markers.size());
    for (const auto &m : markers)
        refs.push_back({json_str(m, "text"),
                        static_cast<qint64>(std::trunc(json_double(m, "time_ms", 0.0)))});
    return relocate_guides_for_cuts(refs, cuts, downbeat_ms);
}

} // namespace qv
