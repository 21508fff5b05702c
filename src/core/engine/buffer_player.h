#pragma once
// Plays one mono buffer once on an output device (a cue preview). The
// callback copies from the shared, immutable buffer and pads with silence
// once it is through; the owner polls finished() and calls stop().
#include "core/engine/audio_backend.h"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class BufferPlayer {
public:
    // Without a backend, PortAudio.
    explicit BufferPlayer(std::shared_ptr<IAudioBackend> backend = nullptr);
    ~BufferPlayer();

    // Stops what plays, then plays `samples` at `rate` on the device (absent:
    // the system default output), duplicated to both channels.
    Status play(std::vector<float> samples, int rate, std::optional<int> device = std::nullopt);
    // Every sample has been handed to the device.
    bool finished() const;
    bool playing() const { return stream_ != nullptr; }
    // Stops and closes the stream; the fault is reported, the player ends
    // stopped either way.
    Status stop();

private:
    struct Feed;
    std::shared_ptr<IAudioBackend> backend_;
    std::shared_ptr<Feed> feed_;
    std::shared_ptr<IAudioOutputStream> stream_;
};

} // namespace qv
