/*
 * Opens capture streams on a made-up device list and feeds them samples the test supplies. Opening
 * resolves the device, checks it against the scripted failures and its input count, then copies
 * the settings into a stream. That stream delivers blocks only between a successful start and
 * close.
 */
#include "fakes/fake_audio_input.h"

namespace qv::test {

FakeAudioInput::FakeAudioInput() {
    devices = {
        {0, QStringLiteral("Fake Output"), QStringLiteral("Fake"), 0},
        {1, QStringLiteral("Fake Interface"), QStringLiteral("Fake"), 4},
        {2, QStringLiteral("Fake Mic"), QStringLiteral("Fake"), 1},
    };
}

InputDeviceList FakeAudioInput::input_devices() { return {devices, list_error}; }

std::optional<int> FakeAudioInput::default_input_device() { return default_device; }

Result<std::shared_ptr<IAudioInputStream>> FakeAudioInput::open_input(const InputStreamConfig &config,
                                                                      InputCallback callback) {
    const std::optional<int> device = config.device ? config.device : default_device;
    if (!device) return fail(QStringLiteral("no default input device"));
    const InputDeviceInfo *info = nullptr;
    // There is no break, so if two entries share an index the last one is used.
    for (const InputDeviceInfo &d : devices)
        if (d.index == *device) info = &d;
    if (!info) return fail(QStringLiteral("Invalid device"));
    if (fail_open.count(*device)) return fail(QStringLiteral("Device unavailable"));
    // On the default list, asking for 2 channels on device 2 fails because it has 1 input.
    if (config.channels > info->max_input_channels) return fail(QStringLiteral("Invalid number of channels"));
    auto s = std::make_shared<Stream>();
    s->config = config;
    s->device = *device;
    s->name = info->name;
    s->fail_start = fail_start.count(*device) > 0;
    s->fail_close = fail_close;
    s->callback = std::move(callback);
    opened.push_back(config);
    last_ = s;
    return std::shared_ptr<IAudioInputStream>(s);
}

Status FakeAudioInput::Stream::start() {
    if (fail_start) return fail(QStringLiteral("Unanticipated host error"));
    running = true;
    return {};
}

Status FakeAudioInput::Stream::close() {
    // The state changes before the scripted error is returned, so even a failing close stops
    // further pumping.
    running = false;
    closed = true;
    if (fail_close) return fail(QStringLiteral("Stream is busy"));
    return {};
}

void FakeAudioInput::Stream::pump(int frames, const std::function<float(int, int)> &value, int channels) {
    if (!running) return;
    // A positive count is used as given, even if it differs from the config, so a test can deliver
    // blocks of another width.
    if (channels <= 0) channels = config.channels;
    std::vector<float> block(size_t(frames) * size_t(channels));
    // Samples are interleaved: with 2 channels, frame 3 channel 1 lands at index 7.
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) block[size_t(f) * channels + c] = value(f, c);
    // The block is freed when pump returns, so the callback must copy any samples it wants to
    // keep.
    callback(block.data(), frames, channels, 0);
}

void FakeAudioInput::Stream::pump_level(int frames, float level, int channels) {
    pump(frames, [level](int, int) { return level; }, channels);
}

} // namespace qv::test
