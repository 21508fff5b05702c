// Stem import, the track loader's hand-over and finalisation, and emptying
// the workbench.
#include "gui/workbench/workbench_loading.h"
#include "gui/workbench/workbench_tempo_norm.h"
#include "gui/workbench/workbench_import.h"
#include "gui/workbench/workbench_save.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_mixing.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/marker_toolbar.h"

#include "core/util/background_release.h"
#include "core/app/task_manager.h"
#include "core/audio/segment_floats.h"
#include "core/export/audio_processor.h"
#include "core/library/song_folder_marker.h"
#include "core/store/project_manager.h"
#include "core/store/stem_ingest.h"
#include "core/store/state_manager.h"
#include "core/store/undo_manager.h"
#include "core/util/json.h"
#include "gui/dialogs/credits_dialogs.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_kit.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/song_details_section.h"
#include "gui/workers/thread_keeper.h"
#include "gui/workers/track_load_worker.h"
#include "gui/workers/worker_drain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSpinBox>
#include <QLabel>
#include <QPointer>
#include <QThreadPool>
#include <QLoggingCategory>
#include <QSettings>

#include <cmath>
#include <memory>

namespace qv {

// Turns stem files or a stored project's track entries into a playing song, and empties the
// workbench between songs. An import prepares a song and its folder, then a background loader
// sends decoded stems back through queued signals, one per event loop turn. Each stem goes into
// the engine, the song model, the audio cache and the canvas; the load is finalised once the
// loader's count is known and that many stems have arrived. Loads are told apart by the song
// token, so slots drop signals that carry an older one. The loading mode must be set before the
// loader starts, because finalisation branches on it.
Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

namespace {

// Copies a file with its modification time.
bool copy_with_times(const QString &from, const QString &to, QString *error) {
    // QFile::copy refuses to overwrite, so an older copy has to go first. If the copy then fails,
    // the target is left missing rather than stale.
    QFile::remove(to);
    QFile src(from);
    if (!src.copy(to)) {
        *error = src.errorString();
        return false;
    }
    // A fresh copy would carry the current time, so the source's is set afterwards. Failing to
    // open the copy for this is not an error: the content is there and the result is still true.
    QFile dst(to);
    if (dst.open(QIODevice::ReadWrite)) {
        dst.setFileTime(QFileInfo(from).lastModified(), QFileDevice::FileModificationTime);
        dst.close();
    }
    return true;
}

using workbench_kit::json_text;

// Runs a slot's body; nothing it throws leaves the slot.
template <typename F>
void slot_guard(const char *slot, F &&body) {
    // Qt does not support exceptions passing out of a slot through its event loop, so they end
    // here in the log. What the caller does after the guard still runs, such as telling the loader
    // that a stem was taken.
    try {
        body();
    } catch (const std::exception &e) {
        qCCritical(lcWorkbench, "%s failed: %s", slot, e.what());
    } catch (...) {
        qCCritical(lcWorkbench, "%s failed", slot);
    }
}

} // namespace

QStringList WorkbenchWidget::_simplify_filenames(const QStringList &paths) { return simplify_filenames(paths); }

// Callbacks that captured the earlier value compare it with the current one and give up, which is
// how a replaced or cleared load is silenced without waiting for its thread.
void WorkbenchWidget::bump_song_token() { song_token_->fetch_add(1); }

void WorkbenchWidget::_open_buy_credits() { open_buy_credits(); }

WorkbenchLoading::WorkbenchLoading(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    setObjectName(QStringLiteral("loading"));
}

// ------------------------------------------------------------------ ingest --

QString WorkbenchLoading::_stems_dialog_folder() const {
    // Never the working directory (the program's own folder when started
    // from a checkout): the last folder stems came from, else the music folder.
    if (!_last_stems_folder.isEmpty() && QFileInfo(_last_stems_folder).isDir()) return _last_stems_folder;
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
    return QDir::homePath();
}

namespace {

// An ingest's outcome, told once: false unless it was told the loading began.
class IngestOutcomeOnce {
public:
    // Held through a shared pointer by ingest_files and its callbacks. An early return needs no
    // report of its own: when the last holder lets go, the destructor reports false. An empty
    // function is allowed and reports nothing.
    explicit IngestOutcomeOnce(WorkbenchLoading::IngestOutcome fn) : fn_(std::move(fn)) {}
    // A copy would hold the function too and report a second time.
    IngestOutcomeOnce(const IngestOutcomeOnce &) = delete;
    IngestOutcomeOnce &operator=(const IngestOutcomeOnce &) = delete;
    ~IngestOutcomeOnce() {
        if (fn_) fn_(false);
    }
    void loading() {
        // The function is taken out before it is called, so the destructor finds it empty and does
        // not add a false after the true.
        if (fn_) std::exchange(fn_, nullptr)(true);
    }

private:
    WorkbenchLoading::IngestOutcome fn_;
};

} // namespace

// Runs in two passes for a normal import. The first looks for matching library projects and
// returns; its callback sets _library_match_offered and calls this again with the same files. The
// second pass reads the metadata, makes the folder, replaces the song and starts the loader. The
// flag is taken and reset at the top, so it holds for one call, even one that returns early.
void WorkbenchLoading::ingest_files(QStringList files, const QString &title_hint, IngestOutcome outcome) {
    const auto told = std::make_shared<IngestOutcomeOnce>(std::move(outcome));
    // An open that already offered the library's projects asks no second time.
    const bool library_offered = std::exchange(_library_match_offered, false);
    if (wb_._shut_down) return;
    if (files.isEmpty()) {
        files = choose_open_files(&wb_, QStringLiteral("Select Audio Stems"), _stems_dialog_folder(),
                                  QString::fromLatin1(WorkbenchWidget::AUDIO_FILE_FILTER));
        if (files.isEmpty()) return;
        _last_stems_folder = QFileInfo(files.front()).absolutePath();
        // Only a pick made in this dialog is passed on to the single-song import. One file handed
        // in by a caller is imported as a single stem.
        if (files.size() == 1) {
            wb_.separate_song(files.front());
            return;
        }
    }
    const QString root = QSettings().value(QStringLiteral("project_root")).toString().trimmed();
    if (root.isEmpty()) {
        error_dialog(&wb_, QStringLiteral("Error"), QStringLiteral("Set Project Root in Settings first."));
        return;
    }
    // The first file's folder stands for the whole set: the default title, metadata.json,
    // precompute.json and the song marker come from it. Picking "Song A/drums.wav" without a title
    // hint gives the default title "Song A".
    const QString source_folder = QFileInfo(files.front()).absolutePath();
    const QString default_title = !title_hint.isEmpty() ? title_hint : QFileInfo(source_folder).fileName();

    if (!library_offered) {
        // The lookup answers through a callback, so the loader object is held weakly and the
        // files, title and outcome are captured by value.
        QPointer<WorkbenchLoading> self(this);
        _look_up_library_projects(source_folder, [self, files, title_hint, source_folder, told](std::vector<SongEntry> matches) {
            if (!self) return;
            if (!matches.empty()) {
                // Three answers are possible: "cancel" ends the import, a folder opens that
                // project instead, and no value falls through to the import. In the first two, the
                // outcome is reported as false once its last holder is gone.
                const std::optional<QString> chosen = self->_prompt_project_choice(matches, source_folder);
                if (chosen && *chosen == QLatin1String("cancel")) return;
                if (chosen) {
                    self->load_project(*chosen);
                    return;
                }
            }
            self->_library_match_offered = true;
            // The second pass gets an outcome of its own that forwards only success. On false it
            // does nothing, since the outer holder reports false itself when released; forwarding
            // both would need a second guard against telling twice.
            self->ingest_files(files, title_hint, [told](bool loading) {
                if (loading) told->loading();
            });
        });
        return;
    }

    std::optional<ojson> metadata;
    const QString metadata_path = QDir(source_folder).filePath(QStringLiteral("metadata.json"));
    if (QFileInfo::exists(metadata_path)) {
        QString error;
        metadata = read_json_file(metadata_path, &error);
        // Valid JSON that is not an object is dropped as well, because the lookups below need
        // members. The import goes on with the marker's title or the default one.
        if (!metadata || !metadata->is_object()) {
            qCWarning(lcWorkbench, "Error loading source metadata: %s", qUtf8Printable(error));
            metadata.reset();
        }
    }
    QString marker_title, marker_artist;
    // The marker is read only when the caller gave no title, and its artist is taken only along
    // with a title that is not blank. Metadata, where present, still wins over it below.
    if (title_hint.isEmpty()) {
        if (const std::optional<ojson> marker = read_marker(source_folder); marker && marker->is_object()) {
            const QString t = json_text(*marker, "title").trimmed();
            if (!t.isEmpty()) {
                marker_title = t;
                marker_artist = json_text(*marker, "artist").trimmed();
            }
        }
    }

    // Asked before the open song is touched: when this returns false, no folder has been made and
    // the old song stays as it was.
    if (!wb_._settle_unsaved_song()) return;
    wb_.stop_playback();

    SongModel song(default_title);
    if (metadata) {
        const QString meta_title = json_text(*metadata, "title");
        const QString meta_artist = json_text(*metadata, "artist");
        const auto si = metadata->find("sanitized_info");
        if (si != metadata->end() && si->is_object()) {
            const QString td = json_text(*si, "title_display");
            const QString ad = json_text(*si, "artist_display");
            // The presence of the key decides, not its text, so a title_display that is there but
            // empty or null is used as an empty title. Only a missing key falls back to the
            // top-level title and then to the default.
            song.title = si->contains("title_display") ? td : (meta_title.isEmpty() ? default_title : meta_title);
            song.artist = si->contains("artist_display") ? ad : meta_artist;
            song.sanitized_info = *si;
        } else {
            song.title = meta_title.isEmpty() ? default_title : meta_title;
            song.artist = meta_artist;
        }
        // json_text turns numbers into text, so 128 and "128" are both accepted. The value is cut
        // to a whole number, so 127.9 becomes 127. Text that is no number, zero, negatives and
        // 10000 or more are ignored, and the song keeps the tempo it was constructed with.
        const QString bpm_text = json_text(*metadata, "bpm").trimmed();
        bool ok = false;
        const double bpm = bpm_text.toDouble(&ok);
        if (!bpm_text.isEmpty() && ok && std::isfinite(bpm) && bpm > 0 && bpm < 10000) song.bpm = int(bpm);
    } else if (!marker_title.isEmpty()) {
        song.title = marker_title;
        song.artist = marker_artist;
    }

    QString error;
    const ProjectManager pm(root);
    bool made = false;
    const std::optional<QString> folder = pm.create_song_staging(song, &error, &made);
    if (!folder) {
        error_dialog(&wb_, QStringLiteral("Error"), QStringLiteral("Failed to create song folder: ") + error);
        return;
    }
    // _update_transport_info later reads the title and artist from this copy in the song's folder.
    // A failed copy is logged and does not stop the import, as the song model already holds the
    // names.
    if (metadata && !copy_with_times(metadata_path, QDir(*folder).filePath(QStringLiteral("metadata.json")), &error))
        qCWarning(lcWorkbench, "Error copying metadata to staging: %s", qUtf8Printable(error));
    // Only copied here. _apply_precomputed_data reads it from the song's folder once the stems are
    // in, because its roles are matched to loaded tracks.
    const QString precompute = QDir(source_folder).filePath(QStringLiteral("precompute.json"));
    if (QFileInfo::exists(precompute)) {
        if (copy_with_times(precompute, QDir(*folder).filePath(QStringLiteral("precompute.json")), &error))
            qCInfo(lcWorkbench, "[Precompute] Copied precompute.json to staging");
        else
            qCWarning(lcWorkbench, "Error copying precompute data to staging: %s", qUtf8Printable(error));
    }

    wb_._flush_pending_autosave();  // the old song's, before the new one is bound
    // Must come before the current song and the loading mode are replaced: it reads the old song's
    // folder from the one, and the other tells it whether a load is still running.
    _remember_return_point();
    _ingest_folder_made = *folder;
    wb_._song_folder_made = made ? folder : std::nullopt;
    // The song is moved from here on, so later lines go through wb_.current_song.
    wb_.current_song = std::move(song);
    wb_.marker_bar->spin_pc->setValue(wb_.current_song->midi_pc + 1);  // agrees with the model: records no edit
    wb_.song_details_section->set_details(wb_.current_song->st4_details);
    wb_._ingest_source_folder = source_folder;
    // Runs with the new song already bound, which is why the old song's autosave had to be flushed
    // before. It empties the engine, canvas and caches but leaves the song object itself in place.
    _clear();
    wb_._update_transport_info();  // the new song's name over the emptied workbench
    // Names and files are paired by index below, so the list must hold a name for each path, in
    // the same order.
    const QStringList names = wb_._simplify_filenames(files);
    QList<TrackLoadEntry> entries;
    for (int i = 0; i < files.size(); ++i) entries.append({files[i], std::nullopt, names[i]});
    _loading_mode = QStringLiteral("ingest");
    wb_._show_loading_overlay(QStringLiteral("Importing Stems"));
    _start_track_loading(entries, QStringLiteral("ingest"));
    told->loading();  // under the token of its load
}

// ------------------------------------------------------------ the loader --

void WorkbenchLoading::_release_loader() {
    // The member is emptied first, so a cancel callback of this loader's task no longer finds it
    // to be the current one and leaves the new load alone.
    TrackLoadWorker *old = std::exchange(_track_load_worker, nullptr);
    if (!old) return;
    // Stops new signals from reaching this object. A call that was already queued may still arrive
    // and is turned away by its token.
    QObject::disconnect(old, nullptr, this, nullptr);
    // Not waited for: its decoders stop soon after the cancel, and one
    // still running is kept by the drain and deleted when it ends.
    release_threads({old}, 0);
    if (!is_kept(old)) delete old;
}

// Expects the current song and _loading_mode to be set by the caller. The mode passed here goes to
// the worker and picks the task's label, while finalisation reads the member, so the two have to
// agree.
void WorkbenchLoading::_start_track_loading(const QList<TrackLoadEntry> &entries, const QString &mode) {
    if (wb_._shut_down) return;  // no new thread after teardown
    // Also true after a load that ended normally, since its worker stays in the member until the
    // next load or a cancel. In that case the task id is already empty and there is no task to
    // cancel.
    if (_track_load_worker) {
        _release_loader();
        // The replaced load's task ends as cancelled; its callback sees it is
        // no longer the current loader and touches nothing here.
        if (!_load_task_id.isEmpty()) get_task_manager().cancel_task(std::exchange(_load_task_id, QString()));
    }
    // From here on, signals of earlier loads no longer match. The new value is captured by this
    // load's connections and compared in each of its slots.
    wb_.bump_song_token();
    const quint64 token = wb_.song_token();

    // The engine's rate and channels are passed as they are now. They may change while the loader
    // decodes, so _add_loaded_track compares them again for each stem.
    auto *worker = new TrackLoadWorker(entries, mode, wb_.loader_decoder, wb_.loader_max_decoders,
                                       wb_.mixer->sample_rate(), wb_.mixer->channels());
    _track_load_worker = worker;
    _tracks_received = 0;
    _tracks_added = 0;
    _load_warnings.clear();

    TaskOptions options;
    options.subtitle = wb_.current_song ? wb_.current_song->title : QStringLiteral("Unknown");
    options.cancellable = true;
    QPointer<WorkbenchLoading> self(this);
    // The task may be cancelled after this object is gone or after another load took over, so both
    // the object and the worker are checked before anything is undone.
    options.cancel_callback = [self, worker] {
        if (self && self->_track_load_worker == worker) self->_on_load_cancelled();
    };
    const auto task = get_task_manager().create_task(
        TaskType::SongLoad, mode == QLatin1String("load") ? QStringLiteral("Loading project") : QStringLiteral("Importing stems"),
        options);
    _load_task_id = task->id;
    get_task_manager().start_task(_load_task_id);

    // A first figure, taken from the request. The count the loader reports at its end replaces it,
    // and nothing is finalised before that report.
    _expected_track_count = int(entries.size());
    _all_tracks_loaded_flag = false;

    // The loader hands over the next stem once this one is taken, whatever
    // became of it, so each stem is added in a turn of the event loop of its own.
    connect(worker, &TrackLoadWorker::track_loaded, this,
            [this, token, sender = QPointer<TrackLoadWorker>(worker)](const LoadedTrack &t) {
                slot_guard("_on_track_loaded", [&] { _on_track_loaded(token, t); });
                // Told even when the stem was dropped for an old token or adding it failed, as the
                // loader waits for this before it hands over the next one. The weak pointer covers
                // a loader deleted while the stem was handled.
                if (sender) sender->stem_taken();
            },
            Qt::QueuedConnection);
    connect(worker, &TrackLoadWorker::import_warnings, this,
            [this, token](const QStringList &lines) {
                if (token == wb_.song_token() && !wb_._shut_down) _load_warnings += lines;
            },
            Qt::QueuedConnection);
    connect(worker, &TrackLoadWorker::track_unreadable, this,
            [this, token](const TrackModel &track, const QString &line) {
                if (token != wb_.song_token() || wb_._shut_down) return;
                // Named in the load's one warning, and kept for its saves.
                _load_warnings << line;
                wb_._missing_tracks.push_back(track);
            },
            Qt::QueuedConnection);
    connect(worker, &TrackLoadWorker::progress_updated, this,
            [this, token](int cur, int total, const QString &name, const QString &status) {
                slot_guard("_on_load_progress", [&] { _on_load_progress(token, cur, total, name, status); });
            }, Qt::QueuedConnection);
    connect(worker, &TrackLoadWorker::all_tracks_loaded, this,
            [this, token](int count) { slot_guard("_on_all_tracks_loaded", [&] { _on_all_tracks_loaded(token, count); }); },
            Qt::QueuedConnection);
    connect(worker, &TrackLoadWorker::error_occurred, this,
            [this, token](const QString &text) { slot_guard("_on_load_error", [&] { _on_load_error(token, text); }); },
            Qt::QueuedConnection);
    // Started after the connections are made, so the first stem or an early error cannot be
    // missed.
    worker->start();
}

void WorkbenchLoading::_loading_over() {
    // An empty mode means that no load is running. _remember_return_point relies on it, so an end
    // of a load that left it set would make the next load keep an outdated return folder.
    _loading_mode.clear();
    // Renders are not ended by a load's end but by this: the stems it held
    // render now, and a run of renders it kept open ends when none is left.
    if (wb_.speed) wb_.speed->render_held_stems();
    wb_._play_once_loaded();
}

void WorkbenchLoading::_remember_return_point() {
    // A load that replaces one still running goes back where that one would have.
    if (!_loading_mode.isEmpty()) return;
    // With song A open, starting import B stores A's folder. If import C replaces B before it
    // ends, the mode is still set and A's folder is kept, so cancelling C leads back to A and not
    // to the half-loaded B.
    _return_folder.reset();
    if (wb_.current_song && wb_.current_song->staging_dir) _return_folder = *wb_.current_song->staging_dir;
}

// Order matters throughout: the loader is released first, the folders are read out before the song
// is reset, and pending writes are dropped before _clear, which would otherwise flush them to disk
// for the half-loaded song.
void WorkbenchLoading::_on_load_cancelled() {
    // Cancelled from the task list: a half song is never left behind for a
    // later Save. Nothing more of this load arrives (the token moves on with
    // the clear, so a stem already queued is dropped), and the workbench
    // goes back to the song it held before, or to none.
    if (_track_load_worker) _track_load_worker->cancel();
    // Only forgotten, not ended: this runs from the task manager's own cancel of that task.
    _load_task_id.clear();
    _release_loader();
    const std::optional<QString> back = std::exchange(_return_folder, std::nullopt);
    const std::optional<QString> made = std::exchange(_ingest_folder_made, std::nullopt);
    // Read before the current song is reset; it is compared with the return folder at the end.
    const std::optional<QString> target = wb_.current_song ? wb_.current_song->staging_dir : std::nullopt;
    _tracks_received = 0;
    _tracks_added = 0;
    _load_warnings.clear();
    _all_tracks_loaded_flag = false;
    _loading_mode.clear();
    wb_.stop_playback();
    // Nothing of the half song is written: the recovery write it asked for
    // (a typed tempo's too) is dropped, not flushed by the clear.
    if (wb_.speed) wb_.speed->clear_for_new_song();
    wb_.saving->drop_unsaved_writes();
    _clear();
    // After _clear, which still works on the current song's track list.
    wb_.current_song.reset();
    _loading_over();  // none are left: ends a run the load kept open
    wb_._ingest_source_folder.reset();
    wb_._song_folder_made.reset();
    wb_._hide_loading_overlay();
    wb_._update_transport_info();
    wb_._update_empty_overlay_visibility();
    if (wb_.click_edits) wb_.click_edits->_update_align_click_visibility();
    // The folder this import made holds no song yet: it goes with the import.
    if (made && !QFileInfo::exists(StateManager::working_path(*made)) &&
        !QFileInfo::exists(StateManager::autosave_path(*made)) && !QDir(*made).removeRecursively())
        qCWarning(lcWorkbench, "Could not remove the cancelled import's folder %s", qUtf8Printable(*made));
    // A folder can be reopened only if a working state or an autosave was written to it, so a song
    // that had neither leaves the workbench empty.
    const bool has_state = back && (QFileInfo::exists(StateManager::working_path(*back)) ||
                                    QFileInfo::exists(StateManager::autosave_path(*back)));
    // When the cancelled load was of the very folder to return to, reopening it would start the
    // same load again, so the workbench stays empty instead.
    if (!has_state || (target && QDir::cleanPath(*target) == QDir::cleanPath(*back))) return;
    // Reopened after the task manager has finished with this cancel.
    QPointer<WorkbenchLoading> self(this);
    QMetaObject::invokeMethod(this, [self, folder = *back] {
        // Checked again in the later turn: if another song was opened meanwhile, it is kept.
        if (self && !self->wb_._shut_down && !self->wb_.current_song) self->load_project(folder);
    }, Qt::QueuedConnection);
}

void WorkbenchLoading::_on_track_loaded(quint64 token, const LoadedTrack &track) {
    if (token != wb_.song_token() || wb_._shut_down) return;
    // Counted before the engine has accepted the stem. A refused stem still counts as arrived, so
    // the load does not wait for it at the end.
    ++_tracks_received;
    _add_loaded_track(track);
    _maybe_finalise();
}

void WorkbenchLoading::_on_load_progress(quint64 token, int current, int total, const QString &name,
                                      const QString &status) {
    if (token != wb_.song_token() || wb_._shut_down) return;
    wb_._loading_overlay->update_progress(current, total, name, status);
    if (!_load_task_id.isEmpty()) get_task_manager().update_progress(_load_task_id, std::nullopt, name, current, total);
}

void WorkbenchLoading::_on_all_tracks_loaded(quint64 token, int count) {
    if (token != wb_.song_token() || wb_._shut_down) return;
    // Replaces the first figure set when the load began with what the loader reports.
    _expected_track_count = count;
    _all_tracks_loaded_flag = true;
    _maybe_finalise();
}

// Unlike a cancel, this keeps the song, its folder and the stems added so far. The task, the mode
// and the return folder are put away before the dialog opens, so the load is already over by the
// time the message shows.
void WorkbenchLoading::_on_load_error(quint64 token, const QString &text) {
    if (token != wb_.song_token() || wb_._shut_down) return;
    wb_._hide_loading_overlay();
    wb_._update_empty_overlay_visibility();
    if (!_load_task_id.isEmpty()) get_task_manager().fail_task(std::exchange(_load_task_id, QString()), text);
    _loading_over();  // the stems that came stay in the song
    _return_folder.reset();
    _ingest_folder_made.reset();
    wb_.saving->clear_after_load();
    error_dialog(&wb_, QStringLiteral("Error"), QStringLiteral("Failed to load tracks: ") + text);
}

void WorkbenchLoading::_maybe_finalise() {
    // Queued tracks may still wait behind the count, so both slots test.
    if (_all_tracks_loaded_flag && _tracks_received >= _expected_track_count) _finalise_loading();
}

void WorkbenchLoading::_finalise_loading() {
    if (!_all_tracks_loaded_flag) return;
    // The flag is also the guard against finalising twice: once it is down, a further call returns
    // at once.
    _all_tracks_loaded_flag = false;
    // Stored comp regions become the backing sub-track or the silenced stem.
    if (_tracks_added > 0 && wb_.current_song)
        for (const TrackModel &t : wb_.current_song->tracks)
            if (t.comp_enabled && !t.comp_regions.empty()) wb_._resync_comp_playback(t.id);
    wb_._sync_ruler();
    if (_loading_mode == QLatin1String("ingest")) {
        // Puts roles on the tracks and section markers in wb_.markers. It has to run before the
        // step below, which hands the whole marker list to the canvas and saves the song.
        _apply_precomputed_data();
        // The count is read off this thread; the import ends once its cues are in.
        QPointer<WorkbenchLoading> self(this);
        // May run well after this method has returned, so it checks that the object still exists
        // and the workbench is not shut down. It is the import's only way to _end_loading from
        // here.
        const auto finish = [self] {
            if (!self || self->wb_._shut_down) return;
            WorkbenchWidget &wb = self->wb_;
            wb.canvas->set_markers(wb.markers);
            wb.recalc_negative_time();
            wb._sync_guide_regions();
            wb._update_transport_info();
            wb.save_project_only();
            self->_end_loading();
        };
        if (wb_.click_edits) wb_.click_edits->_generate_auto_markers_in_background(finish);
        else finish();
        // The import is ended by the step above, now or later. Going on would end it a second
        // time.
        return;
    }
    if (_loading_mode == QLatin1String("load")) _finalize_project_load();
    _end_loading();
}

void WorkbenchLoading::_end_loading() {
    // Read now because _loading_over clears the mode before this method is done.
    const bool ingest = _loading_mode == QLatin1String("ingest");
    wb_._hide_loading_overlay();
    const QStringList warnings = std::exchange(_load_warnings, QStringList());
    for (const QString &w : warnings) qCWarning(lcWorkbench, "Import: %s", qUtf8Printable(w));
    if (!warnings.isEmpty()) toast_warning(QStringLiteral("Some stems need a look"), warnings.join(QLatin1Char('\n')));
    if (!_load_task_id.isEmpty()) {
        const QString id = std::exchange(_load_task_id, QString());
        get_task_manager().complete_task(
            id, std::nullopt, warnings.isEmpty() ? QStringList() : QStringList{QStringLiteral("Some stems need a look")});
    }
    wb_._update_empty_overlay_visibility();
    // The hint is for imports that brought in at least one stem; an opened project gets none,
    // whether or not it has a click.
    if (ingest && wb_.current_song && !wb_.current_song->tracks.empty()) {
        bool has_click = false;
        for (const TrackModel &t : wb_.current_song->tracks) has_click = has_click || t.role == TrackRole::CLICK;
        if (!has_click)
            toast_info(QStringLiteral("No click track"),
                       QStringLiteral("Generate one with \"Add Click\" below - it sounds identical to a Karaoke "
                                      "Version click, accents included."));
    }
    _loading_over();
    _return_folder.reset();
    _ingest_folder_made.reset();
    _tracks_received = 0;
    _tracks_added = 0;
    // Emitted after the mode, the counters and the folders are reset, so a listener that starts
    // something new finds no load in progress.
    emit wb_.tracks_finalised();
    wb_.saving->_run_after_load();
}

// Runs before the first stem enters the engine and brings the stored speed and tempo ratio into
// agreement. The ratio is the inverse of the speed, so a speed of 1.25 gives a ratio of 0.8. A
// ratio of zero or one that is not finite is read as 1.
void WorkbenchLoading::_prepare_song_layer() {
    SongModel &song = *wb_.current_song;
    double ratio = (song.tempo_ratio == 0.0 || !std::isfinite(song.tempo_ratio)) ? 1.0 : song.tempo_ratio;
    // Older songs carry only a ratio. With ratio 1.25 and speed still 1.0, the speed becomes 0.8
    // and the ratio computed below is 1.25 again. A ratio of 4 would give 0.25, is clamped to 0.5
    // and comes back as 2. A speed that already differs from 1 wins over the ratio.
    if (std::abs(ratio - 1.0) > 1e-6 && std::abs(song.st4_details.speed - 1.0) <= 1e-9) {
        song.st4_details.speed = std::clamp(1.0 / ratio, 0.5, 1.5);
        song.st4_details.bake_performance = false;
        qCInfo(lcWorkbench, "Migrated legacy tempo_ratio %.3f to song speed %.0f%% (on-device)", ratio,
               song.st4_details.speed * 100.0);
    }
    const double speed = std::clamp(std::isfinite(song.st4_details.speed) ? song.st4_details.speed : 1.0, 0.5, 1.5);
    // Tune counts in hundredths of a pitch step: pitch 2 with tune -50 gives a shift of 1.5.
    const double pitch_shift = double(song.st4_details.pitch) + double(song.st4_details.tune) / 100.0;
    song.tempo_ratio = 1.0 / speed;
    if (WarpControls *warp = wb_.warp_controls()) {
        warp->load_song_tempo_pitch(song.tempo_ratio, pitch_shift);
        wb_.canvas->set_song_warp_markers(song.song_warp_markers);
        wb_.canvas->set_song_tempo(song.tempo_ratio);
        warp->set_song_warp_markers(song.song_warp_markers);
        wb_.transport->set_speed_value(speed);
        wb_.transport->set_pitch_value(song.st4_details.pitch);
    }
    // The normalisation layer before the stems, so each renders once.
    if (wb_.tempo_norm_edits) wb_.tempo_norm_edits->_push_tempo_norm_state();
    wb_.notify_song_layer_changed();  // the song's tempo and warp anchors are now in the engine
}

// The engine comes first, because it can refuse the stem. Only an accepted one goes on into the
// song model, the audio cache and the canvas, so these stay in step with each other.
void WorkbenchLoading::_add_loaded_track(const LoadedTrack &entry) {
    if (!wb_.current_song) return;
    // Tied to stems added, not received: if the engine refuses the first stem, the next one runs
    // the preparation again. Repeating it is harmless, as the ratio already follows from the speed
    // by then.
    if (_tracks_added == 0) _prepare_song_layer();
    SongModel &song = *wb_.current_song;
    WarpControls *warp = wb_.warp_controls();
    const int colours = int(TRACK_COLORS.size());
    TrackModel track = entry.track;
    // The loader's floats are the engine's form while the engine still plays
    // at the rate and channels they were made for.
    SharedFloatAudio ready = entry.engine_samples;
    AudioSegment audio = entry.audio;  // empty where the floats stand for it
    const bool extra_bar = track.extra_bar && !track.extra_bar->is_empty();
    // The segment carries the rate of the floats even when it holds no samples itself, so the rate
    // is compared through it.
    const bool engine_moved_on =
        ready && (ready->channels != wb_.mixer->channels() || audio.frame_rate() != wb_.mixer->sample_rate());
    // The engine's output changed during the load, or the stem is shown
    // edited: its segment is made again (the loader keeps it where it knows).
    if (entry.kept_as_floats() && (engine_moved_on || extra_bar || track.double_time))
        audio = segment_from_floats(*ready, audio.frame_rate(), audio.channels());
    // Floats in the engine's former format are dropped, so that the engine converts the segment
    // instead.
    if (engine_moved_on) ready.reset();
    // The engine applies double time and the extra bar itself.
    if (const Status added = wb_.mixer->add_track(track, audio, true, false, ready); !added) {
        // Named in the load's one warning; a loaded project keeps the stem for its saves.
        _load_warnings << added.error();
        if (_loading_mode == QLatin1String("load")) wb_._missing_tracks.push_back(track);
        return;
    }
    // The index is the count before this stem. It picks the lane colour, so a refused stem uses up
    // no colour, and the colours start over when the list is through.
    const int index = _tracks_added++;
    if (warp) warp->set_track_pitch_follow(track.id, !wb_.mixing || wb_.mixing->_track_pitch_follows(track));
    AudioSegment shown = audio;
    if (extra_bar || track.double_time) {
        // For an edited stem the unedited audio is kept here, while _loaded_audio gets the edited
        // version. _unedited_stem depends on this split.
        wb_._original_audio.insert(track.id, audio);
        // Double time is applied first, so the extra bar is worked out on audio that already has
        // its final pace.
        shown = AudioProcessor::_apply_extra_bar(AudioProcessor::_apply_double_time(audio, track.double_time),
                                                 track.extra_bar);
        // The edits change the length, so the duration is taken again: 441000 frames at 44100 Hz
        // give 10000 ms. It must be set before the track is copied into the song below.
        if (shown.frame_rate() > 0) track.duration_ms = shown.frame_count() * 1000 / shown.frame_rate();
    }
    song.tracks.push_back(track);
    // An unedited stem is kept as the floats the engine plays; where the
    // loader still sent its 16-bit copy, the lane's waveform worker lets it
    // go once its peaks are built.
    if (extra_bar || track.double_time) wb_._loaded_audio.insert(track.id, shown);
    else if (audio.empty() && ready)
        wb_._loaded_audio.insert_floats(track.id, std::move(ready), audio.frame_rate(), audio.channels());
    else wb_._loaded_audio.insert(track.id, shown, std::move(ready));
    if (wb_.marker_edits) wb_.marker_edits->_on_stem_added(track.id);
    AddTrackOptions opt;
    opt.offset_samples = entry.offset_frames;
    opt.color = QColor(QString::fromLatin1(TRACK_COLORS[size_t(index % colours)]));
    opt.role = role_value(track.role);
    opt.keep = track.keep;
    opt.comp_enabled = track.comp_enabled;
    opt.comp_mode = track.comp_mode.isEmpty() ? QStringLiteral("keep") : track.comp_mode;
    opt.comp_regions = track.comp_regions;
    // Without warp controls the stored stretch cannot be played, so the lane is drawn unstretched.
    opt.stretch_ratio = warp ? track.stretch_ratio : 1.0;
    opt.double_time = track.double_time;
    // Read back from the cache, so it has to follow the insert above. Null for a double-time stem.
    opt.frames = wb_._engine_floats(track);
    wb_.canvas->add_track(track.id, entry.display_name, shown, opt);
    if (warp && !track.warp_markers.empty()) wb_.canvas->set_track_warp_markers(track.id, track.warp_markers);
}

// Works on the copy in the song's folder. A missing or unreadable file leaves the song as it is,
// and roles and sections are applied independently, each under its own status.
void WorkbenchLoading::_apply_precomputed_data() {
    if (!wb_.current_song || !wb_.current_song->staging_dir) return;
    const QString path = QDir(*wb_.current_song->staging_dir).filePath(QStringLiteral("precompute.json"));
    if (!QFileInfo::exists(path)) return;
    const std::optional<ojson> pre = read_json_file(path);
    if (!pre || !pre->is_object()) return;
    qCInfo(lcWorkbench, "[Precompute] Found precompute.json - applying precomputed data");
    if (json_text(*pre, "categorization_status") == QLatin1String("success")) {
        // Two views of the same list: the hash finds a full file name regardless of case, with the
        // last duplicate winning, and the ordered list serves the fallback by base name, where the
        // first match wins.
        QHash<QString, QString> roles;
        QList<QPair<QString, QString>> ordered;
        if (const auto it = pre->find("categorizations"); it != pre->end() && it->is_array())
            for (const ojson &e : *it) {
                if (!e.is_object()) continue;
                const QString f = json_text(e, "filename").toLower(), r = json_text(e, "role");
                if (f.isEmpty() || r.isEmpty()) continue;
                roles.insert(f, r);
                ordered.append({f, r});
            }
        int changed = 0;
        for (TrackModel &t : wb_.current_song->tracks) {
            QString role = roles.value(t.filename.toLower());
            if (role.isEmpty()) {
                // Catches stems whose format differs from the listed one: a track "Drums.wav"
                // takes the role listed for "drums.mp3".
                const QString base = QFileInfo(t.filename).completeBaseName().toLower();
                for (const auto &[f, r] : ordered)
                    if (QFileInfo(f).completeBaseName() == base) {
                        role = r;
                        break;
                    }
            }
            const std::optional<TrackRole> parsed = role_from_value(role);
            // Also skips a stem that had no match, so a track keeps its role unless a different,
            // recognised one is listed.
            if (!parsed || *parsed == t.role) continue;
            t.role = *parsed;
            // The lanes hold a role of their own, which is changed along with the track's. The
            // redraw is left until all tracks are done.
            for (auto &lane : wb_.canvas->state()._tracks)
                if (lane->track_id == t.id) lane->role = role_value(*parsed);
            ++changed;
        }
        if (changed) {
            wb_.canvas->update_scene();
            qCInfo(lcWorkbench, "[Precompute] Applied categorization: %d track(s) updated", changed);
        }
    }
    if (json_text(*pre, "lyric_sync_status") == QLatin1String("success") &&
        QSettings().value(QStringLiteral("auto_section_markers"), true).toBool()) {
        // Section times are placed relative to the vocals. The first track with that role sets the
        // offset, which is why the roles are corrected first; without vocals the offset is 0.
        qint64 vocal_offset = 0;
        for (const TrackModel &t : wb_.current_song->tracks)
            if (t.role == TrackRole::VOCALS) {
                vocal_offset = t.initial_offset_ms;
                break;
            }
        for (const PrecomputedSection &m : precomputed_section_markers(*pre, vocal_offset)) {
            ojson marker = ojson::object();
            marker["time_ms"] = m.time_ms;
            marker["text"] = m.name.toStdString();
            marker["type"] = "guide";
            wb_.markers.push_back(std::move(marker));
        }
    }
}

// For stems added or replaced one at a time: a failure is shown at once and returned as false, and
// the caller's other state is left to the caller. The loader gathers its failures into one warning
// instead.
bool WorkbenchWidget::_add_stem_to_engine(const TrackModel &track, const AudioSegment &audio, bool apply_extra_bar,
                                          bool prebaked, SharedFloatAudio prepared, bool replacing) {
    const Status added = replacing ? mixer->replace_track(track, audio, apply_extra_bar, prebaked, std::move(prepared))
                                   : mixer->add_track(track, audio, apply_extra_bar, prebaked, std::move(prepared));
    if (added) return true;
    qCWarning(lcWorkbench, "Stem not loaded: %s", qUtf8Printable(added.error()));
    toast_error(QStringLiteral("Couldn't load a stem"), added.error());
    return false;
}

// Asks for floats in the engine's current rate and channels. A double-time stem gives null,
// because its cache entry is the edited audio and not what the engine was given.
SharedFloatAudio WorkbenchWidget::_engine_floats(const TrackModel &track) const {
    if (track.double_time || !mixer) return nullptr;
    return _loaded_audio.floats(track.id, mixer->sample_rate(), mixer->channels());
}

std::optional<WorkbenchWidget::UneditedStem> WorkbenchWidget::_unedited_stem(const TrackModel &track) const {
    // Checked first, because for an edited stem _loaded_audio also has an entry, and that one
    // already contains the edits. Without either entry there is no value.
    if (_original_audio.contains(track.id)) return UneditedStem{_original_audio.value(track.id), nullptr};
    if (_loaded_audio.contains(track.id)) return UneditedStem{_loaded_audio.value(track.id), _engine_floats(track)};
    return std::nullopt;
}

// -------------------------------------------------------- transport info --

void WorkbenchWidget::_update_transport_info() {
    if (!current_song) {
        transport->set_track_info(QString(), QString());
        emit song_named();
        return;
    }
    // Names are filled in by falling back: the cleaned names in the metadata's sanitized_info,
    // then its top-level title and artist, then the song model. A later source is used only where
    // the earlier one left the text empty.
    QString artist, title;
    if (current_song->staging_dir) {
        const QString meta_path = QDir(*current_song->staging_dir).filePath(QStringLiteral("metadata.json"));
        if (QFileInfo::exists(meta_path)) {
            const std::optional<ojson> meta = read_json_file(meta_path);
            if (!meta || !meta->is_object()) {
                qCWarning(lcWorkbench, "Error loading metadata: unreadable %s", qUtf8Printable(meta_path));
            } else {
                if (const auto si = meta->find("sanitized_info"); si != meta->end() && si->is_object()) {
                    artist = si->contains("artist_display_short") ? json_text(*si, "artist_display_short")
                                                                  : json_text(*si, "artist_display");
                    title = json_text(*si, "title_display");
                }
                if (artist.isEmpty()) artist = json_text(*meta, "artist");
                if (title.isEmpty()) title = json_text(*meta, "title");
            }
        }
    }
    if (title.isEmpty()) title = current_song->title_display();
    if (artist.isEmpty()) artist = current_song->artist_display_short();
    if (artist.isEmpty()) {
        // With no artist known, the title is split at the first " - ", the title in front and the
        // artist behind it. "Title - Artist" gives both parts; "A - B - C" gives the title "A" and
        // the artist "B - C". The 3 skips the separator.
        const int dash = title.indexOf(QStringLiteral(" - "));
        if (dash >= 0) {
            artist = title.mid(dash + 3).trimmed();
            title = title.left(dash).trimmed();
        }
    } else if (!title.isEmpty()) {
        // Takes a known artist out of the title so that it is not shown twice: "Title - Artist"
        // becomes "Title".
        title = title.replace(QStringLiteral(" - ") + artist, QString()).trimmed();
    }
    transport->set_track_info(artist, title);
    const double bpm = current_song->bpm;
    // A song without a tempo shows 120; its model is not changed.
    transport->set_bpm_value(bpm > 0 ? bpm : 120.0);
    emit song_named();
}

// ------------------------------------------------------------------ clear --

void WorkbenchLoading::_clear() {
    if (wb_.speed) wb_.speed->clear_for_new_song();  // its pending save goes with the autosave flushed next
    if (wb_.imports) wb_.imports->clear_for_new_song();
    // Must come before the content is emptied, or the write would store an empty song. Callers
    // that have already bound a new song flush beforehand, and a cancelled load drops its writes,
    // so that nothing is pending here.
    wb_._flush_pending_autosave();
    wb_._set_dirty(false);
    // Signals still queued from a running load carry the older token and are dropped, so no late
    // stem lands in the emptied workbench.
    wb_.bump_song_token();
    wb_.canvas->clear();
    wb_.mixer->clear();
    if (wb_.guides) wb_.guides->clear_for_new_song();
    if (wb_.mixer) wb_.mixer->clear_guide_clips();
    wb_.markers.clear();
    wb_.canvas->set_markers(wb_.markers);
    // The song's decoded stems go on a thread of their own: once the engine
    // has let go of its copies these are the last, and freeing megabytes
    // here held the window at every song change.
    free_in_background(std::exchange(wb_._loaded_audio, {}));
    // The click snap targets belong to the song that goes.
    if (wb_.marker_edits) wb_.marker_edits->_invalidate_click_transients();
    free_in_background(std::exchange(wb_._original_audio, {}));
    free_in_background(std::exchange(wb_._backing_track_audio, {}));
    wb_.extra_bar_padding_ms = 0;
    wb_._layers_pre_roll_ms.reset();
    wb_._cuts_applied_to_mixer = false;
    if (wb_.cut_edits) wb_.cut_edits->clear_for_new_song();
    wb_.undo_manager->clear();
    if (wb_.current_song) wb_.current_song->tracks.clear();
    wb_._missing_tracks.clear();
    wb_._load_folder_path.reset();
    wb_.saving->clear_after_load();
    // The next song starts at its start, not where the last one was left
    // (after the old song's cuts are gone, so 0 maps to the engine's 0).
    wb_._playback_start_ms = 0;
    wb_.seek_to(0);
}

// ---------------------------------------------------- hooks of later steps --

void WorkbenchWidget::separate_song(const QString &path) {
    // When set, the hook takes the request in place of the importer, and the shutdown test is not
    // reached.
    if (separate_song_hook) separate_song_hook(path);
    else if (imports && !_shut_down) imports->separate_song(path);
}

// ---------------------------------------------------- the façade's names --

void WorkbenchWidget::ingest_files(QStringList files, const QString &title_hint) {
    // Passes no outcome, so callers of this form are not told whether the loading began.
    loading->ingest_files(std::move(files), title_hint);
}
void WorkbenchWidget::_start_track_loading(const QList<TrackLoadEntry> &entries, const QString &mode) {
    loading->_start_track_loading(entries, mode);
}
void WorkbenchWidget::_clear() { loading->_clear(); }
TrackLoadWorker *WorkbenchWidget::track_load_worker() const { return loading->track_load_worker(); }
int WorkbenchWidget::expected_track_count() const { return loading->expected_track_count(); }
QString WorkbenchWidget::loading_mode() const { return loading->loading_mode(); }
void WorkbenchWidget::_on_track_loaded(quint64 token, const LoadedTrack &track) { loading->_on_track_loaded(token, track); }
void WorkbenchWidget::_on_all_tracks_loaded(quint64 token, int count) { loading->_on_all_tracks_loaded(token, count); }

} // namespace qv
