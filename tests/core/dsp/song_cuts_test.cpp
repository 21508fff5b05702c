/*
 * Checks how cuts in a song are merged, mapped between source and edited time, turned into windows
 * per track, rendered to audio and applied to markers. The central rule is that a cut shortens the
 * timeline by exactly its length, whatever fades or crossfades are used, so tracks stay aligned
 * with each other and with the markers. Cuts are given in song time; an origin or a time map
 * places them in the padded audio. The audio runs at 1000 Hz, so that expected frames can be
 * worked out by hand.
 */
#include "core/dsp/song_cuts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

// A crossfade of -1 means that the cut has none of its own and takes the song's.
SongCut cut(qint64 start, qint64 end, qint64 crossfade = -1) {
    SongCut c;
    c.start_ms = start;
    c.end_ms = end;
    c.crossfade_ms = crossfade;
    return c;
}

// At 1000 Hz one frame is one ms, so positions read directly as ms.
AudioSegment numbered(int64_t frames) {
    std::vector<float> s(static_cast<size_t>(frames));
    // The values rise from 1/4096 and repeat every 1000 frames. None is zero, so kept audio can be
    // told from padding.
    for (int64_t i = 0; i < frames; ++i) s[i] = static_cast<float>((i % 1000) + 1) / 4096.0f;
    return AudioSegment::from_float_interleaved(s, 1000, 1, 2);
}

AudioSegment constant(int64_t frames, float value = 0.5f) {
    return AudioSegment::from_float_interleaved(std::vector<float>(frames, value), 1000, 1, 2);
}

TEST(SongCutsTest, NormalizeSortsDropsAndMergesTouchingCuts) {
    SongCut a = cut(1000, 2000, 50);
    a.track_crossfades.set("drums", 10);
    a.track_offsets.set("drums", 5);
    SongCut b = cut(2000, 3000, 80);
    b.track_crossfades.set("drums", 99);
    b.track_crossfades.set("bass", 20);
    // The input is out of order, with one empty and one reversed cut, which are dropped. Cuts a
    // and b only touch at 2000, and that is enough to merge them. The earlier one wins any
    // conflict (50 over 80, drums 10 over 99), and the later one only adds what is absent, such as
    // bass.
    const auto out = normalize_cuts({cut(6000, 7000), b, cut(5000, 5000), a, cut(9000, 8000)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].start_ms, 1000);
    EXPECT_EQ(out[0].end_ms, 3000);
    EXPECT_EQ(out[0].crossfade_ms, 50);
    EXPECT_EQ(*out[0].track_crossfades.find("drums"), 10);
    EXPECT_EQ(*out[0].track_crossfades.find("bass"), 20);
    EXPECT_EQ(*out[0].track_offsets.find("drums"), 5);
    EXPECT_EQ(out[1].start_ms, 6000);
    // Overlaps count once: the cuts together cover 1000 to 3500, which is 2500 ms, though their
    // lengths add up to 3000.
    EXPECT_EQ(total_removed_ms({b, a, cut(2500, 3500), cut(5000, 5000)}), 2500);
    EXPECT_TRUE(normalize_cuts({cut(5000, 5000)}).empty());
}

TEST(SongCutsTest, TimeMappingAroundOneCut) {
    const std::vector<SongCut> cuts{cut(1000, 3000)};
    struct Case { qint64 source, edited; };
    // Every time inside the cut collapses onto the seam at 1000; later times move 2000 ms earlier.
    // Negative times, before the song begins, stay as they are.
    const Case forward[] = {{500, 500}, {1000, 1000}, {2000, 1000}, {3000, 1000}, {3500, 1500},
                            {-4000, -4000}};
    for (const Case &c : forward) EXPECT_EQ(source_to_edited_ms(c.source, cuts), c.edited) << c.source;
    // The seam stands for the whole cut, so the way back needs a choice: edited 1000 becomes 3000,
    // where the audio resumes.
    const Case back[] = {{500, 500}, {999, 999}, {3000, 1000}, {3500, 1500}};
    for (const Case &c : back) EXPECT_EQ(edited_to_source_ms(c.edited, cuts), c.source) << c.edited;
    // Only the part of the cut before the given time counts.
    EXPECT_EQ(removed_before_ms(2000, cuts), 1000);
    // Round trip for every time outside the cuts, with two cuts.
    const std::vector<SongCut> two{cut(1000, 3000), cut(5000, 5500)};
    for (qint64 t = -100; t < 7000; t += 50) {
        const bool inside = (t > 1000 && t < 3000) || (t > 5000 && t < 5500);
        const bool at_start = t == 1000 || t == 5000;  // maps to the seam, back to the cut's end
        if (!inside && !at_start) {
            EXPECT_EQ(edited_to_source_ms(source_to_edited_ms(t, two), two), t) << t;
        }
    }
    // A start 1 ms after the origin still counts as cutting the top, 2 ms does not. For the tail
    // the last argument is the tolerance: 10000 - 5 = 9995 is the earliest end that passes.
    EXPECT_TRUE(is_topping_cut(cut(1, 500), 0));
    EXPECT_FALSE(is_topping_cut(cut(2, 500), 0));
    EXPECT_TRUE(is_tailing_cut(cut(100, 9995), 10000, 5));
    EXPECT_FALSE(is_tailing_cut(cut(100, 9994), 10000, 5));
}

