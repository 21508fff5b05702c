// Time mapping and vocal ribbons of the Lyrics Studio: which tracks the map
// listens to, the lyric-to-display time table, and the loudness profiles
// computed on worker threads and cached by file path.
#include "gui/lyrics_studio/lyrics_studio.h"

#include "core/ossicsync/vocal_tracks.h"
#include "gui/lyrics_studio/sync_map_view.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/window_frame.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

// Chooses the vocal tracks and derives two things from them: the time table between raw lyric time
// and display time, and the loudness ribbons on the map. The first chosen track sets the table's
// offset and length, while every chosen track with a file gets a profile. Missing profiles are
// computed by one worker per path, cached by path, and pushed to the map once the whole set is
// there. The user's choice is kept as track ids and overrides detection.
std::vector<TrackModel> LyricsStudio::_vocal_tracks() {
    const SongModel *s = song();
    if (!s || s->tracks.empty()) return {};
    // Matches come out in song order, not in the order of the ids.
    if (chosen_vocal_ids_) {
        std::vector<TrackModel> out;
        for (const TrackModel &t : s->tracks)
            if (chosen_vocal_ids_->contains(t.id)) out.push_back(t);
        if (!out.empty()) return out;
        // None of the chosen ids exists in this song, so the choice is dropped and detection takes
        // over. This lookup can therefore change state.
        chosen_vocal_ids_.reset();
    }
    std::vector<TrackModel> found = find_vocal_tracks(s->tracks);
    if (!found.empty()) return found;
    // Last resort when detection finds nothing: the first track with the vocal role, and only that
    // one.
    for (const TrackModel &t : s->tracks)
        if (t.role == TrackRole::VOCALS) return {t};
    return {};
}

