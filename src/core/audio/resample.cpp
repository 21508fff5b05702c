/*
 * Converts interleaved audio between sample rates by streaming it through libsoxr in fixed-size
 * blocks. The chunked template does the work: it pulls input through one callback, pushes output
 * through another and holds the total to a length computed beforehand. The float-vector function
 * wraps it with callbacks over memory and turns a refusal into silence, and the shared-buffer
 * function wraps that in turn. A mutex-guarded reason, set for the lifetime of a scope object,
 * makes each conversion started meanwhile fail.
 */
#include "core/audio/resample.h"

#include "core/util/rounding.h"

#include <QLoggingCategory>

#include <soxr.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

Q_LOGGING_CATEGORY(lcResample, "resample")

namespace qv {

namespace {

// Input frames per read. Both work buffers are sized from it, so memory use does not grow with the
// length of the source.
constexpr int64_t kChunkFrames = 16384;

struct SoxrDelete {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDelete>;

std::mutex g_forced_mutex;
std::optional<QString> g_forced_failure;

// Returns a copy, so the lock is not held while a conversion runs.
std::optional<QString> forced_failure() {
    std::lock_guard lock(g_forced_mutex);
    return g_forced_failure;
}

} // namespace

ScopedResamplerFailure::ScopedResamplerFailure(QString reason) {
    std::lock_guard lock(g_forced_mutex);
    g_forced_failure = std::move(reason);
}

// Clears the reason instead of restoring an earlier one, so these scopes must not overlap.
ScopedResamplerFailure::~ScopedResamplerFailure() {
    std::lock_guard lock(g_forced_mutex);
    g_forced_failure.reset();
}

// For example, 1000 frames from 44100 to 48000 Hz come to 1088.44 and give 1088.
int64_t resampled_frames(int64_t frames, int from_rate, int to_rate) {
    if (from_rate <= 0 || to_rate <= 0 || from_rate == to_rate) return frames;
    return round_half_even_i64(static_cast<double>(frames) * to_rate / from_rate);
}

template <typename T>
Status resample_chunked(int channels, int from_rate, int to_rate, int64_t frames,
                      const std::function<void(int64_t, int64_t, T *)> &read,
                      const std::function<void(const T *, int64_t)> &write) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
    constexpr soxr_datatype_t type = std::is_same_v<T, float> ? SOXR_FLOAT32_I : SOXR_FLOAT64_I;
    const int64_t target = resampled_frames(frames, from_rate, to_rate);
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(type, type);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // Looked up once: a scope that ends during the conversion no longer changes its outcome.
    const std::optional<QString> forced = forced_failure();
    const QByteArray forced_text = forced ? forced->toUtf8() : QByteArray();
    SoxrPtr soxr(forced ? nullptr
                        : soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &error, &io,
                                      &quality, nullptr));
    // Borrows the bytes of forced_text, which therefore has to live until the reason is copied
    // below.
    if (forced) error = forced_text.constData();
    if (!soxr || error) {
        const QString reason = QString::fromUtf8(error ? error : "unknown error");
        qCWarning(lcResample, "Sample-rate converter unavailable (%s)", qUtf8Printable(reason));
        return fail(reason);
    }
    const auto ch = static_cast<size_t>(channels);
    std::vector<T> in(static_cast<size_t>(kChunkFrames) * ch);
    // One full block's output plus some headroom: from 44100 to 48000 Hz, 16384 frames give 17833
    // + 64 = 17897.
    const int64_t out_cap = resampled_frames(kChunkFrames, from_rate, to_rate) + 64;
    std::vector<T> out(static_cast<size_t>(out_cap) * ch);
    int64_t fed = 0, written = 0;
    // Cuts whatever the converter makes to the frames still owed, so the total written can't pass
    // target.
    auto deliver = [&](size_t count) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(count), target - written);
        if (n > 0) write(out.data(), n);
        written += std::max<int64_t>(n, 0);
    };
    while (fed < frames) {
        const int64_t n = std::min(kChunkFrames, frames - fed);
        read(fed, n, in.data());
        size_t offset = 0;
        // The converter may take only part of a block when the output buffer fills, so the rest is
        // offered again. Its counts are in frames, hence the factor ch on the pointer.
        while (offset < static_cast<size_t>(n)) {
            size_t used = 0, made = 0;
            soxr_process(soxr.get(), in.data() + offset * ch, static_cast<size_t>(n) - offset, &used,
                         out.data(), static_cast<size_t>(out_cap), &made);
            deliver(made);
            offset += used;
            // Without progress on either side the same call would repeat forever.
            if (used == 0 && made == 0) break;
        }
        fed += n;
    }
    // End of input: drain what the filter still holds.
    for (;;) {
        size_t made = 0;
        // A null input tells libsoxr that no more is coming; it is called until it yields nothing.
        soxr_process(soxr.get(), nullptr, 0, nullptr, out.data(), static_cast<size_t>(out_cap), &made);
        if (made == 0) break;
        deliver(made);
    }
    // Makes up any shortfall with silence, so a successful call delivers the promised length.
    if (written < target) {
        std::fill(out.begin(), out.end(), T(0));
        while (written < target) deliver(static_cast<size_t>(std::min(out_cap, target - written)));
    }
    return {};
}

// The template's body is visible only here, so callers link against these two instantiations.
template Status resample_chunked<float>(int, int, int, int64_t,
                                      const std::function<void(int64_t, int64_t, float *)> &,
                                      const std::function<void(const float *, int64_t)> &);
template Status resample_chunked<double>(int, int, int, int64_t,
                                       const std::function<void(int64_t, int64_t, double *)> &,
                                       const std::function<void(const double *, int64_t)> &);

std::vector<float> resample_interleaved(std::span<const float> samples, int channels,
                                        int from_rate, int to_rate) {
    if (channels < 1) return {};
    // Rounds down to whole frames: 7 samples in 2 channels are 3 frames, and the last sample is
    // dropped.
    const int64_t frames = static_cast<int64_t>(samples.size()) / channels;
    if (from_rate <= 0 || to_rate <= 0 || from_rate == to_rate)
        return {samples.begin(), samples.begin() + frames * channels};
    std::vector<float> out;
    out.reserve(static_cast<size_t>(resampled_frames(frames, from_rate, to_rate) * channels));
    const Status ok = resample_chunked<float>(
        channels, from_rate, to_rate, frames,
        [&](int64_t first, int64_t count, float *dst) {
            std::copy_n(samples.data() + first * channels, count * channels, dst);
        },
        [&](const float *src, int64_t count) { out.insert(out.end(), src, src + count * channels); });
    // Replaces the result with silence of the expected length, so callers that can't receive an
    // error still stay aligned.
    if (!ok) out.assign(static_cast<size_t>(resampled_frames(frames, from_rate, to_rate) * channels), 0.0f);
    return out;
}

SharedFloatAudio resample_audio(const SharedFloatAudio &audio, int from_rate, int to_rate) {
    // Hands back the same pointer, null included, so callers may compare pointers to see whether
    // anything was converted.
    if (!audio || from_rate <= 0 || to_rate <= 0 || from_rate == to_rate) return audio;
    auto out = std::make_shared<FloatAudio>();
    out->channels = audio->channels;
    out->samples = resample_interleaved(audio->samples, audio->channels, from_rate, to_rate);
    return out;
}

QString stem_conversion_error(const QString &stem_name, int to_rate, const QString &reason) {
    return QStringLiteral("Could not convert %1 to %2 Hz: %3").arg(stem_name).arg(to_rate).arg(reason);
}

} // namespace qv
