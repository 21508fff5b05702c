/*
 * Keeps the state of a running download in the song folder's marker, written out as it changes so
 * that it is still on disk if the program dies. begin() claims the folder, settles a record left
 * there and starts a new one. The reporting methods change the lists under the mutex and write
 * them out. The destructor folds the outcome into "failed_stems", drops the record and gives up
 * the claim.
 */
#include "core/acquisition/song_folder_run.h"

#include "core/library/song_folder_marker.h"
#include "core/util/held_folders.h"
#include "core/util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFolderRun, "song_folder_run")

namespace qv {

namespace {

// Folders a download of this process holds: a record found in one of them
// is that download's, not one left behind.
HeldFolders &held() {
    static HeldFolders folders;
    return folders;
}

ojson to_array(const QStringList &list) {
    ojson out = ojson::array();
    for (const QString &s : list) out.push_back(s.toStdString());
    return out;
}

// Gives each stem the "stem: why" form that failed() writes, so that both kinds can go into one
// list.
QStringList cut_short(const QStringList &stems) {
    QStringList out;
    for (const QString &s : stems) out << s + QStringLiteral(": ") + DOWNLOAD_CUT_SHORT;
    return out;
}

// The ".part" files a record names that are one of the folder's own plain
// files: a name that leads elsewhere or to a folder is never removed.
void remove_recorded_parts(const QString &folder, const ojson &run) {
    for (const QString &name : json_str_list(run, "parts")) {
        if (!name.endsWith(QStringLiteral(".part")) || name.contains(QLatin1Char('/')) ||
            name.contains(QLatin1Char('\\')) || name == QStringLiteral(".part"))
            continue;
        const QString path = QDir(folder).filePath(name);
        const QFileInfo info(path);
        // isFile() follows links, so a link to a plain file would pass it; the isSymLink() test
        // keeps such links out.
        if (!info.isFile() || info.isSymLink()) continue;
        if (!QFile::remove(path))
            qCWarning(lcFolderRun, "Could not remove %s left by a download", qUtf8Printable(path));
    }
}

// The record's outcome folded into "failed_stems", and the record dropped.
void end_run_in(ojson &marker) {
    if (!has_download_run(marker)) return;
    const ojson run = marker[RUN_MEMBER];
    QStringList failed = json_str_list(run, "failed");
    // Stems still pending when a run ends were not fetched, so they join the failures before the
    // older "failed_stems" are settled against this run.
    failed << cut_short(json_str_list(run, "pending"));
    const QStringList left =
        settle_missing_stems(json_str_list(marker, "failed_stems"), json_str_list(run, "saved"), failed);
    // A folder that lacks nothing has no "failed_stems" key at all, rather than an empty list.
    if (left.isEmpty()) marker.erase("failed_stems");
    else marker["failed_stems"] = to_array(left);
    marker.erase(RUN_MEMBER);
}

} // namespace

Result<std::shared_ptr<SongFolderRun>> SongFolderRun::begin(const QString &folder) {
    // The claim comes before the object is made: the destructor releases the folder, so an object
    // built after a refused claim would release the other download's hold.
    if (!held().hold(folder))
        return fail(QStringLiteral("Another download is writing into %1.").arg(QFileInfo(folder).fileName()));
    std::shared_ptr<SongFolderRun> run(new SongFolderRun(folder));
    const bool recorded = edit_marker(folder, [&](ojson &marker) {
        if (has_download_run(marker)) {
            qCInfo(lcFolderRun, "A download into %s never ended; its stems still to come are missing",
                   qUtf8Printable(folder));
            // The file names stand in the old record, so the files must go before end_run_in()
            // erases it.
            remove_recorded_parts(folder, marker[RUN_MEMBER]);
            end_run_in(marker);
        }
        marker[RUN_MEMBER] = ojson::object();
    });
    // A marker that cannot be written only brings a warning; the claim holds and the download goes
    // ahead.
    if (!recorded) qCWarning(lcFolderRun, "Could not record the download in %s", qUtf8Printable(folder));
    return run;
}

SongFolderRun::~SongFolderRun() {
    {
        std::lock_guard lock(mutex_);
        // Whatever was still to come was never fetched.
        (void)edit_marker(folder_, [&](ojson &marker) {
            // Written from memory first, so the outcome is right even if an earlier write of the
            // record failed.
            record_into(marker);
            end_run_in(marker);
        });
    }
    // Released last: a download claiming the folder earlier could take this run's record for one
    // left behind.
    held().release(folder_);
}

void SongFolderRun::record_into(ojson &marker) const {
    ojson run = ojson::object();
    // "pending" is left out until plan() has been called, which keeps "not planned yet" apart from
    // an empty list, "nothing left to fetch".
    if (planned_) run["pending"] = to_array(pending_);
    run["saved"] = to_array(saved_);
    run["failed"] = to_array(failed_);
    run["parts"] = to_array(parts_);
    marker[RUN_MEMBER] = run;
}

// Callers hold mutex_ already; locking it here as well would deadlock, since std::mutex is not
// recursive.
void SongFolderRun::record() {
    if (!edit_marker(folder_, [&](ojson &marker) { record_into(marker); }))
        qCWarning(lcFolderRun, "Could not record the download in %s", qUtf8Printable(folder_));
}

void SongFolderRun::plan(const QStringList &stems) {
    std::lock_guard lock(mutex_);
    planned_ = true;
    pending_ = stems;
    record();
}

void SongFolderRun::part_opened(const QString &file_name) {
    std::lock_guard lock(mutex_);
    parts_ << file_name;
    record();
}

void SongFolderRun::part_closed(const QString &file_name) {
    std::lock_guard lock(mutex_);
    // A name that was not recorded changes nothing, so the marker is not rewritten.
    if (parts_.removeOne(file_name)) record();
}

void SongFolderRun::saved(const QString &stem) {
    std::lock_guard lock(mutex_);
    pending_.removeOne(stem);
    saved_ << stem;
    record();
}

void SongFolderRun::failed(const QString &stem, const QString &why) {
    std::lock_guard lock(mutex_);
    // Taken out of pending first, or the end of the run would list the stem twice, as failed and
    // as cut short.
    pending_.removeOne(stem);
    failed_ << stem + QStringLiteral(": ") + why;
    record();
}

} // namespace qv
