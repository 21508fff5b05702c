/*
 * Runs the stored job on the worker's thread and folds a value, an error result, an empty job and
 * an exception into one closing signal.
 */
#include "gui/workers/chart_worker.h"

#include <exception>
#include <optional>

namespace qv {

ChartWorker::ChartWorker(Job job, QObject *parent) : QThread(parent), job_(std::move(job)) {
    setObjectName(QStringLiteral("ChartWorker"));
}

void ChartWorker::run() {
    // Nothing thrown may leave the thread: it is reported like any other failure.
    std::optional<QVariant> value;
    QString error;
    try {
        if (!job_) {
            error = QStringLiteral("Nothing to do.");
        } else if (Result<QVariant> result = job_(); result.ok()) {
            value = std::move(result).value();
        } else {
            error = result.error();
        }
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QString();
    }
    // Emitted outside the try block, so an exception from a directly connected slot is not turned
    // into a failure of the job.
    if (value) {
        emit done(*value);
        return;
    }
    // Covers unknown exceptions and errors that came without text.
    if (error.isEmpty()) error = QStringLiteral("Unexpected error.");
    emit failed(error);
}

} // namespace qv
