/*
 * Carries a lyric sync of the loaded song from the request to the saved result, and answers the
 * Lyrics Studio by forwarding its calls to the workbench. A sync is a chain in which an empty
 * answer ends the run: vocal files, title and artist, credit plan, confirmation, then a worker
 * thread shown as a cancellable task. The worker reports back through the progress, finished and
 * error slots. Those slots share running_, the worker pointer and the task id, which a cancel
 * resets so that late reports change nothing.
 */
#include "gui/workbench/workbench_lyric_sync.h"

#include "core/app/secrets.h"
#include "core/app/task_manager.h"
#include "core/library/library_repair.h"
#include "core/naming/track_sanitizer.h"
#include "core/net/llm_client.h"
#include "core/ossicsync/vocal_tracks.h"
#include "core/util/json.h"
#include "gui/dialogs/credits_dialogs.h"
#include "gui/lyrics_studio/lyrics_studio.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/lyric_sync_dialogs.h"
#include "gui/workbench/workbench_lyrics.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/thread_keeper.h"
#include "gui/workers/worker_drain.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>

#include <algorithm>
#include <tuple>

namespace qv {

Q_LOGGING_CATEGORY(lcLyricSync, "quivolt.workbench.lyricsync")

namespace {

// Read from the settings at each call, so the finished slot sees the choice that the confirmation
// dialog stored at the start of the run. Without a stored value it is on.
bool auto_section_markers() { return QSettings().value(QStringLiteral("auto_section_markers"), true).toBool(); }

} // namespace

WorkbenchLyricSync::WorkbenchLyricSync(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {}

// ------------------------------------------------------------------- host --

SongModel *WorkbenchLyricSync::current_song() { return wb_.current_song ? &*wb_.current_song : nullptr; }
// The token changes with the song; start_worker notes it and the finished slot compares it, which
// is how a result for another song is recognised.
quint64 WorkbenchLyricSync::song_generation() const { return wb_.song_token(); }
quint64 WorkbenchLyricSync::display_epoch() const { return wb_.display_epoch(); }
Result<double> WorkbenchLyricSync::get_playhead_ms() { return wb_.canvas->get_playhead_ms(); }
bool WorkbenchLyricSync::is_playing() const { return wb_.is_playing; }
void WorkbenchLyricSync::toggle_playback() { wb_.toggle_playback(); }
// Times before zero are raised to 0, so -250 seeks to the start.
void WorkbenchLyricSync::seek_to(qint64 display_ms) { wb_.seek_to(std::max<qint64>(0, display_ms)); }
Result<double> WorkbenchLyricSync::_user_to_display_ms(double user_ms) {
    return double(wb_._user_to_display_ms(user_ms));
}
double WorkbenchLyricSync::calculated_negative_padding() const { return wb_.calculated_negative_padding; }
void WorkbenchLyricSync::save_project_only(SaveDone done) { wb_.save_project_only(std::move(done)); }
std::pair<bool, QString> WorkbenchLyricSync::lyric_sync_availability() { return qv::lyric_sync_availability(); }
QWidget *WorkbenchLyricSync::host_widget() { return &wb_; }

// Turns the sections into the JSON records the marker code takes and returns how many markers were
// really placed, which can be fewer than the sections given. The finished slot uses that number
// for its message and to decide on a save.
int WorkbenchLyricSync::apply_section_markers(const std::vector<LyricSection> &sections, const QString &description) {
    std::vector<ojson> records;
    for (const LyricSection &s : sections)
        records.push_back(ojson{{"name", s.name.toStdString()}, {"timestamp_ms", s.timestamp_ms}});
    return wb_.marker_edits->apply_section_markers(records, description);
}

// ----------------------------------------------------------------- studio --

void WorkbenchLyricSync::_open_lyrics_studio() {
    if (!wb_.current_song) {
        toast_warning(QStringLiteral("No song loaded"), QStringLiteral("Load a song to work on its lyrics."));
        return;
    }
    // The window is built on the first request and reused afterwards. A reused one may still show
    // an earlier song or earlier lyrics, hence the reload before it is shown.
    if (!_lyrics_studio) _lyrics_studio = new LyricsStudio(*this, &wb_, wb_.timer_scheduler());
    else _lyrics_studio->reload_from_song();
    _lyrics_studio->show();
    _lyrics_studio->raise();
    _lyrics_studio->activateWindow();
}

void WorkbenchLyricSync::_update_sync_lyrics_visibility() {
    // Does nothing until the Studio has been opened once; the QPointer also turns null if the
    // window is destroyed.
    if (_lyrics_studio) _lyrics_studio->refresh_sync_availability();
}

void WorkbenchLyricSync::shutdown() {
    if (_lyrics_studio) _lyrics_studio->close();
}

// ------------------------------------------------------------------- sync --

std::vector<TrackModel> WorkbenchLyricSync::_show_vocal_track_picker(const std::vector<TrackModel> &candidates,
                                                                     const std::vector<TrackModel> &preselected) {
    VocalTrackPickerDialog dialog(candidates, preselected, &wb_);
    // A cancelled dialog and an accepted one without a choice both come back as an empty list,
    // which ends the run without a further message.
    if (run_dialog(dialog) != QDialog::Accepted) return {};
    return dialog.chosen();
}

// Asks the user only when detection leaves a doubt: exactly one detected track is taken as it is,
// several are offered as a preselection among all candidates, and none opens the picker with
// nothing ticked. The song must be loaded, as it is dereferenced without a check.
std::vector<TrackModel> WorkbenchLyricSync::_choose_vocal_tracks() {
    const std::vector<TrackModel> &tracks = wb_.current_song->tracks;
    const std::vector<TrackModel> detected = find_vocal_tracks(tracks);
    const std::vector<TrackModel> candidates = find_all_vocal_candidates(tracks);
    std::vector<TrackModel> chosen;
    if (detected.empty()) {
        // With no candidate there is nothing to pick from, so a message replaces an empty picker.
        if (candidates.empty()) {
            warning_box(&wb_, QStringLiteral("No Vocal Track"),
                        QStringLiteral("Could not find a lead vocal track. Please ensure you have a track with role "
                                       "'Vocals' or a filename containing 'vocal' or 'vox'."));
            return {};
        }
        chosen = _show_vocal_track_picker(candidates, {});
    } else if (detected.size() > 1) {
        chosen = _show_vocal_track_picker(candidates, detected);
    } else {
        chosen = detected;
    }
    if (chosen.empty()) return {};
    // Files that vanished are dropped one by one: with two chosen tracks and one missing file the
    // run goes on with the other. The box below appears when none is left, and the empty list then
    // stops the run.
    std::vector<TrackModel> present;
    for (const TrackModel &t : chosen) {
        if (!t.filepath.isEmpty() && QFileInfo::exists(t.filepath)) present.push_back(t);
        else qCWarning(lcLyricSync, "Vocal track file not found, skipped: %s", qUtf8Printable(t.filepath));
    }
    if (present.empty())
        warning_box(&wb_, QStringLiteral("File Not Found"), QStringLiteral("Vocal track file(s) not found."));
    return present;
}

// Collects the names from the most specific source to the least: the metadata file's sanitised
// search names, its plain title and artist, the song model, and last a split of a combined title.
// Names the file had not sanitised then pass through the sanitizer. A missing title ends the run;
// a missing artist is put to the user.
std::optional<std::pair<QString, QString>> WorkbenchLyricSync::_lookup_title_and_artist() {
    SongModel &song = *wb_.current_song;
    QString title;
    QString artist;
    bool sanitised_in_file = false;
    if (song.staging_dir) {
        QString error;
        if (const std::optional<ojson> meta = read_metadata(*song.staging_dir, &error)) {
            title = json_str(*meta, "title");
            artist = json_str(*meta, "artist");
            const auto info = meta->find("sanitized_info");
            if (info != meta->end() && info->is_object()) {
                // Marks the names as already sanitised, which skips the sanitizer below. A search
                // name that is present replaces the plain one even when it is empty; the song
                // model then fills the gap.
                sanitised_in_file = true;
                if (info->contains("title_search")) title = json_str(*info, "title_search");
                if (info->contains("artist_search")) artist = json_str(*info, "artist_search");
            }
        } else if (!error.isEmpty()) {
            qCWarning(lcLyricSync, "Could not read %s: %s",
                      qUtf8Printable(QDir(*song.staging_dir).filePath(QString::fromLatin1(SONG_METADATA_FILENAME))),
                      qUtf8Printable(error));
        }
    }
    if (title.isEmpty()) title = song.title_search();
    if (artist.isEmpty()) artist = song.artist_search();
    // The split is tried last, because a title containing " - " must stay whole once an artist is
    // known.
    if (artist.isEmpty()) std::tie(title, artist) = lookup_title_artist(title, artist);
    if (!sanitised_in_file && (!title.isEmpty() || !artist.isEmpty())) {
        const QString key = active_api_key();
        const QString model = active_model();
        const TrackSanitizer sanitizer(key, model.isEmpty() ? QString::fromLatin1(TrackSanitizer::DEFAULT_MODEL) : model);
        // The language model takes part only with both the setting on and a key present; otherwise
        // the sanitizer is told to do without it.
        const bool use_llm =
            QSettings().value(QStringLiteral("enable_llm_sanitization"), false).toBool() && !key.isEmpty();
        const SanitizedTrackInfo info = sanitizer.sanitize(title, artist, use_llm);
        title = info.title_search;
        artist = info.artist_search;
        // Kept on the song because start_worker copies it into the request. It stays there even if
        // the user declines a later question.
        song.sanitized_info = info.to_dict();
    }
    if (title.isEmpty()) {
        warning_box(&wb_, QStringLiteral("Missing Song Title"),
                    QStringLiteral("Could not determine song title. Please ensure the project has a title set."));
        return std::nullopt;
    }
    if (artist.isEmpty() &&
        !confirm(&wb_, QStringLiteral("Missing Artist"),
                 QStringLiteral("No artist name found. Lyric search may be less accurate.\n\n"
                                "Tip: Name your stems folder 'Artist - Title' or set artist in metadata.\n\n"
                                "Continue anyway?")))
        return std::nullopt;
    return std::make_pair(title, artist);
}

// The marker choice is stored only on acceptance, so a cancelled dialog leaves the setting as it
// was. The finished slot reads it from the settings, not from this dialog.
bool WorkbenchLyricSync::_confirm_lyric_sync(const QString &title, const QString &artist, const JobPlan &plan) {
    LyricSyncConfirmDialog dialog(title, artist, plan, auto_section_markers(), &wb_);
    if (run_dialog(dialog) != QDialog::Accepted) return false;
    QSettings().setValue(QStringLiteral("auto_section_markers"), dialog.add_markers());
    return true;
}

// Runs the questions in order and starts the worker last, so leaving at an earlier step creates no
// task and no thread. Credits are checked before the confirmation, which shows the same plan.
void WorkbenchLyricSync::_sync_lyrics() {
    if (running_) {
        // The running worker is kept: its thread must end before it goes.
        toast_info(QStringLiteral("Already syncing lyrics"), QStringLiteral("Wait for the current sync to finish."));
        return;
    }
    if (!wb_.current_song || wb_.current_song->tracks.empty()) {
        warning_box(&wb_, QStringLiteral("No Song"), QStringLiteral("Please load a song first."));
        return;
    }
    const std::vector<TrackModel> vocals = _choose_vocal_tracks();
    if (vocals.empty()) return;
    const std::optional<std::pair<QString, QString>> names = _lookup_title_and_artist();
    if (!names) return;
    const auto &[title, artist] = *names;

    // The longest track stands for the length of the song; start offsets are not counted. The
    // division drops the rest, so 185900 ms become 185 s for both the credit estimate and the
    // request.
    qint64 longest_ms = 0;
    for (const TrackModel &t : wb_.current_song->tracks) longest_ms = std::max<qint64>(longest_ms, t.duration_ms);
    const int duration_s = int(longest_ms / 1000);

    const JobPlan plan = plan_credits_job(QStringLiteral("Auto-syncing these lyrics"),
                                          estimate_stt_credits(double(duration_s)) + estimate_chat_credits(3000, 1500));
    if (plan.blocked()) {
        show_blocked(&wb_, plan);
        return;
    }
    if (!_confirm_lyric_sync(title, artist, plan)) return;
    start_worker(vocals, title, artist, duration_s);
}

// Frees the previous worker. The pointer is emptied first, and the wait comes before deleteLater
// because a QThread must not be destroyed while its thread still runs.
void WorkbenchLyricSync::drop_last_worker() {
    if (LyricSyncWorker *last = std::exchange(_lyric_sync_worker, nullptr)) {
        last->wait();  // it has sent its one end signal: only the thread's end is left
        last->deleteLater();
    }
}

void WorkbenchLyricSync::start_worker(const std::vector<TrackModel> &vocals, const QString &title,
                                      const QString &artist, int duration_s) {
    TaskOptions options;
    options.subtitle = artist.isEmpty() ? title : artist + QStringLiteral(" - ") + title;
    options.cancellable = true;
    // The task manager keeps this callback and may outlive the object, so it holds a QPointer and
    // checks it rather than a bare this.
    QPointer<WorkbenchLyricSync> self(this);
    options.cancel_callback = [self] {
        if (self) self->_cancel_lyric_sync();
    };
    TaskManager &tasks = get_task_manager();
    _lyric_sync_task_id = tasks.create_task(TaskType::LyricSync, QStringLiteral("Syncing lyrics"), options)->id;
    tasks.start_task(_lyric_sync_task_id);

    LyricSyncRequest request;
    QStringList paths;
    for (const TrackModel &t : vocals) paths << t.filepath;
    request.vocal_track_paths = paths;
    // Needs at least one vocal track, since front() on an empty list is undefined; _sync_lyrics
    // returns before this on an empty choice.
    request.vocal_track_path = paths.front();
    request.song_title = title;
    request.artist_name = artist;
    request.duration_seconds = duration_s;
    request.elevenlabs_key = elevenlabs_worker_key();
    request.openrouter_key = active_api_key();
    // Without a chosen model the request keeps its own default.
    if (const QString model = active_model(); !model.isEmpty()) request.openrouter_model = model;
    request.use_genius = QSettings().value(QStringLiteral("enable_genius"), false).toBool();
    if (request.use_genius) request.genius_key = get_secret(QStringLiteral("genius_key"));
    request.sanitized_info = wb_.current_song->sanitized_info;

    // Has to come before the pointer is overwritten, or the finished worker of the last run would
    // no longer be reachable here for its wait and deletion.
    drop_last_worker();
    auto *worker = new LyricSyncWorker(request, this);
    if (pipeline) worker->set_pipeline(pipeline);
    _lyric_sync_worker = worker;
    // The state is set before the thread starts, so that the first report already finds a running
    // sync, its worker and the song token it belongs to.
    running_ = true;
    run_token_ = wb_.song_token();
    connect(worker, &LyricSyncWorker::progress_updated, this, &WorkbenchLyricSync::_on_lyric_sync_progress);
    connect(worker, &LyricSyncWorker::finished_signal, this, &WorkbenchLyricSync::_on_lyric_sync_finished);
    connect(worker, &LyricSyncWorker::error_signal, this, &WorkbenchLyricSync::_on_lyric_sync_error);
    worker->start();
}

void WorkbenchLyricSync::_on_lyric_sync_progress(int step, int total, const QString &step_name,
                                                 const QString &status) {
    // Reports from a worker that is no longer the current one are ignored. sender() is null on a
    // direct call, which is let through.
    if (sender() && sender() != _lyric_sync_worker) return;
    if (_lyric_sync_task_id.isEmpty()) return;
    // Step 2 of 5 gives 0.4. A total of 0 gives no fraction, which also avoids the division by
    // zero.
    const std::optional<double> fraction = total > 0 ? std::optional<double>(double(step) / total) : std::nullopt;
    get_task_manager().update_progress(_lyric_sync_task_id, fraction, step_name + QStringLiteral(": ") + status, step,
                                       total);
}

void WorkbenchLyricSync::_on_lyric_sync_finished(const SyncedLyrics &lyrics, const std::vector<LyricSection> &sections) {
    // A queued report of a cancelled worker may still arrive: it places nothing.
    if (!running_ || (sender() && sender() != _lyric_sync_worker)) return;
    running_ = false;
    TaskManager &tasks = get_task_manager();
    // The id is taken out of the member before the task is ended, so a later progress report or
    // cancel finds no task to act on. If the manager no longer knows the task, a toast carries a
    // failure instead.
    const QString task_id = std::exchange(_lyric_sync_task_id, QString());
    const bool task_known = !task_id.isEmpty() && tasks.get_task(task_id);
    if (lyrics.lines.empty()) {
        if (task_known) tasks.fail_task(task_id, QStringLiteral("No lyrics could be synchronized"));
        else toast_error(QStringLiteral("Lyric sync"), QStringLiteral("No lyrics could be synchronized."));
        return;
    }
    // The task ends as completed before the song is compared, so a run whose song has been
    // replaced does not stay open in the task list.
    if (task_known) tasks.complete_task(task_id);
    // The song the run was for is gone (emptied, or another song loaded).
    if (!wb_.current_song || run_token_ != wb_.song_token()) return;

    wb_.current_song->synced_lyrics = lyrics;
    int added = 0;
    if (auto_section_markers() && !sections.empty())
        added = apply_section_markers(sections, QStringLiteral("Sync lyrics"));
    // Zero means the setting is off, there were no sections, or none could be placed; the new
    // lyrics then need this save of their own.
    if (added == 0) wb_.save_project_only();
    // A hidden Studio is left alone, as _open_lyrics_studio reloads it on its next opening.
    if (_lyrics_studio && _lyrics_studio->isVisible()) _lyrics_studio->reload_from_song();

    QString message = QStringLiteral("Successfully synced %1 lyric lines.").arg(lyrics.lines.size());
    if (added > 0) message += QStringLiteral("\nAdded %1 section markers.").arg(added);
    _show_sync_result_dialog(message);
}

void WorkbenchLyricSync::_on_lyric_sync_error(const QString &message) {
    if (!running_ || (sender() && sender() != _lyric_sync_worker)) return;
    running_ = false;
    TaskManager &tasks = get_task_manager();
    const QString task_id = std::exchange(_lyric_sync_task_id, QString());
    if (!task_id.isEmpty() && tasks.get_task(task_id)) tasks.fail_task(task_id, message);
    else toast_error(QStringLiteral("Lyric sync failed"), message);
}

// Emptying the worker pointer first makes the sender check in the slots reject whatever the worker
// had already queued. The task id is likewise emptied before cancel_task, so if that call leads
// back here, the second pass finds neither worker nor id.
void WorkbenchLyricSync::_cancel_lyric_sync() {
    if (LyricSyncWorker *worker = std::exchange(_lyric_sync_worker, nullptr)) {
        // The drain rule: asked to cancel, cut off, a short wait; one still
        // running is kept until its thread ends, never terminated.
        release_threads({worker}, CANCEL_WAIT_MS);
        // A worker that outlasted the short wait belongs to the keeper; deleting it here would
        // destroy a running thread.
        if (!is_kept(worker)) worker->deleteLater();
    }
    running_ = false;
    // Called other than through the task: the task ends as cancelled too.
    if (const QString task_id = std::exchange(_lyric_sync_task_id, QString()); !task_id.isEmpty())
        get_task_manager().cancel_task(task_id);
}

void WorkbenchLyricSync::_show_sync_result_dialog(const QString &message) {
    std::optional<TranscriptionResult> transcription;
    std::optional<LRCLIBResult> lrclib;
    std::optional<GeniusResult> genius;
    // The finished worker is still held for this: its sources are copied out here. Without a
    // worker the dialog gets the message and three empty results.
    if (_lyric_sync_worker) {
        transcription = _lyric_sync_worker->transcription_result();
        lrclib = _lyric_sync_worker->lrclib_result();
        genius = _lyric_sync_worker->genius_result();
    }
    LyricSyncResultDialog dialog(message, transcription, lrclib, genius, wb_.timer_scheduler(), &wb_);
    run_dialog(dialog);
}

} // namespace qv
