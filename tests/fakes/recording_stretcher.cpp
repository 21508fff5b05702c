/*
 * Wraps a real WSOLA stretcher and reports its creation, resets, transpositions and processing to
 * a shared log. Each stretcher draws a serial from the log, so events of several instances can be
 * told apart. Control runs both ways: the log also holds settings that the stretchers read back
 * while running, for transpose support, extra latency and a lock check.
 */
#include "fakes/recording_stretcher.h"

#include "core/timing/wsola_stream.h"

#include <cmath>

namespace qv::test {

void StretcherLog::add(StretcherEvent e) {
    std::lock_guard l(mutex_);
    events_.push_back(e);
}

std::vector<StretcherEvent> StretcherLog::events() const {
    std::lock_guard l(mutex_);
    return events_;
}

std::vector<StretcherEvent> StretcherLog::of(StretcherEvent::Kind kind) const {
    std::vector<StretcherEvent> out;
    for (const auto &e : events())
        if (e.kind == kind) out.push_back(e);
    return out;
}

// The serial counter is left alone, so stretchers created after a clear do not reuse earlier
// numbers.
void StretcherLog::clear() {
    std::lock_guard l(mutex_);
    events_.clear();
}

int StretcherLog::next_serial() {
    std::lock_guard l(mutex_);
    return ++serial_;
}

namespace {

class RecordingStretcher final : public Stretcher {
public:
    // `log_` must stay declared before `serial_`: members are initialised in declaration order,
    // and the serial is drawn through `log_` after the parameter was moved from.
    RecordingStretcher(std::shared_ptr<StretcherLog> log, int channels, int rate, bool transient)
        : log_(std::move(log)), inner_(channels, rate, transient), serial_(log_->next_serial()) {
        record(StretcherEvent::Created, true);
    }
    int channels() const override { return inner_.channels(); }
    bool transient() const override { return inner_.transient(); }
    void reset() override {
        record(StretcherEvent::Reset, true);
        inner_.reset();
    }
    // Read from the log on each call, so a test can switch it while the stretcher lives.
    bool can_transpose() const override { return log_->can_transpose; }
    void set_transpose(double semitones) override {
        StretcherEvent e = base(StretcherEvent::Transpose);
        e.semitones = semitones;
        log_->add(e);
        inner_.set_transpose(semitones);
        semitones_ = semitones;
    }
    std::optional<int> input_latency() const override {
        // Adds latency that grows with the size of the shift, up or down: at 100 frames per
        // semitone, a shift of -3 adds 300. The inner latency is dereferenced unchecked, so it
        // must hold a value.
        return *inner_.input_latency() + static_cast<int>(std::lround(std::abs(semitones_) * log_->latency_per_semitone));
    }
    std::optional<int> output_latency() const override { return inner_.output_latency(); }
    void process(const float *in, int in_frames, float *out, int out_frames) override {
        StretcherEvent e = base(StretcherEvent::Process);
        e.in_frames = in_frames;
        e.out_frames = out_frames;
        log_->add(e);
        inner_.process(in, in_frames, out, out_frames);
    }

private:
    StretcherEvent base(StretcherEvent::Kind kind) const {
        StretcherEvent e;
        e.kind = kind;
        e.serial = serial_;
        e.transient = inner_.transient();
        // The calling thread, which shows where the work was done.
        e.thread = std::this_thread::get_id();
        return e;
    }
    void record(StretcherEvent::Kind kind, bool probe) {
        StretcherEvent e = base(kind);
        // The probe runs before `add` takes the log's own mutex, and only creation and reset ask
        // for it.
        if (probe && log_->lock_probe) e.lock_free = log_->lock_probe();
        log_->add(e);
    }

    std::shared_ptr<StretcherLog> log_;
    WsolaStreamStretcher inner_;
    int serial_;
    double semitones_ = 0.0;
};

} // namespace

StretcherFactory recording_stretchers(std::shared_ptr<StretcherLog> log) {
    // The lambda holds the log by shared pointer, so it lives as long as the factory or a
    // stretcher made by it.
    return [log](int channels, int rate, bool transient) -> std::unique_ptr<Stretcher> {
        return std::make_unique<RecordingStretcher>(log, channels, rate, transient);
    };
}

} // namespace qv::test
