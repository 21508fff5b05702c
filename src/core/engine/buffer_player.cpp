/*
 * Plays a mono buffer through an output stream whose callback walks a shared read position. play()
 * stops the previous stream, opens and starts a new one, and keeps it only once both steps
 * succeed. finished() compares the position with the buffer's length, but the stream runs on in
 * silence until stop() or the next play().
 */
#include "core/engine/buffer_player.h"

#include "core/engine/portaudio_backend.h"

#include <algorithm>

namespace qv {

// Held by both the player and the callback, so the samples outlive feed_ for as long as the
// callback exists.
struct BufferPlayer::Feed {
    explicit Feed(std::vector<float> s) : samples(std::move(s)) {}
    const std::vector<float> samples;
    std::atomic<size_t> position{0};
};

namespace {
constexpr int CHANNELS = 2;
constexpr int BLOCK_FRAMES = 512;
} // namespace

BufferPlayer::BufferPlayer(std::shared_ptr<IAudioBackend> backend) : backend_(std::move(backend)) {
    if (!backend_) backend_ = std::make_shared<PortAudioBackend>();
}

BufferPlayer::~BufferPlayer() { (void)stop(); }

Status BufferPlayer::play(std::vector<float> samples, int rate, std::optional<int> device) {
    if (Status s = stop(); !s) return s;
    auto feed = std::make_shared<Feed>(std::move(samples));
    OutputStreamConfig config;
    config.device = device;
    config.sample_rate = rate;
    config.channels = CHANNELS;
    config.frames_per_block = BLOCK_FRAMES;
    auto opened = backend_->open_output(config, [feed](float *out, int frames, unsigned) {
        const size_t at = feed->position.load(std::memory_order_relaxed);
        // With 100 samples left, a block of 512 copies 100 and fills 412 frames with silence; once
        // through, n is 0.
        const size_t n = std::min(size_t(std::max(0, frames)), feed->samples.size() - std::min(at, feed->samples.size()));
        for (size_t i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = feed->samples[at + i];
        std::fill(out + 2 * n, out + 2 * size_t(std::max(0, frames)), 0.0f);
        // Pairs with the acquire load in finished().
        feed->position.store(at + n, std::memory_order_release);
    });
    if (!opened) return opened.failure();
    std::shared_ptr<IAudioOutputStream> stream = std::move(opened).value();
    if (Status started = stream->start(); !started) return started;
    feed_ = std::move(feed);
    stream_ = std::move(stream);
    return {};
}

bool BufferPlayer::finished() const {
    return !feed_ || feed_->position.load(std::memory_order_acquire) >= feed_->samples.size();
}

Status BufferPlayer::stop() {
    if (!stream_) return {};
    std::shared_ptr<IAudioOutputStream> stream = std::move(stream_);
    // The members are cleared before the stream is stopped, so a failing stop still leaves the
    // player idle.
    stream_.reset();
    feed_.reset();
    return stream->stop();
}

} // namespace qv
