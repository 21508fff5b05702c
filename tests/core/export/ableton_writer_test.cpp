/*
 * Checks the Ableton set writer from the outside: small export specs go in, and the XML that comes
 * out is queried by element path and compared as strings. Four of the tests build the element tree
 * in memory from the shipped templates, one writes a gzipped set to disk and reads it back, and
 * the last feeds damaged template folders to the loader. The fixture loads the templates before
 * each test body and creates real stem files in a temporary project folder, so sizes and relative
 * paths can be checked. Track positions in the expectations follow the writer's output order, with
 * return tracks last.
 */
#include "core/export/ableton_writer.h"
#include "core/export/export_spec.h"
#include "core/midi/midi_generator.h"
#include "core/util/gzip.h"
#include "support/temp_env.h"

#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qv {
namespace {

using ElementPtr = std::shared_ptr<XmlElement>;

// The two fallback strings keep failures readable: a path that leads nowhere gives "<missing>",
// and an element without a Value attribute gives "<no value>". An expectation of "" therefore
// passes only when the element exists and its Value really is empty.
QString value_at(const ElementPtr &e, const QString &p) {
    const auto found = e->find(p);
    return found ? found->attribute("Value").value_or("<no value>") : QStringLiteral("<missing>");
}

// Appends matches depth first, each parent before its descendants, so the result is in document
// order. The search goes on inside a match, and the starting element itself is not tested.
// Children without an element, such as text, are skipped.
void collect(const ElementPtr &e, const QString &name, std::vector<ElementPtr> &out) {
    for (const auto &c : e->children) {
        if (!c.element) continue;
        if (c.element->local_name == name) out.push_back(c.element);
        collect(c.element, name, out);
    }
}
std::vector<ElementPtr> all_named(const ElementPtr &e, const QString &name) {
    std::vector<ElementPtr> out;
    collect(e, name, out);
    return out;
}

// Elements whose Id is a pointer id Live resolves across the document.
bool pointer_element(const XmlElement &e) {
    // MainTrack is not in this list, so its own Id is not collected, though the targets inside it
    // are. Ids that are only local, such as scene ids counting 0, 1, 2, must stay out or the
    // uniqueness check would trip over them.
    static const QStringList tracks = {"AudioTrack", "MidiTrack", "GroupTrack", "ReturnTrack"};
    return tracks.contains(e.local_name) || e.local_name == "AutomationTarget" || e.local_name == "Pointee" ||
           e.local_name.endsWith("ModulationTarget");
}
// Unlike collect, this also considers the element it starts from, so a track passed in contributes
// its own Id. Elements without an Id are skipped, and duplicates are kept because the uniqueness
// test counts them.
void pointer_ids(const ElementPtr &e, std::vector<qint64> &out) {
    if (pointer_element(*e) && e->attribute("Id")) out.push_back(e->attribute("Id")->toLongLong());
    for (const auto &c : e->children)
        if (c.element) pointer_ids(c.element, out);
}

class AbletonWriterTest : public test::TempEnvTest {
protected:
    // The base class has to run first. A fatal failure here makes GoogleTest skip the test body,
    // so no test runs with unloaded templates.
    void SetUp() override {
        TempEnvTest::SetUp();
        auto t = shipped_ableton_templates();
        ASSERT_TRUE(t.ok()) << t.error().toStdString();
        templates = *t;
    }

