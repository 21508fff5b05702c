/*
 * Measures the four-band track EQ from the outside: tones go through apply_eq and the level change
 * is compared with the band table, and noise goes through both apply_eq and the plain biquads so
 * that the two can be compared sample by sample. The rest pins the contract around the filter:
 * flat gains hand back the input buffer itself, length and channel count are kept, and the
 * exported band entries have fixed keys, values and number types.
 */
#include "core/dsp/track_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qv {
namespace {

constexpr double RATE = 44100.0;

// The same sine goes into each channel, interleaved, with a peak of 0.25. Boosted by 20 dB it
// reaches 2.5, so the gain checks also need apply_eq to leave samples above 1.0 unclipped.
SharedFloatAudio tone(double freq, int frames, int channels = 1) {
    auto a = std::make_shared<FloatAudio>();
    a->channels = channels;
    a->samples.resize(static_cast<size_t>(frames) * channels);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            a->samples[static_cast<size_t>(f) * channels + c] =
                0.25f * static_cast<float>(std::sin(2 * M_PI * freq * f / RATE));
    return a;
}

double rms(const FloatAudio &a, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from; i < to; ++i) sum += double(a.samples[i]) * a.samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Steady-state gain of the EQ at one frequency, measured on a tone.
double measured_gain_db(double freq, const EqGains &gains) {
    // Two seconds are filtered but only the second one is measured, so the filter's settling at
    // the start doesn't count. With frequencies in whole hertz that second holds whole periods,
    // which keeps the RMS exact even at 10 Hz.
    const int frames = 2 * static_cast<int>(RATE);
    const auto in = tone(freq, frames);
    const auto out = apply_eq(in, gains, RATE);
    return 20 * std::log10(rms(*out, frames / 2, frames) / rms(*in, frames / 2, frames));
}

TEST(TrackEqTest, FlatGainsReturnTheSameBuffer) {
    const auto in = tone(440, 1000, 2);
    // Absent gains, an empty list, four zeros and a gain of 0.0000005 dB all count as flat, while
    // 0.001 dB further down does not. Comparing pointers shows that no copy is made.
    for (const std::optional<EqGains> &g :
         {std::optional<EqGains>{}, std::optional<EqGains>{EqGains{}},
          std::optional<EqGains>{EqGains{0, 0, 0, 0}},
          std::optional<EqGains>{EqGains{0.0000005, 0, 0, 0}}}) {
        EXPECT_TRUE(is_flat(g));
        EXPECT_EQ(apply_eq(in, g, RATE).get(), in.get());
    }
    // A null or empty buffer comes back as it is, even when the gains are not flat.
    EXPECT_EQ(apply_eq(nullptr, EqGains{6, 0, 0, 0}, RATE), nullptr);
    const auto empty = std::make_shared<FloatAudio>();
    EXPECT_EQ(apply_eq(empty, EqGains{6, 0, 0, 0}, RATE).get(), empty.get());
    EXPECT_FALSE(is_flat(EqGains{0, 0, 0.001, 0}));
    EXPECT_EQ(default_gains(), (EqGains{0, 0, 0, 0}));
}

TEST(TrackEqTest, LowShelfResponse) {
    const EqGains g{6, 0, 0, 0};
    EXPECT_NEAR(measured_gain_db(10, g), 6.0, 0.1);
    EXPECT_NEAR(measured_gain_db(100, g), 3.0, 0.05);
    for (double f : {1000.0, 4000.0, 15000.0}) EXPECT_LT(std::abs(measured_gain_db(f, g)), 0.01) << f;
}

TEST(TrackEqTest, EveryBandHitsItsGainAtItsCentre) {
    // Peaking bands reach the full gain at their centre; slope-1 shelves
    // reach half the gain (in dB) at their corner.
    for (double gain : {6.0, -12.0, 20.0}) {
        for (size_t b = 0; b < EQ_BANDS.size(); ++b) {
            // One band is raised at a time, so its neighbours can't add to the level measured at
            // its centre. A gain of -12 dB should read -12 on a peaking band and -6 on a shelf.
            EqGains g(4, 0.0);
            g[b] = gain;
            const double expected = EQ_BANDS[b].kind == EqBandKind::Peaking ? gain : gain / 2;
            EXPECT_NEAR(measured_gain_db(EQ_BANDS[b].frequency_hz, g), expected, 0.05)
                << EQ_BANDS[b].label << " " << gain;
        }
    }
}

TEST(TrackEqTest, BlockConvolutionMatchesTheBiquadCascade) {
    // Three blocks and a partial one, two channels with different content:
    // the overlap-add must agree with running the filters directly.
    const int frames = 3 * EQ_BLOCK_FRAMES + 777;
    auto in = std::make_shared<FloatAudio>();
    in->channels = 2;
    in->samples.resize(static_cast<size_t>(frames) * 2);
    // A fixed seed gives the same noise on each run, so the worst error can be reproduced.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto &s : in->samples) s = dist(rng);
    const EqGains gains{3, -6, 4, -9};
    const auto out = apply_eq(in, gains, RATE);
    ASSERT_EQ(out->channels, 2);
    // The filters ring on past the last input frame, but that tail must not lengthen the output.
    ASSERT_EQ(out->frames(), frames);
    for (int c = 0; c < 2; ++c) {
        std::vector<double> x(frames);
        // The reference takes one channel out of the interleaved samples and runs the bands one
        // after another in double precision, each filtering the previous band's output.
        for (int f = 0; f < frames; ++f) x[f] = in->samples[static_cast<size_t>(f) * 2 + c];
        for (size_t b = 0; b < EQ_BANDS.size(); ++b)
            x = biquad_filter(design_biquad(EQ_BANDS[b].frequency_hz, gains[b], EQ_BANDS[b].bandwidth,
                                            EQ_BANDS[b].kind, RATE),
                              x);
        double worst = 0;
        for (int f = 0; f < frames; ++f)
            worst = std::max(worst, std::abs(x[f] - out->samples[static_cast<size_t>(f) * 2 + c]));
        EXPECT_LT(worst, 1e-4) << "channel " << c;
    }
}

// Ten frames are far less than a second of settling and the output still has to keep both its
// length and its channels.
TEST(TrackEqTest, ShortBufferKeepsShape) {
    const auto out = apply_eq(tone(1000, 10, 2), EqGains{0, 0, 5, 0}, RATE);
    EXPECT_EQ(out->frames(), 10);
    EXPECT_EQ(out->channels, 2);
}

TEST(TrackEqTest, ExportEntries) {
    const auto entries = eq_bands_for_export(EqGains{1.5, 0, -3, 0});
    ASSERT_EQ(entries.size(), 4u);
    // Comparing dumped text also catches a number written with the wrong type, which comparing
    // values would let through.
    EXPECT_EQ(dump_json(entries[0]), dump_json(parse_json(R"({"bw": 1, "freq": 100, "gain": 1.5,
        "label": "LO", "type": 1})").value()));
    const char *labels[] = {"LO", "LM", "HM", "HI"};
    const int types[] = {1, 0, 0, 2}, bws[] = {1, 1, 2, 1}, freqs[] = {100, 500, 2000, 10000};
    const double expected_gains[] = {1.5, 0.0, -3.0, 0.0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i]["label"], labels[i]);
        EXPECT_EQ(entries[i]["type"], types[i]);
        EXPECT_EQ(entries[i]["bw"], bws[i]);
        EXPECT_EQ(entries[i]["freq"], freqs[i]);
        // A gain of 0 must stay a floating-point number, so that it is written as 0.0 and not 0,
        // as the dump at the end shows.
        EXPECT_TRUE(entries[i]["gain"].is_number_float());
        EXPECT_EQ(entries[i]["gain"].get<double>(), expected_gains[i]);
    }
    // Gains are written as given: clamping is the package compiler's job.
    EXPECT_EQ(eq_bands_for_export(EqGains{20, 0, 0, 0})[0]["gain"].get<double>(), 20.0);
    // Absent gains still export the bands, each with gain 0.
    for (const auto &e : eq_bands_for_export(std::nullopt)) EXPECT_EQ(e["gain"].get<double>(), 0.0);
    EXPECT_EQ(dump_json(eq_bands_for_export(std::nullopt)[1]),
              R"({
  "bw": 1,
  "freq": 500,
  "gain": 0.0,
  "label": "LM",
  "type": 0
})");
}

} // namespace
} // namespace qv
