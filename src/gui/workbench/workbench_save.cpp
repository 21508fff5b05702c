// The explicit save and what rides on it (duplicate). The committed write
// goes through the same single writer thread as the autosave, after any
// recovery write already handed to it, so the GUI thread never waits on the
// disk and the two never interleave.
#include "core/markers/marker_rules.h"
#include "gui/workbench/workbench_widget.h"

#include "core/library/song_folder_marker.h"
#include "core/model/guide_marker.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "core/app/timer_scheduler.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/action_bar.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>
#include <QThreadPool>

#include <memory>
#include <mutex>

namespace qv {

Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

namespace {

// Outcome of one committed write, handed from the writer to the GUI thread.
struct SaveOutcome {
    std::mutex mutex;
    bool done = false;
    bool handled = false;
    Status status;
};

} // namespace

void WorkbenchWidget::_sync_song_for_save() {
    // The workbench's marker list is what the song stores.
    current_song->guide_markers.clear();
    for (const ojson &m : markers) current_song->guide_markers.push_back(GuideMarker::from_dict(marker_for_song(m)));
}

std::optional<QString> WorkbenchWidget::_save_source_folder() const {
    if (_ingest_source_folder) return _ingest_source_folder;
    if (current_song && !current_song->tracks.empty())
        return QFileInfo(current_song->tracks.front().filepath).absolutePath();
    return std::nullopt;
}

WorkbenchWidget::SaveInputs WorkbenchWidget::_take_save_inputs() {
    if (save_timer_) timers_->cancel(std::exchange(save_timer_, 0));
    _settle_save_waiters(fail(QStringLiteral("The song was handed to the export.")));
    _sync_song_for_save();
    return {*current_song, _missing_tracks, _save_source_folder(), extra_bar_padding_ms};
}

void WorkbenchWidget::_save_to_library(std::function<void(bool saved)> then) {
    _start_save(std::move(then), false);
}

Status WorkbenchWidget::save_now() {
    Status result = fail(QStringLiteral("No project is open."));
    bool ran = false;
    _start_save([&](bool saved) {
        ran = true;
        result = saved ? Status{} : fail(last_save_error_);
    }, true);
    if (!ran && _loading_mode == QLatin1String("load"))
        return fail(QStringLiteral("The project is still loading."));
    return result;
}

void WorkbenchWidget::_start_save(std::function<void(bool)> then, bool wait) {
    if (!current_song || !current_song->staging_dir || _shut_down) return;
    if (_loading_mode == QLatin1String("load")) {
        // The song's markers arrive with the finalisation; a save now would
        // write the song without them.
        if (!wait) _after_load.push_back([this, then = std::move(then)]() mutable { _start_save(std::move(then), false); });
        return;
    }
    _sync_song_for_save();
    if (save_timer_) timers_->cancel(std::exchange(save_timer_, 0));

    SongModel copy = *current_song;
    for (const TrackModel &t : _missing_tracks) copy.tracks.push_back(t);
    const QString dir = *current_song->staging_dir;
    const qint64 pad = qint64(calculated_negative_padding);
    const std::optional<QString> source = _save_source_folder();
    const qint64 extra = extra_bar_padding_ms;
    const quint64 edits = edit_serial_;
    // The committed write holds the song as it is now: it answers the
    // recovery write it replaces.
    auto waiters = std::exchange(save_waiters_, {});

    auto outcome = std::make_shared<SaveOutcome>();
    QPointer<WorkbenchWidget> self(this);
    auto finish = [self, outcome, edits, waiters = std::move(waiters), then = std::move(then)]() mutable {
        {
            std::lock_guard lock(outcome->mutex);
            if (outcome->handled || !outcome->done) return;
            outcome->handled = true;
        }
        if (self) self->_on_save_finished(outcome->status, edits);
        for (const auto &done : waiters) done(outcome->status);
        if (then) then(outcome->status.ok());
    };
    save_writer_->start([outcome, copy, dir, pad, source, extra, finish]() mutable {
        Status status;
        try {
            const StateSaveResult saved = StateManager::save_project_state(copy, dir, pad, source, extra);
            if (!saved) {
                status = fail(saved.error());
            } else {
                StateManager::snapshot_backup(dir);
                StateManager::clear_recovery(dir);
            }
        } catch (const std::exception &e) {
            status = fail(QString::fromUtf8(e.what()));
        } catch (...) {
            status = fail(QStringLiteral("unknown error"));
        }
        {
            std::lock_guard lock(outcome->mutex);
            outcome->status = status;
            outcome->done = true;
        }
        QMetaObject::invokeMethod(qApp, finish, Qt::QueuedConnection);
    });
    if (wait) {
        save_writer_->waitForDone();
        finish();
    }
}

void WorkbenchWidget::_on_save_finished(const Status &status, quint64 edits_at_save) {
    if (!status) {
        last_save_error_ = status.error();
        qCWarning(lcWorkbench, "Save failed: %s", qUtf8Printable(status.error()));
        // The song stays unsaved and its edits stay in the recovery file.
        _do_background_save();
        error_dialog(this, QStringLiteral("Save Failed"),
                     QStringLiteral("The project could not be saved: ") + status.error());
        return;
    }
    last_save_error_.clear();
    // An edit made while the write ran is not in it: the song stays unsaved.
    if (edit_serial_ == edits_at_save) _set_dirty(false);
    if (!_dirty) {
        action_bar->save_status_label->setText(QStringLiteral("Saved"));
        action_bar->save_status_label->setStyleSheet(label_style(css(Colors::ACCENT_PRIMARY), Fonts::SIZE_SMALL, 600) +
                                                     QStringLiteral("padding: 0 8px;"));
        if (save_status_timer_) timers_->cancel(save_status_timer_);
        QPointer<WorkbenchWidget> self(this);
        save_status_timer_ = timers_->single_shot(SAVE_STATUS_MS, [self] {
            if (!self) return;
            self->save_status_timer_ = 0;
            self->_reset_save_status_style();
            if (!self->_dirty) self->action_bar->save_status_label->clear();
        });
    }
    emit song_saved();
}

void WorkbenchWidget::pause_autosave_until_restart() {
    autosave_paused_ = true;
    // A pending write would carry the older song: dropped, not flushed.
    if (save_timer_) timers_->cancel(std::exchange(save_timer_, 0));
    _settle_save_waiters(fail(QStringLiteral("Autosave paused until restart")));
    action_bar->save_status_label->setText(QStringLiteral("Autosave paused until restart"));
}

void WorkbenchWidget::_reset_save_status_style() {
    action_bar->save_status_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL) +
                                                 QStringLiteral("padding: 0 8px;"));
}

