/*
 * Builds Live sets by cloning parts of three template trees and overwriting their values. Both
 * export entry points copy the stems first, then pass the resulting spec through write_als_set to
 * build_set_root, whose tree is gzipped and written out. build_set_root turns the column layout
 * into group, audio and MIDI tracks, fills one clip slot per song and scene, and hands out ids
 * last, when the tracks are known. The loader checks beforehand the elements that the builder
 * dereferences without a test, so the two must change together. The shipped templates are shared,
 * mutex-guarded state and are never edited in place.
 */
#include "core/export/ableton_writer.h"

#include "core/export/export_spec.h"
#include "core/export/midi_file_reader.h"
#include "core/util/atomic_file.h"
#include "core/util/gzip.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

// Outside any namespace, as Qt's resource initialiser must be.
static void init_ableton_template_resources() { Q_INIT_RESOURCE(ableton_templates); }

namespace qv {

namespace {

// Values for Live's "Color" elements. Lanes take them in turn and wrap after the fourteenth, while
// a group track picks its entry by bus number.
constexpr int TRACK_COLORS[14] = {13, 0, 21, 26, 12, 6, 16, 30, 3, 9, 19, 24, 2, 4};
// Stem lengths are written as sample counts at this rate: 2.5 s becomes 110250.
constexpr int STEM_SAMPLE_RATE = 44100;
// Where id numbering starts when the base template has no NextPointeeId that reads as a
// non-negative number.
constexpr qint64 DEFAULT_NEXT_POINTEE_ID = 100000;
// Templates are a few hundred kilobytes of XML at most.
constexpr qint64 MAX_TEMPLATE_XML_BYTES = 32 * 1024 * 1024;

// Also the name shown in the error when a prototype is missing, so a failed check points at the
// template to repair.
const QString EMPTY_TEMPLATE = QStringLiteral("ableton_live12_empty.als");
const QString CLIPS_TEMPLATE = QStringLiteral("ableton_live12_clips.als");
const QString DEVICES_TEMPLATE = QStringLiteral("ableton_live12_devices.als");

// Fixed six-decimal text for the XML. NaN and infinities become 0, since Live could not read them
// as numbers, and anything below half of the last decimal is zeroed: -0.0000003 gives "0.000000".
QString num6(double v) {
    if (!std::isfinite(v) || std::fabs(v) < 5e-7) v = 0.0;  // no "-0.000000"
    return QString::number(v, 'f', 6);
}

// A path that is not there is skipped without a sign, so values may be set on elements that a
// template lacks. Elements a set cannot do without have to be listed in load_ableton_templates
// instead.
void set_value(const XmlElement &e, const QString &path, const QString &value) {
    if (auto c = e.find(path)) c->set_attribute(QStringLiteral("Value"), value);
}

// The first element named `name` at or below `e`, in document order.
std::shared_ptr<XmlElement> first_descendant(const XmlElement &e, const QString &name) {
    // Each child is tested before its own subtree is searched, and the search stops at the first
    // hit, so an outer match wins over one nested inside it.
    for (const auto &c : e.children) {
        if (!c.element) continue;
        if (c.element->local_name == name) return c.element;
        if (auto found = first_descendant(*c.element, name)) return found;
    }
    return nullptr;
}

// Visits the parent before its children. build_set_root numbers ids from within this walk, so the
// visiting order is also the numbering order.
template <class F>
void for_each_element(const std::shared_ptr<XmlElement> &e, const F &fn) {
    fn(*e);
    for (const auto &c : e->children)
        if (c.element) for_each_element(c.element, fn);
}

Result<std::shared_ptr<XmlElement>> read_template(const QString &folder, const QString &name) {
    const QString path = QDir(folder).filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Could not read the Live set template %1: %2").arg(path, f.errorString()));
    // The size limit is passed to the decompressor, so a damaged or wrong file cannot expand
    // without bound in memory.
    const auto xml = gzip_decompress(f.readAll(), MAX_TEMPLATE_XML_BYTES);
    if (!xml) return fail(QStringLiteral("Could not read the Live set template %1: %2").arg(path, xml.error()));
    // The third argument is put in front of the parser's own message, which is why the failure can
    // be passed on unchanged below.
    auto doc = parse_xml_document(*xml, QStringLiteral("Could not read the Live set template %1: ").arg(path));
    if (!doc) return doc.failure();
    return doc->root;
}

// Fails on a null element or on the first of `paths` not found beneath it. With an empty list it
// tests just that the element exists, as the scene check does.
Status require(const std::shared_ptr<XmlElement> &e, const QStringList &paths, const QString &what,
               const QString &file) {
    if (!e) return fail(QStringLiteral("The Live set template %1 has no %2").arg(file, what));
    for (const QString &p : paths)
        if (!e->find(p))
            return fail(QStringLiteral("The Live set template %1 has no %2 in its %3").arg(file, p, what));
    return {};
}

// Null both when the document has no track list and when the list holds no such track; require()
// turns either into a message.
std::shared_ptr<XmlElement> tracks_child(const XmlElement &root, const QString &name) {
    const auto tracks = root.find(QStringLiteral("LiveSet/Tracks"));
    return tracks ? tracks->child(name) : nullptr;
}

// ---- clip slots --------------------------------------------------------------------------

std::shared_ptr<XmlElement> value_element(const QString &name, const QString &value) {
    auto e = XmlElement::create(name);
    e->set_attribute(QStringLiteral("Value"), value);
    return e;
}

// Live nests a second ClipSlot in each slot, and the clip goes into that one's Value. place_clip
// looks for exactly this "ClipSlot/Value" path, so the two functions have to agree on the shape.
std::shared_ptr<XmlElement> empty_slot(int index) {
    auto slot = XmlElement::create(QStringLiteral("ClipSlot"));
    slot->set_attribute(QStringLiteral("Id"), QString::number(index));
    slot->append(value_element(QStringLiteral("LomId"), QStringLiteral("0")));
    auto inner = XmlElement::create(QStringLiteral("ClipSlot"));
    inner->append(XmlElement::create(QStringLiteral("Value")));
    slot->append(inner);
    slot->append(value_element(QStringLiteral("HasStop"), QStringLiteral("true")));
    return slot;
}

// Gives both sequencers one empty slot per scene, replacing the template's slots. Slot i belongs
// to scene i, so each track needs the same count as the scene list; clips must be placed after
// this call, because it drops what the slots held.
void make_slots(XmlElement &track, int scenes) {
    for (const QString &path : {QStringLiteral("DeviceChain/MainSequencer/ClipSlotList"),
                                QStringLiteral("DeviceChain/FreezeSequencer/ClipSlotList")}) {
        if (auto list = track.find(path)) {
            list->clear_children();
            for (int i = 0; i < scenes; ++i) list->append(empty_slot(i));
        }
    }
}

// Puts the clip in the main sequencer's slot for song `index`. An index outside the slots made by
// make_slots drops the clip, and a second clip for the same slot replaces the first.
void place_clip(XmlElement &track, int index, std::shared_ptr<XmlElement> clip) {
    const auto list = track.find(QStringLiteral("DeviceChain/MainSequencer/ClipSlotList"));
    if (!list) return;
    const auto slot_elems = list->children_named(QStringLiteral("ClipSlot"));
    if (index < 0 || index >= static_cast<int>(slot_elems.size())) return;
    if (auto value = slot_elems[index]->find(QStringLiteral("ClipSlot/Value"))) {
        value->clear_children();
        value->append(std::move(clip));
    }
}

// Both name fields are set, so that the template's own track name shows up in neither.
void name_track(XmlElement &track, const QString &name, int color) {
    set_value(track, QStringLiteral("Name/EffectiveName"), name);
    set_value(track, QStringLiteral("Name/UserName"), name);
    set_value(track, QStringLiteral("Color"), QString::number(color));
}

// ---- clips -------------------------------------------------------------------------

double song_tempo(const ExportSpec &s) { return s.bpm >= 20.0 ? s.bpm : 120.0; }
// Clip positions are in beats of the song's own tempo: 90 s at 120 bpm is 180 beats.
double beats(double seconds, double tempo) { return seconds * tempo / 60.0; }

// Relative to the project folder with "/" separators; the base name when no
// relative path exists (another drive).
QString relative_reference(const QString &path, const QString &project_dir) {
    QString rel = QDir(project_dir).relativeFilePath(QFileInfo(path).absoluteFilePath());
    if (QDir::isAbsolutePath(rel)) rel = QFileInfo(path).fileName();
    return QDir::fromNativeSeparators(rel);
}

// Clones the prototype and rewrites what depends on the stem. A 90000 ms stem at 120 bpm ends at
// beat 180 and has a default duration of 90 * 44100 = 3969000 samples. The stem's level becomes a
// linear gain, so -6 dB is written as 0.501187; a level that is not finite is written as 1. A stem
// that is not audible still gets its clip, but disabled.
std::shared_ptr<XmlElement> audio_clip(const XmlElement &prototype, const ExportStem &stem, double tempo,
                                       int color, const QString &project_dir) {
    auto clip = prototype.clone();
    const double s = static_cast<double>(stem.duration_ms) / 1000.0;
    const QString e = num6(beats(s, tempo));
    const QString zero = QStringLiteral("0");
    const std::pair<const char *, QString> values[] = {
        {"CurrentStart", zero},
        {"CurrentEnd", e},
        {"Loop/LoopStart", zero},
        {"Loop/LoopEnd", e},
        {"Loop/LoopOn", QStringLiteral("false")},
        {"Loop/OutMarker", e},
        {"Loop/HiddenLoopStart", zero},
        {"Loop/HiddenLoopEnd", e},
        {"Name", from_utf8(stem.name)},
        {"Color", QString::number(color)},
        {"IsWarped", QStringLiteral("false")},
        {"Disabled", stem.audible() ? QStringLiteral("false") : QStringLiteral("true")},
        {"SampleVolume", num6(std::isfinite(stem.volume_db) ? std::pow(10.0, stem.volume_db / 20.0) : 1.0)},
        {"SampleRef/FileRef/RelativePathType", QStringLiteral("1")},
        {"SampleRef/FileRef/Type", QStringLiteral("1")},
        {"SampleRef/DefaultDuration", QString::number(round_half_even_i64(s * STEM_SAMPLE_RATE))},
        {"SampleRef/DefaultSampleRate", QString::number(STEM_SAMPLE_RATE)},
        {"SampleRef/LastModDate", zero},
    };
    for (const auto &[path, value] : values) set_value(*clip, QString::fromLatin1(path), value);

    // The file is referenced twice, relative to the project folder and by absolute path. The
    // relative form is what still fits when the set and its stems are moved together.
    const QString path = from_utf8(stem.path);
    set_value(*clip, QStringLiteral("SampleRef/FileRef/RelativePath"), relative_reference(path, project_dir));
    set_value(*clip, QStringLiteral("SampleRef/FileRef/Path"),
              QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath()));
    // The size is taken from the file on disk. When the file is absent, the prototype's value
    // stays and the export goes on.
    if (const QFileInfo info(path); info.isFile())
        set_value(*clip, QStringLiteral("SampleRef/FileRef/OriginalFileSize"), QString::number(info.size()));

