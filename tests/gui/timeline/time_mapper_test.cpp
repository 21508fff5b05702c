// Display time mapping and warp anchor editing on the canvas state, without a widget.
#include "canvas_fixture.h"
#include "gui/timeline/song_layer.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/warp_anchors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qv {
namespace {

using test::ms_to_samples;
using test::StateWithLanes;

// Lane lengths and offsets below are written as seconds times this rate. At this rate a zoom of
// 441 samples per pixel equals 10 ms per pixel.
constexpr int RATE = 44100;

// Each pair is the actual time and the ideal time in milliseconds. The flag that closes a tick
// stays false here, so these tests depend on the two times alone.
std::vector<NormalizedTick> ticks(std::initializer_list<std::pair<double, double>> actual_ideal) {
    std::vector<NormalizedTick> out;
    for (auto [a, i] : actual_ideal) out.push_back({a, i, false});
    return out;
}

TEST(TimeMapping, WithoutSongLayerDisplayIsAbsolute) {
    // Each entry is a lane's length and then its offset, both in samples, so this lane is ten
    // seconds long and starts one second in.
    StateWithLanes f({{10 * RATE, RATE}});
    CanvasState &s = f.state;
    s._negative_time_offset_samples = 2000;
    const TimeMapper m(s);
    EXPECT_FALSE(s._song_disp_map);
    EXPECT_EQ(m._disp(12345.0), 12345.0);
    EXPECT_EQ(m._undisp(12345.0), 12345.0);
    const std::vector<double> xs{1.0, 2.5, 1e9};
    EXPECT_EQ(m._disp_array(xs), xs);
    // With no song map the display length is the plain length plus the pre-roll of 2000 samples.
    // Neither is scaled.
    EXPECT_EQ(m._total_display_samples(), s._total_samples + 2000);
    // A lane's source 0 sits at its offset plus the pre-roll.
    EXPECT_DOUBLE_EQ(m.track_source_to_x(f.lane(0), 0.0), m.geometry().sample_to_x(RATE + 2000));
}

TEST(TimeMapping, SongTempoScalesEveryDisplayPosition) {
    StateWithLanes f({{10 * RATE, 0}});
    CanvasState &s = f.state;
    // Length, epoch and render version are read before the change, so the checks below test the
    // steps taken and not the fixture's starting values.
    const int64_t total = s._total_samples;
    const int64_t epoch = s._disp_epoch;
    const int64_t version = f.lane(0)._render_version;

    EXPECT_TRUE(song_layer::set_song_tempo(s, 2.0));
    const TimeMapper m(s);
    EXPECT_DOUBLE_EQ(m._disp(1000.0), 2000.0);
    // The pre-roll is left alone in this test, so the doubled tempo doubles the whole length with
    // nothing to add.
    EXPECT_EQ(m._total_display_samples(), 2 * total);
    EXPECT_DOUBLE_EQ(m._track_disp_map(f.lane(0)).map(500.0), 1000.0);
    EXPECT_EQ(s._disp_epoch, epoch + 1);
    EXPECT_EQ(f.lane(0)._render_version, version + 1) << "a song layer change makes every image stale";

    EXPECT_FALSE(song_layer::set_song_tempo(s, 2.0 + 5e-10)) << "within 1e-9 nothing happens";
    // A refused change must leave the epoch alone as well, otherwise a tempo repeated with a tiny
    // rounding difference would make the images stale for nothing.
    EXPECT_EQ(s._disp_epoch, epoch + 1);

    EXPECT_TRUE(song_layer::set_song_tempo(s, 0.0)) << "0 means 1.0";
    EXPECT_EQ(s._song_tempo, 1.0);
    // At tempo 1.0 with no other song layer the map is dropped and not kept as an identity map, so
    // display positions are absolute again.
    EXPECT_FALSE(s._song_disp_map);
    EXPECT_FALSE(s._song_disp_map_manual);
}

TEST(TimeMapping, ExemptLaneSkipsNormalisationOnly) {
    StateWithLanes f({{10 * RATE, 0}, {10 * RATE, 0}});
    CanvasState &s = f.state;
    song_layer::set_song_tempo(s, 1.5);
    // Both ticks move by +100 ms, so a position between them moves by 100 ms too. Lane 0 is named
    // as exempt and skips this step but still gets the tempo.
    song_layer::set_tempo_norm(s, ticks({{1000.0, 1100.0}, {2000.0, 2100.0}}), QStringLiteral("lane0"));
    const TimeMapper m(s);
    // 1500 ms lies halfway between the ticks. On lane 0 it is drawn at 1500 * 1.5 = 2250 ms, on
    // lane 1 at (1500 + 100) * 1.5 = 2400 ms. The shift is applied before the tempo; the other
    // order would give 2350 ms.
    const double src = ms_to_samples(1500);
    const double tempo_only = src * 1.5;
    const double normalised = (src + ms_to_samples(100)) * 1.5;
    EXPECT_NEAR(m._track_disp_map(f.lane(0)).map(src), tempo_only, 1e-6) << "exempt lane";
    EXPECT_NEAR(m._track_disp_map(f.lane(1)).map(src), normalised, 1e-6);
    EXPECT_NEAR(m._disp(src), normalised, 1e-6) << "markers go through the normalisation";

    song_layer::set_tempo_norm_view(s, true);
    EXPECT_TRUE(s._tempo_norm_view);
    // Clearing the ticks has to switch the view off by itself, and a later request to switch it on
    // is refused while the list is empty.
    song_layer::set_tempo_norm(s, {}, QString());
    EXPECT_FALSE(s._tempo_norm_view) << "no ticks, no drift view";
    song_layer::set_tempo_norm_view(s, true);
    EXPECT_FALSE(s._tempo_norm_view);
}

TEST(TimeMapping, CutMillisecondsRoundHalfToEven) {
    CanvasState s;
    s.widget_width = 800;
    s._sample_rate = 2000;  // one sample is half a millisecond
    // At one sample per pixel, x = 200 is sample 0 and each further pixel adds 0.5 ms, so odd
    // distances from 200 fall on exact halves.
    s._samples_per_pixel = 1.0;
    const TimeMapper m(s);
    struct Case {
        double x;
        int64_t ms;
    };
    // The distances 1, 3, 5 and 7 px are 0.5, 1.5, 2.5 and 3.5 ms, which round to the even
    // neighbours 0, 2, 2 and 4. Rounding halves up would give 1 and 3 for the first and third. The
    // last case, 5 ms, needs no rounding.
    for (const Case c : {Case{201, 0}, {203, 2}, {205, 2}, {207, 4}, {210, 5}})
        EXPECT_EQ(m._x_to_cut_ms(c.x), c.ms) << c.x;
    // A pre-roll of 100 samples is 50 ms, or 10 px at the new zoom. User time 0 is therefore drawn
    // at 200 + 10, and the left edge of the timeline reads as -50 ms.
    s._negative_time_offset_samples = 100;
    s._samples_per_pixel = 10.0;
    EXPECT_DOUBLE_EQ(m._cut_ms_to_x(0.0), 210.0) << "user time 0 sits after the pre-roll";
    EXPECT_EQ(m._x_to_cut_ms(200.0), -50);
}

TEST(TimeMapping, TransientSnapPicksTheNearestDrawnTarget) {
    CanvasState s;
    s.widget_width = 1000;
    s._samples_per_pixel = 441.0;  // 10 ms per pixel
    const TimeMapper m(s);
    EXPECT_EQ(m._snap_x_to_transients(333.0), 333.0) << "no targets";
    // 5000 ms is drawn at 200 + 500 = 700. The pointer at 201 is 499 px away and still snaps, so
    // there is no distance limit.
    s._snap_targets_user_ms = {5000.0};
    EXPECT_DOUBLE_EQ(m._snap_x_to_transients(201.0), 700.0) << "one target however far";
    // The targets are out of order on purpose of the check: they are drawn at 300, 500 and 400,
    // and the nearest must be found without relying on a sorted list. From 340 the distances are
    // 40 and 60 px to 300 and 400.
    s._snap_targets_user_ms = {1000.0, 3000.0, 2000.0};
    EXPECT_DOUBLE_EQ(m._snap_x_to_transients(340.0), 300.0);
    EXPECT_DOUBLE_EQ(m._snap_x_to_transients(360.0), 400.0);
    // The targets are now drawn at 400, 600 and 800. The same pointer that snapped to 300 goes to
    // 400, so distance is measured on drawn positions and not on user time.
    song_layer::set_song_tempo(s, 2.0);
    EXPECT_DOUBLE_EQ(m._snap_x_to_transients(340.0), 400.0) << "1000 ms is now drawn at 400";
}

TEST(WarpAnchorsTest, GroupAnchorsFanOutByEachMembersOffset) {
    // Lane 1 starts 500 ms late, which is what separates its own anchor times from the group's
    // timeline times.
    StateWithLanes f({{60 * RATE, 0}, {60 * RATE, ms_to_samples(500)}, {60 * RATE, 0}});
    CanvasState &s = f.state;
    f.lane(2).warp_markers = {{10.0, 20.0}};
    song_layer::set_warp_group_members(s, {"lane0", "lane1"}, "lane0");
    // Group anchors are in timeline milliseconds and become lane milliseconds by subtracting the
    // member's offset from source and destination alike: for lane 1, 2000 - 500 = 1500 and 2100 -
    // 500 = 1600.
    song_layer::set_group_warp_markers(s, {{2000.0, 2100.0}});
    EXPECT_EQ(f.lane(0).warp_markers, (std::vector<WarpMarker>{{2000.0, 2100.0}}));
    EXPECT_EQ(f.lane(1).warp_markers, (std::vector<WarpMarker>{{1500.0, 1600.0}}));
    EXPECT_EQ(f.lane(2).warp_markers, (std::vector<WarpMarker>{{10.0, 20.0}})) << "not a member";
    // The lane's map has to be there along with its list, since drawing goes through the map.
    ASSERT_TRUE(f.lane(1)._warp_map);
    // Both members land the anchor on the same absolute point.
    const TimeMapper m(s);
    // Lane 0 maps 2000 ms to 2100 ms. Lane 1 maps 1500 ms to 1600 ms, and its offset of 500 ms
    // brings that to 2100 ms as well.
    EXPECT_NEAR(m._track_disp_map(f.lane(0)).map(ms_to_samples(2000)),
                m._track_disp_map(f.lane(1)).map(ms_to_samples(1500)), 1e-6);
}

TEST(WarpAnchorsTest, SongAnchorDraggedLeftOfTheStartGivesZero) {
    StateWithLanes f({{60 * RATE, 0}});
    CanvasState &s = f.state;
    s._song_warp_mode = true;
    song_layer::set_song_warp_markers(s, {{1000.0, 1000.0}});
    WarpAnchors edit(s);
    // x = 120 lies left of the timeline's start at 200, so the pointer stands for a negative time.
    // The destination is held at 0 and the edit still counts as done.
    ASSERT_TRUE(edit._song_warp_set_dest(0, 120.0));
    EXPECT_EQ(s._song_warp_markers[0].dest_ms, 0.0);
    EXPECT_FALSE(edit._song_warp_set_dest(1, 300.0)) << "index outside the list";
    // The song handle hit test answers -1 for no hit, so that value can arrive here as an index
    // and must be refused.
    EXPECT_FALSE(edit._song_warp_remove(-1));
}

TEST(WarpAnchorsTest, DraggedAnchorStopsBetweenItsNeighbours) {
    // Every anchor drawn and reported must be one the map applies.
    StateWithLanes f({{60 * RATE, 0}});
    CanvasState &s = f.state;
    s._samples_per_pixel = 441.0;  // 10 ms per pixel
    s._warp_ui_enabled = true;
    s._song_warp_mode = true;
    const std::vector<WarpMarker> three{{1000.0, 1000.0}, {2000.0, 2000.0}, {3000.0, 3000.0}};
    // The same three anchors go into the lane, song and group lists, so one set of numbers checks
    // all three editors. No group members are named, and the group drag below leaves lane 0's list
    // as it was.
    lanes::set_track_warp_markers(s, "lane0", three);
    song_layer::set_song_warp_markers(s, three);
    song_layer::set_group_warp_markers(s, three);
    WarpAnchors edit(s);
    // The smallest distance kept between two destinations is one sample, about 0.0227 ms at this
    // rate.
    const double step_ms = 1000.0 / RATE;

    // Within its neighbours a per-stem anchor follows the pointer.
    ASSERT_TRUE(edit._warp_set_marker_dest(0, 1, 200 + 250.0));  // 2500 ms
    EXPECT_NEAR(f.lane(0).warp_markers[1].dest_ms, 2500.0, 0.05);

    // The pointer asks for 5000 ms, past the next anchor at 3000 ms, so the result is one sample
    // short of it, about 2999.977 ms. The group drag goes the other way and stops one sample after
    // the anchor at 1000 ms.
    ASSERT_TRUE(edit._warp_set_marker_dest(0, 1, 200 + 500.0));  // 5000 ms
    ASSERT_TRUE(edit._song_warp_set_dest(1, 200 + 500.0));
    ASSERT_TRUE(edit._group_warp_set_dest(1, 200 + 50.0));  // 500 ms
    EXPECT_DOUBLE_EQ(f.lane(0).warp_markers[1].dest_ms, 3000.0 - step_ms);
    EXPECT_DOUBLE_EQ(s._song_warp_markers[1].dest_ms, 3000.0 - step_ms);
    EXPECT_DOUBLE_EQ(s._group_markers[1].dest_ms, 1000.0 + step_ms);
    EXPECT_EQ(f.lane(0).warp_markers[1].source_ms, 2000.0) << "the source stays";
    // The stem map holds two points besides the anchors, so three anchors give five. An anchor the
    // builder passed over would make the count smaller.
    for (const auto *list : {&f.lane(0).warp_markers, &s._song_warp_markers, &s._group_markers})
        EXPECT_EQ(build_stem_map(*list, RATE).xs().size(), list->size() + 2) << "no anchor is skipped";
}

TEST(WarpAnchorsTest, NeighbourClampKeepsTheDestinationWhenThereIsNoRoom) {
    // The neighbours' destinations are 500 and 400, so with a gap of 1 the allowed range would run
    // from 501 to 399. It is empty, and the anchor keeps its 20 instead of taking either bound.
    const std::vector<WarpMarker> crossed{{0.0, 500.0}, {10.0, 20.0}, {20.0, 400.0}};
    EXPECT_EQ(clamp_between_neighbours(crossed, 1, 250.0, 1.0), 20.0);
    // By source the order is 10, 20, 30, so the neighbours of index 2 have destinations 100 and
    // 300, and 900 is cut to 300 - 1 = 299. Going by list position would leave it without a right
    // neighbour.
    const std::vector<WarpMarker> unsorted{{30.0, 300.0}, {10.0, 100.0}, {20.0, 200.0}};
    EXPECT_EQ(clamp_between_neighbours(unsorted, 2, 900.0, 1.0), 299.0) << "neighbours by source";
    // Index 1 has the smallest source and so no left neighbour. Its lower bound is then 0, which
    // turns -5 into 0.
    EXPECT_EQ(clamp_between_neighbours(unsorted, 1, -5.0, 1.0), 0.0);
}

TEST(WarpAnchorsTest, PerStemHandleSitsOnThePinnedAudio) {
    // Stretch ratio and the exempt lane's own song layer both move the audio;
    // the handle goes with it.
    StateWithLanes f({{60 * RATE, ms_to_samples(250)}, {60 * RATE, 0}});
    CanvasState &s = f.state;
    s._samples_per_pixel = 100.0;
    s._negative_time_offset_samples = ms_to_samples(100);
    song_layer::set_song_tempo(s, 1.25);
    // Lane 1 is exempt and lane 0 is not, so the loop below checks both kinds of song layer
    // against the same handle code.
    song_layer::set_tempo_norm(s, ticks({{1000.0, 1300.0}, {3000.0, 3100.0}}), QStringLiteral("lane1"));
    lanes::set_track_stretch_ratio(s, "lane0", 2.0);
    lanes::set_track_warp_markers(s, "lane0", {{500.0, 700.0}});
    lanes::set_track_warp_markers(s, "lane1", {{800.0, 900.0}});
    const AnchorHandles handles(s);
    const TimeMapper &m = handles.mapper();
    for (int i : {0, 1}) {
        const TrackData &t = f.lane(i);
        // The expected x comes from the audio side: the anchor's source time as a whole sample,
        // sent through the lane's full mapping. The tolerance of 0.05 px is 5 display samples at
        // this zoom, which leaves room for the fraction cut off by trunc.
        const double pinned = m.track_source_to_x(t, std::trunc(t.warp_markers[0].source_ms / 1000.0 * RATE));
        EXPECT_NEAR(handles._warp_marker_x(t, t.warp_markers[0]), pinned, 0.05) << "lane " << i;
    }
}

TEST(WarpAnchorsTest, PerStemHitTestAndAdd) {
    StateWithLanes f({{60 * RATE, ms_to_samples(1000)}});
    CanvasState &s = f.state;
    s._samples_per_pixel = 441.0;
    lanes::set_track_warp_markers(s, "lane0", {{500.0, 500.0}});
    AnchorHandles handles(s);
    const double hx = handles._warp_marker_x(f.lane(0), f.lane(0).warp_markers[0]);
    // The lane starts at 1000 ms and the anchor's destination is 500 ms into it, so the handle is
    // at 200 + 1500 / 10 = 350.
    EXPECT_DOUBLE_EQ(hx, 350.0);
    const int top = handles.mapper().geometry().get_track_y(0);
    EXPECT_FALSE(handles._warp_handle_at(hx, top)) << "per-stem editing off";
    s._warp_ui_enabled = true;
    // A hit gives the lane index and then the anchor index. The reach is 5 px sideways with 5
    // included, and vertically from the lane's top to its top plus height, both included.
    EXPECT_EQ(handles._warp_handle_at(hx + 5, top), std::make_pair(0, 0));
    EXPECT_EQ(handles._warp_handle_at(hx, top + s._track_height), std::make_pair(0, 0));
    EXPECT_FALSE(handles._warp_handle_at(hx + 6, top));
    EXPECT_FALSE(handles._warp_handle_at(hx, top + s._track_height + 1));
    EXPECT_FALSE(handles._warp_handle_at(hx, top - 1));

    WarpAnchors edit(s);
    // x = 290 is 900 ms, which is 100 ms before the lane begins. Adding there would need a
    // negative lane time, so it is refused and the list stays as it was.
    EXPECT_FALSE(edit._warp_add_marker(0, 290.0)) << "left of the lane's first sample";
    EXPECT_EQ(f.lane(0).warp_markers.size(), 1u);
    EXPECT_TRUE(edit._warp_add_marker(0, 310.0));  // 100 ms into the lane
    ASSERT_EQ(f.lane(0).warp_markers.size(), 2u);
    EXPECT_NEAR(f.lane(0).warp_markers[0].dest_ms, 100.0, 1e-9);
    // The existing anchor maps 500 to 500, so the curve is the identity at this point and the new
    // source equals the new destination. The new anchor takes index 0, which shifts the older one
    // to index 1.
    EXPECT_NEAR(f.lane(0).warp_markers[0].source_ms, 100.0, 1e-9) << "sorted by source";
}

TEST(WarpAnchorsTest, NormalisationViewBlocksEveryHandle) {
    StateWithLanes f({{60 * RATE, 0}});
    CanvasState &s = f.state;
    s._samples_per_pixel = 441.0;
    // The three editing modes are on together, so when the handles vanish below the drift view is
    // the one thing that has changed.
    s._warp_ui_enabled = s._song_warp_mode = s._warp_group_mode = true;
    lanes::set_track_warp_markers(s, "lane0", {{1000.0, 1000.0}});
    song_layer::set_song_warp_markers(s, {{1000.0, 1000.0}});
    song_layer::set_group_warp_markers(s, {{1000.0, 1000.0}});
    // Ticks are needed for the view to switch on. Their actual and ideal times are equal, so they
    // move nothing and the anchors stay at x = 300.
    song_layer::set_tempo_norm(s, ticks({{500.0, 500.0}, {1500.0, 1500.0}}), QString());
    const AnchorHandles handles(s);
    const int y = handles.mapper().geometry().get_track_y(0) + 10;
    EXPECT_TRUE(handles._warp_handle_at(300.0, y));
    EXPECT_EQ(handles._song_warp_handle_at(300.0), 0);
    EXPECT_EQ(handles._group_warp_handle_at(300.0), 0);
    EXPECT_EQ(handles._song_warp_handle_at(199.0), -1) << "over the header column";
    // The handles object was built before this switch and must answer by the state as it is now,
    // not by a copy taken at construction.
    song_layer::set_tempo_norm_view(s, true);
    EXPECT_FALSE(handles._warp_handle_at(300.0, y));
    EXPECT_EQ(handles._song_warp_handle_at(300.0), -1);
    EXPECT_EQ(handles._group_warp_handle_at(300.0), -1);
}

// Random monotone anchor lists whose map takes 0 to 0 or below, so every
// anchor added on them has a source of at least 0.
std::vector<WarpMarker> random_anchors(std::mt19937 &rng, int count, double span_ms) {
    // The gap never falls below 0.05 and the slope never below 0.5, so sources and destinations
    // both rise strictly. With 3 anchors over 60000 ms, a source step is between 1000 and 20000
    // ms.
    std::uniform_real_distribution<double> gap(0.05, 1.0), slope(0.5, 2.0);
    std::vector<WarpMarker> out;
    double src = std::uniform_real_distribution<double>(0.0, span_ms / 4)(rng);
    // The first destination is at most its source, which is how the condition described above is
    // met.
    double dst = src * std::uniform_real_distribution<double>(0.3, 1.0)(rng);
    for (int i = 0; i < count; ++i) {
        out.push_back({src, dst});
        const double step = gap(rng) * span_ms / count;
        src += step;
        dst += step * slope(rng);
    }
    return out;
}

// A random canvas state with three lanes for the property tests. The reference s points into f, so
// f has to stay declared before it.
struct RandomTimeline {
    StateWithLanes f{{{40 * RATE, 0}, {50 * RATE, ms_to_samples(1234)}, {30 * RATE, ms_to_samples(20000)}}};
    CanvasState &s = f.state;

