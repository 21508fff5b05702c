/*
 * Sends log records to stderr and to a rotating file, each with its own level. A Qt message
 * handler forwards messages to log_record(), which can also be called directly and which filters,
 * formats and writes under one mutex. setup_console_logging() and install_file_logging() both
 * install the handler if needed; the first of them belongs on the main thread, because its
 * caller's id is remembered as that thread. shutdown_logging() restores the previous handler and
 * closes the file.
 */
#include "core/app/logging.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace qv {

namespace {

struct LogState {
    QMutex mutex;  // guards the file writer and keeps console lines whole
    std::unique_ptr<RotatingFileWriter> file;
    // Changed through exchange(), so that one caller alone installs or removes the handler without
    // holding the mutex.
    std::atomic<bool> handler_installed{false};
    QtMessageHandler previous = nullptr;
    std::thread::id main_thread;
    bool main_thread_known = false;
};

// Levels live outside the state object: plain atomics with static storage.
std::atomic<int> g_console_level{int(LogLevel::Info)};
// Both levels are read before the mutex is taken, so a record that neither output wants costs no
// lock.
std::atomic<int> g_file_level{int(LogLevel::Info)};

// Never destroyed: messages may arrive during static destruction.
LogState &state() {
    static LogState *s = new LogState;
    return *s;
}

// Set while message_handler() runs on this thread. Without it, a message raised during the write
// would wait for the QMutex its own thread already holds.
thread_local bool in_handler = false;

// Qt's enum is not ordered by severity (QtInfoMsg has the highest number), so types are mapped one
// by one to levels that log_record() can compare with >=.
LogLevel level_for(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return LogLevel::Debug;
    case QtInfoMsg: return LogLevel::Info;
    case QtWarningMsg: return LogLevel::Warning;
    case QtCriticalMsg: return LogLevel::Error;
    case QtFatalMsg: return LogLevel::Critical;
    }
    return LogLevel::Info;
}

void message_handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
    if (in_handler) {
        // A message raised while writing one: print it plainly rather than recurse.
        std::fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
        return;
    }
    in_handler = true;
    log_record(level_for(type), logger_name_for_category(ctx.category), msg);
    // Qt ends the process once the handler returns from a fatal message, so this is the last
    // chance to push the output out.
    if (type == QtFatalMsg) flush_logs();
    in_handler = false;
}

void ensure_handler() {
    LogState &s = state();
    // Later calls stop here. Installing twice would record message_handler as its own predecessor,
    // and shutdown_logging() would then put it back.
    if (s.handler_installed.exchange(true)) return;
    {
        QMutexLocker lock(&s.mutex);
        // The known id outlives shutdown_logging(), so setting up again from another thread keeps
        // the first one.
        if (!s.main_thread_known) {
            s.main_thread = std::this_thread::get_id();
            s.main_thread_known = true;
        }
    }
    s.previous = qInstallMessageHandler(&message_handler);
}

} // namespace

const char *log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
    }
    return "INFO";
}

// Empty or unknown text gives Info, so an unset QUIVOLT_LOG_LEVEL needs no special case.
LogLevel parse_log_level(const QString &text) {
    const QString t = text.trimmed().toUpper();
    if (t == "DEBUG") return LogLevel::Debug;
    if (t == "INFO") return LogLevel::Info;
    if (t == "WARNING" || t == "WARN") return LogLevel::Warning;
    if (t == "ERROR") return LogLevel::Error;
    if (t == "CRITICAL" || t == "FATAL") return LogLevel::Critical;
    return LogLevel::Info;
}

// Folds Qt's own categories into one name: "qt.network.ssl" becomes "qt", while "qtfoo" is kept
// because the prefix tested includes the dot.
QString logger_name_for_category(const char *category) {
    if (!category || !*category) return QStringLiteral("qt");
    const QLatin1StringView c(category);
    if (c == QLatin1StringView("default") || c == QLatin1StringView("qt") ||
        c.startsWith(QLatin1StringView("qt.")))
        return QStringLiteral("qt");
    return QString::fromUtf8(category);
}

// The remembered id works before an application object exists; the second test covers a setup made
// from another thread. Other threads show their QThread object name, such as "Keychain", or else a
// number.
QString current_thread_name() {
    LogState &s = state();
    const bool is_main = (s.main_thread_known && std::this_thread::get_id() == s.main_thread) ||
                         (QCoreApplication::instance() &&
                          QThread::currentThread() == QCoreApplication::instance()->thread());
    if (is_main) return QStringLiteral("MainThread");
    QThread *t = QThread::currentThread();
    if (t && !t->objectName().isEmpty()) return t->objectName();
    return QStringLiteral("Thread-%1").arg(quintptr(QThread::currentThreadId()));
}

QString format_console_line(const QDateTime &local_time, LogLevel level, const QString &logger,
                            const QString &message) {
    return local_time.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" [") +
           QLatin1StringView(log_level_name(level)) + QStringLiteral("] ") + logger +
           QStringLiteral(": ") + message;
}