    // Used without a null check because load_ableton_templates refuses a clip template that has no
    // WarpMarkers.
    const auto markers = clip->child(QStringLiteral("WarpMarkers"));
    markers->clear_children();
    // Two anchors, the start and the end of the stem, fix the relation of seconds to beats: for 90
    // s at 120 bpm they are 0 to 0 and 90 to 180. The prototype's markers describe another sample
    // and have to go first.
    const std::pair<QString, QString> anchors[] = {{zero, zero}, {num6(s), e}};
    for (int i = 0; i < 2; ++i) {
        auto m = XmlElement::create(QStringLiteral("WarpMarker"));
        m->set_attribute(QStringLiteral("Id"), QString::number(i));
        m->set_attribute(QStringLiteral("SecTime"), anchors[i].first);
        m->set_attribute(QStringLiteral("BeatTime"), anchors[i].second);
        markers->append(m);
    }
    return clip;
}

// The song's MIDI clip: its notes and first program change, or null when
// its MIDI file holds neither.
std::shared_ptr<XmlElement> midi_clip(const XmlElement &prototype, const ExportSpec &song, int color) {
    if (song.midi_path.empty()) return nullptr;
    const smf::MidiData midi = smf::read_midi(from_utf8(song.midi_path));
    // These pointers, like `program`, point into midi.events, which must therefore stay unchanged
    // and alive until the clip is finished.
    std::vector<const smf::MidiEvent *> notes;
    const smf::MidiEvent *program = nullptr;
    for (const auto &e : midi.events) {
        if (e.kind == QLatin1String("note_on")) notes.push_back(&e);
        else if (e.kind == QLatin1String("pc") && !program) program = &e;
    }
    // A program change alone is enough for a clip: it then has no notes but still switches the
    // program when its scene is launched.
    if (notes.empty() && !program) return nullptr;

    const double tempo = song_tempo(song);
    const auto to_beats = [tempo](double ms) { return beats(ms / 1000.0, tempo); };
    auto clip = prototype.clone();
    // At least one beat long, so a song with no duration does not give a clip of zero length.
    // 120000 ms at 90 bpm gives 180.
    const QString e = num6(std::max(1.0, to_beats(static_cast<double>(song.duration_ms))));
    for (const char *path : {"CurrentEnd", "Loop/LoopEnd", "Loop/OutMarker", "Loop/HiddenLoopEnd"})
        set_value(*clip, QString::fromLatin1(path), e);
    set_value(*clip, QStringLiteral("Loop/LoopOn"), QStringLiteral("false"));
    set_value(*clip, QStringLiteral("Name"), song.title.empty() ? QStringLiteral("MIDI") : from_utf8(song.title));
    set_value(*clip, QStringLiteral("Color"), QString::number(color));
    // Without a program change in the MIDI file the prototype's setting is kept.
    if (program) set_value(*clip, QStringLiteral("ProgramChange"), QString::number(program->data1));

    // A note lasts to the first later note-off of its channel and key.
    const auto duration_of = [&](const smf::MidiEvent *on) {
        // The event is recognised by its address, not its contents, so two equal note-ons stay
        // distinct. Later means further on in the event list. This scan runs from the start for
        // each note, so the cost grows with notes times events.
        bool after = false;
        for (const auto &ev : midi.events) {
            if (&ev == on) {
                after = true;
                continue;
            }
            if (!after || ev.kind != QLatin1String("note_off") || ev.channel != on->channel ||
                ev.data1 != on->data1)
                continue;
            // A note-off that is not later in time gives a quarter of a beat, as does a note that
            // is never released.
            if (ev.abs_ms <= on->abs_ms) return 0.25;
            // Short notes are stretched to 1/32 beat. At 120 bpm, 500 ms is one beat, while 10 ms
            // would be 0.02 and becomes 0.03125.
            return std::max(0.03125, to_beats(ev.abs_ms) - to_beats(on->abs_ms));
        }
        return 0.25;
    };

    // Live stores notes per key, so they are regrouped by key number whatever their channel. The
    // map gives ascending keys, and within a key the order of the file is kept.
    std::map<int, std::vector<const smf::MidiEvent *>> by_key;
    for (const auto *n : notes) by_key[n->data1].push_back(n);
    // Present in any loaded template, as the loader requires "Notes/KeyTracks" in the MIDI clip.
    const auto key_tracks = clip->find(QStringLiteral("Notes/KeyTracks"));
    key_tracks->clear_children();
    // KeyTrack ids count from 0 within the clip. Note ids count from 1 and run on across keys, so
    // they are unique in the whole clip and not just in one key.
    int track_id = 0;
    int note_id = 1;
    for (const auto &[key, ons] : by_key) {
        auto kt = XmlElement::create(QStringLiteral("KeyTrack"));
        kt->set_attribute(QStringLiteral("Id"), QString::number(track_id++));
        auto list = XmlElement::create(QStringLiteral("Notes"));
        for (const auto *on : ons) {
            auto n = XmlElement::create(QStringLiteral("MidiNoteEvent"));
            n->set_attribute(QStringLiteral("Time"), num6(to_beats(on->abs_ms)));
            n->set_attribute(QStringLiteral("Duration"), num6(duration_of(on)));
            n->set_attribute(QStringLiteral("Velocity"), QString::number(on->data2));
            n->set_attribute(QStringLiteral("OffVelocity"), QStringLiteral("64"));
            n->set_attribute(QStringLiteral("NoteId"), QString::number(note_id++));
            list->append(n);
        }
        kt->append(list);
        kt->append(value_element(QStringLiteral("MidiKey"), QString::number(key)));
        key_tracks->append(kt);
    }
    // Live hands out note ids from here; keep it past the ones written.
    set_value(*clip, QStringLiteral("Notes/NoteIdGenerator/NextId"), QString::number(note_id));
    return clip;
}

// Picks the elements whose Id comes from the set-wide counter. Cloning a prototype copies these
// ids too, so two tracks made from it would otherwise share automation targets.
bool renumbered(const XmlElement &e) {
    return e.local_name == QLatin1String("AutomationTarget") || e.local_name == QLatin1String("Pointee") ||
           e.local_name.endsWith(QLatin1String("ModulationTarget"));
}

} // namespace