    explicit RandomTimeline(std::mt19937 &rng) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        s._negative_time_offset_samples = static_cast<int64_t>(unit(rng) * 3 * RATE);
        // One draw in five takes the closest zoom of 1. The others spread evenly by ratio from 2
        // to 20000: a draw of 0 gives 2, 0.5 gives 200 and 1 gives 20000.
        s._samples_per_pixel = unit(rng) < 0.2 ? 1.0 : std::exp(std::log(2.0) + unit(rng) * std::log(10000.0));
        s._scroll_x = static_cast<int64_t>(unit(rng) * 20 * RATE);
        for (int i = 0; i < 3; ++i) {
            lanes::set_track_stretch_ratio(s, f.lane(i).track_id, 0.5 + 1.5 * unit(rng));
            // The lanes get 1, 4 and 7 anchors, or none in about three cases out of ten.
            if (unit(rng) < 0.7) lanes::set_track_warp_markers(s, f.lane(i).track_id, random_anchors(rng, 1 + i * 3, 30000));
        }
        song_layer::set_song_tempo(s, 0.7 + 0.8 * unit(rng));
        if (unit(rng) < 0.8) song_layer::set_song_warp_markers(s, random_anchors(rng, 4, 60000));
        std::vector<NormalizedTick> t;
        for (const WarpMarker &m : random_anchors(rng, 6, 60000)) t.push_back({m.source_ms, m.dest_ms, false});
        if (unit(rng) < 0.6) song_layer::set_tempo_norm(s, t, unit(rng) < 0.5 ? QStringLiteral("lane1") : QString());
        // Lane 1 stays out of the group, so group anchors do not replace the ones drawn for it
        // above.
        song_layer::set_warp_group_members(s, {"lane0", "lane2"}, "lane0");
        if (unit(rng) < 0.6) song_layer::set_group_warp_markers(s, random_anchors(rng, 3, 60000));
    }

