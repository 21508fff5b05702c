/*
 * Lets the user send diagnostics: a dialog that uploads a problem report, a dialog for an
 * unexpected error, and helpers that open the log folder or save the bundle as a zip. Uploads run
 * in QThread subclasses parented to their dialog. A worker emits done() from its own thread; the
 * connections queue it to the GUI thread, where the dialog clears worker_ and updates itself or
 * closes. A set worker_ means an upload is under way and blocks a second one. A dialog may close
 * before its upload ends, so done(int) and the destructors first release threads that still run.
 */
#include "gui/support/support_dialog.h"

#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"
#include "core/app/support_bundle.h"
#include "core/net/support_client.h"
#include "core/util/clock.h"
#include "gui/theme/theme.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/open_folder.h"
#include "gui/workers/thread_keeper.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcSupportUi, "support")

namespace qv {

namespace {

QString colour_style(const char *colour) { return QStringLiteral("color: %1;").arg(css(colour)); }

QLabel *hint_label(const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    return l;
}

// Threads of `owner` that still run are let go of; ended ones go with it.
void let_go_of_running_threads(QObject *owner) {
    // QObject's destructor deletes the children, and Qt aborts the program when a QThread is
    // destroyed while running. Only direct children are looked at, so the workers must be created
    // with the dialog itself as parent.
    for (QThread *t : owner->findChildren<QThread *>(Qt::FindDirectChildrenOnly))
        if (t->isRunning()) release_thread(t, 0);
}

} // namespace

void open_log_folder() {
    const QString dir = log_dir();
    if (const Status opened = open_folder(dir); !opened)
        qCWarning(lcSupportUi, "Could not open the log folder: %s", qUtf8Printable(opened.error()));
}

// Returns the written path, or nullopt both when the user cancels and when building fails. A
// failure has then been logged and shown here, so callers need not report it again.
std::optional<QString> export_bundle_interactive(QWidget *parent) {
    // Local time, to the second, keeps proposed names apart: 14:30:05 gives a name ending in
    // -143005.zip.
    const QString stamp = app_clock().now().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString proposed = QDir::home().filePath(QStringLiteral("quivolt-diagnostics-%1.zip").arg(stamp));
    const QString chosen = choose_save_file(parent, QStringLiteral("Export Diagnostics Bundle"), proposed,
                                            QStringLiteral("Zip archives (*.zip)"));
    if (chosen.isEmpty()) return std::nullopt;
    const BundleResult built = build_bundle(chosen, QString(), true);
    if (!built.ok()) {
        qCWarning(lcSupportUi, "Bundle export failed: %s", qUtf8Printable(built.error()));
        error_dialog(parent, QStringLiteral("Export failed"),
                     QStringLiteral("Could not build the diagnostics bundle:\n") + built.error());
        return std::nullopt;
    }
    breadcrumb(QStringLiteral("support.export"), QStringLiteral("diagnostics bundle exported"));
    return *built;
}

// ---- workers -------------------------------------------------------------------------

BundleUploadWorker::BundleUploadWorker(QString note, QString contact, bool include_settings, QObject *parent)
    : QThread(parent), note_(std::move(note)), contact_(std::move(contact)), include_settings_(include_settings) {
    setObjectName(QStringLiteral("BundleUpload"));
}

// Builds a bundle, uploads it and removes the local file. done() carries the report ID on success
// and the error text on failure; each failure returns right after emitting, so one run does not
// report twice.
void BundleUploadWorker::run() {
    run_guarded(objectName(), [this] {
        const BundleResult built = build_bundle(QString(), note_, include_settings_);
        if (!built.ok()) {
            qCWarning(lcSupportUi, "Diagnostics upload failed: %s", qUtf8Printable(built.error()));
            emit done(false, built.error());
            return;
        }
        const auto id = support_client::upload_bundle(*built, note_, contact_);
        QFile::remove(*built);  // in every case; a failure to delete is ignored
        if (!id.ok()) {
            qCWarning(lcSupportUi, "Diagnostics upload failed: %s", qUtf8Printable(id.error()));
            emit done(false, id.error());
            return;
        }
        emit done(true, *id);
    });
}

CrashUploadWorker::CrashUploadWorker(QString report_path, QObject *parent)
    : QThread(parent), report_path_(std::move(report_path)) {
    setObjectName(QStringLiteral("CrashUpload"));
}

void CrashUploadWorker::run() {
    // Starts as false and is emitted after the guarded call, so if run_guarded() comes back
    // without the upload having returned, done() reports a failure.
    bool ok = false;
    run_guarded(objectName(), [&] { ok = support_client::upload_crash(report_path_); });
    emit done(ok);
}

// ---- Report a Problem -------------------------------------------------------------------

ReportProblemDialog::ReportProblemDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Report a Problem"));
    setMinimumSize(460, 380);
    resize(560, 480);

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(Spacing::MEDIUM);
    layout->addWidget(new QLabel(QStringLiteral("What happened? The more detail, the faster we can help."), this));
    note_ = new QPlainTextEdit(this);
    note_->setPlaceholderText(QStringLiteral(
        "e.g. Exported 'Song X' to StageRizod and the click is out of time after the second chorus…"));
    layout->addWidget(note_, 1);