QString format_file_line(const QDateTime &local_time, LogLevel level, const QString &thread,
                         const QString &logger, const QString &message) {
    return local_time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QStringLiteral(" [") +
           QLatin1StringView(log_level_name(level)) + QStringLiteral("] [") + thread +
           QStringLiteral("] ") + logger + QStringLiteral(": ") + message;
}

void setup_console_logging() {
    g_console_level = int(parse_log_level(qEnvironmentVariable("QUIVOLT_LOG_LEVEL")));
    ensure_handler();
}

LogLevel console_log_level() { return LogLevel(g_console_level.load()); }

// The new writer is opened before it replaces the old one, so a failure leaves an existing file
// log and its level untouched. The message handler stays installed even then, and console output
// goes on.
bool install_file_logging(const QString &log_dir, bool verbose, QString *error) {
    LogState &s = state();
    ensure_handler();
    QDir().mkpath(log_dir);
    auto writer = std::make_unique<RotatingFileWriter>(
        QDir(log_dir).filePath(QString::fromLatin1(LOG_FILE_NAME)));
    QString err;
    if (!writer->open(&err)) {
        if (error) *error = err;
        return false;
    }
    QMutexLocker lock(&s.mutex);
    s.file = std::move(writer);
    g_file_level = int(verbose ? LogLevel::Debug : LogLevel::Info);
    return true;
}

bool file_logging_installed() {
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return s.file != nullptr;
}

void set_file_log_verbose(bool verbose) {
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.file) return;
    g_file_level = int(verbose ? LogLevel::Debug : LogLevel::Info);
}

void flush_logs() {
    LogState &s = state();
    std::fflush(stderr);
    QMutexLocker lock(&s.mutex);
    if (s.file) s.file->flush();
}

void shutdown_logging() {
    LogState &s = state();
    // Removed before the file is closed, so new Qt messages already go to the previous handler. A
    // direct log_record() call still reaches the console afterwards.
    if (s.handler_installed.exchange(false)) qInstallMessageHandler(s.previous);
    QMutexLocker lock(&s.mutex);
    if (s.file) s.file->close();
    s.file.reset();
}

// An exception while formatting or writing drops the record instead of reaching the code that
// logs.
void log_record(LogLevel level, const QString &logger, const QString &message) {
    try {
        LogState &s = state();
        const bool to_console = int(level) >= g_console_level.load();
        const bool to_file = int(level) >= g_file_level.load();
        if (!to_console && !to_file) return;
        // Taken before waiting for the lock, so it tells when the record was made; under
        // contention, lines may stand slightly out of time order.
        const QDateTime now = QDateTime::currentDateTime();
        QMutexLocker lock(&s.mutex);
        if (to_console) {
            const QByteArray line = format_console_line(now, level, logger, message).toLocal8Bit();
            std::fprintf(stderr, "%s\n", line.constData());
        }
        // current_thread_name() is called with the mutex held and therefore must not lock it.
        if (to_file && s.file && s.file->is_open()) {
            s.file->write(
                (format_file_line(now, level, current_thread_name(), logger, message) + '\n')
                    .toUtf8());
        }
    } catch (...) {
    }
}

// Takes no lock of its own; once installed, the writer is used under LogState::mutex.
RotatingFileWriter::RotatingFileWriter(QString path, qint64 max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {}

bool RotatingFileWriter::open(QString *error) {
    file_.setFileName(path_);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (error) *error = file_.errorString();
        return false;
    }
    return true;
}

void RotatingFileWriter::write(const QByteArray &bytes) {
    if (!file_.isOpen()) return;
    const qint64 size = file_.size();
    // With a limit of 1000 and 950 bytes in the file, a record of 50 still fits and one of 51
    // rotates first. The size > 0 test keeps a record larger than the limit from rotating an empty
    // file.
    if (size > 0 && size + bytes.size() > max_bytes_) rotate();
    // Checked again because rotate() may have failed to reopen the file.
    if (!file_.isOpen()) return;
    file_.write(bytes);
    file_.flush();
}

void RotatingFileWriter::flush() {
    if (file_.isOpen()) file_.flush();
}

void RotatingFileWriter::close() { file_.close(); }

// With three backups, ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2" and the current file
// ".1". Working down from the highest number frees each target first, which matters because
// QFile::rename does not overwrite. Closing comes first since Windows may refuse to rename an open
// file. With no backups the old content is discarded.
void RotatingFileWriter::rotate() {
    file_.close();
    const auto numbered = [this](int n) { return path_ + '.' + QString::number(n); };
    if (backups_ > 0) {
        QFile::remove(numbered(backups_));
        for (int i = backups_ - 1; i >= 1; --i) {
            if (QFileInfo::exists(numbered(i))) QFile::rename(numbered(i), numbered(i + 1));
        }
        QFile::rename(path_, numbered(1));
    }
    file_.setFileName(path_);
    // A file that could not be moved aside is started afresh instead of growing.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file_.open(QIODevice::WriteOnly | QIODevice::Append);
}

} // namespace qv
