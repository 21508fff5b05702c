#pragma once
// Shared set-up of the render tests: a temp project root, the in-memory
// codec (which also leaves files on disk) and small sample-exact signals.
#include "core/audio/audio_codec.h"
#include "core/export/audio_processor.h"
#include "core/export/staging_files.h"
#include "core/util/json.h"
#include "fakes/fake_audio_codec.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <set>
#include <string>

namespace qv::test {

// Mono 16-bit whose every sample differs from its neighbours, so a shift or
// a lost sample shows: sample i is (i % 30000) + 1.
inline AudioSegment ramp_audio(int64_t ms, int rate = 1000, int channels = 1) {
    const int64_t frames = ms * rate / 1000;
    std::vector<float> s;
    s.reserve(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) s.push_back(static_cast<float>((i % 30000) + 1) / 32768.0f);
    return AudioSegment::from_float_interleaved(s, rate, channels, 2);
}

// A constant level (16-bit value `value`).
inline AudioSegment dc_audio(int64_t ms, int value = 1000, int rate = 1000) {
    const int64_t frames = ms * rate / 1000;
    return AudioSegment::from_float_interleaved(
        std::vector<float>(static_cast<size_t>(frames), static_cast<float>(value) / 32768.0f), rate,
        1, 2);
}

// The samples of channel 0.
inline std::vector<int> samples_of(const AudioSegment &a) {
    std::vector<int> out;
    out.reserve(static_cast<size_t>(a.frame_count()));
    for (int64_t i = 0; i < a.frame_count(); ++i) out.push_back(a.sample(i, 0));
    return out;
}

class ExportTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        codec = std::make_shared<FakeAudioCodec>();
        codec->write_files(true);
        set_audio_codec(codec);
        QDir().mkpath(path("src"));
    }
    void TearDown() override {
        set_audio_codec(nullptr);
        TempEnvTest::TearDown();
    }

    ProjectManager project() const { return ProjectManager(path("root")); }

    AudioProcessor processor(ExportSettings settings = {}) const {
        AudioProcessor p(project(), std::move(settings));
        const auto on = features;
        p.set_feature_gate([on](const std::string &id) { return on.contains(id); });
        return p;
    }

    // A source stem known to the codec (and present on disk, as sources are).
    TrackModel add_stem(SongModel &song, const QString &file_name, const AudioSegment &audio,
                        TrackRole role = TrackRole::OTHER) {
        const QString file = path("src/" + file_name);
        QDir().mkpath(QFileInfo(file).absolutePath());
        codec->put(file, audio);
        QFile f(file);
        if (f.open(QIODevice::WriteOnly)) f.write("stem");
        TrackModel t(file, QFileInfo(file_name).fileName(), role, 0);
        t.duration_ms = audio.length_ms();
        song.tracks.push_back(t);
        return t;
    }

    // A guide cue file on disk.
    QString add_clip(const QString &file_name, const AudioSegment &audio) {
        const QString file = path("cues/" + file_name);
        QDir().mkpath(QFileInfo(file).absolutePath());
        EXPECT_TRUE(write_wav_file(audio, file).ok());
        codec->put(file, audio);
        return file;
    }

    static QString staged(const SongModel &song, const QString &name) {
        return QDir(song.staging_dir.value_or(QString())).filePath(name);
    }
    static std::optional<ojson> manifest_of(const SongModel &song) {
        return read_json_file(staged(song, SONG_MANIFEST_FILENAME));
    }
    static QStringList manifest_files(const ojson &manifest) {
        QStringList out;
        for (const auto &t : manifest["tracks"]) out << json_str(t, "file");
        return out;
    }
    std::optional<AudioSegment> encoded(const SongModel &song, const QString &name) const {
        return codec->file(staged(song, name));
    }

    std::shared_ptr<FakeAudioCodec> codec;
    std::set<std::string> features;
};

} // namespace qv::test
