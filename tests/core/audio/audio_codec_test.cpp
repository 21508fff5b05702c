#include "core/audio/audio_codec.h"

#include "core/app/ffmpeg_programs.h"
#include "core/util/atomic_file.h"
#include "fakes/fake_audio_codec.h"
#include "support/temp_env.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <cmath>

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
