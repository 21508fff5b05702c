#pragma once
// A thread for workers that must outlive the window that started them (a
// sign-in waiting for the browser, a balance fetch). It belongs to a
// long-lived object; destroying it cancels its workers, quits and waits, so
// no thread is ever destroyed while it runs. A window that goes away first
// only loses its connections to the worker's signals.
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThread>

#include <memory>

namespace qv {

class HostedWorker : public QObject {
    Q_OBJECT
public:
    // Runs on the worker thread; the worker is deleted there afterwards.
    virtual void run() = 0;
    // Asks a running worker to end soon; callable from any thread.
    virtual void cancel() {}

signals:
    void finished();
};

class WorkerThread : public QObject {
    Q_OBJECT
public:
    explicit WorkerThread(const QString &name, QObject *parent = nullptr);
    ~WorkerThread() override;

    // Takes the worker (it must have no parent) and runs it on this thread.
    // After shutdown the worker is deleted without running.
    void start(HostedWorker *worker);
    // Cancels the workers, quits and waits; later calls do nothing.
    void shutdown();

private:
    QThread thread_;
    QMutex mutex_;
    QSet<HostedWorker *> workers_;  // started and not yet deleted
    bool stopped_ = false;
};

// A worker thread that shuts down when the application quits (when there is one).
std::shared_ptr<WorkerThread> make_app_worker_thread(const QString &name);

// The program's worker thread, made on the GUI thread and shut down when the
// application quits.
WorkerThread &background_workers();

} // namespace qv
