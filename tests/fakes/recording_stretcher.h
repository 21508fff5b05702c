#pragma once
// A streaming stretcher that records what is done to it (and on which
// thread, and whether a probe finds the engine's lock free) while the
// built-in WSOLA stretcher does the actual work.
#include "core/timing/stretcher.h"

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::test {

struct StretcherEvent {
    enum Kind { Created, Reset, Transpose, Process } kind = Created;
    int serial = 0;  // which stretcher
    bool transient = false;
    std::thread::id thread;
    bool lock_free = true;  // probed for Created and Reset only
    double semitones = 0.0;
    int in_frames = 0, out_frames = 0;
};

class StretcherLog {
public:
    // Returns whether the engine's lock is free; set it once the engine exists.
    std::function<bool()> lock_probe;
    bool can_transpose = true;
    // Extra input latency reported per semitone of transposition (a
    // stretcher whose delay depends on the pitch).
    int latency_per_semitone = 0;

    void add(StretcherEvent e);
    std::vector<StretcherEvent> events() const;
    std::vector<StretcherEvent> of(StretcherEvent::Kind kind) const;
    void clear();
    int next_serial();

private:
    mutable std::mutex mutex_;
    std::vector<StretcherEvent> events_;
    int serial_ = 0;
};

StretcherFactory recording_stretchers(std::shared_ptr<StretcherLog> log);

} // namespace qv::test
