// Lyric edits of the Lyrics Studio: applied text, chip moves, nudges and tap
// sync, with the Studio's own undo and the hand-over to the host's autosave.
#include "gui/lyrics_studio/lyrics_studio.h"

#include "gui/lyrics_studio/sync_map_view.h"

#include <QCheckBox>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>

namespace qv {

// Each lyric edit takes the same path: the whole current lyrics go onto the undo stack, the live
// song is changed in place, then the views are refreshed and the host is asked to save. The
// snapshot must come before the change, or undo would restore the edited state. Undo and redo move
// whole states between two stacks. Tap sync departs from the path: arming takes one snapshot for
// the whole run, stamps write straight into the song, and a pause or disarming triggers the save.
void LyricsStudio::_snapshot() {
    const auto *lyr = lyrics();
    undo_.push_back(lyr ? *lyr : std::nullopt);
    while (undo_.size() > size_t(MAX_UNDO)) undo_.pop_front();
    // A fresh edit starts a new branch, so states undone earlier can no longer be redone.
    redo_.clear();
}

// With A and B on the undo stack and C live, undo puts C on the redo stack and restores B, leaving
// only A to undo.
void LyricsStudio::_undo_edit() {
    if (undo_.empty()) return;
    const auto *lyr = lyrics();
    redo_.push_back(lyr ? *lyr : std::nullopt);
    std::optional<SyncedLyrics> state = std::move(undo_.back());
    undo_.pop_back();
    _restore(std::move(state));
}

// Pushes to undo_ directly, because _snapshot would clear the redo stack this method is about to
// read.
void LyricsStudio::_redo_edit() {
    if (redo_.empty()) return;
    const auto *lyr = lyrics();
    undo_.push_back(lyr ? *lyr : std::nullopt);
    std::optional<SyncedLyrics> state = std::move(redo_.back());
    redo_.pop_back();
    _restore(std::move(state));
}

// Replaces the whole optional, so a state without lyrics can come back too. Pointers into the
// previous lines are stale afterwards.
void LyricsStudio::_restore(std::optional<SyncedLyrics> state) {
    SongModel *s = song();
    if (!s) return;
    s->synced_lyrics = std::move(state);
    _after_mutation(true);
}

// Callers pass true when the words may have changed and false when only times moved.
void LyricsStudio::_after_mutation(bool reset_text) {
    _refresh_views(reset_text);
    request_save();
}

void LyricsStudio::request_save() {
    // The write requested now already contains the tap stamps, so a pending tap autosave would be
    // redundant.
    if (tap_save_timer_) {
        timers_->cancel(tap_save_timer_);
        tap_save_timer_ = 0;
    }
    if (!host_.offers(StudioHostOp::SaveProjectOnly)) {
        _set_saved_state(SavedLook::Unsaved);
        return;
    }
    // Not saved until the host says the write is done; only the answer to the
    // latest request counts, as that write holds every earlier edit.
    const quint64 seq = ++save_seq_;
    // Must precede the host call: the answer may arrive before that call returns, and setting this
    // afterwards would hide it.
    _set_saved_state(SavedLook::Unsaved);
    QPointer<LyricsStudio> self(this);
    host_.save_project_only([self, seq](Status status) {
        // The window may be gone when the answer comes. If requests 4 and 5 are both out, the
        // answer to 4 is dropped because save_seq_ is 5.
        if (!self || seq != self->save_seq_) return;
        if (status) {
            self->_set_saved_state(SavedLook::Saved);
        } else {
            qCWarning(lcLyricsStudio, "Lyrics autosave failed: %s", qUtf8Printable(status.error()));
            self->_set_saved_state(SavedLook::Error, status.error());
        }
    });
}

void LyricsStudio::_set_saved_state(SavedLook look, const QString &detail) {
    // A dimming timer left from an earlier save must not act on the new look.
    if (idle_timer_) {
        timers_->cancel(idle_timer_);
        idle_timer_ = 0;
    }
    switch (look) {
    case SavedLook::Saved:
        saved_label_->setText(QStringLiteral("\u2713 Saved"));
        saved_label_->setStyleSheet(label_style(css(Colors::SUCCESS), 11));
        saved_label_->setToolTip(QStringLiteral("Lyric edits are saved into the project."));
        // The tick and green colour last SAVED_IDLE_MS, then a plain grey label stays.
        idle_timer_ = timers_->single_shot(SAVED_IDLE_MS, [this] {
            idle_timer_ = 0;
            if (saved_label_->text() != QStringLiteral("\u2713 Saved")) return;
            saved_label_->setText(QStringLiteral("Saved"));
            saved_label_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), 11));
        });
        break;
    case SavedLook::Error:
        saved_label_->setText(QStringLiteral("\u26A0 Not saved"));
        saved_label_->setStyleSheet(label_style(css(Colors::ERROR), 11, 600));
        saved_label_->setToolTip(QStringLiteral("Saving failed: %1").arg(detail));
        break;
    case SavedLook::Unsaved:
        saved_label_->setText(QStringLiteral("\u25CF Unsaved"));
        saved_label_->setStyleSheet(label_style(css(Colors::WARNING), 11));
        saved_label_->setToolTip(QStringLiteral("Edits are not committed to the project."));
        break;
    }
}

void LyricsStudio::_apply_text() {
    SongModel *s = song();
    if (!s) return;
    _snapshot();
    const double hint = table_.empty() ? 0.0 : table_.last_raw();
    // The old lyrics go in along with the text, so that unchanged lines can keep their times.
    s->synced_lyrics = text_to_synced(text_edit_->toPlainText(), s->synced_lyrics, hint);
    _after_mutation(true);
}

