#pragma once
// The chain a cue recorded in the user's own voice goes through before it is
// saved, also used for the live preview: trim to the spoken word, low cut,
// a one-dial tone tilt, a one-knob compressor, loudness under a peak ceiling
// and click-guard fades. Pure functions over mono float samples; filters,
// gains and levels compute in double precision.
#include "core/audio/audio_segment.h"
#include "core/util/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qv::cue_dsp {

inline constexpr double LOW_CUT_HZ = 90.0;
inline constexpr double TONE_SHELF_HZ = 2500.0;
inline constexpr double TONE_RANGE_DB = 6.0;
inline constexpr double NORMALIZE_PEAK_DB = -1.0;
inline constexpr double TARGET_RMS_DB = -16.0;
inline constexpr int FADE_IN_MS = 5;
inline constexpr int FADE_OUT_MS = 25;
// RMS of the loudest 10 ms window under which a take holds no speech
// (-50 dBFS): the trim leaves such a take whole and the chain refuses it.
inline constexpr double SPEECH_FLOOR_RMS = 0.0031622776601683794;
// The level stage never lifts a take by more than this: beyond it lies only
// microphone noise.
inline constexpr double MAX_MAKEUP_DB = 40.0;

extern const QString TAKE_TOO_QUIET_MSG;

// (start, end) sample indices of the speech, end exclusive.
std::pair<int64_t, int64_t> trim_bounds(std::span<const float> samples, int rate, double thresh_rel_db = -32.0,
                                        int pad_ms = 50);

// True when no 10 ms window reaches SPEECH_FLOOR_RMS (an empty take is not
// too quiet: there is nothing to lift).
bool too_quiet(std::span<const float> samples, int rate);

// Low cut (90 Hz high-pass) and tone tilt (high shelf at 2.5 kHz, clamped to
// +-6 dB). Not the four-band track EQ.
std::vector<float> apply_eq(std::span<const float> samples, int rate, bool low_cut = true, double tone_db = 0.0);

// amount 0 (off) .. 1; no make-up gain, the level stage follows.
std::vector<float> compress(std::span<const float> samples, int rate, double amount);

// Scales to target_rms_db RMS (lifting by at most MAX_MAKEUP_DB), then down
// to the ceiling when the peak is over it. Silence stays silent.
std::vector<float> finalize(std::span<const float> samples, double target_rms_db = TARGET_RMS_DB,
                            double ceiling_db = NORMALIZE_PEAK_DB);

// The whole chain. A trim is clamped to the take; an empty result is a value.
// A take that holds only microphone noise fails with TAKE_TOO_QUIET_MSG
// instead of being lifted into a cue of hiss.
Result<std::vector<float>> process_cue(std::span<const float> samples, int rate,
                                       std::optional<std::pair<int64_t, int64_t>> trim = std::nullopt,
                                       bool low_cut = true, double tone_db = 0.0, double comp_amount = 0.0);

// Peak to 10^(peak_db/20); empty or silent input unchanged. Not in the chain.
std::vector<float> normalize_peak(std::span<const float> samples, double peak_db = NORMALIZE_PEAK_DB);

// 16-bit mono for encoding: clipped to +-1, times 32767, truncated toward zero.
AudioSegment float_to_seg(std::span<const float> samples, int rate);
// Mono floats (channels averaged) and the rate; 8-bit audio is unsigned,
// read as (value - 128) / 128 as everywhere else.
std::pair<std::vector<float>, int> seg_to_float(const AudioSegment &segment);

} // namespace qv::cue_dsp
