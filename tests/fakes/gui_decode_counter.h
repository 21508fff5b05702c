#pragma once
// The program's decoder with a count, by path, of the decodes made on the GUI
// thread (decodes on worker threads are not counted). Install it with
// qv::set_audio_codec over the codec it wraps.
#include "core/audio/audio_codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <map>
#include <memory>
#include <mutex>

namespace qv::test {

class GuiDecodeCounter : public IAudioCodec {
public:
    explicit GuiDecodeCounter(std::shared_ptr<IAudioCodec> real) : real_(std::move(real)) {}
    AudioResult<AudioSegment> decode(const QString &path) override {
        if (QThread::currentThread() == qApp->thread()) {
            std::lock_guard l(mutex_);
            ++decodes_[QDir::cleanPath(path)];
        }
        return real_->decode(path);
    }
    Status encode(const AudioSegment &a, const QString &p, const EncodeOptions &o) override {
        return real_->encode(a, p, o);
    }
    AudioResult<double> probe_duration(const QString &p) override { return real_->probe_duration(p); }
    int decodes(const QString &path) {
        std::lock_guard l(mutex_);
        return decodes_[QDir::cleanPath(path)];
    }
    int total() {
        std::lock_guard l(mutex_);
        int n = 0;
        for (const auto &[path, count] : decodes_) n += count;
        return n;
    }

private:
    std::shared_ptr<IAudioCodec> real_;
    std::mutex mutex_;
    std::map<QString, int> decodes_;
};

} // namespace qv::test