    auto *contact_row = new QHBoxLayout;
    contact_row->addWidget(new QLabel(QStringLiteral("Reply-to email (optional):"), this));
    contact_ = new QLineEdit(this);
    contact_->setPlaceholderText(QStringLiteral("you@example.com"));
    contact_row->addWidget(contact_, 1);
    layout->addLayout(contact_row);

    settings_ = new QCheckBox(QStringLiteral("Include my settings (recommended - secrets are removed)"), this);
    settings_->setChecked(true);
    layout->addWidget(settings_);
    layout->addWidget(hint_label(QString::fromUtf8(BUNDLE_CONTENTS_TEXT), this));

    status_ = new QLabel(this);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);

    auto *buttons = new QHBoxLayout;
    save_ = new QPushButton(QStringLiteral("Save to file instead…"), this);
    save_->setToolTip(QStringLiteral("Build the same bundle as a zip you can email or attach yourself."));
    // Push buttons in a QDialog are auto-default, so Enter would press this one while it has the
    // focus. Turned off here and for Cancel, so that Send Report stays the default.
    save_->setAutoDefault(false);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    send_ = new QPushButton(QStringLiteral("Send Report"), this);
    send_->setDefault(true);
    send_->setProperty("class", "primary");
    buttons->addWidget(save_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(send_);
    layout->addLayout(buttons);

    connect(save_, &QPushButton::clicked, this, &ReportProblemDialog::save_to_file);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(send_, &QPushButton::clicked, this, &ReportProblemDialog::send);
}

// Covers a dialog destroyed without going through done(), for instance by its parent.
ReportProblemDialog::~ReportProblemDialog() { let_go_of_running_threads(this); }

void ReportProblemDialog::set_status(const QString &text, const char *colour) {
    status_->setText(text);
    status_->setStyleSheet(colour_style(colour));
}

void ReportProblemDialog::send() {
    if (worker_) return;
    send_->setEnabled(false);
    set_status(QStringLiteral("Building and sending the report…"), Colors::TEXT_SECONDARY);
    // The fields are copied into the worker here, on the GUI thread, since widgets may not be read
    // from run(). Later edits do not change the report being sent.
    worker_ = new BundleUploadWorker(note_->toPlainText().trimmed(), contact_->text().trimmed(),
                                     settings_->isChecked(), this);
    connect(worker_, &BundleUploadWorker::done, this, &ReportProblemDialog::on_sent);
    // done() is emitted inside run() and finished() after it, so once a result was emitted,
    // on_sent() has cleared worker_ before the object is deleted.
    connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
    worker_->start();
}

