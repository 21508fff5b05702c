#include "core/engine/block_mix.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

TEST(BlockMixTest, PanLawLowersOnlyTheFarSide) {
    struct Case {
        double pan;
        float left, right;
    };
    for (const Case &c : {Case{0.0, 0.8f, 0.8f}, Case{1.0, 0.0f, 0.8f}, Case{-1.0, 0.8f, 0.0f},
                          Case{0.5, 0.4f, 0.8f}, Case{-0.25, 0.8f, 0.6f}}) {
        const PanGains g = pan_gains(0.8, c.pan);
        EXPECT_FLOAT_EQ(g.left, c.left) << c.pan;
        EXPECT_FLOAT_EQ(g.right, c.right) << c.pan;
    }
}

// A source whose frame i holds i + 1 on the left and -(i + 1) on the right.
std::vector<float> numbered(int frames, int channels) {
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) s[i * channels + c] = c == 0 ? float(i + 1) : -float(i + 1);
    return s;
}

TEST(BlockMixTest, SourceIsAddedOnlyWhereItOverlapsTheBlock) {
    const std::vector<float> src = numbered(6, 2);
    struct Case {
        int64_t offset;
        int64_t block_start;
        std::vector<float> left;  // expected left channel of an 8-frame block
    };
    const Case cases[] = {
        {3, 0, {0, 0, 0, 1, 2, 3, 4, 5}},        // starts inside the block
        {-4, 0, {5, 6, 0, 0, 0, 0, 0, 0}},       // negative offset: heard from clock 0
        {0, 4, {5, 6, 0, 0, 0, 0, 0, 0}},        // ends inside the block
        {20, 0, {0, 0, 0, 0, 0, 0, 0, 0}},       // not yet
        {0, 6, {0, 0, 0, 0, 0, 0, 0, 0}},        // already over
    };
    for (const Case &c : cases) {
        std::vector<float> block(16, 0.0f);
        mix_source(block.data(), 2, c.block_start, 8, MixSource{src.data(), 2, 6, c.offset, 6, 1.0, 0.0}, 1.0);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(block[2 * i], c.left[i]) << "offset " << c.offset << " frame " << i;
            EXPECT_EQ(block[2 * i + 1], -c.left[i]) << "offset " << c.offset << " frame " << i;
        }
    }
}

TEST(BlockMixTest, MonoSourceAtCentreFeedsBothSidesOfAStereoBlock) {
    // The fast path adds frames x channels samples straight across; a mono
    // buffer handed to it would be read as interleaved stereo, and past its end.
    const std::vector<float> mono = numbered(4, 1);
    std::vector<float> block(2 * 4, 0.0f);
    mix_source(block.data(), 2, 0, 4, MixSource{mono.data(), 1, 4, 0, 4, 0.5, 0.0}, 1.0);
    EXPECT_EQ(block, (std::vector<float>{0.5f, 0.5f, 1, 1, 1.5f, 1.5f, 2, 2}));

    std::fill(block.begin(), block.end(), 0.0f);
    mix_source(block.data(), 2, 0, 4, MixSource{mono.data(), 1, 4, 0, 4, 1.0, 1.0}, 1.0);
    EXPECT_EQ(block, (std::vector<float>{0, 1, 0, 2, 0, 3, 0, 4}));
}

TEST(BlockMixTest, SpanLongerThanTheBufferReadsOnlyTheBuffer) {
    const std::vector<float> src = numbered(3, 2);
    std::vector<float> block(2 * 6, 0.0f);
    mix_source(block.data(), 2, 0, 6, MixSource{src.data(), 2, 3, 0, 100, 1.0, 0.0}, 2.0);
    EXPECT_EQ(block, (std::vector<float>{2, -2, 4, -4, 6, -6, 0, 0, 0, 0, 0, 0}));
}

TEST(BlockMixTest, EnvelopeRampsExactlyPerSample) {
    // At 1 kHz a frame is a millisecond: start 2000, fade-in 1000, end 10000,
    // fade-out 500.
    const OutputEnvelope env{true, 2000, 10000, 1000, 500};
    struct Case {
        int64_t frame;
        double gain;
    };
    for (const Case &c : {Case{0, 0.0}, Case{1999, 0.0}, Case{2000, 0.0}, Case{2250, 0.25}, Case{2999, 0.999},
                          Case{3000, 1.0}, Case{9499, 1.0}, Case{9500, 1.0}, Case{9750, 0.5}, Case{9999, 0.002},
                          Case{10000, 0.0}, Case{20000, 0.0}}) {
        EXPECT_NEAR(envelope_gain(env, c.frame), c.gain, 1e-12) << c.frame;
    }
    // No end: full level from the end of the fade-in on.
    EXPECT_EQ(envelope_gain(OutputEnvelope{true, 2000, 0, 1000, 500}, 1'000'000), 1.0);

    std::vector<float> block(2 * 4000, 1.0f);
    apply_output_envelope(block.data(), 2, 0, 4000, env);
    for (int i = 0; i < 4000; ++i) {
        ASSERT_FLOAT_EQ(block[2 * i], static_cast<float>(envelope_gain(env, i))) << i;
        ASSERT_EQ(block[2 * i], block[2 * i + 1]);
    }
    // A block wholly in the unity part, or a disabled envelope, is untouched.
    std::vector<float> unity(2 * 100, 0.3f);
    apply_output_envelope(unity.data(), 2, 5000, 100, env);
    apply_output_envelope(unity.data(), 2, 0, 100, OutputEnvelope{false, 2000, 10000, 1000, 500});
    EXPECT_TRUE(std::all_of(unity.begin(), unity.end(), [](float v) { return v == 0.3f; }));
}

} // namespace
} // namespace qv
