// The data file of StageRizod packages: a two-song fixture compared with
// reviewed copies under golden/ (QUIVOLT_UPDATE_GOLDEN=1 rewrites them after
// an intended change), then the rules the golden files cannot show one by one.
#include "core/audio/audio_codec.h"
#include "core/export/st4b_compiler.h"
#include "golden_file.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::manifest;
using test::track;

// In update mode the bytes are written as they are and nothing is compared. An empty golden file
// counts as missing, so that a lost copy is reported by name and not as one large text difference.
void expect_golden(const QByteArray &actual, const QString &name) {
    if (qEnvironmentVariableIntValue("QUIVOLT_UPDATE_GOLDEN") == 1) {
        QFile f(test::golden_path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(actual);
        return;
    }
    const QByteArray expected = test::read_all(test::golden_path(name));
    ASSERT_FALSE(expected.isEmpty()) << "missing golden file " << name.toStdString();
    EXPECT_EQ(actual.toStdString(), expected.toStdString()) << name.toStdString();
}

// Song A's untidy input: spaces around values, keywords that repeat in another case or are blank,
// and an end time before the start. The track entry is keyed Bass.wav although the manifest lists
// Bass.mp3, because overrides are matched without regard to the extension.
ojson details_a() {
    ojson d = ojson::object();
    d["key"] = " Am ";
    d["notes"] = "Capo 2";
    d["keywords"] = {"Rock", "rock", " Live ", " "};
    d["pitch"] = 9;
    d["tune"] = 10;
    d["speed"] = 0.9;
    d["start_time_s"] = 10.0;
    d["end_time_s"] = 5.0;  // before the start: the whole song
    d["fade_in_s"] = 20.0;
    d["midi_trigger"] = " PC3@1 ";
    d["tracks"] = {{"Bass.wav", {{"name", " Bass DI "}, {"color", 4}, {"transpose", false}}}};
    return d;
}

// Song B sets pitch, tune and speed together with both bake flags. Once baked, those changes are
// already in the audio, so the package must carry neutral values or they would be applied twice.
ojson details_b() {
    ojson d = ojson::object();
    d["year"] = 1999;
    d["color"] = 7;
    d["pitch"] = 3;
    d["tune"] = -20;
    d["speed"] = 1.2;
    d["bake_performance"] = true;
    d["bake_eq"] = true;
    d["tracks"] = {{"Drums.mp3", {{"mute", false}}}};
    return d;
}

class St4PackageDataTest : public test::PackageTest {
protected:
    // Song A: guide, MIDI and three stems; title "Song - Band" with no artist.
    QString song_a() {
        // The order of the tracks matters, because track numbers follow it. The MIDI file stands
        // second, which leaves a gap in the numbers of the exported tracks. Volume 15, pan 2.0 and
        // the gain of -20 are extreme inputs whose results are held by the golden files.
        return song_folder(
            "Night Drive__a1",
            manifest("Night Drive - The Lights",
                     {track("guide_track.mp3", "Click"), track("midi_track.mid", "Midi"),
                      track("Bass.mp3", "Bass",
                            {{"volume_db", -3.5}, {"pan", -0.25}, {"eq_gains", {1.5, 0.0, 0.0, -20.0}}}),
                      track("Lead Vox.mp3", "Vocals", {{"mute", true}, {"volume_db", 15.0}, {"pan", 2.0}}),
                      track("Keys.mp3", "Keys", {{"comp_main", true}, {"comp_mute", true}})},
                     {{"artist", ""}, {"bpm", 128}, {"duration", 185.5}, {"lyrics", "[00:01.00]Hello"},
                      {"st4_details", details_a()}}),
            {{"guide_track.mp3", "g"}, {"midi_track.mid", "m"}, {"Bass.mp3", "b"},
             {"Lead Vox.mp3", "v"}, {"Keys.mp3", "k"}});
    }

    // Song B: no duration (read from the first stem on disk), baked
    // performance and EQ, a non-ASCII title from its sanitised forms.
    QString song_b() {
        // Click.mp3 is listed in the manifest but not written to disk, so the duration has to come
        // from Pad.wav, the next stem. Drums.mp3 holds a single letter and could not supply one.
        const QString dir = song_folder(
            "Cafe Lento__b2",
            manifest("Cafe Lento (Live)",
                     {track("Click.mp3", "Click"), track("Pad.wav", "Synth Pad", {{"eq_gains", {3.0, 3.0}}}),
                      track("Drums.mp3", "Drums", {{"mute", true}})},
                     {{"artist", "Zo\u00eb"}, {"bpm", 92.5},
                      {"sanitized_info", {{"title_display", "Caf\u00e9 Lento"}}},
                      {"st4_details", details_b()}}),
            {{"Drums.mp3", "d"}});
        // 20000 mono samples at 8000 per second last 2.5 s, the song duration expected later.
        const auto pad = AudioSegment::from_float_interleaved(std::vector<float>(20000, 0.1f), 8000, 1, 2);
        EXPECT_TRUE(write_wav_file(pad, dir + "/Pad.wav").ok());
        return dir;
    }

    St4bConfig config(const QString &a, const QString &b) const {
        St4bConfig c;
        BusRoutingConfig routing;
        routing.click_bus = 2;
        routing.set_bus_name(0, "Click");
        routing.set_bus_mute(4, true);
        c.routing = routing;
        // Gig names song B twice, so repeats have to survive. Unused holds just a folder that is
        // not exported. The keywords for song A differ only in case, which tests that they are
        // merged.
        c.playlists = {{"p1", "Gig", 3, {b, a, b}}, {"p2", "Unused", 0, {staging("not exported")}}};
        c.keywords.set(a, {"Opener", "opener"});
        c.keywords.set(b, {"Ballad"});
        return c;
    }

    static ojson data_of(const QString &archive, const QString &name) {
        auto parsed = parse_json(test::zip_entry(archive, name));
        return parsed.value_or(ojson());
    }
};

TEST_F(St4PackageDataTest, TwoSongPackagesMatchTheirGoldenDataFiles) {
    QSettings().setValue("st4_midi_cmd_load", "PC1@1");
    QSettings().setValue("st4_midi_cmd_action3", " CC7.100@2 ");
    const QString a = song_a(), b = song_b();

    const auto backup = compiler().compile_backup({a, b}, config(a, b));
    ASSERT_TRUE(backup.ok()) << backup.error().toStdString();
    const QByteArray backup_bytes = test::zip_entry(*backup, BACKUP_DATA_FILENAME);
    // The ids are normalised for the comparison with the golden copy. The checks further down read
    // the raw bytes, where the ids still link tracks to songs.
    expect_golden(test::with_stable_ids(backup_bytes), "backup_data.json");

    const auto share = compiler().compile_song_share({a, b}, config(a, b));
    ASSERT_TRUE(share.ok()) << share.error().toStdString();
    expect_golden(test::with_stable_ids(test::zip_entry(*share, SHARE_DATA_FILENAME)), "share_data.json");

    // The rules the acceptance names, read back from the backup.
    const ojson data = parse_json(backup_bytes).value_or(ojson());
    ASSERT_TRUE(data.is_object());
    std::vector<int64_t> numbers;
    std::vector<double> durations;
    const std::string id_a = data["songs"][0]["id"];
    for (const auto &t : data["tracks"]) {
        if (t["songID"] != id_a) continue;
        numbers.push_back(t["number"]);
        durations.push_back(t["duration"]);
    }
    // Number 2 is missing because the MIDI file takes the second place in the manifest but does
    // not become a track. The guide is number 1, and the four tracks share the song's duration of
    // 185.5.
    EXPECT_EQ(numbers, (std::vector<int64_t>{1, 3, 4, 5}));
    EXPECT_EQ(durations, std::vector<double>(4, 185.5));

    const ojson &baked = data["songs"][1];
    EXPECT_EQ(baked["pitch"], 0);
    EXPECT_EQ(baked["tune"], 0);
    // JSON comparison treats 1 and 1.0 as equal, so the type needs a check of its own; the value
    // check below would pass for an integer too.
    EXPECT_TRUE(baked["speed"].is_number_float());
    EXPECT_EQ(baked["speed"], 1.0);
    EXPECT_EQ(baked["duration"], 2.5);
    // Pad.wav has gains of 3.0 in its manifest. With bake_eq set they must come out as 0.0, or the
    // equaliser would act a second time on audio that already contains it.
    for (const auto &t : data["tracks"])
        if (t["songID"] == baked["id"])
            for (const auto &band : t["equalizer"]["bands"]) {
                EXPECT_TRUE(band["gain"].is_number_float());
                EXPECT_EQ(band["gain"], 0.0);
            }
    // Pure ASCII, floats with a fraction, no trailing newline.
    for (char c : backup_bytes) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
    // Song A asks for an end at 5 s after a start at 10 s. That range is refused, and the end
    // falls back to the duration, 185.5.
    EXPECT_TRUE(backup_bytes.contains("\"endTime\": 185.5"));
    EXPECT_TRUE(backup_bytes.contains("\"volume\": 0.0"));
    EXPECT_FALSE(backup_bytes.endsWith('\n'));
}

// An override decides first, whether it is true or false. Without one, comp_main mutes the track
// even when respect is off. The manifest's own mute comes last and counts only with respect on:
// the second row is muted, the third, with respect off, is not.
TEST_F(St4PackageDataTest, TrackMuteTakesOverrideThenCompMainThenTheRespectFlag) {
    struct Case {
        bool comp_main, muted, respect;
        std::optional<bool> override_mute;
        bool expected;
    } cases[] = {
        {false, false, true, std::nullopt, false}, {false, true, true, std::nullopt, true},
        {false, true, false, std::nullopt, false}, {true, false, false, std::nullopt, true},
        {true, true, true, false, false},          {false, false, true, true, true},
        {false, true, false, true, true},
    };
    for (const Case &c : cases) {
        ojson details = ojson::object();
        // The override names Gtr.wav while the track is Gtr.mp3. It still has to apply, so the
        // lookup goes by the name without its extension.
        if (c.override_mute) details["tracks"] = {{"Gtr.wav", {{"mute", *c.override_mute}}}};
        const ojson m = manifest("Song", {track("Gtr.mp3", "Guitar", {{"comp_main", c.comp_main}, {"mute", c.muted}})},
                                 {{"duration", 10.0}, {"st4_details", details}});
        St4bConfig config;
        config.respect_track_mutes = c.respect;
        // A fresh map per case keeps the track under test at index 0. The folder passed below does
        // not exist; the manifest carries its own duration.
        ojson data = St4bCompiler::_new_data_map(false, std::nullopt);
        ASSERT_TRUE(St4bCompiler::_generate_versions(m, "Song", config, data, path("none")).ok());
        EXPECT_EQ(data["tracks"][0]["mute"].get<bool>(), c.expected)
            << "comp_main " << c.comp_main << " mute " << c.muted << " respect " << c.respect
            << " override " << (c.override_mute ? int(*c.override_mute) : -1);
    }
}

// The title is split at its first " - " when the artist is empty, so "Song - Band - Live" gives
// "Song" and "Band - Live". Sanitised values replace the raw ones before that. An empty
// artist_display therefore clears "Raw Artist" and lets "Clean - Band" be split, while leaving the
// key out keeps the raw artist and the whole title.
TEST_F(St4PackageDataTest, TitleAndArtistRules) {
    struct Case {
        const char *title, *artist;
        ojson sanitized;
        const char *want_title, *want_artist;
    } cases[] = {
        {"Song - Band", "", ojson(), "Song", "Band"},
        {"Song - Band - Live", "", ojson(), "Song", "Band - Live"},
        {"Song - Band", "Artist", ojson(), "Song - Band", "Artist"},
        {"Raw", "Raw Artist", {{"title_display", "Clean - Band"}}, "Clean - Band", "Raw Artist"},
        {"Raw", "Raw Artist", {{"title_display", "Clean - Band"}, {"artist_display", ""}}, "Clean", "Band"},
        {"Raw - X", "", ojson::object(), "Raw", "X"},
    };
    for (const Case &c : cases) {
        ojson extra = {{"artist", c.artist}};
        // A null value leaves the key out and an empty object writes it without content. Both must
        // fall back to the raw title and artist.
        if (!c.sanitized.is_null()) extra["sanitized_info"] = c.sanitized;
        ojson data = St4bCompiler::_new_data_map(false, std::nullopt);
        ASSERT_TRUE(St4bCompiler::_generate_versions(manifest(c.title, {}, extra), "F", {}, data, path("x")).ok());
        EXPECT_EQ(data["songs"][0]["title"], c.want_title) << c.title;
        EXPECT_EQ(data["songs"][0]["artist"], c.want_artist) << c.title;
    }
}

TEST_F(St4PackageDataTest, AManifestWithoutRequiredKeysFails) {
    const ojson no_title = {{"tracks", ojson::array()}};
    const ojson no_tracks = {{"title", "T"}};
    // The last three manifests have a title and a track list but a bad track: one without a role,
    // one without a file, and one that is a plain string instead of an object.
    const ojson cases[] = {no_title, no_tracks, manifest("T", {ojson{{"file", "a.mp3"}}}),
                           manifest("T", {ojson{{"role", "Bass"}}}), manifest("T", {ojson("a.mp3")})};
    for (const ojson &m : cases) {
        ojson data = St4bCompiler::_new_data_map(false, std::nullopt);
        EXPECT_FALSE(St4bCompiler::_generate_versions(m, "F", {}, data, path("x")).ok()) << m.dump();
        // A refused manifest must not leave a half-built song behind in the map, which may already
        // hold other songs.
        EXPECT_TRUE(data["songs"].empty());
    }
}

// None of the three stems can give a duration: the first is not on disk and the other two hold
// text. That is not an error; the song is still added, with 0.0 for both duration and end.
TEST_F(St4PackageDataTest, AnUnreadableStemLeavesTheDurationAtZero) {
    const QString dir = song_folder("S", ojson(), {{"broken.wav", "not audio"}, {"later.wav", "x"}});
    ojson data = St4bCompiler::_new_data_map(false, std::nullopt);
    const ojson m = manifest("S", {track("missing.mp3", "Bass"), track("broken.wav", "Keys"), track("later.wav", "Keys")});
    ASSERT_TRUE(St4bCompiler::_generate_versions(m, "S", {}, data, dir).ok());
    EXPECT_EQ(data["songs"][0]["duration"], 0.0);
    EXPECT_TRUE(data["songs"][0]["endTime"].is_number_float());
    EXPECT_EQ(data["songs"][0]["endTime"], 0.0);
}

// The base already has Live, so " live " links S1 to it and LIVE adds nothing. Rock is new and
// gets a second link, and rock for S2 reuses that entry for a third. The blank keyword is dropped.
// That leaves two keywords and three links, and Rock keeps the spelling it was first given.
TEST_F(St4PackageDataTest, KeywordsAreReusedWhateverTheirCaseAndLinkedOnce) {
    ojson data = St4bCompiler::_new_data_map(false, std::nullopt);
    data["keywords"].push_back({{"added", "t"}, {"id", "BASE-KW"}, {"lastModified", "t"}, {"name", "Live"}});
    St4bCompiler::_add_song_keyword(data, "S1", " live ", "ts");
    St4bCompiler::_add_song_keyword(data, "S1", "LIVE", "ts");
    St4bCompiler::_add_song_keyword(data, "S1", "Rock", "ts");
    St4bCompiler::_add_song_keyword(data, "S2", "rock", "ts");
    St4bCompiler::_add_song_keyword(data, "S2", "   ", "ts");
    ASSERT_EQ(data["keywords"].size(), 2u);
    EXPECT_EQ(data["keywords"][1]["name"], "Rock");
    ASSERT_EQ(data["songKeywords"].size(), 3u);
    EXPECT_EQ(data["songKeywords"][0]["keywordID"], "BASE-KW");
    EXPECT_EQ(data["songKeywords"][2]["keywordID"], data["keywords"][1]["id"]);
    EXPECT_EQ(data["songKeywords"][2]["songID"], "S2");
}

// Gig replaces the old playlist of exactly that name together with its entries; gig in lower case
// is a different one and stays. The new Set has no exported song, so it is not created and the old
// Set keeps its entry.
TEST_F(St4PackageDataTest, PlaylistsHoldOnlyExportedSongsAndReplaceTheirNamesake) {
    ojson data = St4bCompiler::_new_data_map(false, std::nullopt);
    data["songs"] = {{{"id", "A"}, {"duration", 100.0}}, {{"id", "B"}, {"duration", 20.5}}};
    data["playlists"] = {{{"id", "OLD-GIG"}, {"name", "Gig"}}, {{"id", "OLD-SET"}, {"name", "Set"}},
                         {{"id", "OLD-LOW"}, {"name", "gig"}}};
    data["playlistSongs"] = {{{"playlistID", "OLD-GIG"}, {"songID", "Z"}},
                             {{"playlistID", "OLD-SET"}, {"songID", "Z"}}};
    St4bConfig config;
    config.playlists = {{"1", "Gig", 5, {"/a", "/gone", "/b", "/a"}}, {"2", "Set", 0, {"/gone"}}};
    // Maps exported song folders to their ids. A folder that is not in it, like /gone, is left out
    // of the playlist.
    const OrderedMap<QString, QString> ids{{"/a", "A"}, {"/b", "B"}};
    St4bCompiler::_generate_playlists(config, data, ids);

    ASSERT_EQ(data["playlists"].size(), 3u);  // "Set" and "gig" survive, "Gig" is new
    EXPECT_EQ(data["playlists"][0]["id"], "OLD-SET");
    EXPECT_EQ(data["playlists"][1]["id"], "OLD-LOW");
    const ojson &gig = data["playlists"][2];
    EXPECT_EQ(gig["name"], "Gig");
    EXPECT_EQ(gig["color"], 5);
    EXPECT_EQ(gig["songCount"], 3);
    // Song A is in the list twice and counts twice: 100 + 20.5 + 100 = 220.5.
    EXPECT_EQ(gig["totalDuration"], 220.5);
    ASSERT_EQ(data["playlistSongs"].size(), 4u);  // the "Set" entry and the three new ones
    EXPECT_EQ(data["playlistSongs"][0]["playlistID"], "OLD-SET");
    std::vector<std::string> songs;
    std::vector<int64_t> order;
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(data["playlistSongs"][i]["playlistID"], gig["id"]);
        songs.push_back(data["playlistSongs"][i]["songID"]);
        order.push_back(data["playlistSongs"][i]["sortOrder"]);
    }
    EXPECT_EQ(songs, (std::vector<std::string>{"A", "B", "A"}));
    // The positions close up over the folder that was left out, so they run 0, 1, 2 without a gap.
    EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2}));
}