// The text is the report ID or the error, depending on ok. After a failure the button is usable
// again and the fields are untouched, so the user can retry. After a success it is disabled once
// more, so the same report is not sent twice from this dialog.
void ReportProblemDialog::on_sent(bool ok, const QString &text) {
    worker_ = nullptr;
    send_->setEnabled(true);
    if (ok) {
        set_status(QStringLiteral("Sent - your report ID is %1. Quote it in any follow-up email.").arg(text),
                   Colors::SUCCESS);
        if (QClipboard *clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
        send_->setText(QStringLiteral("Sent ✓"));
        send_->setEnabled(false);
        cancel_->setText(QStringLiteral("Close"));
    } else {
        set_status(QStringLiteral("Could not send the report (%1). Use “Save to file instead…” and email it to support.")
                       .arg(text),
                   Colors::ERROR);
    }
}

void ReportProblemDialog::save_to_file() {
    // After a cancel or a failure the status line keeps its text.
    if (const auto saved = export_bundle_interactive(this))
        set_status(QStringLiteral("Saved: %1").arg(*saved), Colors::SUCCESS);
}

void ReportProblemDialog::let_go_of_worker() {
    worker_ = nullptr;  // a result still on its way is dropped
    let_go_of_running_threads(this);
}

// accept() and reject() both call done(), so Cancel, Escape and the window's close button all pass
// here. The threads are released before the base class closes the dialog, which may delete it.
void ReportProblemDialog::done(int result) {
    let_go_of_worker();
    QDialog::done(result);
}

// ---- crash dialog ----------------------------------------------------------------------------

CrashReportDialog::CrashReportDialog(std::optional<QString> report_path, const QString &error_type,
                                     const QString &error_value, QWidget *parent)
    : QDialog(parent), report_path_(std::move(report_path)) {
    // An empty path counts as no report, so the code below has one case to test for.
    if (report_path_ && report_path_->isEmpty()) report_path_.reset();
    setWindowTitle(QStringLiteral("Quivolt - Unexpected Error"));
    setMinimumSize(460, 340);
    resize(560, 420);

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(Spacing::MEDIUM);
    auto *headline = new QLabel(QStringLiteral("Something went wrong."), this);
    double points = font().pointSizeF();
    // pointSizeF() is not positive for a font sized in pixels, so the size is converted: 16 px at
    // 96 dpi is 16 * 72 / 96 = 12 pt, and the headline becomes 14 pt.
    if (points <= 0) points = font().pixelSize() * 72.0 / logicalDpiY();
    headline->setStyleSheet(QStringLiteral("font-weight: 700; font-size: %1pt;").arg(points + 2.0));
    layout->addWidget(headline);
    auto *hint = new QLabel(QStringLiteral(
        "Quivolt hit an unexpected error. Your work is autosaved; if the app misbehaves after this, restart it. "
        "Details were written to the log folder."), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);

    details_ = new QPlainTextEdit(this);
    details_->setReadOnly(true);
    details_->setMaximumHeight(110);
    // Consolas where it exists, else the system's fixed-width family.
    const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    QFont mono;
    mono.setFamilies({QStringLiteral("Consolas"), fixed});
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(9);
    details_->setFont(mono);
    // The application stylesheet sets every widget's family: repeat it here.
    details_->setStyleSheet(QStringLiteral("font-family: \"Consolas\", \"%1\", monospace; font-size: 9pt;").arg(fixed));
    details_->setPlainText(error_type + QStringLiteral(": ") + error_value);
    layout->addWidget(details_);

    send_box_ = new QCheckBox(QStringLiteral("Send a crash report so this gets fixed"), this);
    send_box_->setChecked(true);
    // Without a report the box is greyed out but still checked, so close_clicked() must test
    // report_path_ as well.
    send_box_->setEnabled(report_path_.has_value());
    layout->addWidget(send_box_);
    always_box_ = new QCheckBox(QStringLiteral("Always send crash reports automatically"), this);
    layout->addWidget(always_box_);
    layout->addWidget(hint_label(QStringLiteral("A crash report contains the error details, your recent actions in the "
                                                "app and system information - no audio, lyrics or credentials."),
                                 this));
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    layout->addStretch(1);

    auto *buttons = new QHBoxLayout;
    log_ = new QPushButton(QStringLiteral("Open Log Folder"), this);
    log_->setAutoDefault(false);
    close_ = new QPushButton(QStringLiteral("Close"), this);
    close_->setDefault(true);
    close_->setProperty("class", "primary");
    buttons->addWidget(log_);
    buttons->addStretch(1);
    buttons->addWidget(close_);
    layout->addLayout(buttons);

    connect(log_, &QPushButton::clicked, this, [] { open_log_folder(); });
    connect(close_, &QPushButton::clicked, this, &CrashReportDialog::close_clicked);
}

CrashReportDialog::~CrashReportDialog() { let_go_of_running_threads(this); }

// Sends the report first if asked to, and closes when the upload ends. Escape does not come
// through here: it closes at once, starts no upload and leaves always_send as it was.
void CrashReportDialog::close_clicked() {
    if (worker_) return;
    // Recorded before either way of closing, so the choice can be read even when nothing is sent.
    always_send = always_box_->isChecked();
    if (!send_box_->isChecked() || !report_path_) {
        accept();
        return;
    }
    close_->setEnabled(false);
    status_->setText(QStringLiteral("Sending crash report…"));
    status_->setStyleSheet(colour_style(Colors::TEXT_SECONDARY));
    worker_ = new CrashUploadWorker(*report_path_, this);
    // Whatever the upload's outcome, the dialog closes as accepted.
    connect(worker_, &CrashUploadWorker::done, this, [this] {
        worker_ = nullptr;
        accept();
    });
    connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
    worker_->start();
}

// Reached through accept() in close_clicked() and through Escape, which may come in the middle of
// an upload.
void CrashReportDialog::done(int result) {
    worker_ = nullptr;
    let_go_of_running_threads(this);  // an upload under way finishes on its own
    QDialog::done(result);
}

} // namespace qv
