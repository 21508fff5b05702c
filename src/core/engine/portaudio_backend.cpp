/*
 * Plays sound through PortAudio output streams and answers questions about output devices. The
 * backend and its streams share one session, so PortAudio stays initialised for a stream that
 * outlives the backend. open_output picks the device and returns a stream that is open but not
 * running; after start, PortAudio calls on_block for each block, which runs the caller's callback.
 * Control calls hold the session's mutex, but on_block takes no lock itself.
 */
#include "core/engine/portaudio_backend.h"

#include "core/engine/portaudio_session.h"

namespace qv {

namespace {

unsigned translate(PaStreamCallbackFlags f) {
    unsigned out = 0;
    if (f & paInputUnderflow) out |= STATUS_INPUT_UNDERFLOW;
    if (f & paInputOverflow) out |= STATUS_INPUT_OVERFLOW;
    if (f & paOutputUnderflow) out |= STATUS_OUTPUT_UNDERFLOW;
    if (f & paOutputOverflow) out |= STATUS_OUTPUT_OVERFLOW;
    if (f & paPrimingOutput) out |= STATUS_PRIMING_OUTPUT;
    return out;
}

// Call with the session's mutex held, as both callers do. The names are copied into QStrings, so
// the result does not depend on PortAudio's device table.
AudioDeviceInfo info_of(int index, const PaDeviceInfo *d) {
    AudioDeviceInfo info;
    info.index = index;
    info.name = pa_device_name(*d);
    info.host_api = pa_host_api_name(*d);
    info.max_output_channels = d->maxOutputChannels;
    info.default_low_output_latency = d->defaultLowOutputLatency;
    return info;
}

class PaOutputStream final : public IAudioOutputStream {
public:
    PaOutputStream(std::shared_ptr<PaSession> session, AudioCallback callback, int channels)
        : session_(std::move(session)), callback_(std::move(callback)), channels_(channels) {}

    ~PaOutputStream() override {
        if (!stream_) return;
        std::lock_guard lock(session_->mutex);
        // Abort drops queued audio and waits for a running callback, so none can touch this object
        // afterwards. session_ is destroyed after this body, which keeps PortAudio initialised
        // until the stream is closed.
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
    }

    Status open(int device, const PaDeviceInfo *d, int rate, int frames) {
        PaStreamParameters out{};
        out.device = device;
        out.channelCount = channels_;
        out.sampleFormat = paFloat32;
        out.suggestedLatency = d->defaultLowOutputLatency;
        std::lock_guard lock(session_->mutex);
        const PaError e = Pa_OpenStream(&stream_, nullptr, &out, rate,
                                        static_cast<unsigned long>(frames), paNoFlag,
                                        &PaOutputStream::on_block, this);
        if (e != paNoError) {
            // Null tells the destructor that there is nothing to close.
            stream_ = nullptr;
            return fail(pa_text(e));
        }
        name_ = pa_device_name(*d);
        // The latency PortAudio reports may differ from the one suggested above; without stream
        // info it stays 0.
        if (const PaStreamInfo *si = Pa_GetStreamInfo(stream_)) latency_ = si->outputLatency;
        return {};
    }

    Status start() override {
        std::lock_guard lock(session_->mutex);
        const PaError e = Pa_StartStream(stream_);
        if (e != paNoError) return fail(pa_text(e));
        return {};
    }

    Status stop() override {
        std::lock_guard lock(session_->mutex);
        // Stopping twice succeeds. Only 1 means stopped: 0 is running and a negative value is an
        // error, and both go on to Pa_StopStream, which lets queued audio play out.
        if (Pa_IsStreamStopped(stream_) == 1) return {};
        const PaError e = Pa_StopStream(stream_);
        if (e != paNoError) return fail(pa_text(e));
        return {};
    }

    double output_latency() const override { return latency_; }
    QString device_name() const override { return name_; }

private:
    static int on_block(const void *, void *output, unsigned long frames,
                        const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags flags, void *user) {
        auto *self = static_cast<PaOutputStream *>(user);
        auto *out = static_cast<float *>(output);
        try {
            // The callback must fill frames times channels interleaved floats: 256 stereo frames
            // are 512 values.
            self->callback_(out, static_cast<int>(frames), translate(flags));
        } catch (...) {
            // Nothing may unwind into PortAudio: play silence for this block.
            std::fill_n(out, frames * static_cast<unsigned long>(self->channels_), 0.0f);
        }
        // A callback that throws does not end the stream; it is called again for the next block.
        return paContinue;
    }

    std::shared_ptr<PaSession> session_;
    AudioCallback callback_;
    int channels_;
    PaStream *stream_ = nullptr;
    QString name_;
    double latency_ = 0.0;
};

} // namespace

PortAudioBackend::PortAudioBackend() : session_(std::make_shared<PaSession>()) {}

PortAudioBackend::~PortAudioBackend() = default;

DeviceList PortAudioBackend::output_devices() {
    return pa_list_devices<DeviceList>(*session_, [](int i, const PaDeviceInfo &d) { return info_of(i, &d); });
}

std::optional<int> PortAudioBackend::default_output_device() {
    return pa_default_device(*session_, &Pa_GetDefaultOutputDevice);
}

Result<AudioDeviceInfo> PortAudioBackend::device_info(int index) {
    if (session_->init != paNoError) return fail(pa_text(session_->init));
    std::lock_guard lock(session_->mutex);
    // A negative count, PortAudio's way to report an error, also fails here, since no index of 0
    // or more lies below it.
    if (index < 0 || index >= Pa_GetDeviceCount()) return fail(pa_text(paInvalidDevice));
    const PaDeviceInfo *d = Pa_GetDeviceInfo(index);
    if (!d) return fail(pa_text(paInvalidDevice));
    return info_of(index, d);
}

Result<std::shared_ptr<IAudioOutputStream>>
PortAudioBackend::open_output(const OutputStreamConfig &config, AudioCallback callback) {
    Result<PaDevice> device = pa_stream_device(*session_, config.device, &Pa_GetDefaultOutputDevice,
                                               QStringLiteral("no default output device"));
    if (!device) return device.failure();
    auto stream = std::make_shared<PaOutputStream>(session_, std::move(callback), config.channels);
    if (Status s = stream->open(device->index, device->info, config.sample_rate, config.frames_per_block); !s)
        return s.failure();
    return std::shared_ptr<IAudioOutputStream>(std::move(stream));
}

} // namespace qv
