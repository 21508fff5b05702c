/*
 * Saves and exports the open song, and hosts the dialogs for stereo mixes, song details and MIDI
 * tags. A song export first fills in absent guide audio, one cue at a time, then commits the
 * project to disk and renders on a worker thread; without a successful commit nothing is rendered.
 * Workers receive their own copy of the song, so the workbench can be cleared or edited meanwhile.
 * The song token ties a request to the song it came from, because another one may be opened while
 * cues are generated. `_background_exports` tracks the running threads and `chains_` the cue
 * generations in progress.
 */
#include "gui/workbench/workbench_export.h"
#include "core/util/safe_name.h"

#include "core/app/breadcrumbs.h"
#include "core/app/task_manager.h"
#include "core/guidevoice/guide_voice.h"
#include "core/markers/marker_rules.h"
#include "core/midi/rig_database.h"
#include "core/model/guide_marker.h"
#include "core/model/stereo_mix_defaults.h"
#include "core/plugins/export_target.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "gui/dialogs/export_format_dialog.h"
#include "gui/dialogs/midi_commands_dialog.h"
#include "gui/dialogs/st4_details_dialog.h"
#include "gui/dialogs/stereo_mix_dialog.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/song_details_section.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_devices.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/song_job_workers.h"
#include "gui/workers/tts_worker.h"
#include "gui/workers/worker_drain.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <set>

