// The explicit save and what rides on it (duplicate). The committed write
// goes through the same single writer thread as the autosave, after any
// recovery write already handed to it, so the GUI thread never waits on the
// disk and the two never interleave.
#include "gui/workbench/workbench_save.h"
#include "core/markers/marker_rules.h"

#include "core/library/song_folder_marker.h"
#include "core/model/guide_marker.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "core/app/timer_scheduler.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/song_details_section.h"
#include "gui/widgets/unsaved_changes.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_export.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_speed.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>
#include <QThreadPool>

#include <memory>

namespace qv {

Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

WorkbenchSave::WorkbenchSave(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    setObjectName(QStringLiteral("saving"));
    save_writer_ = new QThreadPool(this);
    save_writer_->setMaxThreadCount(1);
}

void WorkbenchSave::cancel_pending_autosave() {
    if (save_timer_) wb_.timers().cancel(std::exchange(save_timer_, 0));
}

void WorkbenchSave::shutdown() {
    cancel_pending_autosave();
    _settle_save_waiters(fail(QStringLiteral("The workbench is closing.")));
    if (!save_writer_->waitForDone(WorkbenchWidget::BACKGROUND_WAIT_MS))
        qCWarning(lcWorkbench, "The recovery write did not finish within 5s at shutdown");
}

void WorkbenchSave::_sync_song_for_save() {
    // The workbench's marker list is what the song stores.
    wb_.current_song->guide_markers = song_markers_of(wb_.markers);
}

std::optional<QString> WorkbenchSave::_save_source_folder() const {
    if (wb_._ingest_source_folder) return wb_._ingest_source_folder;
    if (wb_.current_song && !wb_.current_song->tracks.empty())
        return QFileInfo(wb_.current_song->tracks.front().filepath).absolutePath();
    return std::nullopt;
}

WorkbenchWidget::SaveInputs WorkbenchSave::_take_save_inputs() {
    cancel_pending_autosave();
    _settle_save_waiters(fail(QStringLiteral("The song was handed to the export.")));
    _sync_song_for_save();
    return {*wb_.current_song, wb_._missing_tracks, _save_source_folder(), wb_.extra_bar_padding_ms};
}

void WorkbenchSave::_save_to_library(std::function<void(bool saved)> then) {
    if (!wb_.current_song || !wb_.current_song->staging_dir || wb_._shut_down) return;
    if (!wb_.loading_mode().isEmpty()) {
        // A load's markers and an import's stems and cues arrive until its
        // finalisation; a save now would write part of the song.
        _after_load.push_back([this, then = std::move(then)]() mutable { _save_to_library(std::move(then)); });
        return;
    }
    _start_save(std::move(then));
}

Status WorkbenchSave::save_now() {
    if (!wb_.current_song || !wb_.current_song->staging_dir || wb_._shut_down)
        return fail(QStringLiteral("No project is open."));
    if (!wb_.loading_mode().isEmpty()) return fail(QStringLiteral("The project is still loading."));
    // The caller (the close prompt) needs the outcome before it goes on; the
    // writer is waited for in an event loop so the progress stays painted.
    // Input is held back meanwhile: nothing else starts on the song.
    std::optional<Status> result;
    QEventLoop loop;
    _start_save([this, &result, &loop](bool saved) {
        result = saved ? Status{} : fail(last_save_error_);
        loop.quit();
    });
    if (!result) {
        wb_._show_loading_overlay(QStringLiteral("Saving Project"));
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        wb_._hide_loading_overlay();
    }
    return result.value_or(fail(QStringLiteral("The save did not finish.")));
}

WorkbenchSave::Stored WorkbenchSave::_stored_now() {
    _sync_song_for_save();
    Stored s{*wb_.current_song, qint64(wb_.calculated_negative_padding), _save_source_folder(),
             wb_.extra_bar_padding_ms};
    // Stems whose files are not in place stay in the project.
    for (const TrackModel &t : wb_._missing_tracks) s.song.tracks.push_back(t);
    return s;
}

void WorkbenchSave::_start_save(std::function<void(bool)> then) {
    Stored stored = _stored_now();
    cancel_pending_autosave();

    SongModel copy = std::move(stored.song);
    const QString dir = *wb_.current_song->staging_dir;
    const qint64 pad = stored.pre_roll_ms;
    const std::optional<QString> source = std::move(stored.source);
    const qint64 extra = stored.extra_bar_ms;
    const quint64 edits = edit_serial_;
    const quint64 token = wb_.song_token();
    ++committed_writes_;
    // The committed write holds the song as it is now: it answers the
    // recovery write it replaces.
    auto waiters = std::exchange(save_waiters_, {});

    QPointer<WorkbenchSave> self(this);
    auto finish = [self, edits, token, waiters = std::move(waiters), then = std::move(then)](
                      const Status &status, std::shared_ptr<const SavedFile> saved) {
        if (self) self->_on_save_finished(status, edits, std::move(saved), token);
        for (const auto &done : waiters) done(status);
        if (then) then(status.ok());
    };
    save_writer_->start([copy, dir, pad, source, extra, finish = std::move(finish)]() mutable {
        Status status;
        std::shared_ptr<const SavedFile> saved;
        try {
            status = write_committed_state(copy, dir, pad, source, extra);
            if (status)
                saved = std::make_shared<const SavedFile>(
                    SavedFile{dir, StateManager::build_state_dict(copy, pad, source, extra)});
        } catch (const std::exception &e) {
            status = fail(QString::fromUtf8(e.what()));
        } catch (...) {
            status = fail(QStringLiteral("unknown error"));
        }
        QMetaObject::invokeMethod(qApp, [finish = std::move(finish), status, saved] { finish(status, saved); },
                                  Qt::QueuedConnection);
    });
}

void WorkbenchSave::_on_save_finished(const Status &status, quint64 edits_at_save,
                                      std::shared_ptr<const SavedFile> saved, quint64 token) {
    // A song opened meanwhile is not the one written: its state is its own.
    const bool same_song = token == wb_.song_token();
    if (same_song && committed_writes_ > 0) --committed_writes_;
    if (!status) {
        last_save_error_ = status.error();
        qCWarning(lcWorkbench, "Save failed: %s", qUtf8Printable(status.error()));
        // The song stays unsaved and its edits stay in the recovery file.
        if (same_song) _do_background_save();
        error_dialog(&wb_, QStringLiteral("Save Failed"),
                     QStringLiteral("The project could not be saved: ") + status.error());
        return;
    }
    last_save_error_.clear();
    if (!same_song) {
        emit wb_.song_saved();
        return;
    }
    // What the file holds now, edits made while it was written or not: an
    // undo back to it is back at the saved state.
    if (saved) saved_state_ = std::move(saved);
    if (edit_serial_ == edits_at_save) {
        _set_dirty(false);
    } else if (_at_saved_state()) {
        // The edits made while it was written came back to what it holds.
        _settle_saved();
    } else if (!wb_._dirty) {
        // An edit made while it was written, an undo included, is not in
        // the file: the song is unsaved, and its recovery file gets it.
        save_project_only();
    }
    if (!wb_._dirty) {
        wb_.action_bar->save_status_label->setText(QStringLiteral("Saved"));
        wb_.action_bar->save_status_label->setStyleSheet(label_style(css(Colors::ACCENT_PRIMARY), Fonts::SIZE_SMALL, 600) +
                                                     QStringLiteral("padding: 0 8px;"));
        if (save_status_timer_) wb_.timers().cancel(save_status_timer_);
        QPointer<WorkbenchSave> self(this);
        save_status_timer_ = wb_.timers().single_shot(WorkbenchWidget::SAVE_STATUS_MS, [self] {
            if (!self) return;
            self->save_status_timer_ = 0;
            self->_reset_save_status_style();
            if (!self->wb_._dirty) self->wb_.action_bar->save_status_label->clear();
        });
    }
    emit wb_.song_saved();
}

void WorkbenchSave::pause_autosave_until_restart() {
    autosave_paused_ = true;
    // A pending write would carry the older song: dropped, not flushed.
    cancel_pending_autosave();
    _settle_save_waiters(fail(QStringLiteral("Autosave paused until restart")));
    wb_.action_bar->save_status_label->setText(QStringLiteral("Autosave paused until restart"));
}

void WorkbenchSave::_reset_save_status_style() {
    wb_.action_bar->save_status_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL) +
                                                 QStringLiteral("padding: 0 8px;"));
}

