#include "core/store/state_manager.h"

#include "core/util/atomic_file.h"
#include "core/util/path_lock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <algorithm>
#include <mutex>

namespace qv {

Q_LOGGING_CATEGORY(lcState, "state_manager")

namespace {

// Guards the save generations and the recovery file's write and removal.
// Taken after the committed file's PathLock, never before it.
std::mutex &recovery_mutex() {
    static std::mutex m;
    return m;
}

// Per folder: every write of the committed file starts a generation. An
// autosave copied in an older generation is dropped when an explicit save
// came after it; changes made since (update_project_state) are applied to it.
struct FolderGenerations {
    quint64 current = 0;
    quint64 last_save = 0;
    std::vector<std::pair<quint64, StateChange>> changes;  // since last_save
};

QHash<QString, FolderGenerations> &generations() {
    static QHash<QString, FolderGenerations> g;
    return g;
}

QString folder_key(const QString &staging_dir) {
    return QDir::cleanPath(QFileInfo(staging_dir).absoluteFilePath());
}

qint64 mtime_secs(const QString &path) {
    return QFileInfo(path).lastModified().toSecsSinceEpoch();
}

// The project state a file holds, or why it holds none: what a load refuses.
Result<ojson> read_state_file(const QString &path) {
    QString parse_error;
    std::optional<ojson> state = read_json_file(path, &parse_error);
    if (!state) return fail(parse_error);
    if (!state->is_object()) return fail(QStringLiteral("Project state is not a JSON object"));
    auto tracks = state->find("source_tracks");
    if (tracks == state->end() || !tracks->is_array())
        return fail(QStringLiteral("Project state has no \"source_tracks\""));
    int index = 0;
    for (const auto &t : *tracks) {
        for (const char *key : {"filepath", "filename", "role", "bus_id"})
            if (!t.is_object() || !t.contains(key))
                return fail(QStringLiteral("Track %1 in the project state has no \"%2\"").arg(index).arg(key));
        ++index;
    }
    return std::move(*state);
}

// A recovery file that holds no state is the only trace of the changes it
// held, and its ".bak" of those before them: an autosave moves both into
// Backups, under names nothing prunes, before it writes. Fails when they
// could not be moved, and nothing may be written then.
Status set_aside_unreadable_recovery(const QString &staging_dir) {
    const QString recovery = StateManager::autosave_path(staging_dir);
    if (!QFileInfo::exists(recovery) || read_state_file(recovery).ok()) return {};
    const QString bak = recovery + QStringLiteral(".bak");
    const QString backups = StateManager::backups_path(staging_dir);
    if (!QDir().mkpath(backups))
        return fail(QStringLiteral("cannot create %1 to keep the unreadable recovery file").arg(backups));
    const QString stamp = QString::number(mtime_secs(recovery));
    QString base = QDir(backups).filePath(QStringLiteral("unreadable.%1").arg(stamp));
    const auto taken = [](const QString &path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); };
    for (int n = 2; taken(base + QStringLiteral(".json")) || taken(base + QStringLiteral(".bak.json")); ++n)
        base = QDir(backups).filePath(QStringLiteral("unreadable.%1-%2").arg(stamp).arg(n));
    // The ".bak" goes first: left behind once the recovery file had gone,
    // the next autosave's copy or a save's clearing would take it.
    if (QFile f(bak); f.exists() && !f.rename(base + QStringLiteral(".bak.json")))
        return fail(QStringLiteral("could not keep the copy before the unreadable recovery file: %1").arg(f.errorString()));
    if (QFile f(recovery); !f.rename(base + QStringLiteral(".json")))
        return fail(QStringLiteral("could not keep the unreadable recovery file: %1").arg(f.errorString()));
    qCWarning(lcState, "Kept the unreadable recovery file in %s as %s", qPrintable(staging_dir),
              qPrintable(QFileInfo(base).fileName()));
    return {};
}

int track_count(const ojson &state) {
    if (!state.is_object()) return 0;
    auto it = state.find("source_tracks");
    return it != state.end() && it->is_array() ? static_cast<int>(it->size()) : 0;
}

QString dir_name(const QString &path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QString() : (slash == 0 ? QStringLiteral("/") : path.left(slash));
}

StateSaveResult write_state(const SongModel &song, const QString &target, const ojson &state) {
    int old_tracks = 0;
    AtomicWriteOptions opts;
    // A song without stems never replaces one with stems.
    opts.empty_guard = EmptyGuard::Refuse;
    opts.has_content = [](const QByteArray &bytes) {
        const auto doc = parse_json(bytes);
        return doc && track_count(*doc) > 0;
    };
    opts.bak_if = [&](const QByteArray &current, QString *why) {
        QString err;
        const auto old = parse_json(current, &err);
        if (old && old->is_object()) {
            old_tracks = track_count(*old);
            return true;
        }
        *why = old ? QStringLiteral("not a JSON object") : err;
        // Keep an unreadable file aside instead of losing it to the new one.
        const QString corrupt = target + ".corrupt-" +
                                QString::number(QDateTime::currentSecsSinceEpoch()) + ".bak";
        if (const Status kept = copy_file_replacing(target, corrupt); !kept)
            qCWarning(lcState, "Could not keep corrupt project_state as %s: %s",
                      qPrintable(corrupt), qPrintable(kept.error()));
        return false;
    };
    AtomicWriteReport report;
    const Status written = write_file_atomic(target, dump_json_bytes(state), opts, &report);
    if (!report.bak_error.isEmpty())
        qCWarning(lcState, "Could not back up project_state before save: %s",
                  qPrintable(report.bak_error));
    if (report.refused) {
        qCCritical(lcState,
                   "Refusing to overwrite project_state for '%s' (%d tracks) with 0 tracks; preserved %s",
                   qPrintable(song.title), old_tracks, qPrintable(report.prewipe_path));
        return fail(QStringLiteral("refused to replace a project with %1 tracks by one without")
                        .arg(old_tracks));
    }
    if (!written) {
        qCCritical(lcState, "Could not save project_state for '%s': %s", qPrintable(song.title),
                   qPrintable(written.error()));
        return written.failure();
    }
    return SavedState{target, false};
}

// Read-modify-write of one state file.
Status change_state_file(const QString &file, const StateChange &change) {
    const PathLock lock(file);
    QString error;
    auto doc = read_json_file(file, &error);
    if (!doc || !doc->is_object()) {
        if (doc) error = QStringLiteral("not a JSON object");
        return fail(error);
    }
    change(*doc);
    AtomicWriteOptions opt;
    opt.keep_bak = false;
    return write_file_atomic(file, dump_json_bytes(*doc), opt);
}


// When a snapshot was taken: the time its name carries, which a copy or a
// restore of it keeps where the file's own time becomes theirs. A name far
// past the clock came from a machine whose clock ran fast: its file time
// ranks it instead, or it would outrank every snapshot made here for as long.
qint64 snapshot_time(const QFileInfo &snapshot, qint64 now) {
    constexpr qint64 DAY = 24 * 3600;
    bool ok = false;
    const qint64 secs = snapshot.fileName().section(QLatin1Char('.'), 1, 1).toLongLong(&ok);
    return ok && secs <= now + DAY ? secs : snapshot.lastModified().toSecsSinceEpoch();
}

void prune_snapshots(const QString &backups_dir, const QString &just_written);
} // namespace

