/*
 * Estimates the tempo of audio, and finds and splits off a click that sits on one side of a stereo
 * file. For tempo, the samples are mixed to mono and turned into an onset envelope, which is then
 * compared with delayed copies of itself; the best delay gives the BPM. For clicks, statistics of
 * the two channels are compared to pick the side with rare, sharp hits, and the split writes each
 * side to its own file. No state is kept between calls, and both click functions accept audio that
 * is already decoded, which spares a second read.
 */
#include "core/dsp/beat_detection.h"

#include "core/audio/audio_codec.h"

#include <QDir>
#include <QLoggingCategory>

#include <kissfft/kiss_fftr.h>

#include <numbers>
#include <numeric>

Q_LOGGING_CATEGORY(lcBeat, "beat_detection")

namespace qv {

namespace {

// Centre of the tempo preference in detect_bpm. A steady beat also matches itself at twice its
// lag, so scores are weighted by a bell curve over octaves: 120 BPM keeps full weight, while 60
// and 240 BPM, one octave away, keep exp(-0.5 * (1 / 0.9)^2), about 0.54.
constexpr double kPriorCentreBpm = 120.0;
constexpr double kPriorWidthOctaves = 0.9;
constexpr double kScoreRatio = 3.0;
// A channel that sounds in 45% or more of its blocks is taken as music, however high it scores.
constexpr double kMaxClickActivity = 0.45;

struct ChannelStats {
    double activity = 0.0;
    double score = 0.0;
    bool silent = true;
};

// The score is the crest factor (peak over RMS) divided by the activity, so rare, sharp hits score
// high. Crest 20 with activity 0.08 gives 20 / 0.10 = 200; crest 5 with activity 0.98 gives 5 /
// 1.00 = 5. The added 0.02 keeps the division finite at zero activity.
ChannelStats channel_stats(const AudioSegment &audio, int channel) {
    const int64_t n = audio.frame_count();
    int64_t peak = 0;
    double sq = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = audio.sample(i, channel);
        // Held in 64 bits, so even the absolute value of -2147483648 fits.
        peak = std::max<int64_t>(peak, std::abs(v));
        sq += double(v) * double(v);
    }
    ChannelStats s;
    s.silent = peak == 0;
    const double top = peak == 0 ? 1.0 : double(peak);
    // Blocks of 10 ms, 441 frames at 44100 Hz. Frames after the last whole block count towards
    // peak and RMS but not towards activity.
    const int64_t block = std::max(1, audio.frame_rate() / 100);
    const int64_t blocks = n / block;
    if (blocks > 0) {
        int64_t active = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            int64_t m = 0;
            for (int64_t i = b * block; i < (b + 1) * block; ++i)
                m = std::max<int64_t>(m, std::abs(int64_t(audio.sample(i, channel))));
            if (double(m) > 0.1 * top) ++active;
        }
        s.activity = double(active) / double(blocks);
    }
    const double rms = n > 0 ? std::sqrt(sq / double(n)) : 0.0;
    // For a silent channel top is 1 and the RMS is replaced by 1e-12, so the crest becomes 1e12;
    // test `silent` before using the score.
    const double crest = blocks > 0 ? top / (rms > 0.0 ? rms : 1e-12) : 0.0;
    s.score = crest / (s.activity + 0.02);
    return s;
}

std::optional<AudioSegment> decoded_or_read(const QString &path,
                                            const std::optional<AudioSegment> &decoded,
                                            QString *error) {
    if (decoded) return decoded;
    auto r = decode_audio_file(path);
    if (!r) {
        if (error) *error = r.error();
        return std::nullopt;
    }
    return std::move(r).value();
}

} // namespace

