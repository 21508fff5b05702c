// The lighting step of AudioProcessor: light markers compiled into cues on
// the output timeline, written as "lighting_cues.mid", "final.qxw" and
// "videocues.json".
#include "core/export/audio_processor.h"
#include "core/export/export_log.h"
#include "core/export/export_settings.h"
#include "core/export/qxw_generator.h"
#include "core/export/staging_files.h"
#include "core/export/video_cues_generator.h"
#include "core/midi/midi_generator.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <exception>

namespace qv {

// Turns light markers into cues in output time. Cuts are applied to the markers first, then the
// pre-roll is added, then the time map is applied; _export_lighting relies on the result being
// sorted by start.
std::vector<LightingCue> AudioProcessor::_compile_light_cues(const SongModel &song,
                                                             qint64 pre_roll) const {
    const WarpMap map = song_time_map(song_layer_markers(song), _export_tempo_ratio(song));
    std::vector<GuideMarker> markers = song.guide_markers;
    if (cut_context_.has_cuts()) markers = _relocate_markers_for_cuts(markers, cut_context_.cuts);

    std::vector<LightingCue> cues;
    for (const GuideMarker &m : markers) {
        // A light marker without a function id has nothing to trigger and is passed over.
        if (m.type != QLatin1String("light") || !m.qlc_function_id) continue;
        const double song_time = static_cast<double>(m.time_ms + pre_roll);
        const double lr = local_ratio(map, song_time);
        // Lengths are scaled by the ratio at the cue's start, one ratio for the whole cue: at 1.25
        // a fade of 2000 ms becomes 2500.
        const auto scaled = [lr](qint64 ms) {
            return round_half_even_i64(static_cast<double>(ms) * lr);
        };
        LightingCue cue;
        // A cue that maps to before the output begins fires at 0; its duration is not shortened.
        cue.start_time_ms = std::max<qint64>(0, round_half_even_i64(map.map(song_time)));
        cue.duration_ms = scaled(m.duration);
        cue.qlc_function_id = *m.qlc_function_id;
        cue.qlc_function_name = m.qlc_function_name;
        cue.fade_in_ms = scaled(m.fade_in_ms);
        cue.fade_out_ms = scaled(m.fade_out_ms);
        if (!m.video_file.isEmpty()) cue.video_file = m.video_file;
        cue.crossfade_with_previous = m.crossfade_duration_ms > 0;
        cue.crossfade_duration_ms = scaled(m.crossfade_duration_ms);
        cues.push_back(std::move(cue));
    }
    // Stable, so cues that start at the same millisecond keep the order of their markers.
    std::stable_sort(cues.begin(), cues.end(), [](const LightingCue &a, const LightingCue &b) {
        return a.start_time_ms < b.start_time_ms;
    });
    return cues;
}

// Returns the names of the files actually written. The MIDI file is required, so failing to write
// it fails the step; the workspace and the video cues are extras whose failures are only logged.
Result<QStringList> AudioProcessor::_export_lighting(const SongModel &song,
                                                     const QString &staging_dir, qint64 pre_roll) {
    const bool fades = qlc_enable_fades_setting();
    const QString template_path = qlc_template_path_setting();
    // A song without a positive tempo falls back to 120. Event times in a MIDI file depend on its
    // tempo, so the cue calls and write_file below must be given the same value.
    const int bpm = song.bpm > 0 ? song.bpm : 120;
    const std::vector<LightingCue> cues = _compile_light_cues(song, pre_roll);
    if (cues.empty()) return QStringList{};

    const QDir dir(staging_dir);
    QStringList written;
    MidiGenerator midi;
    for (const LightingCue &cue : cues) {
        // Wraps the id into the MIDI program range 0 to 127: 130 becomes 2. The remainder of a
        // negative number is negative in C++, so 128 is added before the second remainder, which
        // turns -1 into 127.
        const int program = static_cast<int>(((cue.qlc_function_id % 128) + 128) % 128);
        midi.add_light_cue(static_cast<double>(cue.start_time_ms), program, bpm, 15);
        if (cue.crossfade_with_previous)
            midi.add_crossfade_markers(static_cast<double>(cue.start_time_ms),
                                       static_cast<double>(cue.crossfade_duration_ms), bpm, 15, 10);
    }
    const QString midi_path = dir.filePath(LIGHTING_MIDI_FILENAME);
    QString error;
    if (!midi.write_file(midi_path, bpm, &error))
        return fail(QStringLiteral("Could not write %1: %2").arg(LIGHTING_MIDI_FILENAME, error));
    qCInfo(lcAudioProcessor, "Wrote lighting MIDI: %s", qUtf8Printable(midi_path));
    written << LIGHTING_MIDI_FILENAME;

    // The template is optional: without an existing file the workspace is skipped and the step
    // still succeeds.
    if (!template_path.isEmpty() && QFileInfo(template_path).isFile()) {
        // A lambda, so that each stage can return its own error early without leaving the whole
        // step.
        const auto workspace = [&]() -> Status {
            auto generator = QXWGenerator::load(template_path);
            if (!generator) return generator.failure();
            auto show = generator->create_show(song.title + QStringLiteral("_Lighting"), cues, fades);
            if (!show) return show.failure();
            if (Status st = generator->add_show_to_template(*show); !st) return st;
            return generator->save(dir.filePath(QXW_FILENAME));
        };
        Status st = fail(QStringLiteral("Unknown error"));
        // An exception is turned into a failed status, so the MIDI file already written is still
        // reported.
        try {
            st = workspace();
        } catch (const std::exception &e) {
            st = fail(QString::fromUtf8(e.what()));
        }
        if (st)
            written << QXW_FILENAME;
        else
            qCWarning(lcAudioProcessor, "QXW generation failed: %s", qUtf8Printable(st.error()));
    }

    // The video file is written only if at least one cue names a video, so a show with lights
    // alone gets none.
    const bool any_video = std::any_of(cues.begin(), cues.end(), [](const LightingCue &c) {
        return c.video_file && !c.video_file->isEmpty();
    });
    if (any_video) {
        if (Status st = VideoCuesGenerator(cues).save(dir.filePath(VIDEO_CUES_FILENAME)); st)
            written << VIDEO_CUES_FILENAME;
        else
            qCWarning(lcAudioProcessor, "videocues.json generation failed: %s",
                      qUtf8Printable(st.error()));
    }
    return written;
}

} // namespace qv
