#pragma once
// In-memory sound card: a configurable device list and output streams whose
// callback the test pumps block by block (no device thread, no clock).
#include "core/engine/audio_backend.h"

#include <map>
#include <set>
#include <vector>

namespace qv::test {

class FakeAudioBackend : public IAudioBackend {
public:
    struct Stream;

    // Two output devices by default: 0 "Fake Output" (default) and
    // 1 "Fake Interface"; 2 "Fake Mic" has no outputs.
    FakeAudioBackend();

    DeviceList output_devices() override;
    std::optional<int> default_output_device() override;
    Result<AudioDeviceInfo> device_info(int index) override;
    Result<std::shared_ptr<IAudioOutputStream>> open_output(const OutputStreamConfig &config,
                                                            AudioCallback callback) override;

    // ---- set-up ----
    std::vector<AudioDeviceInfo> devices;
    std::optional<int> default_device = 0;
    QString list_error;               // the listing stops with this error after the devices
    std::set<int> fail_open;          // opening these devices fails
    std::set<int> fail_start;         // starting streams on these devices fails
    double latency = 0.0;             // reported output latency, seconds

    // ---- inspection ----
    // The most recently opened stream that is still alive, or nullptr.
    std::shared_ptr<Stream> stream() const { return last_.lock(); }
    std::vector<OutputStreamConfig> opened;  // every successful open, in order
    int open_attempts = 0;

    struct Stream : IAudioOutputStream {
        OutputStreamConfig config;
        int device = -1;
        QString name;
        double latency = 0.0;
        bool fail_start = false;
        bool running = false;
        int starts = 0, stops = 0;
        AudioCallback callback;

        Status start() override;
        Status stop() override;
        double output_latency() const override { return latency; }
        QString device_name() const override { return name; }
        // Runs the callback once for `frames` frames (only while running);
        // returns the block it filled.
        std::vector<float> pump(int frames, unsigned status_flags = 0);
    };

private:
    std::weak_ptr<Stream> last_;
};

} // namespace qv::test