namespace qv {

Q_LOGGING_CATEGORY(lcExport, "workbench.export")

namespace {

// An unset root reads as an empty string, and so does one made of spaces. Callers test for empty
// before they build a `ProjectManager` for an export.
QString project_root() { return QSettings().value(QStringLiteral("project_root")).toString().trimmed(); }

// A record without a type counts as a guide, so markers that never had the field are still checked
// for audio.
bool is_guide_record(const ojson &m) { return json_str(m, "type", QStringLiteral("guide")) == QLatin1String("guide"); }

// A cue is missing when it has no path or when the path does not lead to a regular file; a folder
// of that name is not enough. Other marker types carry no cue and are never reported.
bool cue_missing(const ojson &m) {
    if (!is_guide_record(m)) return false;
    const QString file = json_str(m, "file");
    return file.isEmpty() || !QFileInfo(file).isFile();
}

// The processor is shared with the returned callable, so it lives for as long as the worker keeps
// the callable, long after this function has returned.
WorkbenchExport::SongRender pipeline_render(const QString &root) {
    auto processor = std::make_shared<AudioProcessor>(ProjectManager(root));
    return [processor](SongModel &song, qint64 pre_roll, const RenderProgress &progress) {
        return processor->process_song(song, pre_roll, progress);
    };
}

} // namespace

// The order protects the user's work: the recovery file is cleared last, and just after a
// successful save. When the save fails, the function returns early and both the backup and the
// recovery data stay untouched.
Status write_committed_state(const SongModel &song, const QString &dir, qint64 pre_roll,
                             const std::optional<QString> &source, qint64 extra) {
    const StateSaveResult saved = StateManager::save_project_state(song, dir, pre_roll, source, extra);
    if (!saved) return fail(saved.error());
    StateManager::snapshot_backup(dir);
    StateManager::clear_recovery(dir);
    return {};
}

// Makes a short, sorted list without repeats for the warning box. Blank texts are merged into one
// "?". With ten different texts, the first eight are shown and an ellipsis follows; with exactly
// eight there is none.
QString missing_cue_list(const std::vector<ojson> &markers) {
    std::set<QString> texts;
    for (const ojson &m : markers) {
        const QString text = json_str(m, "text").trimmed();
        texts.insert(text.isEmpty() ? QStringLiteral("?") : text);
    }
    QStringList shown;
    for (const QString &t : texts) {
        if (shown.size() == 8) break;
        shown << t;
    }
    QString out = shown.join(QStringLiteral(", "));
    if (texts.size() > 8) out += QStringLiteral("…");
    return out;
}

QString export_safe_name(const QString &title) { return safe_name(title, QStringLiteral("Song")); }

// One cue generation before an export: the request and the next cue.
struct WorkbenchExport::Chain {
    Request request;
    SpeechCredential credential;
    // Index of the next cue to start. It is advanced before the cue is requested, so the callback
    // resumes at the following one. Setting it to the number of keys ends the chain.
    size_t next = 0;
};

WorkbenchExport::WorkbenchExport(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    setObjectName(QStringLiteral("exports"));
    connect(wb_.song_details_section, &SongDetailsSection::details_edited, this,
            &WorkbenchExport::_on_song_details_edited);
    connect(wb_.song_details_section, &SongDetailsSection::open_full_editor, this,
            &WorkbenchExport::_open_st4_details_editor);
}

WorkbenchExport::~WorkbenchExport() = default;

bool WorkbenchExport::_song_has_guide_cues() const {
    return std::any_of(wb_.markers.begin(), wb_.markers.end(), is_guide_record);
}

// ------------------------------------------------------------ Export Song --

WorkbenchExport::Request WorkbenchExport::take_request() const {
    // Needs an open song, which it dereferences without a test. The guide markers are derived from
    // the copied list, so both parts of the request describe the same moment.
    Request r;
    r.token = wb_.song_token();
    r.song = *wb_.current_song;
    r.markers = wb_.markers;
    r.song.guide_markers = song_markers_of(r.markers);
    r.pre_roll = wb_.calculated_negative_padding;
    // The spin box counts from 1 and the song from 0, so program 1 on screen is stored as 0.
    r.midi_pc = wb_.marker_bar->spin_pc->value() - 1;
    r.song.midi_pc = r.midi_pc;
    return r;
}

// Starts an export and takes one of two routes. If no cue lacks audio, or the user accepts
// silence, the render starts at once. Otherwise a chain generates the cues first and starts the
// render itself when it ends.
void WorkbenchExport::process_song() {
    if (!wb_.current_song || wb_.is_shut_down()) return;
    breadcrumb(QStringLiteral("export.start"), QStringLiteral("song export requested"),
               ojson{{"tracks", wb_.current_song->tracks.size()}});
    SpeechCredential credential;
    if (guide_voice::guide_voice_mode() == QLatin1String(guide_voice::MODE_ELEVENLABS))
        credential = speech_credential();
    // This runs before the search for missing cues, so that the search sees the file paths as they
    // stand after rewiring.
    wb_.guides->_rewire_guide_marker_audio();

    std::vector<int> missing;
    std::vector<ojson> missing_records;
    for (size_t i = 0; i < wb_.markers.size(); ++i)
        if (cue_missing(wb_.markers[i])) {
            missing.push_back(int(i));
            missing_records.push_back(wb_.markers[i]);
        }

    // The question is asked just when nothing can be generated. "No" is the default, and closing
    // the box also counts as no, since only a click on "Yes" continues.
    if (!missing.empty() && !credential.usable()) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Guide Cues Missing Audio"),
                        QStringLiteral("These guide markers have no audio yet: ") + missing_cue_list(missing_records) +
                            QStringLiteral("\n\nRecord them in your own voice (Settings → Guide Voice → Record Guide "
                                           "Cues), or sign in / add an ElevenLabs key to generate them.\n\n"
                                           "Export anyway? These cues will be SILENT on stage."),
                        QMessageBox::Yes | QMessageBox::No, &wb_);
        box.setDefaultButton(QMessageBox::No);
        run_modal(box);
        if (box.clickedButton() != box.button(QMessageBox::Yes)) return;
        // Clearing the list sends the export down the direct route below, with these cues left
        // silent.
        missing.clear();
    }

    if (!missing.empty()) {
        // Keys and target files are taken while the song is bound; the chain
        // then works on the request's own copy.
        std::vector<quint64> keys;
        std::vector<QString> paths;
        for (int i : missing) {
            // Cues are tracked by key because positions in the open song's list may shift while
            // the audio is being made.
            keys.push_back(wb_.marker_edits->marker_key_at(i));
            paths.push_back(wb_.guides->generation_target(wb_.markers[size_t(i)], true));
        }
        auto chain = std::make_shared<Chain>();
        chain->request = take_request();
        chain->request.missing_keys = std::move(keys);
        chain->request.missing_paths = std::move(paths);
        chain->credential = credential;
        // The list keeps the chain reachable so that `shutdown()` can end it early.
        chains_.push_back(chain);
        wb_._show_loading_overlay(QStringLiteral("Regenerating Guide Audio..."));
        run_cue_chain(chain);
        return;
    }
    start_render(take_request());
}

