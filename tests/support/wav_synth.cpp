/*
 * Synthesises interleaved float audio and saves it through libsndfile. The click functions build
 * on each other: a tempo grid becomes a list of times, and the times become clicks mixed into a
 * silent block. Block lengths and click positions use the same rounding from milliseconds to
 * frames, so they line up.
 */
#include "support/wav_synth.h"

#include <sndfile.h>

#include <QFile>
#include <cmath>

namespace qv::test {

namespace {
constexpr double kTwoPi = 6.283185307179586;

int ms_to_frames(int ms, int rate) { return static_cast<int>(std::llround(ms * (rate / 1000.0))); }

// Adds to the samples already there, so overlapping clicks sum. The envelope falls by a factor of
// e every fifth of the click, to under 1% at its end. A click running past the block is cut short;
// one with a negative start is dropped whole, as the first frame ends the loop.
void add_click(SynthAudio &a, int at_frame, double freq, float amp) {
    const int len = a.sample_rate / 100;  // 10 ms
    for (int i = 0; i < len; ++i) {
        const int f = at_frame + i;
        if (f < 0 || f >= a.frames()) break;
        const float v = amp * static_cast<float>(std::exp(-i / (len / 5.0)) *
                                                 std::sin(kTwoPi * freq * i / a.sample_rate));
        for (int c = 0; c < a.channels; ++c) a.samples[f * a.channels + c] += v;
    }
}
} // namespace

SynthAudio make_tone(double freq_hz, int duration_ms, int sample_rate, int channels,
                     float amplitude) {
    SynthAudio a;
    a.sample_rate = sample_rate;
    a.channels = channels;
    const int n = ms_to_frames(duration_ms, sample_rate);
    a.samples.resize(static_cast<size_t>(n) * channels);
    for (int i = 0; i < n; ++i) {
        const float v = amplitude * static_cast<float>(std::sin(kTwoPi * freq_hz * i / sample_rate));
        for (int c = 0; c < channels; ++c) a.samples[static_cast<size_t>(i) * channels + c] = v;
    }
    return a;
}

SynthAudio make_silence(int duration_ms, int sample_rate, int channels) {
    SynthAudio a;
    a.sample_rate = sample_rate;
    a.channels = channels;
    a.samples.assign(static_cast<size_t>(ms_to_frames(duration_ms, sample_rate)) * channels, 0.0f);
    return a;
}

SynthAudio make_clicks(const std::vector<int> &times_ms, int duration_ms, int sample_rate,
                       int channels, int accent_every) {
    SynthAudio a = make_silence(duration_ms, sample_rate, channels);
    for (size_t i = 0; i < times_ms.size(); ++i) {
        // With accent_every 4, clicks 0, 4 and 8 are accented.
        const bool accent = accent_every > 0 && i % static_cast<size_t>(accent_every) == 0;
        add_click(a, ms_to_frames(times_ms[i], sample_rate), accent ? 1500.0 : 1000.0,
                  accent ? 0.9f : 0.6f);
    }
    return a;
}

SynthAudio make_click_track(double bpm, int beats_per_bar, int duration_ms, int sample_rate,
                            int channels, int start_ms) {
    std::vector<int> times;
    const double beat_ms = 60000.0 / bpm;
    // The position stays a double and only the stored time is rounded, so rounding errors don't
    // add up: 140 bpm from 0 gives 0, 429, 857, 1286.
    for (double t = start_ms; t < duration_ms; t += beat_ms) times.push_back(static_cast<int>(std::lround(t)));
    return make_clicks(times, duration_ms, sample_rate, channels, beats_per_bar);
}

bool write_wav(const QString &path, const SynthAudio &audio, int bits) {
    SF_INFO info{};
    info.samplerate = audio.sample_rate;
    info.channels = audio.channels;
    // 32 means float samples, not integers; values other than 24 and 32 give 16-bit.
    const int sub = bits == 24 ? SF_FORMAT_PCM_24 : bits == 32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16;
    info.format = SF_FORMAT_WAV | sub;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f) return false;
    const sf_count_t frames = audio.frames();
    const bool ok = sf_writef_float(f, audio.samples.data(), frames) == frames;
    sf_close(f);
    return ok;
}

} // namespace qv::test
