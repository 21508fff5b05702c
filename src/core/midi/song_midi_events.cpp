/*
 * Collects a song's MIDI events in a Builder and sorts them once at the end. build_midi_events
 * adds the rig program change, splits multi-command markers, reads them into MarkerFields and runs
 * three passes: rig markers, raw device messages, then profile controls. The rig pass depends on
 * time order, because it carries the on/off state of the blocks from one marker to the next.
 * Marker times go through Builder::map_time, while press and re-arm gaps are added after the
 * mapping and so are output milliseconds. Command tags take a separate path through
 * command_to_event and tags_to_events, which produces the same event type.
 */
#include "core/midi/song_midi_events.h"

#include "core/midi/device_profile.h"
#include "core/util/checked.h"
#include "core/util/rounding.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcSongMidi, "song_midi_events")

namespace qv {

namespace {

bool fits_midi(int v) { return v >= 0 && v <= 127; }

// A marker read through its fields by name, with the builder's defaults.
struct MarkerFields {
    QString type = QStringLiteral("guide");
    double time_ms = 0.0;
    double value = 0.0;
    QString text;
    QString profile;
    QString control;
    bool glide = false;
    QString raw_kind;
    int raw_channel = 1;
    int raw_number = 0;

    // Fields absent from the JSON keep usable defaults, so the passes below can read any marker
    // without testing for keys. A marker with no type reads as "guide", which neither filter in
    // build_midi_events accepts.
    explicit MarkerFields(const ojson &m) {
        type = json_str(m, "type", type);
        time_ms = json_double(m, "time_ms", 0.0);
        value = json_double(m, "value", 0.0);
        text = json_str(m, "text");
        profile = json_str(m, "profile");
        control = json_str(m, "control");
        glide = json_bool(m, "glide");
        raw_kind = json_str(m, "raw_kind");
        raw_channel = saturate_cast<int>(json_int(m, "raw_channel", 1));
        // Channels are 1-based here. A stored 0 counts as channel 1, which raw_device_events turns
        // into wire channel 0.
        if (raw_channel == 0) raw_channel = 1;
        raw_number = saturate_cast<int>(json_int(m, "raw_number", 0));
        // A NaN time would break the strict ordering that the sort in sorted_markers requires, and
        // a NaN value could not be clamped to a MIDI range, so both become 0.
        if (!std::isfinite(time_ms)) time_ms = 0.0;
        if (!std::isfinite(value)) value = 0.0;
    }
};

// Marker value as an integer, a fraction truncated.
int value_as_int(double v) {
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. The clamp keeps huge values
    // within int before the cast.
    return saturate_cast<int>(std::clamp(std::trunc(v), -1e9, 1e9));
}

// Gathers events in the order the passes add them; build_midi_events sorts the list afterwards. It
// keeps a reference to the options, so these must outlive it.
class Builder {
public:
    Builder(const MidiBuildOptions &o, int channel) : opts_(o), channel_(channel) {}

    // Song time to output time. The padding is added before the map is applied, so the map has to
    // expect padded times, and the result is floored at 0. With a padding of 200 and no map, a
    // marker at -500 becomes -300 and lands at 0.
    double map_time(double song_ms) const {
        const double t = song_ms + opts_.negative_padding_ms;
        return std::max(0.0, opts_.time_map ? opts_.time_map(t) : t);
    }

    // Appends without any range check or ordering; callers check or clamp the numbers first.
    void add(double at, const QString &kind, int channel, int data1, std::optional<int> data2,
             const QString &note) {
        MidiEvent e;
        e.abs_ms = at;
        e.kind = kind;
        e.channel = channel;
        e.data1 = data1;
        e.data2 = data2;
        e.note = note;
        events.push_back(std::move(e));
    }
    void cc(double at, int controller, int value, const QString &note) {
        add(at, QStringLiteral("cc"), channel_, controller, value, note);
    }
    // A 127 then 0 pair on the rig channel; a controller outside MIDI sends nothing.
    bool pair(double at, double gap, int controller, const QString &on_note,
              const QString &off_note) {
        // The result tells callers whether anything was sent, and they update their block states
        // on that basis. The -1 that the controller lookups return for "none" is turned away here
        // too.
        if (!fits_midi(controller)) {
            qCWarning(lcSongMidi, "Skipped controller %d: outside 0-127", controller);
            return false;
        }
        // The gap is added to a time that is already mapped, so a press lasts equally long
        // whatever the time map does.
        cc(at, controller, 127, on_note);
        cc(at + gap, controller, 0, off_note);
        return true;
    }