// Starts at most one cue per call and returns; the callback calls the method again for the next.
// With three cues of which the second has no path, the first call starts cue one, the second call
// skips cue two and starts cue three, and the third call finds none left and renders.
void WorkbenchExport::run_cue_chain(std::shared_ptr<Chain> chain) {
    Request &r = chain->request;
    while (chain->next < r.missing_keys.size()) {
        const size_t at = chain->next++;
        const quint64 key = r.missing_keys[at];
        const QString path = r.missing_paths[at];
        const int index = find_marker_by_key(r.markers, key);
        if (index < 0 || path.isEmpty()) continue;  // nowhere to write it: exported silent
        QString text = json_str(r.markers[size_t(index)], "text").trimmed();
        // A marker without text still needs something to be spoken, so a fixed word is used.
        if (text.isEmpty()) text = QStringLiteral("Guide");
        QPointer<WorkbenchExport> self(this);
        // The callback holds the chain by shared pointer, so the request stays alive until speech
        // generation answers. The guarded pointer covers the case where this object is destroyed
        // first.
        wb_.guides->start_tts(chain->credential, text, path,
                              [self, chain, key](const QString &written, qint64 ms, bool ok, const QString &error) {
                                  if (!self) return;
                                  Request &req = chain->request;
                                  // A failed cue is logged and the chain moves on, so one failure
                                  // does not stop the export. The marker then keeps the state it
                                  // had.
                                  if (ok) {
                                      const int i = find_marker_by_key(req.markers, key);
                                      if (i >= 0) {
                                          ojson &m = req.markers[size_t(i)];
                                          m["file"] = written.toStdString();
                                          // A length of zero or less is treated as unknown, and
                                          // the marker's earlier duration is kept.
                                          if (ms > 0) m["duration"] = ms;
                                      }
                                  } else {
                                      qCWarning(lcExport, "Guide cue not generated; exported silent: %s",
                                                qUtf8Printable(error));
                                  }
                                  // The open song gets the cue too while it is still the one exported.
                                  if (self->wb_.song_token() == req.token && self->wb_.current_song)
                                      self->wb_.marker_edits->_on_cue_generated(key, written, ms, ok);
                                  self->run_cue_chain(chain);
                              });
        return;
    }
    // Removing the entry does not free the chain, as the parameter still holds it. That is why `r`
    // can be used below.
    chains_.erase(std::remove(chains_.begin(), chains_.end(), chain), chains_.end());
    // If another song has been opened since, the overlay on screen is not this export's to hide.
    if (wb_.song_token() == r.token) wb_._hide_loading_overlay();
    // The guide markers were derived before the cues existed. They are built again so that the
    // render finds the new files and durations.
    r.song.guide_markers = song_markers_of(r.markers);
    start_render(std::move(r));
}