// A slot with text is trimmed and replaces the value in the settings block. An unset or blank slot
// keeps what is there, which is why a load text of two spaces leaves PC2@1 in place. Slots are
// named from 1 but stored from 0, so action3 lands at index 2.
TEST_F(St4PackageDataTest, MidiCommandSlotsOverwriteOnlyWhereSet) {
    struct Case {
        std::map<QString, QString> slot_texts;
        bool base_has_commands;
        ojson want_load;
        ojson want_actions;
    };
    std::vector<std::string> third(16, "");
    third[2] = "CC7.100@2";
    std::vector<std::string> base_actions(16, "");
    base_actions[0] = "PC9@1";
    std::vector<std::string> merged = base_actions;
    merged[2] = "CC7.100@2";
    const Case cases[] = {
        {{}, false, "", std::vector<std::string>(16, "")},
        {{}, true, "PC2@1", base_actions},
        {{{"action3", " CC7.100@2 "}}, false, "", third},
        {{{"action3", "CC7.100@2"}, {"load", "  "}}, true, "PC2@1", merged},
        {{{"load", "PC4@1"}}, true, "PC4@1", base_actions},
    };
    for (const Case &c : cases) {
        QSettings settings;
        // Stored settings outlive the QSettings object, so the slots of the previous case have to
        // be cleared or they would leak into this one.
        settings.clear();
        for (const auto &[slot, text] : c.slot_texts) settings.setValue("st4_midi_cmd_" + slot, text);
        settings.sync();
        ojson s = St4bCompiler::_get_default_settings();
        if (c.base_has_commands) {
            s["midi_loadCommand"] = "PC2@1";
            s["midi_actionCommands"] = base_actions;
        }
        St4bCompiler::_apply_st4_midi_settings(s);
        EXPECT_EQ(s["midi_loadCommand"], c.want_load);
        EXPECT_EQ(s["midi_actionCommands"], c.want_actions);
    }
}

