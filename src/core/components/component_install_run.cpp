/*
 * Runs the install commands of one component in order as child processes and passes their merged
 * output, line by line, to a callback. run() blocks its caller: it claims the component's slot,
 * hands each command to run_command(), and stops at the first failure or cancel. A cancel is a
 * flag polled between commands and inside the wait loop, which first asks the process tree to stop
 * and kills it after a grace period. Success needs both clean exits and a passing installed check
 * at the end.
 */
#include "core/components/component_install_run.h"

#include "core/app/app_paths.h"
#include "core/components/components.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>

#include <mutex>
#include <set>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcInstallRun, "component_install")

namespace qv {

namespace {

constexpr int POLL_MS = 100;

std::mutex &running_mutex() {
    static std::mutex m;
    return m;
}

// Shared by every run in the process; read or change it only while holding running_mutex().
std::set<ComponentKind> &running() {
    static std::set<ComponentKind> kinds;
    return kinds;
}

// Holds the one slot of a component for the length of a run.
class RunSlot {
public:
    explicit RunSlot(ComponentKind kind) : kind_(kind) {
        std::lock_guard lock(running_mutex());
        // insert() reports false when the kind is already in the set, so a second run of the same
        // component is refused at once instead of waiting.
        taken_ = running().insert(kind).second;
    }
    ~RunSlot() {
        // A refused run must not erase the entry, or it would free the slot of the run that still
        // holds it.
        if (!taken_) return;
        std::lock_guard lock(running_mutex());
        running().erase(kind_);
    }
    bool taken() const { return taken_; }

private:
    ComponentKind kind_;
    bool taken_ = false;
};

// Also drops the "\r" of a CRLF ending; leading indentation stays.
QString without_trailing_space(const QByteArray &bytes) {
    QString line = QString::fromUtf8(bytes);  // undecodable bytes become U+FFFD
    qsizetype end = line.size();
    while (end > 0 && line.at(end - 1).isSpace()) --end;
    line.truncate(end);
    return line;
}

// `pid` is the child's id taken at start: once the child is reaped, QProcess
// reports 0, and signalling group 0 would hit this program's own group.
void signal_tree([[maybe_unused]] QProcess &p, qint64 pid, bool hard) {
    if (pid <= 0) return;
#ifdef Q_OS_UNIX
    // The child leads its own process group: everything it started goes too.
    ::kill(-static_cast<pid_t>(pid), hard ? SIGKILL : SIGTERM);
#else
    // /T extends the request to the processes the child started; /F forces it.
    QStringList args{QStringLiteral("/PID"), QString::number(pid), QStringLiteral("/T")};
    if (hard) args << QStringLiteral("/F");
    QProcess killer;
    prepare_child_process(killer);
    killer.start(QStringLiteral("taskkill"), args);
    killer.waitForFinished(5000);
    if (hard) p.kill();
#endif
}

} // namespace

ComponentInstallRun ComponentInstallRun::for_engine(bool force) {
    return ComponentInstallRun(ComponentKind::MlEngine, ml_engine::install_commands(force),
                               [] { return ml_engine::deps_installed(); });
}

ComponentInstallRun ComponentInstallRun::for_midi() {
    return ComponentInstallRun(ComponentKind::MidiDeps, midi_deps::install_commands(),
                               [] { return midi_deps::deps_installed(); });
}

ComponentInstallRun::ComponentInstallRun(ComponentKind kind, std::vector<QStringList> commands,
                                         InstalledCheck installed)
    : kind_(kind), commands_(std::move(commands)), installed_(std::move(installed)) {}

// Fills *message only when it returns Step::Failed; the caller words a cancel itself.
ComponentInstallRun::Step ComponentInstallRun::run_command(const QStringList &command,
                                                           const std::function<void(const QString &)> &on_line,
                                                           QString *message) {
    on_line(QStringLiteral("$ ") + command.join(QLatin1Char(' ')));
    if (command.isEmpty()) {
        *message = QStringLiteral("Could not run the installer: empty command");
        return Step::Failed;
    }
    QProcess p;
    prepare_child_process(p);
    p.setProgram(command.first());
    p.setArguments(command.mid(1));
    p.setProcessChannelMode(QProcess::MergedChannels);
    // An installer that prompts reads end of file instead of waiting for an answer nobody can
    // give.
    p.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // Runs in the child before the program starts and makes its pid the group id, which is what
    // lets kill(-pid) reach its descendants.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    p.start();
    if (!p.waitForStarted(30'000)) {
        *message = QStringLiteral("Could not run the installer: %1").arg(p.errorString());
        return Step::Failed;
    }
    const qint64 pid = p.processId();

    QByteArray pending;
    // Output arrives in arbitrary pieces, so only whole lines go out: after "ab\ncd", "ab" is
    // passed on and "cd" waits in pending for its newline or the final flush. Decoding whole lines
    // also keeps a multi-byte character split between two reads intact.
    auto emit_lines = [&](bool flush_rest) {
        pending += p.readAll();
        auto pass_on = [&](const QByteArray &bytes) {
            const QString line = without_trailing_space(bytes);
            if (line.contains(QLatin1String("No matching distribution"))) no_matching_distribution_ = true;
            on_line(line);
        };
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            pass_on(pending.left(nl));
            pending.remove(0, nl + 1);
        }
        if (flush_rest && !pending.isEmpty()) {
            pass_on(pending);
            pending.clear();
        }
    };

    bool terminated = false;
    QElapsedTimer since_terminate;
    while (p.state() != QProcess::NotRunning) {
        // The terminated flag keeps the polite signal to one sending and starts the grace clock
        // once.
        if (cancelled_ && !terminated) {
            qCInfo(lcInstallRun, "Cancelling the installer (pid %lld)", p.processId());
            signal_tree(p, pid, false);
            terminated = true;
            since_terminate.start();
        }
        if (terminated && since_terminate.elapsed() > grace_ms_) {
            signal_tree(p, pid, true);
            p.waitForFinished(5000);
            break;
        }
        // Returns early on output and otherwise after POLL_MS, which bounds how long a quiet
        // installer delays noticing a cancel.
        p.waitForReadyRead(POLL_MS);
        emit_lines(false);
    }
    p.waitForFinished(5000);
    emit_lines(true);
#ifdef Q_OS_UNIX
    // Whatever the installer left running in its group must not go on writing.
    if (cancelled_ && pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
    // Tested before the exit status, since a child ended by our own signal would otherwise be
    // reported as a failed install.
    if (cancelled_) return Step::Cancelled;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // exitCode() means nothing after a crash, so -1 is shown instead.
        const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        if (kind_ == ComponentKind::MidiDeps && no_matching_distribution_)
            *message = QStringLiteral("No prebuilt live MIDI package exists for this runtime - the packaged "
                                      "download of Quivolt includes it; see the log.");
        else
            *message = QStringLiteral("The installer exited with code %1 - see the log below.").arg(code);
        return Step::Failed;
    }
    return Step::Done;
}

InstallOutcome ComponentInstallRun::run(const std::function<void(const QString &line)> &on_line) {
    RunSlot slot(kind_);
    if (!slot.taken())
        return {false, QStringLiteral("Another install of this component is already running.")};
    for (const QStringList &command : commands_) {
        if (cancelled_) return {false, QStringLiteral("Cancelled.")};
        QString message;
        switch (run_command(command, on_line, &message)) {
        case Step::Cancelled: return {false, QStringLiteral("Cancelled.")};
        case Step::Failed: return {false, message};
        case Step::Done: break;
        }
    }
    if (cancelled_) return {false, QStringLiteral("Cancelled.")};
    // Exit code 0 alone is not trusted; a missing check counts as not installed.
    if (!installed_ || !installed_()) {
        if (kind_ == ComponentKind::MlEngine)
            return {false, QStringLiteral("Install finished but the engine still won't import - see the log below.")};
        return {false, QStringLiteral("Install finished but MIDI still won't load - see the log.")};
    }
    return {true, QLatin1String(kind_ == ComponentKind::MlEngine ? "Engine installed." : "Live MIDI is ready.")};
}

} // namespace qv
