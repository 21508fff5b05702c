// Opening a saved song folder: the library match for folders without
// project state, the recovery question, presenting the song and the load
// finalisation that runs once the loader has added every track.
#include "gui/workbench/workbench_loading.h"
#include "gui/workbench/workbench_save.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_devices.h"
#include "gui/workbench/marker_toolbar.h"

#include "core/audio/audio_codec.h"
#include "core/dsp/click_tools.h"
#include "core/library/library_index.h"
#include "core/library/library_repair.h"
#include "core/library/stem_matching.h"
#include "core/model/guide_marker.h"
#include "gui/workbench/workbench_guides.h"
#include "core/store/state_manager.h"
#include "core/util/json.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/song_details_section.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_kit.h"

#include <QCoreApplication>
#include <QDialog>
#include <QPointer>
#include <QDir>
#include <QTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace qv {

Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

namespace {

using workbench_kit::json_text;

// Read afresh on each call, so a changed setting counts at once. An empty result means no library
// root: the library lookup then reports no matches and load_project() does nothing.
QString project_root_setting() { return QSettings().value(QStringLiteral("project_root")).toString().trimmed(); }

// Compares cleaned absolute paths as text and does not resolve symbolic links. The added slash
// keeps a sibling out: /m/_StagingDB2 starts with /m/_StagingDB but is not inside it, while
// /m/_StagingDB/Song is. The folder itself counts as inside.
bool is_inside(const QString &path, const QString &dir) {
    const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString d = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    return p == d || p.startsWith(d + QLatin1Char('/'));
}

// Looks at the folder's own files and not at subfolders, sorted by name. A missing folder gives an
// empty list.
QStringList direct_audio_files(const QString &folder) {
    QStringList out;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &fi : entries)
        if (WorkbenchWidget::is_audio_file_name(fi.fileName())) out << fi.absoluteFilePath();
    return out;
}

} // namespace

// ------------------------------------------------------------ library match --

namespace {

// The song's projects as the library file and the song folders on disk hold them.
std::vector<SongEntry> projects_on_disk(const QString &root, const QString &title, const QString &artist) {
    // Each call builds its own index object, so it can run on a pool thread without sharing the
    // one the Library holds.
    LibraryIndex index(QDir(root).filePath(QStringLiteral("_StagingDB")));
    index.load();
    index.sync_with_staging();  // in memory only; the index is not written
    return index.find_projects_for_song(title, artist);
}

} // namespace

// The callback may run before this method returns (no library root, or no index held), later from
// the event loop, or not at all if another song has taken over. Callers must not count on a
// result, and must guard whatever they capture.
void WorkbenchLoading::_look_up_library_projects(const QString &source_folder,
                                                 std::function<void(std::vector<SongEntry>)> then) {
    const QString root = project_root_setting();
    if (root.isEmpty()) return then({});
    QString title, artist;
    const QString meta_path = QDir(source_folder).filePath(QStringLiteral("metadata.json"));
    if (QFileInfo::exists(meta_path)) {
        const std::optional<ojson> meta = read_json_file(meta_path);
        if (meta && meta->is_object()) {
            // The choice is made for each field on its own. If sanitized_info has title_display
            // but no artist_display, the title comes from there and the artist from the top level
            // of the file.
            if (const auto si = meta->find("sanitized_info"); si != meta->end() && si->is_object()) {
                title = si->contains("title_display") ? json_text(*si, "title_display") : json_text(*meta, "title");
                artist = si->contains("artist_display") ? json_text(*si, "artist_display") : json_text(*meta, "artist");
            } else {
                title = json_text(*meta, "title");
                artist = json_text(*meta, "artist");
            }
        }
    }
    if (title.isEmpty()) title = QFileInfo(source_folder).fileName();
    std::optional<std::vector<SongEntry>> held;
    if (wb_.library_projects) held = wb_.library_projects(title, artist);
    // An empty optional means that no index is held, so the disk is searched right here. An empty
    // list means the index was asked and knew no match, which still goes through the background
    // check below.
    if (!held) return then(projects_on_disk(root, title, artist));
    // The index the Library holds may be behind the disk (a song folder
    // deleted, a song saved by another launch): its matches are confirmed on
    // disk and a miss is looked up there, off the window's thread.
    const quint64 token = wb_.song_token();
    QPointer<WorkbenchLoading> self(this);
    // The lambda is mutable so that the held entries and the callback can be moved out of it. On
    // the pool it works on these copies; self is passed along and tested back on the GUI thread.
    wb_.run_background([self, token, root, title, artist, held = std::move(*held), then = std::move(then)]() mutable {
        std::vector<SongEntry> found;
        // Two held entries with one state file gone leave one match and no disk search. If both
        // are gone, the list is empty and the disk is searched.
        for (SongEntry &e : held)
            if (QFileInfo::exists(StateManager::working_path(e.staging_path))) found.push_back(std::move(e));
        if (found.empty()) found = projects_on_disk(root, title, artist);
        // Held through a shared pointer, so the queued lambda can move the list out although its
        // own captures are const.
        auto result = std::make_shared<std::vector<SongEntry>>(std::move(found));
        QMetaObject::invokeMethod(qApp, [self, token, result, then = std::move(then)] {
            // A load or import started meanwhile has moved the token on.
            if (!self || self->wb_._shut_down || token != self->wb_.song_token()) return;
            then(std::move(*result));
        }, Qt::QueuedConnection);
    });
}

