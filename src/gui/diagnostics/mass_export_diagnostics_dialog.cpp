/*
 * Audits the exported songs of a project on a worker thread, shows one table row per reported
 * song, and re-exports chosen songs one at a time. Results are kept by staging folder path, and
 * the same path sits in the row's Song cell, so a row can be found again after sorting moves it. A
 * batch is a chain of signals: a re-export ends, a success triggers a fresh analysis of that
 * folder, and the end of that analysis starts the next song. Closing sets closed_, empties the
 * queue and then releases the workers, which breaks the chain.
 */
#include "gui/diagnostics/mass_export_diagnostics_dialog.h"

#include "core/export/staging_files.h"
#include "gui/diagnostics/export_diagnostics_dialog.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/workers/thread_keeper.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

Q_LOGGING_CATEGORY(lcMassDiag, "diagnostics.mass")

namespace qv {
namespace {

// Overrides for the waits on close, in milliseconds; an absent value lets the dialog's own
// constant apply.
struct Waits {
    std::optional<int> scan, reexport;
};
// One instance for the whole process, built on first use; set_close_waits writes it and the dialog
// constructor reads it.
Waits &waits() {
    static Waits w;
    return w;
}

// The CELL colours go behind the problem count and the NAME colours onto the song's text, so one
// state shows in two columns of its row.
const QColor PROBLEM_CELL(120, 30, 30), PROBLEM_NAME(255, 180, 180);
const QColor FIXED_CELL(20, 80, 20), FIXED_NAME(180, 255, 180);
const QColor FAILED_CELL(120, 80, 20), FAILED_NAME(255, 210, 150);

// An empty root gives an empty path, because QDir would take it as the current directory and place
// the cache there.
QString cache_dir_of(const QString &project_root) {
    return project_root.isEmpty() ? QString() : QDir(project_root).filePath(QStringLiteral("_GlobalCache"));
}

// The application stylesheet styles table items, which makes the style
// ignore an item's own background; the row colours are painted here first.
class RowColourDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const QVariant background = index.data(Qt::BackgroundRole);
        // An item without a background yields an invalid QVariant, so nothing is filled. The fill
        // has to come before the base paint, or it would cover the text.
        if (background.canConvert<QBrush>()) painter->fillRect(option.rect, background.value<QBrush>());
        QStyledItemDelegate::paint(painter, option, index);
    }
};