void LyricsStudio::_on_line_moved(int index, double raw_ms) {
    auto *lyr = lyrics();
    // Checked before the snapshot, so a rejected move neither adds an undo step nor clears redo.
    if (!lyr || !*lyr || index < 0 || index >= int((*lyr)->lines.size())) return;
    _snapshot();
    // The snapshot copied the list; look the lyrics up again.
    lyr = lyrics();
    retime_line(**lyr, index, raw_ms, ripple_check_->isChecked());
    _after_mutation(false);
}

void LyricsStudio::_nudge(double delta_ms) {
    // Also guards the lyrics access below, which dereferences without a check of its own.
    if (line_count() == 0) return;
    _snapshot();
    SyncedLyrics &synced = **lyrics();
    int sel = map_->selected_index();
    // A selection past the end of the list counts as no selection.
    if (sel >= int(synced.lines.size())) sel = -1;
    // With ripple on, a selected line is retimed like a dragged chip: 12000 ms nudged by -50 goes
    // to 11950. Otherwise nudge_lines gets that one index, or no index list when nothing is
    // selected.
    if (sel >= 0 && ripple_check_->isChecked())
        retime_line(synced, sel, synced.lines[size_t(sel)].timestamp_ms + delta_ms, true);
    else
        nudge_lines(synced, sel >= 0 ? std::optional<std::vector<int>>(std::vector<int>{sel}) : std::nullopt, delta_ms);
    _after_mutation(false);
}

void LyricsStudio::_toggle_tap(bool armed) {
    if (!armed) {
        _disarm_tap();
        return;
    }
    const auto *l = lines();
    if (!l || l->empty()) {
        const QSignalBlocker block(tap_button_);
        tap_button_->setChecked(false);
        return;
    }
    // The only snapshot of the run, so one undo takes back all its stamps.
    _snapshot();
    tap_armed_ = true;
    l = lines();
    const double raw = _disp_to_raw(_playhead());
    // Starts at the first line at or after the playhead. With lines at 1000, 5000 and 9000, a raw
    // playhead of 5200 targets index 2; past 9000 it stays at 0, the top.
    tap_target_ = 0;
    for (int i = 0; i < int(l->size()); ++i)
        if ((*l)[size_t(i)].timestamp_ms >= raw) {
            tap_target_ = i;
            break;
        }
    {
        const QSignalBlocker block(tap_button_);
        tap_button_->setChecked(true);
    }
    map_->set_tap_target(tap_target_);
    set_now_next(tap_target_, true);
    if (!is_playing()) toggle_playback();
    map_->setFocus(Qt::OtherFocusReason);
}

void LyricsStudio::_tap_stamp() {
    if (!tap_armed_) return;
    auto *lyr = lyrics();
    if (!lyr || !*lyr) return;
    std::vector<LyricLine> &l = (*lyr)->lines;
    if (tap_target_ >= int(l.size())) {
        _disarm_tap();
        return;
    }
    const double t = _disp_to_raw(_playhead());
    const double prev = tap_target_ > 0 ? l[size_t(tap_target_ - 1)].timestamp_ms : -1.0;
    LyricLine &line = l[size_t(tap_target_)];
    line.timestamp_ms = std::max(prev + 10.0, t);
    line.confidence = 1.0;
    ++tap_target_;
    // Stamping the last line ends the run, and disarming does the save.
    if (tap_target_ >= int(l.size())) {
        _disarm_tap();
        return;
    }
    map_->set_tap_target(tap_target_);
    set_now_next(tap_target_, true);
    map_->update();
    // The stamps so far reach the recovery file once the user pauses, so a
    // crash during a long run loses little.
    if (tap_save_timer_) timers_->cancel(tap_save_timer_);
    tap_save_timer_ = timers_->single_shot(TAP_AUTOSAVE_MS, [this] {
        tap_save_timer_ = 0;
        request_save();
    });
}

void LyricsStudio::_disarm_tap(bool repair_and_save) {
    {
        const QSignalBlocker block(tap_button_);
        tap_button_->setChecked(false);
    }
    // The button is unchecked in either case, but without an armed run there is nothing to repair
    // or save.
    if (!tap_armed_) return;
    tap_armed_ = false;
    map_->set_tap_target(std::nullopt);
    if (tap_save_timer_) {
        timers_->cancel(tap_save_timer_);
        tap_save_timer_ = 0;
    }
    if (!repair_and_save) return;
    if (auto *lyr = lyrics(); lyr && *lyr) {
        std::vector<LyricLine> &l = (*lyr)->lines;
        const int n = int(l.size());
        // Lines before the target were just stamped, so a late stamp can only overtake those from
        // the target on. Each line not later than its predecessor is pushed to MIN_LINE_GAP_MS
        // after it, and the push can cascade. A target of 0 means nothing was stamped, and times
        // stay as they are.
        if (tap_target_ >= 1 && tap_target_ <= n)
            for (int i = std::max(1, tap_target_); i < n; ++i)
                if (l[size_t(i)].timestamp_ms <= l[size_t(i - 1)].timestamp_ms)
                    l[size_t(i)].timestamp_ms = l[size_t(i - 1)].timestamp_ms + MIN_LINE_GAP_MS;
    }
    _after_mutation(false);
}

} // namespace qv