void WorkbenchSave::_duplicate_project() {
    if (!wb_.current_song || !wb_.current_song->staging_dir || wb_._shut_down) return;
    // Duplicate waits for its save and its copy, showing that it does; both
    // run on the writer, so the copy never meets a write of the folder half done.
    wb_._show_loading_overlay(QStringLiteral("Duplicating Project"));
    QPointer<WorkbenchSave> self(this);
    _save_to_library([self](bool saved) {
        if (!self) return;
        WorkbenchWidget &wb = self->wb_;
        const QString root = QSettings().value(QStringLiteral("project_root")).toString().trimmed();
        // Duplicate copies the folder: only a song whose save landed is copied.
        if (!saved || !wb.current_song || !wb.current_song->staging_dir || root.isEmpty() || wb._shut_down) {
            wb._hide_loading_overlay();
            return;
        }
        const QString folder = *wb.current_song->staging_dir;
        const QString title = wb.current_song->title;
        self->save_writer_->start([self, root, folder, title] {
            QString error;
            bool copied = false;
            try {
                copied = ProjectManager(root).duplicate_project(folder, &error).has_value();
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            } catch (...) {
                error = QStringLiteral("unknown error");
            }
            QMetaObject::invokeMethod(qApp, [self, copied, error, title] {
                if (self) self->_on_duplicated(copied, error, title);
            }, Qt::QueuedConnection);
        });
    });
}

