// The MIDI step of AudioProcessor: the song's device MIDI as "midi_track.mid",
// with the rig settings it reads from the rig database.
#include "core/export/audio_processor.h"
#include "core/export/export_log.h"
#include "core/export/staging_files.h"
#include "core/midi/midi_generator.h"
#include "core/midi/rig_database.h"
#include "core/midi/song_midi_events.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace qv {

namespace {

// Only a library Rig with a device_id picks its own profile. No rig, the other kind of rig, or an
// empty device_id all fall back to "headrush".
std::shared_ptr<const MidiDeviceProfile> profile_for(const std::optional<AnyRig> &rig) {
    const Rig *lib = rig ? std::get_if<Rig>(&*rig) : nullptr;
    const QString device = lib && !lib->device_id.isEmpty() ? lib->device_id : QStringLiteral("headrush");
    return get_device_profile(device);
}

} // namespace

// The song's program number counts from 0 and the stored rig numbers from 1, so pc 4 looks up
// number 5. Board rigs are searched first and win over a library rig of the same number. A
// database error is logged and then reads as "no rig", so it does not stop the export.
std::optional<AnyRig> AudioProcessor::_resolve_song_rig(int pc) {
    const int board_number = pc + 1;
    const auto failed = [](const QString &error) {
        qCDebug(lcAudioProcessor, "rig resolve failed: %s", qUtf8Printable(error));
        return std::nullopt;
    };
    const RigDatabase db;
    if (!db.init_status()) return failed(db.init_status().error());
    const auto boards = db.load_board_rigs();
    if (!boards) return failed(boards.error());
    for (const BoardRig &b : *boards)
        if (b.program_number == board_number) return AnyRig(b);
    // An empty library ends the search here without a log line, since it is not an error.
    const auto has = db.has_rigs();
    if (!has) return failed(has.error());
    if (!*has) return std::nullopt;
    const auto rig = db.get_rig(board_number);
    if (!rig) return failed(rig.error());
    if (!*rig) return std::nullopt;
    return AnyRig(**rig);
}

// Only the exact text "0" turns the switch off; a failed read or a missing value counts as on.
bool AudioProcessor::_rig_switch_on_load() {
    const auto value = RigDatabase().get_meta(QStringLiteral("midi_rig_switch_on_load"),
                                              QStringLiteral("1"));
    if (!value || !*value) return true;
    return **value != QLatin1String("0");
}

// The setting counts channels from 1 and the result counts from 0: "7" gives 6, "0" is clamped to
// 0 and "20" to 15. A failed read or text that is no number gives the default index.
int AudioProcessor::_midi_channel() {
    const auto value = RigDatabase().get_meta(QStringLiteral("midi_channel"), QStringLiteral("7"));
    if (!value || !*value) return DEFAULT_MIDI_CHANNEL_INDEX;
    bool ok = false;
    const int channel = (*value)->trimmed().toInt(&ok);
    if (!ok) return DEFAULT_MIDI_CHANNEL_INDEX;
    return std::clamp(channel - 1, 0, 15);
}

Result<std::pair<std::vector<ojson>, int>> AudioProcessor::_export_midi_track(
    const SongModel &song, const QString &staging_dir, qint64 pre_roll) {
    const int bpm = song.bpm > 0 ? song.bpm : 120;
    const WarpMap map = song_time_map(song_layer_markers(song), _export_tempo_ratio(song));
    const int pc = song.midi_pc;
    const bool pedals = feature_enabled("pedals");

    const std::optional<AnyRig> rig = _resolve_song_rig(pc);
    const auto profile = profile_for(rig);

    std::vector<GuideMarker> markers = song.guide_markers;
    // Cuts move the markers before they become dicts, so the events are built from the relocated
    // positions.
    if (cut_context_.has_cuts()) markers = _relocate_markers_for_cuts(markers, cut_context_.cuts);
    std::vector<ojson> dicts = marker_dicts(markers);
    if (!pedals)
        dicts = strip_marker_types(dicts, {QStringLiteral("pedal"), QStringLiteral("scene"),
                                           QStringLiteral("footswitch")});

    MidiBuildOptions options;
    options.markers = std::move(dicts);
    if (!map.is_identity()) options.time_map = [map](double t) { return map.map(t); };
    options.negative_padding_ms = static_cast<double>(pre_roll);
    options.channel = _midi_channel();
    // With the rig selected by a load tag in the lyrics, a program change in
    // the track would switch it a second time.
    const bool switch_on_load = pedals && rig && _rig_switch_on_load();
    options.include_program = !switch_on_load;
    if (pedals) {
        RigMidiSetup setup = rig_midi_context(rig);
        options.scenes = std::move(setup.scenes);
        options.baseline_states = std::move(setup.baseline);
        options.footswitches = std::move(setup.footswitches);
    }
    // The profile is passed as a bare pointer; the shared pointer above keeps it alive for the
    // call.
    const std::vector<MidiEvent> events = build_midi_events(song, rig, profile.get(), options);

    MidiGenerator midi;
    for (const MidiEvent &e : events) {
        // Ticks depend on the tempo, so write_file below must get this same bpm, including the
        // fallback of 120 for a song without one.
        const int64_t tick = ms_to_ticks(e.abs_ms, bpm);
        // Every kind other than "pc" is written as a control change, with 0 where the event has no
        // second data value.
        const bool added = e.kind == QLatin1String("pc")
                               ? midi.add_program_change(tick, e.channel, e.data1)
                               : midi.add_cc(tick, e.channel, e.data1, e.data2.value_or(0));
        if (!added)
            qCWarning(lcAudioProcessor, "MIDI event out of range skipped: %s", qUtf8Printable(e.note));
    }
    const QString path = QDir(staging_dir).filePath(MIDI_TRACK_FILENAME);
    QString error;
    if (!midi.write_file(path, bpm, &error))
        return fail(QStringLiteral("Could not write %1: %2").arg(MIDI_TRACK_FILENAME, error));

    std::vector<ojson> entries;
    // The entry is listed only if the file is really there, so the list can come back empty
    // although nothing failed.
    if (QFileInfo::exists(path)) {
        ojson e = ojson::object();
        e["file"] = to_json(MIDI_TRACK_FILENAME);
        e["role"] = "Midi";
        e["bus"] = 0;
        e["original_file"] = "Generated";
        e["duration"] = 0;
        entries.push_back(std::move(e));
    }
    // The program number is returned as the song holds it, counting from 0, whether or not a rig
    // was found.
    return std::make_pair(std::move(entries), pc);
}

} // namespace qv
