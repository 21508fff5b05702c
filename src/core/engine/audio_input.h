#pragma once
// The sound card's inputs: device lists and one float32 capture stream with a
// fixed block size. The real implementation is PortAudio (portaudio_input.h);
// tests use a fake that pumps blocks by hand.
#include "core/util/result.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

struct InputDeviceInfo {
    int index = -1;
    QString name;
    QString host_api;
    int max_input_channels = 0;
};

struct InputDeviceList {
    std::vector<InputDeviceInfo> devices;  // every device, in device order
    QString error;                         // set when listing stopped early
};

// Called on the device's thread with an interleaved block of `frames` frames
// of `channels` channels. Must not allocate, block, log or throw.
using InputCallback = std::function<void(const float *in, int frames, int channels, unsigned status_flags)>;

struct InputStreamConfig {
    std::optional<int> device;  // absent: the system default input
    int sample_rate = 44100;
    int channels = 1;
    int frames_per_block = 512;  // no block is ever longer
};

class IAudioInputStream {
public:
    virtual ~IAudioInputStream() = default;
    virtual Status start() = 0;
    // Stops and closes; the callback is not called afterwards. Closing a
    // closed stream does nothing.
    virtual Status close() = 0;
    virtual QString device_name() const = 0;
};

class IAudioInputBackend {
public:
    virtual ~IAudioInputBackend() = default;
    virtual InputDeviceList input_devices() = 0;
    // The system default input device, absent when there is none or it
    // cannot be told.
    virtual std::optional<int> default_input_device() = 0;
    // An open, stopped stream; fails with the device's error text.
    virtual Result<std::shared_ptr<IAudioInputStream>> open_input(const InputStreamConfig &config,
                                                                  InputCallback callback) = 0;
};

} // namespace qv
