/*
 * Checks the behaviour of a song apart from its exact file format: defaults, the names derived
 * from it, copying, and reading of incomplete documents. Derived names start from the raw title
 * and artist, and the optional sanitized_info overrides them where it has a usable entry. Most
 * songs here come from a helper with a fixed id, as a new song otherwise gets a random one.
 */
#include "core/model/song_model.h"

#include "print_qt.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace qv;

namespace {
// The fixed id makes the folder suffix predictable: its first six characters are 3f2a9c.
SongModel song(const QString &title, const QString &id = "3f2a9c1e-0000-4000-8000-000000000000") {
    SongModel s(title);
    s.id = id;
    return s;
}
} // namespace

TEST(SongModel, FreshSongHasDefaultsAndARandomId) {
    SongModel a("A"), b("A");
    EXPECT_NE(a.id, b.id);
    // This is the form of a random (version 4) UUID: lower case, without braces, a 4 opening the
    // third group and 8, 9, a or b the fourth.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(a.id).hasMatch()) << a.id.toStdString();
    EXPECT_EQ(a.bpm, 120);
    EXPECT_EQ(a.crossfade_ms, 30);
    EXPECT_DOUBLE_EQ(a.tempo_ratio, 1.0);
    EXPECT_TRUE(a.st4_details.is_default());
    EXPECT_FALSE(a.staging_dir);
    EXPECT_EQ(a.short_guid().size(), 6);
}

TEST(SongModel, FolderNames) {
    struct Case { const char *title; const char *folder; };
    // Dropped signs are not replaced by blanks, so A/B becomes AB, and the tab goes as well.
    // Blanks left on both sides of a dropped sign shrink to one. A title with nothing usable
    // leaves only the suffix, which still keeps the folder name from being empty.
    const Case cases[] = {
        {"Don't Stop (Live)!", "Don't Stop Live__3f2a9c"},
        {"", "__3f2a9c"},
        {"?!...---", "...---__3f2a9c"},
        {"?!*", "__3f2a9c"},
        {"  Caf\u00e9 del Mar  ", "Caf\u00e9 del Mar__3f2a9c"},
        // A dropped sign leaves no double blank; dashes of any kind stay.
        {"\u6771\u4eac / \u041c\u043e\u0441\u043a\u0432\u0430", "\u6771\u4eac \u041c\u043e\u0441\u043a\u0432\u0430__3f2a9c"},
        {"Artist \u2013 Song  (Live) & More", "Artist \u2013 Song Live More__3f2a9c"},
        {"Track\t#1: \"A/B\"", "Track1 AB__3f2a9c"},
        {"\U0001D7D8 Math", "\U0001D7D8 Math__3f2a9c"},  // astral digit kept whole
    };
    for (const auto &c : cases)
        EXPECT_EQ(song(QString::fromUtf8(c.title)).folder_name(), QString::fromUtf8(c.folder)) << c.title;
}

TEST(SongModel, DisplayAndSearchNames) {
    SongModel s = song("raw title");
    s.artist = "raw artist";
    struct Case {
        const char *info;  // "absent" for none
        const char *title_display, *artist_display, *artist_short, *title_search, *artist_search;
        bool live;
    };
    // An empty title_display is taken as given, but an empty artist_display_short falls back to
    // artist_display. Search names fall back to the raw title and artist, not to the display
    // names.
    const Case cases[] = {
        {"absent", "raw title", "raw artist", "raw artist", "raw title", "raw artist", false},
        {"{}", "raw title", "raw artist", "raw artist", "raw title", "raw artist", false},
        {R"({"title_display": ""})", "", "raw artist", "raw artist", "raw title", "raw artist", false},
        {R"({"title_display": "T", "artist_display": "A", "artist_display_short": "S",
             "title_search": "ts", "artist_search": "as", "is_live": true})",
         "T", "A", "S", "ts", "as", true},
        {R"({"artist_display": "A", "artist_display_short": ""})", "raw title", "A", "A",
         "raw title", "raw artist", false},
    };
    for (const auto &c : cases) {
        // One song serves all rows, so the info of the row before must be cleared; "{}" is a
        // separate case with info present but empty.
        if (QString(c.info) == "absent")
            s.sanitized_info.reset();
        else
            s.sanitized_info = ojson::parse(c.info);
        EXPECT_EQ(s.title_display(), c.title_display) << c.info;
        EXPECT_EQ(s.artist_display(), c.artist_display) << c.info;
        EXPECT_EQ(s.artist_display_short(), c.artist_short) << c.info;
        EXPECT_EQ(s.title_search(), c.title_search) << c.info;
        EXPECT_EQ(s.artist_search(), c.artist_search) << c.info;
        EXPECT_EQ(s.is_live(), c.live) << c.info;
    }
}

TEST(SongModel, CopiesAreDeep) {
    SongModel a = song("A");
    a.tracks.emplace_back("/a.wav", "a.wav", TrackRole::BASS, 2);
    a.tempo_norm = TempoNormalization{};
    // Changing the copy must not reach the original, neither through the track list nor through
    // the optional tempo data.
    SongModel b = a;
    b.tracks[0].volume_db = -6;
    b.tempo_norm->bpm = 90;
    EXPECT_DOUBLE_EQ(a.tracks[0].volume_db, 0.0);
    EXPECT_DOUBLE_EQ(a.tempo_norm->bpm, 120.0);
}

TEST(SongModel, LenientReading) {
    // Empty objects count as absent records. A broken tag or a track that is no object is skipped
    // alone, and its valid neighbours are kept.
    const auto s = SongModel::from_dict(ojson::parse(R"({
        "warp_group": {}, "tempo_norm": {}, "synced_lyrics": {}, "stereo_mix": {},
        "sanitized_info": null, "st4_details": null, "midi_commands": [{"time_ms": "x"},
        {"trigger": "play", "commands": [{"kind": "START"}]}], "source_tracks": [7, {"filename": "a"}]})"));
    EXPECT_EQ(s.title, "Untitled");
    EXPECT_EQ(s.bpm, 120);
    EXPECT_EQ(s.id.size(), 36);
    EXPECT_FALSE(s.warp_group);
    EXPECT_FALSE(s.tempo_norm);
    EXPECT_FALSE(s.synced_lyrics);
    EXPECT_FALSE(s.stereo_mix_config);
    EXPECT_FALSE(s.sanitized_info);
    ASSERT_EQ(s.midi_commands.size(), 1u);
    EXPECT_EQ(s.midi_commands[0].trigger, "play");
    ASSERT_EQ(s.tracks.size(), 1u);
    EXPECT_EQ(s.tracks[0].filename, "a");
    // The two absent records are written differently: tempo_norm as an explicit null, stereo_mix
    // not at all.
    EXPECT_EQ(s.to_dict()["tempo_norm"], nullptr);
    EXPECT_FALSE(s.to_dict().contains("stereo_mix"));
}
