#include "core/audio/audio_codec.h"

#include "core/app/app_paths.h"
#include "core/app/ffmpeg_programs.h"
#include "core/audio/audio_headers.h"
#include "core/audio/segment_floats.h"
#include "core/util/atomic_file.h"
#include "core/util/checked.h"
#include "core/util/failure_kind.h"
#include "core/util/huge_pages.h"
#include "core/util/json.h"
#include "core/util/service.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcCodec, "audio_codec")

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// FFmpeg reads "file:" + absolute path as a plain file whatever its name.
QString ffmpeg_file_arg(const QString &path) {
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

// Flushes a finished file to disk, so that the rename that follows can never
// expose an empty or truncated stem after a crash.
bool sync_file(const QString &path, QString *error) {
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
#else
    Q_UNUSED(path);
    Q_UNUSED(error);
#endif
    return true;
}

// Syncs the finished ".part" and renames it over the target (the rename is
// made durable too); on failure the ".part" is removed and the target kept.
Status move_into_place(const QString &part, const QString &target) {
    QString err;
    if (!sync_file(part, &err)) {
        QFile::remove(part);
        return fail(QStringLiteral("Could not write %1: %2").arg(target, err));
    }
    if (!file_ops().rename(part, target, &err)) {
        QFile::remove(part);
        return fail(QStringLiteral("Could not move %1 into place: %2").arg(target, err));
    }
    return {};
}

struct ChildRun {
    bool started = false;
    bool stopped = false;  // by the caller's stop flag
    bool timed_out = false;
    bool crashed = false;
    int exit_code = -1;
    QString start_error;
    QByteArray error_tail;       // end of stderr
    AudioSegment::Bytes output;  // stdout when collected

    bool succeeded() const { return started && !stopped && !timed_out && !crashed && exit_code == 0; }
};

// Runs a program, feeds `input` to its stdin and collects stdout. A child
// that makes no progress (no input accepted, no output produced, no growth
// of `progress_file` when given) for `idle` is killed, and so is one whose
// caller sets `stop` (looked at every 100 ms at most).
ChildRun run_child(const QString &program, const QStringList &args, const uint8_t *input,
                   size_t input_size, bool collect_output, std::chrono::milliseconds idle,
                   const QString &progress_file = {}, const std::atomic<bool> *stop = nullptr) {
    constexpr qint64 chunk = 1 << 20;
    constexpr qsizetype error_tail_max = 4096;
    ChildRun run;
    QProcess p;
    prepare_child_process(p);
    p.setProgram(program);
    p.setArguments(args);
    if (!input) p.setStandardInputFile(QProcess::nullDevice());
    if (!collect_output) p.setStandardOutputFile(QProcess::nullDevice());
    p.start();
    if (!p.waitForStarted(static_cast<int>(idle.count()))) {
        run.start_error = p.errorString();
        p.kill();
        p.waitForFinished(1000);
        return run;
    }
    run.started = true;

    auto drain = [&] {
        bool any = false;
        if (collect_output) {
            const QByteArray out = p.readAllStandardOutput();
            if (!out.isEmpty()) {
                run.output.insert(run.output.end(), out.begin(), out.end());
                any = true;
            }
        }
        const QByteArray err = p.readAllStandardError();
        if (!err.isEmpty()) {
            run.error_tail += err;
            if (run.error_tail.size() > error_tail_max)
                run.error_tail = run.error_tail.right(error_tail_max);
            any = true;
        }
        return any;
    };

    qint64 progress_size = 0;
    auto file_grew = [&] {
        if (progress_file.isEmpty()) return false;
        const qint64 size = QFileInfo(progress_file).size();
        const bool grew = size > progress_size;
        progress_size = std::max(progress_size, size);
        return grew;
    };

    auto last_progress = Clock::now();
    size_t written = 0;
    while (p.state() == QProcess::Running) {
        bool progressed = false;
        if (input && written < input_size) {
            if (p.bytesToWrite() < chunk) {
                const qint64 n = std::min<qint64>(chunk, static_cast<qint64>(input_size - written));
                p.write(reinterpret_cast<const char *>(input + written), n);
                written += static_cast<size_t>(n);
            }
            const qint64 before = p.bytesToWrite();
            p.waitForBytesWritten(100);
            progressed = p.bytesToWrite() < before;
            if (written == input_size && p.bytesToWrite() == 0) p.closeWriteChannel();
        } else {
            if (input) p.closeWriteChannel();
            if (p.waitForFinished(100)) break;
        }
        if (stop && stop->load()) {
            run.stopped = true;
            p.kill();
            p.waitForFinished(5000);
            return run;
        }
        if (drain()) progressed = true;
        if (file_grew()) progressed = true;
        if (progressed) {
            last_progress = Clock::now();
        } else if (Clock::now() - last_progress > idle) {
            qCWarning(lcCodec, "%s made no progress for %lld ms; stopping it",
                      qUtf8Printable(program), static_cast<long long>(idle.count()));
            run.timed_out = true;
            p.kill();
            p.waitForFinished(5000);
            return run;
        }
    }
    p.waitForFinished(1000);
    drain();
    run.crashed = p.exitStatus() == QProcess::CrashExit;
    run.exit_code = p.exitCode();
    return run;
}

QString last_error_line(const QByteArray &tail) {
    const QList<QByteArray> lines = tail.trimmed().split('\n');
    return lines.isEmpty() ? QString() : QString::fromUtf8(lines.back().trimmed());
}

// Error text for a failed run; `what` says what was attempted.
QString child_error(const QString &program, const ChildRun &run, const QString &what) {
    if (!run.started)
        return QStringLiteral("FFmpeg is not available: could not run \"%1\" (%2)")
            .arg(program, run.start_error);
    if (run.stopped) return QStringLiteral("%1: stopped").arg(what);
    if (run.timed_out) return QStringLiteral("%1: FFmpeg stopped responding").arg(what);
    if (run.crashed) return QStringLiteral("%1: FFmpeg crashed").arg(what);
    const QString detail = last_error_line(run.error_tail);
    return detail.isEmpty() ? QStringLiteral("%1: FFmpeg exit code %2").arg(what).arg(run.exit_code)
                            : QStringLiteral("%1: %2").arg(what, detail);
}

SNDFILE *open_sndfile(const QString &path, int mode, SF_INFO *info) {
#if defined(Q_OS_WIN) && defined(ENABLE_SNDFILE_WINDOWS_PROTOTYPES)
    return sf_wchar_open(path.toStdWString().c_str(), mode, info);
#else
    return sf_open(QFile::encodeName(path).constData(), mode, info);
#endif
}

struct StreamInfo {
    int rate = 0;
    int channels = 0;
    int width = 2;
};

AudioResult<StreamInfo> probe_stream(const QString &path, std::chrono::milliseconds idle,
                                     const std::atomic<bool> *stop = nullptr) {
    const QString ffprobe = ffmpeg_programs().ffprobe;
    const QStringList args{"-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=codec_name,sample_rate,channels,sample_fmt,bits_per_raw_sample",
                           "-of", "json", ffmpeg_file_arg(path)};
    const ChildRun run = run_child(ffprobe, args, nullptr, 0, true, idle, {}, stop);
    const QString what = QStringLiteral("Could not read %1").arg(path);
    if (!run.succeeded()) return fail(child_error(ffprobe, run, what));
    const auto doc = parse_json(QByteArray(reinterpret_cast<const char *>(run.output.data()),
                                           static_cast<qsizetype>(run.output.size())));
    if (!doc || !doc->contains("streams") || !(*doc)["streams"].is_array() ||
        (*doc)["streams"].empty())
        return fail(QStringLiteral("%1: no audio stream").arg(what));
    const ojson &s = (*doc)["streams"][0];
    StreamInfo info;
    info.rate = json_str(s, "sample_rate").toInt();
    info.channels = saturate_cast<int>(json_int(s, "channels"));
    const QString fmt = json_str(s, "sample_fmt");
    const QString codec = json_str(s, "codec_name");
    const int raw_bits = json_str(s, "bits_per_raw_sample").toInt();
    // Keep the source's precision: 8-bit stays 8-bit, deep PCM and float PCM
    // become 32-bit; lossy codecs (float decoders) decode to 16-bit.
    if (fmt.startsWith("u8"))
        info.width = 1;
    else if (fmt.startsWith("s32") || fmt.startsWith("s64"))
        info.width = (raw_bits == 0 || raw_bits > 16) ? 4 : 2;
    else if ((fmt.startsWith("flt") || fmt.startsWith("dbl")) && codec.startsWith("pcm_"))
        info.width = 4;
    else
        info.width = 2;
    if (info.rate <= 0 || info.channels <= 0)
        return fail(QStringLiteral("%1: no audio stream").arg(what));
    return (info);
}

const char *raw_format(int width) {
    switch (width) {
    case 1: return "u8";
    case 4: return "s32le";
    default: return "s16le";
    }
}

Service<IAudioCodec> &audio_codecs() {
    static auto *s = new Service<IAudioCodec>([] { return std::make_shared<FfmpegAudioCodec>(); });
    return *s;
}

} // namespace

