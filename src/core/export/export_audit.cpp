/*
 * Checks a staged export against the project state beside it and turns the differences into a text
 * report. analyze_export reads the state, works out where every stem and guide clip belongs, and
 * compares that with the lengths of the rendered files and the peaks of the clips. With the deep
 * option it also searches the rendered guide track for the clips, which needs the starts computed
 * in the earlier guide pass. Findings gather in one ExportAnalysis: rows and flags for the tables,
 * problems for the diagnosis. format_report lays out that result without touching any file.
 */
#include "core/export/export_audit.h"

#include "core/audio/audio_codec.h"
#include "core/audio/resample.h"
#include "core/dsp/song_cuts.h"
#include "core/export/audio_processor.h"
#include "core/export/staging_files.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "core/util/audio_math.h"
#include "core/util/json.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

Q_LOGGING_CATEGORY(lcExportAudit, "export_audit")

namespace qv {

namespace {

// The rate of the silent stand-in a stem's rendered length is measured
// with: whole ms are whole frames.
constexpr int STAND_IN_RATE = 8000;

// A number as the state's writer meant it: a missing key, null or empty
// text is absent; any other value must read as a number.
Result<std::optional<double>> state_number(const ojson &obj, const char *key) {
    if (!obj.is_object()) return std::optional<double>{};
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
        return std::optional<double>{};
    if (const auto v = json_as_double(*it)) return std::optional<double>(*v);
    return fail(QStringLiteral("\"%1\" is not a number: %2")
                    .arg(QLatin1String(key), QString::fromStdString(it->dump())));
}

// Drops the fraction towards zero, so 12.9 gives 12 and -12.9 gives -12, and clamps values beyond
// the 64-bit range. An absent value counts as 0, while text that is no number is passed on as a
// failure.
Result<qint64> state_int(const ojson &obj, const char *key) {
    const auto v = state_number(obj, key);
    if (!v) return v.failure();
    return v->has_value() ? saturate_cast<qint64>(std::trunc(**v)) : qint64{0};
}

// A stored value as text; a real keeps a fraction ("120.0").
QString stored_text(const ojson &v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        QString s = QString::number(d, 'g', QLocale::FloatingPointShortest);
        // The shortest form of 120.0 is "120", which would read like a stored integer. Exponent
        // forms, infinities and NaN are left as they are.
        if (std::isfinite(d) && !s.contains('.') && !s.contains('e')) s += QStringLiteral(".0");
        return s;
    }
    if (v.is_string() || v.is_number() || v.is_boolean()) return to_qstring(v);
    return QString::fromStdString(v.dump());
}

QString text_or_unknown(const ojson &obj, const char *key) {
    if (!obj.is_object()) return QStringLiteral("?");
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return QStringLiteral("?");
    return stored_text(*it);
}

// Returns a reference into `obj`, or to one shared empty array when the key is missing or holds
// something else. The caller must keep `obj` alive while it loops over the result.
const ojson &array_at(const ojson &obj, const char *key) {
    static const ojson empty = ojson::array();
    if (!obj.is_object()) return empty;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : empty;
}

QString whole(double v) { return QString::number(round_half_even_i64(v)); }

// The sign is taken after rounding, so -0.4 prints as "+0" and -2.5, rounded to the even
// neighbour, as "-2".
QString signed_whole(double v) {
    const qint64 n = round_half_even_i64(v);
    return (n < 0 ? QStringLiteral("-") : QStringLiteral("+")) + QString::number(n < 0 ? -n : n);
}

// The staged file of each source, as the manifest lists it: a stem whose
// name collided with another's was written as "<base>_2.mp3".
QHash<QString, QString> manifest_files(const QDir &dir) {
    // Keyed by the source path. An unreadable manifest gives an empty map, and the caller then
    // derives the staged name from the stem's file name.
    QHash<QString, QString> out;
    const auto manifest = read_json_file(dir.filePath(SONG_MANIFEST_FILENAME));
    if (!manifest) return out;
    for (const ojson &entry : array_at(*manifest, "tracks")) {
        // Backing files are skipped and the first entry for a source wins, so a source split into
        // several files is measured by its first entry that is not a backing file.
        if (!entry.is_object() || json_bool(entry, "comp_backing")) continue;
        const QString original = json_str(entry, "original_file");
        const QString file = json_str(entry, "file");
        if (!original.isEmpty() && !file.isEmpty() && !out.contains(original)) out.insert(original, file);
    }
    return out;
}

// The length the render chain gives a stem of `dur` ms: a silent stand-in
// goes through the same steps as the stem did.
class StemLengths {
public:
    // Keeps a reference to `song`, which must therefore outlive this object. The chain gets an
    // empty project path and default export settings, since it serves here to measure lengths and
    // not to encode.
    StemLengths(const SongModel &song, qint64 pre_roll)
        : song_(song), pre_roll_(pre_roll), chain_(ProjectManager(QString()), ExportSettings{}) {}

