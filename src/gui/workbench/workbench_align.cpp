/*
 * Measures how far tracks sit from a reference stem and moves them by that much. A button press or
 * menu entry leads to one of two ways of choosing tracks, the click and drums that WorkbenchClick
 * finds or the user's picks in a dialog, and both end in _run_alignment. There each stem becomes
 * an envelope of its onsets, the two envelopes are correlated, and the shifts are collected before
 * any is applied. Offsets and undo go through wb_.click_edits, so the class keeps no state besides
 * its reference to the workbench.
 */
#include "gui/workbench/workbench_align.h"

#include "core/app/task_manager.h"
#include "core/dsp/click_tools.h"
#include "core/util/json.h"
#include "core/util/rounding.h"
#include "gui/dialogs/align_click_dialog.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_widget.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <cmath>

namespace qv {

WorkbenchAlign::WorkbenchAlign(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {}

// The pointer goes into the song's own track vector, so it holds only while that vector is neither
// resized nor replaced. Null stands for no song or an unknown id.
const TrackModel *WorkbenchAlign::track(const QString &track_id) const {
    if (!wb_.current_song) return nullptr;
    for (const TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) return &t;
    return nullptr;
}

QString WorkbenchAlign::report_name(const TrackModel &t) {
    if (!t.filename.isEmpty()) return t.filename;
    const QString role = role_value(t.role);
    return role.isEmpty() ? t.id : role;
}

std::pair<std::vector<double>, double> WorkbenchAlign::_onset_envelope(const AudioSegment &audio, double hop_ms) {
    // The hop is a whole number of samples, so the returned step differs slightly from the one
    // asked for: 2.0 ms is 88.2 samples, becomes 88, and the step is 1.9955 ms. Turning lags into
    // time with 2.0 instead would be about 1 ms out at a lag of 440 ms.
    const int hop = std::max(1, int(std::lround(ALIGN_ENV_RATE * hop_ms / 1000.0)));
    const double step = double(hop) / ALIGN_ENV_RATE * 1000.0;
    std::vector<double> env;
    if (audio.empty()) return {env, step};
    // Every envelope at one rate, so two tracks' frames cannot drift apart.
    const AudioSegment mono = audio.set_channels(1).set_frame_rate(ALIGN_ENV_RATE);
    // A last frame that is not full is dropped, and fewer than three full frames give an empty
    // envelope with a valid step.
    const int64_t n = mono.frame_count() / hop;
    if (n < 3) return {env, step};
    env.resize(size_t(n));
    double prev = 0.0;
    double top = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int64_t f = i * hop; f < (i + 1) * hop; ++f) {
            const double v = mono.sample(f, 0);
            sum += v * v;
        }
        const double rms = std::sqrt(sum / hop + 1e-12);
        // Only rises count, as they mark the start of a sound; a decay gives 0. RMS values of 0.1,
        // 0.4 and 0.3 become 0, 0.3 and 0. The first frame has nothing before it and gets 0, or
        // audio that begins in mid-sound would show an onset there.
        const double rise = i == 0 ? 0.0 : std::max(0.0, rms - prev);
        prev = rms;
        env[size_t(i)] = rise;
        top = std::max(top, rise);
    }
    // Dividing by the largest rise makes quiet and loud stems comparable. Audio that never rises
    // stays all zeros and is not divided.
    if (top > 0.0)
        for (double &v : env) v /= top;
    return {env, step};
}

// Needs a loaded song, since the loop reads wb_.current_song unchecked; _run_alignment has tested
// it by then.
double WorkbenchAlign::_align_beat_ms(const TrackModel &t) const {
    const auto beat_of = [this](const QString &id) {
        const std::vector<qint64> ticks = WorkbenchClick::_detect_clicks(wb_._loaded_audio.value(id), std::nullopt);
        std::vector<double> ms(ticks.begin(), ticks.end());
        return beat_from_ticks(ms).first;
    };
    if (wb_._loaded_audio.contains(t.id))
        if (const double beat = beat_of(t.id); beat > 0.0) return beat;
    // A bass or vocal stem borrows the click's beat.
    for (const TrackModel &other : wb_.current_song->tracks) {
        if (other.id == t.id || !wb_._loaded_audio.contains(other.id)) continue;
        const bool click = other.filename.toLower().contains(QLatin1String("click")) ||
                           role_value(other.role).toLower().contains(QLatin1String("click"));
        if (!click) continue;
        // A click without a readable beat does not end the search: the next track that looks like
        // a click is tried.
        if (const double beat = beat_of(other.id); beat > 0.0) return beat;
    }
    return 0.0;
}