// Ends in one of four ways: an error box when there is nothing to use, no action on cancel,
// loading a chosen project, or importing the folder's own audio as a new one.
void WorkbenchLoading::_open_folder_outside_library(const QString &folder, const std::vector<SongEntry> &matches) {
    const QStringList audio = direct_audio_files(folder);
    if (matches.empty() && audio.isEmpty()) {
        warning_box(&wb_, QStringLiteral("Error"), QStringLiteral("No project state or audio files found in selected folder."));
        return;
    }
    if (!matches.empty()) {
        const std::optional<QString> chosen = _prompt_project_choice(matches, folder);
        if (chosen && *chosen == QLatin1String("cancel")) return;
        if (chosen) {
            load_project(*chosen);
            return;
        }
    }
    // Reached without audio when there were matches and the user chose a new project; there is
    // nothing to build it from.
    if (audio.isEmpty()) return;
    // The library was looked up just now: the import does not ask again.
    _library_match_offered = true;
    // The flag is up for the length of this call alone, so it has to be read before ingest_files()
    // returns.
    ingest_files(audio);
    _library_match_offered = false;
}

// The result has three meanings: an empty optional asks for a new project, the text "cancel" means
// stop, and anything else is the staging path of the project to open.
std::optional<QString> WorkbenchLoading::_prompt_project_choice(const std::vector<SongEntry> &entries,
                                                             const QString &source_folder) {
    QDialog dialog(&wb_);
    dialog.setObjectName(QStringLiteral("projectChoiceDialog"));
    dialog.setWindowTitle(QStringLiteral("Song Already in Library"));
    dialog.setModal(true);
    dialog.setMinimumWidth(450);
    auto *layout = new QVBoxLayout(&dialog);
    const QString song_title = !entries.empty() && !entries.front().song_title.isEmpty()
                                   ? entries.front().song_title
                                   : QFileInfo(source_folder).fileName();
    const int n = int(entries.size());
    auto *text = new QLabel(QStringLiteral("\"%1\" already has %2 project%3 in your library.\n\n"
                                           "Open an existing project or create a new one?")
                                .arg(song_title)
                                .arg(n)
                                .arg(n > 1 ? QStringLiteral("s") : QString()),
                            &dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("projectChoiceList"));
    for (const SongEntry &e : entries) {
        QString row = !e.project_name.isEmpty() ? e.project_name : e.song_title + QStringLiteral(" - ") + e.artist;
        if (e.exported) row += QStringLiteral("  [Exported]");
        list->addItem(row);
    }
    // With the first row selected and Open Selected as the default button, pressing Enter at once
    // opens the first project.
    if (list->count() > 0) list->setCurrentRow(0);
    layout->addWidget(list);

    enum Choice { Cancel, Open, Create };
    // Starts as Cancel, so leaving the dialog without one of the buttons changes nothing.
    Choice choice = Cancel;
    auto *buttons = new QHBoxLayout;
    auto *open = new QPushButton(QStringLiteral("Open Selected"), &dialog);
    open->setProperty("class", QStringLiteral("primary"));
    open->setDefault(true);
    auto *create = new QPushButton(QStringLiteral("Create New Project"), &dialog);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    buttons->addWidget(open);
    buttons->addWidget(create);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // The handlers write to local variables by reference, so they are valid just while this
    // function runs; the choice is read after run_dialog() comes back.
    QObject::connect(open, &QPushButton::clicked, &dialog, [&] {
        choice = Open;
        dialog.accept();
    });
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, [&] {
        choice = Open;
        dialog.accept();
    });
    QObject::connect(create, &QPushButton::clicked, &dialog, [&] {
        choice = Create;
        dialog.accept();
    });
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);

    run_dialog(dialog);
    if (choice == Create) return std::nullopt;
    // Rows were added one for each entry in the same order, so the row number is also the index
    // into entries. With no row selected it is -1, and the answer falls through to cancel.
    const int row = list->currentRow();
    if (choice == Open && row >= 0 && row < n) return entries[size_t(row)].staging_path;
    return QStringLiteral("cancel");
}

