/*
 * Changes the length and pitch of interleaved audio, through a native module when one loads and
 * through WSOLA otherwise. The module is looked up once per process, on first use, so providers
 * have to be registered before anything asks for it. A native failure is logged and falls through
 * to the built-in path, where pitch is made by stretching further than asked and resampling back
 * to the target length.
 */
#include "core/timing/time_stretch.h"

#include "core/model/warp_marker.h"
#include "core/timing/native_stretch.h"
#include "core/timing/wsola.h"
#include "core/util/rounding.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcStretch, "time_stretch")

namespace qv {

namespace {

constexpr double kUnityEps = 1e-6;

// State shared by the functions below, guarded by the mutex. Once resolved is true it stays true,
// and a null module then means that WSOLA is used.
struct NativeBackend {
    std::mutex mutex;
    bool resolved = false;
    std::vector<NativeStretchProvider> providers;
    std::shared_ptr<NativeStretchModule> module;
};

NativeBackend &native_backend() {
    // Built on first call, so a provider can be registered from another file's static initialiser
    // whatever the initialisation order.
    static NativeBackend backend;
    return backend;
}

} // namespace

void register_native_stretch_provider(NativeStretchProvider provider) {
    auto &b = native_backend();
    std::lock_guard lock(b.mutex);
    // A provider that arrives after the lookup is dropped, as is an empty one.
    if (!b.resolved && provider) b.providers.push_back(std::move(provider));
}

std::shared_ptr<NativeStretchModule> native_stretch_module() {
    auto &b = native_backend();
    std::lock_guard lock(b.mutex);
    if (!b.resolved) {
        // Set before the search so that a search that finds nothing is not repeated. The providers
        // run with the mutex held, so they must not call back into these functions.
        b.resolved = true;
        for (const auto &provider : b.providers) {
            std::shared_ptr<NativeStretchModule> m;
            try {
                m = provider();
            } catch (...) {
                m = nullptr;  // a module that cannot be loaded is not an error
            }
            if (m) {
                b.module = std::move(m);
                qCInfo(lcStretch, "Warp engine: using native Signalsmith stretch backend.");
                break;
            }
        }
        b.providers.clear();
    }
    // The caller gets its own shared reference, which keeps the module alive during a stretch even
    // if another thread replaces it meanwhile.
    return b.module;
}

// Ends the lookup by hand: registered providers are discarded, and a null module selects WSOLA.
void set_native_stretch_module(std::shared_ptr<NativeStretchModule> module) {
    auto &b = native_backend();
    std::lock_guard lock(b.mutex);
    b.resolved = true;
    b.providers.clear();
    b.module = std::move(module);
}

std::string backend_name() { return native_stretch_module() ? "signalsmith-native" : "wsola"; }

std::vector<float> resample_to_length(std::span<const float> samples, int channels, double factor,
                                      int64_t length) {
    const int64_t out_frames = std::max<int64_t>(1, length);
    if (channels < 1) return {};
    const int64_t n = static_cast<int64_t>(samples.size()) / channels;
    std::vector<float> out(static_cast<size_t>(out_frames * channels), 0.0f);
    if (n == 0) return out;
    const double step = 1.0 / std::max(factor, 1e-9);
    const double last = static_cast<double>(n - 1);
    for (int64_t i = 0; i < out_frames; ++i) {
        // Positions past the input's end hold the last frame. Position 2.25 mixes three quarters
        // of frame 2 with a quarter of frame 3.
        const double pos = std::clamp(static_cast<double>(i) * step, 0.0, last);
        const auto lo = static_cast<int64_t>(std::floor(pos));
        const int64_t hi = std::min(lo + 1, n - 1);
        const auto frac = static_cast<float>(pos - static_cast<double>(lo));
        const float *a = samples.data() + lo * channels;
        const float *b = samples.data() + hi * channels;
        float *o = out.data() + i * channels;
        for (int c = 0; c < channels; ++c) o[c] = a[c] * (1.0f - frac) + b[c] * frac;
    }
    return out;
}

std::vector<float> stretch_offline(std::span<const float> samples, int channels, double ratio,
                                   int sample_rate, bool transient, double semitones) {
    if (channels < 1 || samples.size() < static_cast<size_t>(channels))
        return {samples.begin(), samples.end()};
    const auto frames = static_cast<int64_t>(samples.size()) / channels;
    // Samples after the last complete frame are left out of the stretch.
    const auto whole = samples.first(static_cast<size_t>(frames * channels));

    if (!std::isfinite(semitones)) semitones = 0.0;
    semitones = std::clamp(semitones, MIN_SEMITONES, MAX_SEMITONES);
    // A non-finite ratio has no length to aim at: treat it as unwarped.
    if (!std::isfinite(ratio)) ratio = 1.0;
    // Tested before any backend is chosen, so unchanged audio comes back sample for sample.
    if (std::abs(ratio - 1.0) < kUnityEps && std::abs(semitones) < kUnityEps)
        return {whole.begin(), whole.end()};
    ratio = std::clamp(ratio, MIN_RATIO, MAX_RATIO);

    // Frequency factor of the pitch shift: 12 semitones give 2, -12 give 0.5.
    const double f = std::pow(2.0, semitones / 12.0);
    const int64_t target = round_half_even_i64(static_cast<double>(frames) * ratio);

    if (auto native = native_stretch_module()) {
        try {
            NativeStretchResult r =
                native->stretch(whole, channels, ratio, sample_rate, transient, semitones);
            if (r.status == NativeStretchResult::Status::ArgumentsRejected) {
                // A module that rejects the semitones argument is asked for a plain stretch by
                // ratio * f, and the pitch is then made by resampling as in the fallback. If this
                // call fails too, r holds its error for the warning below.
                r = native->stretch(whole, channels, ratio * f, sample_rate, transient);
                if (r.status == NativeStretchResult::Status::Ok)
                    return resample_to_length(r.samples, channels, 1.0 / f, target);
            } else if (r.status == NativeStretchResult::Status::Ok) {
                return std::move(r.samples);
            }
            qCWarning(lcStretch, "Native stretch failed (%s); using the built-in stretcher instead.",
                      r.error.c_str());
        } catch (const std::exception &e) {
            qCWarning(lcStretch, "Native stretch failed (%s); using the built-in stretcher instead.",
                      e.what());
        } catch (...) {
            qCWarning(lcStretch,
                      "Native stretch failed (unknown error); using the built-in stretcher instead.");
        }
    }

    if (std::abs(semitones) < kUnityEps) return wsola_stretch(whole, channels, ratio);

    // Stretch by ratio * f, then play it back f times faster: the pitch rises
    // by the semitones and the length ends at frames * ratio.
    const double stretch = ratio * f;
    // The two factors can cancel: ratio 0.5 at +12 semitones gives 1, and resampling alone does
    // the job.
    const std::vector<float> longer = std::abs(stretch - 1.0) < kUnityEps
                                          ? std::vector<float>(whole.begin(), whole.end())
                                          : wsola_stretch(whole, channels, stretch);
    // Passing target fixes the length whatever rounding the longer buffer had. For 44100 frames at
    // ratio 1 and +12 semitones, 88200 frames are read two at a time into 44100.
    return resample_to_length(longer, channels, 1.0 / f, target);
}

} // namespace qv
