#pragma once
// The workbench's chart operations: the song out to a chart file or the
// community, a chart file or a community chart in onto the user's own stems
// folder (which replaces the song on the workbench), the one community
// browser, and the report once an applied chart has loaded, with the lyric
// text fetched back for a community chart's timings.
//
// Threads: GUI thread. Hashing (the projection, the stem verification, the
// binding of an apply), publishing and the lyric recovery run on chart
// workers parented to the workbench; each dialog opens once the result it
// shows is known. The workbench's shutdown drains them with its other threads.
#include "core/charts/chart_gaps.h"
#include "core/library/arrangement.h"
#include "core/ossicsync/lyric_recovery.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "gui/charts/chart_report_dialog.h"
#include "gui/charts/charts_browser.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class ChartWorker;
class WorkbenchWidget;

class WorkbenchCharts : public QObject {
    Q_OBJECT
public:
    static inline const QString APP_VERSION = QStringLiteral("2.0");

    // Parented to the workbench; follows its load finalisations.
    explicit WorkbenchCharts(WorkbenchWidget *workbench);

    // ---- operations ----
    void export_arrangement();
    void import_arrangement();
    void import_arrangement_file(const QString &path);
    void browse_community_arrangements();
    void share_community_chart();
    void _on_chart_chosen(const Arrangement &chart, const ChartScope &scope, const QString &folder);
    void apply_arrangement_object(const Arrangement &chart, const ChartScope &scope = std::nullopt,
                                  const QString &folder = QString());
    void _recover_and_report_chart(const Arrangement &chart, const AppliedArrangement &applied);
    void _refresh_lyrics_views();
    void _show_chart_report(const Arrangement &chart, const AppliedArrangement &applied,
                            const std::optional<LyricRecovery> &recovery);

    // The song as the project-state document a chart is made from (the
    // markers written back first); none without a song with tracks.
    std::optional<ojson> _projection_state();

    // ---- state ----
    QPointer<ChartsBrowserDialog> _charts_browser;
    QList<ChartWorker *> _chart_workers;
    struct PendingReport {
        Arrangement chart;
        AppliedArrangement applied;
        QString song_id;  // the song the chart was applied to
    };
    std::optional<PendingReport> _pending_chart_report;
    bool _pending_import_guide_check = false;

    // ---- what it is built on (tests replace these) ----
    ChartsBrowserDeps browser_deps;
    std::function<bool()> signed_in;
    std::function<Result<ojson>(const Arrangement &, bool)> submit;
    std::function<LyricRecovery(const ojson &key, const ojson &timings, const ojson &breaks, int64_t duration_ms)>
        recover;
    ChartReportActions report_actions;
    // Re-reads the song in the Lyrics Studio window when it is open.
    std::function<void()> reload_lyrics_studio;

private:
    template <class T>
    void run_job(std::function<Result<T>()> job, std::function<void(T)> on_done,
                 std::function<void(const QString &)> on_failed);
    void on_load_finalised();
    void present_applied(const Arrangement &chart, AppliedArrangement applied, const QString &folder);
    QString contributor() const;

    WorkbenchWidget *wb_;
};

} // namespace qv
