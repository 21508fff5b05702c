// The Cloud Backup block at the end of the Account page. The backup or
// restore itself is the main window's job, so it outlives this window; the
// block only starts it, follows its signals and repaints from its state
// when opened mid-job. The version list and the usage fetch are the block's
// own short workers, drained with the window's others.
#include "gui/main_window/settings_dialog.h"

#include "core/cloud/cloud_mirror_worker.h"
#include "core/cloud/mirror_engine.h"
#include "gui/main_window/main_window.h"
#include "gui/main_window/settings_page_kit.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

Q_LOGGING_CATEGORY(lcCloudBlock, "settings.cloud")

namespace qv {

using namespace settings_kit;

namespace {

const QString BACKUP_TEXT = QStringLiteral("Back up everything now");
// The button's text doubles as state: _on_sync_progress compares it with this constant to see
// whether the cancel look is already on, so whatever sets that look has to use this same string.
const QString CANCEL_TEXT = QStringLiteral("Cancel backup");
const QString TITLE_RESTORE = QStringLiteral("Restore from Cloud");

// A missing or null entry gives nothing, which callers can tell from a stored 0. A value that is
// present but is no number still comes back as 0, since toLongLong() is not asked whether it
// succeeded.
std::optional<qint64> bytes_of(const QVariantMap &m, const char *key) {
    const QVariant v = m.value(QString::fromLatin1(key));
    if (!v.isValid() || v.isNull()) return std::nullopt;
    return v.toLongLong();
}

// Builds the picker's line for one backup. A record made on this_device ends in "(name - this
// machine)", one from another device shows just that name in the brackets, and one without a
// device gets no brackets.
QString version_entry(const QVariantMap &record, const QString &this_device) {
    // Sixteen characters of an ISO timestamp reach as far as the minutes. Seconds and any zone are
    // cut off, so the time is shown as stored and not turned into local time.
    const QString date = record.value(QStringLiteral("created_at")).toString().left(16).replace(QLatin1Char('T'),
                                                                                               QLatin1Char(' '));
    QString text = QStringLiteral("Version %1 - %2 - %3, %4 files")
                       .arg(record.value(QStringLiteral("version")).toString(), date,
                            cloud::human_bytes(bytes_of(record, "total_bytes")),
                            grouped(record.value(QStringLiteral("file_count")).toLongLong()));
    const QString device = record.value(QStringLiteral("device")).toString();
    if (!device.isEmpty())
        text += QStringLiteral("  (%1%2)").arg(device, device == this_device ? QStringLiteral(" - this machine")
                                                                             : QString());
    return text;
}

// Answers true for Yes alone. No is the default button, so Enter declines, and closing the box
// without a choice counts as a no as well.
bool ask_yes_no(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    run_modal(box);
    return box.standardButton(box.clickedButton()) == QMessageBox::Yes;
}

} // namespace

// Builds and wires the widgets but follows no job yet; _bind_cloud_mirror does that later, from
// the constructor. The group and its buttons start without a parent and get one through the
// layouts they are added to.
void SettingsDialog::_build_cloud_block(QVBoxLayout *layout) {
    cloud_group = new QWidget;
    QVBoxLayout *block = bare_column(cloud_group);
    block->addSpacing(Spacing::LARGE);
    block->addWidget(_create_label(QStringLiteral("Cloud Backup")));
    auto *row = new QHBoxLayout;
    row->setSpacing(Spacing::MEDIUM);
    cloud_backup_button = _create_connect_button(BACKUP_TEXT);
    cloud_backup_button->setToolTip(QStringLiteral("Mirror your entire library - projects, audio, downloads, caches "
                                                   "and settings - to the cloud. Only changed files are uploaded."));
    connect(cloud_backup_button, &QPushButton::clicked, this, &SettingsDialog::_cloud_backup);
    cloud_restore_button = _create_secondary_button(QStringLiteral("Restore…"));
    cloud_restore_button->setToolTip(QStringLiteral("Bring a cloud backup onto this machine - pick any saved version"));
    connect(cloud_restore_button, &QPushButton::clicked, this, &SettingsDialog::_cloud_restore);
    row->addWidget(cloud_backup_button);
    row->addWidget(cloud_restore_button);
    row->addStretch(1);
    block->addLayout(row);

    cloud_exports_box = new QCheckBox(QStringLiteral("Include the Exports folder"));
    cloud_exports_box->setToolTip(QStringLiteral("Exports can be regenerated from your projects, so they're left out "
                                                 "by default to save cloud space."));
    // Ticked before the signal is connected, so showing the stored value does not write it back.
    cloud_exports_box->setChecked(settings.value(QStringLiteral("mirror_include_exports"), false).toBool());
    // Written at once, unlike the rest of the window.
    connect(cloud_exports_box, &QCheckBox::toggled, this,
            [this](bool on) { settings.setValue(QStringLiteral("mirror_include_exports"), on); });
    block->addWidget(cloud_exports_box);
    cloud_continuous_box = new QCheckBox(QStringLiteral("Keep continuously backed up"));
    cloud_continuous_box->setToolTip(QStringLiteral(
        "Automatically upload changes in the background every few minutes, so you never wait on one big backup. "
        "This is a MIRROR - files you delete locally are eventually removed from the backup too (older versions are "
        "kept for a while). It is not a permanent archive."));
    // The order counts here too: with toggled connected first, a stored "on" would raise the
    // mirror question whenever the page is built.
    cloud_continuous_box->setChecked(settings.value(QStringLiteral("mirror_continuous"), false).toBool());
    connect(cloud_continuous_box, &QCheckBox::toggled, this, &SettingsDialog::_on_continuous_toggled);
    block->addWidget(cloud_continuous_box);

    cloud_usage_label = new QLabel;
    cloud_usage_label->setTextFormat(Qt::PlainText);
    cloud_usage_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    // Hidden until _refresh_cloud_usage gets an answer with a quota, so a failed fetch leaves no
    // empty row.
    cloud_usage_label->setVisible(false);
    block->addWidget(cloud_usage_label);
    cloud_status_line = status_line();
    block->addWidget(cloud_status_line);
    block->addWidget(small_text(QStringLiteral(
        "A full mirror of your project folder, downloaded songs and settings - restore it on a fresh PC and "
        "everything just loads. Incremental: after the first backup only new or changed files upload. Your API keys "
        "and Karaoke Version logins are never uploaded.")));
    layout->addWidget(cloud_group);
}

// Runs at the end of the constructor, when the Account page has been built, because the repaint at
// the end touches the block's buttons. That repaint is needed for a job already under way, whose
// earlier signals this window did not get.
void SettingsDialog::_bind_cloud_mirror() {
    // Opened by anything but the main window (the Library's export link),
    // the block follows no job and its buttons do nothing.
    cloud_window_ = qobject_cast<MainWindow *>(parent());
    if (!cloud_window_) return;
    connect(cloud_window_, &MainWindow::cloud_mirror_progress, this, &SettingsDialog::_on_sync_progress);
    connect(cloud_window_, &MainWindow::cloud_mirror_finished, this, &SettingsDialog::_on_sync_done);
    connect(cloud_window_, &MainWindow::cloud_mirror_failed, this, &SettingsDialog::_on_sync_error);
    _refresh_cloud_ui();
}

// The idle look, shared by the end of a job, an error and a repaint that finds nothing running.
// The status line is left alone, so a message shown there stays.
void SettingsDialog::_reset_cloud_buttons() {
    cloud_backup_button->setText(BACKUP_TEXT);
    cloud_backup_button->setEnabled(true);
    cloud_restore_button->setEnabled(true);
}

// Paints from what the main window reports and not from anything remembered here, so it fits both
// a window opened mid-job and a start that was refused.
void SettingsDialog::_refresh_cloud_ui() {
    if (!cloud_window_) return;
    if (!cloud_window_->cloud_mirror_busy()) {
        _reset_cloud_buttons();
        return;
    }
    // A running backup keeps its button on, as Cancel. Any other job turns both buttons off, so a
    // restore cannot be cancelled from this block.
    const bool backup = cloud_window_->cloud_mirror_action() == QLatin1String("backup");
    cloud_backup_button->setText(backup ? CANCEL_TEXT : BACKUP_TEXT);
    cloud_backup_button->setEnabled(backup);
    cloud_restore_button->setEnabled(false);
    // Without a kept progress report a general text stands in until _on_sync_progress brings a
    // stage.
    const auto last = cloud_window_->cloud_mirror_last_progress();
    const QString text = last ? cloud::stage_text(std::get<0>(*last), std::get<1>(*last), std::get<2>(*last))
                              : (backup ? QStringLiteral("Backing up…") : QStringLiteral("Restoring…"));
    _set_status(cloud_status_line, text, css(Colors::TEXT_SECONDARY));
}

// One button with two actions: with nothing running it starts a backup, during a backup it asks
// for a stop, and during any other job it does nothing.
void SettingsDialog::_cloud_backup() {
    if (!cloud_window_) return;
    if (cloud_window_->cloud_mirror_busy()) {
        if (cloud_window_->cloud_mirror_action() != QLatin1String("backup")) return;
        // The button goes off after the request, so it cannot be sent twice; _reset_cloud_buttons
        // turns it on again when the job reports its end.
        cloud_window_->cancel_cloud_mirror();
        cloud_backup_button->setEnabled(false);
        _set_status(cloud_status_line, QStringLiteral("Cancelling…"), css(Colors::TEXT_SECONDARY));
        return;
    }
    // The running look is put on before the start, so a signal sent from within run_cloud_mirror
    // is not painted over by these lines.
    cloud_backup_button->setText(CANCEL_TEXT);
    cloud_restore_button->setEnabled(false);
    _set_status(cloud_status_line, QStringLiteral("Scanning your library…"), css(Colors::TEXT_SECONDARY));
    QVariantMap payload = cloud_window_->_cloud_backup_payload(false);
    // insert() replaces a value already under that key, so the tick in the window wins over
    // whatever the payload brought.
    payload.insert(QStringLiteral("include_exports"), cloud_exports_box->isChecked());
    // False means the job was not started. The buttons are then painted from the main window's
    // real state, idle or busy with something else.
    if (!cloud_window_->run_cloud_mirror(QStringLiteral("backup"), payload)) _refresh_cloud_ui();
}

// A restore takes two steps: a short worker fetches the versions, and after the pick and the
// confirmation the main window runs the job. While a list is on its way, cloud_list_worker_ blocks
// a second one.
void SettingsDialog::_cloud_restore() {
    if (!cloud_window_ || cloud_window_->cloud_mirror_busy() || cloud_list_worker_) return;
    cloud_restore_button->setEnabled(false);
    _set_status(cloud_status_line, QStringLiteral("Fetching backup versions…"), css(Colors::TEXT_SECONDARY));
    auto *worker = new cloud::CloudMirrorWorker(QStringLiteral("list"), {}, this);
    cloud_list_worker_ = worker;
    // A thread's finished signal follows success and error alike, so the pointer is cleared
    // whatever the outcome. The comparison keeps a late finish from clearing the pointer of a
    // newer worker.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (cloud_list_worker_ == worker) cloud_list_worker_ = nullptr;
        worker->deleteLater();
    });
    // Shares the slot with the main window's jobs, so a failed list also brings the buttons back.
    connect(worker, &cloud::CloudMirrorWorker::error, this, &SettingsDialog::_on_sync_error);
    connect(worker, &cloud::CloudMirrorWorker::success, this, [this](const QVariantMap &answer) {
        // Turned on first, so that each early return below (no backups, picker dismissed, question
        // declined) leaves a usable button.
        cloud_restore_button->setEnabled(true);
        _set_status(cloud_status_line, QString(), css(Colors::TEXT_TERTIARY));
        const QVariantList mirrors = answer.value(QStringLiteral("mirrors")).toList();
        if (mirrors.isEmpty()) {
            _set_status(cloud_status_line, QStringLiteral("No cloud backups yet - run a backup first."),
                        css(Colors::TEXT_SECONDARY));
            return;
        }
        const QString here = cloud::device_name();
        QStringList entries;
        // The entries keep the order of mirrors, so the position of the chosen label is also the
        // index of its record.
        for (const QVariant &m : mirrors) entries << version_entry(m.toMap(), here);
        QInputDialog picker(this);
        picker.setWindowTitle(TITLE_RESTORE);
        picker.setLabelText(QStringLiteral("Choose a backup to restore:"));
        picker.setComboBoxItems(entries);
        picker.setComboBoxEditable(false);
        picker.setTextValue(entries.first());
        if (run_dialog(picker) != QDialog::Accepted) return;
        const qsizetype chosen = entries.indexOf(picker.textValue());
        // A text that is not in the list gives -1, which must not reach mirrors.at().
        if (chosen < 0) return;
        const QVariantMap record = mirrors.at(chosen).toMap();
        const QString question =
            QStringLiteral("Restore version %1 (%2, %3 files) onto this machine?\n\nFiles you already have are kept "
                           "as-is; anything missing or different is downloaded. Overwritten files are moved aside to "
                           ".bak first, and project paths are adjusted for this machine automatically.")
                .arg(record.value(QStringLiteral("version")).toString(),
                     cloud::human_bytes(bytes_of(record, "total_bytes")),
                     grouped(record.value(QStringLiteral("file_count")).toLongLong()));
        if (!ask_yes_no(this, TITLE_RESTORE, question)) return;
        // Two modal dialogs have run the event loop since the first check, and an automatic backup
        // may have begun meanwhile.
        if (!cloud_window_ || cloud_window_->cloud_mirror_busy()) return;
        cloud_backup_button->setEnabled(false);
        cloud_restore_button->setEnabled(false);
        _set_status(cloud_status_line, QStringLiteral("Preparing restore…"), css(Colors::TEXT_SECONDARY));
        // Both folders come from this machine's settings; the record of the chosen backup supplies
        // nothing but its id.
        const QVariantMap payload{
            {QStringLiteral("mirror_id"), record.value(QStringLiteral("id"))},
            {QStringLiteral("project_root"), settings.value(QStringLiteral("project_root")).toString()},
            {QStringLiteral("download_root"), cloud::mirror_download_root(settings)},
        };
        if (!cloud_window_->run_cloud_mirror(QStringLiteral("restore"), payload)) _refresh_cloud_ui();
    });
    worker->start();
}