void WorkbenchSave::_on_duplicated(bool copied, const QString &error, const QString &title) {
    wb_._hide_loading_overlay();
    if (copied) {
        info_box(&wb_, QStringLiteral("Project Duplicated"),
                 QStringLiteral("Created a copy of '") + title +
                     QStringLiteral("'.\n\nYou can find it in the Librarian as the '(Copy)' version.\n"
                                    "The current workbench still has the original open."));
    } else {
        qCWarning(lcWorkbench, "Duplication failed: %s", qUtf8Printable(error));
        warning_box(&wb_, QStringLiteral("Duplication Failed"),
                    QStringLiteral("Could not duplicate the project. Check the log for details."));
    }
}

void WorkbenchSave::_rename_song() {
    if (!wb_.current_song) return;
    SongModel &song = *wb_.current_song;
    TitleArtistDialog dialog(song.title_display(), song.artist_display(), ORDER_TITLE_ARTIST, song.project_name, &wb_);
    if (run_dialog(dialog) != QDialog::Accepted) return;
    const auto [title, artist] = dialog.values();
    if (title.trimmed().isEmpty()) return;
    song.title = title;
    song.artist = artist;
    song.project_name = dialog.project_name();
    if (song.sanitized_info && song.sanitized_info->is_object()) {
        (*song.sanitized_info)["title_display"] = title.toStdString();
        (*song.sanitized_info)["artist_display"] = artist.toStdString();
        (*song.sanitized_info)["artist_display_short"] = artist.toStdString();
    }
    if (song.staging_dir) {
        SongInfo info;
        info.title = title.toStdString();
        info.artist = artist.toStdString();
        restamp_metadata(*song.staging_dir, info);  // leaves a missing or unreadable file alone
    }
    wb_._update_transport_info();
    save_project_only();
}

void WorkbenchSave::_run_after_load() {
    auto actions = std::exchange(_after_load, {});
    for (auto &a : actions) a();
    if (std::exchange(held_back_, false) && wb_._dirty && !save_timer_ && !autosave_paused_) _arm_autosave();
}

void WorkbenchSave::drop_unsaved_writes() {
    cancel_pending_autosave();
    held_back_ = false;
    _settle_save_waiters(fail(QStringLiteral("The song was not kept.")));
}

void WorkbenchSave::discard_unsaved_song() {
    if (wb_.speed) wb_.speed->clear_for_new_song();  // a typed tempo waiting for its save goes too
    if (wb_.song_details_section) wb_.song_details_section->flush_pending();
    drop_unsaved_writes();
    discard_on_close_ = false;
    const std::optional<QString> made = std::exchange(wb_._song_folder_made, std::nullopt);
    if (!wb_.current_song || !wb_.current_song->staging_dir) return;
    const QString dir = *wb_.current_song->staging_dir;
    const bool ours = made && QDir::cleanPath(*made) == QDir::cleanPath(dir);
    discarding_.insert(QDir::cleanPath(dir));
    QPointer<WorkbenchSave> self(this);
    save_writer_->start([self, dir, ours] {
        if (!ours || QFileInfo::exists(StateManager::working_path(dir))) {
            StateManager::discard_recovery(dir);
            WorkbenchGuides::remove_cue_folder_made(dir);
        } else if (!QDir(dir).removeRecursively()) {
            qCWarning(lcWorkbench, "Could not remove the discarded song's folder %s", qUtf8Printable(dir));
        }
        QMetaObject::invokeMethod(qApp, [self, dir] {
            if (self) self->discarding_.remove(QDir::cleanPath(dir));
        }, Qt::QueuedConnection);
    });
}