void WorkbenchWidget::_duplicate_project() {
    if (!current_song || !current_song->staging_dir) return;
    _save_to_library([this](bool saved) {
        // Duplicate copies the folder: only a song whose save landed is copied.
        if (!saved || !current_song || !current_song->staging_dir) return;
        const QString root = QSettings().value(QStringLiteral("project_root")).toString().trimmed();
        if (root.isEmpty()) return;
        QString error;
        const std::optional<QString> copy = ProjectManager(root).duplicate_project(*current_song->staging_dir, &error);
        if (copy) {
            info_box(this, QStringLiteral("Project Duplicated"),
                     QStringLiteral("Created a copy of '") + current_song->title +
                         QStringLiteral("'.\n\nYou can find it in the Librarian as the '(Copy)' version.\n"
                                        "The current workbench still has the original open."));
        } else {
            qCWarning(lcWorkbench, "Duplication failed: %s", qUtf8Printable(error));
            warning_box(this, QStringLiteral("Duplication Failed"),
                        QStringLiteral("Could not duplicate the project. Check the log for details."));
        }
    });
}

void WorkbenchWidget::_rename_song() {
    if (!current_song) return;
    SongModel &song = *current_song;
    TitleArtistDialog dialog(song.title_display(), song.artist_display(), ORDER_TITLE_ARTIST, song.project_name, this);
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
    _update_transport_info();
    save_project_only();
}

void WorkbenchWidget::_run_after_load() {
    auto actions = std::exchange(_after_load, {});
    for (auto &a : actions) a();
}

} // namespace qv
