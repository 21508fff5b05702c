#pragma once
// The four-band track EQ (LO, LM, HM, HI): band table, export entries of
// the device's equaliser, and the offline filter used by the preview and by
// exports that bake the EQ in.
#include "core/audio/float_audio.h"
#include "core/util/json.h"

#include <array>
#include <optional>
#include <vector>

namespace qv {

enum class EqBandKind { LowShelf, Peaking, HighShelf };

struct EqBand {
    const char *label;
    EqBandKind kind;
    double frequency_hz;
    double bandwidth;  // octaves for peaking bands; shelves use slope 1
    int device_type;   // 1 low shelf, 0 peaking, 2 high shelf
};

inline constexpr int NUM_BANDS = 4;
inline constexpr std::array<EqBand, NUM_BANDS> EQ_BANDS{{
    {"LO", EqBandKind::LowShelf, 100.0, 1.0, 1},
    {"LM", EqBandKind::Peaking, 500.0, 1.0, 0},
    {"HM", EqBandKind::Peaking, 2000.0, 2.0, 0},
    {"HI", EqBandKind::HighShelf, 10000.0, 1.0, 2},
}};
inline constexpr double GAIN_MIN_DB = -12.0;
inline constexpr double GAIN_MAX_DB = 12.0;
inline constexpr int EQ_KERNEL_TAPS = 8192;
inline constexpr int EQ_BLOCK_FRAMES = 16384;

using EqGains = std::vector<double>;

EqGains default_gains();
// Absent, empty, or every gain within 1e-6 dB of 0.
bool is_flat(const std::optional<EqGains> &gains);

// Normalised biquad coefficients (a0 = 1).
struct BiquadCoeffs {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// RBJ cookbook design.
BiquadCoeffs design_biquad(double frequency_hz, double gain_db, double bandwidth,
                           EqBandKind kind, double sample_rate);
// Direct form II transposed from a zero state.
std::vector<double> biquad_filter(const BiquadCoeffs &c, const std::vector<double> &samples);
std::vector<float> biquad_filter(const BiquadCoeffs &c, const std::vector<float> &samples);

// The cascade's impulse response truncated to EQ_KERNEL_TAPS; empty when no
// band is active.
std::vector<float> eq_kernel(const std::optional<EqGains> &gains, double sample_rate);

// Filters every channel with the EQ kernel (overlap-add FFT convolution in
// blocks, so memory stays bounded by one block plus the kernel plus the
// output). Flat gains, an absent or empty buffer return the very same
// buffer. Gains are not clamped.
SharedFloatAudio apply_eq(const SharedFloatAudio &buffer, const std::optional<EqGains> &gains,
                          double sample_rate);

// The device's "equalizer.bands" entries, one per band in table order
// (absent or empty gains count as flat; gains are written as given).
std::vector<ojson> eq_bands_for_export(const std::optional<EqGains> &gains);

} // namespace qv