TEST(SongCutsTest, CrossfadeInheritsFromStemToCutToSong) {
    SongCut c = cut(0, 1000, 50);
    // On a track, -1 inherits from the cut, whereas 0 is a value of its own and means no
    // crossfade. A track without an entry, such as "z", inherits as well. A negative song value
    // ends up as 0.
    c.track_crossfades.set("a", -1);
    c.track_crossfades.set("b", 0);
    c.track_crossfades.set("c", 12);
    struct Case { qint64 cut_xf; qint64 song; QString track; qint64 expected; };
    const Case cases[] = {{50, 30, "a", 50}, {50, 30, "b", 0},  {50, 30, "c", 12},
                          {50, 30, "", 50},  {50, 30, "z", 50}, {-1, 30, "a", 30},
                          {-1, 30, "c", 12}, {-1, -5, "a", 0}};
    for (const auto &k : cases) {
        c.crossfade_ms = k.cut_xf;
        EXPECT_EQ(resolve_crossfade_ms(c, k.song, k.track), k.expected)
            << k.cut_xf << " " << k.song << " " << k.track.toStdString();
    }
}

TEST(SongCutsTest, WindowsPerTrack) {
    SongCut c1 = cut(1000, 2000, 40);
    c1.track_offsets.set("late", 20);
    SongCut c2 = cut(2100, 3000, 70);
    c2.track_offsets.set("late", -100);
    const std::vector<SongCut> cuts{c1, c2};
    // The origin 500 is added to both edges, so 1000 to 2000 becomes 1500 to 2500.
    EXPECT_EQ(cuts_for_track(cuts, 500, 10000, 30),
              (std::vector<CutWindow>{{1500, 2500, 40}, {2600, 3500, 70}}));
    // +20 on the first cut, -100 on the second: they now touch and merge.
    EXPECT_EQ(cuts_for_track(cuts, 500, 10000, 30, "late"),
              (std::vector<CutWindow>{{1520, 3400, 70}}));
    // Clamped to the padded audio, empty windows dropped.
    EXPECT_EQ(cuts_for_track({cut(-900, 100), cut(9000, 9900)}, 500, 3000, 30),
              (std::vector<CutWindow>{{0, 600, 30}}));
    // A time map replaces the origin; results are truncated.
    const CutTimeMap map = [](double u) { return u * 1.5 + 250.7; };
    // 1000 x 1.5 + 250.7 = 1750.7 becomes 1750. The origin 500 is not added on top.
    EXPECT_EQ(cuts_for_track({cut(1000, 2000)}, 500, 10000, 30, {}, map),
              (std::vector<CutWindow>{{1750, 3250, 30}}));
}

TEST(SongCutsTest, OutputLengthIsTheKeptLengthWhateverTheSettings) {
    const AudioSegment padded = numbered(10000);
    SongCut c1 = cut(1000, 2000, 40);
    c1.track_offsets.set("s", 20);
    c1.track_crossfades.set("s", 0);
    // The last cut runs past the end and removes only the 2000 ms that exist. For track "s" the
    // first window moves by 20 ms but keeps its length, so the total stays the same.
    const std::vector<SongCut> cuts{c1, cut(4000, 4500, 200), cut(8000, 20000)};
    struct Case { QString track; bool seams; qint64 fade_in, fade_out; };
    const Case cases[] = {{"", true, 0, 0},  {"s", true, 0, 0},    {"", false, 0, 0},
                          {"", true, 300, 0}, {"s", true, 0, 500}, {"", false, 300, 300}};
    for (const auto &k : cases) {
        CutRenderOptions o;
        o.cut_origin_ms = 0;
        o.track_id = k.track;
        o.apply_seam_crossfade = k.seams;
        o.fade_in_ms = k.fade_in;
        o.fade_out_ms = k.fade_out;
        const AudioSegment out = render_cut_padded(padded, cuts, o);
        EXPECT_EQ(out.frame_count(), 10000 - 1000 - 500 - 2000) << k.track.toStdString();
    }
    EXPECT_EQ(render_cut_padded(padded, {}), padded);
    EXPECT_EQ(render_cut_padded(padded, {cut(20000, 30000)}), padded);
}