    std::optional<qint64> rendered_length(const TrackModel &track, qint64 dur) {
        if (dur <= 0) return std::nullopt;
        try {
            // The cut context depends on the song and the pre-roll, not on the stem, so it is
            // built for the first measured stem and reused. It has to be in place before the
            // render below, because the chain removes cuts with whatever context is current.
            if (!context_set_) {
                chain_.set_cut_context(chain_._build_cut_context(
                    song_, pre_roll_, AudioProcessor::_export_tempo_ratio(song_)));
                context_set_ = true;
            }
            const AudioSegment stand_in = AudioSegment::silent(dur, STAND_IN_RATE, 1, 2);
            // Uses the export tempo ratio and the markers that apply to this stem, so stretching,
            // warping, padding and cuts all show in the length. The pitch shift is passed as 0.
            const auto segments = chain_._render_stem_segments(
                track, stand_in, pre_roll_, AudioProcessor::_export_tempo_ratio(song_),
                song_layer_markers(song_, track.id), 0.0);
            if (!segments || segments->empty()) return std::nullopt;
            return segments->front().audio.length_ms();
        } catch (const std::exception &e) {
            // A failure to model the stem is logged and gives no length, which leaves the caller
            // with its plain estimate of duration plus offset.
            qCWarning(lcExportAudit, "Could not model the render of %s: %s",
                      qUtf8Printable(track.filename), e.what());
            return std::nullopt;
        }
    }

private:
    const SongModel &song_;
    qint64 pre_roll_;
    AudioProcessor chain_;
    bool context_set_ = false;
};

// Text is shortened only when `cut` is set. Numbers go through right(), which pads but does not
// shorten, so an overlong value pushes its row out of line rather than losing digits.
QString left(const QString &s, int n, bool cut) { return (cut ? s.left(n) : s).leftJustified(n); }
QString right(const QString &s, int n) { return s.rightJustified(n); }
QString one_decimal(double v) { return QString::number(v, 'f', 1); }
QString rule(QChar c) { return QString(78, c); }

} // namespace

// ---- measures ------------------------------------------------------------------

Result<double> _peak_ms(const QString &path) {
    const auto decoded = decode_audio_file(path);
    if (!decoded) return decoded.failure();
    if (decoded->empty()) return 0.0;
    // The index of the loudest mono sample becomes a time: index 22050 at 44100 Hz is 500 ms. A
    // file that decodes to nothing reports 0, and one that cannot be decoded is a failure.
    const size_t peak = loudest_index(decoded->to_float_mono());
    return static_cast<double>(peak) * 1000.0 / decoded->frame_rate();
}

std::optional<qint64> _exact_len_ms(const QString &path) {
    const auto decoded = decode_audio_file(path);
    if (!decoded) return std::nullopt;
    return decoded->length_ms();
}

std::optional<qint64> _fast_len_ms(const QString &path) {
    if (!QFileInfo::exists(path)) return std::nullopt;
    const auto seconds = probe_duration_seconds(path);
    // The probed duration avoids decoding the file. When the probe gives nothing, a non-finite
    // number or less than one whole ms, the file is decoded instead, so a 0 from this function
    // comes from a real decode.
    if (seconds && std::isfinite(*seconds)) {
        const auto ms = saturate_cast<qint64>(std::trunc(*seconds * 1000.0));
        if (ms != 0) return ms;
    }
    return _exact_len_ms(path);
}

Result<std::vector<float>> mono_samples(const QString &path, int rate) {
    const auto decoded = decode_audio_file(path);
    if (!decoded) return decoded.failure();
    std::vector<float> mono = decoded->to_float_mono();
    // Resampling is skipped when the rate already matches or there are no samples. Otherwise
    // indices into the result would not mean the same time as in other buffers taken at `rate`.
    if (decoded->frame_rate() != rate && !mono.empty())
        mono = resample_interleaved(mono, 1, decoded->frame_rate(), rate);
    return mono;
}