    // Intermediate control changes between two points (song ms, wire values).
    void glide(double s, int a, double e, int b, int channel, int controller,
               const QString &note) {
        // The two end points are not sent here: the callers emit them as ordinary marker events,
        // and this fills in what lies between.
        const double span = e - s;
        const int steps = std::abs(b - a);
        // With the ends less than two values apart there is no value in between to send. A span of
        // zero or less, from two markers at the same time, has no room for steps.
        if (span <= 0 || steps < 2) return;
        // The number of steps is limited both by the distance in values, so that no step is finer
        // than one unit, and by the minimum spacing in song time. Going from 0 to 10 with room for
        // 4 steps gives n = 4 and three messages: 2.5, 5 and 7.5, rounded half to even to 2, 5 and
        // 8.
        const int n = std::min(
            steps, std::max(1, saturate_cast<int>(std::floor(span / DEVICE_GLIDE_MIN_STEP_MS))));
        for (int k = 1; k < n; ++k) {
            const int v = round_half_even_int(a + double(b - a) * k / n);
            // The time is interpolated in song ms and mapped afterwards, so the glide follows
            // tempo changes in the time map instead of running straight across them.
            add(map_time(s + span * k / n), QStringLiteral("cc"), channel, controller, v, note);
        }
    }

    std::vector<MidiEvent> events;

private:
    const MidiBuildOptions &opts_;
    int channel_;
};

// Reads each expanded marker and returns those accepted by keep, in song time order.
template <class Pred>
std::vector<MarkerFields> sorted_markers(const std::vector<ojson> &expanded, Pred keep) {
    std::vector<MarkerFields> out;
    for (const auto &m : expanded) {
        MarkerFields f(m);
        if (keep(f)) out.push_back(std::move(f));
    }
    // Stability matters: markers at the same time stay in list order, and for toggles and scenes
    // that order decides the resulting block states.
    std::stable_sort(out.begin(), out.end(), [](const MarkerFields &a, const MarkerFields &b) {
        return a.time_ms < b.time_ms;
    });
    return out;
}

// Renders pedal, footswitch and scene markers. The markers must arrive in time order, since a
// scene without its own controller is sent as the difference from the states reached so far.
void rig_marker_events(Builder &b, const std::vector<MarkerFields> &markers,
                       const MidiDeviceProfile *profile, const MidiBuildOptions &o) {
    std::map<QString, Scene> scenes;
    // When two scenes share a name, or two footswitches a number or label, the later one wins.
    for (const auto &s : o.scenes) scenes[s.name] = s;
    std::map<int, FootswitchAssign> by_number;
    std::map<QString, FootswitchAssign> by_label;
    for (const auto &f : o.footswitches) {
        by_number[f.number] = f;
        const QString key = f.label.trimmed().toLower();
        // Labels are matched trimmed and in lower case. Blank ones are left out so that a scene
        // marker without text cannot hit an unlabelled footswitch.
        if (!key.isEmpty()) by_label[key] = f;
    }
    // Working copy of the block states, starting from the baseline. A slot that is not listed
    // counts as off.
    std::map<int, bool> running = o.baseline_states;
    auto state = [&](int slot) {
        auto it = running.find(slot);
        return it != running.end() && it->second;
    };
    // Gives -1 when there is no profile or it has no controller for the slot; pair then sends
    // nothing and returns false.
    auto toggle_cc = [&](int slot) -> int {
        auto cc = profile ? profile->block_toggle_cc(slot) : std::nullopt;
        return cc.value_or(-1);
    };
    // The switch's own controller comes first, but a 0 there counts as unset and falls through to
    // the profile, then to -1.
    auto switch_cc = [&](const FootswitchAssign &f) -> int {
        if (f.cc && *f.cc != 0) return *f.cc;
        auto cc = profile ? profile->footswitch_cc(f.number) : std::nullopt;
        return cc.value_or(-1);
    };

    for (const MarkerFields &m : markers) {
        const double at = b.map_time(m.time_ms);
        if (m.type == QLatin1String("pedal")) {
            const int slot = value_as_int(m.value);
            // Slots count from 1, so a missing or zero value names no block.
            if (slot < 1) continue;
            const QString label = m.text.isEmpty() ? QStringLiteral("Block %1").arg(slot) : m.text;
            // A pedal marker flips the block whatever its state; the marker value is the slot, not
            // on or off. The tracked state flips only if the pair was sent, so that later scenes
            // compare against what the rig received.
            if (b.pair(at, o.rearm_gap_ms, toggle_cc(slot), label + " toggle", label + " re-arm"))
                running[slot] = !state(slot);
        } else if (m.type == QLatin1String("footswitch")) {
            const int n = value_as_int(m.value);
            auto it = by_number.find(n);
            if (n < 1 || it == by_number.end()) continue;
            const int cc = switch_cc(it->second);
            // Checked before the mode is looked at, because the "off" and "on" branches call cc
            // directly, without the range check that pair makes.
            if (!fits_midi(cc)) {
                qCWarning(lcSongMidi, "Skipped footswitch %d: controller %d outside 0-127", n, cc);
                continue;
            }
            const QString label = m.text.isEmpty() ? QStringLiteral("FS %1").arg(n) : m.text;
            // "off" and "on" send a single message with the value 0 or 127. "toggle" sends a pair
            // with the re-arm gap, and any other mode is treated as a momentary press held for
            // fs_press_ms. None of them changes the tracked block states.
            const QString mode = it->second.mode;
            if (mode == QLatin1String("off")) {
                b.cc(at, cc, 0, label + " off");
            } else if (mode == QLatin1String("on")) {
                b.cc(at, cc, 127, label + " on");
            } else if (mode == QLatin1String("toggle")) {
                b.pair(at, o.rearm_gap_ms, cc, label + " toggle", label + " re-arm");
            } else {
                b.pair(at, o.fs_press_ms, cc, label + " press", label + " release");
            }
        } else if (m.type == QLatin1String("scene")) {
            auto sc = scenes.find(m.text);
            if (sc == scenes.end()) {
                // Text that is not the exact name of a scene may still be the label of a
                // footswitch, which is then pressed. If it matches neither, the marker is skipped.
                auto fs = by_label.find(m.text.trimmed().toLower());
                if (fs == by_label.end()) continue;
                b.pair(at, o.fs_press_ms, switch_cc(fs->second), m.text + " (FS press)",
                       m.text + " (FS release)");
                continue;
            }
            const Scene &scene = sc->second;
            // A scene with its own controller is recalled by one press. Its block states are then
            // copied into the tracked ones, so that a following difference-based scene starts from
            // them.
            if (scene.cc) {
                if (b.pair(at, o.fs_press_ms, *scene.cc,
                           QStringLiteral("Scene '%1' (FS press)").arg(scene.name),
                           QStringLiteral("Scene '%1' (FS release)").arg(scene.name)))
                    for (const auto &[slot, on] : scene.block_states) running[slot] = on;
                continue;
            }
            // Without a controller, the scene is built from block toggles, sent only where the
            // state differs. If block 1 is on and the scene wants 1 on, 2 on and 3 off, just block
            // 2 is toggled, because 3 already counts as off. A block whose pair was not sent keeps
            // its old state, so a later scene tries it again.
            for (const auto &[slot, wanted] : scene.block_states) {
                if (state(slot) == wanted) continue;
                const QString prefix = QStringLiteral("MultiBlock '%1': block %2 ")
                                           .arg(scene.name)
                                           .arg(slot);
                if (b.pair(at, o.rearm_gap_ms, toggle_cc(slot), prefix + (wanted ? "on" : "off"),
                           prefix + "re-arm"))
                    running[slot] = wanted;
            }
        }
    }
}

// Sends raw markers directly, without a device profile. The messages go out first, then the glides
// between neighbouring points of the same channel and controller.
void raw_device_events(Builder &b, const std::vector<MarkerFields> &raw) {
    struct Point {
        double time_ms;
        int value;
        bool glide;
    };
    // Keyed by channel and controller. The list keeps groups in the order they first appear, and
    // points within a group stay in time order because the input is sorted.
    std::vector<std::pair<std::pair<int, int>, std::vector<Point>>> groups;
    for (const MarkerFields &m : raw) {
        const bool pc = m.raw_kind.toLower() == QLatin1String("pc");
        // From 1-based to the wire's 0-based channel, with values beyond the range pinned to its
        // ends: 16 gives 15, and so does 20.
        const int channel = std::clamp(m.raw_channel - 1, 0, 15);
        const int number = std::clamp(m.raw_number, 0, 127);
        // Rounded half to even, then pinned to the MIDI range: 64.5 gives 64 and 200 gives 127.
        const int value = static_cast<int>(std::clamp(round_half_even(m.value), 0.0, 127.0));
        const double at = b.map_time(m.time_ms);
        // For a program change the number is the program and the marker's value is not used. It
        // joins no group, so it neither starts nor ends a glide.
        if (pc) {
            b.add(at, QStringLiteral("pc"), channel, number, std::nullopt,
                  m.text.isEmpty() ? QStringLiteral("PC %1").arg(number) : m.text);
            continue;
        }
        b.add(at, QStringLiteral("cc"), channel, number, value,
              m.text.isEmpty() ? QStringLiteral("CC %1").arg(number) : m.text);
        const std::pair<int, int> key{channel, number};
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto &x) { return x.first == key; });
        if (g == groups.end()) g = groups.insert(groups.end(), {key, {}});
        // Stores the song time and not the mapped one, since glide does its own mapping; passing
        // the mapped time would apply padding and map twice.
        g->second.push_back({m.time_ms, value, m.glide});
    }
    // The glide flag belongs to the starting point and leads to the next point of its group. On
    // the last point it has no effect.
    for (const auto &[key, points] : groups)
        for (size_t i = 0; i + 1 < points.size(); ++i)
            if (points[i].glide)
                b.glide(points[i].time_ms, points[i].value, points[i + 1].time_ms,
                        points[i + 1].value, key.first, key.second,
                        QStringLiteral("CC %1 (glide)").arg(key.second));
}