TEST(SongCutsTest, HardSeamsJoinTheKeptPartsSampleForSample) {
    const AudioSegment padded = numbered(5000);
    CutRenderOptions click;
    click.cut_origin_ms = 500;
    click.apply_seam_crossfade = false;
    click.fade_out_ms = 400;  // ignored without seam crossfades
    // With the origin at 500 the cuts lie at 1000 to 1500 and 2500 to 2700 of the padded audio.
    // The crossfade of 50 on the first must have no effect either.
    const AudioSegment out = render_cut_padded(padded, {cut(500, 1000, 50), cut(2000, 2200)}, click);
    const AudioSegment expected = AudioSegment::concatenate(
        {padded.slice_ms(0, 1000), padded.slice_ms(1500, 2500), padded.slice_ms(2700, 5000)});
    EXPECT_EQ(out, expected);
}

TEST(SongCutsTest, CrossfadeKeepsASteadyLevelAcrossTheSeam) {
    const AudioSegment padded = constant(3000, 0.5f);
    CutRenderOptions o;
    o.song_crossfade_ms = 100;
    const AudioSegment out = render_cut_padded(padded, {cut(1000, 2000)}, o);
    ASSERT_EQ(out.frame_count(), 2000);
    // Fade-out of the part before and fade-in of the lead-in sum to unity.
    for (int64_t f = 850; f < 1150; ++f) EXPECT_NEAR(out.sample(f, 0), 16384, 2) << f;
    // A ramp shows the lead-in: the last ms before the seam is the audio that
    // led into the kept part.
    const AudioSegment ramp = numbered(3000);
    const AudioSegment r = render_cut_padded(ramp, {cut(1000, 2000)}, o);
    // The blend lies wholly before the seam: frame 1000 is already pure source frame 2000, and 899
    // is still untouched. The lead-in is taken from the removed audio and laid over the old tail,
    // which is why the length does not change.
    EXPECT_EQ(r.sample(1000, 0), ramp.sample(2000, 0));
    EXPECT_NEAR(r.sample(999, 0), ramp.sample(1999, 0), 1);
    EXPECT_EQ(r.sample(899, 0), ramp.sample(899, 0));
}

TEST(SongCutsTest, ShortKeptPartLimitsTheCrossfadeAndIsNotFaded) {
    // Kept part before the cut is 10 ms; the 30 ms crossfade becomes 10 ms.
    const AudioSegment padded = constant(1000, 0.25f);
    const AudioSegment out = render_cut_padded(padded, {cut(10, 500, 30)});
    ASSERT_EQ(out.frame_count(), 510);
    // Unfaded part (8192) plus the lead-in rising from silence to full.
    EXPECT_NEAR(out.sample(0, 0), 8192, 1);
    // The kept part is not faded here, so both add up to twice 0.25 at the last frame before the
    // seam, then the level falls back.
    EXPECT_NEAR(out.sample(9, 0), 16384, 1);
    EXPECT_EQ(out.sample(10, 0), 8192);
}

TEST(SongCutsTest, FadeModeFadesOutBeforeEachCutWithoutLeadIn) {
    const AudioSegment padded = constant(4000, 0.5f);
    CutRenderOptions o;
    // Setting a fade replaces the crossfade of 100 on the cut. The ramp covers frames 500 to 999,
    // so 750 is about half level and the last frame is silent.
    o.fade_out_ms = 500;
    const AudioSegment out = render_cut_padded(padded, {cut(1000, 2000, 100)}, o);
    ASSERT_EQ(out.frame_count(), 3000);
    EXPECT_EQ(out.sample(400, 0), 16384);
    EXPECT_NEAR(out.sample(750, 0), 8192, 20);
    EXPECT_EQ(out.sample(999, 0), 0);
    EXPECT_EQ(out.sample(1000, 0), 16384);  // no fade-in, no lead-in
    // With a fade-in the part after the cut rises from silence.
    o.fade_in_ms = 200;
    // The fade-in covers frames 1000 to 1199 and reaches full level on its last frame.
    const AudioSegment in = render_cut_padded(padded, {cut(1000, 2000)}, o);
    EXPECT_EQ(in.sample(1000, 0), 0);
    EXPECT_EQ(in.sample(1199, 0), 16384);
}

