/*
 * Opens output streams on a made-up device list and lets a test drive them by hand. Opening picks
 * a device, runs the scripted failure checks, then copies the current settings into the new
 * stream, so later changes to the backend don't reach it. Once started, a stream runs its stored
 * callback on the thread that pumps it.
 */
#include "fakes/fake_audio_backend.h"

namespace qv::test {

FakeAudioBackend::FakeAudioBackend() {
    devices = {
        {0, QStringLiteral("Fake Output"), QStringLiteral("Fake"), 2, 0.01},
        {1, QStringLiteral("Fake Interface"), QStringLiteral("Fake"), 8, 0.005},
        {2, QStringLiteral("Fake Mic"), QStringLiteral("Fake"), 0, 0.01},
    };
}

DeviceList FakeAudioBackend::output_devices() { return {devices, list_error}; }

std::optional<int> FakeAudioBackend::default_output_device() { return default_device; }

Result<AudioDeviceInfo> FakeAudioBackend::device_info(int index) {
    for (const auto &d : devices)
        if (d.index == index) return d;
    return fail(QStringLiteral("Invalid device"));
}

Result<std::shared_ptr<IAudioOutputStream>> FakeAudioBackend::open_output(const OutputStreamConfig &config,
                                                                          AudioCallback callback) {
    ++open_attempts;
    // A device named in the config wins over the default; with neither set, the open fails before
    // any lookup.
    const std::optional<int> device = config.device ? config.device : default_device;
    if (!device) return fail(QStringLiteral("no default output device"));
    Result<AudioDeviceInfo> info = device_info(*device);
    if (!info) return info.failure();
    if (fail_open.count(*device)) return fail(QStringLiteral("Device unavailable"));
    auto s = std::make_shared<Stream>();
    s->config = config;
    s->device = *device;
    s->name = info->name;
    s->latency = latency;
    s->fail_start = fail_start.count(*device) > 0;
    s->callback = std::move(callback);
    // Reached only after the checks pass, so a failed open raises open_attempts but leaves opened
    // and last_ unchanged.
    opened.push_back(config);
    last_ = s;
    return std::shared_ptr<IAudioOutputStream>(s);
}

Status FakeAudioBackend::Stream::start() {
    ++starts;
    if (fail_start) return fail(QStringLiteral("Unanticipated host error"));
    running = true;
    return {};
}

Status FakeAudioBackend::Stream::stop() {
    ++stops;
    running = false;
    return {};
}

std::vector<float> FakeAudioBackend::Stream::pump(int frames, unsigned status_flags) {
    // Sized for interleaved samples: 256 frames of 2 channels give 512 floats. Zero-filled, so
    // pumping a stopped stream returns silence.
    std::vector<float> out(static_cast<size_t>(frames) * config.channels, 0.0f);
    if (running) callback(out.data(), frames, status_flags);
    return out;
}

} // namespace qv::test