// Renders markers that name a control of a device profile. They are grouped by profile and
// control, so that a glide runs to the next marker of the same control even when others lie
// between.
void profile_device_events(Builder &b, const std::vector<MarkerFields> &markers) {
    // The groups point into the caller's markers, which stay unchanged during the call.
    std::vector<std::pair<std::pair<QString, QString>, std::vector<const MarkerFields *>>> groups;
    for (const MarkerFields &m : markers) {
        const std::pair<QString, QString> key{m.profile, m.control};
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto &x) { return x.first == key; });
        if (g == groups.end()) g = groups.insert(groups.end(), {key, {}});
        g->second.push_back(&m);
    }
    if (groups.empty()) return;
    // Listing reads every user profile and overlay file: once per build.
    std::map<QString, DeviceProfile> profiles;
    // If two listed profiles share an id, emplace keeps the first.
    for (auto &p : list_device_profiles()) profiles.emplace(p.id, std::move(p));
    for (const auto &[key, points] : groups) {
        const auto found = profiles.find(key.first);
        // A chart from another user may name a profile not installed here.
        if (found == profiles.end()) continue;
        const auto control = found->second.control(key.second);
        if (!control) continue;
        // Numbers above the range in a profile are refused with a warning, not clamped, because a
        // clamped one would address another channel or controller. A "pc" control sends no
        // controller number, so its cc is not checked.
        if (control->channel > 16 ||
            (control->kind != QLatin1String("pc") && !fits_midi(control->cc))) {
            qCWarning(lcSongMidi, "Skipped control %s of %s: channel %d or controller %d "
                                  "outside MIDI", qPrintable(control->id), qPrintable(key.first),
                      control->channel, control->cc);
            continue;
        }
        // Profile channels are 1-based; a channel of 0 or less is sent on the first one.
        const int channel = std::max(0, control->channel - 1);
        for (size_t i = 0; i < points.size(); ++i) {
            const MarkerFields &m = *points[i];
            const double at = b.map_time(m.time_ms);
            const int wire = control->wire_value(m.value);
            const QString label = m.text.isEmpty() ? control->label : m.text;
            if (control->kind == QLatin1String("pc")) {
                b.add(at, QStringLiteral("pc"), channel, wire, std::nullopt, label);
            } else if (control->mode == QLatin1String("pulse") ||
                       control->mode == QLatin1String("momentary")) {
                // Pulse and momentary controls send 127 and then 0, and differ only in how long
                // they hold. The marker's value plays no part, and the hold is in output ms.
                const int hold = control->mode == QLatin1String("pulse") ? BLOCK_TOGGLE_REARM_MS
                                                                         : FOOTSWITCH_PRESS_MS;
                b.add(at, QStringLiteral("cc"), channel, control->cc, 127, label);
                b.add(at + hold, QStringLiteral("cc"), channel, control->cc, 0,
                      label + " release");
            } else {
                b.add(at, QStringLiteral("cc"), channel, control->cc, wire, label);
                // Only a continuous control glides. The target goes through the same wire_value
                // conversion as the next marker's own message, so the glide heads for exactly the
                // value sent there.
                if (control->continuous && m.glide && i + 1 < points.size())
                    b.glide(m.time_ms, wire, points[i + 1]->time_ms,
                            control->wire_value(points[i + 1]->value), channel, control->cc,
                            label + " (glide)");
            }
        }
    }
}