// Each value is the summed rise in log magnitude from one frame to the next; falling bins add
// nothing, so fading notes do not count as onsets. There is one value fewer than frames, and none
// when the input is shorter than two frame lengths.
OnsetEnvelope onset_envelope(std::span<const float> mono, int sample_rate, int frame, int hop) {
    OnsetEnvelope env;
    env.frames_per_second = hop > 0 ? double(sample_rate) / hop : 0.0;
    const auto len = static_cast<int64_t>(mono.size());
    if (frame < 2 || hop < 1 || len < 2 * int64_t(frame)) return env;
    const int64_t frames = 1 + (len - frame) / hop;
    // The real FFT needs an even size. An odd frame gets one trailing zero, which stays in buf
    // because the loop writes `frame` samples.
    const int fft_n = frame + (frame % 2);
    kiss_fftr_cfg cfg = kiss_fftr_alloc(fft_n, 0, nullptr, nullptr);
    if (!cfg) return env;
    std::vector<float> window(static_cast<size_t>(frame)), buf(static_cast<size_t>(fft_n), 0.0f);
    for (int i = 0; i < frame; ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (frame - 1)));
    const size_t bins = static_cast<size_t>(frame / 2 + 1);
    std::vector<kiss_fft_cpx> spec(static_cast<size_t>(fft_n / 2 + 1));
    std::vector<double> prev(bins), cur(bins);
    std::vector<double> flux;
    flux.reserve(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) {
        const float *src = mono.data() + f * hop;
        for (int i = 0; i < frame; ++i) buf[i] = src[i] * window[i];
        kiss_fftr(cfg, buf.data(), spec.data());
        for (size_t k = 0; k < bins; ++k) {
            const double re = spec[k].r, im = spec[k].i;
            cur[k] = std::log1p(std::sqrt(re * re + im * im));
        }
        if (f > 0) {
            double sum = 0.0;
            for (size_t k = 0; k < bins; ++k) sum += std::max(0.0, cur[k] - prev[k]);
            flux.push_back(sum);
        }
        std::swap(prev, cur);
    }
    kiss_fftr_free(cfg);

    // Minus a moving mean of w values (missing values count as 0), floored at 0.
    const auto n = static_cast<int64_t>(flux.size());
    // About half a second: at 44100 Hz and hop 512, floor(43.07) = 43 values, 21 on either side of
    // the current one. Near the ends fewer values are summed but the divisor stays w.
    const int64_t w = std::max<int64_t>(4, static_cast<int64_t>(std::floor(0.5 * sample_rate / hop)));
    const int64_t before = (w - 1 + 1) / 2, after = (w - 1) / 2;
    std::vector<double> prefix(static_cast<size_t>(n + 1), 0.0);
    for (int64_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + flux[i];
    env.values.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const int64_t a = std::max<int64_t>(0, i - before), b = std::min(n - 1, i + after);
        const double mean = (prefix[b + 1] - prefix[a]) / double(w);
        env.values[i] = std::max(0.0, flux[i] - mean);
    }
    return env;
}

std::optional<double> detect_bpm(std::span<const float> samples, int sample_rate, int channels,
                                 double min_bpm, double max_bpm) {
    if (sample_rate <= 0) return std::nullopt;
    const std::vector<float> mono = to_mono_float(samples, channels);
    const OnsetEnvelope env = onset_envelope(mono, sample_rate);
    const auto n = static_cast<int64_t>(env.values.size());
    if (n < 4 || std::all_of(env.values.begin(), env.values.end(), [](double v) { return v == 0.0; }))
        return std::nullopt;
    const double fps = env.frames_per_second;
    // A lag is a beat length counted in envelope values, so the fastest tempo gives the shortest
    // lag. At 86.13 values per second, 210 BPM gives floor(24.6) = 24 and 50 BPM gives ceil(103.4)
    // = 104.
    const int64_t lo = std::max<int64_t>(1, static_cast<int64_t>(std::floor(fps * 60.0 / max_bpm)));
    // The cap at n - 2 keeps lag hi + 1, which the peak refinement may read, inside the envelope.
    const int64_t hi = std::min<int64_t>(n - 2, static_cast<int64_t>(std::ceil(fps * 60.0 / min_bpm)));
    if (hi <= lo) return std::nullopt;

    const double mean = std::accumulate(env.values.begin(), env.values.end(), 0.0) / double(n);
    std::vector<double> x(env.values);
    // With the mean left in, its constant part would raise the correlation at every lag and
    // flatten the peaks.
    for (double &v : x) v -= mean;
    // Only the lags the search reads (and their neighbours) are needed.
    auto ac = [&](int64_t lag) {
        double s = 0.0;
        for (int64_t i = 0; i + lag < n; ++i) s += x[i] * x[i + lag];
        return s;
    };
    const double ac0 = ac(0);
    if (!(ac0 > 0.0)) return std::nullopt;
    std::vector<double> r(static_cast<size_t>(hi + 2), 0.0);
    for (int64_t lag = lo - 1; lag <= hi + 1 && lag < n; ++lag) r[lag] = ac(lag) / ac0;

    int64_t best = lo;
    double best_score = -INFINITY;
    for (int64_t lag = lo; lag <= hi; ++lag) {
        const double bpm = fps * 60.0 / double(lag);
        const double prior = std::log2(bpm / kPriorCentreBpm) / kPriorWidthOctaves;
        const double score = r[lag] * std::exp(-0.5 * prior * prior);
        // On a tie the shorter lag, and so the faster tempo, stays.
        if (score > best_score) {
            best_score = score;
            best = lag;
        }
    }
    double shift = 0.0;
    // Whole lags are coarse (43 is 120.2 BPM, 44 is 117.5), so a parabola through three points
    // places the peak between them. Values 0.5, 0.8, 0.6 give 0.5 * -0.1 / -0.5 = 0.1, hence lag
    // 43.1 and 119.9 BPM. The clamp matters because `best` is the peak of the weighted score, not
    // necessarily of r.
    if (best > lo && best < hi) {
        const double y0 = r[best - 1], y1 = r[best], y2 = r[best + 1];
        const double den = y0 - 2.0 * y1 + y2;
        shift = den != 0.0 ? std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5) : 0.0;
    }
    const double lag = double(best) + shift;
    if (!(lag > 0.0)) return std::nullopt;
    return fps * 60.0 / lag;
}

