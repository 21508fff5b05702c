/*
 * Checks the click tools against clicks whose timing is known beforehand: synthesis, detection of
 * ticks and bars, extension by whole bars, double time, and the estimates of beat length and
 * alignment. Most of the tests close a loop, in that generated audio goes through a tool and
 * detect_bar_boundaries reads the outcome back. Where exact levels matter, impulses() places
 * single samples instead. The last two tests work on plain numbers, tick times and envelopes,
 * without audio.
 */
#include "core/dsp/click_synth.h"
#include "core/dsp/click_tools.h"
#include "core/util/rounding.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qv;

namespace {

// Mono 16-bit audio with single-sample impulses of the given heights at ms.
AudioSegment impulses(const std::vector<std::pair<int, float>> &at, int length_ms, int rate = 44100) {
    // The 64-bit product avoids overflow before the division; 100 ms at 44100 Hz becomes frame
    // 4410.
    std::vector<float> x(static_cast<size_t>(int64_t(length_ms) * rate / 1000), 0.0f);
    // Each time must lie below length_ms, since the index is not checked and would write past the
    // vector.
    for (auto [ms, h] : at) x[static_cast<size_t>(int64_t(ms) * rate / 1000)] = h;
    return AudioSegment::from_float_interleaved(x, rate, 1, 2);
}

struct Expected {
    double ms;
    bool bar;
};

void expect_clicks(const std::vector<DetectedClick> &got, const std::vector<Expected> &want,
                   const char *what) {
    // ASSERT leaves only this helper, and the caller goes on. It is needed here because the loop
    // indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(double(got[i].time_ms), want[i].ms, 1.0) << what << " click " << i;
        EXPECT_EQ(got[i].is_bar, want[i].bar) << what << " click " << i;
    }
}

} // namespace

TEST(ClickRoundTrip, GeneratedClickIsDetectedBack) {
    struct Case {
        double bpm;
        int beats_per_bar;
        int count_in_bars;
        int64_t body_ms;
    };
    for (const Case c : {Case{120, 4, 1, 10000}, Case{87, 3, 2, 9000}, Case{200, 4, 0, 5000}}) {
        const AudioSegment click = generate_click(c.bpm, c.body_ms, c.count_in_bars, c.beats_per_bar);
        // Three beats for two bars at 87 BPM last 4137.9 ms, so the lead is 4138 ms and the whole
        // click 13138 ms.
        const int64_t lead = count_in_ms(c.bpm, c.count_in_bars, c.beats_per_bar);
        EXPECT_EQ(click.channels(), 2);
        EXPECT_EQ(click.sample_width(), 2);
        EXPECT_EQ(click.length_ms(), lead + c.body_ms);
        std::vector<Expected> want;
        const double beat = 60000.0 / c.bpm;
        for (int k = 0;; ++k) {
            // Each start is computed from k, not added up, so rounding errors do not accumulate.
            // At 87 BPM tick 1 falls at 30413.79 and starts on frame 30414.
            const int64_t start = round_half_even_i64(44100.0 * k * beat / 1000.0);
            if (start >= click.frame_count()) break;
            // The count-in consists of whole bars, so one running index gives the accents for
            // count-in and body alike.
            want.push_back({double(start) * 1000.0 / 44100.0, k % c.beats_per_bar == 0});
        }
        const std::string what = std::to_string(c.bpm) + " BPM";
        expect_clicks(detect_bar_boundaries(click), want, what.c_str());
    }
}

