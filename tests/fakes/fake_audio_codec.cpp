/*
 * Keeps audio in a map keyed by absolute path, so what encode or put stores can be read back by
 * decode, probe_duration or file. One mutex guards the map, the list of encoded paths and the
 * switches that script encode.
 */
#include "fakes/fake_audio_codec.h"

#include <QFileInfo>

namespace qv::test {

namespace {
QString key(const QString &path) { return QFileInfo(path).absoluteFilePath(); }
} // namespace

AudioResult<AudioSegment> FakeAudioCodec::decode(const QString &path) {
    std::lock_guard lock(mutex_);
    const auto it = files_.constFind(key(path));
    if (it == files_.constEnd())
        return fail(QStringLiteral("File not found: %1").arg(path));
    return *it;
}

Status FakeAudioCodec::encode(const AudioSegment &audio, const QString &path,
                              const EncodeOptions &) {
    std::lock_guard lock(mutex_);
    // Checked first, so a scripted failure leaves the map, the list and the disk untouched.
    if (!encode_error_.isEmpty()) return fail(encode_error_);
    if (write_files_) {
        if (Status st = write_wav_file(audio, path); !st) return st;
    }
    files_.insert(key(path), audio);
    // Encoding a path twice replaces its audio above but lists the path twice here.
    encoded_.append(key(path));
    return {};
}

AudioResult<double> FakeAudioCodec::probe_duration(const QString &path) {
    std::lock_guard lock(mutex_);
    const auto it = files_.constFind(key(path));
    if (it == files_.constEnd())
        return fail(QStringLiteral("File not found: %1").arg(path));
    return it->duration_seconds();
}

void FakeAudioCodec::put(const QString &path, const AudioSegment &audio) {
    std::lock_guard lock(mutex_);
    // Leaves encoded_ alone, so files seeded by a test don't count as encodes.
    files_.insert(key(path), audio);
}

std::optional<AudioSegment> FakeAudioCodec::file(const QString &path) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.constFind(key(path));
    if (it == files_.constEnd()) return std::nullopt;
    return *it;
}

QStringList FakeAudioCodec::encoded() const {
    std::lock_guard lock(mutex_);
    return encoded_;
}

void FakeAudioCodec::write_files(bool on) {
    std::lock_guard lock(mutex_);
    write_files_ = on;
}

void FakeAudioCodec::fail_encodes_with(const QString &error) {
    std::lock_guard lock(mutex_);
    encode_error_ = error;
}

} // namespace qv::test
