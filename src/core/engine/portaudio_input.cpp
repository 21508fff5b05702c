/*
 * Records through PortAudio input streams and lists input devices. open_input resolves the device,
 * then opens a stream that delivers nothing until start; after that on_block hands captured blocks
 * to the caller's callback on PortAudio's thread. After close, start fails; the destructor closes
 * a stream left open. Backend and streams share one session, so PortAudio stays initialised while
 * either lives, and stream_ is read and changed under that session's mutex.
 */
#include "core/engine/portaudio_input.h"

#include "core/engine/audio_backend.h"
#include "core/engine/portaudio_session.h"

namespace qv {

namespace {

unsigned translate_input_flags(PaStreamCallbackFlags f) {
    unsigned out = 0;
    if (f & paInputUnderflow) out |= STATUS_INPUT_UNDERFLOW;
    if (f & paInputOverflow) out |= STATUS_INPUT_OVERFLOW;
    return out;
}

class PaInputStream final : public IAudioInputStream {
public:
    PaInputStream(std::shared_ptr<PaSession> session, InputCallback callback, int channels)
        : session_(std::move(session)), callback_(std::move(callback)), channels_(channels) {}

    // A destructor cannot return the Status, so a caller that wants to know of a failure must call
    // close first.
    ~PaInputStream() override { (void)close(); }

    Status open(int device, const PaDeviceInfo *d, int rate, int frames) {
        PaStreamParameters in{};
        in.device = device;
        in.channelCount = channels_;
        // Without paNonInterleaved the samples come interleaved in one buffer, which on_block
        // relies on when it casts input to a single float pointer.
        in.sampleFormat = paFloat32;
        in.suggestedLatency = d->defaultLowInputLatency;
        std::lock_guard lock(session_->mutex);
        const PaError e = Pa_OpenStream(&stream_, &in, nullptr, rate, static_cast<unsigned long>(frames),
                                        paNoFlag, &PaInputStream::on_block, this);
        if (e != paNoError) {
            stream_ = nullptr;
            return fail(pa_text(e));
        }
        name_ = pa_device_name(*d);
        return {};
    }

    Status start() override {
        std::lock_guard lock(session_->mutex);
        // stream_ is null after close, and this check under the lock keeps a null stream from
        // reaching Pa_StartStream.
        if (!stream_) return fail(QStringLiteral("the stream is closed"));
        const PaError e = Pa_StartStream(stream_);
        if (e != paNoError) return fail(pa_text(e));
        return {};
    }

    // A second call finds stream_ null and succeeds. The lock is held while a running callback is
    // waited for, so the callback must not call start or close on this stream, or anything else
    // that takes the session's mutex.
    Status close() override {
        std::lock_guard lock(session_->mutex);
        if (!stream_) return {};
        // Abort returns once a running callback has finished; the stream is
        // closed even when aborting fails.
        const PaError stopped = Pa_IsStreamStopped(stream_) == 1 ? paNoError : Pa_AbortStream(stream_);
        const PaError closed = Pa_CloseStream(stream_);
        // Cleared before the errors are returned, so the destructor does not close the same stream
        // again after a failure.
        stream_ = nullptr;
        // When both steps fail, the abort error is the one reported.
        if (stopped != paNoError) return fail(pa_text(stopped));
        if (closed != paNoError) return fail(pa_text(closed));
        return {};
    }

    QString device_name() const override { return name_; }

private:
    static int on_block(const void *input, void *, unsigned long frames, const PaStreamCallbackTimeInfo *,
                        PaStreamCallbackFlags flags, void *user) noexcept {
        auto *self = static_cast<PaInputStream *>(user);
        // Without a buffer there is nothing to deliver: the callback is skipped and this block's
        // flags are not passed on.
        if (!input) return paContinue;
        try {
            self->callback_(static_cast<const float *>(input), static_cast<int>(frames), self->channels_,
                            translate_input_flags(flags));
        } catch (...) {
            // Nothing may unwind into PortAudio; the block is lost, the stream runs on.
        }
        return paContinue;
    }

    std::shared_ptr<PaSession> session_;
    InputCallback callback_;
    int channels_;
    PaStream *stream_ = nullptr;
    QString name_;
};

} // namespace

PortAudioInputBackend::PortAudioInputBackend() : session_(std::make_shared<PaSession>()) {}

PortAudioInputBackend::~PortAudioInputBackend() = default;

InputDeviceList PortAudioInputBackend::input_devices() {
    return pa_list_devices<InputDeviceList>(*session_, [](int i, const PaDeviceInfo &d) {
        InputDeviceInfo info;
        info.index = i;
        info.name = pa_device_name(d);
        info.host_api = pa_host_api_name(d);
        info.max_input_channels = d.maxInputChannels;
        return info;
    });
}

std::optional<int> PortAudioInputBackend::default_input_device() {
    return pa_default_device(*session_, &Pa_GetDefaultInputDevice);
}

Result<std::shared_ptr<IAudioInputStream>> PortAudioInputBackend::open_input(const InputStreamConfig &config,
                                                                            InputCallback callback) {
    Result<PaDevice> device = pa_stream_device(*session_, config.device, &Pa_GetDefaultInputDevice,
                                               QStringLiteral("no default input device"));
    if (!device) return device.failure();
    auto stream = std::make_shared<PaInputStream>(session_, std::move(callback), config.channels);
    if (Status s = stream->open(device->index, device->info, config.sample_rate, config.frames_per_block); !s) return s.failure();
    return std::shared_ptr<IAudioInputStream>(std::move(stream));
}

} // namespace qv