TEST_F(St4PackageDataTest, DefaultSettingsBlock) {
    BusRoutingConfig routing;
    routing.click_bus = 3;
    routing.set_bus_name(15, "FX");
    routing.set_bus_mute(2, true);
    const ojson s = St4bCompiler::_get_default_settings(routing);
    EXPECT_EQ(s.size(), 83u);
    EXPECT_EQ(s.begin().key(), "audio_busSettings");
    // The routing asks for click bus 3, yet this block stays at 0; the routing's click bus is not
    // carried over here.
    EXPECT_EQ(s["audio_clickSettings"]["bus"], 0);
    EXPECT_TRUE(s["autoscroll_defaultSpeed"].is_number_float());
    const ojson &buses = s["audio_busSettings"];
    ASSERT_EQ(buses.size(), 16u);
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(buses[b]["busIndex"], b);
        EXPECT_EQ(buses[b]["mute"], b == 2);
        // The bus gains are whole numbers here, unlike the track gains, which must be floats. Both
        // types are part of the expected file format.
        for (const auto &band : buses[b]["equalizer"]["bands"]) EXPECT_TRUE(band["gain"].is_number_integer());
    }
    EXPECT_EQ(buses[0]["name"], "Bus 1");
    EXPECT_EQ(buses[15]["name"], "FX");
}