bool looks_like_wav(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = f.read(12);
    return head.size() == 12 && (head.startsWith("RIFF") || head.startsWith("RF64")) &&
           head.mid(8, 4) == "WAVE";
}

namespace {

// FFmpeg's arguments up to the output: the first audio stream of `path` alone.
QStringList decode_input_args(const QString &path) {
    return {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", ffmpeg_file_arg(path),
            "-map", "0:a:0", "-vn", "-sn", "-dn"};
}

// MP3s up to this size are decoded in the program (about a minute at
// 128 kbit/s; a spoken cue is a few seconds).
constexpr qint64 SHORT_MP3_BYTES = qint64(1) << 20;

bool looks_like_mp3(const QString &path) { return read_mp3_head(path).mp3; }

// A length as a message gives it: seconds, or hours and minutes past an hour.
QString length_text(qint64 frames, int rate) {
    const double seconds = double(frames) / rate;
    if (seconds < 3600) return QString::number(seconds, 'f', 2) + QStringLiteral(" s");
    const qint64 minutes = qint64(seconds) / 60;
    return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

// What the frames a file holds decode to, when they run whole to its end
// (-1 otherwise), and whether its header may state more than that because of
// how the file was written rather than because frames are missing.
struct Held {
    qint64 frames = -1;
    bool as_written = false;
};

// A decode that gave fewer frames than the file states is a file cut short or
// damaged, never a shorter stem: the loss would otherwise show only by
// listening, with everything after it early against the other stems. Where
// every frame the file holds decoded, it is whole as written when its writer
// is known to overstate or stated a placeholder, else its header states more
// than it holds: the refusal says so rather than count seconds lost. A
// refusal names only lengths the file states or holds, in samples where two
// would read the same in seconds. `held` is asked only for a short decode.
Status check_stated_length(const QString &what, StatedLength stated, qint64 decoded, int rate,
                           const std::function<Held()> &held) {
    if (!stated.placeholder && (stated.frames < 0 || decoded >= stated.frames)) return {};
    const Held h = held();
    const bool holds_all = h.frames >= 0 && decoded >= h.frames;
    if (holds_all && (h.as_written || stated.placeholder)) return {};
    const QString states = length_text(stated.frames, rate);
    const auto samples = [](qint64 n) {
        return n == 1 ? QStringLiteral("1 sample") : QStringLiteral("%1 samples").arg(n);
    };
    if (holds_all) {
        const QString holds = length_text(decoded, rate);
        const QString short_of = holds == states ? QStringLiteral("the file ends %1 short of it").arg(samples(stated.frames - decoded))
                                                 : QStringLiteral("the file holds %1").arg(holds);
        return fail_as(CUT_SHORT, QStringLiteral("%1: the file is cut short or its header is wrong: its header states %2; %3")
                                      .arg(what, states, short_of));
    }
    QString lost;
    if (stated.placeholder) {
        lost = decoded > 0 ? QStringLiteral("its header states no length; %1 decoded before the damage").arg(length_text(decoded, rate))
                           : QStringLiteral("its header states no length, and nothing of it could be read");
    } else if (decoded <= 0) {
        lost = QStringLiteral("nothing of its %1 could be read").arg(states);
    } else {
        const QString missing = length_text(stated.frames - decoded, rate);
        lost = QStringLiteral("%1 of its %2 could not be read")
                   .arg(missing == length_text(0, rate) ? samples(stated.frames - decoded) : missing, states);
    }
    return fail_as(CUT_SHORT, QStringLiteral("%1: the file is cut short or damaged: %2").arg(what, lost));
}

// An MP3's check: FFmpeg's length of its stated count against that of the
// frames it holds; a count at most one past them is a writer's. xingmux
// counts its own Xing frame and writes no LAME extension: its audio is
// whole once every other frame decoded, the last one cut short or not, as a
// LAME file's is once its count did.
Status check_mp3_length(const QString &what, const QString &path, qint64 decoded, int rate) {
    const Mp3Head head = read_mp3_head(path);
    if (head.count > 0 && !head.lame && decoded >= ffmpeg_mp3_length(head, head.count - 1)) return {};
    const qint64 stated = head.count > 0 ? ffmpeg_mp3_length(head, head.count) : -1;
    return check_stated_length(what, {stated, false}, decoded, rate, [&] {
        const Mp3Frames frames = count_mp3_frames(path, head);
        if (!frames.whole) return Held{};
        return Held{ffmpeg_mp3_length(head, frames.frames), frames.frames + 1 >= head.count};
    });
}

// A FLAC's check: its total against its last frame; a stream of fixed
// blocks that ends on a shorter block ends where its encoder ended it (a
// total it could not fix on a pipe, or one too many).
Status check_flac_length(const QString &what, const QString &path, qint64 decoded, int rate) {
    return check_stated_length(what, flac_stated_length(path), decoded, rate, [&] {
        const FlacEnd end = read_flac_end(path);
        return Held{end.frames, end.short_block};
    });
}

// Floating-point samples as FFmpeg converts them to 32-bit integers: scaled
// by 2^31, rounded, clipped at full scale.
int32_t float_to_s32(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int32_t>(std::llrint(std::clamp(v * 2147483648.0, -2147483648.0, 2147483647.0)));
}

// A decoded MP3's float samples as FFmpeg converts them to 16 bits: values
// over full scale are clipped, never wrapped.
int16_t float_to_s16(float v) {
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(std::lrintf(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
}

// Bytes of one frame of plain PCM or float data; 0 for coded data.
int bytes_per_frame(int sub, int channels) {
    switch (sub) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return channels;
    case SF_FORMAT_PCM_16: return 2 * channels;
    case SF_FORMAT_PCM_24: return 3 * channels;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4 * channels;
    case SF_FORMAT_DOUBLE: return 8 * channels;
    default: return 0;
    }
}

// The whole frames a RIFF WAV's data chunk holds: its stated size, cut to the
// file's end, or up to the end when the size was never written (0) or left
// open (all ones). -1 when that cannot be told (another container, coded data).
qint64 wav_data_frames(const QString &path, int frame_bytes) {
    if (frame_bytes <= 0) return -1;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray riff = f.read(12);
    if (riff.size() < 12 || !riff.startsWith("RIFF") || riff.mid(8, 4) != "WAVE") return -1;
    qint64 at = 12;
    const qint64 size = f.size();
    while (at + 8 <= size && f.seek(at)) {
        const QByteArray chunk = f.read(8);
        if (chunk.size() < 8) return -1;
        const qint64 stated = qFromLittleEndian<quint32>(chunk.constData() + 4);
        at += 8;
        if (chunk.startsWith("data")) {
            const qint64 rest = size - at;
            const qint64 bytes = (stated == 0 || stated == 0xffffffffLL) ? rest : std::min(stated, rest);
            return bytes / frame_bytes;
        }
        at += stated + (stated & 1);
    }
    return -1;
}

// The float form a decode is asked for (decode_floats_until).
struct FloatForm {
    int rate = 0;  // 0: any
    int channels = 0;

    // Whether a file of this format is made into these floats as it is read:
    // where they give its 16-bit samples back exactly.
    bool takes(int file_rate, int file_channels, int width) const {
        return width == 2 && channels >= 1 && channels >= file_channels && (rate == 0 || rate == file_rate);
    }
};

AudioResult<DecodedAudio> read_wav(const QString &path, const std::atomic<bool> *stop, const FloatForm *form);

} // namespace

AudioResult<AudioSegment> read_wav_file(const QString &path, const std::atomic<bool> *stop) {
    AudioResult<DecodedAudio> read = read_wav(path, stop, nullptr);
    if (!read) return read.failure();
    return std::move(read->audio);
}

namespace {

AudioResult<DecodedAudio> read_wav(const QString &path, const std::atomic<bool> *stop, const FloatForm *form) {
    SF_INFO info{};
    SNDFILE *f = open_sndfile(path, SFM_READ, &info);
    if (!f)
        return fail(
            QStringLiteral("Could not read WAV file %1: %2").arg(path, sf_strerror(nullptr)));
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(f);
        return fail(
            QStringLiteral("Could not read WAV file %1: bad format").arg(path));
    }
    const bool mpeg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    // MP3 in a WAV (format 0x55): libsndfile takes its length from the
    // first frame's rate, and a VBR or ABR file ends its read there, short,
    // with no word. No header of its own states the length: FFmpeg reads it.
    if (!mpeg &&
        (sub == SF_FORMAT_MPEG_LAYER_I || sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III)) {
        sf_close(f);
        return fail(QStringLiteral("Could not read %1: the WAV holds MPEG audio, whose length it does not state").arg(path));
    }
    if (mpeg) {
        const Mp3Head head = read_mp3_head(path);
        QString refused;
        // Its length would be a guess from the first frame, and the read
        // would stop there. A VBRI frame, or a Xing frame without its count,
        // gives the reader no count either.
        if (!head.sized || head.count <= 0) refused = QStringLiteral("the MP3 does not state its length");
        else if (head.more_than_stated || count_mp3_frames(path, head).frames > head.count)
            refused = QStringLiteral("the MP3 holds more than its header states");
        else if (head.delay_unstated) refused = QStringLiteral("the MP3 does not state its encoder delay");
        if (!refused.isEmpty()) {
            sf_close(f);
            return fail(QStringLiteral("Could not read %1: %2").arg(path, refused));
        }
    }
    const bool floating = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    int width = 2;
    if (sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8) width = 1;
    if (sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 || floating) width = 4;

    const int ch = info.channels;
    constexpr sf_count_t block = 65536;
    const auto block_samples = static_cast<size_t>(block * ch);
    AudioSegment::Bytes pcm;
    std::shared_ptr<FloatAudio> floats;
    if (form && form->takes(info.samplerate, ch, width)) {
        floats = std::make_shared<FloatAudio>();
        floats->channels = form->channels;
        if (info.frames > 0) reserve_huge(floats->samples, static_cast<size_t>(info.frames) * form->channels);
    } else if (info.frames > 0) {
        reserve_huge(pcm, static_cast<size_t>(info.frames) * ch * width);
    }
    // Floats are made only of 16-bit samples (FloatForm::takes).
    const auto append = [&pcm, &floats, ch](const void *p, size_t bytes) {
        const auto *b = static_cast<const uint8_t *>(p);
        if (floats) append_float_frames(*floats, b, static_cast<int64_t>(bytes / (size_t(ch) * 2)), ch, 2);
        else pcm.insert(pcm.end(), b, b + bytes);
    };
    std::vector<int32_t> ibuf;
    std::vector<int16_t> sbuf;
    std::vector<double> dbuf;
    std::vector<float> fbuf;
    // Floats are read as such and converted here: libsndfile's own
    // float-to-integer paths scale a file to its peak or wrap past full scale.
    const auto read_converted = [&](auto read, auto convert, auto &in, auto &out) -> sf_count_t {
        in.resize(block_samples);
        out.resize(block_samples);
        const sf_count_t got = read(f, in.data(), block);
        const auto n = static_cast<size_t>(got * ch);
        std::transform(in.data(), in.data() + n, out.data(), convert);
        append(out.data(), n * sizeof(out[0]));
        return got;
    };
    sf_count_t total = 0;
    for (;;) {
        if (stop && stop->load()) {
            sf_close(f);
            return fail(QStringLiteral("Could not read %1: stopped").arg(path));
        }
        sf_count_t got = 0;
        if (floating) {
            got = read_converted(sf_readf_double, float_to_s32, dbuf, ibuf);
        } else if (mpeg) {
            got = read_converted(sf_readf_float, float_to_s16, fbuf, sbuf);
        } else if (width == 4) {
            ibuf.resize(block_samples);
            got = sf_readf_int(f, ibuf.data(), block);
            append(ibuf.data(), static_cast<size_t>(got * ch) * 4);
        } else {
            sbuf.resize(block_samples);
            got = sf_readf_short(f, sbuf.data(), block);
            if (width == 2) {
                append(sbuf.data(), static_cast<size_t>(got * ch) * 2);
            } else {
                for (sf_count_t i = 0; i < got * ch; ++i)
                    pcm.push_back(static_cast<uint8_t>((sbuf[static_cast<size_t>(i)] >> 8) + 128));
            }
        }
        total += got;
        if (got < block) break;
    }
    // A read that ends early is a failure, never a shorter file: an MP3
    // states its exact length, and a damaged one stops with an error.
    const int error = sf_error(f);
    const QString error_text = QString::fromUtf8(sf_strerror(f));
    sf_close(f);
    if (error != SF_ERR_NO_ERROR)
        return fail(QStringLiteral("Could not read %1: %2").arg(path, error_text));
    if (mpeg && total < info.frames)
        return fail(QStringLiteral("Could not read %1: the MP3 ends early").arg(path));
    // A header a recorder never finished states no data: libsndfile then
    // reads none of what the file holds.
    const qint64 held = wav_data_frames(path, bytes_per_frame(sub, ch));
    if (!mpeg && held > total)
        return fail(QStringLiteral("Could not read %1: the WAV holds more than its header states").arg(path));
    if (floats) return DecodedAudio{AudioSegment::from_pcm({}, info.samplerate, ch, width), std::move(floats)};
    return DecodedAudio{AudioSegment::from_pcm(std::move(pcm), info.samplerate, ch, width), nullptr};
}

} // namespace

Status write_wav_file(const AudioSegment &audio, const QString &path, const std::atomic<bool> *stop) {
    const QString target = QFileInfo(path).absoluteFilePath();
    const QString part = target + QStringLiteral(".part");
    SF_INFO info{};
    info.samplerate = audio.frame_rate();
    info.channels = audio.channels();
    const int sub = audio.sample_width() == 1   ? SF_FORMAT_PCM_U8
                    : audio.sample_width() == 4 ? SF_FORMAT_PCM_32
                                                : SF_FORMAT_PCM_16;
    info.format = SF_FORMAT_WAV | sub;
    SNDFILE *f = open_sndfile(part, SFM_WRITE, &info);
    if (!f)
        return fail(QStringLiteral("Could not write %1: %2").arg(path, sf_strerror(nullptr)));
    const sf_count_t frames = audio.frame_count();
    // The PCM is already little-endian and frame aligned as the file wants it
    // (8-bit unsigned included), so it is written as stored, without a copy,
    // in blocks of whole frames.
    const sf_count_t width = audio.frame_width();
    const sf_count_t block = std::max<sf_count_t>(1, (sf_count_t(4) << 20) / std::max<sf_count_t>(1, width)) * width;
    const auto *bytes = static_cast<const char *>(static_cast<const void *>(audio.raw_data()));
    const sf_count_t total = static_cast<sf_count_t>(audio.byte_size());
    sf_count_t written = 0;
    bool stopped = false;
    while (written < total) {
        if (stop && stop->load()) {
            stopped = true;
            break;
        }
        const sf_count_t n = std::min(block, total - written);
        const sf_count_t w = sf_write_raw(f, bytes + written, n);
        written += std::max<sf_count_t>(0, w);
        if (w != n) break;
    }
    const sf_count_t done = written / std::max<sf_count_t>(1, width);
    const QString write_error = QString::fromUtf8(sf_strerror(f));
    const int close_rc = sf_close(f);
    if (stopped) {
        QFile::remove(part);
        return fail(QStringLiteral("Stopped before %1 was written").arg(path));
    }
    if (done != frames || close_rc != 0) {
        QFile::remove(part);
        return fail(QStringLiteral("Could not write %1: %2").arg(path, write_error));
    }
    return move_into_place(part, target);
}

FfmpegAudioCodec::FfmpegAudioCodec(std::chrono::milliseconds idle_timeout)
    : idle_timeout_(idle_timeout) {}

AudioResult<AudioSegment> FfmpegAudioCodec::decode(const QString &path) {
    static const std::atomic<bool> never{false};
    return decode_until(path, never);
}

namespace {

// FfmpegAudioCodec's decode, into `form` where it takes the file.
AudioResult<DecodedAudio> decode_as(const QString &path, const std::atomic<bool> &stop,
                                    std::chrono::milliseconds idle_timeout, const FloatForm *form) {
    if (!QFileInfo(path).isFile())
        return fail(QStringLiteral("File not found: %1").arg(path));
    const bool wav = looks_like_wav(path);
    const bool mp3 = !wav && looks_like_mp3(path);
    // libsndfile reads WAV, and a short MP3 (a spoken cue) too: for one,
    // starting the program would cost more than the decode, and forking a
    // program that holds a whole song stalls its other threads while its
    // memory is marked to copy. It trims an MP3's encoder delay and padding as
    // FFmpeg does. What it cannot read whole (an unusual codec, an MP3 that
    // does not state its length or is damaged) goes to FFmpeg.
    if (wav || (mp3 && QFileInfo(path).size() <= SHORT_MP3_BYTES)) {
        if (auto read = read_wav(path, &stop, form)) return read;
        if (stop.load()) return fail(QStringLiteral("Could not decode %1: stopped").arg(path));
    }
    const QString ffmpeg = ffmpeg_programs().ffmpeg;
    // The PCM goes to a private temporary file rather than through stdout:
    // reading a large pipe through QProcess costs about as much again as the
    // decode itself.
    const QString what = QStringLiteral("Could not decode %1").arg(path);
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return fail(QStringLiteral("%1: no temporary folder (%2)").arg(what, scratch.errorString()));
    if (mp3) {
        // MP3 is lossy and always decodes to 16-bit, so its rate and channels
        // come from the decoded WAV's header: no prober run per file.
        const QString wav = scratch.filePath(QStringLiteral("decoded.wav"));
        const QStringList args = decode_input_args(path)
                                 << "-f" << "wav" << "-acodec" << "pcm_s16le" << ffmpeg_file_arg(wav);
        const ChildRun run = run_child(ffmpeg, args, nullptr, 0, false, idle_timeout, wav, &stop);
        if (!run.succeeded()) return fail(child_error(ffmpeg, run, what));
        auto decoded = read_wav(wav, &stop, form);
        if (!decoded) return fail(QStringLiteral("%1: %2").arg(what, decoded.error()));
        const AudioSegment &a = decoded->audio;
        const qint64 frames = decoded->floats ? decoded->floats->frames() : a.frame_count();
        if (Status whole = check_mp3_length(what, path, frames, a.frame_rate()); !whole)
            return whole.failure();
        return decoded;
    }
    const auto probed = probe_stream(path, idle_timeout, &stop);
    if (!probed) return fail(probed.error());
    const StreamInfo info = *probed;
    const QString fmt = QString::fromLatin1(raw_format(info.width));
    const QString raw = scratch.filePath(QStringLiteral("decoded.raw"));
    const QStringList args = decode_input_args(path)
                             << "-f" << fmt << "-acodec" << (info.width == 1 ? QStringLiteral("pcm_u8") : "pcm_" + fmt)
                             << "-ac" << QString::number(info.channels) << "-ar" << QString::number(info.rate)
                             << ffmpeg_file_arg(raw);
    const ChildRun run = run_child(ffmpeg, args, nullptr, 0, false, idle_timeout, raw, &stop);
    if (!run.succeeded()) return fail(child_error(ffmpeg, run, what));
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly))
        return fail(
            QStringLiteral("%1: %2").arg(what, file.errorString()));
    if (Status whole = check_flac_length(what, path, file.size() / (qint64(info.channels) * info.width), info.rate);
        !whole)
        return whole.failure();
    if (form && form->takes(info.rate, info.channels, info.width)) {
        const int frame_bytes = info.channels * 2;
        const qint64 frames = file.size() / frame_bytes;
        auto floats = std::make_shared<FloatAudio>();
        floats->channels = form->channels;
        reserve_huge(floats->samples, static_cast<size_t>(frames) * form->channels);
        constexpr qint64 block = 65536;
        std::vector<uint8_t> bytes(static_cast<size_t>(block * frame_bytes));
        for (qint64 done = 0; done < frames;) {
            const qint64 n = std::min(block, frames - done);
            if (file.read(reinterpret_cast<char *>(bytes.data()), n * frame_bytes) != n * frame_bytes)
                return fail(QStringLiteral("%1: %2").arg(what, file.errorString()));
            append_float_frames(*floats, bytes.data(), n, info.channels, 2);
            done += n;
        }
        return DecodedAudio{AudioSegment::from_pcm({}, info.rate, info.channels, 2), std::move(floats)};
    }
    AudioSegment::Bytes pcm;
    reserve_huge(pcm, static_cast<size_t>(file.size()));
    pcm.resize(static_cast<size_t>(file.size()));
    if (!pcm.empty() &&
        file.read(reinterpret_cast<char *>(pcm.data()), file.size()) != file.size())
        return fail(
            QStringLiteral("%1: %2").arg(what, file.errorString()));
    return DecodedAudio{AudioSegment::from_pcm(std::move(pcm), info.rate, info.channels, info.width), nullptr};
}

} // namespace

