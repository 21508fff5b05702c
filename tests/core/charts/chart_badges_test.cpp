// Badges derived from chart documents, and their labels in display order.
#include "core/charts/chart_badges.h"

#include "core/library/arrangement.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Builds small chart documents, turns them into badge flags with derive_badges, and checks the
// labels that badge_chips makes of those flags. This helper fills the song, tracks and
// guide_markers keys; cases for top-level keys such as midi_commands write their document
// directly. The first two tests run both steps in sequence, while the last hands badge_chips a row
// of its own, so the order and filtering of labels are checked apart from the derivation.
ojson chart_with(ojson song, ojson tracks = ojson::array(), ojson markers = ojson::array()) {
    return ojson{{"song", std::move(song)}, {"tracks", std::move(tracks)}, {"guide_markers", std::move(markers)}};
}

TEST(ChartBadges, AChartWithoutEditsHasElevenFalseFlags) {
    // Four shapes of an unedited chart: a null document, an empty object, the dictionary of a
    // default Arrangement, and known keys that hold null. The derivation must accept null both as
    // the whole document and in place of a list or object.
    for (const ojson &doc : {ojson(), ojson::object(), Arrangement{}.to_dict(),
                             ojson{{"song", nullptr}, {"tracks", nullptr}, {"guide_markers", nullptr}}}) {
        SCOPED_TRACE(doc.dump());
        const ojson b = derive_badges(doc);
        ASSERT_EQ(b.size(), 11u);
        // The fallback is true, so a label key that is absent from the result fails here just like
        // a flag that is set.
        for (const auto &[key, label] : BADGE_LABELS()) EXPECT_EQ(b.value(key.toStdString(), true), false) << key.toStdString();
        EXPECT_TRUE(badge_chips(b).isEmpty());
    }
}

TEST(ChartBadges, EachEditShowsItsOwnBadges) {
    const ojson track_base = {{"filename", "Drums.wav"}, {"role", "Drums"}};
    // Lays the extra keys over a copy of the base track and wraps it in a one-element list:
    // {"pan": 0.5} becomes [{"filename": "Drums.wav", "role": "Drums", "pan": 0.5}]. The base
    // alone earns no badge, so the chips come from the extra keys.
    const auto track = [&](ojson extra) {
        ojson t = track_base;
        t.update(extra);
        return ojson::array({t});
    };
    const auto marker = [](ojson m) { return ojson::array({m}); };
    struct Case {
        const char *name;
        ojson chart;
        // Expected labels in display order. The comparison is order-sensitive, so the device
        // marker case also pins "MIDI" before "Device cues".
        QStringList chips;
    } cases[] = {
        {"null tempo ratio", chart_with({{"tempo_ratio", nullptr}}), {}},
        {"zero tempo ratio", chart_with({{"tempo_ratio", 0}}), {}},
        {"tempo ratio 0.97", chart_with({{"tempo_ratio", 0.97}}), {"Warp"}},
        {"song warp markers", chart_with({{"song_warp_markers", ojson::array({{{"src", 1}, {"dst", 2}}})}}), {"Warp"}},
        {"warp group", chart_with({{"warp_group", {{"ref", "a"}}}}), {"Warp"}},
        {"track stretch", chart_with(ojson::object(), track({{"stretch_ratio", 1.05}})), {"Warp"}},
        {"track warp markers", chart_with(ojson::object(), track({{"warp_markers", ojson::array({1})}})), {"Warp"}},
        {"cuts", chart_with({{"song_cuts", ojson::array({{{"start_ms", 0}, {"end_ms", 10}}})}}), {"Cuts"}},
        {"comp with regions", chart_with(ojson::object(), track({{"comp_enabled", true}, {"comp_regions", ojson::array({{{"s", 0}}})}})), {"Comps"}},
        {"comp without regions", chart_with(ojson::object(), track({{"comp_enabled", true}})), {}},
        {"regions without comp", chart_with(ojson::object(), track({{"comp_regions", ojson::array({{{"s", 0}}})}})), {}},
        {"tempo norm", chart_with({{"tempo_norm", {{"bpm", 120}}}}), {"Tempo norm"}},
        {"extra bar", chart_with(ojson::object(), track({{"extra_bar", {{"count", 1}}}})), {"Click edits"}},
        {"double time", chart_with(ojson::object(), track({{"double_time", true}})), {"Click edits"}},
        {"click adjust", chart_with(ojson::object(), track({{"click_align_adjust_ms", -12}})), {"Click edits"}},
        {"mutes and keeps only", chart_with(ojson::object(), track({{"mute", true}, {"keep", true}, {"volume_db", nullptr}})), {}},
        {"volume", chart_with(ojson::object(), track({{"volume_db", -3.0}})), {"Mix"}},
        {"pan", chart_with(ojson::object(), track({{"pan", 0.5}})), {"Mix"}},
        {"eq", chart_with(ojson::object(), track({{"eq_gains", ojson::array({0, 0, 2.5, 0})}})), {"Mix"}},
        {"flat eq", chart_with(ojson::object(), track({{"eq_gains", ojson::array({0, 0, 0, 0})}})), {}},
        {"one device marker", chart_with(ojson::object(), ojson::array(), marker({{"type", "device"}})), {"MIDI", "Device cues"}},
        {"marker without type", chart_with(ojson::object(), ojson::array(), marker({{"text", "Verse"}})), {"Guide cues"}},
        {"pedal", chart_with(ojson::object(), ojson::array(), marker({{"type", "pedal"}})), {"Device cues"}},
        {"footswitch", chart_with(ojson::object(), ojson::array(), marker({{"type", "footswitch"}})), {"Device cues"}},
        {"raw midi", chart_with(ojson::object(), ojson::array(), marker({{"type", "midi"}})), {"MIDI"}},
        {"light", chart_with(ojson::object(), ojson::array(), marker({{"type", "light"}})), {"Lighting"}},
        {"markers that are not objects", chart_with(ojson::object(), ojson::array(), ojson::array({"guide", 3, nullptr})), {}},
        {"midi commands", ojson{{"midi_commands", ojson::array({{{"cmd", "PC"}}})}}, {"MIDI"}},
        {"synced lyrics", ojson{{"synced_lyrics", {{"lines", ojson::array()}}}}, {"Lyrics sync"}},
        {"null synced lyrics", ojson{{"synced_lyrics", nullptr}, {"lyric_timings", ojson::array()}}, {}},
        {"lyric timings", ojson{{"lyric_timings", ojson::array({{{"timestamp_ms", 10}}})}}, {"Lyrics sync"}},
    };
    // Whole lists are compared, so a surplus badge fails as well as a missing one. The near misses
    // matter most: a tempo ratio of 0 or null is no warp though 0.97 is, comp needs both the
    // switch and at least one region, and four zero EQ gains are no mix edit.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(badge_chips(derive_badges(c.chart)), c.chips);
    }
}

TEST(ChartBadges, ChipsFollowTheLabelOrderAndIgnoreOtherKeys) {
    // The lyrics flag is written first, yet "Warp" must lead. A false flag and a null one give no
    // chip, and has_magic is dropped because it has no label.
    const ojson row = {{"has_lyrics", true}, {"has_warp", true}, {"has_cuts", false}, {"has_magic", true}, {"has_mix", nullptr}};
    EXPECT_EQ(badge_chips(row), (QStringList{"Warp", "Lyrics sync"}));
    // A null value in place of a row gives no chips instead of throwing.
    EXPECT_TRUE(badge_chips(ojson()).isEmpty());
}

} // namespace
} // namespace qv
