#pragma once
// Shared fixtures of the engine tests: stems of known samples and a helper
// that renders the engine block by block as the device would.
#include "core/engine/audio_engine.h"
#include "core/engine/playback_engine.h"
#include "fakes/fake_audio_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numbers>

namespace qv::test {

inline SharedFloatAudio constant_audio(int64_t frames, int channels, float value) {
    auto a = std::make_shared<FloatAudio>();
    a->channels = channels;
    a->samples.assign(static_cast<size_t>(frames * channels), value);
    return a;
}

inline SharedFloatAudio tone_audio(double freq, int64_t frames, int channels, int rate, float amp = 0.5f) {
    auto a = std::make_shared<FloatAudio>();
    a->channels = channels;
    a->samples.resize(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            a->samples[i * channels + c] =
                amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    return a;
}

// A stem whose every frame is different: a sine with a slow glide, so that
// any misplacement shows in the samples and the pitch heard tells the
// source time (frequency = 200 Hz + 10 Hz per second). Right is left inverted.
inline SharedFloatAudio glide_audio(double seconds, int channels, int rate) {
    const auto frames = static_cast<int64_t>(seconds * rate);
    auto a = std::make_shared<FloatAudio>();
    a->channels = channels;
    a->samples.resize(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const auto v = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * (200 * t + 5 * t * t)));
        for (int c = 0; c < channels; ++c) a->samples[i * channels + c] = c ? -v : v;
    }
    return a;
}

// The rate and stereo layout of most engine tests, and a glide stem at that rate.
inline constexpr int kRate = 44100;
inline const EngineConfig kStereo{kRate, 2, std::nullopt, 256};
inline SharedFloatAudio glide(double seconds, int channels) { return glide_audio(seconds, channels, kRate); }

inline TrackModel stem_model(const QString &id, TrackRole role = TrackRole::OTHER, qint64 offset_ms = 0) {
    TrackModel t(QString(), id + QStringLiteral(".wav"), role, 0);
    t.id = id;
    t.initial_offset_ms = offset_ms;
    return t;
}

// Adds a stem from ready engine samples.
inline void add_stem(AudioEngine &engine, const TrackModel &model, SharedFloatAudio samples) {
    EXPECT_TRUE(engine.add_track(model, AudioSegment(), true, false, std::move(samples)));
}

// Plays `frames` frames through process_block in blocks of the engine's size.
inline std::vector<float> render(AudioEngine &engine, int64_t frames) {
    std::vector<float> out(static_cast<size_t>(frames * engine.channels()), 0.0f);
    for (int64_t done = 0; done < frames;) {
        const int n = static_cast<int>(std::min<int64_t>(engine.blocksize(), frames - done));
        engine.process_block(out.data() + done * engine.channels(), n);
        done += n;
    }
    return out;
}

// Frames where the signal rises above the threshold after `quiet_ms` below
// it: with 10 ms every attack the stretcher made (the export's own overlap
// repeats included), with 100 ms one per event.
inline std::vector<int64_t> onsets(const std::vector<float> &x, int quiet_ms = 10) {
    constexpr float kThreshold = 0.1f;
    const int64_t kQuiet = quiet_ms * kRate / 1000;
    std::vector<int64_t> out;
    int64_t last_loud = -kQuiet - 1;
    for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
        if (std::abs(x[static_cast<size_t>(i)]) <= kThreshold) continue;
        if (i - last_loud > kQuiet) out.push_back(i);
        last_loud = i;
    }
    return out;
}

// Holds every pass of stem renders at its start until the test lets it go,
// so that what a test does while a render runs happens meanwhile, in the
// order it asks for. Passes are numbered as they start, from 1 (from the
// last close()).
class RenderGate {
public:
    // `open`: passes go on until close().
    explicit RenderGate(bool open = false) : all_(open) {}
    explicit RenderGate(WarpControls &warp) { warp.report_render_progress(holding({})); }
    ~RenderGate() { open_all(); }
    // A progress report that holds each pass at its start, then tells `then`.
    std::function<void(int, int)> holding(std::function<void(int, int)> then) {
        return [this, then = std::move(then)](int done, int total) {
            if (done == 0) wait_turn();
            if (then) then(done, total);
        };
    }
    bool started(int pass) {
        std::lock_guard l(m_);
        return started_ >= pass;
    }
    void open(int pass) {
        std::lock_guard l(m_);
        open_.push_back(pass);
        cv_.notify_all();
    }
    void open_all() {
        std::lock_guard l(m_);
        all_ = true;
        cv_.notify_all();
    }
    // Holds the passes from here on, numbered anew.
    void close() {
        std::lock_guard l(m_);
        started_ = 0;
        open_.clear();
        all_ = false;
    }

private:
    void wait_turn() {
        std::unique_lock l(m_);
        const int me = ++started_;
        // Bounded, so that a test gone wrong fails instead of hanging.
        cv_.wait_for(l, std::chrono::seconds(30), [&] {
            return all_ || std::find(open_.begin(), open_.end(), me) != open_.end();
        });
    }
    std::mutex m_;
    std::condition_variable cv_;
    int started_ = 0;
    std::vector<int> open_;
    bool all_ = false;
};

inline std::vector<float> channel_of(const std::vector<float> &interleaved, int channels, int c) {
    std::vector<float> out(interleaved.size() / channels);
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
    return out;
}

} // namespace qv::test