AudioResult<AudioSegment> FfmpegAudioCodec::decode_until(const QString &path, const std::atomic<bool> &stop) {
    AudioResult<DecodedAudio> decoded = decode_as(path, stop, idle_timeout_, nullptr);
    if (!decoded) return decoded.failure();
    return std::move(decoded->audio);
}

AudioResult<DecodedAudio> FfmpegAudioCodec::decode_floats_until(const QString &path, int rate, int channels,
                                                                const std::atomic<bool> &stop) {
    const FloatForm form{rate, channels};
    return decode_as(path, stop, idle_timeout_, &form);
}

Status FfmpegAudioCodec::encode(const AudioSegment &audio, const QString &path,
                                const EncodeOptions &options) {
    if (options.format == AudioFileFormat::Wav) return write_wav_file(audio, path);
    const QString target = QFileInfo(path).absoluteFilePath();
    const QString part = target + QStringLiteral(".part");
    const QString ffmpeg = ffmpeg_programs().ffmpeg;
    QStringList args{"-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                     "-f", QString::fromLatin1(raw_format(audio.sample_width())),
                     "-ar", QString::number(audio.frame_rate()),
                     "-ac", QString::number(audio.channels()), "-i", "pipe:0"};
    if (options.format == AudioFileFormat::Mp3)
        args << "-c:a" << "libmp3lame" << "-b:a" << options.bitrate << "-f" << "mp3";
    else
        args << "-c:a" << "flac" << "-f" << "flac";
    args << ffmpeg_file_arg(part);
    const ChildRun run =
        run_child(ffmpeg, args, audio.raw_data(), audio.byte_size(), false, idle_timeout_);
    if (!run.succeeded() || !QFileInfo(part).isFile()) {
        QFile::remove(part);
        return fail(child_error(ffmpeg, run, QStringLiteral("Could not encode %1").arg(path)));
    }
    return move_into_place(part, target);
}