Result<std::vector<float>> _norm_samples(const QString &path) {
    auto samples = mono_samples(path, LOCATE_SR);
    if (!samples) return samples;
    float peak = 0.0f;
    for (float v : *samples) peak = std::max(peak, std::abs(v));
    // Scales the loudest sample to 1 or -1. A silent file has no peak to divide by and is returned
    // unchanged.
    if (peak > 0.0f)
        for (float &v : *samples) v /= peak;
    return samples;
}

ClipLocation _locate_clip(const std::vector<float> &guide, int sample_rate,
                          const std::vector<float> &clip, double expected_ms, double radius_ms,
                          double step_ms) {
    const auto n = static_cast<int64_t>(clip.size());
    const auto len = static_cast<int64_t>(guide.size());
    // A clip below the minimum length, or one at least as long as the guide, gives a default
    // result without a position. Too few samples would match by chance in many places.
    if (static_cast<double>(n) < LOCATE_MIN_CLIP_MS * sample_rate / 1000.0 || n >= len) return {};

    double mean = 0.0;
    for (float v : clip) mean += v;
    mean /= static_cast<double>(n);
    std::vector<double> centred(clip.size());
    double energy = 0.0;
    for (size_t i = 0; i < clip.size(); ++i) {
        // Removing the mean here and from each window below makes the score independent of a
        // constant offset, and dividing by both norms makes it independent of level. A clip baked
        // at half its volume still scores near 1.
        centred[i] = clip[i] - mean;
        energy += centred[i] * centred[i];
    }
    // A constant clip has no shape to look for, and its norm of 0 would end up as a divisor.
    if (energy == 0.0) return {};
    const double clip_norm = std::sqrt(energy);

    // At least one sample, or the loop below would never advance. At 8000 Hz a step of 5 ms is 40
    // samples, and the position found is no finer than that.
    const int64_t step = std::max<int64_t>(1, static_cast<int64_t>(step_ms * sample_rate / 1000.0));
    // Starts run from lo up to but not including hi, limited so that a window stays within the
    // guide. At 8000 Hz, an expected start of 100 ms with a radius of 150 ms gives -400, raised to
    // 0, and 2000. If the range is empty, for instance because the expected start lies far past
    // the end, no position is returned.
    const int64_t lo = std::max<int64_t>(
        0, static_cast<int64_t>(std::trunc((expected_ms - radius_ms) * sample_rate / 1000.0)));
    const int64_t hi = std::min<int64_t>(
        len - n, static_cast<int64_t>(std::trunc((expected_ms + radius_ms) * sample_rate / 1000.0)));
    if (lo >= hi) return {};

    // Lower than any correlation, so the first window that is not constant replaces it. If all
    // windows are constant, lo is returned with a confidence of -2; callers must check the
    // confidence before they use the start.
    double best = -2.0;
    int64_t best_start = lo;
    for (int64_t s = lo; s < hi; s += step) {
        const float *w = guide.data() + s;
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) sum += w[i];
        const double w_mean = sum / static_cast<double>(n);
        double w_energy = 0.0;
        double dot = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const double d = w[i] - w_mean;
            w_energy += d * d;
            dot += d * centred[static_cast<size_t>(i)];
        }
        // A silent or constant window has a norm of 0 and cannot be scored.
        if (w_energy == 0.0) continue;
        const double value = dot / (std::sqrt(w_energy) * clip_norm);
        if (value > best) {
            best = value;
            best_start = s;
        }
    }
    return {static_cast<double>(best_start) * 1000.0 / sample_rate, best};
}

// The cuts and the song map are worked out once, so that clip_start can be called for many
// markers. The map combines the song's own markers with the export tempo ratio.
GuideTrackPlacement::GuideTrackPlacement(const SongModel &song, qint64 pre_roll)
    : cuts_(normalize_cuts(song.song_cuts)),
      map_(song_time_map(song_layer_markers(song), AudioProcessor::_export_tempo_ratio(song))),
      pre_roll_(pre_roll) {}

