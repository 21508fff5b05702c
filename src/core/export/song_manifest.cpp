// The manifest step of AudioProcessor: "song_manifest.json", the description
// every later export reads, written last so that its presence means the
// render finished.
#include "core/export/audio_processor.h"
#include "core/export/export_log.h"
#include "core/export/staging_files.h"
#include "core/midi/song_midi_events.h"
#include "core/util/atomic_file.h"

#include <QDir>
#include <QFileInfo>

namespace qv {

// Builds the text from the bottom up: the timed lyrics first, then the MIDI tag lines placed above
// them, then the rig's load tag above everything. Each part may be absent, and the result is empty
// when all are.
QString AudioProcessor::_manifest_lyrics(const SongModel &song, qint64 pre_roll, int pc) const {
    QString text;
    if (song.synced_lyrics && !song.synced_lyrics->lines.empty()) {
        const qint64 vocal_offset = song.vocal_offset_ms();
        // Lyrics move with the audio: a pre-roll of 2000 ms and a vocal offset of 150 ms give 2150
        // ms.
        const qint64 offset = pre_roll + vocal_offset;
        qCInfo(lcAudioProcessor, "LyricExport offset: padding=%lldms + vocal=%lldms = %lldms",
               static_cast<long long>(pre_roll), static_cast<long long>(vocal_offset),
               static_cast<long long>(offset));
        text = song.synced_lyrics->to_lrc_string(static_cast<double>(offset));
    }

    if (!song.midi_commands.empty()) {
        const WarpMap map = song_time_map(song_layer_markers(song), _export_tempo_ratio(song));
        const std::vector<SongCut> cuts = cut_context_.cuts;
        MsMap time_map;
        // Left unset for an identity map. The lambdas capture the map and the cuts by value, so
        // they do not depend on these locals.
        if (!map.is_identity()) time_map = [map](double t) { return map.map(t); };
        const MsMap cut_map = [cuts](double t) {
            return static_cast<double>(source_to_edited_ms(static_cast<qint64>(t), cuts));
        };
        // Both bounds are exclusive: for a cut from 1000 to 2000 ms, 1500 is inside, while 1000
        // and 2000 are not.
        const MsPredicate inside_cut = [cuts](double t) {
            for (const auto &c : cuts)
                if (static_cast<double>(c.start_ms) < t && t < static_cast<double>(c.end_ms))
                    return true;
            return false;
        };
        const QStringList lines =
            export_tag_lines(song.midi_commands, time_map, pre_roll, cut_map, inside_cut);
        if (!lines.isEmpty())
            text = lines.join(QLatin1Char('\n')) + (text.isEmpty() ? QString() : "\n" + text);
    }

    if (feature_enabled("pedals")) {
        const std::optional<AnyRig> rig = _resolve_song_rig(pc);
        if (rig && _rig_switch_on_load()) {
            // Only the Rig alternative can supply a device ID; any other kind of rig, or a blank
            // ID, uses the "headrush" profile.
            const Rig *lib = std::get_if<Rig>(&*rig);
            const auto profile = get_device_profile(
                lib && !lib->device_id.isEmpty() ? lib->device_id : QStringLiteral("headrush"));
            const QString tag = lyric_load_tag(rig, pc, profile.get(), _midi_channel());
            // Compares whole lines, so a load tag already present in the text is not added a
            // second time.
            if (!text.split(QLatin1Char('\n')).contains(tag))
                text = text.isEmpty() ? tag : tag + "\n" + text;
        }
    }
    return text;
}

// Must run after the other files are in the staging folder, because the lighting section is filled
// from what exists there.
Status AudioProcessor::_write_manifest(const SongModel &song, const QString &staging_dir,
                                       const std::vector<ojson> &tracks, qint64 song_length_ms,
                                       qint64 pre_roll, int pc) const {
    const QDir dir(staging_dir);
    ojson m = ojson::object();
    m["id"] = to_json(song.id);
    m["title"] = to_json(song.title);
    m["artist"] = to_json(song.artist);
    m["bpm"] = bpm_to_json(song.bpm);
    m["midi_pc"] = pc;
    // Seconds with a fraction: 215500 ms is written as 215.5.
    m["duration"] = static_cast<double>(song_length_ms) / 1000.0;
    m["tracks"] = ojson(tracks);
    m["lyrics"] = to_json(_manifest_lyrics(song, pre_roll, pc));
    if (!song.st4_details.is_default()) m["st4_details"] = song.st4_details.to_dict();
    ojson lighting = ojson::object();
    // Only files found on disk are listed, by bare name, and the "lighting" key is left out when
    // there are none.
    const std::pair<const char *, QString> lighting_files[] = {
        {"midi", LIGHTING_MIDI_FILENAME}, {"qxw", QXW_FILENAME}, {"videocues", VIDEO_CUES_FILENAME}};
    for (const auto &[key, file] : lighting_files)
        if (QFileInfo::exists(dir.filePath(file))) lighting[key] = to_json(file);
    if (!lighting.empty()) m["lighting"] = std::move(lighting);
    if (song.sanitized_info) m["sanitized_info"] = *song.sanitized_info;

    AtomicWriteOptions options;
    options.keep_bak = false;  // a ".bak" beside it would ship in every package
    const Status written =
        write_file_atomic(dir.filePath(SONG_MANIFEST_FILENAME), dump_json_bytes(m, 2), options);
    if (!written)
        return fail(QStringLiteral("Could not write %1: %2").arg(SONG_MANIFEST_FILENAME, written.error()));
    return {};
}

} // namespace qv