AudioResult<double> FfmpegAudioCodec::probe_duration(const QString &path) {
    if (!QFileInfo(path).isFile())
        return fail(QStringLiteral("File not found: %1").arg(path));
    const QString ffprobe = ffmpeg_programs().ffprobe;
    const QStringList args{"-v", "error", "-show_entries", "format=duration",
                           "-of", "default=noprint_wrappers=1:nokey=1", ffmpeg_file_arg(path)};
    const ChildRun run = run_child(ffprobe, args, nullptr, 0, true, idle_timeout_);
    const QString what = QStringLiteral("Could not read the duration of %1").arg(path);
    if (!run.succeeded()) return fail(child_error(ffprobe, run, what));
    bool ok = false;
    const double seconds =
        QByteArray(reinterpret_cast<const char *>(run.output.data()),
                   static_cast<qsizetype>(run.output.size()))
            .trimmed()
            .toDouble(&ok);
    if (!ok || seconds < 0) return fail(what);
    return (seconds);
}

AudioResult<int> FfmpegAudioCodec::probe_channels(const QString &path) {
    if (!QFileInfo(path).isFile()) return fail(QStringLiteral("File not found: %1").arg(path));
    const auto probed = probe_stream(path, idle_timeout_);
    if (!probed) return probed.failure();
    return probed->channels;
}

std::shared_ptr<IAudioCodec> audio_codec() { return audio_codecs().get(); }

void set_audio_codec(std::shared_ptr<IAudioCodec> codec) { audio_codecs().replace(std::move(codec)); }

AudioResult<AudioSegment> decode_audio_file(const QString &path) {
    return audio_codec()->decode(path);
}

AudioResult<AudioSegment> decode_audio_file(const QString &path, const std::atomic<bool> &stop) {
    return audio_codec()->decode_until(path, stop);
}

Status encode_audio_file(const AudioSegment &audio, const QString &path,
                         const EncodeOptions &options) {
    return audio_codec()->encode(audio, path, options);
}

AudioResult<double> probe_duration_seconds(const QString &path) {
    return audio_codec()->probe_duration(path);
}

AudioResult<int> probe_channel_count(const QString &path) { return audio_codec()->probe_channels(path); }

} // namespace qv