TEST(ClickSynth, TickLevelsAndClamps) {
    const auto bar = synthesize_tick(true), beat = synthesize_tick(false);
    // 3528 samples are 80 ms at 44100 Hz.
    EXPECT_EQ(bar.size(), 3528u);
    auto peak = [](const std::vector<float> &x) {
        float p = 0.0f;
        for (float v : x) p = std::max(p, std::abs(v));
        return p;
    };
    // The peaks are about 0.794 and 0.398. The beat is half the bar tick, well under the 0.70
    // share at which the detector calls a click a bar.
    EXPECT_NEAR(20 * std::log10(peak(bar)), -2.0, 1e-4);
    EXPECT_NEAR(20 * std::log10(peak(beat)), -8.0, 1e-4);
    EXPECT_EQ(bar, synthesize_tick(true));  // deterministic

    EXPECT_EQ(count_in_ms(120, 1, 4), 2000);
    EXPECT_EQ(count_in_ms(90, 2, 3), 4000);
    // Together the two halves show rounding to the even neighbour; rounding up would give 3 for
    // the first.
    EXPECT_EQ(count_in_ms(24000, 1, 1), 2);  // 2.5 -> 2
    EXPECT_EQ(count_in_ms(40000, 1, 1), 2);  // 1.5 -> 2

    // With an empty body only the default count-in of four beats is left: 4 x 2000 ms at 30 BPM,
    // and 4 x 200 ms at 300 BPM.
    EXPECT_EQ(generate_click(10, 0).length_ms(), 8000);   // played at 30 BPM
    EXPECT_EQ(generate_click(500, 0).length_ms(), 800);   // played at 300 BPM
    EXPECT_NEAR(double(generate_click(120, 4000).max_abs()), 32767 * std::pow(10, -2.0 / 20), 2.0);
}

TEST(ClickSynth, ExplicitTimes) {
    // A tick that begins before zero loses its head but still sounds; it is not dropped or moved
    // to zero.
    const AudioSegment a = generate_click_at({{-5.0, true}, {1000.0, false}, {3000.0, true}}, 3000);
    EXPECT_EQ(a.length_ms(), 3000);
    const auto tick = synthesize_tick(true);
    // The first frame holds the bar tick's sample from 5 ms in.
    const int16_t expected = static_cast<int16_t>(tick[220] * 32767.0f);
    EXPECT_EQ(a.sample(0, 0), expected);
    EXPECT_EQ(a.sample(0, 1), expected);
    // Slicing from 500 ms leaves out the cut tick at the start and moves the beat from 1000 to 500
    // ms.
    const auto clicks = detect_bar_boundaries(a.slice_ms(500, 3000));
    ASSERT_EQ(clicks.size(), 1u);  // the tick at 3000 ms is past the end
    EXPECT_NEAR(double(clicks[0].time_ms), 500.0, 1.0);

    // Flat samples make each index a peak, so the checks below can read frame 10 and know the
    // level to expect.
    TickSamples harvested{std::vector<float>(100, 0.1f), std::vector<float>(100, 0.05f), 48000, "x"};
    EXPECT_EQ(generate_click_at({{0.0, true}}, 100, 44100, harvested),
              generate_click_at({{0.0, true}}, 100, 44100));  // other rate: synthesised
    // At the matching rate the harvested ticks are used, but rescaled: 0.1 and 0.05 come out at -2
    // and -8 dB. Frame 2400 is 50 ms at 48000 Hz, the start of the beat.
    const AudioSegment own = generate_click_at({{0.0, true}, {50.0, false}}, 100, 48000, harvested);
    EXPECT_EQ(own.sample(10, 0), static_cast<int16_t>(float(std::pow(10, -2.0 / 20)) * 32767.0f));
    EXPECT_EQ(own.sample(2400 + 10, 0), static_cast<int16_t>(float(std::pow(10, -8.0 / 20)) * 32767.0f));
}

TEST(DetectBarBoundaries, SpacingAndThresholds) {
    EXPECT_TRUE(detect_bar_boundaries(AudioSegment()).empty());
    EXPECT_TRUE(detect_bar_boundaries(AudioSegment::silent(1000)).empty());
    // Impulses 80 ms apart count as one click, those 100 ms apart as two, so the minimum spacing
    // lies between these values.
    EXPECT_EQ(detect_bar_boundaries(impulses({{100, 0.9f}, {180, 0.9f}}, 500)).size(), 1u);
    EXPECT_EQ(detect_bar_boundaries(impulses({{100, 0.9f}, {200, 0.9f}}, 500)).size(), 2u);
    // Heights are shares of the loudest impulse, 0.8. A share of 0.70 is still a bar and 0.69 a
    // beat, while 0.24 is too quiet to count and 0.26 is kept.
    const auto tiers = detect_bar_boundaries(
        impulses({{100, 0.8f}, {300, 0.69f * 0.8f}, {500, 0.70f * 0.8f}, {700, 0.24f * 0.8f},
                  {900, 0.26f * 0.8f}},
                 1000));
    expect_clicks(tiers, {{100, true}, {300, false}, {500, true}, {900, false}}, "tiers");
}

