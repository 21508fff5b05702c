#pragma once
// Shared fixtures of the engine tests: stems of known samples and a helper
// that renders the engine block by block as the device would.
#include "core/engine/audio_engine.h"
#include "fakes/fake_audio_backend.h"

#include <cmath>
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

inline std::vector<float> channel_of(const std::vector<float> &interleaved, int channels, int c) {
    std::vector<float> out(interleaved.size() / channels);
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
    return out;
}

} // namespace qv::test
