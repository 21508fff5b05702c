/*
 * Provides the common base for dialogs that run an installer in a worker thread. A subclass places
 * the stage label, calls add_details_and_buttons for the rest, and starts its worker from
 * on_start; the worker's lines and its outcome come back through on_line and on_finished. worker_
 * marks a run in progress and closing_ mutes the outcome once the user has given up. Both reject
 * and the destructor go through stop_worker, so a running worker is cancelled however the dialog
 * ends.
 */
#include "gui/dialogs/component_install_dialog.h"

#include "gui/theme/theme.h"
#include "gui/workers/thread_keeper.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcInstallDialog, "install_dialog")

namespace qv {
namespace {

// Shared by all dialogs of this kind. Each constructor reads it once, so set_seams affects dialogs
// created afterwards and not one that is already open.
ComponentInstallDialog::Seams &seams() {
    static ComponentInstallDialog::Seams s;
    return s;
}

} // namespace

void ComponentInstallDialog::set_seams(Seams s) { seams() = std::move(s); }

ComponentInstallDialog::ComponentInstallDialog(QWidget *parent, int log_max_height) : QDialog(parent) {
    timers_ = seams().timers ? seams().timers : std::make_shared<QtTimerScheduler>();
    clock_ = seams().clock ? seams().clock : std::make_shared<SystemClock>();
    cancel_wait_ms_ = seams().cancel_wait_ms.value_or(CANCEL_WAIT_MS);

    stage_ = new QLabel(this);
    stage_->setWordWrap(true);
    set_stage(QString());
    log_ = new QPlainTextEdit(this);
    log_->setReadOnly(true);
    log_->setMaximumHeight(log_max_height);
    log_->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; font-family: %3;"
                                       " font-size: %4px; border: 1px solid %5; border-radius: 6px; }")
                            .arg(css(Colors::BG_DARKEST), css(Colors::TEXT_SECONDARY),
                                 QString::fromLatin1(Fonts::FAMILY_MONO))
                            .arg(Fonts::SIZE_TINY)
                            .arg(css(Colors::BORDER)));
    // Hidden explicitly so that showing the dialog does not reveal it; the details button brings
    // it up.
    log_->hide();
}

ComponentInstallDialog::~ComponentInstallDialog() { stop_worker(); }

void ComponentInstallDialog::set_stage(const QString &text, bool warning) {
    stage_->setText(text);
    stage_->setStyleSheet(label_style(css(warning ? Colors::WARNING : Colors::TEXT_PRIMARY), Fonts::SIZE_BODY, 600));
}

void ComponentInstallDialog::add_details_and_buttons(QVBoxLayout *layout, const QString &primary_text) {
    details_ = new QPushButton(QStringLiteral("Show details"), this);
    details_->setCheckable(true);
    details_->setProperty("class", QStringLiteral("ghost"));
    details_->setAutoDefault(false);
    // The toggle is the one place that changes the log's visibility, the button text and the
    // dialog size. open_log therefore ticks the button and does not show the log itself, which
    // keeps all three in step.
    connect(details_, &QPushButton::toggled, this, [this](bool on) {
        log_->setVisible(on);
        details_->setText(on ? QStringLiteral("Hide details") : QStringLiteral("Show details"));
        adjustSize();
    });
    layout->addWidget(details_, 0, Qt::AlignLeft);
    layout->addWidget(log_);

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // With auto-default off here and on the details button, Enter stays with the primary button.
    cancel_->setAutoDefault(false);
    primary_ = new QPushButton(primary_text, this);
    primary_->setProperty("class", QStringLiteral("primary"));
    primary_->setDefault(true);
    row->addWidget(cancel_);
    row->addWidget(primary_);
    layout->addLayout(row);
    connect(cancel_, &QPushButton::clicked, this, &ComponentInstallDialog::reject);
    connect(primary_, &QPushButton::clicked, this, [this] {
        // Clicks during a run are ignored, so the button can't start a second worker beside the
        // first.
        if (!running()) on_start();
    });
}

void ComponentInstallDialog::open_log() {
    if (!details_->isChecked()) details_->setChecked(true);
}

// Call it with a worker that has not been started. The signals are connected first so that no
// early line is lost, and closing_ is cleared so that this run's outcome is delivered even if an
// earlier run was cancelled.
void ComponentInstallDialog::start_worker(InstallWorker *worker) {
    closing_ = false;
    worker_ = worker;
    connect(worker, &InstallWorker::line, this, [this](const QString &text) {
        log_->appendPlainText(text);
        on_line(text);
    });
    connect(worker, &InstallWorker::finished_ok, this, [this, worker](bool ok, const QString &message) {
        // Cleared before on_finished, so running() is already false there and the subclass may
        // start another worker from it.
        if (worker_ == worker) worker_ = nullptr;
        if (!closing_) on_finished(ok, message);
    });
    // The worker deletes itself once its thread has ended. worker_ is a QPointer and turns null at
    // that point, so it can't be left dangling.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void ComponentInstallDialog::stop_worker() {
    if (!worker_) return;
    // Ends the installer process; its outcome no longer matters.
    worker_->cancel();
    // The wait blocks for at most cancel_wait_ms_, 3000 ms by default. A false result means the
    // thread is still running, which is logged but does not stop the dialog from closing.
    if (!release_thread(worker_, cancel_wait_ms_))
        qCWarning(lcInstallDialog, "The cancelled installer has not ended yet; it is left to finish on its own");
    worker_ = nullptr;
}

// Cancel, Escape and closing the window all end up here. closing_ has to be set before the worker
// is stopped, because the cancelled run may still report an outcome and on_finished must not act
// on it in a closing dialog.
void ComponentInstallDialog::reject() {
    closing_ = true;
    stop_worker();
    QDialog::reject();
}

} // namespace qv