void WorkbenchAlign::_run_alignment(const QStringList &track_ids, const QString &reference_id) {
    if (!wb_.current_song || track_ids.isEmpty()) return;
    const TrackModel *ref = track(reference_id);
    if (!ref) return;
    // The reference and each chosen track must be loaded before anything starts, so a run is
    // refused whole and never half done.
    bool loaded = wb_._loaded_audio.contains(reference_id);
    for (const QString &id : track_ids) loaded = loaded && wb_._loaded_audio.contains(id);
    if (!loaded) {
        get_task_manager().notify(QStringLiteral("Align Click"),
                                  QStringLiteral("Track audio isn't loaded yet - try again in a moment."),
                                  NotificationLevel::Warning);
        return;
    }
    const QString ref_name = !ref->filename.isEmpty()       ? ref->filename
                             : !role_value(ref->role).isEmpty() ? role_value(ref->role)
                                                                : QStringLiteral("the reference");
    // Rate and hop are fixed, so the reference's step holds for the other envelopes as well.
    const auto [ref_env, step] = _onset_envelope(wb_._loaded_audio.value(reference_id));
    const std::optional<QString> click_id = wb_.click_edits ? wb_.click_edits->_find_click_track_id() : std::nullopt;

    std::vector<OffsetEntry> entries;
    QStringList moved, aligned;
    QList<std::pair<QString, QString>> failed;
    for (const QString &id : track_ids) {
        const TrackModel *t = track(id);
        if (!t) continue;
        const QString name = report_name(*t);
        const double beat = _align_beat_ms(*t);
        if (beat <= 0.0) {
            failed.append({name, QStringLiteral("no readable beat")});
            continue;
        }
        const auto [env, track_step] = _onset_envelope(wb_._loaded_audio.value(id));
        AlignOptions options;
        // An envelope counts from its file's first sample and knows nothing of the timeline, so
        // the difference in placement is handed over separately. A reference at 500 ms and a track
        // at 200 ms give 300.
        options.bias_ms = double(ref->initial_offset_ms - t->initial_offset_ms);
        const auto [delta, info] = xcorr_align_delta(env, ref_env, step, beat, options);
        if (json_str(info, "reason") != QLatin1String("ok")) {
            failed.append({name, QStringLiteral("couldn't lock on")});
            continue;
        }
        const qint64 d = round_half_even_i64(delta);
        // A shift of 1 ms or less counts as aligned, so running the command again adds no needless
        // undo step. A delta of 1.4 rounds to 1 and is left alone, 1.6 rounds to 2 and moves the
        // track.
        if (std::llabs(d) <= 1) {
            aligned << name;
            continue;
        }
        OffsetEntry e;
        e.track_id = id;
        e.offset_before = t->initial_offset_ms;
        e.offset_after = t->initial_offset_ms + d;
        // The click also carries its shift in click_align_adjust_ms.
        // WorkbenchClick::_enforce_click_alignment works the click's offset out anew from the
        // other stems and adds this value, so without it the next bar edit would lose the
        // alignment.
        if (click_id == id) {
            e.adjust_before = t->click_align_adjust_ms;
            e.adjust_after = t->click_align_adjust_ms + d;
        }
        entries.push_back(e);
        moved << QStringLiteral("%1 %2%3 ms").arg(name, d > 0 ? QStringLiteral("+") : QString()).arg(d);
    }
    // The moves wait until the last track is measured, so no measurement sees an offset this run
    // has already changed.
    for (const OffsetEntry &e : entries) wb_.click_edits->_apply_track_offset(e.track_id, e.offset_after, e.adjust_after);
    if (!entries.empty()) {
        const QString description =
            entries.size() == 1 ? QStringLiteral("Align %1").arg(moved.front())
                                : QStringLiteral("Align %1 tracks to %2").arg(entries.size()).arg(ref_name);
        wb_.click_edits->_push_offset_batch(description, entries);
    }

    // One moved track is enough for the short notification, which also names the failures. Only a
    // run that moved nothing opens a modal box.
    if (!moved.isEmpty()) {
        QString text = QStringLiteral("Onto %1: %2.").arg(ref_name, moved.join(QStringLiteral(", ")));
        if (!aligned.isEmpty()) text += QStringLiteral(" %1 already aligned.").arg(aligned.size());
        if (!failed.isEmpty()) {
            QStringList names;
            for (const auto &f : failed) names << f.first;
            text += QStringLiteral(" Couldn't lock: %1.").arg(names.join(QStringLiteral(", ")));
        }
        get_task_manager().notify(moved.size() == 1 ? QStringLiteral("Aligned")
                                                    : QStringLiteral("Aligned %1 tracks").arg(moved.size()),
                                  text, NotificationLevel::Success);
        return;
    }
    QMessageBox box(&wb_);
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Align Click"));
    // When some tracks were aligned already and others failed, the box takes the other branch and
    // lists the failures with their reasons.
    if (!aligned.isEmpty() && failed.isEmpty()) {
        box.setText(QStringLiteral("Already aligned to %1: %2.").arg(ref_name, aligned.join(QStringLiteral(", "))));
    } else {
        QStringList lines;
        for (const auto &f : failed) lines << QStringLiteral("  %1 - %2").arg(f.first, f.second);
        box.setText(QStringLiteral("Couldn't lock onto %1:\n\n%2\n\nThe reference may not play clearly enough, or may be "
                                   "the wrong stem. Shift+click Align Click to choose a different one, or use the Time "
                                   "Shift tool to line things up by ear.")
                        .arg(ref_name, lines.join(QLatin1Char('\n'))));
    }
    run_modal(box);
}

