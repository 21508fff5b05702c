#pragma once
// Audio fixtures made at test time: tones, clicks and silence as float
// sample blocks (interleaved) and as WAV files.
#include <QString>
#include <vector>

namespace qv::test {

struct SynthAudio {
    std::vector<float> samples;  // interleaved
    int sample_rate = 44100;
    int channels = 1;
    int frames() const { return channels ? static_cast<int>(samples.size()) / channels : 0; }
};

SynthAudio make_tone(double freq_hz, int duration_ms, int sample_rate = 44100, int channels = 1,
                     float amplitude = 0.5f);
SynthAudio make_silence(int duration_ms, int sample_rate = 44100, int channels = 1);
// Short decaying clicks at the given times; `accent_every` > 0 makes every
// n-th click (starting with the first) louder and higher.
SynthAudio make_clicks(const std::vector<int> &times_ms, int duration_ms, int sample_rate = 44100,
                       int channels = 1, int accent_every = 0);
// Clicks on a steady grid at `bpm` with `beats_per_bar` (first beat of each bar accented).
SynthAudio make_click_track(double bpm, int beats_per_bar, int duration_ms,
                            int sample_rate = 44100, int channels = 1, int start_ms = 0);

// Writes 16-bit PCM (or 24/32 with `bits`) WAV; returns false on failure.
bool write_wav(const QString &path, const SynthAudio &audio, int bits = 16);

} // namespace qv::test
