// The per-stem chain of AudioProcessor and the stems step of a render.
#include "core/audio/audio_codec.h"
#include "core/dsp/click_tools.h"
#include "core/dsp/track_eq.h"
#include "core/export/audio_processor.h"
#include "core/export/export_log.h"
#include "core/export/job_pool.h"
#include "core/export/staging_files.h"
#include "core/model/extra_bars.h"
#include "core/timing/time_stretch.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qv {

namespace {

// Ratios and slopes this close to 1 count as unchanged, which spares the audio a pass through the
// stretcher.
constexpr double kUnityEps = 1e-6;

// The answer is passed to the stretcher as its transient flag and is also part of the pitch key.
bool is_percussive(const TrackModel &track) {
    return track.role == TrackRole::DRUMS || track.role == TrackRole::PERCUSSION;
}

// Wraps processed samples in the format of `like`. The samples must be interleaved with the same
// channel count as `like`, or frames would be split in the wrong places.
AudioSegment with_samples(const AudioSegment &like, const std::vector<float> &samples) {
    return AudioSegment::from_float_interleaved(samples, like.frame_rate(), like.channels(),
                                                like.sample_width());
}

// A map whose every segment has slope 1 only moves audio: rendering through
// it would give back the same samples, so the caller's placement does it all.
bool is_pure_shift(const WarpMap &map) {
    const auto &xs = map.xs();
    const auto &ys = map.ys();
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        // Knots (0, 4800) and (48000, 52800) give slope 1, a pure shift. With the second knot at
        // 57600 the slope is 52800 / 48000 = 1.1 and the audio has to be rendered.
        const double slope = (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]);
        if (std::abs(slope - 1.0) > kUnityEps) return false;
    }
    return true;
}

// Seventeen significant digits tell any two different doubles apart, so two close ratios do not
// end up with the same key text.
std::string number_key(double v) { return QString::number(v, 'g', 17).toStdString(); }

// Both knot lists go into the key, parted by ";", so moving a knot on either the input or the
// output side changes the key.
std::string knots_key(const WarpMap &map) {
    std::string key;
    for (double x : map.xs()) key += number_key(x) + ",";
    key += ";";
    for (double y : map.ys()) key += number_key(y) + ",";
    return key;
}

// The percussive flag belongs in the key because the stretcher is called with it and may give
// other samples for the same pitch. The pitch is rounded first, so tiny differences share a key.
std::string pitch_key(bool percussive, double semitones) {
    return (percussive ? "|p1|" : "|p0|") + number_key(round_to(semitones, 4));
}

// True exactly when _comp_segments returns two segments, main and backing. _export_stems uses it
// to reserve the "_bt" name as well, so this test and the mode check in _comp_segments must change
// together.
bool is_comp_keep(const TrackModel &track) {
    return track.comp_enabled && !track.comp_regions.empty() &&
           track.comp_mode != QLatin1String("mute");
}

// A source file as the engine plays it: of more than two channels only the
// first two, so an export never hands the encoder a layout it would downmix
// as surround.
Result<AudioSegment> decode_stem(const QString &path) {
    auto decoded = decode_audio_file(path);
    if (decoded && decoded->channels() > 2) return decoded->set_channels(2);
    return decoded;
}

ojson eq_gains_json(const std::array<double, 4> &gains) {
    ojson out = ojson::array();
    for (double g : gains) out.push_back(g);
    return out;
}

} // namespace

// Underscores become spaces and each word gets one capital: "lead_VOX.wav" gives "Lead Vox". Only
// white space starts a new word, so "lo-fi" becomes "Lo-fi".
QString stem_display_name(const QString &file_name) {
    QString name = QFileInfo(file_name).completeBaseName();
    name.replace(QLatin1Char('_'), QLatin1Char(' '));
    bool word_start = true;
    for (QChar &c : name) {
        if (c.isSpace()) {
            word_start = true;
            continue;
        }
        c = word_start ? c.toUpper() : c.toLower();
        word_start = false;
    }
    return name;
}

