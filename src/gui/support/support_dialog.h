#pragma once
// The support dialogs: Report a Problem (a diagnostics bundle sent to the
// support service), the crash-report consent dialog, bundle export to a file
// and opening the log folder. GUI thread. Uploads run on worker threads that
// the dialog owns; a dialog left during an upload lets go of its worker,
// which ends on its own and is deleted then, never before.
#include <QDialog>
#include <QString>
#include <QThread>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qv {

inline constexpr const char *BUNDLE_CONTENTS_TEXT =
    "The report contains: recent app logs, crash reports, your recent actions in the app, system "
    "information (OS, audio devices, installed plugins) and your settings with all keys/passwords "
    "removed. It does not contain your audio files, lyrics, or account credentials.";

// Opens the log folder (created on demand) in the system file manager.
void open_log_folder();

// Asks where to save a bundle (with redacted settings, without a note) and
// builds it there; the saved path, or nothing when cancelled or failed (the
// failure is shown in an error box).
std::optional<QString> export_bundle_interactive(QWidget *parent = nullptr);

// Builds a bundle in the default place, uploads it and deletes it again.
class BundleUploadWorker : public QThread {
    Q_OBJECT
public:
    BundleUploadWorker(QString note, QString contact, bool include_settings, QObject *parent = nullptr);

signals:
    // The report id, or the error text.
    void done(bool ok, const QString &text);

protected:
    void run() override;

private:
    const QString note_;
    const QString contact_;
    const bool include_settings_;
};

class CrashUploadWorker : public QThread {
    Q_OBJECT
public:
    explicit CrashUploadWorker(QString report_path, QObject *parent = nullptr);

signals:
    void done(bool ok);

protected:
    void run() override;

private:
    const QString report_path_;
};

class ReportProblemDialog : public QDialog {
    Q_OBJECT
public:
    explicit ReportProblemDialog(QWidget *parent = nullptr);
    ~ReportProblemDialog() override;

    QPlainTextEdit *note_edit() const { return note_; }
    QLineEdit *contact_edit() const { return contact_; }
    QCheckBox *settings_box() const { return settings_; }
    QLabel *status_label() const { return status_; }
    QPushButton *send_button() const { return send_; }
    QPushButton *cancel_button() const { return cancel_; }
    QPushButton *save_button() const { return save_; }
    bool is_sending() const { return worker_ != nullptr; }

    void done(int result) override;

private:
    void send();
    void save_to_file();
    void on_sent(bool ok, const QString &text);
    void set_status(const QString &text, const char *colour);
    void let_go_of_worker();

    QPlainTextEdit *note_ = nullptr;
    QLineEdit *contact_ = nullptr;
    QCheckBox *settings_ = nullptr;
    QLabel *status_ = nullptr;
    QPushButton *save_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *send_ = nullptr;
    BundleUploadWorker *worker_ = nullptr;
};

class CrashReportDialog : public QDialog {
    Q_OBJECT
public:
    CrashReportDialog(std::optional<QString> report_path, const QString &error_type, const QString &error_value,
                      QWidget *parent = nullptr);
    ~CrashReportDialog() override;

    // True only when "Always send crash reports automatically" was ticked
    // and the dialog was left with "Close".
    bool always_send = false;

    QCheckBox *send_box() const { return send_box_; }
    QCheckBox *always_box() const { return always_box_; }
    QPushButton *close_button() const { return close_; }
    QPushButton *log_button() const { return log_; }
    QLabel *status_label() const { return status_; }
    QPlainTextEdit *details() const { return details_; }

    void done(int result) override;

private:
    void close_clicked();

    std::optional<QString> report_path_;
    QCheckBox *send_box_ = nullptr;
    QCheckBox *always_box_ = nullptr;
    QLabel *status_ = nullptr;
    QPlainTextEdit *details_ = nullptr;
    QPushButton *log_ = nullptr;
    QPushButton *close_ = nullptr;
    CrashUploadWorker *worker_ = nullptr;
};

} // namespace qv
