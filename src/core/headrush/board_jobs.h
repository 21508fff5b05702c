#pragma once
// Board checks and loads off the GUI thread: each job runs on this object's
// worker thread with its own rig database connection and board client, and
// its outcome comes back as a queued signal. A switched-off board can take a
// client time-out per request; the window keeps turning meanwhile.
#include "core/headrush/board_sync.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

class QThread;

namespace qv {

class BoardJobs : public QObject {
    Q_OBJECT

public:
    struct Config {
        QString db_path;  // empty: the default rig database
        QString host = QString::fromLatin1(headrush::DEFAULT_HOST);
        double timeout = headrush::DEFAULT_TIMEOUT_S;
        // Makes each job's client (tests); default: a client for host and timeout.
        std::function<std::shared_ptr<HeadRushRemoteClient>()> make_client;
        BoardSyncSettings sync;  // host, sleep and cancellation are filled in
    };

    // How long the destructor waits for a running job before leaving it to
    // end on its own.
    static constexpr unsigned long DRAIN_WAIT_MS = 3000;

    explicit BoardJobs(Config config, QObject *parent = nullptr);
    ~BoardJobs() override;

    // Each call queues one job; jobs run one after another.
    void check_connected();
    // Gives the rig its board number on the board when it answers, else keeps
    // it as a pending (dirty) number for the next reconcile.
    void assign_board_number(const QString &rig_id, int program_number);
    void sync_if_connected();

signals:
    void connection_checked(bool connected);
    void board_number_assigned(const QString &rig_id, int program_number, bool on_board,
                               const QString &error);
    void synced(bool ok);

private:
    class Worker;

    Config config_;
    std::shared_ptr<std::atomic_bool> cancelled_ = std::make_shared<std::atomic_bool>(false);
    QThread *thread_ = nullptr;
    Worker *worker_ = nullptr;  // lives on thread_, deleted when it ends
};

} // namespace qv
