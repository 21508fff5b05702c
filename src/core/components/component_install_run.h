#pragma once
// One run of a component's install commands, as the install dialogs' worker
// threads drive it: each command line runs as a child process whose output
// (errors merged) is passed on line by line, and the run ends with one
// outcome. Blocking: call `run` on a worker thread.
//
// A cancel ends the child's whole process tree (its own process group on
// Unix, the process tree on Windows) and no later command starts, so
// nothing is installed after "Cancelled.". Only one run per component
// exists at a time in this process; the installer's lock beside its target
// folder keeps installers of other processes out.
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <vector>

namespace qv {

enum class ComponentKind { MlEngine, MidiDeps };

struct InstallOutcome {
    bool ok = false;
    QString message;
};

class ComponentInstallRun {
public:
    using InstalledCheck = std::function<bool()>;

    // The component's own commands and presence test.
    static ComponentInstallRun for_engine(bool force = false);
    static ComponentInstallRun for_midi();

    ComponentInstallRun(ComponentKind kind, std::vector<QStringList> commands, InstalledCheck installed);

    // "$ " and the command's words, then every output line with trailing
    // white space removed. Returns once; the messages are the dialogs'.
    InstallOutcome run(const std::function<void(const QString &line)> &on_line);
    // Any thread; the run notices it within a tenth of a second.
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }

    // Time a terminated tree has to end before it is killed outright.
    void set_terminate_grace_ms(int ms) { grace_ms_ = ms; }

private:
    enum class Step { Done, Failed, Cancelled };
    Step run_command(const QStringList &command, const std::function<void(const QString &)> &on_line,
                     QString *message);

    ComponentKind kind_;
    std::vector<QStringList> commands_;
    InstalledCheck installed_;
    std::atomic_bool cancelled_{false};
    bool no_matching_distribution_ = false;
    int grace_ms_ = 3000;
};

} // namespace qv
