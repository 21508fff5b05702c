#pragma once
// Turns a song into the one ordered list of timed MIDI messages that both the
// exported MIDI track and the live output play: the rig program change,
// block toggles, scenes and footswitch presses, and device markers rendered
// through a device profile or as raw messages, with glides.
#include "core/midi/midi_event.h"
#include "core/midi/rig.h"
#include "core/midi/rig_database.h"
#include "core/model/guide_marker.h"
#include "core/model/midi_command_tag.h"
#include "core/model/song_model.h"
#include "core/util/json.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// What the builder needs of a song; markers in their dictionary form.
struct MidiSongInput {
    int midi_pc = 0;  // the song's own 0-based program change
    std::vector<ojson> guide_markers;
};

// Marker records in their dictionary form.
std::vector<ojson> marker_dicts(const std::vector<GuideMarker> &markers);
// The builder's view of a song.
MidiSongInput midi_song_input(const SongModel &song);

struct MidiBuildOptions {
    std::optional<std::vector<ojson>> markers;  // used instead of the song's (empty counts)
    MsMap time_map;                              // song ms -> output ms; identity when empty
    double negative_padding_ms = 0.0;            // pre-roll added before mapping
    bool include_program = true;
    std::optional<int> channel;  // 0-based; overrides resolve_channel
    double rearm_gap_ms = BLOCK_TOGGLE_REARM_MS;
    std::vector<Scene> scenes;
    std::map<int, bool> baseline_states;
    std::vector<FootswitchAssign> footswitches;
    double fs_press_ms = FOOTSWITCH_PRESS_MS;
};

std::vector<MidiEvent> build_midi_events(const MidiSongInput &song,
                                         const std::optional<AnyRig> &rig,
                                         const MidiDeviceProfile *profile,
                                         const MidiBuildOptions &options = {});
std::vector<MidiEvent> build_midi_events(const SongModel &song, const std::optional<AnyRig> &rig,
                                         const MidiDeviceProfile *profile,
                                         const MidiBuildOptions &options = {});

// A marker as a list of one-command markers.
std::vector<ojson> expand_marker_commands(const ojson &marker);
// The markers without every command of the given types.
std::vector<ojson> strip_marker_types(const std::vector<ojson> &markers,
                                      const QStringList &drop_types);

// 0-based channel of a rig.
int resolve_channel(const std::optional<AnyRig> &rig, const MidiDeviceProfile *profile);

// Scenes, baseline and footswitches of a board rig from the rig database at
// its default place, in one read; empty for library rigs and on any failure.
// The two narrower forms are views of it.
RigMidiSetup rig_midi_context(const std::optional<AnyRig> &rig);
std::pair<std::vector<Scene>, std::map<int, bool>> scene_context(const std::optional<AnyRig> &rig);
std::vector<FootswitchAssign> footswitch_context(const std::optional<AnyRig> &rig);

// The load tag that selects the rig when the song loads, e.g. "[midi: PC12@7]".
QString lyric_load_tag(const std::optional<AnyRig> &rig, int song_pc,
                       const MidiDeviceProfile *profile = nullptr,
                       std::optional<int> channel = std::nullopt);

// Tag bridge. A command kind outside the eight fails with an error and sets
// `unknown_kind`; an invalid command of a known kind fails with its problems.
std::optional<MidiEvent> command_to_event(const MidiCommand &command, double abs_ms = 0.0,
                                          const QString &note = {}, QString *error = nullptr,
                                          bool *unknown_kind = nullptr);

// The events in time order, or the error of a command of an unknown kind.
Result<std::vector<MidiEvent>> tags_to_events(const std::vector<MidiCommandTag> &tags, const QString &trigger,
                                const MsMap &time_map = {}, double negative_padding_ms = 0.0);

} // namespace qv