// Only a board rig yields an id; no rig and library rigs give an empty string.
QString rig_id_of(const std::optional<AnyRig> &rig) {
    if (!rig) return {};
    if (const auto *b = std::get_if<BoardRig>(&*rig)) return b->rig_id;
    return {};
}

} // namespace

std::vector<ojson> expand_marker_commands(const ojson &marker) {
    const ojson *commands = nullptr;
    if (marker.is_object()) {
        auto it = marker.find("commands");
        if (it != marker.end() && it->is_array() && !it->empty()) commands = &*it;
    }
    // A marker with no commands array, or an empty one, is itself the single command.
    if (!commands) return {marker};
    std::vector<ojson> out;
    // Commands take the time of their marker, replacing any time of their own; without one they
    // land at 0. A marker at 500 with two commands becomes two markers at 500.
    const ojson time = marker.is_object() && marker.contains("time_ms") ? marker["time_ms"]
                                                                         : ojson(0);
    for (const auto &cmd : *commands) {
        // A command that is not an object becomes an empty one. It then reads as type "guide" and
        // produces no MIDI.
        ojson one = cmd.is_object() ? cmd : ojson::object();
        one["time_ms"] = time;
        out.push_back(std::move(one));
    }
    return out;
}

std::vector<ojson> strip_marker_types(const std::vector<ojson> &markers,
                                      const QStringList &drop_types) {
    std::vector<ojson> out;
    for (const auto &marker : markers) {
        const auto expanded = expand_marker_commands(marker);
        std::vector<ojson> kept;
        for (const auto &one : expanded)
            if (!drop_types.contains(json_str(one, "type", QStringLiteral("guide"))))
                kept.push_back(one);
        // A marker with nothing left after filtering disappears entirely.
        if (kept.empty()) continue;
        // The same test as in expand_marker_commands. A single marker is passed on untouched,
        // while one with a command list is replaced by its remaining commands as separate markers,
        // even when none was dropped.
        const bool multi = marker.is_object() && marker.contains("commands") &&
                           marker["commands"].is_array() && !marker["commands"].empty();
        if (!multi)
            out.push_back(marker);
        else
            out.insert(out.end(), kept.begin(), kept.end());
    }
    return out;
}