TEST(ExtractFirstBar, NeedsTwoBarClicks) {
    auto c = [](int64_t t, bool bar) { return DetectedClick{t, bar, bar ? 1.0 : 0.5}; };
    EXPECT_EQ(extract_first_bar({c(0, true), c(500, false), c(1000, false), c(1500, false), c(2000, true)}),
              (FirstBar{0, 2000, 4}));
    // The beat at 300 ms comes before the first bar click and is skipped. The bar holds the clicks
    // at 600 and 900 ms; the one at 1200 ms closes it and is not counted.
    EXPECT_EQ(extract_first_bar({c(300, false), c(600, true), c(900, false), c(1200, true)}),
              (FirstBar{600, 1200, 2}));
    EXPECT_FALSE(extract_first_bar({c(0, true)}));
    EXPECT_FALSE(extract_first_bar({c(0, false), c(500, false)}));
    EXPECT_FALSE(extract_first_bar({c(0, true), c(500, false)}));
}

TEST(ReconstructExtendedClick, AddsWholeBars) {
    const AudioSegment original = generate_click(120, 6000, 1, 4);  // 2000 ms bars, 8000 ms
    struct Case {
        int64_t extra;
        int bars;
    };
    // The number of bars is rounded, with halves to even: 3000 / 2000 = 1.5 gives 2, and 5000 /
    // 2000 = 2.5 gives 2 as well. The result may thus be longer or shorter than the target.
    for (const Case c : {Case{3000, 2}, Case{5000, 2}, Case{4000, 2}, Case{2000, 1}}) {
        const auto r = reconstruct_extended_click(original, original.length_ms() + c.extra);
        ASSERT_TRUE(r.audio) << c.extra;
        EXPECT_EQ(r.info["bars_added"], c.bars) << c.extra;
        EXPECT_EQ(r.info["bar_duration_ms"], 2000);
        EXPECT_EQ(r.audio->length_ms(), original.length_ms() + 2000 * c.bars);
        EXPECT_EQ(r.info["length_ms"], r.audio->length_ms());
        // The original has 16 ticks, and each added bar must bring exactly four, with none lost or
        // doubled at a join.
        EXPECT_EQ(detect_bar_boundaries(*r.audio).size(), 16u + 4u * c.bars);
    }
    const auto short_by = reconstruct_extended_click(original, original.length_ms() + 1000);
    EXPECT_FALSE(short_by.audio);
    EXPECT_EQ(short_by.info["error"], "missing 1000ms is smaller than one bar (2000ms)");
    // A target equal to the present length is an error too, not a copy of the original.
    EXPECT_EQ(reconstruct_extended_click(original, 8000).info["error"],
              "target 8000ms is not longer than the original click (8000ms) - nothing to rebuild");
    EXPECT_EQ(reconstruct_extended_click(AudioSegment::silent(1000), 5000).info["error"],
              "could not detect bar structure in the original click");
}

