/*
 * Records one microphone channel into a buffer allocated up front, and lists the input devices to
 * choose from. Opening the monitor starts a stream whose callback updates the peak level on every
 * block but stores samples only between begin_capture() and the end of the take. The callback and
 * the GUI thread share one Capture object through atomics instead of a lock. The GUI side clears
 * the capturing flag and waits for a running callback to leave before it touches the samples or
 * their count.
 */
#include "core/guidevoice/mic_recorder.h"

#include "core/engine/portaudio_input.h"

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace qv {

namespace {
Q_LOGGING_CATEGORY(lcMic, "mic_recorder")
} // namespace

// What the callback and the GUI thread share. The callback is the only
// writer of `samples` and `count` while `capturing` is set; the GUI thread
// writes them only after halt_capture().
struct MicRecorder::Capture {
    // The spare block beyond the limit lets a block of up to RECORD_BLOCK_FRAMES that crosses the
    // limit be stored whole.
    explicit Capture(int ch)
        : channel(ch), capacity(size_t(MAX_TAKE_SAMPLES) + RECORD_BLOCK_FRAMES),
          samples(std::make_unique<float[]>(capacity)) {}  // zeroed: the pages are in memory before the callback writes

    void on_block(const float *in, int frames, int channels) noexcept {
        // Set before `capturing` is read, while halt_capture() clears `capturing` before it reads
        // this flag. With sequentially consistent atomics, either the callback sees the stop or
        // the GUI thread sees the callback and waits; swapping either pair would allow a late
        // write.
        in_block.store(true);
        // Samples are interleaved, so channel c of frame i is at i * channels + c. If the stream
        // has fewer channels than asked for, the first one is used.
        const int column = channel < channels ? channel : 0;
        const size_t stride = size_t(std::max(1, channels));
        float block_peak = 0.0f;
        for (int i = 0; i < frames; ++i) block_peak = std::max(block_peak, std::fabs(in[size_t(i) * stride + column]));
        // Raises the shared peak to this block's maximum. A failed exchange reloads `seen`, so a
        // reset by peak_level() in between is taken into account.
        for (float seen = peak.load(std::memory_order_relaxed);
             block_peak > seen && !peak.compare_exchange_weak(seen, block_peak, std::memory_order_relaxed);) {
        }
        if (capturing.load()) {
            size_t n = count.load(std::memory_order_relaxed);
            const size_t take = std::min(size_t(std::max(0, frames)), capacity - n);
            float *out = samples.get() + n;
            for (size_t i = 0; i < take; ++i) out[i] = in[i * stride + column];
            n += take;
            // Release pairs with the acquire load in stop(), so samples below this count are
            // visible to the thread that copies them.
            count.store(n, std::memory_order_release);
            // Passing the limit only sets the flag and ends storing. The take stays in the buffer
            // until stop() delivers it.
            if (n > size_t(MAX_TAKE_SAMPLES)) {
                limit.store(true);
                capturing.store(false);
            }
        }
        in_block.store(false);
    }

    const int channel;
    const size_t capacity;
    const std::unique_ptr<float[]> samples;
    std::atomic<size_t> count{0};
    std::atomic<float> peak{0.0f};
    std::atomic<bool> capturing{false};
    std::atomic<bool> limit{false};
    std::atomic<bool> in_block{false};
};

std::vector<InputDevice> input_devices(IAudioInputBackend *backend) {
    std::unique_ptr<IAudioInputBackend> own;
    if (!backend) {
        own = std::make_unique<PortAudioInputBackend>();
        backend = own.get();
    }
    const InputDeviceList list = backend->input_devices();
    if (!list.error.isEmpty())
        qCWarning(lcMic, "Could not list the audio input devices: %s", qUtf8Printable(list.error));
    std::vector<InputDevice> out;
    for (const InputDeviceInfo &d : list.devices) {
        if (d.max_input_channels < 1) continue;
        const QString name = d.name.isEmpty() ? QStringLiteral("Device %1").arg(d.index) : d.name;
        out.push_back({d.index, name, d.max_input_channels});
    }
    if (const std::optional<int> def = backend->default_input_device()) {
        auto it = std::find_if(out.begin(), out.end(), [&](const InputDevice &d) { return d.index == *def; });
        // Moves the default device to the front and keeps the order of the rest: A, B, C with
        // default C becomes C, A, B.
        if (it != out.end()) std::rotate(out.begin(), it, it + 1);
    }
    return out;
}

MicRecorder::MicRecorder(std::optional<int> device_index, int channel, QObject *parent,
                         std::shared_ptr<IAudioInputBackend> backend)
    : QObject(parent), backend_(std::move(backend)), device_(device_index), channel_(std::max(0, channel)),
      capture_(std::make_shared<Capture>(channel_)) {
    if (!backend_) backend_ = std::make_shared<PortAudioInputBackend>();
}

MicRecorder::~MicRecorder() { close(); }

void MicRecorder::halt_capture() {
    capture_->capturing.store(false);
    // The callback is at most one block's copy away from seeing the flag.
    while (capture_->in_block.load()) std::this_thread::yield();
}

bool MicRecorder::open_monitor() {
    if (stream_) return true;
    InputStreamConfig config;
    config.device = device_;
    config.sample_rate = RECORD_SR;
    // Channels count from 0, so recording channel 2 needs a stream of 3.
    config.channels = channel_ + 1;
    config.frames_per_block = RECORD_BLOCK_FRAMES;
    auto report = [this](const QString &fault) {
        qCWarning(lcMic, "Could not open the microphone: %s", qUtf8Printable(fault));
        emit error(QStringLiteral("Could not open the microphone: ") + fault);
        return false;
    };
    // The callback holds its own reference to the capture, so the buffer lives as long as the
    // callback does, whatever happens to the recorder.
    auto made = backend_->open_input(config, [capture = capture_](const float *in, int frames, int channels,
                                                                  unsigned) { capture->on_block(in, frames, channels); });
    if (!made) return report(made.error());
    std::shared_ptr<IAudioInputStream> stream = std::move(made).value();
    if (Status started = stream->start(); !started) {
        (void)stream->close();
        return report(started.error());
    }
    // Stored only once the stream runs, so after a failed open the next call tries again.
    stream_ = std::move(stream);
    return true;
}

// Opens the monitor if needed. Halting first makes resetting the count valid; samples of a take
// still running are discarded without a stopped signal. `capturing` is set last, once the counters
// are ready.
bool MicRecorder::begin_capture() {
    if (!open_monitor()) return false;
    halt_capture();
    capture_->count.store(0);
    capture_->limit.store(false);
    active_ = true;
    capture_->capturing.store(true);
    return true;
}

// Returns the highest level since the previous call and resets it, so a second reader would take
// peaks away from the first.
float MicRecorder::peak_level() { return capture_->peak.exchange(0.0f); }

bool MicRecorder::limit_reached() const { return capture_->limit.load(); }

// Does nothing without a started take, but still delivers one that ended at the limit, because
// `active_` stays set then. The signal comes last, so a slot that starts a new take finds the
// state already reset.
void MicRecorder::stop() {
    if (!active_) return;
    active_ = false;
    halt_capture();
    const size_t n = capture_->count.load(std::memory_order_acquire);
    std::vector<float> take(capture_->samples.get(), capture_->samples.get() + n);
    capture_->count.store(0);
    emit stopped(take);
}

// Unlike stop(), this drops an unfinished take without emitting anything. Calling it again, as the
// destructor does, finds no stream and only resets state.
void MicRecorder::close() {
    active_ = false;
    halt_capture();
    if (stream_) {
        if (Status closed = stream_->close(); !closed)
            qCWarning(lcMic, "Could not close the microphone stream: %s", qUtf8Printable(closed.error()));
        stream_.reset();
    }
    capture_->count.store(0);
}

} // namespace qv