// Turning on asks first and is written only after a Yes; turning off is written without a
// question. Either way the value is stored at once, so the window's Cancel button does not take it
// back.
void SettingsDialog::_on_continuous_toggled(bool on) {
    if (on) {
        const QString text = QStringLiteral(
            "Automatically back up changes in the background every few minutes, so you never wait on one big "
            "upload.\n\nThis is a MIRROR of your library, not an archive: if you delete or remove files locally, "
            "they are eventually removed from the cloud backup too. Recent versions are kept for a while, so a very "
            "recent deletion can still be restored - but don't rely on this as long-term cold storage.\n\nTurn on "
            "continuous mirror backup?");
        if (!ask_yes_no(this, QStringLiteral("Keep continuously backed up"), text)) {
            // Without the blocker, taking the tick away would call this slot again with false and
            // write the setting, although the user declined the change.
            const QSignalBlocker quiet(cloud_continuous_box);
            cloud_continuous_box->setChecked(false);
            return;
        }
    }
    settings.setValue(QStringLiteral("mirror_continuous"), on);
    if (!on) return;
    _set_status(cloud_status_line,
                QStringLiteral("Continuous backup on - changes upload automatically in the background."),
                css(Colors::TEXT_SECONDARY));
    if (cloud_window_) cloud_window_->trigger_continuous_backup_soon();
}