int resolve_channel(const std::optional<AnyRig> &rig, const MidiDeviceProfile *profile) {
    return resolve_channel_index(rig, profile ? profile->channel_index(nullptr) : 0);
}

std::vector<MidiEvent> build_midi_events(const MidiSongInput &song,
                                         const std::optional<AnyRig> &rig,
                                         const MidiDeviceProfile *profile,
                                         const MidiBuildOptions &options) {
    // An explicit channel beats the one resolved from the rig and profile. Either is held to 0-15.
    const int channel = std::clamp(options.channel.value_or(resolve_channel(rig, profile)), 0, 15);
    Builder b(options, channel);

    if (options.include_program) {
        const int program = resolve_program(rig, song.midi_pc);
        // Placed at output time 0 directly, without padding or time map, so the rig is selected at
        // the very start of the list.
        if (fits_midi(program))
            b.add(0.0, QStringLiteral("pc"), channel, program, std::nullopt,
                  QStringLiteral("Rig select (PC %1)").arg(program));
        else
            qCWarning(lcSongMidi, "Skipped rig program change %d: outside 0-127", program);
    }

    // Split before filtering, because one marker can hold both rig and device commands and these
    // go to different passes.
    std::vector<ojson> expanded;
    for (const auto &m : options.markers ? *options.markers : song.guide_markers)
        for (auto &one : expand_marker_commands(m)) expanded.push_back(std::move(one));

    // The three rig types share one sorted list: a pedal marker changes what a later scene has to
    // toggle, so separate passes would get the states wrong.
    rig_marker_events(b, sorted_markers(expanded, [](const MarkerFields &f) {
                          return f.type == QLatin1String("pedal") ||
                                 f.type == QLatin1String("scene") ||
                                 f.type == QLatin1String("footswitch");
                      }),
                      profile, options);

    const auto devices = sorted_markers(
        expanded, [](const MarkerFields &f) { return f.type == QLatin1String("device"); });
    std::vector<MarkerFields> raw, named;
    // A raw kind marks a message to send as it stands; without one the marker refers to a control
    // in a profile.
    for (const auto &m : devices) (m.raw_kind.isEmpty() ? named : raw).push_back(m);
    raw_device_events(b, raw);
    profile_device_events(b, named);

    // At equal times a program change goes first, so that controllers sent with it arrive after
    // the switch. A "pc" at 1000 moves ahead of a "cc" at 1000 even if it was added later. Other
    // ties keep the order of adding, which also keeps a 127 ahead of its 0 when the gap is zero.
    std::stable_sort(b.events.begin(), b.events.end(), [](const MidiEvent &x, const MidiEvent &y) {
        if (x.abs_ms != y.abs_ms) return x.abs_ms < y.abs_ms;
        return x.kind == QLatin1String("pc") && y.kind != QLatin1String("pc");
    });
    // A member of a local object is not moved implicitly on return; without the move the whole
    // list would be copied.
    return std::move(b.events);
}