    // Writes a five-byte file for the stem, which is where the expected OriginalFileSize of 5
    // comes from. Two stems with the same name share one path.
    ExportStem stem(const std::string &name, int bus = 0, int64_t ms = 4000, double db = 0) {
        ExportStem s;
        s.name = name;
        s.role = name;
        s.bus = bus;
        s.duration_ms = ms;
        s.volume_db = db;
        s.path = to_utf8(write_file(QStringLiteral("proj/Set Stems/%1.mp3").arg(from_utf8(name)), "12345"));
        return s;
    }
    // The song length is fixed at 4000 ms whatever the stems last, so a 6000 ms stem is longer
    // than its song. The clip tests rely on audio clips taking the stem's length and MIDI clips
    // the song's.
    ExportSpec song(const std::string &title, double bpm, std::vector<ExportStem> stems) {
        ExportSpec s;
        s.title = title;
        s.bpm = bpm;
        s.duration_ms = 4000;
        s.stems = std::move(stems);
        return s;
    }
    // Song order becomes scene order, and a song's index is also the slot index that clip_in
    // takes.
    ElementPtr build(const std::vector<ExportSpec> &songs) {
        ExportSetSpec set;
        set.songs = songs;
        return build_set_root(set, path("proj"), templates);
    }
    // Gives the tracks in document order, returns included, which lets tests address them by
    // index.
    static std::vector<ElementPtr> tracks(const ElementPtr &root) {
        std::vector<ElementPtr> out;
        for (const auto &c : root->find("LiveSet/Tracks")->children)
            if (c.element) out.push_back(c.element);
        return out;
    }
    static QStringList track_kinds_and_names(const ElementPtr &root) {
        QStringList out;
        for (const auto &t : tracks(root)) out << t->local_name + ":" + value_at(t, "Name/EffectiveName");
        return out;
    }
    // The clip in a track's main slot, or null.
    static ElementPtr clip_in(const ElementPtr &track, int slot) {
        // The slot must exist, as at() throws for an index past the end. Each listed ClipSlot
        // wraps an inner ClipSlot whose Value holds the clip, and a Value with no child element
        // means an empty slot.
        const auto list = track->find("DeviceChain/MainSequencer/ClipSlotList")->children_named("ClipSlot");
        const auto value = list.at(size_t(slot))->find("ClipSlot/Value");
        for (const auto &c : value->children)
            if (c.element) return c.element;
        return nullptr;
    }

