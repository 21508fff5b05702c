/*
 * Hands a folder path to the desktop's own file manager and reports the outcome as a Status. Both
 * entry points ask the function held by opener() first and go to the system only when none is set.
 * On Windows both then end in system_open(). Elsewhere open_folder() starts the launcher detached
 * and learns only whether it started, while open_in_file_manager() stays until it ends and turns a
 * crash or a non-zero code into a failure.
 */
#include "gui/widgets/open_folder.h"

#include "core/app/app_paths.h"

#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <QUrl>

namespace qv {

namespace {
FolderOpener &opener() {
    static FolderOpener o;
    return o;
}

#if !defined(Q_OS_WIN)
// Sets `process` up as the desktop's own opener of `path`; returns the program's name.
QString prepare_opener(QProcess &process, const QString &path) {
#if defined(Q_OS_MACOS)
    const QString program = QStringLiteral("open");
#else
    const QString program = QStringLiteral("xdg-open");
#endif
    process.setProgram(program);
    process.setArguments({QDir::toNativeSeparators(path)});
    prepare_child_process(process);
    return program;
}
#endif

Status system_open(const QString &path) {
#if defined(Q_OS_WIN)
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return fail(QStringLiteral("the shell could not open the folder"));
    return {};
#else
    QProcess process;
    const QString program = prepare_opener(process, path);
    qint64 pid = 0;
    if (!process.startDetached(&pid)) return fail(QStringLiteral("could not start %1").arg(program));
    return {};
#endif
}
} // namespace

Status open_folder(const QString &path) {
    if (opener()) return opener()(path);
    return system_open(path);
}

Status open_in_file_manager(const QString &path) {
    if (opener()) return opener()(path);
#if defined(Q_OS_WIN)
    return system_open(path);
#else
    QProcess process;
    const QString program = prepare_opener(process, path);
    process.start();
    if (!process.waitForStarted()) return fail(QStringLiteral("could not start %1: %2").arg(program, process.errorString()));
    // -1 lifts the default limit of 30 seconds, so the calling thread blocks until the launcher
    // ends.
    process.waitForFinished(-1);
    // Checked before the exit code, which has no meaning after a crash.
    if (process.exitStatus() != QProcess::NormalExit)
        return fail(QStringLiteral("%1 stopped unexpectedly").arg(program));
    if (process.exitCode() != 0)
        return fail(QStringLiteral("%1 exited with code %2").arg(program).arg(process.exitCode()));
    return {};
#endif
}

void set_folder_opener(FolderOpener o) { opener() = std::move(o); }

} // namespace qv
