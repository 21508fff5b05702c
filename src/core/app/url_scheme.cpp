/*
 * Makes the current user's desktop open links of the scheme with this executable.
 * ensure_registered() takes an Environment, lets wanted() decide whether this run may register,
 * and hands over to the platform's writer. The writer first compares what is stored with what it
 * would store and returns early on a match, so repeated starts change nothing. Environment
 * variables, PATH lookups and child processes are reached through the Environment's callbacks, and
 * an empty callback counts as "not found" or "failed".
 */
#include "core/app/url_scheme.h"

#include "core/app/app_paths.h"
#include "core/app/landing_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <QSettings>
#endif

Q_LOGGING_CATEGORY(lcScheme, "url_scheme")

namespace qv::url_scheme {

namespace {

QString scheme() { return QString::fromLatin1(landing_page::SCHEME); }

#ifdef QUIVOLT_PACKAGED
constexpr bool PACKAGED = true;
#else
constexpr bool PACKAGED = false;
#endif

bool wanted(const Environment &env) {
    // Only the exact value "1" forces registration; "true" or "yes" leaves a source run
    // unregistered.
    const auto forced = env.get_env ? env.get_env(REGISTER_ENV) : std::nullopt;
    if (env.packaged || (forced && *forced == QLatin1String("1"))) return true;
    qCDebug(lcScheme, "Not registering %s:// from a source run (set QUIVOLT_REGISTER_SCHEME=1 to force)",
            qUtf8Printable(scheme()));
    return false;
}

#if defined(Q_OS_WIN)
QString windows_command(const QString &exe) {
    // The second argument puts a literal %1 back into the result, where Windows substitutes the
    // link. Both markers are filled in one pass, so a path that itself contains %1 is not expanded
    // again. C:\Apps\q.exe gives "C:\Apps\q.exe" "%1", quotes included.
    return QStringLiteral("\"%1\" \"%2\"").arg(QDir::toNativeSeparators(exe), QStringLiteral("%1"));
}

bool register_windows(const Environment &env) {
    const QString root = QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes\\") + scheme();
    const QString exe = QDir::toNativeSeparators(env.executable);
    const QString command = windows_command(env.executable);
    QSettings key(root, QSettings::NativeFormat);
    // QSettings maps the name Default to a key's unnamed value. Only the command is compared: when
    // it matches, the icon and the other values are neither checked nor rewritten.
    if (key.value(QStringLiteral("shell/open/command/Default")).toString() == command) return true;
    key.setValue(QStringLiteral("Default"), QStringLiteral("URL:Quivolt Protocol"));
    // Windows treats the key as a protocol handler because this value exists.
    key.setValue(QStringLiteral("URL Protocol"), QString());
    key.setValue(QStringLiteral("DefaultIcon/Default"), exe + QStringLiteral(",0"));
    key.setValue(QStringLiteral("shell/open/command/Default"), command);
    // setValue() may only cache the change; sync() writes it out, so that status() below can
    // report a failed write.
    key.sync();
    if (key.status() != QSettings::NoError) {
        qCWarning(lcScheme, "Could not register the %s:// URL scheme: registry write failed",
                  qUtf8Printable(scheme()));
        return false;
    }
    qCInfo(lcScheme, "Registered %s:// -> %s", qUtf8Printable(scheme()), qUtf8Printable(exe));
    return true;
}
#endif

bool register_linux(const Environment &env) {
    const auto xdg = env.get_env ? env.get_env("XDG_DATA_HOME") : std::nullopt;
    // An empty XDG_DATA_HOME counts as unset and falls back to the directory under home.
    const QString data_home =
        xdg && !xdg->isEmpty() ? *xdg : QDir(env.home).filePath(QStringLiteral(".local/share"));
    const QString apps = QDir(data_home).filePath(QStringLiteral("applications"));
    const QString path = QDir(apps).filePath(QString::fromLatin1(DESKTOP_FILE_NAME));
    const QByteArray text = desktop_entry_text(env.executable).toUtf8();

    QFile existing(path);
    // A byte-for-byte match ends the work here, and the tools below are not run either. An
    // executable that has moved changes the Exec line and so leads to a rewrite.
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == text) return true;
    existing.close();

    if (!QDir().mkpath(apps)) {
        qCWarning(lcScheme, "Could not register the %s:// URL scheme: cannot create %s",
                  qUtf8Printable(scheme()), qUtf8Printable(apps));
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failure on
    // the way leaves an earlier entry intact.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        qCWarning(lcScheme, "Could not register the %s:// URL scheme: %s", qUtf8Printable(scheme()),
                  qUtf8Printable(out.errorString()));
        return false;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);