std::vector<ojson> marker_dicts(const std::vector<GuideMarker> &markers) {
    std::vector<ojson> out;
    out.reserve(markers.size());
    for (const auto &m : markers) out.push_back(m.to_dict());
    return out;
}

MidiSongInput midi_song_input(const SongModel &song) {
    return MidiSongInput{song.midi_pc, marker_dicts(song.guide_markers)};
}

std::vector<MidiEvent> build_midi_events(const SongModel &song, const std::optional<AnyRig> &rig,
                                         const MidiDeviceProfile *profile,
                                         const MidiBuildOptions &options) {
    return build_midi_events(midi_song_input(song), rig, profile, options);
}

RigMidiSetup rig_midi_context(const std::optional<AnyRig> &rig) {
    const QString id = rig_id_of(rig);
    // Leaves before a RigDatabase is constructed, so library rigs cost no database read.
    if (id.isEmpty()) return {};
    auto setup = RigDatabase().get_rig_midi_setup(id);
    return setup.ok() ? std::move(setup).value() : RigMidiSetup{};
}

// Reads the database anew, as footswitch_context does. Code that needs both should call
// rig_midi_context once.
std::pair<std::vector<Scene>, std::map<int, bool>> scene_context(const std::optional<AnyRig> &rig) {
    auto setup = rig_midi_context(rig);
    return {std::move(setup.scenes), std::move(setup.baseline)};
}

std::vector<FootswitchAssign> footswitch_context(const std::optional<AnyRig> &rig) {
    return rig_midi_context(rig).footswitches;
}

