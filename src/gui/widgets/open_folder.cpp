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

Status system_open(const QString &path) {
#if defined(Q_OS_WIN)
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return fail(QStringLiteral("the shell could not open the folder"));
    return {};
#else
#if defined(Q_OS_MACOS)
    const QString program = QStringLiteral("open");
#else
    const QString program = QStringLiteral("xdg-open");
#endif
    QProcess process;
    process.setProgram(program);
    process.setArguments({QDir::toNativeSeparators(path)});
    prepare_child_process(process);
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

void set_folder_opener(FolderOpener o) { opener() = std::move(o); }

} // namespace qv
