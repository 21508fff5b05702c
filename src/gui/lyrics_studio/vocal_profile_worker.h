#pragma once
// Decodes one vocal stem and computes its loudness profile on a thread of its
// own. Input is the file path only; the one result crosses to the receiver by
// the queued `done` signal, emitted once just before the thread ends.
// Never destroyed while its thread runs (see LyricsStudio's drain).
#include "core/lyrics/lyric_text.h"
#include "core/util/result.h"

#include <QLoggingCategory>
#include <QString>
#include <QThread>

#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcLyricsStudio)

namespace qv {

using VocalProfilePtr = std::shared_ptr<const VocalProfile>;

class VocalProfileWorker : public QThread {
    Q_OBJECT
public:
    explicit VocalProfileWorker(QString path, QObject *parent = nullptr);

    const QString &path() const { return path_; }

    // The profile of a decoded file, mono (channel mean) at its own rate, in
    // 20 ms bins; the reason when the file cannot be decoded or analysed.
    static Result<VocalProfile> analyse(const QString &path);

signals:
    // The profile, or null when the analysis failed (the reason is logged).
    void done(qv::VocalProfilePtr profile);

protected:
    void run() override;

private:
    const QString path_;
};

} // namespace qv

Q_DECLARE_METATYPE(qv::VocalProfilePtr)
