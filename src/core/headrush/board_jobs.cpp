/*
 * Posts board work to a private thread and brings each outcome back as a signal. A public
 * BoardJobs call queues a lambda for the Worker, which builds a fresh BoardSync for that job, runs
 * it and emits a result that is relayed to the BoardJobs signal of the same name. The thread's
 * event loop takes one queued lambda at a time, so jobs run in call order. Both threads share the
 * cancelled_ flag: the destructor sets it, and the hooks built in make_sync() read it.
 */
#include "core/headrush/board_jobs.h"

#include <QLoggingCategory>
#include <QThread>
#include <chrono>
#include <cmath>

Q_LOGGING_CATEGORY(lcBoardJobs, "headrush_sync")

namespace qv {

// Runs the jobs on the worker thread; its signals reach BoardJobs queued, and
// are dropped by Qt once BoardJobs is gone.
class BoardJobs::Worker : public QObject {
    Q_OBJECT

public:
    // The flag is held by shared_ptr because the worker outlives BoardJobs when the destructor
    // gives up waiting.
    Worker(Config config, std::shared_ptr<std::atomic_bool> cancelled)
        : config_(std::move(config)), cancelled_(std::move(cancelled)) {}

    void check_connected() { emit connection_checked(make_sync()->is_connected()); }

    // For an offline board whose number was stored, the signal carries on_board false with an
    // empty error; that pair means pending, while a non-empty error means the number was not
    // stored.
    void assign_board_number(const QString &rig_id, int program_number) {
        auto sync = make_sync();
        bool on_board = false;
        QString error;
        if (sync->is_connected()) {
            const Status assigned = sync->assign_pc(rig_id, program_number);
            on_board = assigned.ok();
            error = assigned.error();
        } else {
            // Offline: kept as a pending number that reconcile pushes later.
            const auto stored = database().set_board_rig_pc(rig_id, program_number, true);
            if (!stored.ok()) error = stored.error();
        }
        sync->close();
        emit board_number_assigned(rig_id, program_number, on_board, error);
    }

    void sync_if_connected() {
        auto sync = make_sync();
        const auto result = sync->sync_if_connected();
        if (!result) qCInfo(lcBoardJobs).noquote() << "board sync failed:" << result.error();
        sync->close();
        // True needs both a sync without failure and a true result; ok() is tested first because a
        // failed result has no value to read.
        emit synced(result.ok() && *result);
    }

signals:
    void connection_checked(bool connected);
    void board_number_assigned(const QString &rig_id, int program_number, bool on_board,
                               const QString &error);
    void synced(bool ok);

private:
    RigDatabase database() const {
        return config_.db_path.isEmpty() ? RigDatabase() : RigDatabase(config_.db_path);
    }

    std::unique_ptr<BoardSync> make_sync() const {
        auto client = config_.make_client
                          ? config_.make_client()
                          : std::make_shared<HeadRushRemoteClient>(config_.host, config_.timeout);
        BoardSyncSettings settings = config_.sync;
        settings.host = config_.host;
        // A local copy, so the hooks capture the shared flag itself and do not depend on this
        // worker's lifetime.
        const auto cancelled = cancelled_;
        settings.cancelled = [cancelled] { return cancelled->load(); };
        if (!settings.sleep) {
            // Short slices, so shutting down never waits out a whole pause.
            settings.sleep = [cancelled](double seconds) {
                // A pause of 0.5 s becomes a deadline 500 ms ahead, reached in naps of 20 ms, so a
                // raised flag ends it after about one nap.
                const auto end = std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(std::lround(seconds * 1000));
                while (!cancelled->load() && std::chrono::steady_clock::now() < end)
                    QThread::msleep(20);
            };
        }
        client->set_sleep(settings.sleep);
        return std::make_unique<BoardSync>(database(), client, settings);
    }

    Config config_;
    std::shared_ptr<std::atomic_bool> cancelled_;
};

BoardJobs::BoardJobs(Config config, QObject *parent) : QObject(parent), config_(std::move(config)) {
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("board-jobs"));
    // Created without a parent, since moveToThread() refuses an object that has one.
    worker_ = new Worker(config_, cancelled_);
    worker_->moveToThread(thread_);
    // Qt still carries out deferred deletions while a thread finishes, so the worker is destroyed
    // on its own thread.
    connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    connect(worker_, &Worker::connection_checked, this, &BoardJobs::connection_checked);
    connect(worker_, &Worker::board_number_assigned, this, &BoardJobs::board_number_assigned);
    connect(worker_, &Worker::synced, this, &BoardJobs::synced);
    thread_->start();
}

BoardJobs::~BoardJobs() {
    // Raised before quit(): a running job must return to the event loop before quit() can take
    // effect, and the flag cuts its default pauses short.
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
    // The thread may have ended between the timed-out wait and the connect above, and then
    // finished() was missed. A second deleteLater() does no harm, as Qt deletes the object once.
    if (thread_->isFinished()) thread_->deleteLater();
}

void BoardJobs::check_connected() {
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->check_connected(); }, Qt::QueuedConnection);
}

// The rig id is captured by value because the caller's reference may be gone when the job runs.
// The worker is the context object, so Qt runs the lambda on the worker's thread.
void BoardJobs::assign_board_number(const QString &rig_id, int program_number) {
    QMetaObject::invokeMethod(
        worker_, [w = worker_, rig_id, program_number] { w->assign_board_number(rig_id, program_number); },
        Qt::QueuedConnection);
}

void BoardJobs::sync_if_connected() {
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->sync_if_connected(); }, Qt::QueuedConnection);
}

} // namespace qv

#include "board_jobs.moc"