    // Display positions of probes on the timeline and on every lane.
    std::vector<double> probe() const {
        // The mapper is made anew for each probe, so the positions reflect the state at the time
        // of the call.
        const TimeMapper m(s);
        std::vector<double> out;
        // The steps give 124 times with four values each, one for the timeline and one per lane.
        // For a lane the same number is used as a source position, and the later ones lie past the
        // lane's end.
        for (double ms = 0; ms < 90000; ms += 731.0) {
            const double sample = ms / 1000.0 * RATE;
            out.push_back(m._disp(sample));
            for (const auto &t : s._tracks) out.push_back(m._track_disp_map(*t).map(sample));
        }
        return out;
    }
};

void expect_same_positions(const std::vector<double> &before, const std::vector<double> &after, const char *what,
                           int trial) {
    // The size check guards the indexing below. A failed ASSERT leaves this helper only, so the
    // calling test goes on.
    ASSERT_EQ(before.size(), after.size());
    // The tolerance grows with the position: two samples at position 2,000,000, and never less
    // than 1e-6 near zero.
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_NEAR(after[i], before[i], 1e-6 * std::max(1.0, std::abs(before[i])))
            << what << " moved probe " << i << " in trial " << trial;
}

// An anchor added on the current curve splits a straight piece in two without bending it, so
// positions before and after must agree. This is checked for the song, group and per-stem layers
// in turn.
TEST(WarpAnchorProperties, AddingAnAnchorMovesNothing) {
    std::mt19937 rng(38);
    std::uniform_real_distribution<double> px(200.0, 1200.0);
    for (int trial = 0; trial < 60; ++trial) {
        RandomTimeline tl(rng);
        WarpAnchors edit(tl.s);
        auto before = tl.probe();
        edit._song_warp_add(px(rng));
        expect_same_positions(before, tl.probe(), "a song anchor", trial);
        // The probe is taken again before each edit, so a failure names the kind of anchor that
        // caused it and small errors do not add up.
        before = tl.probe();
        edit._group_warp_add(px(rng));
        expect_same_positions(before, tl.probe(), "a group anchor", trial);
        before = tl.probe();
        const int lane = 1;  // not a group member: its own anchors stay
        const size_t count = tl.f.lane(lane).warp_markers.size();
        // The add may be refused, for example when the pointer is left of the lane's first sample.
        // There is then nothing to compare.
        if (edit._warp_add_marker(lane, px(rng))) {
            EXPECT_EQ(tl.f.lane(lane).warp_markers.size(), count + 1);
            expect_same_positions(before, tl.probe(), "a per-stem anchor", trial);
        }
    }
}

// Half a pixel is half a sample at the closest zoom and 10000 samples at the widest, so the draws
// with a zoom of 1 are the strictest ones.
TEST(WarpAnchorProperties, PixelToSampleToPixelStaysWithinHalfAPixel) {
    std::mt19937 rng(380);
    for (int trial = 0; trial < 60; ++trial) {
        RandomTimeline tl(rng);
        const TimeMapper m(tl.s);
        for (int x = 200; x < 1200; x += 37) {
            ASSERT_NEAR(m.abs_sample_to_x(m.x_to_abs_sample(x)), x, 0.5) << "trial " << trial << " x " << x;
            for (const auto &t : tl.s._tracks)
                ASSERT_NEAR(m.track_source_to_x(*t, m.x_to_track_source(*t, x)), x, 0.5)
                    << "trial " << trial << " lane " << t->track_id.toStdString() << " x " << x;
        }
    }
}

} // namespace
} // namespace qv