void SettingsDialog::_on_sync_progress(const QString &stage, double done, double total) {
    // A backup started from this block already shows CANCEL_TEXT and skips the branch. For any
    // other backup the first report changes the text, so later reports just update the status
    // line.
    if (cloud_window_ && cloud_window_->cloud_mirror_action() == QLatin1String("backup") &&
        cloud_backup_button->text() != CANCEL_TEXT) {
        // An automatic backup began while the window was open.
        cloud_backup_button->setText(CANCEL_TEXT);
        cloud_restore_button->setEnabled(false);
    }
    _set_status(cloud_status_line, cloud::stage_text(stage, done, total), css(Colors::TEXT_SECONDARY));
}

void SettingsDialog::_on_sync_done(const QVariantMap &result) {
    _reset_cloud_buttons();
    const bool restore = result.value(QStringLiteral("action")).toString() == QLatin1String("restore");
    QString text;
    // With 12 restored, 300 skipped, 3 relocated and one applied setting, the line reads "Restored
    // 12 files (300 already up to date, 3 project files repathed for this machine, settings
    // applied)." and then asks for a restart. The last append closes the bracket opened here, so
    // additions belong in between.
    if (restore) {
        text = QStringLiteral("Restored %1 files (%2 already up to date")
                   .arg(grouped(result.value(QStringLiteral("restored")).toLongLong()),
                        grouped(result.value(QStringLiteral("skipped")).toLongLong()));
        const qint64 relocated = result.value(QStringLiteral("relocated")).toLongLong();
        if (relocated != 0) text += QStringLiteral(", %1 project files repathed for this machine").arg(relocated);
        if (result.value(QStringLiteral("_applied_settings")).toInt() > 0) text += QStringLiteral(", settings applied");
        text += QStringLiteral("). Restart Quivolt to load the restored library.");
    } else if (result.value(QStringLiteral("unchanged")).toBool()) {
        text = QStringLiteral("Already up to date - nothing new to back up.");
    } else {
        QString usage;
        const auto used = bytes_of(result, "used_bytes");
        const auto quota = bytes_of(result, "quota_bytes");
        // Left out unless both figures are known and the quota is not 0. The text brings its own
        // leading space, so dropping it leaves no gap.
        if (used && quota && *quota != 0)
            usage = QStringLiteral(" Using %1 of %2.").arg(cloud::human_bytes(used), cloud::human_bytes(quota));
        const QString version = result.value(QStringLiteral("version")).toString();
        const qint64 files = result.value(QStringLiteral("uploaded_files")).toLongLong();
        // A backup can get a version without uploading a file; that case names the version but no
        // counts, while the unchanged case above names neither.
        text = files > 0 ? QStringLiteral("Backed up (version %1) - uploaded %2 files, %3.%4")
                               .arg(version, grouped(files),
                                    cloud::human_bytes(bytes_of(result, "uploaded_bytes")), usage)
                         : QStringLiteral("Backed up (version %1) - already up to date.%2").arg(version, usage);
    }
    _set_status(cloud_status_line, text, css(Colors::SUCCESS), QStringLiteral("check"));
    // A restore ends here. The warnings, which go to the log and not to the status line, and the
    // new usage fetch belong to a backup.
    if (restore) return;
    for (const QVariant &w : result.value(QStringLiteral("warnings")).toList())
        qCWarning(lcCloudBlock, "Cloud backup: %s", qUtf8Printable(w.toString()));
    _refresh_cloud_usage();
}