// Merging into an existing backup renews the creation time, the names and mutes of the routed
// buses, and the MIDI slots that are set. Other content, such as the version, a bus volume, the
// tint colour and the regions, has to pass through unchanged.
TEST_F(St4PackageDataTest, MergeRefreshesCreatedBusesAndSlotsOnly) {
    QSettings().setValue("st4_midi_cmd_stop", "STOP@1");
    ojson base = St4bCompiler::_new_data_map(true, std::nullopt);
    base["metadata"]["created"] = "2001-01-01T00:00:00Z";
    base["metadata"]["version"] = "4.0.1";
    base["settings"]["audio_busSettings"][1]["volume"] = 7;
    base["settings"]["audio_busSettings"][1].erase("busIndex");  // counts as bus 0
    base["settings"]["ui_tintColor"] = 2;
    base["regions"] = {{{"id", "R"}}};

    // Works on a copy, so the base stays untouched for the second merge. With no routing in the
    // config, the bus names must stay as they are.
    ojson kept_as_is = base;
    ASSERT_TRUE(St4bCompiler::_update_base_data(kept_as_is, {}).ok());
    EXPECT_EQ(kept_as_is["settings"]["audio_busSettings"][0]["name"], "Bus 1");

    St4bConfig config;
    BusRoutingConfig routing;
    routing.set_bus_name(0, "Drums");
    routing.set_bus_mute(0, true);
    routing.set_bus_name(2, "Keys");
    config.routing = routing;
    ASSERT_TRUE(St4bCompiler::_update_base_data(base, config).ok());
    // This is Unix second 1700000000, so the check depends on the tests running with a fixed
    // clock.
    EXPECT_EQ(base["metadata"]["created"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(base["metadata"]["version"], "4.0.1");
    const ojson &buses = base["settings"]["audio_busSettings"];
    // The bus is found by its busIndex and not by its place in the list: entry 1 lost its index,
    // counts as bus 0 and so takes the name and mute of bus 0. Its volume of 7 is kept.
    EXPECT_EQ(buses[1]["name"], "Drums");
    EXPECT_EQ(buses[1]["mute"], true);
    EXPECT_EQ(buses[1]["volume"], 7);
    EXPECT_EQ(buses[2]["name"], "Keys");
    EXPECT_EQ(base["settings"]["ui_tintColor"], 2);
    EXPECT_EQ(base["settings"]["midi_stopCommand"], "STOP@1");
    EXPECT_EQ(base["regions"].size(), 1u);

    // A base is refused when it has no metadata, and also when a list such as songs is an object
    // instead of an array.
    ojson no_metadata = {{"songs", ojson::array()}};
    EXPECT_FALSE(St4bCompiler::_update_base_data(no_metadata, config).ok());
    ojson bad_list = St4bCompiler::_new_data_map(true, std::nullopt);
    bad_list["songs"] = ojson::object();
    EXPECT_FALSE(St4bCompiler::_update_base_data(bad_list, config).ok());
}

} // namespace
} // namespace qv