// The recovery file is on offer while it is strictly newer than the
// committed file (`has_recovery`); file times are coarse, so one written in
// the same tick is moved past it.
void StateManager::keep_recovery_newer(const QString &staging_dir) {
    const QFileInfo working(working_path(staging_dir));
    const QString recovery = autosave_path(staging_dir);
    if (!working.exists() || !QFileInfo::exists(recovery)) return;
    const QDateTime w = working.lastModified();
    if (QFileInfo(recovery).lastModified() > w) return;
    QFile f(recovery);
    if (f.open(QIODevice::ReadWrite)) f.setFileTime(w.addSecs(1), QFileDevice::FileModificationTime);
}

ojson StateManager::build_state_dict(const SongModel &song, qint64 padding_ms,
                                     const std::optional<QString> &source_folder,
                                     qint64 extra_bar_padding_ms) {
    ojson state = ojson::object();
    state["schema_version"] = SCHEMA_VERSION;
    const ojson song_dict = song.to_dict();
    for (auto it = song_dict.begin(); it != song_dict.end(); ++it) {
        state[it.key()] = it.value();
        if (it.key() == "intro_markers_placed") {
            state["padding_setting_ms"] = padding_ms;
            state["extra_bar_padding_ms"] = extra_bar_padding_ms;
        }
    }
    if (source_folder)
        state["source_folder"] = to_json(*source_folder);
    else if (!song.tracks.empty())
        state["source_folder"] = to_json(dir_name(song.tracks.front().filepath));
    return state;
}

