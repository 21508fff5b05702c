/*
 * Finds a Chromium browser with its matching driver program, and runs an installer command when
 * neither the store nor the system has the pair. The first success is remembered, and later calls
 * return at once until the setup is replaced. One mutex covers the setup, the remembered paths and
 * the entire install, so functions that take it block while an install runs. A failed attempt
 * leaves nothing remembered, and the next call tries again.
 */
#include "core/browser/chromium_install.h"

#include "core/app/app_paths.h"
#include "core/components/components.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

#include <atomic>
#include <mutex>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcChromium, "browser.install")

namespace qv::browser {

namespace {

std::mutex g_mutex;  // guards everything below; held for a whole install
std::optional<ChromiumSetup> g_setup;
std::optional<ChromiumPaths> g_found;  // the ready flag: set once found or installed
// The two counters are atomic so they can be read while an install holds the mutex.
std::atomic_int g_install_runs{0};
std::atomic_int g_waiters{0};

QString exe(const QString &name) {
#ifdef Q_OS_WIN
    return name + QStringLiteral(".exe");
#else
    return name;
#endif
}

bool is_program(const QString &path) {
    const QFileInfo fi(path);
    // Directories can carry the execute permission too, so both tests are needed.
    return fi.isFile() && fi.isExecutable();
}

QString tail(const QString &text, int n) { return text.size() <= n ? text : text.right(n); }

} // namespace

// Called with g_mutex held, so it must not lock it itself.
ChromiumSetup default_chromium_setup() {
    ChromiumSetup s;
    s.store = configure_browser_store();
    s.install_command = installer_command() +
                        QStringList{QStringLiteral("install"), QStringLiteral("--target"), s.store,
                                    QStringLiteral("--index-url"), package_indexes().general,
                                    QString::fromLatin1(STORE_PACKAGE)};
    return s;
}

ChromiumSetup chromium_setup() {
    std::lock_guard lock(g_mutex);
    return g_setup ? *g_setup : default_chromium_setup();
}

// Passing no value returns to the default setup. The remembered paths are dropped because they
// were found under the old one.
void set_chromium_setup(std::optional<ChromiumSetup> setup) {
    std::lock_guard lock(g_mutex);
    g_setup = std::move(setup);
    g_found.reset();
}

// Both programs must come from the same place: a store holding only one of them is passed over,
// and a store browser is never paired with a system driver. The store is tried first.
std::optional<ChromiumPaths> find_chromium(const ChromiumSetup &setup) {
    if (!setup.store.isEmpty()) {
        const QDir pkg(QDir(setup.store).filePath(QString::fromLatin1(STORE_PACKAGE)));
        const ChromiumPaths p{pkg.filePath(exe(QStringLiteral("chrome"))),
                              pkg.filePath(exe(QStringLiteral("chromedriver")))};
        if (is_program(p.browser) && is_program(p.driver)) return p;
    }
    if (!setup.search_system) return std::nullopt;
    QString browser;
    for (const char *name : {"chromium", "chromium-browser"}) {
        browser = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!browser.isEmpty()) break;
    }
    const QString driver = QStandardPaths::findExecutable(QStringLiteral("chromedriver"));
    if (browser.isEmpty() || driver.isEmpty()) return std::nullopt;
    return ChromiumPaths{browser, driver};
}

std::optional<ChromiumPaths> chromium_paths() {
    std::lock_guard lock(g_mutex);
    return g_found;
}

int chromium_install_runs() { return g_install_runs; }
int chromium_install_waiters() { return g_waiters; }

// The status callback runs with g_mutex held, so it must not call back into the functions here
// that lock it, or the thread would block on itself.
Status ensure_chromium(const std::function<void(const QString &)> &status) {
    // One lock for the whole check and install: a second session starting
    // meanwhile waits and then finds the browser instead of installing again.
    ++g_waiters;
    std::unique_lock lock(g_mutex);
    --g_waiters;
    // The files are not looked at again once a pair is remembered.
    if (g_found) return {};
    const ChromiumSetup setup = g_setup ? *g_setup : default_chromium_setup();
    if (auto found = find_chromium(setup)) {
        g_found = found;
        return {};
    }
    if (status) status(QStringLiteral("First run: downloading browser (~120 MB, one-time)…"));
    qCInfo(lcChromium, "No browser found in %s or on the system; installing one.", qUtf8Printable(setup.store));
    if (setup.install_command.isEmpty()) return fail(INSTALL_FAILED_TEXT);

    ++g_install_runs;
    QProcess p;
    prepare_child_process(p);
    p.setProgram(setup.install_command.first());
    p.setArguments(setup.install_command.mid(1));
    // An installer that asks a question reads end of input instead of waiting for an answer nobody
    // can give.
    p.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // Its own process group, so a timed-out install ends with everything it started.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    p.start();
    if (!p.waitForStarted(30'000))
        return fail(INSTALL_FAILED_TEXT + QStringLiteral("\n\n") + p.errorString());

    QByteArray out, err;
    QElapsedTimer clock;
    clock.start();
    bool finished = false;
    // Waits in 100 ms slices so that the time limit is checked between them.
    while (!(finished = p.waitForFinished(100))) {
        out += p.readAllStandardOutput();
        err += p.readAllStandardError();
        // The wait also returns false for a process that has already ended; this keeps the loop
        // from running on to the limit.
        if (p.state() == QProcess::NotRunning) break;
        if (clock.elapsed() >= setup.time_limit.count()) break;
    }
    // Collects what arrived after the last pass, often the message that explains a failure.
    out += p.readAllStandardOutput();
    err += p.readAllStandardError();
    // Only a process still running at the limit gets here. The negative id addresses the whole
    // group made at start, and it must be read before the process is reaped: the id is then 0,
    // which would signal our own group.
    if (!finished && p.state() != QProcess::NotRunning) {
#ifdef Q_OS_UNIX
        ::kill(-pid_t(p.processId()), SIGKILL);
#endif
        p.kill();
        // Gives the killed process up to 5 seconds to be reaped before the QProcess is destroyed.
        p.waitForFinished(5000);
        return fail(QStringLiteral("Command '%1' timed out after %2 seconds")
                        .arg(setup.install_command.join(QLatin1Char(' ')))
                        .arg(setup.time_limit.count() / 1000.0));
    }
    // The exit code means something only after a normal exit, so a crash is tested first. The
    // message shows the last 400 characters of the error output, or of the standard output when
    // that is empty.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString e = QString::fromUtf8(err).trimmed();
        const QString detail = tail(e.isEmpty() ? QString::fromUtf8(out).trimmed() : e, 400);
        return fail(INSTALL_FAILED_TEXT + QStringLiteral("\n\n") + detail);
    }
    // An exit code of 0 is not taken as proof: both programs must now be found.
    auto found = find_chromium(setup);
    if (!found) return fail(INSTALL_FAILED_TEXT + QStringLiteral("\n\nThe installed browser was not found."));
    g_found = found;
    qCInfo(lcChromium, "Browser installed into %s.", qUtf8Printable(setup.store));
    if (status) status(QStringLiteral("Browser installed."));
    return {};
}

} // namespace qv::browser
