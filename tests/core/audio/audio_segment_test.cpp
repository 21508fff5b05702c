/*
 * Checks the arithmetic of a PCM segment type against literal values worked out beforehand:
 * cutting, padding, mixing, fading, format conversion and the trip through floats. The helpers
 * build a segment from a function of frame and channel, so a test can tell from a sample's value
 * which frame it came from. Many tests use 1000 Hz, where one millisecond is one frame and
 * positions in either unit read the same. Most cases sit in tables that pair an input with its
 * expected frame count or sample. The float tests also compare two routes to the same result, and
 * one does so through a map that keeps named stems.
 */
#include "core/audio/audio_segment.h"
#include "core/audio/segment_floats.h"
#include "core/audio/stem_audio_map.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

using qv::AudioSegment;

namespace {

// A segment whose sample at (frame, channel) is `fn(frame, channel)`.
template <typename F>
AudioSegment make_segment(int64_t frames, int rate, int channels, int width, F fn) {
    // Widths are 1, 2 or 4 bytes. The last branch below writes four bytes whatever the width says,
    // so a width of 3 would run past the end of this buffer on the last sample.
    AudioSegment::Bytes pcm(static_cast<size_t>(frames) * channels * width);
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            // The callback returns signed values for every width, with 0 as silence. Only the
            // 8-bit form is stored unsigned, shifted by 128: -128 becomes byte 0, 0 becomes 128
            // and 127 becomes 255.
            const int64_t v = fn(f, c);
            uint8_t *p = pcm.data() + (f * channels + c) * width;
            if (width == 1) {
                *p = static_cast<uint8_t>(v + 128);
            } else if (width == 2) {
                // The cast keeps the low 16 bits and does not clip. A long 16-bit ramp therefore
                // wraps: frame 4409 of channel 1 asks for 44091 and stores -21445. Tests that use
                // such a ramp must compare samples with the source segment, not with the formula.
                const auto s = static_cast<int16_t>(v);
                std::memcpy(p, &s, 2);
            } else {
                const auto s = static_cast<int32_t>(v);
                std::memcpy(p, &s, 4);
            }
        }
    return AudioSegment::from_pcm(std::move(pcm), rate, channels, width);
}

AudioSegment constant(int64_t frames, int64_t value, int rate = 1000, int channels = 1,
                      int width = 2) {
    return make_segment(frames, rate, channels, width, [value](int64_t, int) { return value; });
}

AudioSegment ramp(int64_t frames, int rate = 1000, int channels = 1, int width = 2) {
    // Frame f of channel c holds 10f + c, so a sample names both its frame and its channel as long
    // as it fits the width and there are fewer than ten channels.
    return make_segment(frames, rate, channels, width,
                        [](int64_t f, int c) { return f * 10 + c; });
}

} // namespace

TEST(AudioSegmentTest, SlicesTakeFloorOfMillisecondFramesAndClamp) {
    struct Case { int64_t start_ms, end_ms, first_frame, frames; };
    const AudioSegment seg = ramp(4410, 44100, 2);  // 100 ms
    // At 44.1 kHz a millisecond is 44.1 frames and each bound is floored on its own. 1..2 ms runs
    // from frame 44 (44.1) to 88 (88.2), giving 44 frames; 3 ms lands on 132 (132.3). A negative
    // start becomes 0, an end past the audio becomes 4410, and an end before the start gives an
    // empty slice.
    const Case cases[] = {
        {0, 10, 0, 441},   {1, 2, 44, 44},   {-5, 10, 0, 441}, {10, 5, 441, 0},
        {50, 100000, 2205, 2205}, {100, 200, 4410, 0}, {3, 3, 132, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_ms << ".." << c.end_ms);
        const AudioSegment s = seg.slice_ms(c.start_ms, c.end_ms);
        EXPECT_EQ(s.frame_count(), c.frames);
        if (c.frames > 0) {
            EXPECT_EQ(s.sample(0, 1), seg.sample(c.first_frame, 1));
            // A slice is a view into the same buffer, not a copy.
            EXPECT_EQ(s.raw_data(), seg.raw_data() + c.first_frame * seg.frame_width());
        }
    }
    // Ten milliseconds are exactly 441 frames, so the tail begins at frame 3969. Asking for more
    // than the segment holds returns the whole of it.
    EXPECT_EQ(seg.last_ms(10).frame_count(), 441);
    EXPECT_EQ(seg.last_ms(10).sample(0, 0), seg.sample(4410 - 441, 0));
    EXPECT_EQ(seg.last_ms(1000).frame_count(), 4410);
}

