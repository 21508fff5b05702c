#include "core/audio/audio_codec.h"

#include "core/app/ffmpeg_programs.h"
#include "core/audio/segment_floats.h"
#include "core/util/atomic_file.h"
#include "core/util/failure_kind.h"
#include "fakes/fake_audio_codec.h"
#include "support/audio_header_edits.h"
#include "support/temp_env.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>

namespace qv {
namespace {

constexpr int64_t MP3_FRAME = 1152;

AudioSegment tone_segment(int ms, int channels = 2, int width = 2, int rate = 44100) {
    const auto tone = test::make_tone(440.0, ms, rate, channels, 0.5f);
    return AudioSegment::from_float_interleaved(tone.samples, rate, channels, width);
}

class AudioCodecTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        test::TempEnvTest::SetUp();
        old_cwd_ = QDir::currentPath();
    }
    void TearDown() override {
        QDir::setCurrent(old_cwd_);
        reset_ffmpeg_programs();
        set_audio_codec(nullptr);
        test::TempEnvTest::TearDown();
    }
    bool exists(const QString &rel) const { return QFileInfo::exists(path(rel)); }

    QString old_cwd_ = QDir::currentPath();
};

// Cases that run the FFmpeg programs themselves.
class FfmpegCodecTest : public AudioCodecTest {
protected:
    void SetUp() override {
        AudioCodecTest::SetUp();
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty() ||
            QStandardPaths::findExecutable("ffprobe").isEmpty())
            GTEST_SKIP() << "ffmpeg/ffprobe not on PATH";
    }
};

TEST_F(FfmpegCodecTest, RoundTripsEveryFormatUnderHostileNames) {
    struct Case { QString name; AudioFileFormat format; int width; bool lossless; };
    const Case cases[] = {
        {"-y.mp3", AudioFileFormat::Mp3, 2, false},
        {"a:b.wav", AudioFileFormat::Wav, 2, true},
        {"with space.flac", AudioFileFormat::Flac, 2, true},
        {"ñandú 日本.mp3", AudioFileFormat::Mp3, 4, false},
        {"-i.flac", AudioFileFormat::Flac, 1, true},
        {"x;rm -rf y.wav", AudioFileFormat::Wav, 4, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const AudioSegment src = tone_segment(2000, 2, c.width);
        const QString file = path(c.name);
        const Status error = encode_audio_file(src, file, {c.format, "192k"});
        ASSERT_TRUE(error.ok()) << error.error().toStdString();
        EXPECT_TRUE(QFileInfo(file).isFile());
        EXPECT_FALSE(QFileInfo::exists(file + ".part"));

        const auto decoded = decode_audio_file(file);
        ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
        const AudioSegment &out = *decoded;
        EXPECT_EQ(out.frame_rate(), 44100);
        EXPECT_EQ(out.channels(), 2);
        EXPECT_LE(std::llabs(out.frame_count() - src.frame_count()), MP3_FRAME);
        if (c.lossless && c.format == AudioFileFormat::Wav) {
            EXPECT_EQ(out, src);
        } else if (c.lossless) {
            // FLAC keeps 8 and 16 bits exactly (8-bit comes back as 16-bit).
            EXPECT_EQ(out.convert_like(src), src);
        } else {
            EXPECT_NEAR(static_cast<double>(out.set_sample_width(2).max_abs()),
                        static_cast<double>(src.set_sample_width(2).max_abs()), 0.05 * 16384);
        }
        const auto seconds = probe_duration_seconds(file);
        ASSERT_TRUE(seconds.ok()) << seconds.error().toStdString();
        EXPECT_NEAR(*seconds, 2.0, 0.06);
    }
}

TEST_F(FfmpegCodecTest, RelativeNamesThatLookLikeOptionsAreFiles) {
    QDir::setCurrent(home());
    const AudioSegment src = tone_segment(500, 1);
    ASSERT_TRUE(encode_audio_file(src, "-y.mp3", {AudioFileFormat::Mp3, "128k"}).ok());
    ASSERT_TRUE(exists("-y.mp3"));
    const auto decoded = decode_audio_file("-y.mp3");
    ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
    EXPECT_EQ(decoded->channels(), 1);
    EXPECT_LE(std::llabs(decoded->frame_count() - src.frame_count()), MP3_FRAME);
}

// An MP3 is lossy and always 16-bit: its rate and channels come from the
// decode itself, with no prober run per file. A short one (a spoken cue) is
// decoded without running FFmpeg at all; a long one still runs it.
TEST_F(FfmpegCodecTest, Mp3DecodesWithoutAProber) {
    struct Case { QString name; int channels; int rate; };
    const Case cases[] = {{"mono.mp3", 1, 22050}, {"stereo.mp3", 2, 48000}, {"odd name.wav.mp3", 2, 44100}};
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const AudioSegment src = tone_segment(700, c.channels, 2, c.rate);
        ASSERT_TRUE(encode_audio_file(src, path(c.name), {AudioFileFormat::Mp3, "128k"}).ok());
    }
    const AudioSegment long_src = tone_segment(80000, 2, 2, 44100);
    ASSERT_TRUE(encode_audio_file(long_src, path("long.mp3"), {AudioFileFormat::Mp3, "128k"}).ok());
    ASSERT_GT(QFileInfo(path("long.mp3")).size(), 1 << 20);
    set_ffmpeg_programs(ffmpeg, path("missing/ffprobe"));
    const auto long_decoded = decode_audio_file(path("long.mp3"));
    ASSERT_TRUE(long_decoded.ok()) << long_decoded.error().toStdString();
    EXPECT_LE(std::llabs(long_decoded->frame_count() - long_src.frame_count()), MP3_FRAME);
    set_ffmpeg_programs(path("missing/ffmpeg"), path("missing/ffprobe"));
    EXPECT_TRUE(decode_audio_file(path("long.mp3")).error().contains("FFmpeg is not available"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const auto decoded = decode_audio_file(path(c.name));
        ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
        EXPECT_EQ(decoded->frame_rate(), c.rate);
        EXPECT_EQ(decoded->channels(), c.channels);
        EXPECT_EQ(decoded->sample_width(), 2);
        EXPECT_LE(std::llabs(decoded->frame_count() - int64_t(c.rate) * 7 / 10), MP3_FRAME);
        EXPECT_GT(decoded->max_abs(), 0);
    }
    // Anything else still needs the programs.
    set_ffmpeg_programs(ffmpeg, path("missing/ffprobe"));
    ASSERT_TRUE(encode_audio_file(tone_segment(300, 1), path("x.flac"), {AudioFileFormat::Flac}).ok());
    EXPECT_FALSE(decode_audio_file(path("x.flac")).ok());
}

// ---- decoder inputs against FFmpeg's decode of the same file -----------------

// Interleaved float frames: `gen(frame, channel)`.
std::vector<double> synth(int frames, int channels, const std::function<double(int, int)> &gen) {
    std::vector<double> out(static_cast<size_t>(frames) * channels);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) out[static_cast<size_t>(f) * channels + c] = gen(f, c);
    return out;
}

std::vector<double> tone(double freq, double peak, int frames, int rate, int channels) {
    return synth(frames, channels, [&](int f, int c) {
        return peak * std::sin(2 * std::numbers::pi * freq * (c + 1) * f / rate);
    });
}