// ---- buffer operations -------------------------------------------------------

AudioSegment AudioProcessor::_stretch_segment(const AudioSegment &audio, double ratio,
                                              bool transient) const {
    if (std::abs(ratio - 1.0) <= kUnityEps || audio.empty()) return audio;
    // The last argument is the pitch shift, zero here. _pitch_segment makes the same call the
    // other way round, with ratio 1.0 and a shift in semitones.
    return with_samples(audio, stretch_offline(audio.to_float_interleaved(), audio.channels(), ratio,
                                               audio.frame_rate(), transient, 0.0));
}

AudioSegment AudioProcessor::_warp_segment(const AudioSegment &audio, const WarpMap &map,
                                           bool transient) const {
    // A pure shift comes back unmoved. The offset is not lost: callers read it from map.map(0.0)
    // and add it as padding, so a caller that leaves this out would place the audio too early or
    // too late.
    if (map.is_identity() || is_pure_shift(map) || audio.empty()) return audio;
    return with_samples(audio, render_warp(audio.to_float_interleaved(), audio.channels(), map,
                                           audio.frame_rate(), transient));
}

AudioSegment AudioProcessor::_pitch_segment(const AudioSegment &audio, double semitones,
                                            bool transient) const {
    // Shifts below a thousandth of a semitone are dropped, which leaves the samples untouched.
    if (std::abs(semitones) < 0.001 || audio.empty()) return audio;
    return with_samples(audio, stretch_offline(audio.to_float_interleaved(), audio.channels(), 1.0,
                                               audio.frame_rate(), transient, semitones));
}

AudioSegment AudioProcessor::_eq_segment(const AudioSegment &audio,
                                         const std::array<double, 4> &gains) {
    const EqGains g(gains.begin(), gains.end());
    // A flat curve returns the input as it is, without the trip through float samples and back.
    if (is_flat(g) || audio.empty()) return audio;
    auto buffer = std::make_shared<FloatAudio>();
    buffer->samples = audio.to_float_interleaved();
    buffer->channels = audio.channels();
    const SharedFloatAudio filtered = apply_eq(buffer, g, audio.frame_rate());
    return with_samples(audio, filtered->samples);
}

AudioSegment AudioProcessor::_pad_audio(const AudioSegment &audio, qint64 ms) {
    return audio.pad_start_ms(ms);
}

AudioSegment AudioProcessor::_apply_double_time(const AudioSegment &audio, bool enabled) {
    return enabled ? apply_double_time(audio) : audio;
}

AudioSegment AudioProcessor::_apply_extra_bar(const AudioSegment &audio,
                                              const std::optional<ExtraBarEdit> &edit) {
    if (!edit || edit->is_empty()) return audio;
    const qint64 total = audio.length_ms();
    // The plan counts in whole milliseconds while the slices are cut in frames. At 48 kHz a buffer
    // of 48010 frames is 1000 ms long by its rounded length, and the slice function below still
    // hands over the last 10 frames.
    const ExtraBarPlan plan = plan_for(edit, total);
    return apply_plan(
        audio, plan,
        [total](const AudioSegment &a, qint64 start, qint64 end) {
            // The last slice runs to the buffer's end, not to its rounded length.
            return end >= total ? a.slice_frames(a.ms_to_frames(start), a.frame_count())
                                : a.slice_ms(start, end);
        },
        [](const std::vector<AudioSegment> &pieces) { return AudioSegment::concatenate(pieces); });
}

// Sorts the regions by start and moves them by `ms`, with both ends held at zero or above. With ms
// = -500, (200, 900) becomes (0, 400) and (100, 400) becomes (0, 0); the code that uses the result
// skips such empty regions.
MsRegions AudioProcessor::_adjust_regions(const MsRegions &regions, qint64 ms) {
    MsRegions out = regions;
    std::stable_sort(out.begin(), out.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &[start, end] : out) {
        start = std::max<qint64>(0, start + ms);
        end = std::max<qint64>(0, end + ms);
    }
    return out;
}

