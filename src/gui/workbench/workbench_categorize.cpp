/*
 * Runs one categorisation at a time and carries its answer into the song. The start slot checks
 * the song, asks for the spend, opens a task and starts a worker holding the file names and the
 * song's token; the worker's signals come back to the progress and finish slots. The finish slot
 * releases the worker first, then fails the task, drops the answer or applies the roles. Worker
 * pointer and task id are the shared state, and both are cleared before any outcome is handled.
 */
#include "gui/workbench/workbench_categorize.h"

#include "core/app/task_manager.h"
#include "core/model/track_role.h"
#include "core/net/credits.h"
#include "core/net/llm_client.h"
#include "gui/dialogs/credits_dialogs.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_widget.h"

#include <QPushButton>
#include <QSettings>

#include <utility>

namespace qv {

WorkbenchCategorize::WorkbenchCategorize(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {}

void WorkbenchCategorize::_update_auto_categorize_visibility() {
    if (!wb_.action_bar || !wb_.action_bar->btn_auto_categorize) return;
    const bool on = QSettings().value(QStringLiteral("enable_llm_categorization"), false).toBool();
    // Both conditions are read afresh at each call, so this has to be called again after the
    // setting or the key changes. A setting never stored counts as off.
    wb_.action_bar->btn_auto_categorize->setVisible(on && !active_api_key().isEmpty());
}

void WorkbenchCategorize::_auto_categorize_tracks() {
    if (!wb_.current_song || wb_.current_song->tracks.empty()) {
        toast_warning(QStringLiteral("No tracks to categorize"), QStringLiteral("Load some tracks first."));
        return;
    }
    if (_categorize_worker) {
        // The running worker is kept: its thread must end before it goes.
        toast_info(QStringLiteral("Already categorizing"), QStringLiteral("Wait for the current run to finish."));
        return;
    }
    const int n = int(wb_.current_song->tracks.size());
    // The estimate grows in step with the track count: 10 tracks pass 150 and 80. Declining leaves
    // before any task or worker exists, so nothing has to be undone.
    if (!confirm_spend(&wb_, QStringLiteral("Auto-categorising %1 tracks").arg(n),
                       estimate_chat_credits(qint64(n) * 15, qint64(n) * 8),
                       QStringLiteral("Auto-categorise tracks"), QStringLiteral("Categorise %1 tracks with AI?").arg(n),
                       llm_on_credits_meter()))
        return;
    const QString key = active_api_key();
    if (key.isEmpty()) {
        toast_warning(QStringLiteral("No AI provider key"),
                      QStringLiteral("Set your API key in Settings → AI to auto-categorize."));
        return;
    }
    TaskOptions options;
    options.subtitle = QStringLiteral("%1 tracks").arg(n);
    // Nothing in this class can stop a worker once it runs, so the task offers no cancelling.
    options.cancellable = false;
    TaskManager &tasks = get_task_manager();
    _categorize_task_id = tasks.create_task(TaskType::LlmCategorize, QStringLiteral("Categorizing tracks"), options)->id;
    tasks.start_task(_categorize_task_id);

    QStringList names;
    // File names are the only link between the tracks and the answer. apply_roles looks roles up
    // by the same name, so tracks that share one are looked up with the same key.
    for (const TrackModel &t : wb_.current_song->tracks) names << t.filename;
    // The song's token travels with the worker, so the finish slot can tell whether the song the
    // run was for is still the one loaded.
    auto *worker = new LLMCategorizationWorker(key, active_model(), names, wb_.song_token(), this);
    if (categorize) worker->set_categorize(categorize);
    _categorize_worker = worker;
    connect(worker, &LLMCategorizationWorker::progress_updated, this, &WorkbenchCategorize::_on_categorize_progress);
    connect(worker, &LLMCategorizationWorker::finished, this, &WorkbenchCategorize::_on_categorize_finished);
    worker->start();
}

void WorkbenchCategorize::_on_categorize_progress(const QString &text) {
    if (!_categorize_task_id.isEmpty())
        get_task_manager().update_progress(_categorize_task_id, std::nullopt, text);
}

void WorkbenchCategorize::release_worker() {
    // The pointer is cleared first, so running() is false from here on. A QThread must not be
    // destroyed while its thread runs, hence the wait, and deleteLater is used because this is
    // reached from a slot of the worker's own signal.
    if (LLMCategorizationWorker *done = std::exchange(_categorize_worker, nullptr)) {
        done->wait();  // it emitted its one result: only the thread's end is left
        done->deleteLater();
    }
}

void WorkbenchCategorize::_on_categorize_finished(const std::vector<TrackCategorization> &results,
                                                  const QString &error) {
    // The token has to be read before release_worker clears the pointer.
    const quint64 token = _categorize_worker ? _categorize_worker->token() : 0;
    release_worker();
    TaskManager &tasks = get_task_manager();
    // Taking the id out means a progress text that still arrives finds no task and is ignored.
    // When the task manager does not know the id, the outcome is told by toast instead.
    const QString task_id = std::exchange(_categorize_task_id, QString());
    const bool task_known = !task_id.isEmpty() && tasks.get_task(task_id);
    if (!error.isEmpty() || results.empty()) {
        const QString text = !error.isEmpty() ? error : QStringLiteral("No results received from the AI");
        if (task_known) tasks.fail_task(task_id, text);
        else toast_error(QStringLiteral("Categorization failed"), error.isEmpty() ? text + '.' : text);
        return;
    }
    // Another song (or none) is loaded now: its tracks may share file names
    // with the song the run was for, so nothing is applied.
    if (!wb_.current_song || token != wb_.song_token()) {
        if (task_known) tasks.complete_task(task_id);
        return;
    }
    // The old roles must be captured before apply_roles overwrites them, as they are what undo
    // brings back.
    const TrackPropsSnapshot before = wb_._capture_track_props_snapshot();
    const int changes_made = apply_roles(results);
    wb_.canvas->update_scene();
    wb_.save_project_only();
    if (changes_made > 0)
        wb_._push_track_props_command(QStringLiteral("Auto-categorize %1 track(s)").arg(changes_made), before);
    const QString summary = changes_made > 0 ? QStringLiteral("%1 track(s) updated").arg(changes_made)
                                             : QStringLiteral("all tracks already correct");
    if (task_known) {
        // The summary is set before the task completes, so the finished entry carries it.
        if (auto task = tasks.get_task(task_id)) task->subtitle = summary;
        tasks.complete_task(task_id);
    } else {
        toast_success(QStringLiteral("Categorization complete"), summary);
    }
}

// Needs a loaded song. A role is held in the model, in the canvas lane and in the warp controls,
// and the three are changed together here. A track with no answer, an unknown role or the role it
// already has is skipped and not counted.
int WorkbenchCategorize::apply_roles(const std::vector<TrackCategorization> &results) {
    WarpControls *warp = wb_.warp_controls();
    int changed = 0;
    for (TrackModel &t : wb_.current_song->tracks) {
        const std::optional<QString> text = get_role_for_filename(results, t.filename);
        if (!text) continue;
        // Only the exact display names count; anything else is ignored.
        const std::optional<TrackRole> role = VALID_ROLES.contains(*text) ? role_from_value(*text) : std::nullopt;
        if (!role || *role == t.role) continue;
        t.role = *role;
        for (auto &lane : wb_.canvas->state()._tracks)
            if (lane->track_id == t.id) lane->role = role_value(*role);
        if (warp) warp->set_track_role(t.id, t.role);
        ++changed;
    }
    return changed;
}

} // namespace qv
