/*
 * Covers the record of a tempo normalization: a list of ticks, each pairing the time where a beat
 * was played with its ideal grid time. Drift statistics and warp markers are derived from those
 * ticks, so shifting the grid changes both. The record also carries a free-form object about the
 * original click and is written to JSON in a fixed key order.
 */
#include "core/model/tempo_normalization.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(TempoNormalization, EmptyObjectReadsDefaultsAndGivesNoMarkers) {
    // An empty map, a null map and null members must all read the same. The original click becomes
    // an empty object, not null, and the mean drift of no ticks is 0 rather than a division by
    // zero.
    for (const char *text : {"{}", "null", R"({"exempt_track_id": null, "orig_click": null})"}) {
        const auto n = TempoNormalization::from_dict(ojson::parse(text));
        EXPECT_DOUBLE_EQ(n.bpm, 120.0);
        EXPECT_DOUBLE_EQ(n.grid_ms, 500.0);
        EXPECT_TRUE(n.ticks.empty());
        EXPECT_TRUE(n.markers().empty());
        EXPECT_TRUE(n.exempt_track_id.isEmpty());
        EXPECT_EQ(n.orig_click, ojson::object());
        EXPECT_DOUBLE_EQ(n.max_abs_drift_ms(), 0.0);
        EXPECT_DOUBLE_EQ(n.mean_abs_drift_ms(), 0.0);
    }
}

TEST(TempoNormalization, DriftAndShiftGrid) {
    TempoNormalization n;
    // Drift is actual minus ideal: 3, -5 and 0. The maximum and the mean use absolute values,
    // hence 5 and (3 + 5 + 0) / 3.
    n.ticks = {{503.0, 500.0, true}, {995.0, 1000.0, false}, {1500.0, 1500.0, false}};
    EXPECT_DOUBLE_EQ(n.ticks[0].drift_ms(), 3.0);
    EXPECT_DOUBLE_EQ(n.max_abs_drift_ms(), 5.0);
    EXPECT_DOUBLE_EQ(n.mean_abs_drift_ms(), 8.0 / 3.0);

    const auto before = n.ticks;
    // Only the ideal times move, so each drift falls by the amount of the shift.
    n.shift_grid(20.0);
    for (std::size_t i = 0; i < n.ticks.size(); ++i) {
        EXPECT_DOUBLE_EQ(n.ticks[i].ideal_ms, before[i].ideal_ms + 20.0);
        EXPECT_DOUBLE_EQ(n.ticks[i].drift_ms(), before[i].drift_ms() - 20.0);
    }
    const auto m = n.markers();
    ASSERT_EQ(m.size(), 3u);
    // A marker maps the played time to the ideal one: 995 goes to 1000 + 20.
    EXPECT_EQ(m[1], (WarpMarker{995.0, 1020.0}));
}

TEST(TempoNormalization, DictFormKeyOrderAndRoundTrip) {
    TempoNormalization n;
    n.bpm = 98.5;
    n.grid_ms = 250.0;
    n.exempt_track_id = "click-2";
    n.orig_click = ojson::object();
    n.orig_click["filepath"] = "/s/Click.wav";
    n.orig_click["filename"] = "Click.wav";
    // Null and false inside the click object are kept as they are, not dropped as defaults.
    n.orig_click["extra_bar"] = nullptr;
    n.orig_click["double_time"] = false;
    n.ticks = {{10.0, 12.0, true}};
    const ojson d = n.to_dict();
    EXPECT_EQ(dump_json(d, -1),
              R"({"bpm":98.5,"grid_ms":250.0,"exempt_track_id":"click-2","orig_click":{"filepath":"/s/Click.wav","filename":"Click.wav","extra_bar":null,"double_time":false},"ticks":[{"actual_ms":10.0,"ideal_ms":12.0,"is_bar":true}]})");
    EXPECT_EQ(TempoNormalization::from_dict(d), n);
    EXPECT_EQ(dump_json(TempoNormalization{}.to_dict(), -1),
              R"({"bpm":120.0,"grid_ms":500.0,"exempt_track_id":"","orig_click":{},"ticks":[]})");
}
