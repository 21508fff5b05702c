#pragma once
// The worker of the community charts windows: a thread that runs one job and
// reports exactly once, `done` with the job's value or `failed` with a text
// fit for the user. Receivers on the GUI thread get both by queued delivery.
// Owners drain it with the drain rule (worker_drain.h): it is never destroyed
// while it runs.
#include "core/util/result.h"

#include <QString>
#include <QThread>
#include <QVariant>
#include <functional>

namespace qv {

class ChartWorker : public QThread {
    Q_OBJECT
public:
    using Job = std::function<Result<QVariant>()>;

    explicit ChartWorker(Job job, QObject *parent = nullptr);

signals:
    void done(const QVariant &result);
    void failed(const QString &message);

protected:
    void run() override;

private:
    Job job_;
};

} // namespace qv
