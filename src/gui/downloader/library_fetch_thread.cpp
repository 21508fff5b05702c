/*
 * Runs a source's fetch_library on its own thread and reports by signal: progress along the way,
 * then fetched or error, with exceptions turned into error text.
 */
#include "gui/downloader/library_fetch_thread.h"

#include <cmath>
#include <exception>

namespace qv {

LibraryFetchThread::LibraryFetchThread(std::shared_ptr<DownloadSource> source, QObject *parent)
    : QThread(parent), source_(std::move(source)) {
    setObjectName(QStringLiteral("library-fetch"));
    qRegisterMetaType<std::vector<qv::SongInfo>>();
}

void LibraryFetchThread::run() {
    try {
        const LibraryResult result = source_->fetch_library([this](double percent, const std::string &message) {
            // NaN and infinity become 0, since converting them to int is undefined; 103.7 is
            // clamped to 100, and 42.9 is sent as 42.
            const double p = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
            emit progress(int(p), QString::fromStdString(message));
        });
        if (!result.ok()) {
            emit error(QString::fromStdString(result.error));
            return;
        }
        emit fetched(result.songs);
    } catch (const std::exception &e) {
        emit error(QString::fromUtf8(e.what()));
    } catch (...) {
        emit error(QStringLiteral("Unknown error"));
    }
}

} // namespace qv