// Commits the song and hands it to a render thread. A request whose song is still open uses the
// song's present state; otherwise it uses the copy held in the request, and the workbench is then
// left alone, because it shows a different song.
void WorkbenchExport::start_render(Request request) {
    if (wb_.is_shut_down()) return;
    const bool bound = wb_.current_song && wb_.song_token() == request.token;
    SongModel song;
    double pre_roll = request.pre_roll;
    std::optional<QString> source;
    qint64 extra = 0;
    std::vector<TrackModel> missing_tracks;
    if (bound) {
        // The song as it is now (cues generated meanwhile included), with
        // its pending autosave stopped: the committed write replaces it.
        WorkbenchWidget::SaveInputs in = wb_._take_save_inputs();
        in.song.midi_pc = wb_.marker_bar->spin_pc->value() - 1;
        wb_.current_song->midi_pc = in.song.midi_pc;
        song = std::move(in.song);
        source = in.source;
        extra = in.extra_bar_ms;
        missing_tracks = std::move(in.missing_tracks);
        pre_roll = wb_.calculated_negative_padding;
    } else {
        // Another song was opened while the cues were made: the render is
        // still of the song whose export was asked for.
        song = std::move(request.song);
        source = request.source;
        extra = request.extra_bar_ms;
    }

    const QString root = project_root();
    // Starts out as a failure, so a song without a folder reaches the common error handling below
    // without a branch of its own.
    Status committed = fail(QStringLiteral("The song has no song folder."));
    if (song.staging_dir && !song.staging_dir->isEmpty()) {
        wb_.wait_for_writes(WorkbenchWidget::BACKGROUND_WAIT_MS);  // recovery writes land first
        // Tracks that could not be loaded are added to the saved copy alone. The project on disk
        // thus keeps them, while the render works with the tracks that are present.
        SongModel stored = song;
        for (const TrackModel &t : missing_tracks) stored.tracks.push_back(t);
        const CommitWriter writer = commit_writer ? commit_writer : CommitWriter(write_committed_state);
        // An injected writer may throw instead of returning a failure. Both end up as a status, so
        // the error path is the same.
        try {
            committed = writer(stored, *song.staging_dir, qint64(pre_roll), source, extra);
        } catch (const std::exception &e) {
            committed = fail(QString::fromUtf8(e.what()));
        }
    }
    // Checked after the write, so a song whose export stops for lack of a project root has still
    // had its state saved.
    if (committed && root.isEmpty()) committed = fail(QStringLiteral("Set the Project Root in Settings first."));
    if (!committed) {
        // Nothing renders from a state that is not on disk; the edits stay
        // unsaved and go on reaching the recovery file.
        qCWarning(lcExport, "Export stopped: the committed save failed: %s", qUtf8Printable(committed.error()));
        if (bound) {
            wb_._hide_loading_overlay();
            // Taking the save inputs stopped the pending autosave. It is started again here, since
            // otherwise the unsaved edits would have no save on its way.
            wb_._do_background_save();
        }
        error_dialog(&wb_, QStringLiteral("Export Failed"),
                     QStringLiteral("The project could not be saved, so the song was not exported: ") +
                         committed.error());
        return;
    }

    SongRender render = make_render ? make_render(root) : pipeline_render(root);
    TaskOptions options;
    // The title is copied before the song is moved into the worker further down.
    options.subtitle = song.title;
    options.cancellable = false;
    const QString task_id = get_task_manager().create_task(TaskType::SongExport, QStringLiteral("Exporting song"),
                                                           options)->id;
    get_task_manager().start_task(task_id);

    // The worker owns the render callable and the song from here on, so neither may be used after
    // this line.
    auto *worker = new AudioProcessingWorker(std::move(render), std::move(song), qint64(pre_roll));
    worker->setParent(this);
    connect(worker, &SongJobWorker::progress_updated, this,
            [task_id](int current, int total, const QString &item, const QString &) {
                get_task_manager().update_progress(task_id, std::nullopt, item, current, total);
            });
    // The thread may still be winding down when this signal is handled, so its own entry can
    // survive the clean-up and be dropped by a later one.
    connect(worker, &SongJobWorker::finished_signal, this, [this, task_id](const QString &) {
        get_task_manager().complete_task(task_id);
        forget_finished();
        emit wb_.export_completed();
    });
    connect(worker, &SongJobWorker::error_signal, this, [this, task_id](const QString &text) {
        get_task_manager().fail_task(task_id, text);
        forget_finished();
    });
    // The object is deleted when the thread has really ended and not when the result is reported,
    // as a running `QThread` must not be destroyed.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _background_exports << worker;
    worker->start();

    // The render has its own copy, so the workbench is emptied right away and the user can open
    // the next song while it runs.
    if (bound) {
        wb_._clear();
        wb_.current_song.reset();
        wb_._hide_loading_overlay();
        wb_._update_empty_overlay_visibility();
    }
}

// Keeps the entries that still exist and have not finished. The guarded pointers turn null when a
// worker deletes itself, so old entries need no other bookkeeping.
void WorkbenchExport::forget_finished() {
    QList<QPointer<QThread>> running;
    for (const QPointer<QThread> &w : std::as_const(_background_exports))
        if (w && !w->isFinished()) running << w;
    _background_exports = running;
}

// -------------------------------------------------------------- Export As --