// Loads all three documents, then checks them for the prototypes and containers used later without
// null checks. Code in build_set_root that starts to dereference another template element needs a
// matching entry here.
Result<AbletonTemplates> load_ableton_templates(const QString &folder) {
    auto empty = read_template(folder, EMPTY_TEMPLATE);
    if (!empty) return empty.failure();
    auto clips = read_template(folder, CLIPS_TEMPLATE);
    if (!clips) return clips.failure();
    auto devices = read_template(folder, DEVICES_TEMPLATE);
    if (!devices) return devices.failure();

    const XmlElement &root = **empty;
    if (root.local_name != QLatin1String("Ableton") || !root.child(QStringLiteral("LiveSet")))
        return fail(QStringLiteral("The Live set template %1 is not a Live set").arg(EMPTY_TEMPLATE));
    // Each row pairs an element, which may be null, with the paths it must contain and the words
    // for the error message. The lookups run before any check, so they have to cope with missing
    // parents.
    const std::pair<std::shared_ptr<XmlElement>, std::pair<QStringList, QString>> needs[] = {
        {root.find(QStringLiteral("LiveSet")), {{"Tracks", "Scenes"}, "LiveSet"}},
        {tracks_child(root, QStringLiteral("AudioTrack")),
         {{"Name", "DeviceChain/Mixer/Volume", "DeviceChain/Mixer/Pan"}, "audio track"}},
        {tracks_child(root, QStringLiteral("MidiTrack")), {{"Name"}, "MIDI track"}},
    };
    for (const auto &[e, what] : needs)
        if (Status st = require(e, what.first, what.second, EMPTY_TEMPLATE); !st) return st.failure();
    // Can be dereferenced on the next line because the loop above has already required "Scenes".
    const auto scenes = root.find(QStringLiteral("LiveSet/Scenes"));
    if (Status st = require(scenes->child(QStringLiteral("Scene")), {}, QStringLiteral("scene"), EMPTY_TEMPLATE); !st)
        return st.failure();
    if (Status st = require(first_descendant(**clips, QStringLiteral("AudioClip")),
                            {"Loop", "SampleRef", "SampleRef/FileRef", "WarpMarkers"}, "audio clip",
                            CLIPS_TEMPLATE);
        !st)
        return st.failure();
    if (Status st = require(first_descendant(**clips, QStringLiteral("MidiClip")), {"Loop", "Notes/KeyTracks"},
                            "MIDI clip", CLIPS_TEMPLATE);
        !st)
        return st.failure();
    if (Status st = require(tracks_child(**devices, QStringLiteral("GroupTrack")), {"Name"}, "group track",
                            DEVICES_TEMPLATE);
        !st)
        return st.failure();
    return AbletonTemplates{*empty, *clips, *devices};
}