QTableWidgetItem *cell(const QString &text) {
    auto *item = new QTableWidgetItem(text);
    // Clears just the editable bit; the item stays selectable, which picking rows depends on.
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

QStringList _exported_staging_paths(const QString &project_root) {
    QStringList out;
    // QDir reads an empty path as the current directory, so without this check the search would
    // run in the working directory.
    if (project_root.isEmpty()) return out;
    const QDir staging(QDir(project_root).filePath(QStringLiteral("_StagingDB")));
    if (!staging.exists()) return out;
    for (const QString &name : staging.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString folder = staging.filePath(name);
        // A sub-folder without the manifest file is skipped; a directory of that name does not
        // count.
        if (QFileInfo(QDir(folder).filePath(SONG_MANIFEST_FILENAME)).isFile()) out << folder;
    }
    return out;
}

void MassExportDiagnosticsDialog::set_close_waits(std::optional<int> scan_ms, std::optional<int> reexport_ms) {
    // Affects dialogs created afterwards; passing no value for a wait brings its constant back.
    waits() = {scan_ms, reexport_ms};
}

QString MassExportDiagnosticsDialog::summary_of(const QStringList &problems) {
    if (problems.isEmpty()) return QStringLiteral("OK");
    QStringList parts;
    // A text of 72 characters stays whole, while one of 73 becomes 70 plus the ellipsis, 71 in
    // total. With five problems the last two leave no trace here; the count column still says 5.
    for (const QString &p : problems.mid(0, 3)) parts << (p.size() > 72 ? p.left(70) + QStringLiteral("…") : p);
    return parts.join(QStringLiteral("; "));
}

MassExportDiagnosticsDialog::MassExportDiagnosticsDialog(const QString &project_root, QWidget *parent)
    : QDialog(parent), project_root_(project_root) {
    // Copied once per dialog, so a later set_close_waits call does not change a window that is
    // already open.
    scan_wait_ms_ = waits().scan.value_or(SCAN_CLOSE_WAIT_MS);
    reexport_wait_ms_ = waits().reexport.value_or(REEXPORT_CLOSE_WAIT_MS);
    setWindowTitle(QStringLiteral("Mass Export Diagnostics"));
    setMinimumSize(620, 460);
    resize(820, 600);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);
    header_ = new QLabel(QStringLiteral("Scanning exported songs…"), this);
    header_->setWordWrap(true);
    root->addWidget(header_);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(true);
    bar_->setMinimumHeight(18);
    bar_->setValue(0);
    root->addWidget(bar_);

    table_ = new QTableWidget(0, 3, this);
    // The labels must keep the order of the Column enum, which the code uses to address the cells.
    table_->setHorizontalHeaderLabels({QStringLiteral("Song"), QStringLiteral("Problems"), QStringLiteral("Summary")});
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The view does not take ownership of a delegate, so the table is made its parent to have it
    // deleted along with the table.
    table_->setItemDelegate(new RowColourDelegate(table_));
    table_->horizontalHeader()->setSectionResizeMode(COL_SONG, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(COL_PROBLEMS, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(COL_SUMMARY, QHeaderView::Stretch);
    root->addWidget(table_, 1);

    auto *buttons = new QHBoxLayout;
    open_ = new QPushButton(QStringLiteral("Open Diagnostics"), this);
    fix_selected_ = new QPushButton(icons::icon(QStringLiteral("wrench")), QStringLiteral("Fix Selected"), this);
    fix_all_ = new QPushButton(icons::icon(QStringLiteral("wrench")), QStringLiteral("Fix All With Problems"), this);
    buttons->addWidget(open_);
    buttons->addWidget(fix_selected_);
    buttons->addWidget(fix_all_);
    buttons->addStretch(1);
    root->addLayout(buttons);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    root->addWidget(status_);

    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { open_row(row); });
    connect(open_, &QPushButton::clicked, this, [this] {
        QModelIndexList rows = table_->selectionModel()->selectedRows();
        if (rows.isEmpty()) return;
        // selectedRows promises no order, so the indexes are sorted to open the topmost of several
        // selected rows.
        std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
        open_row(rows.first().row());
    });
    connect(fix_selected_, &QPushButton::clicked, this, [this] {
        QModelIndexList rows = table_->selectionModel()->selectedRows();
        std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
        QStringList folders;
        // The folder path is read from the Song cell, where add_row stored it; the visible name
        // could be "?" or shared by two songs.
        for (const QModelIndex &i : rows) folders << table_->item(i.row(), COL_SONG)->data(Qt::UserRole).toString();
        start_fix(folders);
    });
    connect(fix_all_, &QPushButton::clicked, this, [this] {
        QStringList folders;
        // The map is walked in folder path order, so this batch does not follow the table order. A
        // song whose latest analysis found no problems is left out.
        for (const auto &[folder, analysis] : results_)
            if (!analysis.problems.isEmpty()) folders << folder;
        start_fix(folders);
    });

    // Comes last because it writes to the label, bar, table and buttons created above.
    scan();
}

// Covers a dialog destroyed without done(); after done() the call returns at once. It runs before
// the base class deletes the child objects.
MassExportDiagnosticsDialog::~MassExportDiagnosticsDialog() { shutdown(); }

// A double-click on the table is not blocked by this, which is why open_row checks the batch state
// itself.
void MassExportDiagnosticsDialog::set_buttons_enabled(bool on) {
    for (QPushButton *b : {open_, fix_selected_, fix_all_}) b->setEnabled(on);
}

int MassExportDiagnosticsDialog::row_of(const QString &folder) const {
    // Searches by path because row numbers change when the table is sorted, so none is remembered
    // across signals.
    for (int row = 0; row < table_->rowCount(); ++row)
        if (table_->item(row, COL_SONG)->data(Qt::UserRole).toString() == folder) return row;
    return -1;
}

// ---- scan -------------------------------------------------------------------------------

void MassExportDiagnosticsDialog::scan() {
    const QStringList folders = _exported_staging_paths(project_root_);
    table_->setRowCount(0);
    results_.clear();
    // Must return before the buttons are disabled: on_scan_finished turns them on again, and
    // without a worker it would not be called.
    if (folders.isEmpty()) {
        header_->setText(QStringLiteral("No exported songs found."));
        return;
    }
    set_buttons_enabled(false);
    bar_->setRange(0, static_cast<int>(folders.size()));
    bar_->setValue(0);
    bar_->setFormat(QStringLiteral("Scanning %v/%m"));
    auto *worker = new _MassScanWorker(folders, cache_dir_of(project_root_), this);
    // A QPointer, so it turns null by itself if the worker object is deleted first.
    scanner_ = worker;
    connect(worker, &_MassScanWorker::progress, this, [this](int number, int total, const QString &name) {
        header_->setText(QStringLiteral("Scanning %1/%2: %3").arg(number).arg(total).arg(name));
        bar_->setValue(number);
    });
    connect(worker, &_MassScanWorker::song_done, this, &MassExportDiagnosticsDialog::on_song_done);
    connect(worker, &_MassScanWorker::finished_all, this, &MassExportDiagnosticsDialog::on_scan_finished);
    // The worker outlives this function and frees itself once its thread has ended.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void MassExportDiagnosticsDialog::on_song_done(const DiagAnalysis &result) {
    // Keyed by the same path that add_row puts into the row, so a result and its row can be
    // matched in both directions.
    results_[result.analysis.staging_path] = result.analysis;
    add_row(result.analysis);
}

void MassExportDiagnosticsDialog::add_row(const ExportAnalysis &analysis) {
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto *name = cell(analysis.song_name.isEmpty() ? QStringLiteral("?") : analysis.song_name);
    name->setData(Qt::UserRole, analysis.staging_path);
    table_->setItem(row, COL_SONG, name);
    auto *count = cell(QString());
    table_->setItem(row, COL_PROBLEMS, count);
    table_->setItem(row, COL_SUMMARY, cell(QString()));
    // The three items have to be in the table first, since write_row fetches them from there.
    write_row(row, analysis);
}

void MassExportDiagnosticsDialog::write_row(int row, const ExportAnalysis &analysis) {
    QTableWidgetItem *name = table_->item(row, COL_SONG);
    QTableWidgetItem *count = table_->item(row, COL_PROBLEMS);
    QTableWidgetItem *summary = table_->item(row, COL_SUMMARY);
    // Stored as a number rather than text so that sorting is numeric: 10 ranks above 9, while as
    // strings "10" would come before "9".
    count->setData(Qt::DisplayRole, static_cast<int>(analysis.problems.size()));
    summary->setText(summary_of(analysis.problems));
    // Drops the message that a failed re-export may have left as a tooltip.
    summary->setToolTip(QString());
    // Without problems the colours stay untouched; reanalyze adds the green itself, so a song that
    // was fine in the first scan stays uncoloured.
    if (!analysis.problems.isEmpty()) {
        count->setBackground(PROBLEM_CELL);
        name->setForeground(PROBLEM_NAME);
    }
}

void MassExportDiagnosticsDialog::on_scan_finished() {
    scanner_ = nullptr;
    set_buttons_enabled(true);
    const auto with_problems = std::count_if(results_.begin(), results_.end(),
                                             [](const auto &r) { return !r.second.problems.isEmpty(); });
    header_->setText(QStringLiteral("Scanned %1 exported songs - %2 with problems. Double-click a row to inspect.")
                         .arg(results_.size())
                         .arg(with_problems));
    // A single sort, not a lasting sorted mode: later count changes leave the rows where they are,
    // and they do not move while write_row is filling them.
    table_->sortItems(COL_PROBLEMS, Qt::DescendingOrder);
}

// ---- one song ---------------------------------------------------------------------------

void MassExportDiagnosticsDialog::open_row(int row) {
    // A batch may be re-exporting this very folder.
    if (batch_running_ || closed_ || row < 0 || row >= table_->rowCount()) return;
    const QString folder = table_->item(row, COL_SONG)->data(Qt::UserRole).toString();
    {
        // The inner scope destroys the single-song window before the new analysis of the same
        // folder starts.
        ExportDiagnosticsDialog dialog(folder, this);
        run_dialog(dialog);
    }
    // That window offers a re-export of its own, so the stored result may be outdated. The flag is
    // tested again because this dialog may have been closed in the meantime.
    if (!closed_) reanalyze(folder);
}

void MassExportDiagnosticsDialog::reanalyze(const QString &folder, std::function<void()> then) {
    auto *worker = new _AnalyzeWorker(folder, cache_dir_of(project_root_), false, this);
    // Several analyses can be under way, as each inspected row starts one. Entries of deleted
    // workers turn null and remain until shutdown clears the list.
    analyzers_.emplace_back(worker);
    // With the dialog as context object, the call is dropped once the dialog no longer exists.
    connect(worker, &_AnalyzeWorker::done, this, [this, folder, then](const DiagAnalysis &result) {
        // A failed analysis keeps the previous result and row as they were.
        if (!result.failed()) {
            results_[folder] = result.analysis;
            const int row = row_of(folder);
            if (row >= 0) {
                write_row(row, result.analysis);
                if (result.analysis.problems.isEmpty()) {
                    table_->item(row, COL_PROBLEMS)->setBackground(FIXED_CELL);
                    table_->item(row, COL_SONG)->setForeground(FIXED_NAME);
                }
            }
        }
        // Runs after a failed analysis too, otherwise a batch would stall at that song with the
        // buttons disabled.
        if (then) then();
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// ---- batch fix --------------------------------------------------------------------------

void MassExportDiagnosticsDialog::start_fix(const QStringList &folders) {
    if (batch_running_) return;
    if (folders.isEmpty()) {
        info_box(this, QStringLiteral("Nothing to fix"), QStringLiteral("No songs selected/with problems."));
        return;
    }
    if (!confirm(this, QStringLiteral("Re-export"),
                 QStringLiteral("Re-export %1 song(s)? This re-renders their staged audio.").arg(folders.size())))
        return;
    // The whole batch state is reset before next_fix, which reads the queue and counters.
    // batch_running_ then blocks a second batch and open_row until finish_batch.
    queue_.assign(folders.begin(), folders.end());
    batch_size_ = static_cast<int>(folders.size());
    batch_done_ = 0;
    failures_.clear();
    batch_running_ = true;
    set_buttons_enabled(false);
    bar_->setRange(0, batch_size_);
    bar_->setValue(0);
    bar_->setFormat(QStringLiteral("Re-exporting %v/%m"));
    next_fix();
}

void MassExportDiagnosticsDialog::next_fix() {
    // An analysis result may still arrive after closing; this stops it from starting another
    // re-export.
    if (closed_) return;
    if (queue_.empty()) {
        finish_batch();
        return;
    }
    const QString folder = queue_.front();
    queue_.pop_front();
    const int number = batch_done_ + 1;
    const QString name = QFileInfo(folder).fileName();
    // The bar counts finished songs and the status names the current one: during the third of
    // five, the bar shows 2/5 and the text 3/5.
    bar_->setValue(batch_done_);
    status_->setText(QStringLiteral("Re-exporting %1/%2: %3…").arg(number).arg(batch_size_).arg(name));
    auto *worker = new _ReexportWorker(folder, project_root_, this);
    reexporter_ = worker;
    connect(worker, &_ReexportWorker::step, this, [this, number, name](int current, int total, const QString &item) {
        status_->setText(QStringLiteral("Re-exporting %1/%2: %3 - %4 (%5/%6)")
                             .arg(number)
                             .arg(batch_size_)
                             .arg(name, item)
                             .arg(current)
                             .arg(total));
    });
    connect(worker, &_ReexportWorker::done, this,
            [this, folder](const ReexportResult &result) { on_fix_done(folder, result); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void MassExportDiagnosticsDialog::on_fix_done(const QString &folder, const ReexportResult &result) {
    reexporter_ = nullptr;
    // Counts failures as well, so the numbering of the following songs stays right.
    ++batch_done_;
    if (result.ok) {
        // The next song waits for this analysis, so within a batch the two kinds of work take
        // turns.
        reanalyze(folder, [this] { next_fix(); });
        return;
    }
    const QString message = result.message.isEmpty() ? QStringLiteral("re-export failed") : result.message;
    failures_.emplace_back(folder, message);
    qCWarning(lcMassDiag, "Mass fix failed for %s: %s", qUtf8Printable(folder), qUtf8Printable(message));
    // The count and the entry in results_ stay as they were, so Fix All With Problems picks the
    // song up again if it had problems before.
    const int row = row_of(folder);
    if (row >= 0) {
        QTableWidgetItem *summary = table_->item(row, COL_SUMMARY);
        summary->setText(QStringLiteral("FIX FAILED: %1").arg(message));
        summary->setToolTip(message);
        table_->item(row, COL_PROBLEMS)->setBackground(FAILED_CELL);
        table_->item(row, COL_SONG)->setForeground(FAILED_NAME);
    }
    // One failure does not end the batch.
    next_fix();
}

void MassExportDiagnosticsDialog::finish_batch() {
    batch_running_ = false;
    set_buttons_enabled(true);
    // next_fix moves the bar when a song starts or the queue is empty; this sets it to its end for
    // the finished batch.
    bar_->setValue(bar_->maximum());
    const int failed = static_cast<int>(failures_.size());
    // Success means the re-export itself worked; a song that still has problems afterwards counts
    // too. With 6 songs and 5 failures the text says 1/6, lists four names and adds the ellipsis.
    QString text = QStringLiteral("Re-export finished - %1/%2 succeeded.").arg(batch_size_ - failed).arg(batch_size_);
    if (failed > 0) {
        QStringList names;
        for (size_t i = 0; i < failures_.size() && i < 4; ++i) names << QFileInfo(failures_[i].first).fileName();
        text += QStringLiteral("  %1 failed: %2").arg(failed).arg(names.join(QStringLiteral(", ")));
        if (failed > 4) text += QStringLiteral(" …");
        text += QStringLiteral("  (see the Summary column for why)");
    }
    status_->setText(text);
}

// ---- closing ----------------------------------------------------------------------------------

void MassExportDiagnosticsDialog::done(int result) {
    // Workers are dealt with before the base class closes the dialog and reports its result.
    shutdown();
    QDialog::done(result);
}

void MassExportDiagnosticsDialog::shutdown() {
    if (closed_) return;
    // Set before the workers are released, so that next_fix and open_row refuse new work from here
    // on.
    closed_ = true;
    queue_.clear();
    if (scanner_) {
        // Cancelled before the wait, so the scan need not go through its remaining folders first.
        scanner_->cancel();
        if (!release_thread(scanner_, scan_wait_ms_))
            qCWarning(lcMassDiag, "The scan is still running; it stops after the folder in progress");
    }
    // A re-export is not cancelled, just given its own, by default much longer, wait: 120000 ms
    // against 5000 ms for a scan.
    if (reexporter_ && !release_thread(reexporter_, reexport_wait_ms_))
        qCWarning(lcMassDiag, "A re-export is still running; it is left to finish on its own");
    // Each analysis still present gets its own wait, one after the other, so with several running
    // the waits can add up.
    for (const QPointer<_AnalyzeWorker> &worker : analyzers_)
        if (worker) release_thread(worker, scan_wait_ms_);
    scanner_ = nullptr;
    reexporter_ = nullptr;
    analyzers_.clear();
}

} // namespace qv