QString StateManager::working_path(const QString &dir) { return QDir(dir).filePath(WORKING_FILENAME); }
QString StateManager::autosave_path(const QString &dir) { return QDir(dir).filePath(AUTOSAVE_FILENAME); }
QString StateManager::backups_path(const QString &dir) { return QDir(dir).filePath(BACKUPS_DIRNAME); }

StateSaveResult StateManager::save_project_state(const SongModel &song, const QString &staging_dir,
                                                 qint64 padding_ms,
                                                 const std::optional<QString> &source_folder,
                                                 qint64 extra_bar_padding_ms, const QString &filename) {
    try {
        const ojson state = build_state_dict(song, padding_ms, source_folder, extra_bar_padding_ms);
        const QString target = QDir(staging_dir).filePath(filename);
        // Lock order: the committed file's path, then recovery_mutex.
        const PathLock lock(target);
        if (filename == QLatin1String(WORKING_FILENAME)) {
            // Every autosave copied before this save is now stale.
            std::lock_guard lock(recovery_mutex());
            FolderGenerations &g = generations()[folder_key(staging_dir)];
            g.last_save = ++g.current;
            g.changes.clear();
        }
        return write_state(song, target, state);
    } catch (const std::exception &e) {
        qCCritical(lcState, "Could not save project_state for '%s': %s", qPrintable(song.title), e.what());
        return fail(QString::fromUtf8(e.what()));
    }
}

quint64 StateManager::autosave_ticket(const QString &staging_dir) {
    std::lock_guard lock(recovery_mutex());
    return generations().value(folder_key(staging_dir)).current;
}

StateSaveResult StateManager::save_recovery(const SongModel &song, const QString &staging_dir,
                                            qint64 padding_ms, quint64 ticket,
                                            const std::optional<QString> &source_folder,
                                            qint64 extra_bar_padding_ms) {
    try {
        ojson state = build_state_dict(song, padding_ms, source_folder, extra_bar_padding_ms);
        std::lock_guard lock(recovery_mutex());
        const FolderGenerations g = generations().value(folder_key(staging_dir));
        if (ticket < g.last_save) return SavedState{autosave_path(staging_dir), true};
        for (const auto &[generation, change] : g.changes)
            if (generation > ticket) change(state);
        if (const Status kept = set_aside_unreadable_recovery(staging_dir); !kept) {
            qCCritical(lcState, "Did not autosave '%s': %s", qPrintable(song.title), qPrintable(kept.error()));
            return kept.failure();
        }
        StateSaveResult written = write_state(song, autosave_path(staging_dir), state);
        // Written within the file clock's tick of the last save, it would
        // not read as newer and so not be offered.
        if (written.ok()) keep_recovery_newer(staging_dir);
        return written;
    } catch (const std::exception &e) {
        qCCritical(lcState, "Could not save project_state for '%s': %s", qPrintable(song.title), e.what());
        return fail(QString::fromUtf8(e.what()));
    }
}