// The lock is held while loading, so callers that arrive together wait for one load. A failure is
// not stored, and the next call tries again. The returned copy shares the same const trees through
// its pointers.
Result<AbletonTemplates> shipped_ableton_templates() {
    static std::mutex mutex;
    static std::optional<AbletonTemplates> loaded;
    std::lock_guard lock(mutex);
    if (!loaded) {
        // Resources linked in from a static library are not registered by themselves, so this has
        // to run before the ":/" path is opened.
        init_ableton_template_resources();
        auto templates = load_ableton_templates(QStringLiteral(":/ableton_templates"));
        if (!templates) return templates.failure();
        loaded = *templates;
    }
    return *loaded;
}

// Assembles the tree in an order that matters: tracks and clips from the prototypes, then the
// track and scene lists, then ids, then links between tracks, which need those ids.
std::shared_ptr<XmlElement> build_set_root(const ExportSetSpec &set_spec, const QString &project_dir,
                                           const AbletonTemplates &templates) {
    auto root = templates.empty->clone();
    const auto live_set = root->child(QStringLiteral("LiveSet"));
    const auto tracks = live_set->child(QStringLiteral("Tracks"));
    // These prototypes sit in the cloned document itself. The shared pointers keep them alive
    // after the track and scene lists are cleared further down.
    const auto audio_proto = tracks->child(QStringLiteral("AudioTrack"));
    const auto midi_proto = tracks->child(QStringLiteral("MidiTrack"));
    const auto returns = tracks->children_named(QStringLiteral("ReturnTrack"));
    const auto scenes = live_set->child(QStringLiteral("Scenes"));
    const auto scene_proto = scenes->child(QStringLiteral("Scene"));
    const auto group_proto = tracks_child(*templates.devices, QStringLiteral("GroupTrack"));
    const auto audio_clip_proto = first_descendant(*templates.clips, QStringLiteral("AudioClip"));
    const auto midi_clip_proto = first_descendant(*templates.clips, QStringLiteral("MidiClip"));

    const auto &songs = set_spec.songs;
    // A set without songs still gets one row of slots, matched by the single scene added for it
    // below.
    const int scene_count = std::max<int>(1, static_cast<int>(songs.size()));
    const std::vector<SetColumn> lanes = column_layout(set_spec);
    // Ordered by bus number, which sets the order of the groups in Live. The pointers refer into
    // `lanes`, so that vector must not change from here on.
    std::map<int, std::vector<const SetColumn *>> buses;
    const SetColumn *midi_lane = nullptr;
    for (const SetColumn &lane : lanes) {
        if (lane.is_midi) midi_lane = &lane;
        else buses[lane.bus].push_back(&lane);
    }
    // With a single bus a group would hold every audio track and add nothing, so the tracks stay
    // at the top level.
    const bool grouped = buses.size() > 1;

    // Links a track to its group by index, since `built` may move its elements while growing and
    // the ids do not exist yet.
    struct NewTrack {
        std::shared_ptr<XmlElement> element;
        int group = -1;  // index in `built` of its group track
        QString name;
    };
    std::vector<NewTrack> built;
    int color_index = 0;
    // Shared by audio lanes and the MIDI track, so the colours run on across buses. The fifteenth
    // lane gets the first colour again.
    const auto next_color = [&] { return TRACK_COLORS[color_index++ % 14]; };

    for (const auto &[bus, members] : buses) {
        int group = -1;
        if (grouped) {
            QStringList roles;
            for (const SetColumn *lane : members) roles << from_utf8(lane->role);
            const QString name = bus_display_name(bus, roles);
            auto g = group_proto->clone();
            // The remainder keeps the sign of a negative number in C++, so 14 is added before the
            // second one: bus -1 takes entry 13 and bus 15 takes entry 1.
            name_track(*g, name, TRACK_COLORS[((bus % 14) + 14) % 14]);
            set_value(*g, QStringLiteral("TrackGroupId"), QStringLiteral("-1"));
            make_slots(*g, scene_count);
            // A group track has its own slot list besides the sequencers', and it too needs one
            // slot per scene.
            if (auto slot_elems = g->child(QStringLiteral("Slots"))) {
                slot_elems->clear_children();
                for (int i = 0; i < scene_count; ++i) {
                    auto s = XmlElement::create(QStringLiteral("GroupTrackSlot"));
                    s->set_attribute(QStringLiteral("Id"), QString::number(i));
                    s->append(value_element(QStringLiteral("LomId"), QStringLiteral("0")));
                    slot_elems->append(s);
                }
            }
            // Taken before the push, so it is the group's own index. The group goes in ahead of
            // its members and so precedes them in the track list.
            group = static_cast<int>(built.size());
            built.push_back({g, -1, name});
        }
        for (const SetColumn *lane : members) {
            const int color = next_color();
            auto t = audio_proto->clone();
            name_track(*t, from_utf8(lane->label), color);
            // The mixer is set to neutral because the level sits in each clip, where it can differ
            // from song to song. Applying it here as well would count it twice.
            set_value(*t, QStringLiteral("DeviceChain/Mixer/Volume/Manual"), QStringLiteral("1"));
            set_value(*t, QStringLiteral("DeviceChain/Mixer/Pan/Manual"), QStringLiteral("0"));
            make_slots(*t, scene_count);
            // The key is the song's index, which serves both as its position in `songs` and as its
            // scene's slot. Songs without this lane keep an empty slot.
            for (const auto &[song, stem] : lane->per_song)
                place_clip(*t, song,
                           audio_clip(*audio_clip_proto, stem, song_tempo(songs[static_cast<size_t>(song)]),
                                      color, project_dir));
            built.push_back({t, group, from_utf8(lane->label)});
        }
    }
    // The MIDI track comes after the audio tracks, outside any group. It is added even when no
    // song yields a clip.
    if (midi_lane) {
        const int color = next_color();
        auto t = midi_proto->clone();
        name_track(*t, QStringLiteral("MIDI"), color);
        make_slots(*t, scene_count);
        for (const auto &entry : midi_lane->per_song) {
            const size_t song = static_cast<size_t>(entry.first);
            if (auto clip = midi_clip(*midi_clip_proto, songs[song], color))
                place_clip(*t, entry.first, clip);
        }
        built.push_back({t, -1, QStringLiteral("MIDI")});
    }

    // Only now may the prototypes leave the list, as the clones are made. Return tracks follow the
    // new tracks and keep their template ids.
    tracks->clear_children();
    for (const auto &t : built) tracks->append(t.element);
    for (const auto &r : returns) tracks->append(r->clone());

    scenes->clear_children();
    for (size_t i = 0; i < songs.size(); ++i) {
        auto s = scene_proto->clone();
        // The scene's position matches the slot index used for the song's clips, so launching
        // scene i plays song i.
        s->set_attribute(QStringLiteral("Id"), QString::number(i));
        set_value(*s, QStringLiteral("Name"), export_song_name(songs[i], i));
        set_value(*s, QStringLiteral("Tempo"), num6(song_tempo(songs[i])));
        set_value(*s, QStringLiteral("IsTempoEnabled"), QStringLiteral("true"));
        scenes->append(s);
    }
    if (songs.empty()) scenes->append(scene_proto->clone());  // Live wants a scene per slot row

    // The set opens at the first song's tempo; launching a scene then switches to that scene's
    // own.
    set_value(*live_set, QStringLiteral("MainTrack/DeviceChain/Mixer/Tempo/Manual"),
              num6(songs.empty() ? 120.0 : song_tempo(songs.front())));

    // Only the clones get new ids: the template's own parts keep theirs, as
    // their automation refers to them.
    const auto next_pointee = live_set->child(QStringLiteral("NextPointeeId"));
    // Stays false when the element is missing or its value is not a number, which leads to the
    // default start below.
    bool ok = false;
    qint64 counter = next_pointee ? next_pointee->attribute(QStringLiteral("Value")).value_or(QString()).toLongLong(&ok)
                                  : 0;
    if (!ok || counter < 0) counter = DEFAULT_NEXT_POINTEE_ID;
    // Tracks are numbered in a pass of their own, so a group's id is there when its members ask
    // for it. Starting from 100000, a group with two stems takes 100000 to 100002, and the inner
    // targets go on from 100003.
    for (const auto &t : built) t.element->set_attribute(QStringLiteral("Id"), QString::number(counter++));
    for (const auto &t : built) {
        if (t.group < 0) continue;
        const NewTrack &g = built[static_cast<size_t>(t.group)];
        set_value(*t.element, QStringLiteral("TrackGroupId"), *g.element->attribute(QStringLiteral("Id")));
        // Members are routed into their group, so its fader acts on them. Tracks outside a group
        // keep the template's routing.
        if (auto routing = t.element->find(QStringLiteral("DeviceChain/AudioOutputRouting"))) {
            set_value(*routing, QStringLiteral("Target"), QStringLiteral("AudioOut/GroupTrack"));
            set_value(*routing, QStringLiteral("UpperDisplayString"), g.name);
            set_value(*routing, QStringLiteral("LowerDisplayString"), QString());
        }
    }
    for (const auto &t : built)
        for_each_element(t.element, [&](XmlElement &e) {
            // Elements of these kinds without an Id are left without one.
            if (renumbered(e) && e.attribute(QStringLiteral("Id")))
                e.set_attribute(QStringLiteral("Id"), QString::number(counter++));
        });
    // Live takes new ids from this value, so it has to lie above those used here. The extra 1000
    // leaves a gap.
    if (next_pointee) next_pointee->set_attribute(QStringLiteral("Value"), QString::number(counter + 1000));
    root->set_attribute(QStringLiteral("Creator"), QStringLiteral("Quivolt"));
    return root;
}

