#include "core/headrush/board_jobs.h"

#include "core/headrush/board_jobs_worker.h"

#include <QLoggingCategory>
#include <QThread>

Q_LOGGING_CATEGORY(lcBoardJobs, "headrush_sync")

namespace qv {

BoardJobs::BoardJobs(Config config, QObject *parent) : QObject(parent), config_(std::move(config)) {
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("board-jobs"));
    worker_ = new Worker(config_, cancelled_);
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    connect(worker_, &Worker::connection_checked, this, &BoardJobs::connection_checked);
    connect(worker_, &Worker::board_number_assigned, this, &BoardJobs::board_number_assigned);
    connect(worker_, &Worker::synced, this, &BoardJobs::synced);
    thread_->start();
}

BoardJobs::~BoardJobs() {
    cancelled_->store(true);
    worker_->disconnect(this);
    thread_->quit();
    if (thread_->wait(DRAIN_WAIT_MS)) {
        delete thread_;
        return;
    }
    // A request still waits for its time-out: a running thread is never
    // destroyed, so it deletes itself once it ends.
    qCWarning(lcBoardJobs) << "board job still running at shutdown; left to finish";
    connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    if (thread_->isFinished()) thread_->deleteLater();
}

void BoardJobs::check_connected() {
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->check_connected(); }, Qt::QueuedConnection);
}

void BoardJobs::assign_board_number(const QString &rig_id, int program_number) {
    QMetaObject::invokeMethod(
        worker_, [w = worker_, rig_id, program_number] { w->assign_board_number(rig_id, program_number); },
        Qt::QueuedConnection);
}

void BoardJobs::sync_if_connected() {
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->sync_if_connected(); }, Qt::QueuedConnection);
}

} // namespace qv