Status StateManager::update_project_state(const QString &staging_dir, const StateChange &change) {
    try {
        const QString working = working_path(staging_dir);
        const PathLock working_lock(working);
        std::lock_guard lock(recovery_mutex());
        const bool recovery_offered = has_recovery(staging_dir);
        if (const Status s = change_state_file(working, change); !s) return s;
        FolderGenerations &g = generations()[folder_key(staging_dir)];
        g.changes.emplace_back(++g.current, change);
        if (!recovery_offered) return {};
        const QString recovery = autosave_path(staging_dir);
        if (const Status s = change_state_file(recovery, change); !s) {
            qCWarning(lcState, "Could not update the recovery file in %s: %s", qPrintable(staging_dir),
                      qPrintable(s.error()));
            return {};
        }
        keep_recovery_newer(staging_dir);
        return {};
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

bool StateManager::has_recovery(const QString &staging_dir) {
    const QFileInfo recovery(autosave_path(staging_dir));
    if (!recovery.exists()) return false;
    const QFileInfo working(working_path(staging_dir));
    if (!working.exists()) return true;
    const QDateTime r = recovery.lastModified(), w = working.lastModified();
    if (!r.isValid() || !w.isValid()) return true;
    return r > w;
}

void StateManager::clear_recovery(const QString &staging_dir) {
    std::lock_guard lock(recovery_mutex());
    // A recovery file that does not read is not one this program can stand
    // behind: the changes it held are kept, with the copy of the version
    // before them, for the user to look at.
    if (QFileInfo::exists(autosave_path(staging_dir)) && !read_state_file(autosave_path(staging_dir))) {
        qCWarning(lcState, "Kept the unreadable recovery file in %s", qPrintable(staging_dir));
        return;
    }
    QFile f(autosave_path(staging_dir));
    if (f.exists() && !f.remove())
        qCWarning(lcState, "Could not clear recovery file in %s: %s", qPrintable(staging_dir),
                  qPrintable(f.errorString()));
    // The recovery file's own ".bak" guards it only while it is on offer; left
    // behind it would ship in every package made from the folder.
    QFile bak(autosave_path(staging_dir) + QStringLiteral(".bak"));
    if (bak.exists() && !bak.remove())
        qCWarning(lcState, "Could not clear recovery file in %s: %s", qPrintable(staging_dir),
                  qPrintable(bak.errorString()));
}

void StateManager::discard_recovery(const QString &staging_dir) {
    const QString recovery = autosave_path(staging_dir);
    if (!QFileInfo::exists(recovery)) return;
    const QString backups = backups_path(staging_dir);
    {
        std::lock_guard lock(recovery_mutex());
        // A copy set aside before is never replaced: two Discards in one
        // second, or recovery files dated past a committed file from a
        // fast clock, carry one time.
        const QString stamp = QString::number(mtime_secs(recovery));
        QString target = QDir(backups).filePath(QStringLiteral("discarded.%1.json").arg(stamp));
        for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
            target = QDir(backups).filePath(QStringLiteral("discarded.%1-%2.json").arg(stamp).arg(n));
        QString err;
        if (!QDir().mkpath(backups)) {
            err = QStringLiteral("cannot create %1").arg(backups);
        } else {
            QFile f(recovery);
            if (!f.rename(target)) err = f.errorString();
        }
        if (!err.isEmpty()) {
            qCWarning(lcState, "Could not archive discarded recovery in %s: %s",
                      qPrintable(staging_dir), qPrintable(err));
        } else if (QFile bak(recovery + QStringLiteral(".bak")); bak.exists() && !bak.remove()) {
            // The recovery file's own ".bak" goes with it, as when it is
            // cleared: the discarded edits are kept whole in Backups.
            qCWarning(lcState, "Could not clear recovery file in %s: %s", qPrintable(staging_dir),
                      qPrintable(bak.errorString()));
        }
    }
    prune_backups(backups);
}

void StateManager::snapshot_backup(const QString &staging_dir) {
    const QString working = working_path(staging_dir);
    if (!QFileInfo::exists(working)) return;
    const QString backups = backups_path(staging_dir);
    QString err, target;
    if (!QDir().mkpath(backups)) {
        err = QStringLiteral("cannot create %1").arg(backups);
    } else {
        target = QDir(backups).filePath(QStringLiteral("project_state.%1.json").arg(mtime_secs(working)));
        if (const Status copied = copy_file_replacing(working, target); !copied) {
            err = copied.error();
            target.clear();
        }
    }
    if (!err.isEmpty())
        qCWarning(lcState, "Could not snapshot backup in %s: %s", qPrintable(staging_dir), qPrintable(err));
    prune_snapshots(backups, target);
}

void StateManager::prune_backups(const QString &backups_dir) { prune_snapshots(backups_dir, {}); }

namespace {

// Keeps the newest snapshots, and always `just_written`.
void prune_snapshots(const QString &backups_dir, const QString &just_written) {
    QDir dir(backups_dir);
    if (!dir.exists()) return;
    QFileInfoList snaps = dir.entryInfoList({QStringLiteral("project_state.*.json")}, QDir::Files);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The snapshot a Save just wrote ranks first, whatever its name says.
    const QString own = just_written.isEmpty() ? QString() : QFileInfo(just_written).absoluteFilePath();
    std::sort(snaps.begin(), snaps.end(), [&](const QFileInfo &a, const QFileInfo &b) {
        const bool a_own = a.absoluteFilePath() == own, b_own = b.absoluteFilePath() == own;
        if (a_own != b_own) return a_own;
        if (const qint64 ta = snapshot_time(a, now), tb = snapshot_time(b, now); ta != tb) return ta > tb;
        return a.fileName() > b.fileName();
    });
    for (qsizetype i = StateManager::MAX_BACKUPS; i < snaps.size(); ++i) QFile::remove(snaps[i].absoluteFilePath());
}

} // namespace

std::optional<LoadedProject> StateManager::load_project_state(const QString &staging_dir,
                                                              bool prefer_recovery, QString *error) {
    auto fail = [&](const QString &why) -> std::optional<LoadedProject> {
        if (error) *error = why;
        return std::nullopt;
    };
    // What saves killed mid-write left goes when the song is opened.
    remove_abandoned_temps(working_path(staging_dir));
    remove_abandoned_temps(autosave_path(staging_dir));
    QString path = working_path(staging_dir);
    if (prefer_recovery && QFileInfo::exists(autosave_path(staging_dir))) path = autosave_path(staging_dir);
    if (!QFileInfo::exists(path)) return fail(QStringLiteral("Project state not found. Cannot re-edit."));
    const Result<ojson> state = read_state_file(path);
    if (!state) return fail(state.error());

    LoadedProject out{SongModel::from_dict(*state), json_int(*state, "padding_setting_ms", 0),
                      json_int(*state, "extra_bar_padding_ms", 0)};
    SongModel &song = out.song;
    song.staging_dir.reset();

    // Mix values once kept in the per-track song details move into the tracks.
    auto &overrides = song.st4_details.tracks;
    if (!overrides.empty()) {
        for (auto &track : song.tracks) {
            St4TrackOverride *o = overrides.find(track.filename);
            if (!o) continue;
            if (track.volume_db == 0.0 && o->volume != 0.0) track.volume_db = o->volume;
            if (track.pan == 0.0 && o->pan != 0.0) track.pan = o->pan / 100.0;
            o->volume = 0.0;
            o->pan = 0.0;
        }
    }
    return out;
}

} // namespace qv