// Same build with the shipped templates. It can fail where the other overload cannot, because the
// templates may not load.
Result<std::shared_ptr<XmlElement>> build_set_root(const ExportSetSpec &set_spec, const QString &project_dir) {
    auto templates = shipped_ableton_templates();
    if (!templates) return templates.failure();
    return build_set_root(set_spec, project_dir, *templates);
}

// `project_dir` should be the folder of `out_path`, or the relative stem references in the clips
// will not resolve. Returns `out_path` on success.
Result<QString> write_als_set(const ExportSetSpec &set_spec, const QString &out_path,
                              const QString &project_dir) {
    auto root = build_set_root(set_spec, project_dir);
    if (!root) return root.failure();
    XmlDocument doc;
    doc.root = *root;
    AtomicWriteOptions options;
    options.keep_bak = false;
    const Status st = write_file_atomic(out_path, gzip_compress(write_xml_document(doc)), options);
    if (!st) return fail(QStringLiteral("Could not write %1: %2").arg(out_path, st.error()));
    return out_path;
}

// A single song takes the same path as a set, so both exports give the same layout.
Result<QString> write_als(const ExportSpec &spec, const QString &out_path, const QString &project_dir) {
    ExportSetSpec set;
    set.title = spec.title;
    set.songs = {spec};
    return write_als_set(set, out_path, project_dir);
}

