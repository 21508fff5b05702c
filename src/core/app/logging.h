#pragma once
// The program's log: one Qt message handler feeds the console and the rotating
// file "quivolt.log". Modules log through Qt logging categories named after the
// module (Q_LOGGING_CATEGORY(lcFoo, "foo")); the category name is the logger
// name in every line. Qt's own categories ("default", "qt.*") log as "qt".
//
// Console: HH:MM:SS [LEVEL] logger: message, at QUIVOLT_LOG_LEVEL (default INFO).
// File:    YYYY-MM-DD HH:MM:SS,mmm [LEVEL] [thread] logger: message, at INFO,
//          or DEBUG while verbose logging is on.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace qv {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

inline constexpr qint64 LOG_ROTATE_BYTES = 2 * 1024 * 1024;
inline constexpr int LOG_BACKUP_COUNT = 5;
inline constexpr const char *LOG_FILE_NAME = "quivolt.log";

const char *log_level_name(LogLevel level);
// Upper-cases the text; anything that names no level gives INFO.
LogLevel parse_log_level(const QString &text);
// Logger name of a Qt category: Qt's own categories become "qt".
QString logger_name_for_category(const char *category);
// The current thread's name: "MainThread" on the GUI thread, the QThread's
// object name where set, else "Thread-" and the native id.
QString current_thread_name();

QString format_console_line(const QDateTime &local_time, LogLevel level, const QString &logger,
                            const QString &message);
QString format_file_line(const QDateTime &local_time, LogLevel level, const QString &thread,
                         const QString &logger, const QString &message);

// Installs the message handler and sets the console level from
// QUIVOLT_LOG_LEVEL. Safe to call more than once.
void setup_console_logging();
LogLevel console_log_level();

// Opens the rotating file log in `log_dir` (DEBUG when verbose, else INFO) and
// makes sure the message handler is installed. False with the error text when
// the file cannot be opened.
bool install_file_logging(const QString &log_dir, bool verbose, QString *error = nullptr);
bool file_logging_installed();
// Switches the file log between DEBUG and INFO; nothing without a file log.
void set_file_log_verbose(bool verbose);
void flush_logs();
// Closes the file log and restores the message handler found before the first
// install (tests).
void shutdown_logging();

// Writes one record straight to the sinks, for levels Qt has no macro for
// (CRITICAL) and for the crash hooks. Never throws.
void log_record(LogLevel level, const QString &logger, const QString &message);

// Size-rotating log file: before a line that would take the file past
// `max_bytes`, "name" becomes "name.1", "name.1" becomes "name.2" … and the
// oldest beyond `backups` is dropped. Not thread-safe; the caller locks.
class RotatingFileWriter {
public:
    RotatingFileWriter(QString path, qint64 max_bytes = LOG_ROTATE_BYTES,
                       int backups = LOG_BACKUP_COUNT);
    bool open(QString *error = nullptr);
    bool is_open() const { return file_.isOpen(); }
    void write(const QByteArray &bytes);
    void flush();
    void close();
    QString path() const { return path_; }

private:
    void rotate();

    QString path_;
    qint64 max_bytes_;
    int backups_;
    QFile file_;
};

} // namespace qv