std::vector<double> noise(double peak, int frames, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-peak, peak);
    return synth(frames, channels, [&](int, int) { return u(rng); });
}

// A floating-point WAV written byte by byte: format tag 3, or
// WAVE_FORMAT_EXTENSIBLE with the IEEE float sub-format.
QByteArray float_wav(const std::vector<double> &samples, int rate, int channels, int bits,
                     bool extensible) {
    QByteArray data;
    for (double v : samples) {
        if (bits == 64) {
            const auto le = qToLittleEndian(v);
            data.append(reinterpret_cast<const char *>(&le), 8);
        } else {
            const auto le = qToLittleEndian(static_cast<float>(v));
            data.append(reinterpret_cast<const char *>(&le), 4);
        }
    }
    QByteArray fmt;
    const auto u16 = [](QByteArray &b, uint16_t v) { const auto le = qToLittleEndian(v); b.append(reinterpret_cast<const char *>(&le), 2); };
    const auto u32 = [](QByteArray &b, uint32_t v) { const auto le = qToLittleEndian(v); b.append(reinterpret_cast<const char *>(&le), 4); };
    const int block = channels * bits / 8;
    u16(fmt, extensible ? 0xfffe : 3);
    u16(fmt, static_cast<uint16_t>(channels));
    u32(fmt, static_cast<uint32_t>(rate));
    u32(fmt, static_cast<uint32_t>(rate * block));
    u16(fmt, static_cast<uint16_t>(block));
    u16(fmt, static_cast<uint16_t>(bits));
    if (extensible) {
        u16(fmt, 22);
        u16(fmt, static_cast<uint16_t>(bits));
        u32(fmt, channels == 2 ? 3 : 4);
        fmt.append("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    } else {
        u16(fmt, 0);
    }
    QByteArray out("RIFF");
    u32(out, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    out += "WAVEfmt ";
    u32(out, static_cast<uint32_t>(fmt.size()));
    out += fmt;
    out += "data";
    u32(out, static_cast<uint32_t>(data.size()));
    return out + data;
}

QByteArray raw_f32(const std::vector<double> &samples) {
    QByteArray out;
    for (double v : samples) {
        const auto le = qToLittleEndian(static_cast<float>(v));
        out.append(reinterpret_cast<const char *>(&le), 4);
    }
    return out;
}

struct ProgramRun {
    bool ok = false;
    QByteArray out;
    QString err;
};

ProgramRun run_program(const QString &program, const QStringList &args) {
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStandardPaths::findExecutable(program), args);
    ProgramRun r;
    r.ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// FFmpeg's decode of `file` as raw samples of `width` bytes (8-bit centred on 0).
struct Reference {
    int rate = 0;
    int channels = 0;
    std::vector<int32_t> samples;
};

// FFmpeg decodes to a WAV on a pipe: its header gives the rate and channels
// without a prober run, the data chunk runs to the end.
Reference ffmpeg_reference(const QString &file, int width) {
    Reference ref;
    const QString codec = width == 1 ? "pcm_u8" : width == 2 ? "pcm_s16le" : "pcm_s32le";
    const ProgramRun run = run_program("ffmpeg", {"-nostdin", "-v", "error", "-i", "file:" + file, "-map", "0:a:0",
                                                  "-f", "wav", "-acodec", codec, "pipe:1"});
    const auto *p = reinterpret_cast<const uint8_t *>(run.out.constData());
    qsizetype at = 12;
    while (at + 8 <= run.out.size()) {
        const QByteArray id = run.out.mid(at, 4);
        const auto size = static_cast<qsizetype>(qFromLittleEndian<uint32_t>(p + at + 4));
        at += 8;
        if (id == "fmt " && at + 8 <= run.out.size()) {
            ref.channels = qFromLittleEndian<uint16_t>(p + at + 2);
            ref.rate = static_cast<int>(qFromLittleEndian<uint32_t>(p + at + 4));
        } else if (id == "data") {
            for (qsizetype i = at; i + width <= run.out.size(); i += width) {
                if (width == 1) ref.samples.push_back(int32_t(p[i]) - 128);
                else if (width == 2) ref.samples.push_back(qFromLittleEndian<int16_t>(p + i));
                else ref.samples.push_back(qFromLittleEndian<int32_t>(p + i));
            }
            break;
        }
        at += size + (size & 1);
    }
    return ref;
}

// `file` decodes as FFmpeg decodes it: its rate, channels, `width` and
// length, every sample within `tolerance`; and read for the engine, as the
// floats of that decode wherever they give it back.
void expect_decoded_as_ffmpeg(const QString &file, int width, int64_t tolerance) {
    const Reference ref = ffmpeg_reference(file, width);
    ASSERT_GT(ref.channels, 0);
    ASSERT_FALSE(ref.samples.empty());
    const auto decoded = decode_audio_file(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
    EXPECT_EQ(decoded->frame_rate(), ref.rate);
    ASSERT_EQ(decoded->channels(), ref.channels);
    ASSERT_EQ(decoded->sample_width(), width);
    ASSERT_EQ(decoded->frame_count(), static_cast<int64_t>(ref.samples.size()) / ref.channels);
    int64_t worst = 0;
    int64_t over = 0;
    for (size_t k = 0; k < ref.samples.size(); ++k) {
        const int64_t d = std::llabs(int64_t(decoded->sample(int64_t(k) / ref.channels, int(k % ref.channels))) -
                                     ref.samples[k]);
        worst = std::max(worst, d);
        if (d > tolerance) ++over;
    }
    EXPECT_EQ(over, 0) << "worst difference " << worst;
    // Read for the engine: the floats of that segment, made as it is read
    // wherever they give it back (16-bit, no channel dropped, at the rate
    // asked), with no 16-bit copy of it; else the segment itself.
    const std::atomic<bool> go{false};
    struct Ask {
        int rate;
        int channels;
    };
    for (const Ask ask : {Ask{ref.rate, 2}, Ask{0, 1}, Ask{ref.rate + 1, 2}}) {
        SCOPED_TRACE(testing::Message() << "asked " << ask.rate << " Hz, " << ask.channels << " channels");
        const auto read = audio_codec()->decode_floats_until(file, ask.rate, ask.channels, go);
        ASSERT_TRUE(read.ok()) << read.error().toStdString();
        const bool as_floats = width == 2 && ask.channels >= ref.channels && ask.rate != ref.rate + 1;
        if (!as_floats) {
            EXPECT_FALSE(read->floats);
            EXPECT_TRUE(read->audio == *decoded);
            continue;
        }
        ASSERT_TRUE(read->floats);
        EXPECT_TRUE(read->audio.empty());
        EXPECT_EQ(read->audio.frame_rate(), ref.rate);
        EXPECT_EQ(read->audio.channels(), ref.channels);
        EXPECT_EQ(read->audio.sample_width(), 2);
        EXPECT_EQ(read->floats->channels, ask.channels);
        EXPECT_TRUE(read->floats->samples == to_float_audio(*decoded, ask.channels)->samples);
        EXPECT_TRUE(restores_segment(*read->floats, *decoded));
    }
}

// Every file the program reads is decoded as FFmpeg decodes it: float WAV at
// the level it was written (clipped at full scale), an MP3 that goes over full
// scale clipped rather than wrapped, an MP3 whose length the in-process
// reader can only guess (no Xing frame, a VBRI one, a Xing one without its
// count) neither cut short nor started late, an
// MP3 holding more than its header states read whole and one whose header
// does not give its encoder delay starting where FFmpeg starts it, a WAV
// whose header was never finished read to its end, and the plain formats
// sample for sample.
TEST_F(FfmpegCodecTest, DecodesEveryInputAsFfmpegDoes) {
    constexpr int kRate = 44100;
    const auto ffmpeg = [&](const QStringList &args) {
        const ProgramRun r = run_program("ffmpeg", QStringList{"-nostdin", "-v", "error", "-y"} + args);
        EXPECT_TRUE(r.ok) << r.err.toStdString();
    };
    // The raw float input FFmpeg encodes from: `channels` at `rate`.
    const auto encode = [&](const QString &out, const std::vector<double> &s, int rate, int channels,
                            const QStringList &codec) {
        const QString raw = path(QFileInfo(out).fileName() + ".f32");
        write_file(QFileInfo(raw).fileName(), raw_f32(s));
        ffmpeg(QStringList{"-f", "f32le", "-ar", QString::number(rate), "-ac", QString::number(channels),
                           "-i", "file:" + raw} + codec + QStringList{"file:" + out});
    };
    const QStringList cbr{"-c:a", "libmp3lame", "-b:a", "128k"};
    const QStringList vbr_no_header{"-c:a", "libmp3lame", "-q:a", "2", "-write_xing", "0"};
    // A VBR tone: its tag frame's bit rate is well above the stream's, so a
    // length guessed from that frame falls far short.
    QString vbr_file;
    const auto vbr_source = [&] {
        if (vbr_file.isEmpty()) {
            vbr_file = path("vbr-source.mp3");
            encode(vbr_file, tone(440, 0.5, 3 * kRate, kRate, 2), kRate, 2, {"-c:a", "libmp3lame", "-q:a", "4"});
        }
        return vbr_file;
    };
    // One CBR MP3 (LAME writes its Info header), spoiled in two ways below.
    QString cbr_file;
    const auto cbr_source = [&] {
        if (cbr_file.isEmpty()) {
            cbr_file = path("cbr-source.mp3");
            encode(cbr_file, noise(0.3, 3 * kRate, 2, 5), kRate, 2, cbr);
        }
        return cbr_file;
    };
    const auto pcm = [&](const std::vector<double> &s, int width) {
        return AudioSegment::from_float_interleaved(std::vector<float>(s.begin(), s.end()), kRate, 2, width);
    };
    const auto synth_audio = [&](const std::vector<double> &s, int channels) {
        test::SynthAudio a;
        a.samples.assign(s.begin(), s.end());
        a.sample_rate = kRate;
        a.channels = channels;
        return a;
    };
    const auto square = [](int frames, int rate) {
        return synth(frames, 2, [&](int f, int c) {
            return std::fmod(f * (c ? 220.0 : 150.0) / rate, 1.0) < 0.5 ? 1.0 : -1.0;
        });
    };

    enum Kind { Exact, Mp3 };
    struct Case {
        const char *name;
        int width;  // of the decoded samples
        Kind kind;
        std::function<void(const QString &)> make;
    };
    const std::vector<Case> cases = {
        {"float32 mono tone at 0.006", 4, Exact,
         [&](const QString &f) { write_file(QFileInfo(f).fileName(), float_wav(tone(440, 0.006, kRate, kRate, 1), kRate, 1, 32, false)); }},
        {"float32 written by FFmpeg at 0.05", 4, Exact,
         [&](const QString &f) { encode(f, noise(0.05, kRate, 1, 1), kRate, 1, {"-c:a", "pcm_f32le"}); }},
        {"float32 stereo extensible at 0.5", 4, Exact,
         [&](const QString &f) { write_file(QFileInfo(f).fileName(), float_wav(tone(440, 0.5, kRate, kRate, 2), kRate, 2, 32, true)); }},
        {"float64 mono 48 kHz at 0.25", 4, Exact,
         [&](const QString &f) { write_file(QFileInfo(f).fileName(), float_wav(tone(440, 0.25, 48000, 48000, 1), 48000, 1, 64, false)); }},
        {"float32 peak 1.5 clips", 4, Exact,
         [&](const QString &f) { write_file(QFileInfo(f).fileName(), float_wav(tone(440, 1.5, kRate, kRate, 1), kRate, 1, 32, false)); }},
        {"MP3 white noise at full scale", 2, Mp3,
         [&](const QString &f) { encode(f, noise(1.0, kRate, 2, 2), kRate, 2, {"-c:a", "libmp3lame", "-b:a", "192k"}); }},
        {"MP3 square waves at 0 dBFS", 2, Mp3,
         [&](const QString &f) { encode(f, square(kRate, kRate), kRate, 2, cbr); }},
        {"MP3 VBR stereo without a Xing header", 2, Mp3,
         [&](const QString &f) { encode(f, noise(0.3, 3 * 48000, 2, 4), 48000, 2, vbr_no_header); }},
        // Controls.
        {"8-bit PCM", 1, Exact, [&](const QString &f) { ASSERT_TRUE(write_wav_file(pcm(tone(440, 0.7, kRate, kRate, 2), 1), f).ok()); }},
        {"16-bit PCM", 2, Exact, [&](const QString &f) { ASSERT_TRUE(write_wav_file(pcm(tone(440, 0.7, kRate, kRate, 2), 2), f).ok()); }},
        {"24-bit PCM", 4, Exact, [&](const QString &f) { ASSERT_TRUE(test::write_wav(f, synth_audio(tone(440, 0.7, kRate, kRate, 2), 2), 24)); }},
        {"32-bit PCM", 4, Exact, [&](const QString &f) { ASSERT_TRUE(write_wav_file(pcm(tone(440, 0.7, kRate, kRate, 2), 4), f).ok()); }},
        {"mu-law", 2, Exact, [&](const QString &f) { encode(f, tone(440, 0.7, 8000, 8000, 1), 8000, 1, {"-c:a", "pcm_mulaw"}); }},
        {"RF64", 4, Exact,
         [&](const QString &f) { encode(f, tone(440, 0.7, kRate, kRate, 2), kRate, 2, {"-c:a", "pcm_s24le", "-rf64", "always"}); }},
        {"truncated WAV", 2, Exact,
         [&](const QString &f) {
             ASSERT_TRUE(write_wav_file(pcm(tone(440, 0.7, kRate, kRate, 2), 2), f + ".src.wav").ok());
             write_file(QFileInfo(f).fileName(), test::read_all(f + ".src.wav").chopped(70001));
         }},
        {"CBR MP3 with a LAME header", 2, Mp3, [&](const QString &f) { QFile::copy(cbr_source(), f); }},
        // What a recorder that stopped before finishing its header leaves.
        {"16-bit stereo WAV whose RIFF and data sizes are 0", 2, Exact,
         [&](const QString &f) {
             ASSERT_TRUE(write_wav_file(pcm(tone(440, 0.7, 4 * kRate, kRate, 2), 2), f + ".src.wav").ok());
             QByteArray d = test::read_all(f + ".src.wav");
             const qsizetype data = d.indexOf("data");
             ASSERT_GT(data, 0);
             d.replace(4, 4, QByteArray(4, 0));
             d.replace(data + 4, 4, QByteArray(4, 0));
             write_file(QFileInfo(f).fileName(), d);
         }},
        {"two short LAME MP3s appended", 2, Mp3,
         [&](const QString &f) {
             const QString second = path("second.mp3");
             encode(second, tone(330, 0.4, 3 * kRate, kRate, 2), kRate, 2, cbr);
             write_file(QFileInfo(f).fileName(), test::read_all(cbr_source()) + test::read_all(second));
         }},
        {"short MP3 whose Info header has no LAME extension", 2, Mp3,
         [&](const QString &f) {
             const QByteArray d = test::without_lame_extension(test::read_all(cbr_source()));
             ASSERT_FALSE(d.isEmpty());
             write_file(QFileInfo(f).fileName(), d);
         }},
        // Headers that give no frame count the in-process reader takes.
        {"short VBR MP3 whose header is VBRI", 2, Mp3,
         [&](const QString &f) {
             const QByteArray d = test::as_vbri(test::read_all(vbr_source()));
             ASSERT_FALSE(d.isEmpty());
             write_file(QFileInfo(f).fileName(), d);
         }},
        {"short VBR MP3 whose Xing header has no frame count", 2, Mp3,
         [&](const QString &f) {
             const QByteArray d = test::without_xing_count(test::read_all(vbr_source()));
             ASSERT_FALSE(d.isEmpty());
             write_file(QFileInfo(f).fileName(), d);
         }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString file = path(QStringLiteral("input%1.%2").arg(i).arg(cases[i].kind == Mp3 ? "mp3" : "wav"));
        cases[i].make(file);
        // PCM and float: within one step of the decoded format. MP3: the two
        // decoders' rounding, far below a wrapped sample's jump.
        expect_decoded_as_ffmpeg(file, cases[i].width, cases[i].kind == Exact ? 1 : 2);
    }
}

// ---- whole files as the writers musicians use leave them ---------------------

// One writer's way of making a file from a WAV: programs run in turn, each
// reading the one before on its stdin, "{in}" standing for the WAV and
// "{out}" for the file; a last program that names no "{out}" writes the file
// to its stdout, a pipe it cannot go back on.
struct Writer {
    const char *id;
    const char *ext;
    std::vector<QStringList> programs;
    // xingmux on a pipe writes everything, then fails asking to seek back.
    bool fails_at_its_end = false;
};

void PrintTo(const Writer &w, std::ostream *os) { *os << w.id; }

class WholeFileTest : public FfmpegCodecTest, public testing::WithParamInterface<Writer> {
protected:
    // Runs the writer's programs as a shell pipeline would, without a shell.
    QString write_with(const Writer &w, const QString &in, const QString &out) {
        std::vector<std::unique_ptr<QProcess>> chain;
        for (const QStringList &command : w.programs) {
            auto p = std::make_unique<QProcess>();
            p->setProgram(QStandardPaths::findExecutable(command.front()));
            QStringList args = command.mid(1);
            for (QString &a : args) a.replace("{in}", in).replace("{out}", out);
            p->setArguments(args);
            p->setStandardErrorFile(QProcess::nullDevice());
            if (chain.empty()) p->setStandardInputFile(QProcess::nullDevice());
            else chain.back()->setStandardOutputProcess(p.get());
            chain.push_back(std::move(p));
        }
        const bool to_stdout = !w.programs.back().join(' ').contains("{out}");
        if (!to_stdout) chain.back()->setStandardOutputFile(QProcess::nullDevice());
        for (auto &p : chain) p->start();
        QByteArray written;
        QProcess &last = *chain.back();
        while (!last.waitForFinished(50)) {
            if (last.state() == QProcess::NotRunning) break;
            written += last.readAllStandardOutput();
        }
        written += last.readAllStandardOutput();
        for (auto &p : chain) {
            p->waitForFinished(60000);
            const bool ok = p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0;
            if (!ok && !(w.fails_at_its_end && p == chain.back()))
                return QStringLiteral("%1 failed (%2)").arg(p->program()).arg(p->exitCode());
        }
        if (to_stdout) write_file(QFileInfo(out).fileName(), written);
        return QFileInfo(out).size() > 0 ? QString() : QStringLiteral("nothing written");
    }
};

// A check that refuses a file is only as good as its reading of whole
// files: every writer's file, in every header it leaves (LAME's, FFmpeg's,
// xingmux's, none, an ID3v2 tag before it, a FLAC total fixed, left as 0 or
// as a pipe's placeholder), decodes to FFmpeg's length and start, sample
// for sample.
TEST_P(WholeFileTest, DecodesAsFfmpegDoes) {
    const Writer &w = GetParam();
    for (const QStringList &command : w.programs)
        if (QStandardPaths::findExecutable(command.front()).isEmpty())
            GTEST_SKIP() << command.front().toStdString() << " is not installed";
    // Three seconds of noise beside a tone, so that VBR writers vary their frames.
    const int rate = 44100;
    const auto noisy = noise(0.3, 3 * rate, 2, 11);
    const auto pure = tone(440, 0.5, 3 * rate, rate, 2);
    std::vector<float> mixed(noisy.size());
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = float(i % 2 ? pure[i] : noisy[i]);
    ASSERT_TRUE(write_wav_file(AudioSegment::from_float_interleaved(mixed, rate, 2, 2), path("source.wav")).ok());
    const QString file = path(QStringLiteral("%1.%2").arg(w.id, w.ext));
    const QString failed = write_with(w, path("source.wav"), file);
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    // MP3, in a WAV too: the two decoders' rounding. FLAC: exact.
    const bool mp3 = QString(w.ext) == "mp3" || QString(w.id).contains(QLatin1String("mp3"));
    expect_decoded_as_ffmpeg(file, 2, mp3 ? 2 : 0);
}

const QStringList kFfmpegIn{"ffmpeg", "-nostdin", "-v", "error", "-i", "file:{in}"};
const QStringList kWavOnAPipe = kFfmpegIn + QStringList{"-f", "wav", "-"};
const QStringList kFfmpegMp3In{"ffmpeg", "-nostdin", "-v", "error", "-f", "mp3", "-i", "-"};
const QStringList kCopyToWav{"-c", "copy", "-f", "wav", "file:{out}"};
const QStringList kGstIn{"gst-launch-1.0", "-q", "filesrc", "location={in}", "!", "wavparse", "!", "audioconvert", "!"};

INSTANTIATE_TEST_SUITE_P(
    Writers, WholeFileTest,
    testing::Values(
        Writer{"lame_cbr", "mp3", {{"lame", "--quiet", "-b", "128", "{in}", "{out}"}}},
        Writer{"lame_vbr", "mp3", {{"lame", "--quiet", "-V", "2", "{in}", "{out}"}}},
        Writer{"lame_vbr_new", "mp3", {{"lame", "--quiet", "--vbr-new", "-V", "5", "{in}", "{out}"}}},
        Writer{"lame_abr", "mp3", {{"lame", "--quiet", "--abr", "160", "{in}", "{out}"}}},
        Writer{"lame_mono_22k", "mp3", {{"lame", "--quiet", "-m", "m", "--resample", "22.05", "-V", "4", "{in}", "{out}"}}},
        Writer{"lame_no_tag_cbr", "mp3", {{"lame", "--quiet", "-t", "-b", "128", "{in}", "{out}"}}},
        Writer{"lame_no_tag_vbr", "mp3", {{"lame", "--quiet", "-t", "-V", "2", "{in}", "{out}"}}},
        Writer{"lame_on_a_pipe", "mp3", {kWavOnAPipe, {"lame", "--quiet", "-V", "2", "-", "-"}}},
        Writer{"ffmpeg_libmp3lame_cbr", "mp3", {kFfmpegIn + QStringList{"-c:a", "libmp3lame", "-b:a", "192k", "file:{out}"}}},
        Writer{"ffmpeg_libmp3lame_vbr", "mp3", {kFfmpegIn + QStringList{"-c:a", "libmp3lame", "-q:a", "2", "file:{out}"}}},
        Writer{"ffmpeg_libmp3lame_on_a_pipe", "mp3", {kFfmpegIn + QStringList{"-c:a", "libmp3lame", "-q:a", "2", "-f", "mp3", "-"}}},
        // MP3 in a WAV (format 0x55), its frames copied as they are.
        Writer{"ffmpeg_vbr_mp3_copied_into_wav", "wav",
               {kFfmpegIn + QStringList{"-c:a", "libmp3lame", "-q:a", "2", "-f", "mp3", "-"}, kFfmpegMp3In + kCopyToWav}},
        Writer{"lame_abr_mp3_copied_into_wav", "wav",
               {{"lame", "--quiet", "--abr", "160", "{in}", "-"}, kFfmpegMp3In + kCopyToWav}},
        Writer{"ffmpeg_vbr_mp3_copied_into_wav_on_a_pipe", "wav",
               {kFfmpegIn + QStringList{"-c:a", "libmp3lame", "-q:a", "2", "-f", "mp3", "-"},
                kFfmpegMp3In + QStringList{"-c", "copy", "-f", "wav", "-"}}},
        Writer{"ffmpeg_libshine", "mp3", {kFfmpegIn + QStringList{"-c:a", "libshine", "-b:a", "128k", "file:{out}"}}},
        Writer{"ffmpeg_flac", "flac", {kFfmpegIn + QStringList{"-c:a", "flac", "file:{out}"}}},
        Writer{"ffmpeg_flac_on_a_pipe", "flac", {kFfmpegIn + QStringList{"-c:a", "flac", "-f", "flac", "-"}}},
        Writer{"sox_mp3", "mp3", {{"sox", "{in}", "{out}"}}},
        Writer{"sox_mp3_vbr", "mp3", {{"sox", "{in}", "-C", "-4.2", "{out}"}}},
        Writer{"sox_mp3_on_a_pipe", "mp3", {{"sox", "{in}", "-t", "mp3", "-"}}},
        Writer{"sox_flac", "flac", {{"sox", "{in}", "{out}"}}},
        Writer{"sox_flac_on_a_pipe", "flac", {{"sox", "{in}", "-t", "flac", "-"}}},
        Writer{"gst_cbr_xingmux", "mp3",
               {kGstIn + QStringList{"lamemp3enc", "target=bitrate", "bitrate=128", "cbr=true", "!", "xingmux", "!",
                                     "filesink", "location={out}"}}},
        Writer{"gst_vbr_xingmux", "mp3",
               {kGstIn + QStringList{"lamemp3enc", "target=quality", "quality=2", "!", "xingmux", "!", "filesink",
                                     "location={out}"}}},
        Writer{"gst_vbr_xingmux_id3v2", "mp3",
               {kGstIn + QStringList{"lamemp3enc", "target=quality", "quality=2", "!", "xingmux", "!", "id3v2mux", "!",
                                     "filesink", "location={out}"}}},
        Writer{"gst_vbr", "mp3",
               {kGstIn + QStringList{"lamemp3enc", "target=quality", "quality=2", "!", "filesink", "location={out}"}}},
        Writer{"gst_vbr_xingmux_on_a_pipe", "mp3",
               {kGstIn + QStringList{"lamemp3enc", "target=quality", "quality=2", "!", "xingmux", "!", "fdsink", "fd=1"}},
               true},
        Writer{"flac", "flac", {{"flac", "--silent", "-o", "{out}", "{in}"}}},
        Writer{"flac_blocks_of_16", "flac", {{"flac", "--silent", "-b", "16", "-o", "{out}", "{in}"}}},
        Writer{"flac_from_a_pipe", "flac", {kWavOnAPipe, {"flac", "--silent", "-o", "{out}", "-"}}},
        Writer{"flac_on_a_pipe", "flac", {kWavOnAPipe, {"flac", "--silent", "-c", "-"}}},
        // Whole blocks: no shorter last block marks where the pipe ended.
        Writer{"flac_on_a_pipe_whole_blocks", "flac",
               {kFfmpegIn + QStringList{"-af", "atrim=end_sample=131072", "-f", "wav", "-"},
                {"flac", "--silent", "-c", "-"}}}),
    [](const testing::TestParamInfo<Writer> &info) { return std::string(info.param.id); });

// A file whose header states its length (FLAC's total samples, an MP3's
// Info frame count) and that decodes to less is refused, naming the file and
// what is missing, whichever way it is read: a stem copied or downloaded in
// part must never load as a shorter stem, end-aligned against the others.
// A file that holds every frame its header counts decodes whole and to
// FFmpeg's length, whatever its writer states: MP3s as FFmpeg trims and
// remuxes them (end padding 0, an APEv2 tag after the audio), a count that
// includes its own tag frame or is one too many, one that understates, a
// FLAC whose total a pipe could not fix, an xingmux MP3 whose last frame is
// cut as FFmpeg reads it. Where every frame a file holds decodes but its
// header states more, the refusal names the header, not seconds lost. A
// refusal names only lengths the file states or holds: a pipe's placeholder
// total is none, two lengths that read the same differ in samples, and a
// file of which nothing decoded is said to be so.
TEST_F(FfmpegCodecTest, RefusesFilesCutShortOrDamaged) {
    const auto run = [&](const QStringList &args) {
        const ProgramRun r = run_program("ffmpeg", QStringList{"-nostdin", "-v", "error", "-y"} + args);
        ASSERT_TRUE(r.ok) << r.err.toStdString();
    };
    const auto ffmpeg = [&](const QString &out, const QString &source, const QStringList &codec) {
        run(QStringList{"-f", "lavfi", "-i", source} + codec + QStringList{"file:" + path(out)});
    };
    // A stream copy of part of `source`, as FFmpeg trims and remuxes.
    const auto copy = [&](const QString &out, const QString &source, const QStringList &span) {
        run(span + QStringList{"-i", "file:" + path(source)} + QStringList{"-c", "copy", "file:" + path(out)});
    };
    const QString twenty_s = "sine=f=440:d=20:sample_rate=44100";
    ffmpeg("whole16.flac", twenty_s, {"-ac", "2", "-c:a", "flac"});
    ffmpeg("whole24.flac", twenty_s, {"-ac", "2", "-c:a", "flac", "-sample_fmt", "s32"});
    ffmpeg("five.flac", "sine=f=440:d=5:sample_rate=44100", {"-ac", "2", "-c:a", "flac"});
    // 48 whole blocks of 4608 samples: no shorter last block marks its end.
    ffmpeg("blocks.flac", twenty_s, {"-ac", "2", "-af", "atrim=end_sample=221184", "-c:a", "flac"});
    // Eight channels of noise in blocks of 65535 samples: frames past 1 MiB,
    // which FFmpeg's own reader skips, so it decodes nothing of the file.
    QString eight_noises;
    for (int i = 1; i <= 8; ++i) eight_noises += QStringLiteral("anoisesrc=d=3:a=1:r=44100:seed=%1[n%1];").arg(i);
    for (int i = 1; i <= 8; ++i) eight_noises += QStringLiteral("[n%1]").arg(i);
    ffmpeg("eight.flac", eight_noises + "amerge=inputs=8", {"-c:a", "flac", "-frame_size", "65535"});
    ffmpeg("short.mp3", "anoisesrc=d=20:a=0.3:r=44100", {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"});
    ffmpeg("long.mp3", "anoisesrc=d=60:a=0.3:r=44100", {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k"});
    ffmpeg("untagged.mp3", "anoisesrc=d=20:a=0.3:r=44100",
           {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"});
    copy("trim.mp3", "short.mp3", {"-t", "10"});
    copy("trim-long.mp3", "long.mp3", {"-ss", "5", "-t", "50"});
    copy("remux.mp3", "untagged.mp3", {});
    ASSERT_LE(QFileInfo(path("short.mp3")).size(), 1 << 20);  // read in the program first
    ASSERT_GT(QFileInfo(path("long.mp3")).size(), 1 << 20);   // read by FFmpeg alone
    ASSERT_GT(QFileInfo(path("trim-long.mp3")).size(), 1 << 20);
    const QByteArray damage = [] {
        QByteArray b(4096, 0);
        std::mt19937 rng(3);
        for (auto &c : b) c = static_cast<char>(rng());
        return b;
    }();
    using Edit = std::function<QByteArray(const QByteArray &)>;
    const Edit cut = [](const QByteArray &d) { return d.left(d.size() * 6 / 10); };
    const Edit spoiled = [&](const QByteArray &d) { return QByteArray(d).replace(d.size() / 2, damage.size(), damage); };
    const Edit zeros_in = [](const QByteArray &d) { return QByteArray(d).insert(d.size() / 2, QByteArray(4096, 0)); };
    const auto count_moved = [](qint64 delta) -> Edit {
        return [delta](const QByteArray &d) { return test::with_xing_count(d, delta); };
    };
    const auto padding = [](int samples) -> Edit {
        return [samples](const QByteArray &d) { return test::with_lame_padding(d, samples); };
    };
    // GStreamer's xingmux: no LAME extension, and the count includes the Xing frame.
    const Edit xingmux = [](const QByteArray &d) { return test::with_xing_count(test::without_lame_extension(d), 1); };
    const Edit ape = [](const QByteArray &d) { return test::with_apev2_tag(d); };
    const auto total = [](qint64 frames) -> Edit {
        return [frames](const QByteArray &d) { return test::with_flac_total(d, frames); };
    };
    // What `flac` writes from a WAV on a pipe: the total of a data size of ~0.
    const qint64 pipe_total = 0xffffffffLL / 4;
    const Edit piped = [](const QByteArray &d) { return test::as_piped_flac(d); };
    const Edit tail_cut = [](const QByteArray &d) { return d.chopped(10); };
    enum Outcome { Whole, Lost, HeaderStates, NoLength };
    struct Case {
        const char *name;
        const char *source;
        Edit edit;  // null: the file as written
        Outcome outcome;
        double missing_s;  // Lost: at least, in the message
        const char *states = nullptr;  // HeaderStates: the stated length, as the message gives it
        const char *says = nullptr;    // where set, what the refusal says in place of the checks above
    };
    const auto stated_s = [](const Case &c) { return QString(c.source) == "long.mp3" ? 60.0 : 20.0; };
    const std::vector<Case> cases = {
        {"16-bit FLAC cut at 60 %", "whole16.flac", cut, Lost, 7.0},
        {"24-bit FLAC cut at 60 %", "whole24.flac", cut, Lost, 7.0},
        {"FLAC with 4 KB damaged mid-file", "whole16.flac", spoiled, Lost, 0.01},
        {"short MP3 cut at 60 %", "short.mp3", cut, Lost, 7.0},
        {"long MP3 cut at 60 %", "long.mp3", cut, Lost, 20.0},
        {"MP3 with 4 KB damaged mid-file", "short.mp3", spoiled, Lost, 0.01},
        {"MP3 with 4 KB of zeros put in mid-file", "short.mp3", zeros_in, Lost, 0.01},
        {"16-bit FLAC whole", "whole16.flac", nullptr, Whole, 0},
        {"24-bit FLAC whole", "whole24.flac", nullptr, Whole, 0},
        {"short MP3 whole", "short.mp3", nullptr, Whole, 0},
        {"long MP3 whole", "long.mp3", nullptr, Whole, 0},
        {"MP3 trimmed by a stream copy (end padding 0)", "trim.mp3", nullptr, Whole, 0},
        {"long MP3 trimmed from 5 s by a stream copy", "trim-long.mp3", nullptr, Whole, 0},
        {"MP3 without a Xing frame remuxed", "remux.mp3", nullptr, Whole, 0},
        {"trimmed MP3 with an APEv2 tag", "trim.mp3", ape, Whole, 0},
        {"long trimmed MP3 with an APEv2 tag", "trim-long.mp3", ape, Whole, 0},
        {"MP3 whose LAME tag gives end padding 300", "trim.mp3", padding(300), Whole, 0},
        {"MP3 from xingmux", "trim.mp3", xingmux, Whole, 0},
        {"MP3 whose Xing count is one too many", "trim.mp3", count_moved(1), Whole, 0},
        {"short MP3 whose Xing count understates", "short.mp3", count_moved(-10), Whole, 0},
        {"FLAC whose total is one too many", "five.flac", total(220501), Whole, 0},
        {"FLAC written by flac from a pipe", "five.flac", total(pipe_total), Whole, 0},
        {"MP3 whose Xing count states twice what it holds", "trim.mp3", count_moved(384), HeaderStates, 0, "20.04 s"},
        {"FLAC of whole blocks whose total is far too large", "blocks.flac", total(pipe_total), HeaderStates, 0,
         "6 h 45 min"},
        // A refusal names only lengths the file states or holds, as they differ.
        {"FLAC written by flac from a pipe, then cut", "whole16.flac",
         [&](const QByteArray &d) { return cut(piped(d)); }, NoLength, 0},
        {"FLAC of whole blocks whose total is two samples more", "blocks.flac", total(221186), HeaderStates, 0,
         nullptr, "its header states 5.02 s; the file ends 2 samples short of it"},
        {"FLAC of which FFmpeg decodes nothing", "eight.flac", nullptr, Lost, 0, nullptr,
         "nothing of its 3.00 s could be read"},
        {"FLAC of whole blocks written by flac from a pipe", "blocks.flac", piped, Whole, 0},
        {"MP3 from xingmux missing its last 10 bytes", "trim.mp3",
         [&](const QByteArray &d) { return tail_cut(xingmux(d)); }, Whole, 0},
        {"MP3 with a LAME tag missing its last 10 bytes", "trim.mp3", tail_cut, Whole, 0},
    };
    const auto check = [&](const Case &c, const QString &name) {
        const QByteArray whole = test::read_all(path(c.source));
        const QByteArray edited = c.edit ? c.edit(whole) : whole;
        ASSERT_FALSE(edited.isEmpty());
        write_file(name, edited);
        const std::atomic<bool> go{false};
        const auto decoded = decode_audio_file(path(name));
        const auto floats = audio_codec()->decode_floats_until(path(name), 44100, 2, go);
        const Reference ref = ffmpeg_reference(path(name), 2);
        // FFmpeg writes no header for a decode that gave nothing.
        ASSERT_TRUE(ref.channels > 0 || c.says);
        const int64_t ffmpeg_frames = ref.channels ? static_cast<int64_t>(ref.samples.size()) / ref.channels : 0;
        if (c.outcome == Whole) {
            ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
            ASSERT_TRUE(floats.ok()) << floats.error().toStdString();
            EXPECT_EQ(decoded->frame_count(), ffmpeg_frames);
            EXPECT_EQ(floats->floats ? floats->floats->frames() : floats->audio.frame_count(), ffmpeg_frames);
            if (!c.edit && QStringList{"whole16.flac", "whole24.flac", "short.mp3", "long.mp3"}.contains(c.source)) {
                EXPECT_EQ(decoded->frame_count(), std::llround(decoded->frame_rate() * stated_s(c)));
            }
            return;
        }
        EXPECT_TRUE(failed_as(decoded, CUT_SHORT));
        EXPECT_TRUE(failed_as(floats, CUT_SHORT));
        for (const QString &error : {decoded.error(), floats.error()}) {
            EXPECT_TRUE(error.contains(path(name))) << error.toStdString();
            if (c.says) {
                EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
                continue;
            }
            if (c.outcome == NoLength) {
                // Its placeholder total is no length: what decoded before the cut is.
                const QString decoded_s = QString::number(double(ffmpeg_frames) / ref.rate, 'f', 2);
                EXPECT_TRUE(error.contains(QStringLiteral("cut short or damaged: its header states no length; %1 s decoded before the damage")
                                               .arg(decoded_s)))
                    << error.toStdString();
                continue;
            }
            if (c.outcome == HeaderStates) {
                // Every frame it holds decoded: what it holds is FFmpeg's whole decode.
                const QString holds = QString::number(double(ffmpeg_frames) / ref.rate, 'f', 2);
                EXPECT_TRUE(error.contains(QStringLiteral("its header states %1; the file holds %2 s").arg(c.states, holds)))
                    << error.toStdString();
                EXPECT_FALSE(error.contains("could not be read")) << error.toStdString();
                continue;
            }
            // FFmpeg itself reads the spoiled file short, without an error.
            EXPECT_LT(ffmpeg_frames, std::llround(44100 * stated_s(c)));
            EXPECT_TRUE(error.contains("cut short or damaged")) << error.toStdString();
            const QRegularExpression missing(R"(([0-9.]+) s of its ([0-9.]+) s could not be read)");
            const auto m = missing.match(error);
            ASSERT_TRUE(m.hasMatch()) << error.toStdString();
            EXPECT_GE(m.captured(1).toDouble(), c.missing_s);
            EXPECT_NEAR(m.captured(2).toDouble(), stated_s(c), 0.01);
        }
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString source = cases[i].source;
        check(cases[i], QStringLiteral("Stem %1%2").arg(i).arg(source.mid(source.indexOf('.'))));
    }
}

TEST_F(AudioCodecTest, WavContentIsRecognisedWhateverTheName) {
    // A recorded cue may hold WAV data under an .mp3 name.
    ASSERT_TRUE(test::write_wav(path("cue.mp3"), test::make_tone(300, 250, 22050, 1), 16));
    set_ffmpeg_programs(path("no/ffmpeg"), path("no/ffprobe"));
    const auto decoded = decode_audio_file(path("cue.mp3"));
    ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
    EXPECT_EQ(decoded->frame_rate(), 22050);
    EXPECT_EQ(decoded->frame_count(), 5513);
}

TEST_F(AudioCodecTest, WavKeepsSampleWidth) {
    struct Case { int bits; int width; int64_t shift; };
    const Case cases[] = {{8, 1, 0}, {16, 2, 0}, {24, 4, 8}, {32, 4, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        const QString file = path(QString("w%1.wav").arg(c.bits));
        if (c.bits == 8) {
            ASSERT_TRUE(write_wav_file(tone_segment(100, 2, 1, 8000), file).ok());
        } else {
            ASSERT_TRUE(test::write_wav(file, test::make_tone(440, 100, 8000, 2), c.bits));
        }
        const auto wav = read_wav_file(file);
        ASSERT_TRUE(wav.ok()) << wav.error().toStdString();
        EXPECT_EQ(wav->sample_width(), c.width);
        EXPECT_EQ(wav->frame_count(), 800);
        EXPECT_NE(wav->max_abs(), 0);
        if (c.shift) {
            EXPECT_EQ(wav->sample(7, 0) % (1 << c.shift), 0);
        }
        // Written back and read again, nothing changes.
        ASSERT_TRUE(write_wav_file(*wav, path("copy.wav")).ok());
        EXPECT_EQ(read_wav_file(path("copy.wav")).value(), *wav);
    }
}

TEST_F(AudioCodecTest, MissingFfmpegIsAnErrorValue) {
    set_ffmpeg_programs(path("missing/ffmpeg"), path("missing/ffprobe"));
    const AudioSegment src = tone_segment(200);
    write_file("old.mp3", "previous contents");

    const Status error = encode_audio_file(src, path("old.mp3"));
    EXPECT_TRUE(error.error().contains("FFmpeg is not available")) << error.error().toStdString();
    EXPECT_EQ(test::read_all(path("old.mp3")), "previous contents");
    EXPECT_FALSE(exists("old.mp3.part"));

    write_file("song.ogg", QByteArray(1000, 'x'));
    const auto decoded = decode_audio_file(path("song.ogg"));
    EXPECT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.error().contains("FFmpeg is not available")) << decoded.error().toStdString();
    EXPECT_FALSE(probe_duration_seconds(path("song.ogg")).ok());

    // WAV needs no FFmpeg.
    EXPECT_TRUE(encode_audio_file(src, path("ok.wav"), {AudioFileFormat::Wav}).ok());
    EXPECT_TRUE(decode_audio_file(path("ok.wav")).ok());
}

TEST_F(FfmpegCodecTest, BadInputsAndFailedEncodesAreErrorValues) {
    write_file("corrupt.mp3", QByteArray(4096, '\x5a'));
    write_file("corrupt.wav", QByteArray("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24));
    write_file("empty.flac", "");
    for (const QString name : {"corrupt.mp3", "corrupt.wav", "empty.flac", "absent.mp3"}) {
        const auto decoded = decode_audio_file(path(name));
        EXPECT_FALSE(decoded.ok()) << name.toStdString();
        EXPECT_FALSE(decoded.error().isEmpty()) << name.toStdString();
    }
    EXPECT_TRUE(decode_audio_file(path("absent.mp3")).error().startsWith("File not found"));

    // The encoder refuses the bit rate: the old file stays, no .part is left.
    write_file("six.mp3", "old");
    const AudioSegment six = tone_segment(200, 1).set_channels(6);
    const Status error = encode_audio_file(six, path("six.mp3"), {AudioFileFormat::Mp3, "fast"});
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(test::read_all(path("six.mp3")), "old");
    EXPECT_FALSE(exists("six.mp3.part"));

    // A folder that does not exist.
    for (auto format : {AudioFileFormat::Mp3, AudioFileFormat::Wav, AudioFileFormat::Flac})
        EXPECT_FALSE(encode_audio_file(six, path("nowhere/x.out"), {format}).ok());
}

TEST_F(AudioCodecTest, StuckFfmpegIsStopped) {
#if defined(Q_OS_UNIX)
    const QString fake = write_file("bin/ffprobe", "#!/bin/sh\nexec sleep 30\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    set_ffmpeg_programs(fake, fake);
    write_file("song.ogg", QByteArray(100, 'x'));
    FfmpegAudioCodec codec(std::chrono::milliseconds(300));
    const auto decoded = codec.decode(path("song.ogg"));
    EXPECT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.error().contains("stopped responding")) << decoded.error().toStdString();
#else
    GTEST_SKIP() << "needs a shell script as a stand-in program";
#endif
}

// A decode read in the program stops between two blocks once asked; the
// same file decodes whole when not.
TEST_F(AudioCodecTest, AnInProcessDecodeStopsWhenAsked) {
    ASSERT_TRUE(test::write_wav(path("long.wav"), test::make_tone(440, 5000, 44100, 2)));
    set_ffmpeg_programs(path("no/ffmpeg"), path("no/ffprobe"));
    FfmpegAudioCodec codec;
    std::atomic<bool> stop{true};
    const auto stopped = codec.decode_until(path("long.wav"), stop);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().contains("stopped")) << stopped.error().toStdString();
    stop = false;
    const auto whole = codec.decode_until(path("long.wav"), stop);
    ASSERT_TRUE(whole.ok()) << whole.error().toStdString();
    EXPECT_EQ(whole->frame_count(), 5 * 44100);
}

// The flags the kernel keeps for the mapping that holds `p` ("VmFlags:" in
// /proc/self/smaps), empty when none is found.
std::string mapping_flags(const void *p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2)
            inside = at >= begin && at < end;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}

// A five-minute stem is 50-100 MB as PCM and twice that as floats, touched
// for the first time as it is filled: with small pages, one fault per 4 KB
// costs a load of sixteen stems more than the decode itself. Every way a long
// stem decodes (read in the program, FFmpeg to a WAV, FFmpeg to raw PCM) and
// its float copy ask for huge pages before that first touch.
TEST_F(FfmpegCodecTest, ALongStemsBuffersAskForHugePages) {
    std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(thp, modes);
    if (modes.empty() || modes.find("[never]") != std::string::npos)
        GTEST_SKIP() << "no transparent huge pages here";
    const AudioSegment src = tone_segment(50000, 2, 2, 44100);
    ASSERT_TRUE(write_wav_file(src, path("long.wav")).ok());
    ASSERT_TRUE(encode_audio_file(src, path("long.mp3"), {AudioFileFormat::Mp3, "192k"}).ok());
    ASSERT_TRUE(encode_audio_file(src, path("long.flac"), {AudioFileFormat::Flac, {}}).ok());
    ASSERT_GT(QFileInfo(path("long.mp3")).size(), qint64(1) << 20);  // past the in-program MP3 read
    for (const char *name : {"long.wav", "long.mp3", "long.flac"}) {
        SCOPED_TRACE(name);
        const auto decoded = decode_audio_file(path(name));
        ASSERT_TRUE(decoded.ok()) << decoded.error().toStdString();
        ASSERT_GE(decoded->frame_count(), src.frame_count());
        // Looked at mid-buffer: its first page is shared with the allocator's header.
        const void *pcm = decoded->raw_data() + decoded->byte_size() / 2;
        EXPECT_NE(mapping_flags(pcm).find(" hg"), std::string::npos) << mapping_flags(pcm);
        const SharedFloatAudio floats = to_float_audio(*decoded, 2);
        const void *mid = floats->samples.data() + floats->samples.size() / 2;
        EXPECT_NE(mapping_flags(mid).find(" hg"), std::string::npos) << mapping_flags(mid);
        // And the floats made as the file is read.
        const std::atomic<bool> go{false};
        const auto read = audio_codec()->decode_floats_until(path(name), 44100, 2, go);
        ASSERT_TRUE(read.ok() && read->floats);
        EXPECT_TRUE(read->floats->samples == floats->samples);
        const void *read_mid = read->floats->samples.data() + read->floats->samples.size() / 2;
        EXPECT_NE(mapping_flags(read_mid).find(" hg"), std::string::npos) << mapping_flags(read_mid);
    }
}

class StemReplaceTest : public test::TempEnvTest {};

// A re-written stem replaces the old one only through the durable rename; when
// that fails the old stem stays whole and no ".part" is left.
TEST_F(StemReplaceTest, FailedRenameKeepsTheOldStem) {
    const bool have_ffmpeg = !QStandardPaths::findExecutable("ffmpeg").isEmpty();
    FileOps ops = default_file_ops();
    QStringList renamed;
    ops.rename = [&](const QString &from, const QString &, QString *error) {
        renamed << QFileInfo(from).fileName();
        if (error) *error = "disk gone";
        return false;
    };
    ScopedFileOps scoped(ops);
    for (const auto &[name, format] : {std::pair{QString("old.wav"), AudioFileFormat::Wav},
                                       std::pair{QString("old.flac"), AudioFileFormat::Flac}}) {
        if (format != AudioFileFormat::Wav && !have_ffmpeg) continue;
        SCOPED_TRACE(name.toStdString());
        write_file(name, "previous stem");
        const Status error = encode_audio_file(tone_segment(200), path(name), {format});
        EXPECT_TRUE(error.error().contains("disk gone")) << error.error().toStdString();
        EXPECT_TRUE(renamed.contains(name + ".part"));
        EXPECT_EQ(test::read_all(path(name)), "previous stem");
        EXPECT_FALSE(QFileInfo::exists(path(name + ".part")));
    }
}

TEST(AudioCodecSeamTest, ShorthandsGoThroughTheInstalledCodec) {
    auto fake = std::make_shared<test::FakeAudioCodec>();
    set_audio_codec(fake);
    const AudioSegment src = AudioSegment::silent(1500, 8000, 1);
    EXPECT_TRUE(encode_audio_file(src, "/x/out.mp3").ok());
    EXPECT_EQ(fake->encoded(), QStringList{"/x/out.mp3"});
    EXPECT_EQ(decode_audio_file("/x/out.mp3").value(), src);
    EXPECT_DOUBLE_EQ(probe_duration_seconds("/x/out.mp3").value(), 1.5);
    fake->fail_encodes_with("disk full");
    EXPECT_EQ(encode_audio_file(src, "/x/other.mp3").error(), "disk full");
    EXPECT_FALSE(decode_audio_file("/x/other.mp3").ok());
    set_audio_codec(nullptr);
    EXPECT_EQ(dynamic_cast<FfmpegAudioCodec *>(audio_codec().get()) != nullptr, true);
}

} // namespace
} // namespace qv