namespace {

// Fills one side of the outcome, the written path or the error text, and leaves the other empty.
ExportOutcome outcome(const Result<QString> &r) {
    if (!r) return {{}, to_utf8(r.error())};
    return {to_utf8(*r), {}};
}

} // namespace

// The stems are copied first, and the set is built from the spec which that returns, not from the
// one passed in. A failed copy ends the export before a set file is written.
ExportOutcome AbletonTarget::export_(const ExportSpec &spec, const std::string &out_path) const {
    const QString project_dir = QFileInfo(from_utf8(out_path)).absolutePath();
    auto copied = _copy_stems(spec, stems_folder_beside(from_utf8(out_path)));
    if (!copied) return {{}, to_utf8(copied.error())};
    return outcome(write_als(*copied, from_utf8(out_path), project_dir));
}

// Works like export_, but copies the stems of all songs into the one folder beside the set.
ExportOutcome AbletonTarget::export_set(const ExportSetSpec &set_spec, const std::string &out_path) const {
    const QString project_dir = QFileInfo(from_utf8(out_path)).absolutePath();
    auto copied = _copy_set_stems(set_spec, stems_folder_beside(from_utf8(out_path)));
    if (!copied) return {{}, to_utf8(copied.error())};
    return outcome(write_als_set(*copied, from_utf8(out_path), project_dir));
}

} // namespace qv
