#pragma once
// Seam for an optional native stretcher module. None ships with the program;
// a build or a host that has one registers a provider, and the time-stretch
// backend then prefers it over the built-in WSOLA stretcher.
#include "core/timing/stretcher.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv {

struct NativeStretchResult {
    enum class Status {
        Ok,
        ArgumentsRejected,  // the module does not take this call's arguments (older, no pitch)
        Failed,
    };
    Status status = Status::Failed;
    std::vector<float> samples;  // interleaved, same channel count as the input
    std::string error;
};

class NativeStretchModule {
public:
    virtual ~NativeStretchModule() = default;
    // Ratio and semitones arrive already clamped.
    virtual NativeStretchResult stretch(std::span<const float> samples, int channels, double ratio,
                                        int sample_rate, bool transient, double semitones) = 0;
    // Form of older modules without pitch.
    virtual NativeStretchResult stretch(std::span<const float> samples, int channels, double ratio,
                                        int sample_rate, bool transient) = 0;
    // nullptr when the module has no streaming stretcher.
    virtual std::unique_ptr<Stretcher> create_streaming(int channels, int sample_rate,
                                                        bool transient) {
        (void)channels;
        (void)sample_rate;
        (void)transient;
        return nullptr;
    }
};

// Returns the module or nullptr; must not throw.
using NativeStretchProvider = std::function<std::shared_ptr<NativeStretchModule>()>;

// Providers are tried in registration order (the program's own components
// first, then separately installed modules) the first time the backend is
// needed. Registering after that point has no effect.
void register_native_stretch_provider(NativeStretchProvider provider);

// The process-wide native module, resolved once; nullptr when none loaded.
std::shared_ptr<NativeStretchModule> native_stretch_module();

// Replaces the process-wide module (nullptr = built-in stretcher only).
void set_native_stretch_module(std::shared_ptr<NativeStretchModule> module);

} // namespace qv