// A null track stands for the combined click: render_combined_click mixes two tracks and has no
// single one to pass.
bool AudioProcessor::_is_click_like(const TrackModel *track) {
    return !track || track->role == TrackRole::CLICK;
}

AudioSegment AudioProcessor::_apply_cuts(const AudioSegment &audio, const TrackModel *track,
                                         qint64 total_padding_ms, bool already_padded,
                                         const std::optional<CutTimeMap> &time_map) const {
    const CutContext &ctx = cut_context_;
    // Without cuts this only places the audio. `total_padding_ms` is read only while the padding
    // is still to be added; with `already_padded` set it has no effect.
    if (!ctx.has_cuts()) return already_padded ? audio : _pad_audio(audio, total_padding_ms);
    const bool click_like = _is_click_like(track);
    CutRenderOptions o;
    // The origin comes from the shared cut context and not from this stem's own padding, so stems
    // with different offsets are cut against the same origin.
    o.cut_origin_ms = ctx.neg_padding_ms;
    o.song_crossfade_ms = ctx.crossfade_ms;
    o.track_id = click_like ? QString() : track->id;
    // Clicks get no seam crossfade, no fade-in or fade-out and no track id, so a beat next to a
    // cut is not softened.
    o.apply_seam_crossfade = !click_like;
    o.fade_in_ms = click_like ? 0 : ctx.fade_in_ms;
    o.fade_out_ms = click_like ? 0 : ctx.fade_out_ms;
    // A map given by the caller wins over the one in the context. With neither, the options keep
    // their default map.
    if (time_map)
        o.time_map = *time_map;
    else if (ctx.time_map)
        o.time_map = *ctx.time_map;
    return already_padded ? render_cut_padded(audio, ctx.cuts, o)
                          : render_cut_track(audio, ctx.cuts, total_padding_ms, o);
}

// Silences the regions by leaving them out: only the pieces between them are laid, at their old
// positions, into a mix of the full length. In 5000 ms of audio with the region (1000, 2000), the
// pieces 0 to 1000 and 2000 to 5000 remain and everything keeps its place in time.
AudioSegment build_comp_muted_audio(const AudioSegment &audio, const MsRegions &regions_ms,
                                    qint64 fade_ms) {
    const int64_t frames = audio.frame_count();
    MsRegions regions = regions_ms;
    std::stable_sort(regions.begin(), regions.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });

    std::vector<AudioLayer> layers;
    const auto keep = [&](int64_t from, int64_t to, bool after_region, bool before_region) {
        if (to <= from) return;
        AudioSegment piece = audio.slice_frames(from, to);
        const double piece_ms = static_cast<double>(to - from) * 1000.0 / audio.frame_rate();
        // A piece no longer than the fade stays unfaded. Otherwise only the edges next to a region
        // are faded, so the very start and end of the audio keep their level.
        if (piece_ms > static_cast<double>(fade_ms)) {
            if (before_region) piece = piece.fade_out(fade_ms);
            if (after_region) piece = piece.fade_in(fade_ms);
        }
        layers.push_back({piece, from});
    };

    int64_t cursor = 0;
    bool after_region = false;
    for (const auto &[start_ms, end_ms] : regions) {
        // Positions past the end are held at the last frame, so a region wholly beyond the audio
        // becomes empty and is skipped.
        const int64_t start = std::clamp<int64_t>(audio.ms_to_frames(start_ms), 0, frames);
        const int64_t end = std::clamp<int64_t>(audio.ms_to_frames(end_ms), 0, frames);
        if (end <= start) continue;
        keep(cursor, start, after_region, true);
        // The maximum keeps the cursor from running backwards on nested regions. After (0, 500),
        // the region (100, 300) leaves it at 500, and the call to keep from 500 to 100 adds
        // nothing.
        cursor = std::max(cursor, end);
        after_region = true;
    }
    keep(cursor, frames, after_region, false);
    return AudioSegment::mix_layers(frames, audio.frame_rate(), audio.channels(),
                                    audio.sample_width(), layers);
}