TEST(SongCutsTest, RenderCutTrackPadsFirstAndUsesThePaddingAsOrigin) {
    const AudioSegment raw = numbered(2000);
    CutRenderOptions o;
    o.apply_seam_crossfade = false;
    // The padding moves the cut to 500 to 600, so the song resumes at frame 500 with raw frame
    // 100: 2000 + 500 - 100 = 2400 frames.
    const AudioSegment out = render_cut_track(raw, {cut(0, 100)}, 500, o);
    ASSERT_EQ(out.frame_count(), 2400);
    EXPECT_EQ(out.sample(499, 0), 0);
    EXPECT_EQ(out.sample(500, 0), raw.sample(100, 0));
    // Negative padding drops the head; the cut origin follows it.
    const AudioSegment neg = render_cut_track(raw, {cut(1000, 1100)}, -300, o);
    EXPECT_EQ(neg.frame_count(), 1600);
    EXPECT_EQ(neg.sample(0, 0), raw.sample(300, 0));
    EXPECT_EQ(neg.sample(699, 0), raw.sample(999, 0));
    EXPECT_EQ(neg.sample(700, 0), raw.sample(1100, 0));
}

TEST(SongCutsTest, RelocatesMarkersForATopCut) {
    const std::vector<MarkerRef> markers{
        {"2", -1000}, {"Verse", 2000}, {"Chorus", 9000}, {"Count In", -4000},
        {"Bridge", 8000}, {"Pre", -5000}, {"3", 9500}};
    // The cut removes 12000 ms, so the kept song now begins at 8000 - 12000 = -4000, and "2" and
    // "Count In" move by that amount although they lie in the cut. "3" at 9500 comes after the cut
    // and is remapped like any other marker. "Pre" keeps its time and is not listed.
    const auto changes = relocate_guides_for_cuts(markers, {cut(-4000, 8000)});
    const std::vector<MarkerChange> expected{
        {0, -5000}, {3, -8000},                                   // count-in follows the song
        {1, std::nullopt}, {2, -3000}, {4, -4000}, {6, -2500}};  // the rest remapped
    EXPECT_EQ(changes, expected);
    EXPECT_TRUE(relocate_guides_for_cuts(markers, {}).empty());
}

TEST(SongCutsTest, RelocatesMarkersInEveryForm) {
    const std::vector<SongCut> cuts{cut(1000, 3000)};
    // Markers on a cut edge survive and move onto the seam.
    const std::vector<ojson> dicts{
        parse_json(R"({"text": "A", "time_ms": 1000})").value(),
        parse_json(R"({"text": "B", "time_ms": 3000.9})").value(),
        parse_json(R"({"text": "C", "time_ms": 2000})").value(),
        parse_json(R"({"text": "D"})").value()};
    // Only changes are returned: A stays at 1000 and D has no time, so neither appears. B is
    // truncated to 3000 before it is mapped to 1000.
    EXPECT_EQ(relocate_guides_for_cuts(dicts, cuts),
              (std::vector<MarkerChange>{{1, 1000}, {2, std::nullopt}}));
    struct Record { QString text; qint64 time_ms; };
    const std::vector<Record> records{{"x", 4000}, {"1", 2500}};
    // "1" has a count-in name, but this cut does not start at the top, so the marker is removed
    // like any other inside it.
    EXPECT_EQ(relocate_guides_for_cuts(records, cuts),
              (std::vector<MarkerChange>{{0, 2000}, {1, std::nullopt}}));
    // Only times strictly inside a cut are removed; 1000 is its edge and survives.
    EXPECT_EQ(remap_marker_time(1000, cuts), 1000);
    EXPECT_EQ(remap_marker_time(1001, cuts), std::nullopt);
    // Numbers count from 1 to 8 only. Surrounding spaces and letter case do not matter.
    for (const char *t : {"1", " 8 ", "Count-in", "INTRO beat"}) EXPECT_TRUE(is_count_in_marker(t)) << t;
    for (const char *t : {"9", "0", "Verse", "12"}) EXPECT_FALSE(is_count_in_marker(t)) << t;
}

} // namespace
} // namespace qv