ojson WorkbenchSave::_state_now() {
    const Stored s = _stored_now();
    return StateManager::build_state_dict(s.song, s.pre_roll_ms, s.source, s.extra_bar_ms);
}

void WorkbenchSave::remember_loaded_state() {
    saved_state_.reset();
    if (std::exchange(committed_load_, false) && !wb_._dirty && wb_.current_song && wb_.current_song->staging_dir)
        saved_state_ = std::make_shared<const SavedFile>(SavedFile{*wb_.current_song->staging_dir, _state_now()});
}

bool WorkbenchSave::_at_saved_state() {
    return saved_state_ && committed_writes_ == 0 && wb_.current_song && wb_.current_song->staging_dir &&
           QDir::cleanPath(*wb_.current_song->staging_dir) == QDir::cleanPath(saved_state_->dir) &&
           wb_.loading_mode().isEmpty() && _state_now() == saved_state_->state;
}

void WorkbenchSave::_settle_saved() {
    cancel_pending_autosave();
    held_back_ = false;
    // After the recovery writes handed over before it; those waiting for
    // the recovery write have the song on disk as the committed file.
    save_writer_->start([dir = *wb_.current_song->staging_dir, waiters = std::exchange(save_waiters_, {})] {
        StateManager::clear_recovery(dir);
        if (!waiters.empty())
            QMetaObject::invokeMethod(qApp, [waiters] {
                for (const auto &done : waiters) done(Status{});
            }, Qt::QueuedConnection);
    });
    _set_dirty(false);
}

void WorkbenchSave::settle_if_back_at_saved() {
    if (wb_._dirty && _at_saved_state()) _settle_saved();
}

void WorkbenchSave::save_unless_saved() {
    if (!wb_._dirty && _at_saved_state()) return;
    save_project_only();
}

void WorkbenchSave::_set_dirty(bool dirty) {
    if (dirty == wb_._dirty) return;
    wb_._dirty = dirty;
    wb_.action_bar->save_status_label->setText(
        dirty ? icons::icon_text(QStringLiteral("dot"), QStringLiteral("Unsaved"),
                                 QString::fromLatin1(Colors::TEXT_TERTIARY), 10)
              : QString());
    emit wb_.dirty_changed(dirty);
}

void WorkbenchSave::save_project_only() {
    if (!wb_.current_song || !wb_.current_song->staging_dir) return;
    discard_on_close_ = false;  // an edit after the answer is kept
    ++edit_serial_;
    _set_dirty(true);
    if (autosave_paused_) return;
    _arm_autosave();
}

void WorkbenchSave::_arm_autosave() {
    if (save_timer_) wb_.timers().cancel(save_timer_);
    QPointer<WorkbenchSave> self(this);
    save_timer_ = wb_.timers().single_shot(WorkbenchWidget::AUTOSAVE_DELAY_MS, [self] {
        if (!self) return;
        self->save_timer_ = 0;
        self->_do_background_save();
    });
}

void WorkbenchSave::save_project_only(std::function<void(Status)> done) {
    if (!wb_.current_song || !wb_.current_song->staging_dir || wb_._shut_down) {
        done(fail(QStringLiteral("There is no project folder to save into.")));
        return;
    }
    save_project_only();
    save_waiters_.push_back(std::move(done));
    if (autosave_paused_) _settle_save_waiters(fail(QStringLiteral("Autosave paused until restart")));
}

void WorkbenchSave::_settle_save_waiters(const Status &status) {
    for (auto &done : std::exchange(save_waiters_, {})) done(status);
}