std::optional<qint64> GuideTrackPlacement::clip_start(const QString &text, qint64 time_ms,
                                                      double lead_ms) const {
    qint64 t = time_ms;
    if (!cuts_.empty()) {
        // One marker goes in, so the first change, if there is one, belongs to it. No change keeps
        // the time, a change without a time means that the marker falls away with the cut, and the
        // clip then has no start.
        const auto changes = relocate_guides_for_cuts(std::vector<MarkerRef>{{text, time_ms}}, cuts_);
        if (!changes.empty()) {
            if (!changes.front().second) return std::nullopt;
            t = *changes.front().second;
        }
    }
    // The lead and the pre-roll are applied in song time, before the map turns the sum into output
    // time. With an identity map, a marker at 10000 ms, a lead of 250 ms and a pre-roll of 2000 ms
    // start the clip at 11750 ms. The result can be negative when the lead exceeds the marker time
    // plus the pre-roll.
    const double song_ms = static_cast<double>(t) - lead_ms + static_cast<double>(pre_roll_);
    return saturate_cast<qint64>(std::trunc(map_.map(song_ms)));
}

// ---- analysis --------------------------------------------------------------------

Result<ExportAnalysis> analyze_export(const QString &staging_path, const QString &global_cache_path,
                                      PeakCache *peak_cache, bool deep) {
    // Peaks are cached by clip path, so a clip used by several markers is decoded once for its
    // peak. A cache passed in by the caller keeps its entries between songs; otherwise they last
    // for this call.
    PeakCache local_cache;
    PeakCache &peaks = peak_cache ? *peak_cache : local_cache;
    const QDir dir(staging_path);
    ExportAnalysis r;
    // cleanPath drops a trailing slash, without which fileName would return an empty name.
    r.song_name = QFileInfo(QDir::cleanPath(staging_path)).fileName();
    r.staging_path = staging_path;

    // A missing or unreadable state leaves this object empty, and the analysis goes on with zeros
    // and no rows. A number in it that cannot be read is treated differently: it ends the analysis
    // with a failure.
    ojson state = ojson::object();
    const QString state_path = StateManager::working_path(staging_path);
    if (QFileInfo::exists(state_path)) {
        QString error;
        auto doc = read_json_file(state_path, &error);
        if (doc && doc->is_object())
            state = std::move(*doc);
        else
            qCWarning(lcExportAudit, "Failed reading %s: %s", qUtf8Printable(state_path),
                      qUtf8Printable(doc ? QStringLiteral("not a JSON object") : error));
    }

    if (state.contains("bpm") && !state["bpm"].is_null()) r.bpm = stored_text(state["bpm"]);
    const auto padding = state_int(state, "padding_setting_ms");
    if (!padding) return padding.failure();
    r.padding = *padding;
    const auto extra_bar = state_int(state, "extra_bar_padding_ms");
    if (!extra_bar) return extra_bar.failure();
    r.extra_bar = *extra_bar;
    r.guide_len = _fast_len_ms(dir.filePath(GUIDE_TRACK_FILENAME));

    const SongModel song = SongModel::from_dict(state);
    const ojson &tracks = array_at(state, "source_tracks");
    const QHash<QString, QString> staged_files = manifest_files(dir);
    StemLengths stem_lengths(song, r.padding);
    for (const ojson &t : tracks) {
        AuditTrackRow row;
        row.file = text_or_unknown(t, "filename");
        const auto dur = state_int(t, "duration_ms");
        if (!dur) return dur.failure();
        const auto offset = state_int(t, "initial_offset_ms");
        if (!offset) return offset.failure();
        row.dur = *dur;
        row.offset = *offset;
        // Where the stem's first sample lands relative to the start of the output. With a padding
        // of 2000 ms, an offset of -2500 ms gives -500: the first 500 ms are cut off, and a stem
        // of 180000 ms should come out at 179500 ms.
        row.eff = r.padding + row.offset;
        row.action = row.eff > 0   ? QStringLiteral("pad %1").arg(row.eff)
                     : row.eff < 0 ? QStringLiteral("TRIM %1").arg(-row.eff)
                                   : QStringLiteral("as-is");
        row.expected_len = row.dur + row.eff;
        // Starting from the smallest integer lets the first row set the value even if its sum is
        // negative. After that the longest stem decides.
        r.expected_song_len = std::max(r.expected_song_len.value_or(std::numeric_limits<qint64>::min()),
                                       row.dur + row.offset + r.padding);

        const QString filepath = json_str(t, "filepath");
        // The manifest's name is preferred, because two stems whose names collide cannot both be
        // found under the derived one.
        const QString staged = staged_files.value(
            filepath, stem_output_base_name(json_str(t, "filename")) + STEM_EXTENSION);
        const QString rendered = dir.filePath(staged);
        if (QFileInfo::exists(rendered)) {
            row.render_len = _fast_len_ms(rendered);
            // Only a stem that has to lose its beginning is checked for length. The check decodes
            // the file, since the length above may be a probed estimate.
            if (row.eff < 0) {
                if (const auto exact = _exact_len_ms(rendered)) {
                    // The plain sum ignores tempo, warping and cuts, so the modelled length
                    // replaces it where one is available. Without this, a slowed-down song would
                    // look as if it had not been trimmed.
                    if (t.is_object())
                        if (const auto modelled =
                                stem_lengths.rendered_length(TrackModel::from_dict(t), row.dur))
                            row.expected_len = *modelled;
                    const qint64 excess = *exact - row.expected_len;
                    // Only a file that is too long counts. In the example of 179500 ms expected, a
                    // file of 180000 ms has an excess of 500 ms, the whole part that should have
                    // gone.
                    if (excess > LEN_TOLERANCE_MS) {
                        row.problem = QStringLiteral("not trimmed (+%1ms)").arg(excess);
                        // Shows the decoded length in the table, so that it agrees with the
                        // problem text.
                        row.render_len = *exact;
                        r.problems << QStringLiteral(
                                          "'%1' has a negative effective offset (%2ms) but its rendered "
                                          "file is %3ms too long - it was not trimmed, so this track is "
                                          "shifted late (uniform offset).")
                                          .arg(row.file, QString::number(row.eff),
                                               QString::number(excess));
                    }
                }
            }
        }
        r.tracks.push_back(std::move(row));
    }

    const GuideTrackPlacement placement(song, r.padding);
    const QString raw_guides = dir.filePath(ProjectManager::RAW_GUIDES_DIRNAME);
    for (const ojson &m : array_at(state, "guide_markers")) {
        const auto type = json_opt_str(m, "type");
        // A marker without a type counts as a guide; other types are left out.
        if (type && *type != QLatin1String("guide")) continue;
        AuditGuideRow row;
        row.text = text_or_unknown(m, "text");
        row.align = json_str(m, "alignment");
        // Without an alignment text the end flag decides, and with neither the clip is
        // start-aligned.
        if (row.align.isEmpty())
            row.align = json_bool(m, "is_end_aligned") ? QStringLiteral("end") : QStringLiteral("start");
        const auto time = state_int(m, "time_ms");
        if (!time) return time.failure();
        row.time_ms = *time;
        const auto stored = state_number(m, "peak_offset_ms");
        if (!stored) return stored.failure();
        row.stored_pk = stored->value_or(0.0);

        row.resolved = resolve_guide_path(json_str(m, "file"), raw_guides, global_cache_path);
        // The row is kept so that the table still lists the marker. Having neither a path nor an
        // export start, it is passed over by the deep check.
        if (!row.resolved) {
            row.flags << QStringLiteral("MISSING FILE");
            r.problems << QStringLiteral("Guide '%1' audio is missing - it exports silent.").arg(row.text);
            r.guides.push_back(std::move(row));
            continue;
        }
        const QString &clip = *row.resolved;
        // The distance from the clip's beginning to the point that must fall on the marker time: 0
        // for start, the peak position for peak, the whole length for end.
        double lead = 0.0;
        if (row.align == QLatin1String("peak")) {
            // The lead comes from the measured peak, not the stored one, so the expected start
            // reflects the audio as it is now. A clip that cannot be decoded gets a flag and no
            // start, and the loop goes on.
            auto cached = peaks.constFind(clip);
            if (cached == peaks.constEnd()) {
                const auto measured = _peak_ms(clip);
                if (!measured) {
                    row.flags << QStringLiteral("unreadable: %1").arg(measured.error());
                    r.guides.push_back(std::move(row));
                    continue;
                }
                cached = peaks.insert(clip, *measured);
            }
            row.real_pk = *cached;
            lead = *cached;
        } else if (row.align == QLatin1String("end")) {
            const auto duration = state_number(m, "duration");
            if (!duration) return duration.failure();
            // A stored duration saves a decode. If there is none and the clip cannot be decoded,
            // the lead is 0 and the clip is treated as start-aligned.
            if (duration->has_value())
                lead = **duration;
            else
                lead = static_cast<double>(_exact_len_ms(clip).value_or(0));
        }
        row.export_start = placement.clip_start(json_str(m, "text"), row.time_ms, lead);

        // A stored peak of 0 or less counts as not set and is not compared. A stored 300 ms
        // against a real 120 ms means that a clip placed by the stored value starts 180 ms early;
        // a stored value below the real one makes it late.
        if (row.real_pk && row.stored_pk > 0.0 &&
            std::abs(row.stored_pk - *row.real_pk) > PEAK_STALE_TOLERANCE_MS) {
            row.flags << QStringLiteral("STALE PEAK (%1->%2)").arg(whole(row.stored_pk), whole(*row.real_pk));
            r.problems << QStringLiteral(
                              "Guide '%1' saved peak (%2ms) differs from the actual audio (%3ms). A render "
                              "made before the peak-recompute fix placed it ~%4ms %5; re-export to correct.")
                              .arg(row.text, whole(row.stored_pk), whole(*row.real_pk),
                                   whole(std::abs(row.stored_pk - *row.real_pk)),
                                   row.stored_pk > *row.real_pk ? QStringLiteral("early")
                                                                : QStringLiteral("late"));
        }
        if (row.export_start && *row.export_start < 0) row.flags << QStringLiteral("NEGATIVE BAKE");
        r.guides.push_back(std::move(row));
    }

    const QString guide_track = dir.filePath(GUIDE_TRACK_FILENAME);
    // Runs after all rows have their expected starts. If the guide track cannot be loaded, a
    // warning is logged and the rows keep their computed values without measured ones.
    if (deep && QFileInfo::exists(guide_track)) {
        const auto bounce = _norm_samples(guide_track);
        if (!bounce) {
            qCWarning(lcExportAudit, "Deep check: cannot load guide_track.mp3: %s",
                      qUtf8Printable(bounce.error()));
        } else {
            // Holds normalised clips by path, including an empty entry for one that failed to
            // load, so a bad file is not decoded again for every marker that uses it.
            QHash<QString, std::optional<std::vector<float>>> clips;
            for (AuditGuideRow &row : r.guides) {
                if (!row.resolved || !row.export_start) continue;
                auto loaded = clips.constFind(*row.resolved);
                if (loaded == clips.constEnd()) {
                    auto samples = _norm_samples(*row.resolved);
                    loaded = clips.insert(*row.resolved, samples ? std::optional(std::move(samples.value()))
                                                                 : std::nullopt);
                }
                if (!*loaded) continue;
                const double expected = static_cast<double>(*row.export_start);
                const ClipLocation found = _locate_clip(*bounce, LOCATE_SR, **loaded, expected);
                // Recorded before the acceptance test, so a rejected match still leaves its score
                // in the row. A clip that is not found with enough confidence is not reported as a
                // problem, because overlapping cues can hide it.
                row.measure_conf = found.confidence;
                if (!found.start_ms || found.confidence < LOCATE_ACCEPT) continue;
                row.measured_start = *found.start_ms;
                const double shift = *found.start_ms - expected;
                // Small shifts are expected, as the search moves in steps. With 11750 ms expected
                // and 12100 ms found, the shift is +350 ms, and a positive value means that the
                // clip sounds too late.
                if (std::abs(shift) > RENDER_TOLERANCE_MS) {
                    row.flags << QStringLiteral("RENDER@%1 (\u0394%2ms)")
                                     .arg(whole(*found.start_ms), signed_whole(shift));
                    r.problems << QStringLiteral(
                                      "Guide '%1' is baked at ~%2ms in guide_track.mp3 but should be at "
                                      "%3ms (\u0394%4ms) - the rendered guide is stale; re-export.")
                                      .arg(row.text, whole(*found.start_ms),
                                           QString::number(*row.export_start), signed_whole(shift));
                }
            }
        }
    }
    return r;
}

