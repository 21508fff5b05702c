/*
 * Runs the workbench's chart actions: file export and import, the community window, sharing, and
 * applying a chart to a folder of stems. Slow steps go through run_job, which works on copies in a
 * worker and continues in callbacks on the GUI thread. Applying passes through stages:
 * apply_arrangement_object matches the chart to the folder, present_applied asks the user and
 * starts the load, and the tracks_finalised signal leads to on_load_finalised, which settles
 * guides and reports gaps, after lyric recovery where that is needed. The two pending members
 * carry state across the load, so they must be set before it starts.
 */
#include "gui/charts/workbench_charts.h"

#include "core/charts/chart_badges.h"
#include "core/charts/chart_containment.h"
#include "core/charts/chart_files.h"
#include "core/charts/charts_client.h"
#include "core/library/song_folder_marker.h"
#include "core/net/account_client.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/action_bar.h"
#include "gui/lyrics_studio/lyrics_studio.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_lyric_sync.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/chart_worker.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>

namespace qv {

Q_LOGGING_CATEGORY(lcCharts, "workbench.charts")

namespace {

QString home_dir() { return QDir::homePath(); }

QString project_root_dir() {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    return root.isEmpty() ? home_dir() : root;
}

// The first non-empty choice wins: kv_download_path, then project_root, then the home folder.
QString stems_start_dir() {
    const QSettings s;
    QString dir = s.value(QStringLiteral("kv_download_path")).toString();
    if (dir.isEmpty()) dir = s.value(QStringLiteral("project_root")).toString();
    return dir.isEmpty() ? home_dir() : dir;
}

QString quoted(const QString &text) { return QStringLiteral("\u201C") + text + QStringLiteral("\u201D"); }

QString or_text(const QString &text, const QString &fallback) { return text.isEmpty() ? fallback : text; }

// Either file is enough, so a folder that holds only an autosave also counts as occupied and
// present_applied will not load the new song into it.
bool holds_project_state(const QString &folder) {
    const QDir dir(folder);
    return QFileInfo::exists(dir.filePath(QString::fromLatin1(StateManager::WORKING_FILENAME))) ||
           QFileInfo::exists(dir.filePath(QString::fromLatin1(StateManager::AUTOSAVE_FILENAME)));
}

} // namespace

// Gives the replaceable hooks their default behaviour. A missing account client counts as signed
// out.
WorkbenchCharts::WorkbenchCharts(WorkbenchWidget *workbench) : QObject(workbench), wb_(workbench) {
    signed_in = [] {
        const std::shared_ptr<AccountClient> client = account_client();
        return client && client->is_signed_in();
    };
    submit = [](const Arrangement &chart, bool verified) { return submit_chart(chart, verified); };
    recover = [](const ojson &key, const ojson &timings, const ojson &breaks, int64_t duration_ms) {
        return recover_lyrics(key, timings, breaks, duration_ms);
    };
    // The lambdas below capture a guarded pointer, which turns null when the workbench is
    // destroyed, so a late call does nothing instead of reaching a dead widget.
    QPointer<WorkbenchWidget> wb(workbench);
    report_actions.open_lyrics = [wb] {
        if (wb && !wb->is_shut_down()) wb->lyric_sync->_open_lyrics_studio();
    };
    report_actions.sync_lyrics = [wb] {
        if (wb && !wb->is_shut_down()) wb->lyric_sync->_sync_lyrics();
    };
    reload_lyrics_studio = [wb] {
        if (!wb || !wb->lyric_sync) return;
        // A studio that is absent or hidden is left alone; only a visible one reloads.
        if (LyricsStudio *studio = wb->lyric_sync->_lyrics_studio; studio && studio->isVisible())
            studio->reload_from_song();
    };
    report_actions.add_click = [wb] {
        // Exactly what the action bar's own button starts.
        if (wb) wb->action_bar->btn_add_click->click();
    };
    // Connected once for the life of this object, so loads that did not start from a chart reach
    // the slot too. The pending members tell it whether there is anything to do.
    connect(workbench, &WorkbenchWidget::tracks_finalised, this, &WorkbenchCharts::on_load_finalised);
}

// Runs job on a new ChartWorker, so job must not touch widgets and should own copies of what it
// reads. Exactly one typed value travels through the holder to on_done, while an error text goes
// to on_failed. Both callbacks use this object as their connection context, so they are dropped if
// it is destroyed first.
template <class T>
void WorkbenchCharts::run_job(std::function<Result<T>()> job, std::function<void(T)> on_done,
                              std::function<void(const QString &)> on_failed) {
    // The value waits in a holder: the worker writes it before `done` is
    // emitted, and the queued `done` reads it on the GUI thread.
    auto holder = std::make_shared<std::optional<T>>();
    auto *worker = new ChartWorker(
        [job = std::move(job), holder]() -> Result<QVariant> {
            Result<T> result = job();
            // On failure the holder stays empty and the error travels through the worker's own
            // result.
            if (!result) return result.failure();
            *holder = std::move(result).value();
            // Only a marker that the job succeeded. The real value is in the holder, which spares
            // T from having to be storable in a QVariant.
            return QVariant(true);
        },
        wb_);
    connect(worker, &ChartWorker::done, this, [holder, on_done = std::move(on_done)](const QVariant &) {
        // The value is moved out, so it can be delivered only once.
        if (*holder && on_done) on_done(std::move(**holder));
    });
    connect(worker, &ChartWorker::failed, this, [on_failed = std::move(on_failed)](const QString &message) {
        if (on_failed) on_failed(message);
    });
    // Deletion waits for finished because destroying a QThread that is still running aborts the
    // program. The list entry goes first, so _chart_workers keeps no pointer to a worker about to
    // be deleted.
    connect(worker, &QThread::finished, this, [this, worker] {
        _chart_workers.removeAll(worker);
        worker->deleteLater();
    });
    // Listed before it starts, so the worker is in _chart_workers for its whole run.
    _chart_workers << worker;
    worker->start();
}

QString WorkbenchCharts::contributor() const {
    return QSettings().value(QStringLiteral("contributor_id")).toString();
}

// Takes a snapshot of the open song for export and sharing. It must run on the GUI thread because
// it reads widgets, and it is not a pure read: the live song is brought up to date first. Without
// a song, or with a song that has no tracks, it returns nothing and changes nothing.
std::optional<ojson> WorkbenchCharts::_projection_state() {
    if (!wb_->current_song || wb_->current_song->tracks.empty()) return std::nullopt;
    // The same write-back the recovery autosave runs.
    if (wb_->guides) wb_->guides->_normalize_marker_alignments();
    wb_->_sync_song_for_save();
    // The spin box shows one more than the stored number: a shown 5 is saved as 4.
    wb_->current_song->midi_pc = wb_->marker_bar->spin_pc->value() - 1;
    return StateManager::build_state_dict(*wb_->current_song, qint64(wb_->calculated_negative_padding),
                                          wb_->_save_source_folder(), wb_->extra_bar_padding_ms);
}

// ---------------------------------------------------------------- export --

void WorkbenchCharts::export_arrangement() {
    const std::optional<ojson> state = _projection_state();
    if (!state) {
        warning_box(wb_, QStringLiteral("No Project"), QStringLiteral("Load a project before exporting an arrangement."));
        return;
    }
    const QString who = contributor();
    // The state is copied into the worker, so edits made while it runs do not reach the export.
    // The file dialog opens only once the chart has been built, since its title supplies the
    // proposed file name.
    run_job<Arrangement>(
        [state = *state, who]() -> Result<Arrangement> {
            return Arrangement::from_project_state(state, who, APP_VERSION);
        },
        [this](Arrangement chart) {
            const QString proposed = QDir(project_root_dir()).filePath(chart_file_name(chart.title));
            QString path = choose_save_file(wb_, QStringLiteral("Export Chart File"), proposed,
                                            QStringLiteral("Quivolt Chart (*.varr.json);;All Files (*)"));
            if (path.isEmpty()) return;
            // The path is replaced here, so the save and the closing message both use the adjusted
            // name rather than the one typed.
            path = with_chart_extension(path);
            QString error;
            if (!chart.save(path, &error)) {
                error_dialog(wb_, QStringLiteral("Export Failed"),
                               QStringLiteral("Could not write arrangement:\n") + error);
                return;
            }
            info_box(wb_, QStringLiteral("Arrangement Exported"),
                       QStringLiteral("Exported '") + or_text(chart.title, QStringLiteral("Untitled")) +
                           QStringLiteral("' - ") + QString::number(chart.tracks.size()) +
                           QStringLiteral(" track(s), ") + QString::number(chart.guide_markers.size()) +
                           QStringLiteral(" guide marker(s).\n\nSaved to:\n") + path);
        },
        [this](const QString &message) {
            error_dialog(wb_, QStringLiteral("Export Failed"), QStringLiteral("Could not write arrangement:\n") + message);
        });
}

// ---------------------------------------------------------------- import --

void WorkbenchCharts::import_arrangement() {
    const QString path = choose_open_file(
        wb_, QStringLiteral("Import Chart File"), project_root_dir(),
        QStringLiteral("Quivolt Chart (*.varr.json);;JSON Files (*.json);;All Files (*)"));
    if (path.isEmpty()) return;
    import_arrangement_file(path);
}

// Reads the file on the GUI thread and then joins the same path as a chart chosen in the community
// window. A file that cannot be read stops here, before any folder is asked for.
void WorkbenchCharts::import_arrangement_file(const QString &path) {
    QString error;
    const std::optional<Arrangement> chart = Arrangement::load(path, &error);
    if (!chart) {
        error_dialog(wb_, QStringLiteral("Import Failed"), QStringLiteral("Could not read arrangement:\n") + error);
        return;
    }
    apply_arrangement_object(*chart);
}

// ---------------------------------------------------------------- browse --

void WorkbenchCharts::browse_community_arrangements() {
    // A visible window is only brought to the front, which keeps its current query and selection.
    if (_charts_browser && _charts_browser->isVisible()) {
        _charts_browser->raise();
        _charts_browser->activateWindow();
        return;
    }
    // A closed window is replaced: the new one scans and queries afresh.
    if (_charts_browser) _charts_browser->deleteLater();
    auto *browser = new ChartsBrowserDialog(wb_, browser_deps);
    connect(browser, &ChartsBrowserDialog::apply_chart, this, &WorkbenchCharts::_on_chart_chosen);
    connect(browser, &ChartsBrowserDialog::share_requested, this, &WorkbenchCharts::share_community_chart);
    // Remembered so that a later share can refresh the list in the open window.
    _charts_browser = browser;
    browser->show();
}

// ----------------------------------------------------------------- share --

void WorkbenchCharts::share_community_chart() {
    if (!wb_->current_song || wb_->current_song->tracks.empty()) {
        warning_box(wb_, QStringLiteral("No Project"), QStringLiteral("Load a project before sharing a chart."));
        return;
    }
    // An unset hook counts as signed out. This test comes before the snapshot and the worker, so a
    // signed-out user waits for nothing.
    if (!signed_in || !signed_in()) {
        info_box(wb_, QStringLiteral("Sign In Required"),
                 QStringLiteral("Sharing a chart needs your Quivolt account (Settings \u2192 Account) so the community "
                                "knows who contributed it."));
        return;
    }
    const std::optional<ojson> state = _projection_state();
    if (!state) return;
    const QString folder = wb_->_save_source_folder().value_or(QString());
    // Bundles what the first worker finds, so that the confirmation step can show it and the
    // second worker can send it.
    struct Prepared {
        Arrangement chart;
        bool verified = false;
        QString summary;
    };
    run_job<Prepared>(
        [state = *state, who = contributor(), folder]() -> Result<Prepared> {
            Prepared p;
            p.chart = Arrangement::from_project_state(state, who, APP_VERSION);
            // A folder that does not verify does not stop the share. The flag is sent along with
            // the chart, and the summary is shown in the question so the user knows the result
            // beforehand.
            const PristineReport report = verify_pristine(folder, true);
            p.verified = report.verified;
            p.summary = report.summary();
            return p;
        },
        [this](Prepared p) {
            QString features = badge_chips(derive_badges(p.chart.to_dict())).join(QStringLiteral(", "));
            // A chart without badges would leave the "Includes:" line blank, so it gets a fallback
            // text.
            if (features.isEmpty()) features = QStringLiteral("markers only");
            const QString title = or_text(p.chart.title, QStringLiteral("Untitled"));
            const QString text =
                QStringLiteral("Share ") + quoted(title) + QStringLiteral(" by ") +
                or_text(p.chart.artist, QStringLiteral("unknown")) + QStringLiteral(" as a Community Chart?\n\n") +
                QStringLiteral("Includes: ") + features + QStringLiteral(".\n") +
                QStringLiteral("No audio is uploaded, and lyric text stays on this machine (only your sync timings "
                               "are shared).\n\n") +
                p.summary;
            // The submit job starts only after a yes; until then the chart has merely been
            // prepared.
            if (!confirm(wb_, QStringLiteral("Share Community Chart"), text, false, true)) return;
            // The hook is copied as well, so the worker never reads a member of this object while
            // the GUI thread may be changing it.
            run_job<ojson>([submit = submit, chart = p.chart, verified = p.verified]() -> Result<ojson> {
                    if (!submit) return fail(QStringLiteral("Sharing is not available."));
                    return submit(chart, verified);
                },
                [this, title](ojson) {
                    toast_success(QStringLiteral("Chart shared"),
                                  quoted(title) + QStringLiteral(" is now in the community database."));
                    // The window may have been closed while the upload ran, so it is tested again
                    // here.
                    if (_charts_browser && _charts_browser->isVisible()) _charts_browser->_refresh();
                },
                [](const QString &message) { toast_error(QStringLiteral("Could not share chart"), message); });
        },
        [](const QString &message) { toast_error(QStringLiteral("Could not share chart"), message); });
}

// ----------------------------------------------------------------- apply --

void WorkbenchCharts::_on_chart_chosen(const Arrangement &chart, const ChartScope &scope, const QString &folder) {
    apply_arrangement_object(chart, scope, folder);
}

// Entry point shared by file import and the community window. An empty folder makes it ask for
// one, and cancelling that dialog ends the action. Matching runs on a worker, and the open song is
// not touched until present_applied has the user's consent.
void WorkbenchCharts::apply_arrangement_object(const Arrangement &chart, const ChartScope &scope,
                                               const QString &folder) {
    QString stems = folder;
    if (stems.isEmpty()) {
        stems = choose_folder(wb_, QStringLiteral("Select Your Stems Folder for this Song"), stems_start_dir());
        if (stems.isEmpty()) return;
    }
    // The difference between no scope and an empty one must survive: no value stands for every
    // category, while an empty set stands for none.
    std::optional<QSet<QString>> categories;
    if (scope) categories = *scope;
    run_job<AppliedArrangement>(
        [chart, stems, categories]() -> Result<AppliedArrangement> {
            AppliedArrangement applied = apply_arrangement(chart, stems, 0.6, categories);
            // Runs on the finished song while still on the worker, so present_applied only ever
            // receives a song that has been through this step.
            contain_chart_song(applied.song);
            return applied;
        },
        [this, chart, stems](AppliedArrangement applied) { present_applied(chart, std::move(applied), stems); },
        [this](const QString &message) {
            error_dialog(wb_, QStringLiteral("Import Failed"), QStringLiteral("Could not apply chart:\n") + message);
        });
}

// Shows the match result and, once accepted, replaces the open song. The order matters: questions
// and steps that can fail come first, and _clear() runs only when nothing is left that could turn
// back.
void WorkbenchCharts::present_applied(const Arrangement &chart, AppliedArrangement applied, const QString &folder) {
    QStringList lines{applied.report.summary(), QString()};
    if (applied.content_verified) {
        lines << QStringLiteral("Your stems are byte-identical to the contributor's - this chart applies exactly.");
    } else {
        lines << QStringLiteral("Track-set fingerprint ") +
                     (applied.fingerprint_ok ? QStringLiteral("matches") : QStringLiteral("DIFFERS from")) +
                     QStringLiteral(" the contributor's set.");
    }
    const std::vector<TrackMatch> unmatched = applied.report.unmatched();
    if (!unmatched.empty()) {
        lines << QString() << QStringLiteral("Unmatched (will be skipped):");
        for (const TrackMatch &m : unmatched) lines << QStringLiteral("  \u2022 ") + m.ref_name;
    }
    const QString summary = lines.join(QLatin1Char('\n'));
    // With no matched track there is nothing to load. The summary is still shown, so the user can
    // see which references found no file.
    if (applied.song.tracks.empty()) {
        warning_box(wb_, QStringLiteral("No Tracks Matched"),
                      QStringLiteral("None of the chart's tracks matched files in that folder.\n\n") + summary);
        return;
    }
    if (!confirm(wb_, QStringLiteral("Apply Chart?"),
                        summary + QStringLiteral("\n\nLoad this chart into the workbench?"), false, true))
        return;
    // Asked after the chart is confirmed and before a staging folder is made, so stopping at
    // either prompt leaves no new folder behind.
    if (!wb_->_settle_unsaved_song()) return;

    // A folder that already holds a project keeps it: the applied song gets
    // a folder of its own under "_StagingDB" instead of saving over it.
    QString song_folder = folder;
    bool made = false;
    if (holds_project_state(folder)) {
        QString error;
        // Cleared first, so the song carries no earlier staging path into create_song_staging.
        applied.song.staging_dir.reset();
        const std::optional<ProjectManager> projects = ProjectManager::from_settings();
        if (!projects) {
            error_dialog(wb_, QStringLiteral("Error"), QStringLiteral("Set Project Root in Settings first."));
            return;
        }
        const std::optional<QString> own = projects->create_song_staging(applied.song, &error, &made);
        // This return still comes before _clear(), so a failure here does not clear the open song.
        if (!own) {
            error_dialog(wb_, QStringLiteral("Import Failed"), QStringLiteral("Could not load chart:\n") + error);
            return;
        }
        qCInfo(lcCharts, "%s holds a project already; the applied chart gets %s", qUtf8Printable(folder),
               qUtf8Printable(*own));
        song_folder = *own;
    }

    wb_->stop_playback();
    wb_->_clear();
    // This stays the stems folder even when the song gets its own. If /stems already holds a
    // project, the source is /stems while song_folder is the new staging path.
    wb_->_ingest_source_folder = folder;
    // Only a folder that create_song_staging reports as newly made is recorded; a folder that
    // existed before leaves this empty.
    wb_->_song_folder_made = made ? std::optional<QString>(song_folder) : std::nullopt;
    // Both pending members are set after _clear() and before the load, because on_load_finalised
    // consumes them when the tracks are ready. The report keeps its own copy of the applied result
    // and the song id, since the song itself is moved away below.
    _pending_import_guide_check = true;
    _pending_chart_report = PendingReport{chart, applied, applied.song.id};
    // Clamped as a 64-bit value before narrowing to int, so a huge number cannot wrap: 700000
    // becomes 600000, and -50 becomes 0.
    const int extra_bar = int(std::clamp<qint64>(applied.extra_bar_padding_ms, 0, 600000));
    const double chart_pre_roll = double(applied.padding_setting_ms);
    wb_->_present_song_in_workbench(std::move(applied.song), song_folder, extra_bar, QStringLiteral("Applying Chart"));
    // The chart's warp layers sit where its own pre-roll put them.
    wb_->_layers_pre_roll_ms = chart_pre_roll;
}

void WorkbenchCharts::on_load_finalised() {
    // The exchange stands first in the condition, so the flag is cleared even when there are no
    // guides, and a later ordinary load does not inherit it. Guides are resolved before the
    // report, which takes the last resolution from the same object.
    if (std::exchange(_pending_import_guide_check, false) && wb_->guides) wb_->guides->_resolve_imported_guides();
    if (!_pending_chart_report) return;
    // Taken out and reset before any further step, so another tracks_finalised cannot produce a
    // second report.
    PendingReport pending = std::move(*_pending_chart_report);
    _pending_chart_report.reset();
    // A load of another song (the chart's own load failed) gets no report.
    if (!wb_->current_song || wb_->current_song->id != pending.song_id) return;
    _recover_and_report_chart(pending.chart, pending.applied);
}

// ------------------------------------------------------- report, recovery --

void WorkbenchCharts::_recover_and_report_chart(const Arrangement &chart, const AppliedArrangement &applied) {
    // True when the chart has sync timings but its words are absent, null or empty. A chart with
    // its own words, or without timings, goes straight to the report.
    const bool needs_words =
        chart.lyric_timings.is_array() && !chart.lyric_timings.empty() &&
        (!chart.synced_lyrics || chart.synced_lyrics->is_null() || chart.synced_lyrics->empty());
    if (!needs_words) {
        _show_chart_report(chart, applied, std::nullopt);
        return;
    }
    const ojson key = chart.lrclib_key ? *chart.lrclib_key : ojson::object();
    qint64 duration = 0;
    // The longest track stands for the song's length: tracks of 180000 and 181500 ms give 181500,
    // and no tracks give 0.
    if (wb_->current_song)
        for (const TrackModel &t : wb_->current_song->tracks) duration = std::max(duration, t.duration_ms);
    // Remembered because the user can load another song while the recovery runs.
    const QString song_id = wb_->current_song ? wb_->current_song->id : QString();
    run_job<LyricRecovery>(
        [recover = recover, key, timings = chart.lyric_timings, breaks = chart.lyric_section_breaks,
         duration]() -> Result<LyricRecovery> {
            if (!recover) return fail(QStringLiteral("Lyric recovery is not available."));
            return recover(key, timings, breaks, duration);
        },
        [this, chart, applied, song_id](LyricRecovery recovery) {
            // Words are stored only if the same song is still open, so a late answer cannot
            // overwrite another song's lyrics. The report is shown in either case.
            if (recovery.recovered() && wb_->current_song && wb_->current_song->id == song_id) {
                wb_->current_song->synced_lyrics = SyncedLyrics::from_dict(*recovery.synced_lyrics);
                _refresh_lyrics_views();
            }
            _show_chart_report(chart, applied, recovery);
        },
        [this, chart, applied](const QString &message) {
            // A failed job still ends in a report: its message is wrapped in an otherwise default
            // recovery and takes the same route as an ordinary answer.
            LyricRecovery recovery;
            recovery.message = message;
            _show_chart_report(chart, applied, recovery);
        });
}

// Each refresh has its own try block, so an exception in the canvas does not skip the studio, and
// neither can keep the report from being shown.
void WorkbenchCharts::_refresh_lyrics_views() {
    try {
        wb_->canvas->update();
    } catch (...) {
        qCDebug(lcCharts, "Canvas refresh after lyric recovery failed");
    }
    try {
        if (reload_lyrics_studio) reload_lyrics_studio();
    } catch (...) {
        qCDebug(lcCharts, "Lyrics Studio refresh failed");
    }
}

// Last step of applying a chart. An empty recovery means none was needed, which differs from a
// recovery that was tried and came back without words. With no gaps a short toast is enough;
// otherwise the report opens with the actions set up in the constructor.
void WorkbenchCharts::_show_chart_report(const Arrangement &chart, const AppliedArrangement &applied,
                                         const std::optional<LyricRecovery> &recovery) {
    // The resolution belongs to this load only.
    std::optional<GuideResolution> guides;
    // Reading it also empties it, so a resolution left from this chart cannot appear in the report
    // of the next one.
    if (wb_->guides) guides = std::exchange(wb_->guides->_last_guide_resolution, std::nullopt);
    const std::vector<ChartGap> gaps = analyze_gaps(chart, applied, recovery, guides);
    const QString title = or_text(chart.title, QStringLiteral("Chart"));
    if (gaps.empty()) {
        toast_success(QStringLiteral("Chart applied"), quoted(title) + QStringLiteral(" - everything came through."));
        return;
    }
    show_chart_report(chart.title, gaps, applied.report.summary(), report_actions, wb_);
}

} // namespace qv