void WorkbenchSave::_do_background_save() {
    if (!wb_.current_song || !wb_.current_song->staging_dir || wb_._shut_down || autosave_paused_) {
        _settle_save_waiters(fail(QStringLiteral("The song could not be written.")));
        return;
    }
    if (!wb_.loading_mode().isEmpty()) {
        // Held back until the load is in: a reopen's markers are not in yet,
        // and a load given up writes nothing of its half song.
        held_back_ = true;
        _settle_save_waiters(fail(QStringLiteral("The song is still loading.")));
        return;
    }
    if (wb_.guides) wb_.guides->_normalize_marker_alignments();
    // Edits that came back to what the committed file holds, by whatever
    // path (a value typed back, a text field's own undo): nothing unsaved.
    if (_at_saved_state()) {
        _settle_saved();
        return;
    }
    _sync_song_for_save();
    // The copy is taken here on the GUI thread; the writer only writes it.
    SongModel copy = *wb_.current_song;
    for (const TrackModel &t : wb_._missing_tracks) copy.tracks.push_back(t);
    const QString dir = *wb_.current_song->staging_dir;
    const qint64 pad = qint64(wb_.calculated_negative_padding);
    const std::optional<QString> source = wb_._ingest_source_folder;
    const qint64 extra = wb_.extra_bar_padding_ms;
    const quint64 ticket = StateManager::autosave_ticket(dir);
    auto waiters = std::exchange(save_waiters_, {});
    save_writer_->start([copy, dir, pad, source, extra, ticket, waiters = std::move(waiters)]() mutable {
        Status status;
        try {
            const StateSaveResult saved = StateManager::save_recovery(copy, dir, pad, ticket, source, extra);
            if (!saved) {
                qCWarning(lcWorkbench, "Auto-save error: %s", qUtf8Printable(saved.error()));
                status = fail(saved.error());
            }
        } catch (const std::exception &e) {
            qCWarning(lcWorkbench, "Auto-save error: %s", e.what());
            status = fail(QString::fromUtf8(e.what()));
        } catch (...) {
            qCWarning(lcWorkbench, "Auto-save error");
            status = fail(QStringLiteral("unknown error"));
        }
        // The write-done reports run on the GUI thread, in write order.
        if (!waiters.empty())
            QMetaObject::invokeMethod(qApp, [waiters = std::move(waiters), status] {
                for (const auto &done : waiters) done(status);
            }, Qt::QueuedConnection);
    });
}

void WorkbenchSave::_flush_pending_autosave() {
    // A pending autosave belongs to the song going away: written now, not
    // dropped, unless the user chose to discard that song.
    if (std::exchange(discard_on_close_, false)) {
        discard_unsaved_song();
        return;
    }
    if (!save_timer_) return;
    wb_.timers().cancel(std::exchange(save_timer_, 0));
    _do_background_save();
}

bool WorkbenchSave::wait_for_writes(int ms) { return save_writer_->waitForDone(ms); }


// ---------------------------------------------------- the façade's names --

void WorkbenchWidget::_sync_song_for_save() { saving->_sync_song_for_save(); }
std::optional<QString> WorkbenchWidget::_save_source_folder() const { return saving->_save_source_folder(); }
WorkbenchWidget::SaveInputs WorkbenchWidget::_take_save_inputs() { return saving->_take_save_inputs(); }
void WorkbenchWidget::_save_to_library(std::function<void(bool saved)> then) { saving->_save_to_library(std::move(then)); }
Status WorkbenchWidget::save_now() { return saving->save_now(); }

bool WorkbenchWidget::_settle_unsaved_song() {
    // A detail still being typed belongs to the song open now, and counts as unsaved.
    if (song_details_section) song_details_section->flush_pending();
    saving->forget_discard();
    if (!_dirty || !current_song) return true;
    _close_load_import_popup();
    return settle_unsaved_changes(this, QStringLiteral("Save before opening another song?"),
                                  [this] { return save_now(); },
                                  QStringLiteral("The song stays open so your changes are not lost."),
                                  [this] { saving->discard_when_closed(); });
}
void WorkbenchWidget::discard_unsaved_song() { saving->discard_unsaved_song(); }
void WorkbenchWidget::pause_autosave_until_restart() { saving->pause_autosave_until_restart(); }
bool WorkbenchWidget::autosave_paused() const { return saving->autosave_paused(); }
bool WorkbenchWidget::autosave_pending() const { return saving->autosave_pending(); }
void WorkbenchWidget::_duplicate_project() { saving->_duplicate_project(); }
void WorkbenchWidget::_rename_song() { saving->_rename_song(); }
void WorkbenchWidget::_set_dirty(bool dirty) { saving->_set_dirty(dirty); }
void WorkbenchWidget::save_project_only() { saving->save_project_only(); }
void WorkbenchWidget::save_project_only(std::function<void(Status)> done) { saving->save_project_only(std::move(done)); }
void WorkbenchWidget::_do_background_save() { saving->_do_background_save(); }
void WorkbenchWidget::_flush_pending_autosave() { saving->_flush_pending_autosave(); }
bool WorkbenchWidget::wait_for_writes(int ms) { return saving->wait_for_writes(ms); }

} // namespace qv
