#pragma once
// Developer window over every exported song of the project root: a scan
// into a table of problem counts, the single-song window for a row, and
// re-exports of the selected songs, or of all songs with problems, one
// after the other.
#include "gui/diagnostics/diagnostics_workers.h"

#include <QDialog>
#include <QPointer>

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace qv {

// The sub-folders of "_StagingDB" under the project root that hold
// "song_manifest.json", in name order.
QStringList _exported_staging_paths(const QString &project_root);

class MassExportDiagnosticsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int SCAN_CLOSE_WAIT_MS = 5000;
    static constexpr int REEXPORT_CLOSE_WAIT_MS = 120000;
    enum Column { COL_SONG = 0, COL_PROBLEMS, COL_SUMMARY };

    explicit MassExportDiagnosticsDialog(const QString &project_root, QWidget *parent = nullptr);
    ~MassExportDiagnosticsDialog() override;

    // Test seam: the waits on close (absent: the constants above).
    static void set_close_waits(std::optional<int> scan_ms, std::optional<int> reexport_ms);

    // The summary of a row: "OK", or the first three problems, each cut to
    // 70 characters and "…" when longer than 72, joined by "; ".
    static QString summary_of(const QStringList &problems);

    const std::map<QString, ExportAnalysis> &results() const { return results_; }
    bool batch_running() const { return batch_running_; }
    bool scanning() const { return scanner_ != nullptr; }
    // The table row of a folder, -1 when it has none.
    int row_of(const QString &folder) const;

    QLabel *header_label() const { return header_; }
    QProgressBar *progress_bar() const { return bar_; }
    QTableWidget *table() const { return table_; }
    QPushButton *open_button() const { return open_; }
    QPushButton *fix_selected_button() const { return fix_selected_; }
    QPushButton *fix_all_button() const { return fix_all_; }
    QLabel *status_label() const { return status_; }

public slots:
    void done(int result) override;

private:
    void scan();
    void on_song_done(const DiagAnalysis &result);
    void on_scan_finished();
    void add_row(const ExportAnalysis &analysis);
    void write_row(int row, const ExportAnalysis &analysis);
    void open_row(int row);
    // Analyses one folder again (shallow, no shared peak cache); then runs `then`.
    void reanalyze(const QString &folder, std::function<void()> then = {});
    void start_fix(const QStringList &folders);
    void next_fix();
    void on_fix_done(const QString &folder, const ReexportResult &result);
    void finish_batch();
    void set_buttons_enabled(bool on);
    void shutdown();

    QString project_root_;
    std::map<QString, ExportAnalysis> results_;
    std::deque<QString> queue_;
    int batch_size_ = 0;
    int batch_done_ = 0;
    std::vector<std::pair<QString, QString>> failures_;
    bool batch_running_ = false;
    bool closed_ = false;
    int scan_wait_ms_ = SCAN_CLOSE_WAIT_MS;
    int reexport_wait_ms_ = REEXPORT_CLOSE_WAIT_MS;

    QPointer<_MassScanWorker> scanner_;
    QPointer<_ReexportWorker> reexporter_;
    std::vector<QPointer<_AnalyzeWorker>> analyzers_;

    QLabel *header_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QTableWidget *table_ = nullptr;
    QPushButton *open_ = nullptr;
    QPushButton *fix_selected_ = nullptr;
    QPushButton *fix_all_ = nullptr;
    QLabel *status_ = nullptr;
};

} // namespace qv