void WorkbenchExport::export_as_format() {
    // Unlike `process_song`, this keeps the song open and shows progress in the loading overlay.
    // Each missing precondition ends it with a toast, before any dialog appears.
    if (!wb_.current_song || wb_.current_song->tracks.empty()) {
        toast_warning(QStringLiteral("Nothing to export"), QStringLiteral("Load a song first."));
        return;
    }
    const QString root = project_root();
    if (root.isEmpty()) {
        toast_warning(QStringLiteral("No project root"), QStringLiteral("Set the Project Root in Settings → General first."));
        return;
    }
    ExportFormatDialog dialog(&wb_);
    if (run_dialog(dialog) != QDialog::Accepted) return;
    const std::shared_ptr<ExportTarget> target = dialog.selected_target();
    if (!target) return;
    const QString safe = export_safe_name(wb_.current_song->title);
    const QString display = QString::fromStdString(target->display_name());
    const QString ext = QString::fromStdString(target->file_extension());
    QString out;
    // A format with an extension writes one file, so the user picks a file name: safe name "Song"
    // and ".zip" suggest "Song.zip" in the home folder. A format without one gets a folder, and
    // the export goes to a "Song" entry inside it.
    if (!ext.isEmpty()) {
        out = choose_save_file(&wb_, QStringLiteral("Export to ") + display, QDir::home().filePath(safe + ext),
                               display + QStringLiteral(" (*") + ext + QStringLiteral(")"));
    } else {
        const QString folder =
            choose_folder(&wb_, QStringLiteral("Choose a folder for ") + display, QDir::homePath());
        if (!folder.isEmpty()) out = QDir(folder).filePath(safe);
    }
    // An empty path means that the user cancelled. Up to this point the song has not been changed.
    if (out.isEmpty()) return;

    // Pending edits are written into the song before it is copied. In the other order, the export
    // would lack them.
    wb_._sync_song_for_save();
    wb_.current_song->midi_pc = wb_.marker_bar->spin_pc->value() - 1;
    SongModel copy = *wb_.current_song;
    const qint64 pre_roll = qint64(wb_.calculated_negative_padding);
    wb_._show_loading_overlay(QStringLiteral("Exporting to ") + display + QStringLiteral("…"));
    auto *worker = new MultiFormatExportWorker(std::move(copy), pre_roll, ProjectManager(root), target, out);
    worker->setParent(this);
    connect(worker, &SongJobWorker::progress_updated, this,
            [this](int, int, const QString &stage, const QString &status) {
                wb_._show_loading_overlay(stage + QStringLiteral(": ") + status);
            });
    connect(worker, &SongJobWorker::finished_signal, this, [this, display](const QString &written) {
        wb_._hide_loading_overlay();
        forget_finished();
        toast_success(QStringLiteral("Export complete"), display + QStringLiteral(" written to:\n") + written);
    });
    connect(worker, &SongJobWorker::error_signal, this, [this](const QString &text) {
        wb_._hide_loading_overlay();
        forget_finished();
        toast_error(QStringLiteral("Export failed"), text);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _background_exports << worker;
    worker->start();
}

// ----------------------------------------------------------- stereo mixes --

void WorkbenchExport::_sync_stereo_mix_controls() {
    const bool on = wb_.current_song && wb_.current_song->stereo_mix_config && wb_.current_song->stereo_mix_config->enabled;
    {
        // Setting the box emits its toggled signal. Blocking it keeps a mere refresh from being
        // taken for a click by the user, which could change the song and save it.
        const QSignalBlocker block(wb_.action_bar->chk_stereo_mix);
        wb_.action_bar->chk_stereo_mix->setChecked(on);
    }
    wb_.action_bar->btn_stereo_mix->setEnabled(on);
}

// The first tick creates a configuration suited to the song. Unticking clears just the flag, so
// the mixes a user has set up come back with the next tick. The routing is optional and passed as
// null when none could be loaded.
void WorkbenchExport::_on_stereo_mix_toggled(bool ticked) {
    wb_.action_bar->btn_stereo_mix->setEnabled(ticked && wb_.current_song);
    if (!wb_.current_song) return;
    SongModel &song = *wb_.current_song;
    if (ticked && !song.stereo_mix_config) {
        const std::optional<BusRoutingConfig> routing = load_current_routing();
        song.stereo_mix_config = build_default_config(song, _song_has_guide_cues(), routing ? &*routing : nullptr);
    }
    if (song.stereo_mix_config && song.stereo_mix_config->enabled != ticked) {
        song.stereo_mix_config->enabled = ticked;
        wb_.save_project_only();  // asked for, so a crash cannot lose the change the song shows as unsaved
    }
}

void WorkbenchExport::_open_stereo_mix_dialog() {
    if (!wb_.current_song) return;
    SongModel &song = *wb_.current_song;
    const bool has_guide = _song_has_guide_cues();
    const std::optional<BusRoutingConfig> routing = load_current_routing();
    // The dialog works on a copy that has been matched to the song's present tracks. Cancelling
    // discards the copy and leaves the stored settings as they were.
    StereoMixConfig config = song.stereo_mix_config
                                 ? *song.stereo_mix_config
                                 : build_default_config(song, has_guide, routing ? &*routing : nullptr);
    sync_config_with_song(config, song, has_guide, routing ? &*routing : nullptr);
    const QString root = project_root();
    const QString folder = default_output_folder(root.isEmpty() ? QString() : ProjectManager(root).exports_path, song);
    StereoMixDialog dialog(song, config, folder, has_guide, routing, &wb_);
    if (run_dialog(dialog) != QDialog::Accepted) return;
    // The song is tested again because the dialog runs an event loop, during which it could have
    // been closed.
    if (!wb_.current_song) return;
    wb_.current_song->stereo_mix_config = dialog.result_config();
    _sync_stereo_mix_controls();
    wb_.save_project_only();
    // Exporting comes last, since it reads its settings from the song, where the dialog's result
    // has just been stored.
    if (dialog.export_now) _export_stereo_mixes_now();
}

void WorkbenchExport::_export_stereo_mixes_now() {
    if (!wb_.current_song || !wb_.current_song->stereo_mix_config) return;
    const StereoMixConfig &config = *wb_.current_song->stereo_mix_config;
    const std::vector<StereoMixDef> enabled = config.enabled_mixes();
    // Stops quietly when no enabled mix would produce sound. An empty list gives the same answer,
    // so having no enabled mixes needs no test of its own.
    if (std::none_of(enabled.begin(), enabled.end(), [](const StereoMixDef &m) { return m.has_audible_send(); }))
        return;
    const QString root = project_root();
    if (root.isEmpty()) {
        toast_warning(QStringLiteral("No project root"), QStringLiteral("Set the Project Root in Settings → General first."));
        return;
    }
    wb_._sync_song_for_save();
    // The song and settings are copied for the worker, which keeps later edits in the workbench
    // out of a running export.
    SongModel copy = *wb_.current_song;
    StereoMixConfig settings = config;
    const ProjectManager pm(root);
    // A folder chosen by the user wins; the default is derived from the exports path and the song.
    const QString folder =
        settings.output_folder.isEmpty() ? default_output_folder(pm.exports_path, copy) : settings.output_folder;
    TaskOptions options;
    options.subtitle = copy.title;
    options.cancellable = false;
    const QString task_id =
        get_task_manager().create_task(TaskType::StereoMixExport, QStringLiteral("Exporting stereo mixes"), options)->id;
    get_task_manager().start_task(task_id);
    auto *worker = new StereoMixWorker(AudioProcessor(pm), std::move(copy), std::move(settings), folder,
                                       qint64(wb_.calculated_negative_padding));
    worker->setParent(this);
    connect(worker, &SongJobWorker::progress_updated, this,
            [task_id](int current, int total, const QString &item, const QString &) {
                get_task_manager().update_progress(task_id, std::nullopt, item, current, total);
            });
    connect(worker, &SongJobWorker::finished_signal, this, [this, task_id](const QString &) {
        get_task_manager().complete_task(task_id);
        forget_finished();
    });
    connect(worker, &SongJobWorker::error_signal, this, [this, task_id](const QString &text) {
        get_task_manager().fail_task(task_id, text);
        forget_finished();
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _background_exports << worker;
    worker->start();
}

// ----------------------------------------------------------- song details --

void WorkbenchExport::_open_st4_details_editor() {
    if (!wb_.current_song) return;
    const SongModel &song = *wb_.current_song;
    QStringList files;
    qint64 longest = 0;
    // Finds the longest track for the dialog, which takes seconds: 245000 ms is passed as 245.0.
    // Without tracks the length is 0. A tempo of zero or below is replaced by 120.
    for (const TrackModel &t : song.tracks) {
        files << t.filename;
        longest = std::max(longest, qint64(t.duration_ms));
    }
    St4DetailsDialog dialog(song.st4_details, files, &wb_, double(longest) / 1000.0, song.bpm > 0 ? song.bpm : 120);
    if (run_dialog(dialog) != QDialog::Accepted || !wb_.current_song) return;
    wb_.current_song->st4_details = dialog.result_details();
    const St4SongDetails &d = wb_.current_song->st4_details;
    wb_.save_project_only();  // asked for, so a crash cannot lose the change the song shows as unsaved
    wb_.cut_edits->_sync_trim_to_canvas();
    wb_.cut_edits->_push_trim_envelope();
    wb_.song_details_section->set_details(d);
    // Speeds that are not finite or not positive become 1.0, and the rest are limited to 0.5 to
    // 1.5. This also protects the division below: a speed of 1.25 gives a tempo ratio of 0.8, and
    // a stored 2.0 is treated as 1.5.
    const double speed = std::clamp(std::isfinite(d.speed) && d.speed > 0 ? d.speed : 1.0, 0.5, 1.5);
    wb_.transport->set_speed_value(speed);
    wb_.transport->set_pitch_value(d.pitch);
    wb_.speed->_on_tempo_ratio_changed(1.0 / speed);
    wb_.speed->_apply_pitch_preview();
}

void WorkbenchExport::_on_song_details_edited(SongDetailsSection::Fields fields) {
    if (!wb_.current_song) return;
    St4SongDetails &d = wb_.cut_edits->_ensure_st4_details();
    // `d` refers to the song's own details, which `apply_to` changes in place. The old values must
    // be copied first, or the comparisons below would find no difference.
    const double speed = d.speed;
    const int pitch = d.pitch;
    const int tune = d.tune;
    wb_.song_details_section->apply_to(d, fields);
    const St4SongDetails now = d;
    // Playback is told about a new speed just when it really differs; the small tolerance absorbs
    // floating-point noise from the edit fields.
    if (std::abs(now.speed - speed) > 1e-9) {
        wb_.transport->set_speed_value(std::clamp(now.speed, 0.5, 1.5));
        wb_.speed->_on_song_speed_changed(now.speed, true);
    }
    // Tuning shares the pitch path, so a change to either one refreshes the pitch, even when the
    // pitch value itself is the same.
    if (now.pitch != pitch || now.tune != tune) {
        wb_.transport->set_pitch_value(now.pitch);
        wb_.speed->_on_song_pitch_changed(now.pitch, true);
    }
    wb_.save_project_only();
}

// -------------------------------------------------------------- MIDI tags --

void WorkbenchExport::_open_midi_commands_editor() {
    if (!wb_.current_song) return;
    // Channel 7 stands unless the stored text is a number, which is then limited to 1 to 16: "20"
    // becomes 16, while "abc" or a failed read leaves 7.
    int channel = 7;
    try {
        const auto value = RigDatabase().get_meta(QStringLiteral("midi_channel"), QStringLiteral("7"));
        bool ok = false;
        const int read = value && *value ? (*value)->trimmed().toInt(&ok) : 0;
        if (ok) channel = std::clamp(read, 1, 16);
    } catch (...) {
        channel = 7;
    }
    MidiCommandsDialog dialog(wb_.current_song->midi_commands, &wb_, wb_._playhead_user_ms(), channel);
    if (run_dialog(dialog) != QDialog::Accepted || !wb_.current_song) return;
    wb_.current_song->midi_commands = dialog.result_tags();
    wb_.save_project_only();  // asked for, so a crash cannot lose the change the song shows as unsaved
    // The sender holds a list built from the old tags, so it is rebuilt while live MIDI is on.
    if (wb_.device_commands && wb_.device_commands->_live_midi_on()) wb_.device_commands->_rebuild_live_midi();
}

// --------------------------------------------------------------- teardown --

void WorkbenchExport::shutdown() {
    // A speech callback may still hold its chain after the list is cleared. With the index at the
    // end, such a callback starts no further cue and goes straight to `start_render`, which
    // returns at once when the workbench is shut down.
    for (auto &chain : chains_) chain->next = chain->request.missing_keys.size();
    chains_.clear();
}

} // namespace qv
