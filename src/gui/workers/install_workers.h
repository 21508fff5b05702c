#pragma once
// The worker threads of the installer dialogs: each runs one component's
// install commands (child processes) and reports every output line and,
// exactly once, the outcome. `cancel` ends the running installer and turns
// the outcome into "Cancelled.".
#include "core/components/component_install_run.h"

#include <QThread>

#include <functional>
#include <memory>

namespace qv {

class InstallWorker : public QThread {
    Q_OBJECT
public:
    // Any thread.
    Q_INVOKABLE void cancel() { run_->cancel(); }

signals:
    void line(const QString &text);
    void finished_ok(bool ok, const QString &message);

protected:
    InstallWorker(std::unique_ptr<ComponentInstallRun> run, QObject *parent);
    void run() override;

private:
    std::unique_ptr<ComponentInstallRun> run_;
};

class EngineInstallWorker : public InstallWorker {
    Q_OBJECT
public:
    explicit EngineInstallWorker(bool force, QObject *parent = nullptr);
    bool force() const { return force_; }

private:
    bool force_;
};

class MidiInstallWorker : public InstallWorker {
    Q_OBJECT
public:
    explicit MidiInstallWorker(QObject *parent = nullptr);
};

// Where the workers get their runs; tests put runs of their own commands
// here (null restores the components' own).
using InstallRunFactory = std::function<std::unique_ptr<ComponentInstallRun>(ComponentKind kind, bool force)>;
void set_install_run_factory(InstallRunFactory factory);

} // namespace qv