// ---- report ----------------------------------------------------------------------

QString format_report(const ExportAnalysis &r) {
    QStringList lines;
    lines << QStringLiteral("SONG: %1").arg(r.song_name) << QStringLiteral("staging: %1").arg(r.staging_path)
          << rule('=') << QString() << QStringLiteral("GLOBAL")
          << QStringLiteral("  bpm                 : %1").arg(r.bpm)
          << QStringLiteral("  padding_setting_ms  : %1").arg(r.padding)
          << QStringLiteral("  extra_bar_padding_ms: %1").arg(r.extra_bar);
    if (r.expected_song_len)
        lines << QStringLiteral("  expected song length: %1 ms (max(dur+offset)+padding)")
                     .arg(*r.expected_song_len);
    if (r.guide_len) lines << QStringLiteral("  guide_track.mp3 len : ~%1 ms (approx)").arg(*r.guide_len);

    lines << QString() << QStringLiteral("TRACKS  (effective = padding + initial_offset)") << rule('-');
    // The heading and the rows share this function, so a changed width applies to both. Names are
    // cut to 32 characters.
    const auto track_line = [](const QString &file, const QString &dur, const QString &offset,
                               const QString &eff, const QString &action, const QString &render) {
        return QStringLiteral("  ") + left(file, 32, true) + ' ' + right(dur, 7) + ' ' + right(offset, 7) +
               ' ' + right(eff, 7) + ' ' + right(action, 10) + ' ' + right(render, 8);
    };
    lines << track_line("file", "dur", "offset", "effect", "action", "~render");
    for (const AuditTrackRow &t : r.tracks) {
        QString line = track_line(t.file, QString::number(t.dur), QString::number(t.offset),
                                  QString::number(t.eff), t.action,
                                  t.render_len ? QString::number(*t.render_len) : QStringLiteral("-"));
        if (t.problem) line += QStringLiteral("  <-- ") + *t.problem;
        lines << line;
    }

    // One located clip is enough to add the measured column. The heading and all rows use the same
    // answer, so rows without a measurement show a dash instead of shifting.
    const bool measured = std::any_of(r.guides.begin(), r.guides.end(),
                                      [](const AuditGuideRow &g) { return g.measured_start.has_value(); });
    lines << QString()
          << QStringLiteral("GUIDE CLIPS baked into guide_track.mp3  (peak clips land peak at time+padding)");
    if (measured)
        lines << QStringLiteral(
            "  (meas@ = clip's ACTUAL position located in the bounce by cross-correlation)");
    lines << rule('-');
    const auto guide_line = [measured](const QString &text, const QString &align, const QString &time,
                                       const QString &stored, const QString &real, const QString &bake,
                                       const QString &meas) {
        QString line = QStringLiteral("  ") + left(text, 14, true) + ' ' + right(align, 5) + ' ' +
                       right(time, 7) + ' ' + right(stored, 8) + ' ' + right(real, 7) + ' ' + right(bake, 7);
        if (measured) line += ' ' + right(meas, 7);
        return line;
    };
    lines << guide_line("text", "align", "time", "storedPk", "realPk", "bake@", "meas@");
    for (const AuditGuideRow &g : r.guides) {
        // An absent value prints as a dash, which keeps it apart from a real 0.
        QString line = guide_line(
            g.text, g.align, QString::number(g.time_ms), one_decimal(g.stored_pk),
            g.real_pk ? one_decimal(*g.real_pk) : QStringLiteral("-"),
            g.export_start ? QString::number(*g.export_start) : QStringLiteral("-"),
            g.measured_start ? whole(*g.measured_start) : QStringLiteral("-"));
        if (!g.flags.isEmpty()) line += QStringLiteral("   ") + g.flags.join(QStringLiteral(", "));
        lines << line;
    }

    lines << QString() << QStringLiteral("DIAGNOSIS") << rule('-');
    // The verdict looks at the problems alone. Flags that add no problem, such as an unreadable
    // clip or a negative start, appear in the table above and do not change it.
    if (r.problems.isEmpty()) {
        lines << QStringLiteral("  No parity problems detected. The staged output matches the workbench.");
    } else {
        for (qsizetype i = 0; i < r.problems.size(); ++i)
            lines << QStringLiteral("  %1. %2").arg(QString::number(i + 1), r.problems[i]);
        lines << QString() << QStringLiteral("  Fix: re-export to re-render the staged audio with the current logic,")
              << QStringLiteral("  then recompile the backup.");
    }
    return lines.join('\n');
}

} // namespace qv