// ------------------------------------------------------------- load_project --

bool WorkbenchLoading::_ask_recover() {
    QMessageBox box(&wb_);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Recover Unsaved Changes"));
    box.setText(QStringLiteral("Unsaved changes from your last session were found for this project."));
    box.setInformativeText(QStringLiteral("Recover them, or open the last saved version?"));
    QPushButton *recover = box.addButton(QStringLiteral("Recover"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Open Saved Version"), QMessageBox::DestructiveRole);
    box.setDefaultButton(recover);
    run_modal(box);
    // False has two outcomes in load_project(): a folder with nothing but a recovery file is left
    // alone, while for a folder with a saved version the recovery file is discarded.
    return box.clickedButton() == recover;
}

// Runs in three stages. The checks and questions that can call the load off come first, with the
// open song still there; then that song is cleared; then the state is read on the pool and handed
// to _present_read_project() on the GUI thread.
void WorkbenchLoading::load_project(const QString &folder_arg) {
    if (wb_._shut_down) return;
    const QString root = project_root_setting();
    if (root.isEmpty()) return;
    const QString staging_db = QDir(root).filePath(QStringLiteral("_StagingDB"));
    QString folder = folder_arg;
    // The dialog asks for a file, but what counts is the folder around it: picking another JSON
    // file in a song folder still loads that folder's project state.
    if (folder.isEmpty()) {
        const QString file = QFileDialog::getOpenFileName(
            &wb_, QStringLiteral("Select Project State"), staging_db,
            QStringLiteral("Project State (project_state.json);;JSON Files (*.json);;All Files (*)"));
        if (file.isEmpty()) return;
        folder = QFileInfo(file).absolutePath();
    }
    // Brings the path to one clean absolute form before it is compared with the staging folder and
    // handed to the store and the writer.
    folder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());

    // A staging folder holding only its recovery file is an import that
    // crashed before its first Save: its edits are offered, not refused.
    bool only_recovery = false;
    // With a working state file the normal load follows. Without one, a staging folder needs a
    // recovery file to go on, and a folder elsewhere is treated as source material to be matched
    // or imported.
    if (!QFileInfo::exists(StateManager::working_path(folder))) {
        if (is_inside(folder, staging_db)) {
            if (!QFileInfo::exists(StateManager::autosave_path(folder))) {
                error_dialog(&wb_, QStringLiteral("Project State Missing"),
                             QStringLiteral("This project's state file (project_state.json) is missing or corrupted.\n\n"
                                            "The project cannot be loaded for editing.\n\nFolder: ") +
                                 QFileInfo(folder).fileName());
                return;
            }
            only_recovery = true;
        } else {
            QPointer<WorkbenchLoading> self(this);
            // The answer may come after this object is gone, hence the guarded pointer. Nothing
            // has been cleared yet, so the open song stays while the lookup runs.
            _look_up_library_projects(folder, [self, folder](std::vector<SongEntry> matches) {
                if (self) self->_open_folder_outside_library(folder, matches);
            });
            return;
        }
    }

    // Has to come before the clearing below, since after that the open song's changes could no
    // longer be saved. A false result ends the load.
    if (!wb_._settle_unsaved_song()) return;
    // Declined, a recovery-only folder stays as it is and nothing is cleared.
    if (only_recovery && !_ask_recover()) return;

    // From here on the load is not called off by a question; the one still to come just picks
    // which version to read. The return point is recorded before _clear() takes the open song
    // down.
    wb_.stop_playback();
    _remember_return_point();
    _ingest_folder_made.reset();
    _clear();
    wb_._ingest_source_folder.reset();
    wb_._song_folder_made.reset();

    // For a recovery-only folder the user has agreed already, so the question is not put a second
    // time.
    bool recover = only_recovery;
    // Changes just discarded are not offered back while the writer sets them aside.
    if (!only_recovery && !wb_.saving->discarding(folder) && StateManager::has_recovery(folder)) {
        recover = _ask_recover();
        // Declining removes the recovery data now, so the same question does not come up at the
        // next load.
        if (!recover) StateManager::discard_recovery(folder);
    }

    // As an import's stems are, the state is read (and old baked clicks are
    // repaired, which decodes audio) off this thread; the song is presented
    // in one step once it is in. A save asked for meanwhile waits.
    _loading_mode = QStringLiteral("load");
    wb_._show_loading_overlay(QStringLiteral("Loading Project"));
    // Read after the clearing, so a token moved by it does not make this load look outdated when
    // its result arrives.
    const quint64 token = wb_.song_token();
    QPointer<WorkbenchLoading> self(this);
    wb_.run_background([self, token, folder, recover, only_recovery] {
        // Shared so that the queued lambda can hold the result and still move it out when it runs.
        auto read = std::make_shared<ProjectRead>(_read_project(folder, recover, only_recovery));
        QMetaObject::invokeMethod(qApp, [self, token, read] {
            // A load or import started meanwhile has moved the token on.
            if (!self || self->wb_._shut_down || token != self->wb_.song_token()) return;
            self->_present_read_project(std::move(*read));
        }, Qt::QueuedConnection);
    });
}

// Runs on a pool thread as a static method, so it must not touch widgets or the open song.
// Everything the GUI needs, errors included, travels back in the returned value.
WorkbenchLoading::ProjectRead WorkbenchLoading::_read_project(const QString &folder, bool recover, bool only_recovery) {
    ProjectRead read;
    read.folder = folder;
    read.recovered = recover;
    read.project = StateManager::load_project_state(folder, recover, &read.error);
    // A recovery-only folder is left out because it has no saved version to fall back on; its
    // error is reported as the load error. In the other case the second read overwrites
    // read.error, so the first message is put aside beforehand.
    if (!read.project && recover && !only_recovery) {
        // Unreadable unsaved changes do not lock the song away: the saved
        // version opens, and the recovery file stays for a later look.
        read.unreadable_recovery = read.error;
        read.project = StateManager::load_project_state(folder, false, &read.error);
        read.recovered = false;
    }
    // Changes the song just read, before anyone else sees it, so the loader later gets the
    // repaired file paths.
    if (read.project) WorkbenchWidget::_repair_baked_clicks(read.project->song, folder);
    return read;
}

// If both the recovery and the saved version failed to read, the warning is skipped and the error
// box alone appears, with the message of the last read.
void WorkbenchLoading::_present_read_project(ProjectRead read) {
    _loading_mode.clear();
    if (!read.unreadable_recovery.isEmpty() && read.project)
        warning_box(&wb_, QStringLiteral("Recover Unsaved Changes"),
                    QStringLiteral("The unsaved changes could not be read: ") + read.unreadable_recovery +
                        QStringLiteral("\n\nThe last saved version was opened instead."));
    // The previous song was cleared before the read began, so a failure ends with no song at all
    // and the start screen is brought up to date. The error box comes last, once the loading
    // overlay is gone.
    if (!read.project) {
        _loading_over();
        _return_folder.reset();
        wb_.saving->clear_after_load();
        wb_._hide_loading_overlay();
        wb_.current_song.reset();
        wb_._update_empty_overlay_visibility();
        error_dialog(&wb_, QStringLiteral("Error"), QStringLiteral("Load failed: ") + read.error);
        return;
    }
    // The stored warp layers sit where the saved pre-roll put them.
    const double saved_pre_roll = double(read.project->padding_ms);
    _present_song_in_workbench(std::move(read.project->song), read.folder, int(read.project->extra_bar_padding_ms));
    wb_._layers_pre_roll_ms = saved_pre_roll;
    // Recovered changes are not in the saved version, so the song counts as unsaved from the
    // start. A plain load, or one that fell back to the saved version, starts unchanged, and an
    // autosave still waiting is cancelled.
    if (read.recovered) {
        wb_._set_dirty(true);
    } else {
        wb_.saving->cancel_pending_autosave();
        wb_._set_dirty(false);
        wb_.saving->expect_committed_load();
    }
}

// Some tracks point at a click file with extra bars already rendered into it. This finds the plain
// file, works out how many bars were added from the two lengths, and stores that as an edit on the
// track. A track that does not fit is left as it is.
void WorkbenchWidget::_repair_baked_clicks(SongModel &song, const QString &folder) {
    // Taken from the working state file, so it stays empty when there is none, as with a
    // recovery-only folder.
    std::optional<QString> source_folder;
    if (const std::optional<ojson> state = read_json_file(StateManager::working_path(folder));
        state && state->is_object()) {
        if (const QString s = json_text(*state, "source_folder"); !s.isEmpty()) source_folder = s;
    }
    for (TrackModel &track : song.tracks) {
        // A track that already carries an extra-bar edit needs no repair, and a second one would
        // replace its values.
        if (track.extra_bar && !track.extra_bar->is_empty()) continue;
        // Strips the last suffix alone, so Click.v2_modified.wav gives Click.v2_modified and is
        // still recognised by its ending.
        const QString base = QFileInfo(track.filepath).completeBaseName();
        if (!base.endsWith(QLatin1String("_modified")) && !base.endsWith(QLatin1String("_extended"))) continue;
        const QString baked_name = QFileInfo(track.filepath).fileName();
        try {
            const QString key = normalize_stem_name(baked_name);
            const QString baked_abs = QFileInfo(track.filepath).absoluteFilePath();
            QString unbaked;
            // The order is a preference: the song folder, then the baked file's own folder, then
            // the source folder. The first match wins.
            QStringList dirs{folder, QFileInfo(track.filepath).absolutePath()};
            if (source_folder) dirs << *source_folder;
            for (const QString &dir : dirs) {
                // The break below leaves the inner loop alone, so this test is what skips the
                // remaining folders after a match.
                if (!unbaked.isEmpty() || !QFileInfo(dir).isDir()) continue;
                for (const QString &f : list_audio_files(dir)) {
                    // The baked file has the same key as itself and would otherwise be taken for
                    // its own source.
                    if (QFileInfo(f).absoluteFilePath() == baked_abs) continue;
                    if (normalize_stem_name(QFileInfo(f).fileName()) == key) {
                        unbaked = f;
                        break;
                    }
                }
            }
            if (unbaked.isEmpty()) continue;
            const auto plain = decode_audio_file(unbaked);
            if (!plain) throw std::runtime_error(plain.error().toStdString());
            const std::optional<FirstBar> bar = extract_first_bar(detect_bar_boundaries(*plain));
            // The bar length is the divisor below, so a length of zero or less has to be turned
            // away here.
            if (!bar || bar->end_ms - bar->start_ms <= 0) continue;
            const auto baked = decode_audio_file(track.filepath);
            if (!baked) throw std::runtime_error(baked.error().toStdString());
            const double bar_ms = double(bar->end_ms - bar->start_ms);
            // With bars of 2000 ms, a plain file of 180000 ms and a baked one of 183990 ms, 3990 /
            // 2000 is 1.995 and rounds to 2. Rounding takes up small differences in length between
            // the two files.
            const qint64 count = qint64(std::llround(double(baked->length_ms() - plain->length_ms()) / bar_ms));
            // A difference under half a bar, or a baked file shorter than the plain one, shows no
            // added bars, and the track keeps its path.
            if (count < 1) continue;
            // The track is changed after the last test, so a skip or a failure above cannot leave
            // it with a new path but no edit.
            track.filepath = unbaked;
            track.filename = QFileInfo(unbaked).fileName();
            track.extra_bar = ExtraBarEdit{count, bar->end_ms - bar->start_ms, bar->start_ms};
            qCInfo(lcWorkbench, "Repaired baked click %s -> %s with %lld extra bar(s)", qUtf8Printable(baked_name),
                   qUtf8Printable(track.filename), static_cast<long long>(count));
        } catch (const std::exception &e) {
            // Caught inside the loop, so a file that cannot be decoded costs this one track its
            // repair and the others go on.
            qCWarning(lcWorkbench, "Could not repair baked click %s: %s", qUtf8Printable(baked_name), e.what());
        }
    }
}

// Installs the song, sorts its tracks into present and missing files, and starts the loader. The
// job is not done on return: _finalize_project_load() completes it after the stems are in.
void WorkbenchLoading::_present_song_in_workbench(SongModel song, const QString &folder_path, int extra_bar_padding,
                                               const QString &overlay_title) {
    wb_.current_song = std::move(song);
    wb_.current_song->staging_dir = folder_path;
    // Kept for _finalize_project_load(), which reads the metadata from this folder and then resets
    // the field.
    wb_._load_folder_path = folder_path;
    wb_._update_transport_info();  // the title names this song while its stems load
    wb_.extra_bar_padding_ms = extra_bar_padding;
    // The model holds the board number already, so this records no edit.
    wb_.marker_bar->spin_pc->setValue(wb_.current_song->midi_pc + 1);
    if (wb_.device_commands) wb_.device_commands->_refresh_block_labels();
    // The stereo mix controls come with their area.
    wb_.song_details_section->set_details(wb_.current_song->st4_details);

    std::vector<TrackModel> kept;
    // Emptied for each song, so that one song's missing stems are not written into the next.
    wb_._missing_tracks.clear();
    for (const TrackModel &t : wb_.current_song->tracks) {
        if (QFileInfo::exists(t.filepath)) kept.push_back(t);
        else wb_._missing_tracks.push_back(t);
    }
    if (!wb_._missing_tracks.empty()) {
        // Kept aside and written back by every save, so a stem on a drive
        // that is not mounted right now is not dropped from the project.
        QStringList names;
        for (const TrackModel &t : wb_._missing_tracks) names << QFileInfo(t.filepath).fileName();
        qCWarning(lcWorkbench, "Stem files missing at load: %s", qUtf8Printable(names.join(QStringLiteral(", "))));
        warning_box(&wb_, QStringLiteral("Missing Stems"),
                    QStringLiteral("These stem files could not be found and are not loaded:\n\n") +
                        names.join(QLatin1Char('\n')) +
                        QStringLiteral("\n\nThey stay in the project and come back when their files are in place."));
    }
    QStringList paths;
    for (const TrackModel &t : kept) paths << t.filepath;
    // Worked out over the whole list at once. The loop below pairs names with tracks by index, so
    // the result must have one name for each path, in the same order.
    const QStringList names = wb_._simplify_filenames(paths);
    // The loader adds each track again as its audio arrives, so entries left here would appear
    // twice. The copies in kept carry the saved properties over.
    wb_.current_song->tracks.clear();

    QList<TrackLoadEntry> entries;
    for (size_t i = 0; i < kept.size(); ++i) entries.append({kept[i].filepath, kept[i], names[qsizetype(i)]});
    // Set again because _present_read_project() cleared the mode when the read came in.
    _loading_mode = QStringLiteral("load");
    wb_._show_loading_overlay(overlay_title);
    _start_track_loading(entries, QStringLiteral("load"));
}

// Brings the rest of the workbench into line with the loaded song. Markers and guides come first,
// then the metadata, then the canvas, cuts and mixer that depend on them, and the remembered state
// comes last.
void WorkbenchLoading::_finalize_project_load() {
    if (!wb_.current_song) return;
    SongModel &song = *wb_.current_song;
    // The workbench's list is rebuilt from the song's guide markers, so nothing of an earlier list
    // stays.
    wb_.markers.clear();
    for (const GuideMarker &m : song.guide_markers) wb_.markers.push_back(m.to_dict());
    wb_.guides->_normalize_marker_alignments();
    wb_.guides->_resolve_guide_marker_paths();
    // The active voice's files are in place before the one sync below.
    wb_.guides->_resolve_guides_to_active_voice();
    wb_._sync_song_for_save();

    // Falls back to the song's staging folder when no load path is set. With neither, the metadata
    // step is skipped and the song keeps its own values.
    const QString folder = wb_._load_folder_path.value_or(song.staging_dir.value_or(QString()));
    if (!folder.isEmpty()) {
        QString error;
        const std::optional<ojson> meta = read_metadata(folder, &error);
        if (!meta) {
            // No error: there is no metadata file, which is fine.
            if (!error.isEmpty()) qCWarning(lcWorkbench, "Error loading metadata: %s", qUtf8Printable(error));
        } else {
            // A filled title or artist in the metadata replaces the song's, and an empty one
            // changes nothing. The kv_slug goes the other way: the song's own value stays, and the
            // metadata just fills a gap.
            if (const QString t = json_text(*meta, "title"); !t.isEmpty()) song.title = t;
            if (const QString a = json_text(*meta, "artist"); !a.isEmpty()) song.artist = a;
            if (const auto si = meta->find("sanitized_info"); si != meta->end()) song.sanitized_info = *si;
            if (const QString slug = json_text(*meta, "kv_slug"); !slug.isEmpty() && song.kv_slug.isEmpty())
                song.kv_slug = slug;
        }
    }
    // Shown again because the metadata may have changed the title or the artist since the loading
    // began.
    wb_._update_transport_info();
    wb_.canvas->set_markers(wb_.markers);
    wb_.recalc_negative_time();
    wb_._sync_guide_regions();
    // The cut display and the mixer's cuts are rebuilt after the markers and guide regions have
    // been set.
    if (wb_.cut_edits) {
        wb_.cut_edits->_refresh_cut_ui();
        wb_.cut_edits->_rebuild_cuts_in_mixer();
    }
    // The voice reconcile never opens a box on load; it runs on the next turn.
    QTimer::singleShot(0, wb_.guides, [g = QPointer<WorkbenchGuides>(wb_.guides)] {
        // By the next turn the guides object may have been destroyed, so the pointer is tested
        // first.
        if (g) g->reconcile_guide_voice();
    });
    wb_.update_mixer_state();
    // Used up here, so a later run does not read this folder's metadata into another song.
    wb_._load_folder_path.reset();
    // Comes last so that the state it remembers includes the guide, marker and metadata changes
    // made above.
    wb_.saving->remember_loaded_state();
}

// ---------------------------------------------------- the façade's names --

void WorkbenchWidget::load_project(const QString &folder) { loading->load_project(folder); }
// Passes the song on by move, so the caller's model is handed over instead of copied again.
void WorkbenchWidget::_present_song_in_workbench(SongModel song, const QString &folder_path, int extra_bar_padding,
                                                 const QString &overlay_title) {
    loading->_present_song_in_workbench(std::move(song), folder_path, extra_bar_padding, overlay_title);
}
void WorkbenchWidget::_finalize_project_load() { loading->_finalize_project_load(); }

} // namespace qv
