/*
 * Covers the track record and its roles. Roles are stored by display text, with older texts still
 * understood on reading. A track is identified by its id alone, which equality and both hash
 * functions share, so copies stay the same track after edits. The other tests cover the clamped
 * playback ratio, the merging of comp regions and the JSON entry, which is written in a fixed key
 * order and read leniently.
 */
#include "core/model/track_model.h"

#include "print_qt.h"

#include <QSet>
#include <gtest/gtest.h>
#include <unordered_set>

using namespace qv;

TEST(TrackRole, DisplayValuesLegacyValuesAndRoutableList) {
    EXPECT_EQ(role_value(TrackRole::GUITAR_2), "Guitar 2");
    EXPECT_EQ(role_value(TrackRole::CLICK_GUIDE), "Click");
    EXPECT_EQ(role_value(TrackRole::BACKING_KEYS), "Other");
    struct Case { const char *stored; TrackRole role; };
    // Older combined names map to today's roles and unknown text becomes OTHER. Matching is exact,
    // so lower-case keys is unknown too.
    const Case cases[] = {{"Click/Guide", TrackRole::CLICK}, {"Backing/Keys", TrackRole::OTHER},
                          {"Keys", TrackRole::KEYS},         {"Backing Vocals", TrackRole::BACKING_VOCALS},
                          {"Synth", TrackRole::OTHER},       {"", TrackRole::OTHER},
                          {"keys", TrackRole::OTHER}};
    for (const auto &c : cases) EXPECT_EQ(role_from_stored_value(c.stored), c.role) << c.stored;
    // The strict lookup does not know the older names; only role_from_stored_value translates
    // them.
    EXPECT_FALSE(role_from_value("Click/Guide"));
    // Click is missing from the routable roles, and the order of the list is part of the check.
    EXPECT_EQ(ROUTABLE_ROLES, (QStringList{"Drums", "Percussion", "Bass", "Guitar", "Guitar 2", "Keys",
                                           "Brass", "Other", "Vocals", "Backing Vocals"}));
    // This holds only while no two roles in ALL_ROLES share a display text.
    for (TrackRole r : ALL_ROLES) EXPECT_EQ(role_from_value(role_value(r)), r);
}

TEST(TrackModel, IdentityIsTheIdAlone) {
    TrackModel a("/s/Bass.wav", "Bass.wav", TrackRole::BASS, 2);
    // The copy takes over the id, so changing its volume and file name does not make it another
    // track.
    TrackModel b = a;
    b.volume_db = -12.0;
    b.filename = "Renamed.wav";
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(std::hash<TrackModel>{}(a), std::hash<TrackModel>{}(b));
    // Same arguments, but the constructor gives each new track its own id, so this is a different
    // track.
    TrackModel c("/s/Bass.wav", "Bass.wav", TrackRole::BASS, 2);
    EXPECT_NE(a, c);
    EXPECT_EQ(a.id.size(), 36);
    // The edited copy b falls together with a, which leaves two entries out of three.
    QSet<TrackModel> set{a, b, c};
    EXPECT_EQ(set.size(), 2);
    std::unordered_set<TrackModel> uset{a, b, c};
    EXPECT_EQ(uset.size(), 2u);
    // The map form is not the track.
    EXPECT_NE(TrackModel::from_dict(a.to_dict()).to_dict(), ojson());
}

TEST(TrackModel, EffectiveRatioClamps) {
    struct Case { double stretch; double tempo; double expected; };
    // The result is stretch times tempo, held between 0.25 and 4: 3 * 2 = 6 becomes 4, and 0.1
    // becomes 0.25.
    const Case cases[] = {{3.0, 2.0, 4.0}, {0.1, 1.0, 0.25}, {1.25, 0.8, 1.0}, {2.0, 1.0, 2.0}};
    TrackModel t("/a.wav", "a.wav", TrackRole::DRUMS, 1);
    EXPECT_DOUBLE_EQ(t.effective_ratio(), 1.0);
    for (const auto &c : cases) {
        t.stretch_ratio = c.stretch;
        EXPECT_DOUBLE_EQ(t.effective_ratio(c.tempo), c.expected) << c.stretch << "x" << c.tempo;
    }
}