QString lyric_load_tag(const std::optional<AnyRig> &rig, int song_pc,
                       const MidiDeviceProfile *profile, std::optional<int> channel) {
    // Keeps a looked-up profile alive until the function returns, since profile is then just a raw
    // pointer into it.
    std::shared_ptr<const MidiDeviceProfile> own;
    if (!profile) {
        const Rig *lib = rig ? std::get_if<Rig>(&*rig) : nullptr;
        own = get_device_profile(lib ? lib->device_id : QString());
        profile = own.get();
    }
    const int program = resolve_program(rig, song_pc);
    const int ch = channel.value_or(resolve_channel(rig, profile));
    // The channel is written 1-based but the program as resolved: program 12 on channel index 6
    // gives "PC12@7".
    return QStringLiteral("[midi: PC%1@%2]").arg(program).arg(ch + 1);
}

std::optional<MidiEvent> command_to_event(const MidiCommand &command, double abs_ms,
                                          const QString &note, QString *error,
                                          bool *unknown_kind) {
    static const std::map<QString, QString> kinds{
        {KIND_PC, "pc"},        {KIND_CC, "cc"},     {KIND_NOTE, "note"},
        {KIND_SYSEX, "sysex"},  {KIND_SONG_SELECT, "song_select"},
        {KIND_START, "start"},  {KIND_STOP, "stop"}, {KIND_CONTINUE, "continue"}};
    const auto kind = kinds.find(command.kind);
    // Written on every call, true or false, so a caller may reuse the same flag.
    if (unknown_kind) *unknown_kind = kind == kinds.end();
    if (kind == kinds.end()) {
        if (error) *error = QStringLiteral("Unknown command kind '%1'").arg(command.kind);
        return std::nullopt;
    }
    // A value outside MIDI would reach the wire folded onto another number.
    if (const QStringList problems = command.validate(); !problems.isEmpty()) {
        if (error) *error = problems.join(QStringLiteral("; "));
        return std::nullopt;
    }
    MidiEvent e;
    e.abs_ms = abs_ms;
    e.kind = kind->second;
    // Channels are 1-based in a command and 0-based in an event. Kinds that carry no channel get
    // 0.
    e.channel = CHANNEL_KINDS.contains(command.kind) ? std::clamp(command.channel - 1, 0, 15) : 0;
    e.data1 = command.data1;
    e.data2 = command.data2;
    // A note without a second data byte is sent at full velocity.
    if (command.kind == KIND_NOTE && !e.data2) e.data2 = 127;
    e.note = note.isEmpty() ? command.describe() : note;
    if (command.kind == KIND_SYSEX) e.payload = command.sysex_bytes();
    return e;
}

Result<std::vector<MidiEvent>> tags_to_events(const std::vector<MidiCommandTag> &tags,
                                              const QString &trigger, const MsMap &time_map,
                                              double negative_padding_ms) {
    std::vector<MidiEvent> events;
    for (const auto &tag : tags) {
        if (!tag.enabled || tag.trigger != trigger) continue;
        // Only tags with the time trigger have a position. For any other trigger all events stay
        // at 0 and keep the order of the tags.
        double at = 0.0;
        if (trigger == TRIGGER_TIME) {
            // The same steps as Builder::map_time, so tags and markers at the same song time line
            // up when given the same padding and map.
            const double t = double(tag.time_ms) + negative_padding_ms;
            at = std::max(0.0, time_map ? time_map(t) : t);
        }
        for (const auto &cmd : tag.commands) {
            const QString summary = cmd.describe();
            const QString label = tag.note.isEmpty() ? summary : tag.note + ": " + summary;
            QString error;
            bool unknown_kind = false;
            auto event = command_to_event(cmd, at, label, &error, &unknown_kind);
            // An unknown kind abandons the whole list with an error, while an invalid command of a
            // known kind is logged and left out.
            if (unknown_kind) return fail(error);
            if (!event) {
                qCWarning(lcSongMidi, "Skipped MIDI command %s: %s", qPrintable(cmd.to_st4()),
                          qPrintable(error));
                continue;
            }
            events.push_back(std::move(*event));
        }
    }
    // Commands of one tag share a time and stay in the order written. Unlike build_midi_events,
    // this sort does not bring program changes forward.
    std::stable_sort(events.begin(), events.end(),
                     [](const MidiEvent &a, const MidiEvent &b) { return a.abs_ms < b.abs_ms; });
    return events;
}

} // namespace qv