    // These run after the entry is in place because both refer to it: the first indexes the
    // directory, the second makes the entry the default for the scheme. A missing or failing tool
    // is only logged, and registration still returns true.
    const QList<std::pair<QString, QStringList>> tools = {
        {QStringLiteral("update-desktop-database"), {apps}},
        {QStringLiteral("xdg-mime"),
         {QStringLiteral("default"), QString::fromLatin1(DESKTOP_FILE_NAME),
          QStringLiteral("x-scheme-handler/") + scheme()}},
    };
    for (const auto &[tool, args] : tools) {
        const QString program = env.find_program ? env.find_program(tool) : QString();
        if (program.isEmpty()) {
            qCDebug(lcScheme, "%s not present; %s:// may not resolve until the cache is rebuilt",
                    qUtf8Printable(tool), qUtf8Printable(scheme()));
            continue;
        }
        if (!env.run_program || !env.run_program(program, args, TOOL_TIMEOUT))
            qCDebug(lcScheme, "%s failed", qUtf8Printable(tool));
    }
    qCInfo(lcScheme, "Registered %s:// -> %s", qUtf8Printable(scheme()), qUtf8Printable(env.executable));
    return true;
}

// One such character anywhere in the path makes desktop_exec() quote the whole of it.
bool reserved(QChar c) {
    static const QString chars = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return chars.contains(c);
}

} // namespace

QString desktop_exec(const QString &executable) {
    QString arg = executable;
    // A percent sign starts a field code in an Exec value, so a literal one is doubled. The " %u"
    // is appended only at the end, after this step, and keeps its single sign.
    arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
    bool quote = false;
    for (QChar c : arg) quote = quote || reserved(c);
    if (quote) {
        QString q;
        for (QChar c : arg) {
            // Inside double quotes these four still need a backslash; the other reserved
            // characters are covered by the quotes alone.
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                q += QLatin1Char('\\');
            q += c;
        }
        arg = QLatin1Char('"') + q + QLatin1Char('"');
    }
    // The file's own string escapes come last: the value is unescaped before
    // its arguments are split.
    QString out;
    // The path /opt/a$b arrives here as "/opt/a\$b" and leaves as "/opt/a\\$b", quotes included.
    // Reading the file takes off one backslash and splitting the arguments the other. A backslash
    // in the path itself ends up as four.
    for (QChar c : arg) {
        if (c == QLatin1Char('\\')) out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n')) out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t')) out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r')) out += QStringLiteral("\\r");
        else out += c;
    }
    return out + QStringLiteral(" %u");
}

QString desktop_entry_text(const QString &executable) {
    // Both markers are filled in a single pass, so a "%2" within the executable's path is not
    // mistaken for the scheme's marker.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Quivolt\n"
                          "Comment=Backing-track workbench for live performers\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "Categories=AudioVideo;Audio;\n"
                          "MimeType=x-scheme-handler/%2;\n"
                          "NoDisplay=false\n")
        .arg(desktop_exec(executable), scheme());
}

Environment system_environment() {
    Environment env;
    // Qt needs an application object to know its own path. Without one the path stays empty, and
    // ensure_registered() then declines with a warning.
    env.executable = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    env.packaged = PACKAGED;
    env.get_env = [](const char *name) -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
        return qEnvironmentVariable(name);
    };
    env.home = QDir::homePath();
    env.find_program = [](const QString &name) { return QStandardPaths::findExecutable(name); };
    env.run_program = [](const QString &program, const QStringList &args, std::chrono::milliseconds timeout) {
        QProcess p;
        prepare_child_process(p);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(program, args);
        // Starting and finishing each get the full timeout, and a killed process one more second.
        // With TOOL_TIMEOUT a call can therefore block for about 10 + 10 + 1 = 21 seconds.
        if (!p.waitForStarted(static_cast<int>(timeout.count()))) return false;
        if (!p.waitForFinished(static_cast<int>(timeout.count()))) {
            p.kill();
            p.waitForFinished(1000);
            return false;
        }
        // The exit code is not looked at: a tool that ends with code 1 still counts as run, while
        // a crash gives false.
        return p.exitStatus() == QProcess::NormalExit;
    };
    return env;
}

bool ensure_registered() { return ensure_registered(system_environment()); }

bool ensure_registered(const Environment &env) {
    try {
        // This check precedes the one for the path, so a source run that is not forced returns
        // without a warning.
        if (!wanted(env)) return false;
        if (env.executable.isEmpty()) {
            qCWarning(lcScheme, "Could not register the %s:// URL scheme: no executable path",
                      qUtf8Printable(scheme()));
            return false;
        }
#if defined(Q_OS_WIN)
        return register_windows(env);
#elif defined(Q_OS_MACOS)
        return false;  // the bundle's URL-type declaration is the whole registration
#else
        return register_linux(env);
#endif
    } catch (const std::exception &e) {
        qCWarning(lcScheme, "Could not register the %s:// URL scheme: %s", qUtf8Printable(scheme()), e.what());
    } catch (...) {
        qCWarning(lcScheme, "Could not register the %s:// URL scheme", qUtf8Printable(scheme()));
    }
    return false;
}

#ifdef Q_OS_WIN
void unregister_windows() {
    // Opened at the parent of the scheme's key, so that the key itself can be removed as well; the
    // empty last item of the list stands for it.
    QSettings classes(QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes"), QSettings::NativeFormat);
    for (const QString &sub : {QStringLiteral("/shell/open/command"), QStringLiteral("/shell/open"),
                               QStringLiteral("/shell"), QStringLiteral("/DefaultIcon"), QString()})
        classes.remove(scheme() + sub);
    classes.sync();
}
#endif

} // namespace qv::url_scheme