// The first vocal track is the primary one, whose offset and duration shape the time table.
std::optional<TrackModel> LyricsStudio::_vocal_track() {
    std::vector<TrackModel> all = _vocal_tracks();
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

QString LyricsStudio::_track_label(const TrackModel &track) {
    if (track.filename.isEmpty()) return QStringLiteral("Vocal");
    // Only the last extension is cut: "lead.v2.wav" becomes "lead.v2".
    return QFileInfo(track.filename).completeBaseName();
}

void LyricsStudio::_rebuild_mapping() {
    const SongModel *s = song();
    const std::optional<TrackModel> primary = _vocal_track();
    const double offset = primary ? double(primary->initial_offset_ms) : _export_vocal_offset();

    double duration = primary ? double(primary->duration_ms) : 0.0;
    // Without a usable vocal duration the longest track counts. If that gives nothing either, the
    // table reaches 30 s past the last line: a last line at 180000 gives 210000, and no lines give
    // 30000.
    if (!(duration > 0) && s)
        for (const TrackModel &t : s->tracks) duration = std::max(duration, double(t.duration_ms));
    if (!(duration > 0)) {
        const auto *l = lines();
        duration = (l && !l->empty() ? l->back().timestamp_ms : 0.0) + 30000.0;
    }

    // Stays empty when the host lacks the operation, and the table is then a straight line. A
    // failed conversion is passed on as no value.
    LyricTimeTable::UserToDisplay to_display;
    if (host_.offers(StudioHostOp::UserToDisplayMs))
        to_display = [this](double user_ms) -> std::optional<double> {
            const Result<double> d = host_._user_to_display_ms(user_ms);
            return d ? std::optional<double>(*d) : std::nullopt;
        };
    table_ = LyricTimeTable::build(duration, offset, _padding(), to_display);
    table_vocal_offset_ = offset;
}

QStringList LyricsStudio::running_analyses() const {
    QStringList out;
    // An entry whose worker has been deleted reads as null and is skipped. Sorting is needed
    // because QHash has no stable order.
    for (auto it = workers_.cbegin(); it != workers_.cend(); ++it)
        if (it.value()) out << it.key();
    out.sort();
    return out;
}

void LyricsStudio::_refresh_profiles() {
    QStringList paths;
    for (const TrackModel &t : _vocal_tracks())
        if (!t.filepath.isEmpty()) paths << t.filepath;
    // A track deselected and picked again is analysed anew.
    for (auto it = profiles_.begin(); it != profiles_.end();)
        it = paths.contains(it.key()) ? std::next(it) : profiles_.erase(it);
    // No track has a file, so ribbons from an earlier choice are cleared.
    if (paths.isEmpty()) {
        map_->set_profiles({});
        return;
    }
    bool missing = false;
    for (const QString &path : std::as_const(paths)) {
        if (profiles_.contains(path)) continue;
        missing = true;
        // An analysis already under way is awaited, not started twice. This also covers two tracks
        // that share one file.
        if (workers_.value(path)) continue;
        auto *worker = new VocalProfileWorker(path, this);
        workers_.insert(path, worker);
        connect(worker, &VocalProfileWorker::done, this,
                [this, worker, path](VocalProfilePtr profile) { _on_profile_ready(worker, path, std::move(profile)); });
        // The thread object deletes itself once it has finished, and the QPointer in workers_ then
        // turns null.
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
    }
    // No partial set is shown: the map goes without a profile until the last result arrives in
    // _on_profile_ready.
    if (missing) {
        map_->set_profile(nullptr);
        return;
    }
    _push_profiles();
}

void LyricsStudio::_push_profiles() {
    std::vector<SyncMapView::Ribbon> ribbons;
    const std::vector<TrackModel> tracks = _vocal_tracks();
    for (size_t i = 0; i < tracks.size(); ++i) {
        const VocalProfilePtr profile = profiles_.value(tracks[i].filepath);
        if (tracks[i].filepath.isEmpty() || !profile) continue;
        // The colour follows the track's position, not the ribbon's, so a skipped track does not
        // shift the others. A fifth track gets the first colour again.
        ribbons.push_back({_track_label(tracks[i]), profile, QColor(QString::fromLatin1(RIBBON_COLOURS[i % 4]))});
    }
    map_->set_profiles(std::move(ribbons));
}

void LyricsStudio::_on_profile_ready(VocalProfileWorker *worker, const QString &path, VocalProfilePtr profile) {
    // Only the worker's own entry is removed; a newer worker registered for the same path stays.
    if (workers_.value(path) == worker) workers_.remove(path);
    // A failed analysis is cached too, as a profile with nothing to show.
    profiles_.insert(path, profile ? std::move(profile) : std::make_shared<const VocalProfile>());
    // For a duet the first result returns here and the second pushes both ribbons. Because
    // failures are cached as well, one bad file cannot hold back the rest.
    for (const TrackModel &t : _vocal_tracks())
        if (!t.filepath.isEmpty() && !profiles_.contains(t.filepath)) return;
    _push_profiles();
    _refresh_vocal_button();
}

void LyricsStudio::_refresh_vocal_button() {
    // Must run before the suffix is chosen, since it may drop a stale choice and so turn the label
    // to "(auto)".
    const std::vector<TrackModel> tracks = _vocal_tracks();
    const QString suffix = chosen_vocal_ids_ ? QString() : QStringLiteral(" (auto)");
    if (tracks.empty()) vocal_button_->setText(QStringLiteral("Vocal: none"));
    else if (tracks.size() == 1) vocal_button_->setText(QStringLiteral("Vocal: ") + _track_label(tracks.front()) + suffix);
    else vocal_button_->setText(QStringLiteral("Vocal: %1 tracks").arg(tracks.size()) + suffix);
}

void LyricsStudio::_pick_vocal_tracks() {
    const SongModel *s = song();
    if (!s || s->tracks.empty()) return;
    QStringList current;
    for (const TrackModel &t : _vocal_tracks()) current << t.id;

    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("vocal_tracks_dialog"));
    dialog.setWindowTitle(QStringLiteral("Vocal Tracks"));
    dialog.setMinimumWidth(380);
    dialog.setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(css(Colors::BG_MID)));
    auto *outer = new QVBoxLayout(&dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *inner = new QWidget(&dialog);
    outer->addWidget(inner);
    auto *layout = new QVBoxLayout(inner);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);
    auto *hint = new QLabel(QStringLiteral("Which track(s) should the sync map listen to?\nTick more than one for a duet."));
    hint->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), 11));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    // Ids are kept rather than pointers to tracks, because the song may change while the dialog is
    // open.
    std::vector<std::pair<QCheckBox *, QString>> boxes;
    for (const TrackModel &t : s->tracks) {
        auto *box = new QCheckBox(_track_label(t));
        box->setStyleSheet(QStringLiteral("QCheckBox { color: %1; }").arg(css(Colors::TEXT_PRIMARY)));
        box->setChecked(current.contains(t.id));
        // Disabling leaves the tick as it is, so a track without a file that was already in use
        // stays chosen on OK.
        if (t.filepath.isEmpty()) {
            box->setEnabled(false);
            box->setToolTip(QStringLiteral("This track has no audio file to analyse."));
        }
        layout->addWidget(box);
        boxes.emplace_back(box, t.id);
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // A button with the reset role does not close the box by itself, so its click sets the flag
    // and accepts the dialog. The flag tells the two kinds of acceptance apart.
    QPushButton *auto_detect = buttons->addButton(QStringLiteral("Auto-detect"), QDialogButtonBox::ResetRole);
    bool auto_picked = false;
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(auto_detect, &QPushButton::clicked, &dialog, [&] {
        auto_picked = true;
        dialog.accept();
    });
    layout->addWidget(buttons);
    apply_dialog_chrome(&dialog);

    if (dialog_runner_(dialog) != QDialog::Accepted) return;
    // The song may have been replaced while the dialog was open.
    if (!song()) return;
    if (auto_picked) {
        chosen_vocal_ids_.reset();
    } else {
        QStringList ids;
        for (const auto &[box, id] : boxes)
            if (box->isChecked()) ids << id;
        // An empty selection is refused and the previous choice stays in force.
        if (ids.isEmpty()) {
            toast_warning(QStringLiteral("No track selected"), QStringLiteral("Pick at least one track, or Auto-detect."));
            return;
        }
        chosen_vocal_ids_ = ids;
    }
    after_vocal_choice();
}

// The table comes first, so that the refreshed views work with the new offset and length. Passing
// false marks that the words have not changed. The ribbons may follow later, when their workers
// finish.
void LyricsStudio::after_vocal_choice() {
    _rebuild_mapping();
    _refresh_views(false);
    _refresh_profiles();
    _refresh_vocal_button();
}

} // namespace qv
