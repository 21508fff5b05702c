#pragma once
// The sound card as the playback engines see it: device lists and one
// float32 output stream with a fixed block size. The real implementation is
// PortAudio (portaudio_backend.h); tests use a fake that pumps blocks by hand.
#include "core/util/result.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

struct AudioDeviceInfo {
    int index = -1;
    QString name;
    QString host_api;
    int max_output_channels = 0;
    double default_low_output_latency = 0.0;  // seconds
};

// What the device reports with a block (any combination).
enum CallbackStatusFlag : unsigned {
    STATUS_INPUT_UNDERFLOW = 1u << 0,
    STATUS_INPUT_OVERFLOW = 1u << 1,
    STATUS_OUTPUT_UNDERFLOW = 1u << 2,
    STATUS_OUTPUT_OVERFLOW = 1u << 3,
    STATUS_PRIMING_OUTPUT = 1u << 4,
};

// The flags as readable text, e.g. "output underflow"; "" for none.
QString callback_status_text(unsigned flags);

// Called on the device's thread with an interleaved block to fill
// completely. Must not allocate, block, log or throw.
using AudioCallback = std::function<void(float *out, int frames, unsigned status_flags)>;

struct OutputStreamConfig {
    std::optional<int> device;  // absent: the system default output
    int sample_rate = 44100;
    int channels = 2;
    int frames_per_block = 1024;
};

class IAudioOutputStream {
public:
    virtual ~IAudioOutputStream() = default;
    virtual Status start() = 0;
    // Returns once the pending blocks have played; the callback is not
    // called afterwards until start().
    virtual Status stop() = 0;
    // Seconds, as the device reports it.
    virtual double output_latency() const = 0;
    virtual QString device_name() const = 0;
};

struct DeviceList {
    std::vector<AudioDeviceInfo> devices;  // in device order
    QString error;                         // set when listing stopped early
};

class IAudioBackend {
public:
    virtual ~IAudioBackend() = default;
    virtual DeviceList output_devices() = 0;
    // The system default output device, absent when there is none.
    virtual std::optional<int> default_output_device() = 0;
    // Fails when the index names no device.
    virtual Result<AudioDeviceInfo> device_info(int index) = 0;
    // An open, stopped stream; fails with the device's error text.
    virtual Result<std::shared_ptr<IAudioOutputStream>> open_output(const OutputStreamConfig &config,
                                                                    AudioCallback callback) = 0;
};

} // namespace qv
