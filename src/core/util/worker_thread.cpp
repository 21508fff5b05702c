/*
 * Hosts workers on one thread whose event loop starts in the constructor. start() records each
 * accepted worker in workers_, moves it over and queues its run there; the destroyed signal takes
 * the record out again. shutdown() sets stopped_ under mutex_, cancels what is recorded, waits for
 * the thread and deletes what is left.
 */
#include "core/util/worker_thread.h"

#include "core/util/service.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace qv {

WorkerThread::WorkerThread(const QString &name, QObject *parent) : QObject(parent) {
    thread_.setObjectName(name);
    thread_.start();
}

WorkerThread::~WorkerThread() { shutdown(); }

void WorkerThread::start(HostedWorker *worker) {
    {
        QMutexLocker lock(&mutex_);
        if (stopped_) {
            delete worker;
            return;
        }
        workers_.insert(worker);
    }
    worker->moveToThread(&thread_);
    // Direct, so the entry is removed in whichever thread deletes the worker, with no event loop
    // needed to deliver the call.
    connect(worker, &QObject::destroyed, this, [this, worker] {
        QMutexLocker lock(&mutex_);
        workers_.remove(worker);
    }, Qt::DirectConnection);
    QMetaObject::invokeMethod(worker, [worker] {
        worker->run();
        emit worker->finished();
        worker->deleteLater();
    }, Qt::QueuedConnection);
}

void WorkerThread::shutdown() {
    QSet<HostedWorker *> left;
    {
        QMutexLocker lock(&mutex_);
        if (stopped_) return;
        stopped_ = true;
        for (HostedWorker *w : std::as_const(workers_)) w->cancel();
    }
    // The lock is released before the wait: a worker being deleted on the thread needs mutex_ to
    // remove its entry.
    thread_.quit();
    thread_.wait();
    {
        QMutexLocker lock(&mutex_);
        left = workers_;
        workers_.clear();
    }
    // Workers that never ran, or whose deletion was still queued.
    for (HostedWorker *w : std::as_const(left)) {
        disconnect(w, &QObject::destroyed, this, nullptr);
        delete w;
    }
}

std::shared_ptr<WorkerThread> make_app_worker_thread(const QString &name) {
    auto t = std::make_shared<WorkerThread>(name);
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, t.get(), &WorkerThread::shutdown);
    return t;
}

WorkerThread &background_workers() {
    static auto *s = new Service<WorkerThread>(
        [] { return make_app_worker_thread(QStringLiteral("Background")); }, ServiceThread::Gui);
    return *s->get();
}

} // namespace qv
