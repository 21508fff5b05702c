#pragma once
// In-memory sound card inputs: a configurable device list and capture
// streams whose callback the test pumps block by block (no device thread).
#include "core/engine/audio_input.h"

#include <set>
#include <vector>

namespace qv::test {

class FakeAudioInput : public IAudioInputBackend {
public:
    struct Stream;

    // By default: 0 "Fake Output" (no inputs), 1 "Fake Interface" (4 inputs),
    // 2 "Fake Mic" (1 input, the default input).
    FakeAudioInput();

    InputDeviceList input_devices() override;
    std::optional<int> default_input_device() override;
    Result<std::shared_ptr<IAudioInputStream>> open_input(const InputStreamConfig &config,
                                                          InputCallback callback) override;

    // ---- set-up ----
    std::vector<InputDeviceInfo> devices;
    std::optional<int> default_device = 2;
    QString list_error;        // the listing stops with this error after the devices
    std::set<int> fail_open;   // opening these devices fails
    std::set<int> fail_start;  // starting streams on these devices fails
    bool fail_close = false;   // closing streams reports an error

    // ---- inspection ----
    // The most recently opened stream that is still alive, or nullptr.
    std::shared_ptr<Stream> stream() const { return last_.lock(); }
    std::vector<InputStreamConfig> opened;  // every successful open, in order

    struct Stream : IAudioInputStream {
        InputStreamConfig config;
        int device = -1;
        QString name;
        bool fail_start = false;
        bool fail_close = false;
        bool running = false;
        bool closed = false;
        InputCallback callback;

        Status start() override;
        Status close() override;
        QString device_name() const override { return name; }
        // Runs the callback with `frames` frames of `channels` channels
        // (default: the stream's), channel c of frame f holding value(f, c);
        // only while running.
        void pump(int frames, const std::function<float(int frame, int channel)> &value, int channels = 0);
        // `frames` frames of a constant on every channel.
        void pump_level(int frames, float level, int channels = 0);
    };

private:
    std::weak_ptr<Stream> last_;
};

} // namespace qv::test
