#pragma once
// In-memory stand-in for the FFmpeg codec: "files" are kept in a map, so
// code that decodes and encodes can be tested without FFmpeg or disk.
// Install it with qv::set_audio_codec(std::make_shared<FakeAudioCodec>()).
#include "core/audio/audio_codec.h"

#include <QMap>
#include <QStringList>
#include <mutex>

namespace qv::test {

class FakeAudioCodec : public IAudioCodec {
public:
    AudioResult<AudioSegment> decode(const QString &path) override;
    Status encode(const AudioSegment &audio, const QString &path,
                  const EncodeOptions &options) override;
    AudioResult<double> probe_duration(const QString &path) override;

    void put(const QString &path, const AudioSegment &audio);
    std::optional<AudioSegment> file(const QString &path) const;
    // Paths encoded so far, in order.
    QStringList encoded() const;
    // Every later encode fails with this text (empty: succeed again).
    void fail_encodes_with(const QString &error);
    // Encodes also leave a file at the path (WAV content), for code that
    // looks at the folder afterwards.
    void write_files(bool on);

private:
    mutable std::mutex mutex_;
    QMap<QString, AudioSegment> files_;
    QStringList encoded_;
    QString encode_error_;
    bool write_files_ = false;
};

} // namespace qv::test
