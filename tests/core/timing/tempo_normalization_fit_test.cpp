/*
 * Checks how click ticks are fitted to a beat grid and how the fitted result joins the manual warp
 * markers. compute_normalization takes detected ticks and a BPM and returns either a grid with an
 * ideal time per kept tick, or an error text that is compared word for word.
 * effective_song_markers then turns that result and the manual markers into one list, which is
 * judged through the WarpMap built from it.
 */
#include "core/timing/tempo_normalization_fit.h"
#include "core/timing/warp_map.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

std::vector<ClickTick> ticks_at(const std::vector<double> &times) {
    std::vector<ClickTick> out;
    for (double t : times) out.push_back({t, false});
    return out;
}

} // namespace

TEST(ComputeNormalization, FitsTheGrid) {
    struct Case {
        const char *name;
        std::vector<double> times;
        double bpm;
        double grid;
        double first_ideal;
        std::vector<double> ideals;  // empty: only grid and first ideal checked
    };
    std::vector<double> late;
    for (int i = 0; i < 8; ++i) late.push_back(i * 500.0 + 3.0);
    // At 120 BPM a beat is 500 ms. Ticks 0, 400, 800 lie 0, -100 and -200 ms from slots 0, 500,
    // 1000; the median, -100, is the expected first ideal. With 0, 500, 1400 the errors are 0, 0
    // and -100, and the median 0 leaves the grid unmoved where a mean would shift it.
    const std::vector<Case> cases = {
        {"constant offset has no drift", late, 120, 500, 3.0, {}},
        {"eighths tick on a 250 ms grid", {0, 250, 500, 750, 1000}, 120, 250, 0.0, {0, 250, 500, 750, 1000}},
        {"400 ms gaps keep the beat grid", {0, 400, 800}, 120, 500, -100.0, {-100, 400, 900}},
        {"missing tick is tolerated", {0, 500, 1400}, 120, 500, 0.0, {0, 500, 1500}},
    };
    for (const auto &c : cases) {
        const auto r = compute_normalization(ticks_at(c.times), c.bpm);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().toStdString();
        EXPECT_DOUBLE_EQ(r->grid_ms, c.grid) << c.name;
        EXPECT_DOUBLE_EQ(r->ticks.front().ideal_ms, c.first_ideal) << c.name;
        if (c.ideals.empty()) {
            EXPECT_DOUBLE_EQ(r->max_abs_drift_ms(), 0.0) << c.name;
            continue;
        }
        ASSERT_EQ(r->ticks.size(), c.ideals.size()) << c.name;
        for (size_t i = 0; i < c.ideals.size(); ++i)
            EXPECT_DOUBLE_EQ(r->ticks[i].ideal_ms, c.ideals[i]) << c.name << " tick " << i;
        EXPECT_TRUE(r->exempt_track_id.isEmpty());
    }
}

TEST(ComputeNormalization, ReportsEveryFailure) {
    struct Case {
        std::vector<ClickTick> clicks;
        std::optional<double> bpm;
        QString error;
    };
    const QString no_bpm =
        "Set a song BPM first - tempo normalising fits the click to the song's BPM.";
    // A click without a time does not count, which leaves one tick in the fourth row. In the last
    // row 800 and 1200 both miss the 1000 ms slot by 200 ms, and the message names the earlier
    // one.
    const std::vector<Case> cases = {
        {ticks_at({0, 500}), std::nullopt, no_bpm},
        {ticks_at({0, 500}), 0.0, no_bpm},
        {ticks_at({0, 500}), -90.0, no_bpm},
        {{{std::nullopt, true}, {1000.0, false}}, 120.0,
         "Need at least two detected click ticks to normalise."},
        {ticks_at({1000, 1000, 1000}), 120.0,
         "Detected ticks collapse onto a single grid slot at 120 BPM - the BPM doesn't match "
         "this click."},
        {ticks_at({500, 500}), 98.5,
         "Detected ticks collapse onto a single grid slot at 98.5 BPM - the BPM doesn't match "
         "this click."},
        {ticks_at({0, 400, 800, 1200, 1600}), 120.0,
         "Click ticks near 0.8s don't fit a 120 BPM grid - check the song's BPM before "
         "normalising."},
    };
    for (const auto &c : cases) {
        const auto r = compute_normalization(c.clicks, c.bpm);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(ComputeNormalization, SortsAndKeepsFirstTickPerSlot) {
    // 480 and 520 both round to the 500 ms slot. The tick earliest in time wins, not the one
    // listed first, and it brings its own bar flag along.
    const std::vector<ClickTick> clicks = {{1000.0, false}, {0.0, true}, {520.0, false}, {480.0, true}};
    const auto r = compute_normalization(clicks, 120.0);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    ASSERT_EQ(r->ticks.size(), 3u);
    EXPECT_EQ(r->ticks[1].actual_ms, 480.0);
    EXPECT_TRUE(r->ticks[1].is_bar);
}

TEST(EffectiveSongMarkers, LayersNormalisationUnderManualWarp) {
    TempoNormalization norm;
    norm.ticks = {{0, 0, true}, {510, 500, false}, {990, 1000, false}};
    norm.exempt_track_id = "click-1";
    const std::vector<WarpMarker> manual = {{2000, 2500}};

    // No normalisation, one without ticks, or a track that is exempt from it leaves the manual
    // markers as they are.
    EXPECT_EQ(effective_song_markers(manual, std::nullopt), manual);
    EXPECT_EQ(effective_song_markers(manual, TempoNormalization{}), manual);
    EXPECT_EQ(effective_song_markers(manual, norm, QString("click-1")), manual);
    EXPECT_EQ(effective_song_markers({}, norm, QString("drums")), norm.markers());

    const auto merged = effective_song_markers(manual, norm);
    // Normalisation comes first and the manual warp acts on its output. At rate 1000 a frame is a
    // millisecond, so the maps compare directly in ms.
    const WarpMap layered = build_stem_map(norm.markers(), 1000).then(build_stem_map(manual, 1000));
    const WarpMap rebuilt = build_stem_map(merged, 1000);
    for (double x = -1000; x < 5000; x += 37) EXPECT_NEAR(rebuilt.map(x), layered.map(x), 1e-6);
}