TEST(ApplyDoubleTime, StampsOffBeatsAndKeepsLength) {
    const AudioSegment bars_only = generate_click(120, 4000, 0, 1);  // a bar tick every 500 ms
    const AudioSegment doubled = apply_double_time(bars_only);
    EXPECT_EQ(doubled.frame_count(), bars_only.frame_count());
    const auto clicks = detect_bar_boundaries(doubled);
    ASSERT_EQ(clicks.size(), 15u);  // 8 bar ticks and the 7 gaps between them
    for (size_t i = 0; i < clicks.size(); ++i) {
        EXPECT_NEAR(double(clicks[i].time_ms), 250.0 * i, 1.0) << i;
        // Even indexes are the original ticks, odd ones the stamps halfway between. A stamp has to
        // stay below the bar threshold, or later bar detection would take it for a downbeat.
        EXPECT_EQ(clicks[i].is_bar, i % 2 == 0) << i;
        if (i % 2) {
            EXPECT_NEAR(clicks[i].amplitude, std::pow(10, -6.0 / 20), 0.01) << i;
        }
    }
    const AudioSegment single = impulses({{100, 0.9f}}, 500);
    // One click has no gap to fill, so the audio must come back unchanged.
    EXPECT_EQ(apply_double_time(single), single);
    // A stamp near the end is cut at the last frame.
    const AudioSegment late = generate_click_at({{0, false}, {960, false}}, 1000);
    EXPECT_EQ(apply_double_time(late).frame_count(), late.frame_count());
}

TEST(BeatFromTicks, ReadsTheMedianBeat) {
    // Leaving out tick 5 gives nine gaps of 500 ms and one of 1000 ms. The median stays at 500,
    // where a mean would give 550.
    std::vector<double> missing;
    for (int i = 0; i < 12; ++i)
        if (i != 5) missing.push_back(i * 500.0);
    auto [beat, info] = beat_from_ticks(missing);
    EXPECT_EQ(beat, 500.0);
    EXPECT_EQ(info["reason"], "ok");
    EXPECT_EQ(info["bpm"], 120.0);

    EXPECT_EQ(beat_from_ticks({0, 500, 1000}).second["reason"], "too_few_ticks");
    // Equal times count once, so four entries are a single tick here.
    EXPECT_EQ(beat_from_ticks({7, 7, 7, 7}).second["reason"], "too_few_ticks");
    // Five ticks are enough, but 100 ms per beat would be 600 BPM.
    EXPECT_EQ(beat_from_ticks({0, 100, 200, 300, 400}).second["reason"], "implausible_beat");
    // The gaps are 500, 730, 960, 620 and 850 ms. Their median, 730, is a believable beat, but
    // they scatter too widely around it, and the beat returned is 0.
    const auto unsteady = beat_from_ticks({0, 500, 1230, 2190, 2810, 3660});
    EXPECT_EQ(unsteady.first, 0.0);
    EXPECT_EQ(unsteady.second["reason"], "unsteady_pulse");
}

TEST(XcorrAlignDelta, RefusesAndLocks) {
    const std::vector<double> short_env(50, 1.0);
    EXPECT_EQ(xcorr_align_delta(short_env, short_env, 10, 500).second["reason"], "insufficient_input");
    std::vector<double> pulses(1000, 0.0), zero(1000, 0.0);
    // A frame is 10 ms, so a pulse every 50 frames matches the beat of 500 ms passed below.
    for (size_t i = 0; i < pulses.size(); i += 50) pulses[i] = 1.0;
    EXPECT_EQ(xcorr_align_delta(pulses, zero, 10, 500).second["reason"], "silent_track");

    // Reference pulses 3 frames after the click's: move the click 30 ms later.
    std::vector<double> ref(1000, 0.0);
    for (size_t i = 3; i < ref.size(); i += 50) ref[i] = 1.0;
    const auto [delta, info] = xcorr_align_delta(pulses, ref, 10, 500);
    EXPECT_EQ(info["reason"], "ok") << info.dump();
    EXPECT_NEAR(delta, 30.0, 0.01);
    EXPECT_EQ(info["agree"], 1.0);

    AlignOptions biased;
    // The pulses repeat every 500 ms, so a shift by a whole beat would match equally well. The
    // search therefore stays within half a beat of zero, even with a bias beyond that.
    biased.bias_ms = 600;
    const auto far = xcorr_align_delta(pulses, ref, 10, 500, biased);
    EXPECT_EQ(far.second["searched_ms"], ojson::array({-250.0, 250.0}));
    EXPECT_GE(far.first, -250.0);
    EXPECT_LE(far.first, 250.0);
}