std::optional<double> detect_bpm_from_segment(const AudioSegment &audio, double min_bpm,
                                              double max_bpm) {
    const AudioSegment mono = audio.set_channels(1);
    std::vector<float> raw(static_cast<size_t>(mono.frame_count()));
    // Raw integer values are passed on; to_mono_float scales them by their peak.
    for (int64_t i = 0; i < mono.frame_count(); ++i) raw[i] = static_cast<float>(mono.sample(i, 0));
    return detect_bpm(raw, mono.frame_rate(), 1, min_bpm, max_bpm);
}

ClickChannelHint analyze_click_channel(const QString &path,
                                       const std::optional<AudioSegment> &decoded) {
    QString error;
    const auto audio = decoded_or_read(path, decoded, &error);
    if (!audio) {
        qCWarning(lcBeat, "Could not analyze %s: %s", qUtf8Printable(path), qUtf8Printable(error));
        ClickChannelHint failed;
        failed.error = error;
        return failed;
    }
    if (audio->channels() != 2) return {};
    const ChannelStats left = channel_stats(*audio, 0), right = channel_stats(*audio, 1);
    // Reached when both sides are silent or the file is shorter than one block.
    if (left.activity == 0.0 && right.activity == 0.0) return {};
    auto pick = [](const ChannelStats &a, const ChannelStats &b, const char *name) {
        // A silent channel scores without bound but carries no click.
        if (a.silent || !(a.score > kScoreRatio * b.score) || !(a.activity < kMaxClickActivity))
            return ClickChannelHint{};
        // Confidence starts at 0.5 for a ratio just above 3 and reaches 1 at 6.5, since 3.5 / 7 +
        // 0.5 = 1.
        const double ratio = a.score / std::max(b.score, 1e-9);
        return ClickChannelHint{QString::fromLatin1(name),
                                std::clamp((ratio - kScoreRatio) / 7.0 + 0.5, 0.0, 1.0), QString()};
    };
    if (auto l = pick(left, right, "left"); l.channel) return l;
    return pick(right, left, "right");
}

ClickSplit split_click_track(const QString &path, const QString &click_channel,
                             const QString &out_dir, const std::optional<AudioSegment> &decoded,
                             const std::atomic<bool> *stop) {
    ClickSplit out;
    if (click_channel != QLatin1String("left") && click_channel != QLatin1String("right")) {
        out.error = QStringLiteral("click_channel must be 'left' or 'right', got '%1'").arg(click_channel);
        return out;
    }
    QString error;
    const auto audio = decoded_or_read(path, decoded, &error);
    if (!audio) {
        out.error = error;
        return out;
    }
    if (audio->channels() != 2) {
        out.error = QStringLiteral("Only stereo files can be split into click + music (%1 channel(s) "
                                   "found).")
                        .arg(audio->channels());
        return out;
    }
    // Relies on the stereo check above: 1 - click is then the other side.
    const int click = click_channel == QLatin1String("left") ? 0 : 1;
    if (!QDir().mkpath(out_dir)) {
        out.error = QStringLiteral("Could not create %1").arg(out_dir);
        return out;
    }
    const QDir dir(out_dir);
    const QString click_path = dir.filePath(QStringLiteral("Click.wav"));
    const QString music_path = dir.filePath(QStringLiteral("Music.wav"));
    if (const Status w = write_wav_file(audio->channel(click), click_path, stop); !w) {
        out.error = w.error();
        return out;
    }
    if (const Status w = write_wav_file(audio->channel(1 - click), music_path, stop); !w) {
        // A failed or stopped second write must not leave half of a pair behind.
        QFile::remove(click_path);
        out.error = w.error();
        return out;
    }
    out.click_path = click_path;
    out.music_path = music_path;
    return out;
}

} // namespace qv