void SettingsDialog::_on_sync_error(const QString &message) {
    _reset_cloud_buttons();
    _set_status(cloud_status_line, message, css(Colors::ERROR), QStringLiteral("x"));
}

// Does nothing while a fetch is running or nobody is signed in. The label keeps the last good
// answer until a new one replaces it.
void SettingsDialog::_refresh_cloud_usage() {
    if (cloud_usage_worker_ || !account_client()->is_signed_in()) return;
    auto *worker = new cloud::CloudMirrorWorker(QStringLiteral("usage"), {}, this);
    cloud_usage_worker_ = worker;
    connect(worker, &QThread::finished, this, [this, worker] {
        if (cloud_usage_worker_ == worker) cloud_usage_worker_ = nullptr;
        worker->deleteLater();
    });
    // A failed fetch changes nothing.
    connect(worker, &cloud::CloudMirrorWorker::success, this, [this](const QVariantMap &answer) {
        const auto quota = bytes_of(answer, "quota_bytes");
        // The quota is the divisor below, so a missing or zero one leaves the label as it was.
        if (!quota || *quota == 0) return;
        // A missing figure counts as nothing used.
        const qint64 used = bytes_of(answer, "used_bytes").value_or(0);
        const double ratio = double(used) / double(*quota);
        // The colour goes by the exact ratio and the text by the rounded one: 949 of 1000 is shown
        // as 95% but keeps the warning colour, and 950 of 1000 turns to the error colour.
        const char *colour = ratio >= 0.95 ? Colors::ERROR : ratio >= 0.80 ? Colors::WARNING : Colors::TEXT_TERTIARY;
        cloud_usage_label->setText(QStringLiteral("Using %1 of %2 (%3%)")
                                       .arg(cloud::human_bytes(used), cloud::human_bytes(quota))
                                       .arg(std::lround(ratio * 100.0)));
        cloud_usage_label->setStyleSheet(label_style(css(colour), Fonts::SIZE_SMALL));
        cloud_usage_label->setVisible(true);
    });
    worker->start();
}

} // namespace qv
