#pragma once
// Reading and writing audio files.
//
// WAV is read and written directly (libsndfile); every other format is
// decoded and encoded by the FFmpeg programs (see ffmpeg_programs.h), run as
// child processes with an argument vector (never a shell), "-nostdin", and
// file names passed as "file:" + absolute path so that a name like "-y.mp3"
// or "a:b.wav" is always a file. A file is recognised as WAV by its content,
// not its name. FFmpeg decodes to raw PCM (format taken from ffprobe) in a
// private temporary folder; an MP3, always 16-bit, is decoded to a WAV there
// instead, whose header gives its rate and channels without a probe. Encoded
// files are written under "<name>.part" and renamed over the target only when
// complete.
//
// Expected failures (missing FFmpeg, unreadable or corrupt file, failed
// encode, a child that stops making progress) are returned as error texts;
// nothing here throws. Safe to call from worker threads (no event loop needed).
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"

#include <QString>

#include "core/util/result.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace qv {

template <typename T>
using AudioResult = Result<T>;

enum class AudioFileFormat { Mp3, Wav, Flac };

struct EncodeOptions {
    AudioFileFormat format = AudioFileFormat::Mp3;
    // MP3 bit rate in FFmpeg's notation ("192k", "128k").
    QString bitrate = QStringLiteral("192k");
};

// The failure kind of a decode that gave fewer frames than the file states
// (a copy or download cut short, a damaged stretch skipped): the text names the
// file and what is missing.
inline constexpr char CUT_SHORT[] = "cut_short";

// A decoded file, with the engine's float form of it where that was made as
// it was read: `audio` is then empty, in the file's rate, channels and width,
// and `floats` stand for it.
struct DecodedAudio {
    AudioSegment audio;
    SharedFloatAudio floats;
};

// Front of the audio file layer; the real implementation runs FFmpeg.
class IAudioCodec {
public:
    virtual ~IAudioCodec() = default;
    virtual AudioResult<AudioSegment> decode(const QString &path) = 0;
    // The same, given up (a failure) soon after `stop` is set from another
    // thread; a codec that cannot stop decodes whole.
    virtual AudioResult<AudioSegment> decode_until(const QString &path, const std::atomic<bool> &stop) {
        (void)stop;
        return decode(path);
    }
    // decode_until, with the samples made into floats of `channels` channels
    // as they are read (what to_float_audio makes of the decoded segment)
    // wherever those floats give the segment back exactly (restores_segment:
    // 16-bit, no channel dropped) and the file is at `rate` (0: any), so that
    // a long stem is never held whole in 16 bits as well. Elsewhere, and in a
    // codec that cannot, `floats` is null and `audio` the whole segment.
    virtual AudioResult<DecodedAudio> decode_floats_until(const QString &path, int rate, int channels,
                                                          const std::atomic<bool> &stop) {
        (void)rate;
        (void)channels;
        AudioResult<AudioSegment> audio = decode_until(path, stop);
        if (!audio) return audio.failure();
        return DecodedAudio{std::move(*audio), nullptr};
    }
    virtual Status encode(const AudioSegment &audio, const QString &path,
                           const EncodeOptions &options) = 0;
    // Duration in seconds as the prober reports it.
    virtual AudioResult<double> probe_duration(const QString &path) = 0;
    // Channel count of the first audio stream as the prober reports it; a
    // codec without a prober reports none.
    virtual AudioResult<int> probe_channels(const QString &path) {
        return fail(QStringLiteral("Could not read the channel count of %1").arg(path));
    }
};

class FfmpegAudioCodec : public IAudioCodec {
public:
    // A child process that neither produces output nor accepts input for
    // `idle_timeout` is killed and reported as failed.
    explicit FfmpegAudioCodec(std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));

    AudioResult<AudioSegment> decode(const QString &path) override;
    // An FFmpeg child is killed, the in-process read stops between blocks.
    AudioResult<AudioSegment> decode_until(const QString &path, const std::atomic<bool> &stop) override;
    AudioResult<DecodedAudio> decode_floats_until(const QString &path, int rate, int channels,
                                                  const std::atomic<bool> &stop) override;
    Status encode(const AudioSegment &audio, const QString &path,
                  const EncodeOptions &options) override;
    AudioResult<double> probe_duration(const QString &path) override;
    AudioResult<int> probe_channels(const QString &path) override;

private:
    std::chrono::milliseconds idle_timeout_;
};

// The process-wide codec (an FfmpegAudioCodec unless replaced, e.g. by a test).
std::shared_ptr<IAudioCodec> audio_codec();
void set_audio_codec(std::shared_ptr<IAudioCodec> codec);  // nullptr restores the default

// Shorthands through audio_codec().
AudioResult<AudioSegment> decode_audio_file(const QString &path);
AudioResult<AudioSegment> decode_audio_file(const QString &path, const std::atomic<bool> &stop);
Status encode_audio_file(const AudioSegment &audio, const QString &path,
                         const EncodeOptions &options = {});
AudioResult<double> probe_duration_seconds(const QString &path);
AudioResult<int> probe_channel_count(const QString &path);

// Direct WAV access (libsndfile). 8-bit files give width 1, 16-bit width 2,
// deeper or floating-point files width 4 (floats at the level written,
// clipped at full scale, as FFmpeg converts them). A read that ends with an
// error is a failure, never a shorter file.
// With `stop`, the read checks it between blocks and fails once it is set.
AudioResult<AudioSegment> read_wav_file(const QString &path, const std::atomic<bool> *stop = nullptr);
// Writes 8-, 16- or 32-bit PCM WAV under "<path>.part", then renames it.
// With `stop`, the write checks it between blocks and, once it is set,
// removes the part and fails.
Status write_wav_file(const AudioSegment &audio, const QString &path, const std::atomic<bool> *stop = nullptr);
// True when the file starts with a RIFF/RF64 WAVE header.
bool looks_like_wav(const QString &path);

} // namespace qv