std::vector<StemSegment> AudioProcessor::_comp_segments(
    const AudioSegment &content, const TrackModel &track, qint64 total_padding_ms, double eff_ratio,
    const std::function<double(double)> &region_map) const {
    // The regions are stored against the unprocessed track, so they go through the same steps as
    // the audio: first the warp or the ratio, then the padding. Cuts come last, on audio that is
    // already padded.
    MsRegions regions;
    const bool scale = std::abs(eff_ratio - 1.0) > kUnityEps;
    for (const auto &r : track.comp_regions) {
        double start = static_cast<double>(r.start_ms);
        double end = static_cast<double>(r.end_ms);
        // A region map, given for warped content, takes the place of the plain ratio. Without one,
        // a ratio of 1.5 turns the region 1000 to 2000 into 1500 to 3000. Fractions of a
        // millisecond are dropped.
        if (region_map) {
            start = region_map(start);
            end = region_map(end);
        } else if (scale) {
            start *= eff_ratio;
            end *= eff_ratio;
        }
        regions.emplace_back(static_cast<qint64>(std::trunc(start)),
                             static_cast<qint64>(std::trunc(end)));
    }
    const AudioSegment padded = _pad_audio(content, total_padding_ms);
    // Audio and regions must move by the same amount. With 2000 ms of padding, a region at 1500 to
    // 3000 is found at 3500 to 5000 in the padded buffer.
    const MsRegions shifted = _adjust_regions(regions, total_padding_ms);

    // Mute mode gives one file with the regions silent and the track's own keep flag. Other modes
    // split the stem in two: the audio outside the regions and the audio inside them.
    if (track.comp_mode == QLatin1String("mute")) {
        const AudioSegment muted = build_comp_muted_audio(padded, shifted, COMP_FADE_MS);
        return {{QString(), _apply_cuts(muted, &track, total_padding_ms, true), track.keep,
                 QStringLiteral("comp_mute")}};
    }

    const AudioSegment main = build_comp_muted_audio(padded, shifted, COMP_FADE_MS);
    const int64_t frames = padded.frame_count();
    std::vector<AudioLayer> layers;
    for (const auto &[start_ms, end_ms] : shifted) {
        const int64_t start = std::clamp<int64_t>(padded.ms_to_frames(start_ms), 0, frames);
        const int64_t end = std::clamp<int64_t>(padded.ms_to_frames(end_ms), 0, frames);
        if (end <= start) continue;
        AudioSegment piece = padded.slice_frames(start, end);
        const double piece_ms = static_cast<double>(end - start) * 1000.0 / padded.frame_rate();
        // The fade shrinks with the region so that fade-in and fade-out do not overlap. With a
        // fade of 10 ms, a region of 25 ms gets 10 at each end, one of 15 ms gets 5 and one of 8
        // ms gets none.
        const qint64 fade = piece_ms > 2.0 * COMP_FADE_MS ? COMP_FADE_MS
                            : piece_ms > COMP_FADE_MS     ? COMP_FADE_MS / 2
                                                          : 0;
        if (fade > 0) piece = piece.fade_in(fade).fade_out(fade);
        layers.push_back({piece, start});
    }
    // The backing has the full length of the padded stem, silent outside the regions, so both
    // files start together and line up.
    const AudioSegment backing = AudioSegment::mix_layers(
        frames, padded.frame_rate(), padded.channels(), padded.sample_width(), layers);
    // The keep flags are fixed here whatever the track says: false for the main part, true for the
    // backing. The order matters little, but the empty and "_bt" suffixes must match the names
    // reserved in _export_stems.
    return {{QString(), _apply_cuts(main, &track, total_padding_ms, true), false,
             QStringLiteral("comp_main")},
            {COMP_BACKING_SUFFIX, _apply_cuts(backing, &track, total_padding_ms, true), true,
             QStringLiteral("comp_backing")}};
}

