/*
 * Each stem and the guide are rendered once, in parallel, and the result is added to every mix
 * that routes it, so a stem shared by three mixes is not rendered three times. When that pass is
 * done, a second one takes each mix buffer, trims and fades it, turns it into 16-bit samples and
 * writes the file. The passes share vectors in which one index stands for one job or one mix, and
 * a worker writes only its own slot. The batch entry point loads songs one after another, picks or
 * builds their mix setup and runs these two passes for each, reusing one processor.
 */
#include "core/export/stereo_mix_renderer.h"

#include "core/audio/audio_codec.h"
#include "core/audio/resample.h"
#include "core/export/job_pool.h"
#include "core/export/staging_files.h"
#include "core/model/st4_song_details.h"
#include "core/model/stereo_mix_defaults.h"
#include "core/store/state_manager.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

Q_LOGGING_CATEGORY(lcStereoMix, "stereo_mix")

namespace qv {

namespace {

const QString GUIDE_JOB_NAME = QStringLiteral("Guide Track");
const QString RENDER_STATUS = QStringLiteral("Rendering stems for stereo mixes...");
const QString WRITE_STATUS = QStringLiteral("Writing stereo mixes...");

// Two stems of one comp split summed into one, over the longer length; a
// mono part is doubled when the other is stereo.
FloatAudio sum_parts(const FloatAudio &a, const FloatAudio &b) {
    // The modulo on the part's own channel count maps a mono part's only sample to both outputs. A
    // mono part of 3 frames and a stereo part of 5 give 10 samples, the last two frames holding
    // the stereo part alone.
    const int channels = std::max(a.channels, b.channels);
    const int64_t frames = std::max(a.frames(), b.frames());
    FloatAudio out{std::vector<float>(static_cast<size_t>(frames * channels), 0.0f), channels};
    for (const FloatAudio *part : {&a, &b}) {
        const int64_t n = part->frames();
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                out.samples[static_cast<size_t>(i * channels + c)] +=
                    part->samples[static_cast<size_t>(i * part->channels + c % part->channels)];
    }
    return out;
}

// The track pointer refers into the song's track list, so that list must not change while jobs
// run. The key is what a mix's sends are looked up by; the name is for progress and log lines.
struct RenderJob {
    const TrackModel *track = nullptr;  // null: the guide
    QString key;
    QString name;
};

// Three outcomes are told apart: a non-empty error is a failure, a stem is audio to mix, and
// neither means the job succeeded with nothing to add.
struct JobOutcome {
    std::optional<FloatAudio> stem;  // absent: nothing to add (a guide without audio)
    QString error;
};

// Runs on a worker. Exceptions become an error text here, so one bad stem is reported under its
// own name and the other jobs go on.
JobOutcome render_job(const AudioProcessor &processor, const SongModel &song, const RenderJob &job,
                      qint64 pre_roll, double ratio) {
    try {
        if (!job.track) {
            const std::optional<AudioSegment> guide = processor.render_guide_mix(song, pre_roll, ratio);
            if (!guide) return {};
            return {_segment_to_float32(*guide), {}};
        }
        const TrackModel &track = *job.track;
        // The order is decode, render into segments, equalise each segment, convert to floats and
        // sum. A track that yields no segments leaves the sum absent, which the caller treats as
        // nothing to add.
        const auto decoded = decode_audio_file(track.filepath);
        if (!decoded) return {std::nullopt, decoded.error()};
        auto segments = processor._render_stem_segments(
            track, *decoded, pre_roll, ratio, song_layer_markers(song, track.id),
            AudioProcessor::_performance_pitch_semitones(song, track));
        if (!segments) return {std::nullopt, segments.error()};
        std::optional<FloatAudio> sum;
        for (StemSegment &segment : *segments) {
            FloatAudio part =
                _segment_to_float32(AudioProcessor::_eq_segment(segment.audio, track.eq_gains));
            // Drops the segment's samples as soon as the float copy exists, so the rendered and
            // converted forms of all segments are not held together.
            segment.audio = AudioSegment();
            sum = sum ? sum_parts(*sum, part) : std::move(part);
        }
        return {std::move(sum), {}};
    } catch (const std::exception &e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

} // namespace

// The channel cut comes before resampling, so the resampler handles two channels at most and the
// channel count passed to it matches the data.
FloatAudio _segment_to_float32(const AudioSegment &buffer) {
    const int channels = buffer.channels();
    FloatAudio out{buffer.to_float_interleaved(), std::min(channels, 2)};
    if (channels > 2) {
        const int64_t frames = buffer.frame_count();
        // Compacts in place. Walking forward is what makes this work: the write position is never
        // past the read position. With 6 channels, frame 1 reads samples 6 and 7 and writes 2 and
        // 3.
        for (int64_t i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c)
                out.samples[static_cast<size_t>(i * 2 + c)] =
                    out.samples[static_cast<size_t>(i * channels + c)];
        out.samples.resize(static_cast<size_t>(frames * 2));
    }
    if (buffer.frame_rate() != TARGET_RATE && !out.samples.empty())
        out.samples = resample_interleaved(out.samples, out.channels, buffer.frame_rate(), TARGET_RATE);
    return out;
}

// Returning early for a send with both ears off, or for an empty stem, also keeps the buffer from
// growing, so a silent send cannot lengthen a mix.
void MixBuffer::add(const FloatAudio &stem, bool left, bool right) {
    if ((!left && !right) || stem.frames() == 0) return;
    const int64_t frames = stem.frames();
    // Samples are interleaved, so growing at the end leaves earlier frames in place, and the zero
    // fill lets a longer stem be added onto silence. A shorter stem touches only its own frames.
    if (frames > data_.frames()) data_.samples.resize(static_cast<size_t>(frames * 2), 0.0f);
    const int ch = stem.channels;
    const auto at = [&](int64_t i, int c) { return stem.samples[static_cast<size_t>(i * ch + c)]; };
    for (int64_t i = 0; i < frames; ++i) {
        float *frame = &data_.samples[static_cast<size_t>(i * 2)];
        if (left && right) {
            frame[0] += at(i, 0);
            frame[1] += at(i, ch > 1 ? 1 : 0);
        } else {
            // Taking the mean keeps a stereo stem from getting louder when it goes to one ear: 0.6
            // and 0.2 give 0.4. Exactly one ear is on in this branch, so testing the left flag is
            // enough to pick the channel.
            const float folded = ch > 1 ? (at(i, 0) + at(i, 1)) / 2.0f : at(i, 0);
            frame[left ? 0 : 1] += folded;
        }
    }
}

// Trims first and fades second, so the fades sit at the edges of the part that is kept and not at
// those of the full mix.
FloatAudio _apply_song_envelope(FloatAudio data, const SongModel &song, int rate, double time_scale) {
    const int64_t length = data.frames();
    if (length == 0 || data.channels < 1) return data;
    const St4SongDetails &d = song.st4_details;
    const auto frame_at = [&](double seconds) {
        return round_half_even_i64(seconds * time_scale * rate);
    };
    // A missing or negative start means the first frame. A start of 10 s at 44100 Hz and time
    // scale 1 is frame 441000.
    const int64_t start = std::max<int64_t>(0, frame_at(d.start_time_s.value_or(0.0)));
    // A missing, zero or negative end means the end of the data, and a later one is capped to it.
    const int64_t end = !d.end_time_s || *d.end_time_s <= 0.0
                            ? length
                            : std::min(length, frame_at(*d.end_time_s));
    // Since the end is capped to the length, this also catches a start beyond the end of the
    // audio. The fades are skipped too in that case.
    if (end <= start) return data;

    const int ch = data.channels;
    if (start > 0 || end < length)
        data.samples = std::vector<float>(data.samples.begin() + start * ch,
                                          data.samples.begin() + end * ch);
    const int64_t n = end - start;
    // The upper bound is the trimmed length, so a fade longer than the mix covers all of it
    // without indexing outside. Each fade is limited on its own: the two may overlap, and there
    // both gains multiply.
    const auto fade_frames = [&](double seconds) {
        return std::clamp<int64_t>(round_half_even_i64(std::min(seconds, MAX_FADE_S) * rate), 0, n);
    };
    const int64_t fade_in = fade_frames(d.fade_in_s);
    const int64_t fade_out = fade_frames(d.fade_out_s);
    // The ramp starts at silence and reaches full gain on the frame after it: 4 fade frames get 0,
    // 0.25, 0.5 and 0.75. A length of zero skips the loop, so the division never sees zero.
    for (int64_t i = 0; i < fade_in; ++i) {
        const float gain = static_cast<float>(static_cast<double>(i) / static_cast<double>(fade_in));
        for (int c = 0; c < ch; ++c) data.samples[static_cast<size_t>(i * ch + c)] *= gain;
    }
    // Mirrors the fade-in from the other end: 4 frames get 1, 0.75, 0.5 and 0.25, so the last
    // frame is quiet but not silent.
    for (int64_t k = 0; k < fade_out; ++k) {
        const int64_t i = n - fade_out + k;
        const float gain =
            static_cast<float>(static_cast<double>(fade_out - k) / static_cast<double>(fade_out));
        for (int c = 0; c < ch; ++c) data.samples[static_cast<size_t>(i * ch + c)] *= gain;
    }
    return data;
}

Status _write_mix(const FloatAudio &data, const QString &path, const QString &format,
                  const QString &bitrate) {
    // The whole mix must be scanned before any sample is converted, because one gain applies to
    // both channels and the full length; this keeps the balance between the ears. A peak of 2.0
    // gives a scale of 0.495, a peak of exactly 1.0 leaves the level alone.
    float peak = 0.0f;
    for (float v : data.samples) peak = std::max(peak, std::abs(v));
    const double scale = peak > 1.0f ? 0.99 / static_cast<double>(peak) : 1.0;

    const int ch = std::max(1, data.channels);
    const int64_t frames = data.frames();
    // Two channels of two bytes for each frame, even when the input is mono.
    AudioSegment::Bytes pcm(static_cast<size_t>(frames * 2 * 2));
    for (int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            // A mono input is read twice through the modulo. Scaling by 32767 maps 1.0 and -1.0 to
            // 32767 and -32767, and the clamp keeps the cast within the 16-bit range.
            const double v = static_cast<double>(data.samples[static_cast<size_t>(i * ch + c % ch)]) *
                             scale * 32767.0;
            const auto s = static_cast<int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
            // The unsigned copy has the same bits and makes the split into bytes plain. The low
            // byte goes first: -2 is 0xfffe and is stored as fe, ff.
            const auto u = static_cast<uint16_t>(s);
            const size_t at = static_cast<size_t>((i * 2 + c) * 2);
            pcm[at] = static_cast<uint8_t>(u & 0xff);
            pcm[at + 1] = static_cast<uint8_t>(u >> 8);
        }
    }
    const AudioSegment audio = AudioSegment::from_pcm(std::move(pcm), TARGET_RATE, 2, 2);
    if (format == QLatin1String("wav")) return write_wav_file(audio, path);
    EncodeOptions options;
    options.format = AudioFileFormat::Mp3;
    options.bitrate = bitrate;
    return encode_audio_file(audio, path, options);
}

// Setup failures return before any stem is rendered. Later failures are collected by name and
// logged, and the call still succeeds, so a caller must compare the returned paths with the mixes
// it asked for to notice a gap.
Result<QStringList> render_stereo_mixes(AudioProcessor &processor, const SongModel &song,
                                        const StereoMixConfig &config, const QString &out_dir,
                                        qint64 pre_roll, const RenderProgress &progress) {
    const std::vector<StereoMixDef> mixes = config.enabled_mixes();
    if (mixes.empty()) return QStringList{};

    try {
        // Done before the jobs start, because they all share this processor and must see one
        // context for the whole song.
        processor.set_cut_context(processor._build_cut_context(song, pre_roll));
    } catch (const std::exception &e) {
        return fail(QStringLiteral("Could not build the cut context: %1").arg(QString::fromUtf8(e.what())));
    }
    // A tempo ratio that is zero, infinite or not a number falls back to 1.0, the song's own
    // speed.
    const double ratio = std::isfinite(song.tempo_ratio) && song.tempo_ratio != 0.0 ? song.tempo_ratio : 1.0;

    // The set merges the audible sends of all enabled mixes, which gives one job per stem however
    // many mixes use it. A send whose key matches neither a track nor the guide creates no job.
    QSet<QString> needed;
    for (const StereoMixDef &mix : mixes)
        for (const auto &[key, send] : mix.sends)
            if (send.is_audible()) needed.insert(key);
    std::vector<RenderJob> jobs;
    for (const TrackModel &t : song.tracks)
        if (needed.contains(t.id)) jobs.push_back({&t, t.id, t.filename});
    if (needed.contains(GUIDE_KEY)) jobs.push_back({nullptr, GUIDE_KEY, GUIDE_JOB_NAME});

    // Every stem job and every mix counts as one step: 5 stems and 2 mixes give 7. Failed ones are
    // reported as well, so the count still reaches the total.
    const int total = static_cast<int>(jobs.size() + mixes.size());
    int step = 0;
    const auto report = [&](const QString &item, const QString &status) {
        ++step;
        if (progress) progress(step, total, item, status);
    };

    if (!QDir().mkpath(out_dir))
        return fail(QStringLiteral("Could not create the folder %1").arg(out_dir));

    std::vector<MixBuffer> buffers(mixes.size());
    QStringList errors;
    std::vector<JobOutcome> outcomes(jobs.size());
    const int job_count = static_cast<int>(jobs.size());
    // The first callback writes only its own outcome slot. The second changes the buffers, the
    // error list and the step counter without a lock, so its calls must not overlap each other.
    run_jobs(
        job_count, pool_size(job_count, MAX_MIX_RENDER_THREADS),
        [&](int k) { outcomes[k] = render_job(processor, song, jobs[k], pre_roll, ratio); },
        [&](int k) {
            JobOutcome &outcome = outcomes[k];
            if (!outcome.error.isEmpty()) {
                qCWarning(lcStereoMix, "Stereo mix: failed to render %s: %s",
                          qUtf8Printable(jobs[k].name), qUtf8Printable(outcome.error));
                errors << jobs[k].name;
            } else if (outcome.stem) {
                // A mix without a send for this key is skipped, while a send with both ears off is
                // ignored inside the buffer's add.
                for (size_t m = 0; m < mixes.size(); ++m)
                    if (const StemSend *send = mixes[m].sends.find(jobs[k].key))
                        buffers[m].add(*outcome.stem, send->left, send->right);
            }
            outcome = JobOutcome{};  // the stem is in every mix now
            report(jobs[k].name, RENDER_STATUS);
        });

    // Mix names that give one file name would have two encoders write one
    // path: later mixes get their own name.
    const QString extension = config.format == QLatin1String("wav") ? QStringLiteral("wav")
                                                                    : QStringLiteral("mp3");
    // All names are settled here, before the encoders start, so path choice does not depend on
    // which encoder runs first.
    StagingFileNames names;
    QStringList paths;
    for (const StereoMixDef &mix : mixes) {
        const QString file = safe_mix_filename(song.title, mix.name, extension);
        // Cuts the extension and its dot off again, since the allocator works on the bare name:
        // "Song.mp3" loses 3 + 1 characters.
        const QString base = file.left(file.size() - extension.size() - 1);
        const QString unique = names.allocate(base, {QString()}, "." + extension);
        paths << QDir(out_dir).filePath(unique + "." + extension);
    }

    const QString bitrate = processor.export_settings().export_bitrate.isEmpty()
                                ? QStringLiteral("192k")
                                : processor.export_settings().export_bitrate;
    const int mix_count = static_cast<int>(mixes.size());
    std::vector<Status> written(mixes.size());
    QStringList result;
    // Runs only after the stem pass has returned, as a buffer is complete only when every stem has
    // been added.
    run_jobs(
        mix_count, std::max(1, std::min(MAX_MIX_ENCODE_THREADS, mix_count)),
        [&](int m) {
            try {
                // Taking the buffer moves its samples into the job, so they are freed when this
                // mix is written and not at the end of the whole export. The buffer must not be
                // read afterwards.
                const FloatAudio data = _apply_song_envelope(buffers[m].take(), song, TARGET_RATE);
                written[m] = _write_mix(data, paths[m], config.format, bitrate);
            } catch (const std::exception &e) {
                written[m] = fail(QString::fromUtf8(e.what()));
            }
        },
        [&](int m) {
            if (written[m]) {
                result << paths[m];
            } else {
                qCWarning(lcStereoMix, "Stereo mix: failed to write '%s': %s",
                          qUtf8Printable(mixes[m].name), qUtf8Printable(written[m].error()));
                errors << mixes[m].name;
            }
            report(mixes[m].name, WRITE_STATUS);
        });

    if (!errors.isEmpty())
        qCWarning(lcStereoMix, "Stereo mix export finished with %d error(s): %s",
                  static_cast<int>(errors.size()), qUtf8Printable(errors.join(", ")));
    // Paths were appended as the encoders reported, so sorting gives an order that does not depend
    // on timing.
    result.sort();
    return result;
}

// Each song is handled inside its own try block, and each way out of the loop body adds either
// paths or one failure entry.
BatchMixResult batch_render_stereo_mixes(const ProjectManager &pm, const QStringList &folders,
                                         bool use_saved, bool include_band, bool include_all_in,
                                         const QString &fmt, const QString &out_root,
                                         const std::optional<BusRoutingConfig> &routing_arg,
                                         const RenderProgress &progress) {
    // Resolved once, so all songs of the batch use the same routing. It may still be absent, and
    // then a null pointer is passed on.
    const std::optional<BusRoutingConfig> routing = routing_arg ? routing_arg : load_current_routing();
    const BusRoutingConfig *routing_ptr = routing ? &*routing : nullptr;
    const QString root = !out_root.isEmpty() ? out_root
                                             : QDir(pm.exports_path).filePath(QStringLiteral("Stereo Mixes"));
    AudioProcessor processor(pm);
    BatchMixResult out;
    const int count = static_cast<int>(folders.size());
    for (int i = 0; i < count; ++i) {
        const QString &folder = folders[i];
        // The folder name stands in until the song is loaded. The two lambdas below capture the
        // title by reference, so later failures carry the song's real title.
        QString title = QFileInfo(folder).fileName();
        // Used alone for outcomes that are recorded but not logged; the error lambda does both.
        const auto failed = [&](const QString &reason) { out.failures.push_back({title, reason}); };
        const auto error = [&](const QString &text) {
            qCWarning(lcStereoMix, "Stereo mix batch: '%s' failed: %s", qUtf8Printable(title),
                      qUtf8Printable(text));
            failed(text);
        };
        try {
            QString load_error;
            std::optional<LoadedProject> loaded =
                StateManager::load_project_state(folder, false, &load_error);
            if (!loaded) {
                error(load_error);
                continue;
            }
            SongModel &song = loaded->song;
            title = song.title;
            if (progress) progress(i + 1, count, title, QStringLiteral("Rendering stereo mixes..."));

            // Missing files do not fail the song while at least one stem remains. They are removed
            // from the loaded song, so the mix setup and the render below see only tracks that can
            // be read.
            QStringList missing;
            std::vector<TrackModel> present;
            for (const TrackModel &t : song.tracks) {
                if (QFileInfo::exists(t.filepath))
                    present.push_back(t);
                else
                    missing << t.filename;
            }
            if (!missing.isEmpty())
                qCWarning(lcStereoMix, "Stereo mix batch: '%s' missing %d stem(s): %s",
                          qUtf8Printable(title), static_cast<int>(missing.size()),
                          qUtf8Printable(missing.join(", ")));
            song.tracks = std::move(present);
            if (song.tracks.empty()) {
                failed(QStringLiteral("no source stems found on disk"));
                continue;
            }
            const bool has_guide = std::any_of(song.guide_markers.begin(), song.guide_markers.end(),
                                               [](const GuideMarker &m) { return m.type == QLatin1String("guide"); });

            StereoMixConfig config;
            // An absent or empty saved setup falls through to freshly built mixes. A saved one is
            // copied, switched on whatever its stored flag says, and matched to the tracks that
            // are left.
            if (use_saved && song.stereo_mix_config && !song.stereo_mix_config->mixes.empty()) {
                config = *song.stereo_mix_config;
                config.enabled = true;
                sync_config_with_song(config, song, has_guide, routing_ptr);
            } else {
                config.enabled = true;
                if (include_band) config.mixes.push_back(build_band_mix(song, has_guide, routing_ptr));
                if (include_all_in) config.mixes.push_back(build_full_mix(song, has_guide));
            }
            config.format = fmt;
            if (config.enabled_mixes().empty()) {
                failed(QStringLiteral("all mixes disabled in saved setup"));
                continue;
            }

            // The progress callback is not handed on, so batch progress counts songs and not the
            // stems within them.
            const auto written = render_stereo_mixes(processor, song, config,
                                                     QDir(root).filePath(song.folder_name()),
                                                     loaded->padding_ms);
            if (!written) {
                error(written.error());
                continue;
            }
            // A successful call can still return no paths, for instance when every encode failed,
            // and that must count as a failure of the song.
            if (written->isEmpty()) {
                failed(QStringLiteral("no mixes were written"));
                continue;
            }
            out.written << *written;
        } catch (const std::exception &e) {
            error(QString::fromUtf8(e.what()));
        }
    }
    return out;
}

} // namespace qv
