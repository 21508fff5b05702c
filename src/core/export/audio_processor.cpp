/*
 * Renders a song into its staging folder and provides the timing, pitch, encoding and caching
 * helpers that this needs. process_song drives the render in a fixed order: lock the folder,
 * remove the old manifest, set the cut context, write guide, MIDI, stems and lighting, clear out
 * stale files, and write the new manifest last. Stereo mixes follow once the lock is released, and
 * their failure does not undo the render. A processor made for previews has no project manager and
 * cannot export, but keeps a cache of transformed audio.
 */
#include "core/export/audio_processor.h"

#include "core/audio/audio_codec.h"
#include "core/export/export_log.h"
#include "core/export/staging_files.h"
#include "core/export/staging_lock.h"
#include "core/export/stereo_mix_renderer.h"
#include "core/model/stereo_mix_defaults.h"
#include "core/plugins/plugin_manager.h"
#include "core/timing/tempo_normalization_fit.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>

Q_LOGGING_CATEGORY(lcAudioProcessor, "audio_processor")

namespace qv {

// Results of content_transform by key. Nothing is evicted: entries, with both their buffers, stay
// until clear_content_cache or the end of the processor. The mutex guards the map.
struct AudioProcessor::ContentCache {
    struct Entry {
        AudioSegment source;  // keeps the source buffer alive, so its address stays unique
        AudioSegment result;
    };
    mutable std::mutex mutex;
    std::map<std::string, Entry> entries;
};

namespace {

// 1.0 for a missing, zero or non-finite ratio.
double usable_ratio(double ratio) { return std::isfinite(ratio) && ratio != 0.0 ? ratio : 1.0; }

} // namespace

// The song's warp markers combined with its tempo normalization, for one track when an id is
// given. _build_cut_context asks without an id, so its time map is that of the song as a whole.
std::vector<WarpMarker> song_layer_markers(const SongModel &song,
                                           const std::optional<QString> &track_id) {
    return effective_song_markers(song.song_warp_markers, song.tempo_norm, track_id);
}

// Settings are taken once, here. A change made by the user afterwards does not reach an existing
// processor.
AudioProcessor::AudioProcessor(ProjectManager project_manager)
    : AudioProcessor(std::move(project_manager), ExportSettings::from_settings()) {}

// The feature check is held as a function, so it can be replaced without touching the global
// feature state.
AudioProcessor::AudioProcessor(ProjectManager project_manager, ExportSettings settings)
    : pm_(std::move(project_manager)), settings_(std::move(settings)),
      feature_enabled_([](const std::string &id) { return is_feature_enabled(id); }) {}

// The constructor needs a project manager, so an empty one is passed and dropped at once; its
// absence is what makes process_song refuse. Export settings are the defaults, not the user's.
// This is where the content cache gets created.
AudioProcessor AudioProcessor::for_preview() {
    AudioProcessor p(ProjectManager(QString()), ExportSettings{});
    p.pm_.reset();
    p.cache_ = std::make_unique<ContentCache>();
    return p;
}

// Defined here because destroying or replacing cache_ needs the complete ContentCache type, which
// the header does not have.
AudioProcessor::AudioProcessor(AudioProcessor &&) noexcept = default;
AudioProcessor &AudioProcessor::operator=(AudioProcessor &&) noexcept = default;
AudioProcessor::~AudioProcessor() = default;

// With no check function set, a feature counts as off.
bool AudioProcessor::feature_enabled(const char *feature) const {
    return feature_enabled_ && feature_enabled_(feature);
}

// ---- bake gate and cut context ---------------------------------------------

double AudioProcessor::_export_tempo_ratio(const SongModel &song) {
    // Speed changes reach exported audio only when the performance is baked in; otherwise the
    // ratio is a neutral 1.
    return song.st4_details.bake_performance ? usable_ratio(song.tempo_ratio) : 1.0;
}

// Semitones by which the track is shifted, or 0 when its role or its own override says that it
// does not follow the song's transposition. Tune is in hundredths of a semitone: pitch 2 with tune
// -30 gives 1.7.
double AudioProcessor::_performance_pitch_semitones(const SongModel &song, const TrackModel &track) {
    const St4SongDetails &details = song.st4_details;
    const St4TrackOverride *o = details.tracks.find(track.filename);
    const bool follows = resolved_transpose(role_value(track.role),
                                            o ? std::optional<St4TrackOverride>(*o) : std::nullopt);
    if (!follows) return 0.0;
    return details.pitch + details.tune / 100.0;
}

// The same bake setting gates pitch and tempo, so an export carries both changes or neither.
double AudioProcessor::_export_pitch_semitones(const SongModel &song, const TrackModel &track) {
    return song.st4_details.bake_performance ? _performance_pitch_semitones(song, track) : 0.0;
}

// Gathers the song's cuts, fades and time map for rendering. Without a `tempo_ratio` the song's
// own ratio is used even if it is not baked in, so an export has to pass _export_tempo_ratio, as
// process_song does.
CutContext AudioProcessor::_build_cut_context(const SongModel &song, qint64 pre_roll,
                                              std::optional<double> tempo_ratio) const {
    CutContext c;
    c.cuts = normalize_cuts(song.song_cuts);
    c.crossfade_ms = song.crossfade_ms;
    c.fade_in_ms = song.cut_fade_in_ms;
    c.fade_out_ms = song.cut_fade_out_ms;
    c.neg_padding_ms = pre_roll;
    const double ratio = usable_ratio(tempo_ratio.value_or(song.tempo_ratio));
    const WarpMap map = song_time_map(song_layer_markers(song), ratio);
    // An identity map leaves time_map unset. Otherwise the function holds its own copy of the map
    // and may outlive this call. It adds the pre-roll before the lookup: with a pre-roll of 500,
    // time 1500 is looked up at 2000.
    if (!map.is_identity()) {
        c.time_map = [map, pre_roll](double t) {
            return round_half_even(map.map(t + static_cast<double>(pre_roll)));
        };
    }
    return c;
}

// ---- files -------------------------------------------------------------------

qint64 AudioProcessor::get_audio_duration(const QString &filepath) {
    // Decodes the whole file to measure it, which is slow for long audio. A file that cannot be
    // read gives 0, the same as an empty one, and leaves a warning in the log.
    const auto decoded = decode_audio_file(filepath);
    if (!decoded) {
        qCWarning(lcAudioProcessor, "Error reading audio file %s: %s", qUtf8Printable(filepath),
                  qUtf8Printable(decoded.error()));
        return 0;
    }
    return decoded->length_ms();
}

AudioSegment AudioProcessor::mono_fold(const AudioSegment &audio) const {
    return settings_.export_mono ? audio.set_channels(1) : audio;
}

Status AudioProcessor::encode_file(const AudioSegment &audio, const QString &path) const {
    // A text the encoder would reject or misread never reaches it.
    const auto kbps = plausible_bitrate_kbps(settings_.export_bitrate);
    if (!kbps)
        return fail(QStringLiteral("The MP3 bitrate \"%1\" in Settings is not a bitrate from 8k to 512k. "
                                   "Choose one in Settings \u2192 General and export again.")
                        .arg(settings_.export_bitrate));
    // The format is MP3 whatever the extension of `path`. The bitrate text is rebuilt from the
    // parsed number, so 192 is passed on as "192k".
    EncodeOptions options;
    options.format = AudioFileFormat::Mp3;
    options.bitrate = QStringLiteral("%1k").arg(*kbps);
    return encode_audio_file(audio, path, options);
}

// ---- content cache -----------------------------------------------------------

AudioSegment AudioProcessor::content_transform(const AudioSegment &source, const TrackModel &track,
                                               const std::string &stage_key,
                                               const std::function<AudioSegment()> &compute) const {
    // Without a cache the work is simply done. With one, the key is made of the source buffer's
    // address and format, the track's double-time and extra-bar settings, and stage_key. Whatever
    // else affects `compute` must be part of stage_key, or a result made under other settings
    // would be returned.
    if (!cache_) return compute();
    std::string key = QStringLiteral("%1:%2:%3:%4:%5|")
                          .arg(reinterpret_cast<quintptr>(source.raw_data()))
                          .arg(source.byte_size())
                          .arg(source.frame_rate())
                          .arg(source.channels())
                          .arg(source.sample_width())
                          .toStdString();
    // An absent extra bar and an empty one share the mark "eb-|". Two bars of 2000 ms after no
    // silence give "eb2,2000,0|".
    key += track.double_time ? "dt1|" : "dt0|";
    if (track.extra_bar && !track.extra_bar->is_empty())
        key += QStringLiteral("eb%1,%2,%3|")
                   .arg(track.extra_bar->count)
                   .arg(track.extra_bar->bar_duration_ms)
                   .arg(track.extra_bar->initial_silence_ms)
                   .toStdString();
    else
        key += "eb-|";
    key += stage_key;
    {
        std::lock_guard lock(cache_->mutex);
        const auto it = cache_->entries.find(key);
        if (it != cache_->entries.end()) return it->second.result;
    }
    // Runs without the lock, so slow work does not hold up other threads. Two threads that miss
    // the same key may both compute it, and the later one overwrites the entry.
    AudioSegment result = compute();
    std::lock_guard lock(cache_->mutex);
    cache_->entries[key] = ContentCache::Entry{source, result};
    return result;
}

// Also releases the source buffers that the entries kept alive.
void AudioProcessor::clear_content_cache() {
    if (!cache_) return;
    std::lock_guard lock(cache_->mutex);
    cache_->entries.clear();
}

size_t AudioProcessor::content_cache_size() const {
    if (!cache_) return 0;
    std::lock_guard lock(cache_->mutex);
    return cache_->entries.size();
}

// ---- the render --------------------------------------------------------------

namespace {

bool has_light_markers(const SongModel &song) {
    for (const auto &m : song.guide_markers)
        if (m.type == QLatin1String("light")) return true;
    return false;
}

// Without the old manifest the folder does not count as exported until this
// render writes a new one, so a stopped render never leaves new stems
// described by an old manifest. The export fingerprint goes too: it
// describes the render this one replaces, and an export that found it would
// take this render's files for that one's.
Status remove_old_manifest(const QString &staging_dir) {
    // A file that is not there is no error, so a first render passes. One that cannot be removed
    // stops the render before it has written anything.
    for (const QString &name : {SONG_MANIFEST_FILENAME, EXPORT_RENDER_FILENAME}) {
        const QString path = QDir(staging_dir).filePath(name);
        if (QFileInfo::exists(path) && !QFile::remove(path))
            return fail(QStringLiteral("Could not remove the previous %1 in %2").arg(name, staging_dir));
    }
    return {};
}

} // namespace

// Failures from the staging steps are returned at once, and the folder then has no manifest.
Status AudioProcessor::process_song(SongModel &song, qint64 pre_roll,
                                    const RenderProgress &progress) {
    if (!pm_) return fail(QStringLiteral("A preview processor cannot export songs"));
    skipped_stems_ = 0;
    try {
        // Lighting needs both the feature and at least one light marker. The outcome is kept, so
        // the step count and the later branch agree.
        const bool light = feature_enabled("qlc") && has_light_markers(song);
        const bool mixes = song.stereo_mix_config && song.stereo_mix_config->enabled &&
                           !song.stereo_mix_config->enabled_mixes().empty();
        // The fixed three are guide, MIDI and manifest. Eight tracks with lighting and mixes make
        // 3 + 8 + 1 + 1 = 13. A new report call needs its place in this sum, or the progress would
        // run past the total.
        const int total = 3 + static_cast<int>(song.tracks.size()) + (light ? 1 : 0) + (mixes ? 1 : 0);
        int step = 0;
        const auto report = [&](const QString &item, const QString &status) {
            ++step;
            if (progress) progress(step, total, item, status);
        };

        QString error;
        const std::optional<QString> staging = pm_->create_song_staging(song, &error);
        if (!staging)
            return fail(error.isEmpty() ? QStringLiteral("Could not create the staging folder") : error);
        {
            // The inner scope sets how long the folder is locked: from before the first change to
            // after the manifest is written. The mixes run outside it.
            const StagingFolderLock lock(*staging);
            if (Status st = remove_old_manifest(*staging); !st) return st;

            const double ratio = _export_tempo_ratio(song);
            // Set before the exports that follow and from the baked ratio, so the cuts line up
            // with the tempo of the exported audio and not with a playback-only tempo.
            set_cut_context(_build_cut_context(song, pre_roll, ratio));

            report(QStringLiteral("Guide Track"), QStringLiteral("Generating guide audio..."));
            auto guide = _export_guide_track(song, *staging, pre_roll);
            if (!guide) return guide.failure();

            report(QStringLiteral("MIDI Track"), QStringLiteral("Generating MIDI data..."));
            auto midi = _export_midi_track(song, *staging, pre_roll);
            if (!midi) return midi.failure();
            const int pc = midi->second;

            // The callback adds one step for each item reported, for which the total allows one
            // per track.
            auto stems = _export_stems(song, *staging, pre_roll, [&](const QString &item) {
                report(item, QStringLiteral("Processing audio..."));
            });
            if (!stems) return stems.failure();

            QStringList lighting_files;
            if (light) {
                report(QStringLiteral("Lighting"), QStringLiteral("Generating QLC+ lighting data..."));
                auto written = _export_lighting(song, *staging, pre_roll);
                if (!written) return written.failure();
                lighting_files = *written;
            }

            report(QStringLiteral("Manifest"), QStringLiteral("Writing song manifest..."));
            std::vector<ojson> tracks = guide->entries;
            tracks.insert(tracks.end(), midi->first.begin(), midi->first.end());
            tracks.insert(tracks.end(), stems->entries.begin(), stems->entries.end());

            // Lists what this render wrote: the lighting files and the "file" of each track entry.
            // Files missing from it can be taken for leftovers, so a new kind of output has to be
            // added here.
            QSet<QString> produced(lighting_files.begin(), lighting_files.end());
            for (const auto &t : tracks) produced.insert(json_str(t, "file"));
            QStringList sources;
            for (const auto &t : song.tracks) sources << t.filepath;
            auto removed = remove_stale_render_files(*staging, produced, sources);
            if (!removed) return removed.failure();

            // The longer of guide and stems counts: 180000 ms of guide with 184500 ms of stems
            // gives 184500.
            const qint64 length = std::max(guide->length_ms, stems->length_ms);
            // Comes after everything else in the folder, as the manifest is what marks it as
            // exported.
            if (Status st = _write_manifest(song, *staging, tracks, length, pre_roll, pc); !st)
                return st;
        }

        if (mixes) {
            report(QStringLiteral("Stereo Mixes"), QStringLiteral("Rendering stereo mixes..."));
            const StereoMixConfig &config = *song.stereo_mix_config;
            const QString out_dir = !config.output_folder.isEmpty()
                                        ? config.output_folder
                                        : default_output_folder(pm_->exports_path, song);
            // The staging folder is complete by now: a failing mix is only logged.
            Result<QStringList> written = fail(QStringLiteral("Unknown error"));
            // Has its own handler because the outer one would report the finished render as
            // failed.
            try {
                // A renderer set on the processor takes the place of the built-in one.
                written = mix_renderer_ ? mix_renderer_(*this, song, config, out_dir, pre_roll)
                                        : render_stereo_mixes(*this, song, config, out_dir, pre_roll);
            } catch (const std::exception &e) {
                written = fail(QString::fromUtf8(e.what()));
            }
            if (written)
                qCInfo(lcAudioProcessor, "Exported %d stereo mix(es) to %s",
                       static_cast<int>(written->size()), qUtf8Printable(out_dir));
            else
                qCWarning(lcAudioProcessor, "Stereo mix export failed: %s",
                          qUtf8Printable(written.error()));
        }
        return {};
    } catch (const std::exception &e) {
        // Turns exceptions from any step into an ordinary failure, so callers have just the Status
        // to check.
        return fail(QStringLiteral("Render failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace qv