// ---- the chain -----------------------------------------------------------------

Result<std::vector<StemSegment>> AudioProcessor::_render_stem_segments(
    const TrackModel &track, const AudioSegment &audio, qint64 pre_roll, double tempo_ratio,
    const std::vector<WarpMarker> &song_markers, double pitch_semitones) const {
    try {
        const qint64 total_padding = pre_roll + track.initial_offset_ms;
        const bool percussive = is_percussive(track);
        // Double time is applied before the extra bar, so the bar is planned on the length after
        // that change. place_click_part uses the same order, which keeps clicks and stems in step.
        const AudioSegment edited =
            _apply_extra_bar(_apply_double_time(audio, track.double_time), track.extra_bar);
        const int rate = edited.frame_rate();
        const WarpMap map = compose_output_map(track.warp_markers, track.stretch_ratio,
                                               static_cast<double>(total_padding), song_markers,
                                               tempo_ratio, rate);
        const std::string pitch_part = pitch_key(percussive, pitch_semitones);
        // A lambda, so the warp is rendered only on the branches that use it. It works on
        // `edited`, while content_transform is given the raw audio and the track; the key adds the
        // step's name, the knots and the pitch, so a changed knot or pitch asks for a new result.
        const auto warped = [&] {
            return content_transform(audio, track, "warp|" + knots_key(map) + pitch_part, [&] {
                return _pitch_segment(_warp_segment(edited, map, percussive), pitch_semitones,
                                      percussive);
            });
        };

        if (track.comp_enabled && !track.comp_regions.empty()) {
            const double eff = track.effective_ratio(tempo_ratio);
            const bool has_markers = !track.warp_markers.empty() || !song_markers.empty();
            // Markers can bend time unevenly, so the comp regions have to follow the map. Without
            // markers one ratio describes the whole stem, and the regions are simply scaled by it.
            if (!map.is_identity() && has_markers) {
                const AudioSegment content = warped();
                // The output frame on which input frame 0 lands. It becomes the padding, and
                // region_map takes it off again because _comp_segments adds that padding itself.
                // At 48 kHz with base 4800, a region edge mapped to frame 76800 gives (76800 -
                // 4800) * 1000 / 48000 = 1500 ms, and the padding is 100 ms.
                const double base = map.map(0.0);
                const qint64 padding = round_half_even_i64(base * 1000.0 / rate);
                const auto region_map = [map, base, rate](double r) {
                    return (map.map(r * rate / 1000.0) - base) * 1000.0 / rate;
                };
                return _comp_segments(content, track, padding, eff, region_map);
            }
            const AudioSegment content = content_transform(
                audio, track, "stretch|" + number_key(eff) + pitch_part, [&] {
                    return _pitch_segment(_stretch_segment(edited, eff, percussive),
                                          pitch_semitones, percussive);
                });
            // The padding is song time, so it scales with the song's tempo ratio and not with the
            // track's own stretch: 2000 ms at a ratio of 1.25 becomes 2500 ms.
            const qint64 padding =
                round_half_even_i64(static_cast<double>(total_padding) * tempo_ratio);
            return _comp_segments(content, track, padding, eff);
        }

        // With an identity map only the pitch can change. The audio is not padded yet, so
        // _apply_cuts is given the padding to add.
        if (map.is_identity()) {
            const AudioSegment content = content_transform(
                audio, track, "pitch" + pitch_part,
                [&] { return _pitch_segment(edited, pitch_semitones, percussive); });
            return std::vector<StemSegment>{{QString(), _apply_cuts(content, &track, total_padding),
                                             track.keep, QStringLiteral("main")}};
        }

        // Without a song-layer time map the cuts sit at user time + pre-roll,
        // as for every unwarped stem and as the timeline shows them, so every
        // stem loses the same stretch of output.
        const AudioSegment placed =
            _pad_audio(warped(), round_half_even_i64(map.map(0.0) * 1000.0 / rate));
        // The padding is already in the audio, so the 0 passed here is not used.
        return std::vector<StemSegment>{{QString(), _apply_cuts(placed, &track, 0, true),
                                         track.keep, QStringLiteral("main")}};
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

// ---- stems step --------------------------------------------------------------

StemJobResult AudioProcessor::_process_one_stem(const TrackModel &track, const QString &staging_dir,
                                                const QString &base_name, qint64 pre_roll,
                                                double tempo_ratio,
                                                const std::vector<WarpMarker> &song_markers,
                                                double pitch_semitones, bool bake_eq) const {
    StemJobResult result;
    result.display_name = stem_display_name(track.filename);
    // Empties the result, which is how _export_stems recognises and counts a skipped stem. As
    // `error` stays empty, the other stems carry on.
    const auto skip = [&](const QString &error) {
        qCWarning(lcAudioProcessor, "Error processing %s: %s", qUtf8Printable(track.filename),
                  qUtf8Printable(error));
        result.entries.clear();
        result.length_ms = 0;
        return result;
    };
    try {
        std::vector<StemSegment> segments;
        {
            // The decoded source lives only inside this block, so it is let go before encoding
            // starts.
            const auto decoded = decode_stem(track.filepath);
            if (!decoded) return skip(decoded.error());
            auto rendered = _render_stem_segments(track, *decoded, pre_roll, tempo_ratio,
                                                  song_markers, pitch_semitones);
            if (!rendered) return skip(rendered.error());
            segments = std::move(rendered.value());
        }
        const QDir dir(staging_dir);
        for (StemSegment &segment : segments) {
            // _export_stems has reserved this name, suffix included, so stems rendered side by
            // side write to different files.
            const QString file = base_name + segment.suffix + STEM_EXTENSION;
            AudioSegment audio = bake_eq ? _eq_segment(segment.audio, track.eq_gains) : segment.audio;
            audio = mono_fold(audio);
            // Gives up the segment's hold on its samples, so the first part of a split comp is not
            // kept in memory while the second is encoded.
            segment.audio = AudioSegment();
            if (Status st = encode_file(audio, dir.filePath(file)); !st) {
                // A file that cannot be written is no fault of the stem: the
                // render stops rather than ship a song without it.
                skip(st.error());
                result.error = QStringLiteral("Could not write %1: %2").arg(file, st.error());
                return result;
            }
            ojson entry = ojson::object();
            entry["file"] = to_json(file);
            entry["role"] = to_json(role_value(track.role));
            entry["bus"] = track.bus_id;
            entry["original_file"] = to_json(track.filepath);
            entry["duration"] = static_cast<double>(audio.length_ms()) / 1000.0;
            entry["keep"] = segment.keep;
            entry["mute"] = track.mute;
            entry["volume_db"] = track.volume_db;
            entry["pan"] = track.pan;
            entry["eq_gains"] = eq_gains_json(track.eq_gains);
            // The kind becomes a flag of the same name: a backing part gets "comp_backing" set to
            // true. A plain "main" segment gets no flag.
            if (segment.kind.startsWith(QLatin1String("comp_")))
                entry[segment.kind.toStdString()] = true;
            result.entries.push_back(std::move(entry));
            result.length_ms = std::max<qint64>(result.length_ms, audio.length_ms());
        }
        return result;
    } catch (const std::exception &e) {
        return skip(QString::fromUtf8(e.what()));
    }
}

// Puts one click track at its place on the output timeline, without any cuts.
// render_combined_click cuts the mix of both parts once, so cutting here as well would remove the
// same time twice.
Result<AudioSegment> AudioProcessor::place_click_part(const SongModel &song,
                                                      const TrackModel &track, qint64 pre_roll,
                                                      double tempo_ratio) const {
    const auto decoded = decode_stem(track.filepath);
    if (!decoded) return decoded.failure();
    const AudioSegment audio =
        _apply_extra_bar(_apply_double_time(*decoded, track.double_time), track.extra_bar);
    const std::vector<WarpMarker> layer = song_layer_markers(song, track.id);
    const double pitch = _export_pitch_semitones(song, track);
    const qint64 placement = pre_roll + track.initial_offset_ms;
    // Without markers one ratio covers the whole track, and the placement scales with the tempo:
    // 4000 ms at a ratio of 0.5 becomes 2000 ms. With markers, both come from the composed map
    // below.
    if (track.warp_markers.empty() && layer.empty()) {
        const AudioSegment out = _pitch_segment(
            _stretch_segment(audio, track.effective_ratio(tempo_ratio), false), pitch, true);
        return _pad_audio(out, round_half_even_i64(static_cast<double>(placement) * tempo_ratio));
    }
    const int rate = audio.frame_rate();
    const WarpMap map = compose_output_map(track.warp_markers, track.stretch_ratio,
                                           static_cast<double>(placement), layer, tempo_ratio, rate);
    const AudioSegment out = _pitch_segment(_warp_segment(audio, map, false), pitch, true);
    return _pad_audio(out, round_half_even_i64(map.map(0.0) * 1000.0 / rate));
}

Result<StepOutput> AudioProcessor::render_combined_click(const SongModel &song,
                                                         const TrackModel &intro,
                                                         const TrackModel &click,
                                                         const QString &staging_dir,
                                                         qint64 pre_roll, double tempo_ratio) {
    try {
        const auto click_placed = place_click_part(song, click, pre_roll, tempo_ratio);
        if (!click_placed) return click_placed.failure();
        const auto intro_placed = place_click_part(song, intro, pre_roll, tempo_ratio);
        if (!intro_placed) return intro_placed.failure();
        const AudioSegment &click_part = *click_placed;
        // The intro takes on the click's format before mixing, because both layers go into one
        // buffer with the click's rate, channels and sample width.
        const AudioSegment intro_part = intro_placed->convert_like(click_part);
        const int64_t frames = std::max(click_part.frame_count(), intro_part.frame_count());
        const AudioSegment combined = AudioSegment::mix_layers(
            frames, click_part.frame_rate(), click_part.channels(), click_part.sample_width(),
            {{click_part, 0}, {intro_part, 0}});
        // The null track selects the click treatment in _apply_cuts. Both parts were padded by
        // place_click_part, hence the true.
        const AudioSegment audio = mono_fold(_apply_cuts(combined, nullptr, pre_roll, true));
        if (Status st = encode_file(audio, QDir(staging_dir).filePath(COMBINED_CLICK_FILENAME)); !st)
            return st.failure();

        ojson entry = ojson::object();
        entry["file"] = to_json(COMBINED_CLICK_FILENAME);
        // Role and bus are fixed for the combined file, whatever the two source tracks carry.
        entry["role"] = "Click";
        entry["bus"] = 0;
        entry["original_file"] =
            to_json(QStringLiteral("Combined: %1 + %2").arg(intro.filepath, click.filepath));
        entry["duration"] = static_cast<double>(audio.length_ms()) / 1000.0;
        entry["keep"] = intro.keep || click.keep;
        qCInfo(lcAudioProcessor, "Combined 'Intro Count' and 'Click' tracks into single Click track");
        return StepOutput{{std::move(entry)}, audio.length_ms()};
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

// The order of the stages matters: the combined click is tried first, then file names are handed
// out one by one in track order, then the stems are rendered in parallel. Entries are gathered by
// track order at the end, so the result does not depend on which stem finishes first.
Result<StepOutput> AudioProcessor::_export_stems(const SongModel &song, const QString &staging_dir,
                                                 qint64 pre_roll,
                                                 const std::function<void(const QString &)> &report) {
    const double ratio = _export_tempo_ratio(song);
    const bool bake_eq = song.st4_details.bake_eq;
    const bool combine = combine_intro_click_setting();

    // The pair is found by file name, and a later match replaces an earlier one. "Intro Count
    // Click.wav" counts as the intro, while "Click Intro.wav" is neither. An index of -1 means not
    // found and rules out combining.
    int intro = -1;
    int click = -1;
    for (int i = 0; i < static_cast<int>(song.tracks.size()); ++i) {
        const QString name = song.tracks[i].filename.toLower();
        if (name.contains(QLatin1String("intro count")) || name.contains(QLatin1String("intro_count")))
            intro = i;
        else if (name.contains(QLatin1String("click")) && !name.contains(QLatin1String("intro")) &&
                 !name.contains(QLatin1String("count")))
            click = i;
    }

    StagingFileNames names;
    // Keeps the guide's name free: a stem called "guide_track" is written as "guide_track_2.mp3".
    names.reserve(GUIDE_TRACK_FILENAME);
    StepOutput out;
    bool combined = false;
    if (combine && intro >= 0 && click >= 0) {
        auto c = render_combined_click(song, song.tracks[intro], song.tracks[click], staging_dir,
                                       pre_roll, ratio);
        if (c) {
            combined = true;
            // Reserved only once the combined file exists. After a failure the click is rendered
            // as a normal stem and may take "Click.mp3" itself.
            names.reserve(COMBINED_CLICK_FILENAME);
            out = std::move(c.value());
            if (report) {
                // These two tracks get no job of their own, so their progress is reported here.
                report(stem_display_name(song.tracks[intro].filename));
                report(stem_display_name(song.tracks[click].filename));
            }
        } else {
            // Not fatal: `combined` stays false, so both tracks go through the jobs below as
            // separate stems.
            qCWarning(lcAudioProcessor, "Error combining intro count and click tracks: %s",
                      qUtf8Printable(c.error()));
        }
    }

    struct Job {
        const TrackModel *track;
        QString base_name;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < static_cast<int>(song.tracks.size()); ++i) {
        if (combined && (i == intro || i == click)) continue;
        const TrackModel &t = song.tracks[i];
        // Both names of a split comp are requested together. If "Vox_bt.mp3" is taken, the pair
        // becomes "Vox_2.mp3" and "Vox_2_bt.mp3".
        const QStringList suffixes = is_comp_keep(t) ? QStringList{QString(), COMP_BACKING_SUFFIX}
                                                     : QStringList{QString()};
        // The job points into song.tracks, so that list must not change until run_jobs has
        // returned.
        jobs.push_back({&t, names.allocate(stem_output_base_name(t.filepath), suffixes)});
    }

    // Sized before the jobs start: each job writes only its own slot, and the vector does not move
    // under running threads.
    std::vector<StemJobResult> results(jobs.size());
    const int count = static_cast<int>(jobs.size());
    QString fatal;
    run_jobs(
        count, pool_size(count, MAX_STEM_THREADS),
        [&](int k) {
            const TrackModel &t = *jobs[k].track;
            results[k] = _process_one_stem(t, staging_dir, jobs[k].base_name, pre_roll, ratio,
                                           song_layer_markers(song, t.id),
                                           _export_pitch_semitones(song, t), bake_eq);
        },
        [&](int k) {
            // Keeps the first write error reported. From then on the stop check below answers
            // true, and the whole step fails with this message.
            if (!results[k].error.isEmpty() && fatal.isEmpty()) fatal = results[k].error;
            if (report) report(results[k].display_name);
        },
        [&] { return !fatal.isEmpty(); });
    if (!fatal.isEmpty()) return fail(fatal);

    for (auto &r : results) {
        // No entries and no fatal error means the stem could not be decoded or rendered. It is
        // counted and left out while the rest of the song goes on.
        if (r.entries.empty()) ++skipped_stems_;
        for (auto &e : r.entries) out.entries.push_back(std::move(e));
        // The step's length is that of its longest file, the combined click included.
        out.length_ms = std::max(out.length_ms, r.length_ms);
    }
    return out;
}

} // namespace qv