TEST(AudioSegmentTest, LengthInMillisecondsRoundsHalfToEven) {
    struct Case { int64_t frames; int rate; int64_t ms; };
    // 22 frames at 44.1 kHz are 0.499 ms and 23 are 0.522 ms, which fall on either side of the
    // half. At 2000 Hz the odd counts are exact ties: 0.5 goes to 0, 1.5 to 2 and 2.5 to 2.
    // Rounding halves up would give 1, 2 and 3.
    const Case cases[] = {{441, 44100, 10}, {22, 44100, 0}, {23, 44100, 1},
                          {1, 2000, 0},     {3, 2000, 2},   {5, 2000, 2}, {0, 48000, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(constant(c.frames, 0, c.rate).length_ms(), c.ms) << c.frames << "@" << c.rate;
}

TEST(AudioSegmentTest, FloatConversionScalesByWidthAndRoundTripsWithClipping) {
    struct Case { int width; int64_t value; float expected; };
    // The divisor is 128, 32768 or 2^31, the size of the most negative value. -1.0 is therefore
    // reachable exactly, while the highest sample stays one step short of 1.0.
    const Case cases[] = {
        {1, -128, -1.0f}, {1, 0, 0.0f}, {1, 127, 127.0f / 128},
        {2, -32768, -1.0f}, {2, 16384, 0.5f}, {2, 32767, 32767.0f / 32768},
        {4, std::numeric_limits<int32_t>::min(), -1.0f}, {4, 1 << 30, 0.5f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " value " << c.value);
        const AudioSegment seg = constant(3, c.value, 1000, 2, c.width);
        const auto inter = seg.to_float_interleaved();
        ASSERT_EQ(inter.size(), 6u);
        // Three frames of two channels make six floats, so index 5 is the last frame's second
        // channel, the same sample that chans[1][2] names below.
        EXPECT_FLOAT_EQ(inter[5], c.expected);
        const auto chans = seg.to_float_channels();
        ASSERT_EQ(chans.size(), 2u);
        ASSERT_EQ(chans[1].size(), 3u);
        EXPECT_FLOAT_EQ(chans[1][2], c.expected);
        const auto mono = seg.to_float_mono();
        ASSERT_EQ(mono.size(), 3u);
        EXPECT_FLOAT_EQ(mono[2], c.expected);
        // Equality can be exact even at width 4, because the 32-bit cases are powers of two, which
        // a float holds without rounding.
        EXPECT_EQ(AudioSegment::from_float_interleaved(inter, 1000, 2, c.width), seg);
        EXPECT_EQ(AudioSegment::from_float_channels(chans, 1000, c.width), seg);
    }
    // Mono averages the channels without overflowing the widest samples.
    for (int width : {1, 2, 4}) {
        // The first frame averages 0.5 and 0.25 to 0.375, which is 48 of 128 and so exact even in
        // 8 bits. The second has both channels at the minimum: at width 4 their sum is -2^32,
        // which a 32-bit accumulator could not hold.
        const auto mix = AudioSegment::from_float_channels({{0.5f, -1.0f}, {0.25f, -1.0f}}, 1000, width);
        EXPECT_EQ(mix.to_float_mono(), (std::vector<float>{0.375f, -1.0f})) << width;
    }
    // The engine's float form of a slice is its channel conversion's floats.
    for (int width : {1, 2, 4})
        for (int from : {1, 2, 3})
            for (int to : {0, 1, 2, 4}) {
                SCOPED_TRACE(testing::Message() << "width " << width << ", " << from << " -> " << to << " channels");
                // Slicing off frame 0 makes the segment start inside its buffer, so a conversion
                // that reads from the buffer's beginning would give different floats. The channels
                // hold different multiples of the same value, so a swapped or dropped channel
                // shows as well.
                const AudioSegment seg =
                    make_segment(6, 1000, from, width, [](int64_t f, int c) { return (f * 37 - 90) * (c + 1); })
                        .slice_frames(1, 6);
                const qv::SharedFloatAudio floats = qv::to_float_audio(seg, to);
                ASSERT_TRUE(floats);
                // A target of 0 means the segment's own channel count.
                EXPECT_EQ(floats->channels, to < 1 ? from : to);
                EXPECT_EQ(floats->samples, (to < 1 ? seg : seg.set_channels(to)).to_float_interleaved());
                // 16-bit samples whose channels all survive come back from the floats as they were.
                const bool restorable = width == 2 && (to < 1 || to >= from);
                // Going from 3 to 2 channels loses data and must be refused, whereas 1 to 4 only
                // adds copies. The check further down passes the original count, so the added
                // channels are dropped again.
                EXPECT_EQ(qv::restores_segment(*floats, seg), restorable);
                if (restorable) {
                    EXPECT_EQ(qv::segment_from_floats(*floats, 1000, from), seg);
                }
            }
    // A stem longer than the conversion's steps, with a ragged tail: every
    // sample is its value over full scale, rounded once to float (widest
    // values take the rounding), whichever form asks.
    for (int width : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "long, width " << width);
        // Full scale is 128, 32768 or 2^31. The remainder below lies in 0..2*top-1, so subtracting
        // top spreads the samples over the signed range of the width without wrapping.
        const int64_t top = int64_t{1} << (8 * width - 1);
        const AudioSegment seg = make_segment(20011, 44100, 2, width, [top](int64_t f, int c) {
            return (f * 2654435761LL + c * 40503LL) % (2 * top) - top;
        });
        std::vector<float> expected;
        // A double holds a 32-bit sample exactly, and dividing by a power of two adds no error, so
        // the cast to float is the single rounding step. Dividing in float instead would not prove
        // that.
        for (int64_t f = 0; f < seg.frame_count(); ++f)
            for (int c = 0; c < 2; ++c)
                expected.push_back(static_cast<float>(static_cast<double>(seg.sample(f, c)) / static_cast<double>(top)));
        EXPECT_EQ(seg.to_float_interleaved(), expected);
        EXPECT_EQ(qv::to_float_audio(seg, 2)->samples, expected);
    }
    // Full scale both ways survives the trip through the floats.
    {
        // The second channel runs one step ahead of the first, so over four frames both channels
        // carry both extremes and the values next to zero.
        const AudioSegment edges = make_segment(4, 44100, 2, 2, [](int64_t f, int c) {
            return std::array<int64_t, 4>{-32768, 32767, -1, 1}[size_t((f + c) % 4)];
        });
        const qv::SharedFloatAudio floats = qv::to_float_audio(edges, 2);
        ASSERT_TRUE(qv::restores_segment(*floats, edges));
        EXPECT_EQ(qv::segment_from_floats(*floats, 44100, 2), edges);
        EXPECT_FALSE(qv::restores_segment(*floats, edges.slice_frames(0, 3)));  // not the same frames
    }
    // Out-of-range floats clip to the integer range instead of wrapping.
    for (int width : {1, 2, 4}) {
        const auto s = AudioSegment::from_float_interleaved({1.5f, 1.0f, -1.0f, -3.0f}, 1000, 1, width);
        // The highest sample is 127, 32767 or 2^31 - 1. An input of 1.0 scales to one more than
        // that and has to clip, while -1.0 lands exactly on the lowest value, -hi - 1.
        const int64_t hi = (int64_t{1} << (8 * width - 1)) - 1;
        EXPECT_EQ(s.sample(0, 0), hi) << width;
        EXPECT_EQ(s.sample(1, 0), hi) << width;
        EXPECT_EQ(s.sample(2, 0), -hi - 1) << width;
        EXPECT_EQ(s.sample(3, 0), -hi - 1) << width;
    }
}

TEST(AudioSegmentTest, AStemKeptAsFloatsIsCutAsItsSegmentIs) {
    // 44.1 kHz makes most millisecond bounds fall between frames.
    const AudioSegment seg = make_segment(44100 * 3 + 17, 44100, 2, 2, [](int64_t f, int c) {
        return (f * 7919 + c * 31) % 65536 - 32768;
    });
    qv::StemAudioMap floats, segments;
    // One map receives the floats along with the segment, the other the segment alone. The same
    // cuts must match the segment's own slice from both, so callers need not know which form a
    // stem is kept in.
    floats.insert(QStringLiteral("s"), seg, qv::to_float_audio(seg, 2));
    segments.insert(QStringLiteral("s"), seg);
    ASSERT_TRUE(floats.floats(QStringLiteral("s"), 44100, 2));  // kept as floats alone
    const std::pair<int64_t, int64_t> cuts[] = {{0, 1000}, {1, 2}, {333, 2777}, {2999, 3001},
                                                {-5, 10}, {3000, 9000}, {2000, 1000}};
    for (const auto &[start, end] : cuts) {
        SCOPED_TRACE(testing::Message() << start << "..." << end);
        const AudioSegment want = seg.slice_ms(start, end);
        EXPECT_EQ(floats.slice_ms(QStringLiteral("s"), start, end), want);
        EXPECT_EQ(segments.slice_ms(QStringLiteral("s"), start, end), want);
    }
    // An unknown name gives an empty segment, not an error.
    EXPECT_TRUE(floats.slice_ms(QStringLiteral("none"), 0, 1000).empty());
}

TEST(AudioSegmentTest, SilenceHasFormatAndEightBitSilenceIsMidpoint) {
    const AudioSegment s = AudioSegment::silent(10, 8000, 2, 1);
    // 10 ms at 8 kHz is 80 frames. A zero byte would be the lowest 8-bit level, not silence, which
    // is why the raw byte is checked as well as the decoded peak.
    EXPECT_EQ(s.frame_count(), 80);
    EXPECT_EQ(s.raw_data()[0], 128);
    EXPECT_EQ(s.max_abs(), 0);
    // Only the format is taken from the source. The length is the argument: 5 ms at 48 kHz is 240
    // frames.
    const AudioSegment like = ramp(10, 48000, 2, 4).silence_like(5);
    EXPECT_EQ(like.frame_rate(), 48000);
    EXPECT_EQ(like.channels(), 2);
    EXPECT_EQ(like.sample_width(), 4);
    EXPECT_EQ(like.frame_count(), 240);
    EXPECT_TRUE(AudioSegment::silent(-5).empty());
}

TEST(AudioSegmentTest, PaddingPrependsOrDropsHead) {
    const AudioSegment seg = ramp(100);  // 100 ms at 1 kHz
    struct Case { int64_t ms; int64_t frames; int64_t first_value; };
    // A negative pad cuts the head: -30 removes frames 0 to 29, so the first sample left is 10 *
    // 30 = 300. Cutting more than the length leaves an empty segment, which has no sample to read,
    // hence the guard in the loop.
    const Case cases[] = {{0, 100, 0}, {20, 120, 0}, {-30, 70, 300}, {-500, 0, 0}};
    for (const auto &c : cases) {
        const AudioSegment p = seg.pad_start_ms(c.ms);
        EXPECT_EQ(p.frame_count(), c.frames) << c.ms;
        if (c.frames) {
            EXPECT_EQ(p.sample(0, 0), c.first_value) << c.ms;
        }
    }
    EXPECT_EQ(seg.pad_start_ms(20).sample(20, 0), 0);
    // The ramp's own first sample is 0, like the padding, so frame 21 with its value of 10 is what
    // proves where the audio begins.
    EXPECT_EQ(seg.pad_start_ms(20).sample(21, 0), 10);
    EXPECT_EQ(seg.pad_end_ms(15).frame_count(), 115);
    EXPECT_EQ(seg.pad_end_ms(15).sample(99, 0), 990);
    EXPECT_EQ(seg.pad_end_ms(15).sample(100, 0), 0);
}

TEST(AudioSegmentTest, OverlayAddsClipsAndKeepsBaseLength) {
    const AudioSegment base = constant(100, 30000);
    struct Case { int64_t position_ms; int64_t add; int64_t frame; int64_t expected; };
    // The overlay is 50 frames long. At position 10 it covers frames 10 to 59, and the cases test
    // both sides of each edge. At -20 its first 20 frames are lost and the rest covers 0 to 29. At
    // 95 only five frames fit and the base does not grow. 30000 + 5000 exceeds 16 bits and stops
    // at 32767.
    const Case cases[] = {
        {10, 1000, 9, 30000},   {10, 1000, 10, 31000}, {10, 1000, 59, 31000},
        {10, 1000, 60, 30000},  {0, 5000, 0, 32767},   {-20, 1000, 29, 31000},
        {-20, 1000, 30, 30000}, {95, 1000, 99, 31000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.position_ms << " frame " << c.frame);
        const AudioSegment out = base.overlay(constant(50, c.add), c.position_ms);
        EXPECT_EQ(out.frame_count(), 100);
        EXPECT_EQ(out.sample(c.frame, 0), c.expected);
    }
    EXPECT_EQ(constant(10, -30000).overlay(constant(10, -5000)).sample(9, 0), -32768);
    // A segment of another format is converted to the base's format.
    const AudioSegment stereo = constant(50, 100, 1000, 2, 4);
    const AudioSegment out = constant(100, 0).overlay(stereo);
    EXPECT_TRUE(out.same_format(constant(1, 0)));
    EXPECT_EQ(out.sample(0, 0), 0);  // 100 in 32 bits is below one 16-bit step
    // Overlay starting past the end changes nothing.
    EXPECT_EQ(base.overlay(stereo, 200), base);
}

TEST(AudioSegmentTest, AppendWithCrossfadeOverlapsAndClampsToShorterSide) {
    const AudioSegment a = constant(100, 10000);
    const AudioSegment b = constant(50, 20000);
    struct Case { int64_t crossfade_ms; int64_t frames; };
    // The result has 100 + 50 frames less the overlap. A crossfade of 80 is longer than the second
    // segment, so it is limited to 50 and gives the same 100 frames as the case before it.
    const Case cases[] = {{0, 150}, {10, 140}, {50, 100}, {80, 100}};
    for (const auto &c : cases) {
        const AudioSegment out = a.append(b, c.crossfade_ms);
        EXPECT_EQ(out.frame_count(), c.frames) << c.crossfade_ms;
        EXPECT_EQ(out.sample(0, 0), 10000);
        EXPECT_EQ(out.sample(out.frame_count() - 1, 0), 20000);
    }
    // The overlap covers frames 90 to 99. The middle is only bounded, not pinned, so the shape of
    // the curve may change as long as it stays between the two levels.
    const AudioSegment x = a.append(b, 10);
    // Inside the crossfade: a fades out from unity, b fades in to unity.
    EXPECT_EQ(x.sample(90, 0), 10000);
    EXPECT_EQ(x.sample(99, 0), 20000);
    const double mid = x.sample(95, 0);
    EXPECT_GT(mid, 10000.0);
    EXPECT_LT(mid, 20000.0);
    // Plain append and concatenate agree, also across formats.
    const AudioSegment wide = constant(10, 1 << 20, 1000, 1, 4);
    EXPECT_EQ(a.append(wide), AudioSegment::concatenate({a, wide}));
    // Frame 105 is the sixth frame of the 32-bit segment. Narrowing to the first segment's 16 bits
    // drops the low half, so 2^20 becomes 16.
    EXPECT_EQ(a.append(wide).sample(105, 0), (1 << 20) >> 16);
}

TEST(AudioSegmentTest, FadesRampLinearlyBetweenSilenceAndUnity) {
    const AudioSegment seg = constant(100, 10000);
    // Eleven frames give ten equal steps, so frame 5 has half the gain and frame 10 reaches unity.
    // The fade out mirrors this over frames 89 to 99, with its half at 94.
    const AudioSegment in = seg.fade_in(11);
    EXPECT_EQ(in.sample(0, 0), 0);   // -120 dB of 10000 rounds to 0
    EXPECT_EQ(in.sample(5, 0), 5000);
    EXPECT_EQ(in.sample(10, 0), 10000);
    EXPECT_EQ(in.sample(50, 0), 10000);
    const AudioSegment out = seg.fade_out(11);
    EXPECT_EQ(out.sample(88, 0), 10000);
    EXPECT_EQ(out.sample(89, 0), 10000);
    EXPECT_EQ(out.sample(94, 0), 5000);
    EXPECT_EQ(out.sample(99, 0), 0);
    // A fade longer than the segment covers the whole segment; 0 ms is a no-op.
    EXPECT_EQ(seg.fade_in(1000).sample(0, 0), 0);
    EXPECT_EQ(seg.fade_in(1000).sample(99, 0), 10000);
    EXPECT_EQ(seg.fade_out(0), seg);
    // Fades are applied to every channel of a frame alike.
    const AudioSegment st = constant(100, 10000, 1000, 2).fade_in(11);
    EXPECT_EQ(st.sample(5, 0), st.sample(5, 1));
}

TEST(AudioSegmentTest, GainScalesAndClips) {
    struct Case { double db; int64_t in; int64_t out; };
    // The factor is 10^(dB/20), so 20 dB multiplies by ten. 10000 would become 100000 and clips to
    // 32767, or to -32768 with the sign reversed.
    const Case cases[] = {{0.0, 1234, 1234}, {-20.0, 10000, 1000}, {20.0, 1000, 10000},
                          {20.0, 10000, 32767}, {20.0, -10000, -32768}};
    for (const auto &c : cases)
        EXPECT_EQ(constant(4, c.in).apply_gain(c.db).sample(3, 0), c.out) << c.db << " " << c.in;
}

TEST(AudioSegmentTest, ChannelConversion) {
    const AudioSegment st = make_segment(4, 1000, 2, 2, [](int64_t f, int c) {
        return c == 0 ? 100 * f : -300;
    });
    // Mono is the average: frame 0 gives (0 - 300) / 2 = -150, frame 2 gives (200 - 300) / 2 = -50
    // and frame 3 cancels to 0. Going back to stereo copies that value to both sides and does not
    // restore the originals.
    const AudioSegment mono = st.set_channels(1);
    ASSERT_EQ(mono.channels(), 1);
    EXPECT_EQ(mono.sample(0, 0), -150);
    EXPECT_EQ(mono.sample(3, 0), 0);
    const AudioSegment back = mono.set_channels(2);
    EXPECT_EQ(back.sample(2, 0), back.sample(2, 1));
    EXPECT_EQ(back.sample(2, 1), -50);
    EXPECT_EQ(back.frame_count(), 4);
}

TEST(AudioSegmentTest, OneChannelIsCopiedAsStored) {
    for (int width : {1, 2, 4}) {
        SCOPED_TRACE(width);
        const int64_t lo = width == 1 ? -128 : width == 2 ? -32768 : INT32_MIN;
        auto value = [lo](int64_t f, int c) { return c == 0 ? lo + f : (c == 1 ? -f : 7); };
        // The slice starts at frame 1, so the expected values are shifted by one. Channel 0 sits
        // next to the lowest value of the width, where any scaling or rounding would show.
        const AudioSegment three = make_segment(5, 1000, 3, width, value).slice_frames(1, 5);
        for (int c = 0; c < 3; ++c) {
            const AudioSegment one = three.channel(c);
            EXPECT_EQ(one, make_segment(4, 1000, 1, width,
                                        [&](int64_t f, int) { return value(f + 1, c); }));
        }
        // An index past the last channel yields silence of the same length and format instead of
        // failing.
        EXPECT_EQ(three.channel(3), AudioSegment::silent_frames(4, 1000, 1, width));
    }
}

TEST(AudioSegmentTest, SampleWidthConversion) {
    struct Case { int from; int to; int64_t in; int64_t out; };
    // Widening shifts left by the difference in bits and narrowing shifts right: 1 at width 2
    // becomes 65536 at width 4, and 32767 at width 2 becomes 127 at width 1.
    const Case cases[] = {
        {2, 4, 1, 65536},     {2, 4, -32768, std::numeric_limits<int32_t>::min()},
        {4, 2, 65536, 1},     {4, 2, -1, -1},  // arithmetic shift floors
        {2, 1, 32767, 127},   {1, 2, -128, -32768}, {1, 4, 1, 1 << 24},
    };
    for (const auto &c : cases) {
        const AudioSegment out = constant(2, c.in, 1000, 1, c.from).set_sample_width(c.to);
        EXPECT_EQ(out.sample_width(), c.to);
        EXPECT_EQ(out.sample(1, 0), c.out) << c.from << "->" << c.to << " " << c.in;
    }
    const AudioSegment seg = ramp(50, 1000, 2, 2);
    EXPECT_EQ(seg.set_sample_width(4).set_sample_width(2), seg);
}

TEST(AudioSegmentTest, RateConversionKeepsDurationAndLevel) {
    struct Case { int from; int to; int64_t frames; int64_t expected_frames; };
    // Halving 441 frames gives 220.5, which is expected as 220. The level is read at the middle of
    // the output, away from both ends.
    const Case cases[] = {{44100, 48000, 44100, 48000}, {48000, 44100, 4800, 4410},
                          {44100, 22050, 441, 220}, {8000, 8000, 10, 10}};
    for (const auto &c : cases) {
        const AudioSegment out = constant(c.frames, 5000, c.from, 2).set_frame_rate(c.to);
        EXPECT_EQ(out.frame_rate(), c.to);
        EXPECT_EQ(out.frame_count(), c.expected_frames) << c.from << "->" << c.to;
        EXPECT_EQ(out.sample(out.frame_count() / 2, 1), 5000);
    }
    // A ramp is interpolated, not sample-held.
    const AudioSegment up = ramp(10, 1000, 1).set_frame_rate(2000);
    // Output frame 3 at 2000 Hz is input position 1.5, halfway between 10 and 20. Holding samples
    // would give 10.
    EXPECT_EQ(up.sample(3, 0), 15);
}

TEST(AudioSegmentTest, ConcatenateUsesFirstFormatAndSharesWholeBuffers) {
    const AudioSegment a = ramp(10, 1000, 2);
    const AudioSegment b = ramp(10, 2000, 1);
    // The second segment is 10 frames at 2000 Hz, or 5 ms, and becomes 5 frames at the first one's
    // rate, which makes 15.
    const AudioSegment joined = AudioSegment::concatenate({a, b});
    EXPECT_TRUE(joined.same_format(a));
    EXPECT_EQ(joined.frame_count(), 15);
    EXPECT_EQ(AudioSegment::concatenate({}).frame_count(), 0);
    EXPECT_EQ(a.shared_bytes()->data(), a.raw_data());
    const AudioSegment part = a.slice_frames(2, 4);
    // A whole segment hands out its own buffer, as the pointer check above shows. A part must hand
    // out just its own 8 bytes (2 frames, 2 channels, 2 bytes), or whoever rebuilds a segment from
    // them would get the whole source.
    EXPECT_EQ(part.shared_bytes()->size(), part.byte_size());
    EXPECT_EQ(AudioSegment::from_shared(part.shared_bytes(), 1000, 2, 2), part);
}

TEST(AudioSegmentTest, LayersMixInOnePass) {
    for (int width : {1, 2, 4}) {
        SCOPED_TRACE(width);
        const AudioSegment a = constant(10, 20, 1000, 1, width);
        const AudioSegment b = constant(10, 30, 1000, 1, width);
        // Within 12 frames the first layer covers 0 to 4, the second 3 to 11 and the third 8 to
        // 11, while the fourth starts past the end and adds nothing. The largest sum is 50, below
        // the 8-bit limit of 127, so no step clips and the comparison with stepwise overlays is
        // exact.
        const std::vector<qv::AudioLayer> layers{{a, -5}, {b, 3}, {a, 8}, {b, 50}};
        const AudioSegment mixed = AudioSegment::mix_layers(12, 1000, 1, width, layers);
        EXPECT_EQ(mixed.frame_count(), 12);
        const int64_t expected[] = {20, 20, 20, 20 + 30, 20 + 30, 30, 30, 30, 50, 50, 50, 50};
        for (int f = 0; f < 12; ++f) EXPECT_EQ(mixed.sample(f, 0), expected[f]) << f;
        // The same as overlaying one by one onto silence.
        AudioSegment step = AudioSegment::silent_frames(12, 1000, 1, width);
        for (const auto &l : layers) step = step.overlay_frames(l.audio, l.position_frame);
        EXPECT_EQ(mixed, step);
        EXPECT_EQ(step.overlay_layers({}), step);
    }
}