TEST(TrackModel, CompRegionOperations) {
    TrackModel t("/a.wav", "a.wav", TrackRole::VOCALS, 7);
    t.comp_regions = {{0, 1000}, {1500, 3000}};
    // Touching is not overlapping: the new region begins at 1000, where the first one ends, and
    // the two stay apart. It does overlap 1500 to 3000 and merges with it into 1000 to 3000.
    t.add_comp_region(1000, 2000);
    EXPECT_EQ(t.comp_regions, (std::vector<CompRegion>{{0, 1000}, {1000, 3000}}));

    t.add_comp_region(5000, 6000);
    // Added after a later region but stored before it, because the list is kept sorted by start.
    t.add_comp_region(4000, 4500);
    EXPECT_EQ(t.comp_regions,
              (std::vector<CompRegion>{{0, 1000}, {1000, 3000}, {4000, 4500}, {5000, 6000}}));
    // The range overlaps 1000-3000, 4000-4500 and 5000-6000, so the merged region runs from the
    // earliest start, 1000, to the latest end, 6000.
    t.add_comp_region(2500, 5500);  // absorbs three
    EXPECT_EQ(t.comp_regions, (std::vector<CompRegion>{{0, 1000}, {1000, 6000}}));

    // Inclusive ends: t = 1000 lies in both; the first in list order answers.
    EXPECT_TRUE(t.is_in_comp_region(1000));
    EXPECT_EQ(t.get_comp_region_at(1000), (CompRegion{0, 1000}));
    EXPECT_FALSE(t.is_in_comp_region(6001));
    EXPECT_FALSE(t.get_comp_region_at(-1));
    t.remove_comp_region_at(1000);  // removes every region holding the time
    EXPECT_TRUE(t.comp_regions.empty());
}

TEST(TrackModel, EntryKeyOrderAndLenientReading) {
    TrackModel t("/s/Click.wav", "Click.wav", TrackRole::CLICK, 0);
    // A fixed id makes the whole written text predictable.
    t.id = "11111111-2222-4333-8444-555555555555";
    t.extra_bar = ExtraBarEdit{0, 2000, 0};  // empty: not written
    t.is_solo = true;                        // never written
    const ojson d = t.to_dict();
    // Comparing the full text shows both that the key order holds and that no extra_bar or solo
    // key appears.
    EXPECT_EQ(dump_json(d, -1),
              R"({"id":"11111111-2222-4333-8444-555555555555","filename":"Click.wav",)"
              R"("filepath":"/s/Click.wav","role":"Click","bus_id":0,"mute":false,"volume_db":0.0,)"
              R"("pan":0.0,"eq_gains":[0.0,0.0,0.0,0.0],"duration_ms":0,"initial_offset_ms":0,)"
              R"("click_align_adjust_ms":0,"keep":false,"comp_enabled":false,"comp_mode":"keep",)"
              R"("comp_regions":[],"stretch_ratio":1.0,"warp_markers":[]})");

    struct Case { const char *eq; std::array<double, 4> gains; };
    // The result has four gains whatever is stored: short lists are padded with 0, extra values
    // are dropped, null counts as 0 and a number in quotes is read as a number.
    const Case cases[] = {{"[3]", {3, 0, 0, 0}}, {"[1, 2, 3, 4, 5]", {1, 2, 3, 4}},
                          {"null", {0, 0, 0, 0}}, {"[null, \"2\"]", {0, 2, 0, 0}}};
    for (const auto &c : cases) {
        ojson e = d;
        e["eq_gains"] = ojson::parse(c.eq);
        EXPECT_EQ(TrackModel::from_dict(e).eq_gains, c.gains) << c.eq;
    }
    ojson legacy = ojson::parse(
        R"({"filepath": "/x.wav", "filename": "x.wav", "role": "Click/Guide", "bus_id": 1,
            "volume_db": null, "pan": null, "extra_bar": {}, "id": ""})");
    // The older role text is translated, null levels become 0 and an empty extra bar object reads
    // as unset. A track always comes out with a usable id, and the missing comp mode becomes keep.
    const auto l = TrackModel::from_dict(legacy);
    EXPECT_EQ(l.role, TrackRole::CLICK);
    EXPECT_DOUBLE_EQ(l.volume_db, 0.0);
    EXPECT_FALSE(l.extra_bar);
    EXPECT_EQ(l.id.size(), 36);
    EXPECT_EQ(l.comp_mode, "keep");
}
