/*
 * Hands the marker copy, the rates and the decoder to build_guide_sync on the worker's thread and
 * emits what it returns. The cancel flag is shared with the calling thread and is read again
 * before each signal.
 */
#include "gui/workers/guide_sync_worker.h"

#include "core/audio/audio_codec.h"

#include <QLoggingCategory>

#include <exception>

namespace qv {

namespace {
Q_LOGGING_CATEGORY(lcGuideSync, "guide_sync")
} // namespace

GuideSyncWorker::GuideSyncWorker(std::vector<ojson> markers, qint64 pre_roll_ms, GuideSyncRates rates,
                                 quint64 token, QObject *parent)
    : QThread(parent), markers_(std::move(markers)), pre_roll_ms_(pre_roll_ms), rates_(rates), token_(token),
      decode_([](const QString &path) { return decode_audio_file(path); }) {
    // Queued connections copy signal arguments between threads and need these types registered.
    qRegisterMetaType<std::vector<qv::GuideSyncRegion>>();
    qRegisterMetaType<std::vector<qv::GuideSyncClip>>();
}

void GuideSyncWorker::run() {
    try {
        std::optional<GuideSyncResult> result =
            build_guide_sync(markers_, pre_roll_ms_, rates_, decode_, [this] { return cancelled_.load(); });
        // A cancel can still arrive after the last marker was processed, so a complete result is
        // dropped too.
        if (!result || cancelled_) return;
        emit finished(result->regions, result->clips);
    } catch (const std::exception &e) {
        qCWarning(lcGuideSync, "Guide sync failed: %s", e.what());
        if (!cancelled_) emit error_occurred(QString::fromUtf8(e.what()));
    } catch (...) {
        if (!cancelled_) emit error_occurred(QStringLiteral("unknown error"));
    }
}

} // namespace qv