void WorkbenchAlign::_align_click_to_drums() {
    if (!wb_.current_song || !wb_.click_edits) return;
    const std::optional<QString> click = wb_.click_edits->_find_click_track_id();
    const TrackModel *drums = wb_.click_edits->_find_drums_track();
    if (!click || !drums) {
        QMessageBox box(&wb_);
        box.setIcon(QMessageBox::Information);
        box.setWindowTitle(QStringLiteral("Align Click"));
        box.setText(QStringLiteral("Need both a click track and a drums track to snap.\n\nShift+click Align Click to "
                                   "choose the tracks yourself."));
        run_modal(box);
        return;
    }
    _run_alignment({*click}, drums->id);
}

void WorkbenchAlign::_open_align_picker() {
    if (!wb_.current_song || wb_.current_song->tracks.empty() || !wb_.click_edits) return;
    const std::optional<QString> click = wb_.click_edits->_find_click_track_id();
    const TrackModel *drums = wb_.click_edits->_find_drums_track();
    AlignClickDialog dialog(wb_.current_song->tracks, click ? QStringList{*click} : QStringList{},
                            drums ? std::optional<QString>(drums->id) : std::nullopt, &wb_);
    if (run_dialog(dialog) != QDialog::Accepted) return;
    // The ids are looked up again after the dialog has closed, and those not in the song are
    // dropped before the run.
    QStringList ids;
    for (const QString &id : dialog.selected_track_ids())
        if (track(id)) ids << id;
    const std::optional<QString> ref = dialog.reference_track_id();
    if (ids.isEmpty() || !ref) return;
    _run_alignment(ids, *ref);
}

void WorkbenchAlign::_on_align_click_pressed() {
    // Qt gives the modifier state as of the last event it handled, so this has to run directly
    // from the button's press and not from a posted call.
    if (QApplication::keyboardModifiers() & Qt::ShiftModifier) _open_align_picker();
    else _align_click_to_drums();
}

void WorkbenchAlign::_show_align_click_menu(const QPoint &pos) {
    QPushButton *button = wb_.action_bar ? wb_.action_bar->btn_align_click : nullptr;
    if (!button) return;
    QMenu menu(button);
    menu.addAction(QStringLiteral("Align Click"), this, &WorkbenchAlign::_align_click_to_drums);
    menu.addAction(QStringLiteral("Choose tracks to align…"), this, &WorkbenchAlign::_open_align_picker);
    // The position comes in the button's coordinates. exec blocks until the menu closes, which is
    // why the menu can live on the stack.
    menu.exec(button->mapToGlobal(pos));
}

} // namespace qv
