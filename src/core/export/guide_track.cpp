// The guide step of AudioProcessor: spoken cues flattened onto the output
// timeline, and the rebuild of an exported song's guide track.
#include "core/audio/audio_codec.h"
#include "core/export/audio_processor.h"
#include "core/export/export_log.h"
#include "core/export/staging_files.h"
#include "core/export/staging_lock.h"
#include "core/store/state_manager.h"
#include "core/timing/time_stretch.h"
#include "core/util/audio_math.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <cmath>
#include <exception>

namespace qv {

namespace {

// The mix the cues are summed into: the rate and layout cue files come in.
constexpr int GUIDE_RATE = 44100;
constexpr int GUIDE_CHANNELS = 2;
constexpr int GUIDE_WIDTH = 2;

// A marker without a type counts as a spoken cue; one of another type, such as "light", takes no
// part in the guide mix.
bool is_guide_type(const GuideMarker &m) {
    return m.type.isEmpty() || m.type == QLatin1String("guide");
}

// The item describing the guide file that _export_guide_track returns with its step output. The
// duration is in seconds, so 90500 ms is stored as 90.5.
ojson guide_entry(qint64 length_ms) {
    ojson e = ojson::object();
    e["file"] = to_json(GUIDE_TRACK_FILENAME);
    e["role"] = "Click";
    e["bus"] = 0;
    e["original_file"] = "Generated";
    e["duration"] = static_cast<double>(length_ms) / 1000.0;
    e["keep"] = true;
    return e;
}

} // namespace

// Returns where the clip's first sample must go so that the aligned point of the clip falls on the
// marker time. With "end", a marker at 10000 with a duration of 1500 starts at 8500. The result
// can be negative; _build_guide_mix trims such a clip.
double AudioProcessor::_calc_marker_start(const GuideMarker &marker, const AudioSegment &clip) {
    const double t = static_cast<double>(marker.time_ms);
    if (marker.alignment == QLatin1String("end")) return t - static_cast<double>(marker.duration);
    if (marker.alignment != QLatin1String("peak")) return t;
    // The stored peak goes stale when the clip is regenerated: measure it.
    try {
        // An empty clip has no loudest sample to search for, so it starts at the marker time.
        if (clip.empty()) return t;
        const size_t peak = loudest_index(clip.to_float_mono());
        // The peak is a frame index, turned into milliseconds at the clip's own rate: frame 11025
        // at 44100 Hz is 250 ms, so a marker at 10000 starts its clip at 9750.
        return t - static_cast<double>(peak) * 1000.0 / clip.frame_rate();
    } catch (const std::exception &e) {
        qCWarning(lcAudioProcessor, "Error calculating peak offset for %s: %s",
                  qUtf8Printable(marker.file), e.what());
        // When measuring fails, the stored offset is still a better guess than no offset.
        return t - marker.peak_offset_ms;
    }
}

std::vector<GuideMarker> AudioProcessor::_relocate_markers_for_cuts(
    const std::vector<GuideMarker> &markers, const std::vector<SongCut> &cuts, qint64 downbeat_ms) {
    if (cuts.empty()) return markers;
    // Each marker begins with its own time, so those that the relocation does not mention stay
    // where they are. An entry left empty marks a cue to drop.
    std::vector<std::optional<qint64>> times(markers.size());
    for (size_t i = 0; i < markers.size(); ++i) times[i] = markers[i].time_ms;
    for (const auto &[index, time] : relocate_guides_for_cuts(markers, cuts, downbeat_ms))
        times[static_cast<size_t>(index)] = time;
    std::vector<GuideMarker> out;
    out.reserve(markers.size());
    // Dropping happens in this second pass because the relocation refers to markers by their index
    // in the full list; the survivors keep their order.
    for (size_t i = 0; i < markers.size(); ++i) {
        if (!times[i]) continue;
        GuideMarker m = markers[i];
        m.time_ms = *times[i];
        out.push_back(std::move(m));
    }
    return out;
}

// Places each cue on the output timeline and sums them over silence in one go. The flag beside the
// mix tells whether there was a cue with an existing file, which lets the caller tell a song
// without cues from a silent mix.
std::pair<AudioSegment, bool> AudioProcessor::_build_guide_mix(
    const std::vector<GuideMarker> &markers, qint64 total_duration_ms, qint64 pre_roll,
    double tempo_ratio, const std::vector<WarpMarker> &song_markers) const {
    const WarpMap map = song_time_map(song_markers, tempo_ratio);
    const AudioSegment silence =
        AudioSegment::silent(total_duration_ms, GUIDE_RATE, GUIDE_CHANNELS, GUIDE_WIDTH);
    std::vector<AudioLayer> layers;
    QHash<QString, AudioSegment> decoded_clips;  // one decode per cue file
    const auto place = [&](const GuideMarker &marker) -> Result<AudioLayer> {
        auto cached = decoded_clips.constFind(marker.file);
        if (cached == decoded_clips.constEnd()) {
            const auto decoded = decode_audio_file(marker.file);
            if (!decoded) return decoded.failure();
            cached = decoded_clips.insert(marker.file, *decoded);
        }
        // Work on a copy: markers that share a file can need different stretches, so the cached
        // clip must stay as it was decoded.
        AudioSegment clip = *cached;
        // The pre-roll is added before mapping, so the lead-in goes through the same time map as
        // the song. The stretch ratio is then taken at the clip's start and used for the whole
        // clip.
        const double song_time = _calc_marker_start(marker, clip) + static_cast<double>(pre_roll);
        qint64 start = round_half_even_i64(map.map(song_time));
        const double lr = local_ratio(map, song_time);
        // The tolerance spares a clip at practically unchanged speed a needless pass through the
        // stretcher.
        if (std::abs(lr - 1.0) > 1e-6) clip = _stretch_segment(clip, lr, false);
        if (start < 0) {
            clip = clip.pad_start_ms(start);  // drops the head placed before output 0
            start = 0;
        }
        // The clip takes the mix's rate and layout before it is summed, and its position is
        // counted in the mix's frames: 500 ms is frame 22050 at 44100 Hz.
        return AudioLayer{clip.convert_like(silence), silence.ms_to_frames(start)};
    };
    bool has_audio = false;
    for (const GuideMarker &marker : markers) {
        if (!is_guide_type(marker) || marker.file.isEmpty() || !QFileInfo(marker.file).isFile())
            continue;
        // Set before decoding, so a cue whose file exists but cannot be decoded still counts here
        // and is only logged below.
        has_audio = true;
        Result<AudioLayer> layer = fail(QStringLiteral("Unknown error"));
        // An exception becomes an ordinary failure, so one bad cue costs only itself and the
        // others are still mixed.
        try {
            layer = place(marker);
        } catch (const std::exception &e) {
            layer = fail(QString::fromUtf8(e.what()));
        }
        if (layer)
            layers.push_back(std::move(layer.value()));
        else
            qCWarning(lcAudioProcessor, "Error mixing guide marker %s: %s",
                      qUtf8Printable(marker.text.isEmpty() ? QStringLiteral("?") : marker.text),
                      qUtf8Printable(layer.error()));
    }
    return {silence.overlay_layers(layers), has_audio};
}

// Returns nothing when no guide marker has an existing file. It reads the processor's cut context,
// so that must be set for this song before the call.
std::optional<AudioSegment> AudioProcessor::render_guide_mix(const SongModel &song, qint64 pre_roll,
                                                             std::optional<double> tempo_ratio) const {
    const double ratio = tempo_ratio.value_or(_export_tempo_ratio(song));
    const std::vector<WarpMarker> layer = song_layer_markers(song);
    const WarpMap map = song_time_map(layer, ratio);

    // The latest track end in song time, with each track's own stretch applied: an offset of 2000
    // and a duration of 10000 at stretch 1.5 end at 17000.
    qint64 extent = 0;
    for (const auto &t : song.tracks)
        extent = std::max(extent, t.initial_offset_ms +
                                      static_cast<qint64>(std::trunc(
                                          static_cast<double>(t.duration_ms) * t.stretch_ratio)));
    qint64 length = round_half_even_i64(map.map(static_cast<double>(extent + pre_roll)));

    std::vector<GuideMarker> markers = song.guide_markers;
    // _calc_marker_start compares the alignment as exact text, so it is normalized first, on a
    // copy that leaves the song unchanged.
    for (auto &m : markers) m.normalize_alignment();
    if (cut_context_.has_cuts()) {
        markers = _relocate_markers_for_cuts(markers, cut_context_.cuts);
        // The mix shrinks by what the cuts remove; the floor keeps cuts longer than the song from
        // giving a negative length.
        length = std::max<qint64>(0, length - total_removed_ms(cut_context_.cuts));
    }
    auto [mix, has_audio] = _build_guide_mix(markers, length, pre_roll, ratio, layer);
    if (!has_audio) return std::nullopt;
    return mix;
}

Result<StepOutput> AudioProcessor::_export_guide_track(const SongModel &song,
                                                       const QString &staging_dir, qint64 pre_roll) {
    const std::optional<AudioSegment> mix = render_guide_mix(song, pre_roll);
    // A song without usable cues is no error: the step succeeds with empty output and writes no
    // file.
    if (!mix) return StepOutput{};
    const AudioSegment audio = mono_fold(*mix);
    if (Status st = encode_file(audio, QDir(staging_dir).filePath(GUIDE_TRACK_FILENAME)); !st)
        return fail(QStringLiteral("Could not write %1: %2").arg(GUIDE_TRACK_FILENAME, st.error()));
    return StepOutput{{guide_entry(audio.length_ms())}, audio.length_ms()};
}

// False means there was nothing to rebuild from, with the reason logged; a failure is returned
// when the new file cannot be written.
Result<bool> AudioProcessor::regenerate_guide_track(const QString &staging_dir) {
    if (!QFileInfo::exists(StateManager::working_path(staging_dir))) {
        qCWarning(lcAudioProcessor, "No project_state.json found in %s", qUtf8Printable(staging_dir));
        return false;
    }
    QString error;
    const std::optional<LoadedProject> loaded =
        StateManager::load_project_state(staging_dir, false, &error);
    if (!loaded) {
        qCWarning(lcAudioProcessor, "Error reading project state: %s", qUtf8Printable(error));
        return false;
    }
    const SongModel &song = loaded->song;
    if (song.guide_markers.empty()) {
        qCWarning(lcAudioProcessor, "No guide markers found in %s", qUtf8Printable(staging_dir));
        return false;
    }
    // Must come before render_guide_mix, which takes the cuts from the processor and not from the
    // song it is given.
    set_cut_context(_build_cut_context(song, loaded->padding_ms, _export_tempo_ratio(song)));
    const std::optional<AudioSegment> mix = render_guide_mix(song, loaded->padding_ms);
    if (!mix) {
        qCWarning(lcAudioProcessor, "No valid guide audio files found in %s",
                  qUtf8Printable(staging_dir));
        return false;
    }
    const QString path = QDir(staging_dir).filePath(GUIDE_TRACK_FILENAME);
    // Held until the function returns, so the guide file is not replaced while another holder of
    // this lock is using the folder.
    const StagingFolderLock lock(staging_dir);
    if (Status st = encode_file(mono_fold(*mix), path); !st) return st.failure();
    qCInfo(lcAudioProcessor, "Rebuilt guide track: %s", qUtf8Printable(path));
    return true;
}

} // namespace qv