    AbletonTemplates templates;
};

TEST_F(AbletonWriterTest, WrittenSetGunzipsToWellFormedXml) {
    // Title and stem name carry quotes, angle brackets, an ampersand and an accented letter, so
    // both XML escaping and UTF-8 have to survive the round trip.
    ExportSpec s = song("Caf\u00e9 <\"&'>", 120, {stem("Bass & \"Low\" <end>")});
    const auto written = write_als(s, path("proj/Song.als"), path("proj"));
    ASSERT_TRUE(written.ok()) << written.error().toStdString();
    const QByteArray raw = test::read_all(path("proj/Song.als"));
    // These two bytes are the gzip signature.
    ASSERT_TRUE(raw.startsWith("\x1f\x8b"));
    const auto xml = gzip_decompress(raw, 64 << 20);
    ASSERT_TRUE(xml.ok());
    EXPECT_TRUE(xml->startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton "));
    // Qt's reader judges well-formedness independently of parse_xml_document, which is used below
    // only to look at the content.
    QXmlStreamReader reader(*xml);
    while (!reader.atEnd()) reader.readNext();
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();

    const auto doc = parse_xml_document(*xml, "");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root->attribute("Creator"), "Quivolt");
    const auto scene = doc->root->find("LiveSet/Scenes/Scene");
    EXPECT_EQ(value_at(scene, "Name"), "Caf\u00e9 <\"&'>");
    const auto clip = all_named(doc->root, "AudioClip").at(0);
    EXPECT_EQ(value_at(clip, "Name"), "Bass & \"Low\" <end>");
    // The path is relative to the project folder passed to write_als, not to the temporary root.
    EXPECT_EQ(value_at(clip, "SampleRef/FileRef/RelativePath"), "Set Stems/Bass & \"Low\" <end>.mp3");
}

TEST_F(AbletonWriterTest, GroupsOnlyWithSeveralBusesAndRoutedToTheirGroup) {
    // Both stems sit on bus 3, so what decides against a group is the number of distinct buses,
    // not a bus number other than zero.
    const auto one = build({song("A", 120, {stem("Drums", 3), stem("Bass", 3)})});
    EXPECT_EQ(track_kinds_and_names(one),
              (QStringList{"AudioTrack:Drums", "AudioTrack:Bass", "ReturnTrack:A-Reverb", "ReturnTrack:B-Delay"}));
    EXPECT_TRUE(all_named(one, "GroupTrack").empty());

    // The input order is deliberately not the output order: bus 0 comes before bus 1, and Bass
    // comes before Keys although Keys was given first. The group on bus 1 takes its name from both
    // members.
    const auto two = build({song("A", 120, {stem("Keys", 1), stem("Drums", 0), stem("Bass", 1)})});
    EXPECT_EQ(track_kinds_and_names(two),
              (QStringList{"GroupTrack:Drums", "AudioTrack:Drums", "GroupTrack:Bass / Keys", "AudioTrack:Bass",
                           "AudioTrack:Keys", "ReturnTrack:A-Reverb", "ReturnTrack:B-Delay"}));
    const auto t = tracks(two);
    // Pairs of member index and group index into the track list above: Drums at 1 belongs to the
    // group at 0, Bass at 3 and Keys at 4 to the group at 2.
    const std::pair<int, int> member_of[] = {{1, 0}, {3, 2}, {4, 2}};
    for (const auto &[member, group] : member_of) {
        EXPECT_EQ(value_at(t[member], "TrackGroupId"), *t[group]->attribute("Id"));
        EXPECT_EQ(value_at(t[member], "DeviceChain/AudioOutputRouting/Target"), "AudioOut/GroupTrack");
        EXPECT_EQ(value_at(t[member], "DeviceChain/AudioOutputRouting/UpperDisplayString"),
                  value_at(t[group], "Name/EffectiveName"));
        EXPECT_EQ(value_at(t[member], "DeviceChain/AudioOutputRouting/LowerDisplayString"), "");
    }
    // A group that is not nested in another one carries -1.
    EXPECT_EQ(value_at(t[0], "TrackGroupId"), "-1");
    // Colours: groups by bus number, lanes from the table in turn.
    EXPECT_EQ(value_at(t[0], "Color"), "13");
    EXPECT_EQ(value_at(t[2], "Color"), "0");
    EXPECT_EQ(value_at(t[1], "Color"), "13");
    EXPECT_EQ(value_at(t[3], "Color"), "0");
    EXPECT_EQ(value_at(t[4], "Color"), "21");
}

TEST_F(AbletonWriterTest, ScenesSlotsAndClips) {
    ExportStem muted_keep = stem("Click", 0, 2000);
    // Mute alone disables a clip, while mute together with keep leaves it enabled. The two stems
    // set up here cover both cases.
    muted_keep.mute = muted_keep.keep = true;
    ExportStem muted = stem("Keys", 0, 3000, 2.0);
    muted.mute = true;
    // Bass appears in songs one and two and must share a single track, with one clip per scene.
    // The second song has no title and a tempo of 12, which exercises both fallbacks: the name
    // "Song 2" and 120 bpm.
    const auto root = build({song("One", 100, {stem("Bass", 0, 6000, -6.0), muted_keep}),
                             song("", 12, {stem("Bass")}),
                             song("Three", 140.5, {muted})});
    const auto scenes = root->find("LiveSet/Scenes")->children_named("Scene");
    ASSERT_EQ(scenes.size(), 3u);
    const QString names[] = {"One", "Song 2", "Three"};
    const QString tempos[] = {"100.000000", "120.000000", "140.500000"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(scenes[i]->attribute("Id"), QString::number(i));
        EXPECT_EQ(value_at(scenes[i], "Name"), names[i]);
        EXPECT_EQ(value_at(scenes[i], "Tempo"), tempos[i]);
        EXPECT_EQ(value_at(scenes[i], "IsTempoEnabled"), "true");
    }
    // The set's own tempo is that of the first song, while the others apply through their scenes.
    EXPECT_EQ(value_at(root, "LiveSet/MainTrack/DeviceChain/Mixer/Tempo/Manual"), "100.000000");

    for (const auto &t : tracks(root)) {
        if (t->local_name == "ReturnTrack") continue;
        // Both slot lists need one slot per scene, filled or not, so three songs mean three slots
        // even on a track used once.
        for (const char *list : {"DeviceChain/MainSequencer/ClipSlotList", "DeviceChain/FreezeSequencer/ClipSlotList"})
            EXPECT_EQ(t->find(list)->children_named("ClipSlot").size(), 3u) << list;
        // Stem gain goes into the clip's SampleVolume, so the mixer stays at unity. One track can
        // then hold clips of different levels in different songs.
        EXPECT_EQ(value_at(t, "DeviceChain/Mixer/Volume/Manual"), "1");
        EXPECT_EQ(value_at(t, "DeviceChain/Mixer/Pan/Manual"), "0");
    }
    const auto t = tracks(root);
    ASSERT_EQ(value_at(t[0], "Name/EffectiveName"), "Bass");
    const auto bass = clip_in(t[0], 0);
    ASSERT_TRUE(bass);
    // The gain is linear: 10^(-6/20) = 0.501187. The +2 dB stem further down gives 10^(2/20) =
    // 1.258925, so values above 1 are not clamped.
    EXPECT_EQ(value_at(bass, "SampleVolume"), "0.501187");  // -6 dB
    EXPECT_EQ(value_at(bass, "Disabled"), "false");
    EXPECT_EQ(value_at(bass, "CurrentEnd"), "10.000000");  // 6 s at 100 bpm
    EXPECT_EQ(value_at(bass, "Loop/OutMarker"), "10.000000");
    EXPECT_EQ(value_at(bass, "Loop/LoopOn"), "false");
    EXPECT_EQ(value_at(bass, "IsWarped"), "false");
    // Counted in sample frames: 6 s × 44100 = 264600.
    EXPECT_EQ(value_at(bass, "SampleRef/DefaultDuration"), "264600");
    EXPECT_EQ(value_at(bass, "SampleRef/FileRef/OriginalFileSize"), "5");
    EXPECT_EQ(value_at(bass, "SampleRef/FileRef/Path"), path("proj/Set Stems/Bass.mp3"));
    EXPECT_EQ(value_at(bass, "Color"), value_at(t[0], "Color"));
    const auto warp = bass->child("WarpMarkers")->children_named("WarpMarker");
    ASSERT_EQ(warp.size(), 2u);
    // The second marker ties the clip's end in seconds to its end in beats: 6 s × 100 / 60 = 10
    // beats.
    EXPECT_EQ(warp[1]->attribute("SecTime"), "6.000000");
    EXPECT_EQ(warp[1]->attribute("BeatTime"), "10.000000");
    // This stem lasts 4 s, and 4 × 120 / 60 = 8 beats. Using the given 12 bpm would yield 0.8.
    EXPECT_EQ(value_at(clip_in(t[0], 1), "CurrentEnd"), "8.000000");  // BPM 12 plays at 120
    EXPECT_FALSE(clip_in(t[0], 2));  // no Bass in song three: an empty slot

    // Looks tracks up by name, so these checks don't depend on where the lanes land. The name must
    // exist, since clip_in dereferences the result.
    const auto by_name = [&](const QString &name) {
        for (const auto &tr : t)
            if (value_at(tr, "Name/EffectiveName") == name) return tr;
        return ElementPtr();
    };
    EXPECT_EQ(value_at(clip_in(by_name("Click"), 0), "Disabled"), "false");  // muted but kept
    EXPECT_EQ(value_at(clip_in(by_name("Keys"), 2), "Disabled"), "true");
    EXPECT_EQ(value_at(clip_in(by_name("Keys"), 2), "SampleVolume"), "1.258925");
}

TEST_F(AbletonWriterTest, IdsAreUniqueBelowNextPointeeIdAndTemplatePartsKeepTheirs) {
    // The cast is there only because value_at takes a pointer to a non-const element; nothing is
    // modified.
    const qint64 template_next =
        value_at(std::const_pointer_cast<XmlElement>(templates.empty), "LiveSet/NextPointeeId").toLongLong();
    std::vector<qint64> template_returns;
    for (const auto &r : templates.empty->find("LiveSet/Tracks")->children_named("ReturnTrack"))
        template_returns.push_back(r->attribute("Id")->toLongLong());
    std::vector<qint64> template_main;
    pointer_ids(templates.empty->find("LiveSet/MainTrack"), template_main);

    // Two buses bring in group tracks, and Bass recurs in song B, so the id checks cover groups
    // and a lane with several clips.
    ExportSpec a = song("A", 120, {stem("Drums", 0), stem("Bass", 1)});
    MidiGenerator gen;
    ASSERT_TRUE(gen.add_program_change(0, 0, 5));
    ASSERT_TRUE(gen.write_file(path("a.mid"), 120));
    a.midi_path = to_utf8(path("a.mid"));
    const auto root = build({a, song("B", 90, {stem("Bass", 1)})});

    std::vector<qint64> ids;
    pointer_ids(root, ids);
    const qint64 next = value_at(root, "LiveSet/NextPointeeId").toLongLong();
    // A set drops duplicates, so equal sizes mean no pointer id occurs twice.
    EXPECT_EQ(std::set<qint64>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_LT(*std::max_element(ids.begin(), ids.end()), next);
    // Pins the exact headroom: if the largest id were 500, NextPointeeId would have to be 1501.
    EXPECT_EQ(next, *std::max_element(ids.begin(), ids.end()) + 1 + 1000);

    const auto t = tracks(root);
    // New ids start exactly at the template's next free id, and the first one goes to the first
    // track, here a group.
    EXPECT_EQ(t[0]->attribute("Id"), QString::number(template_next));  // the first new track
    std::vector<qint64> returns;
    for (const auto &r : t)
        if (r->local_name == "ReturnTrack") returns.push_back(r->attribute("Id")->toLongLong());
    // Return tracks and the main track come from the template and must keep their ids in the same
    // order; only cloned tracks are renumbered.
    EXPECT_EQ(returns, template_returns);
    std::vector<qint64> main;
    pointer_ids(root->find("LiveSet/MainTrack"), main);
    EXPECT_EQ(main, template_main);
    // Everything renumbered in the clones sits at or above the template's next id.
    for (const auto &tr : t) {
        if (tr->local_name == "ReturnTrack") continue;
        std::vector<qint64> own;
        pointer_ids(tr, own);
        for (qint64 id : own) EXPECT_GE(id, template_next);
    }
}

TEST_F(AbletonWriterTest, MidiTrackCarriesNotesAndTheFirstProgramChange) {
    // Assembles a one-track, format 0 MIDI file by hand with 480 ticks per beat (0x01E0). The
    // chunk length is written as three zero bytes plus one, so the events must stay under 256
    // bytes.
    const auto midi_of = [&](const QString &name, const QByteArray &track_events) {
        QByteArray file = QByteArray("MThd\0\0\0\6\0\0\0\1\1\xE0", 14);
        const auto len = static_cast<char>(track_events.size());
        file += QByteArray("MTrk\0\0\0", 7) + len + track_events;
        return to_utf8(write_file(name, file));
    };
    ExportSpec notes = song("Notes", 120, {stem("Bass")});
    // The delta 83 60 is a variable-length number: 3 × 128 + 96 = 480 ticks, exactly one beat. The
    // second C4 starts on the same tick on which the first one ends, so the note-off must close
    // the earlier note and not the new one.
    notes.midi_path = midi_of("n.mid", QByteArray::fromHex(
        "00c007"          // program 7
        "00c109"          // a later program change is not the clip's
        "00903c64"        // C4 on, ch 0
        "00913e50"        // D4 on, ch 1
        "8360803c40"      // +480: C4 off, ch 0: one beat
        "00903c70"        // C4 again
        "00813e00"));     // D4 off on ch 1 at the same tick as its on+480
    // This song has a MIDI file but no notes, which must leave its slot on the MIDI track empty.
    ExportSpec cc_only = song("CCs", 120, {stem("Bass")});
    MidiGenerator gen;
    ASSERT_TRUE(gen.add_cc(0, 0, 7, 100));
    ASSERT_TRUE(gen.write_file(path("cc.mid"), 120));
    cc_only.midi_path = to_utf8(path("cc.mid"));
    const auto root = build({notes, cc_only});

    const auto t = tracks(root);
    const auto midi = std::find_if(t.begin(), t.end(), [](const auto &e) { return e->local_name == "MidiTrack"; });
    ASSERT_NE(midi, t.end());
    EXPECT_EQ(value_at(*midi, "Name/EffectiveName"), "MIDI");
    // Two return tracks close the list, so the third position from the end is the last one before
    // them.
    EXPECT_EQ(midi, t.end() - 3);  // after the audio tracks, before the returns
    EXPECT_FALSE(clip_in(*midi, 1));  // only control changes: no clip
    const auto clip = clip_in(*midi, 0);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->local_name, "MidiClip");
    EXPECT_EQ(value_at(clip, "ProgramChange"), "7");
    EXPECT_EQ(value_at(clip, "Name"), "Notes");
    // The length comes from the song, 4 s at 120 bpm = 8 beats, not from the last note, which ends
    // at beat 1.25.
    EXPECT_EQ(value_at(clip, "CurrentEnd"), "8.000000");
    // Notes are grouped by pitch in ascending key order. Notes from channels 0 and 1 end up in the
    // same clip.
    const auto keys = clip->find("Notes/KeyTracks")->children_named("KeyTrack");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(value_at(keys[0], "MidiKey"), "60");
    EXPECT_EQ(value_at(keys[1], "MidiKey"), "62");
    const auto c4 = keys[0]->child("Notes")->children_named("MidiNoteEvent");
    ASSERT_EQ(c4.size(), 2u);
    // Joins the attributes in stored order, so their order is checked along with the values.
    const auto attrs = [](const ElementPtr &n) {
        QStringList out;
        for (const auto &a : n->attributes) out << a.local_name + "=" + a.value;
        return out.join(' ');
    };
    EXPECT_EQ(attrs(c4[0]), "Time=0.000000 Duration=1.000000 Velocity=100 OffVelocity=64 NoteId=1");
    // No note-off follows the second C4: a quarter beat.
    EXPECT_EQ(attrs(c4[1]), "Time=1.000000 Duration=0.250000 Velocity=112 OffVelocity=64 NoteId=2");
    const auto d4 = keys[1]->child("Notes")->children_named("MidiNoteEvent");
    // NoteId counts on through the key tracks, so D4 gets 3 although it starts before the second
    // C4. Its note-off carries velocity 0 in the file, yet OffVelocity is still expected to be 64.
    EXPECT_EQ(attrs(d4.at(0)), "Time=0.000000 Duration=1.000000 Velocity=80 OffVelocity=64 NoteId=3");
}

TEST_F(AbletonWriterTest, BrokenTemplatesFailWithTheReadingError) {
    // Each case starts from a complete set of templates and spoils one file, so a failure can be
    // traced to that file. The untouched copy loaded first proves that the copying itself works.
    const auto copy_shipped = [&](const QString &dir) {
        QDir().mkpath(path(dir));
        for (const char *n : {"ableton_live12_empty.als", "ableton_live12_clips.als", "ableton_live12_devices.als"})
            ASSERT_TRUE(QFile::copy(QStringLiteral(":/ableton_templates/") + n, path(dir + "/" + n)));
    };
    copy_shipped("ok");
    EXPECT_TRUE(load_ableton_templates(path("ok")).ok());

    copy_shipped("missing");
    QFile::remove(path("missing/ableton_live12_devices.als"));
    auto r = load_ableton_templates(path("missing"));
    ASSERT_FALSE(r.ok());
    // The message has to name the absent file, not merely report a failure.
    EXPECT_TRUE(r.error().contains("ableton_live12_devices.als")) << r.error().toStdString();

    copy_shipped("plain");
    // Files copied out of Qt resources are read-only, so the copy is removed before a replacement
    // is written.
    QFile::remove(path("plain/ableton_live12_clips.als"));
    write_file("plain/ableton_live12_clips.als", "<Ableton><LiveSet/></Ableton>");  // not gzip
    EXPECT_FALSE(load_ableton_templates(path("plain")).ok());

    copy_shipped("noclip");
    QFile::remove(path("noclip/ableton_live12_clips.als"));
    // Properly gzipped and well-formed, with a MIDI clip but no audio clip, so loading gets past
    // decompression and parsing and fails on the missing part.
    write_file("noclip/ableton_live12_clips.als",
               gzip_compress("<Ableton><LiveSet><Tracks/><MidiClip><Loop/><Notes><KeyTracks/></Notes></MidiClip>"
                             "</LiveSet></Ableton>"));
    r = load_ableton_templates(path("noclip"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().contains("audio clip")) << r.error().toStdString();
}

} // namespace
} // namespace qv
