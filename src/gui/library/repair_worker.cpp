/*
 * Walks a list of song folders in order on a worker thread and turns each into a name, a status
 * and a detail text. The stems missing from a folder decide the path: with nothing missing and no
 * guide to rebuild the song ends early, otherwise a source URL is resolved, the song is downloaded
 * and the wanted files are picked out by name. The guide is rebuilt after that copy, and the
 * folder is then checked again, so the final status rests on what is on disk. A failed song yields
 * a result of its own and the loop goes on to the next.
 */
#include "gui/library/repair_worker.h"

#include "core/acquisition/song_download_worker.h"
#include "core/export/audio_processor.h"
#include "core/store/project_manager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

Q_LOGGING_CATEGORY(lcRepair, "library.repair")

namespace qv {

LibraryRepairWorker::LibraryRepairWorker(QStringList staging_paths, std::vector<kv::KVAccount> accounts,
                                         DownloadOptions download_options, bool regenerate_guides,
                                         KvUrlResolver url_resolver, QString kv_download_root, QObject *parent)
    : QThread(parent),
      staging_paths_(std::move(staging_paths)),
      accounts_(std::move(accounts)),
      options_(download_options),
      regenerate_guides_(regenerate_guides),
      resolver_(std::move(url_resolver)),
      download_root_(std::move(kv_download_root)) {
    // The summary signal is emitted from the worker thread, so a receiver living in another thread
    // gets it queued, and Qt must know these types at run time to copy them.
    qRegisterMetaType<qv::RepairResult>();
    qRegisterMetaType<QList<qv::RepairResult>>();
    // Both defaults are public members read without a lock while the run is under way, so replace
    // them before starting the thread.
    source = std::make_shared<kv::KVDownloadSource>();
    guide_rebuilder = [](const QString &root, const QString &staging) {
        return AudioProcessor(ProjectManager(root)).regenerate_guide_track(staging);
    };
}

// The results leave the thread only through the signal. A cancelled run emits it too, with the
// songs handled so far.
void LibraryRepairWorker::run() { emit finished_summary(repair_all()); }

QList<RepairResult> LibraryRepairWorker::repair_all() {
    QList<RepairResult> results;
    const int total = int(staging_paths_.size());
    for (int i = 0; i < total; ++i) {
        // With five songs and a cancel during the second, the list holds two results; the
        // remaining songs get no entry.
        if (cancelled_) break;
        results << repair_one(i + 1, total, staging_paths_[i]);
    }
    return results;
}

namespace {

// Takes the first non-empty value of project_name and title, then falls back on the folder's name.
// That fallback is empty for a path ending in a slash.
QString song_name(const QString &staging_path) {
    if (const auto state = read_project_state(staging_path)) {
        for (const char *key : {"project_name", "title"}) {
            const QString v = json_str(*state, key);
            if (!v.isEmpty()) return v;
        }
    }
    return QFileInfo(staging_path).fileName();
}

} // namespace

RepairResult LibraryRepairWorker::repair_one(int index, int total, const QString &staging_path) {
    const QString name = song_name(staging_path);
    try {
        const std::optional<QString> root =
            download_root_.isEmpty() ? std::nullopt : std::optional<QString>(download_root_);
        const QStringList missing = missing_source_stems(staging_path, root);
        // The setting is tested first, so with guides turned off the folder is not examined for
        // one.
        const bool rebuild_guide = regenerate_guides_ && guide_needs_regen(staging_path);
        if (missing.isEmpty() && !rebuild_guide) {
            emit progress(index, total, name, QStringLiteral("Already complete"));
            return {name, QStringLiteral("ok"), QStringLiteral("Nothing missing")};
        }
        if (!missing.isEmpty()) {
            // Only missing stems need a source; a song that just lacks a usable guide goes
            // straight to the rebuild below.
            const std::optional<QString> url = resolve_kv_url(staging_path, resolver_);
            if (!url) {
                emit progress(index, total, name, QStringLiteral("No source found"));
                return {name, QStringLiteral("skipped"), QStringLiteral("No Karaoke Version source could be resolved")};
            }
            if (accounts_.empty())
                return {name, QStringLiteral("error"), QStringLiteral("No Karaoke Version accounts configured")};
            emit progress(index, total, name, QString::fromUtf8("Re-downloading stems\u2026"));
            const Result<int> copied = download_again(staging_path, *url, missing);
            if (!copied.ok()) return {name, QStringLiteral("error"), copied.error()};
            // Only a download that gave back nothing ends here. With three stems missing and two
            // copied, the song goes on and the check at the end reports it as partial.
            if (*copied == 0)
                return {name, QStringLiteral("error"), QStringLiteral("Re-download produced no matching stems")};
        }
        if (rebuild_guide) {
            emit progress(index, total, name, QString::fromUtf8("Regenerating guide\u2026"));
            // Song folders live in "_StagingDB" under the project root.
            const QString project_root = QFileInfo(QFileInfo(staging_path).absolutePath()).absolutePath();
            // For /lib/_StagingDB/Song the inner absolutePath gives /lib/_StagingDB and the outer
            // one /lib, which is the root passed here.
            const Result<bool> rebuilt = guide_rebuilder(project_root, staging_path);
            // A failed guide is logged and does not change the status, which depends on the stems
            // alone.
            if (!rebuilt.ok())
                qCWarning(lcRepair, "Guide regeneration failed for %s: %s", qUtf8Printable(staging_path),
                          qUtf8Printable(rebuilt.error()));
        }
        const QStringList still = missing_source_stems(staging_path, root);
        if (!still.isEmpty())
            return {name, QStringLiteral("partial"), QStringLiteral("Still missing: ") + still.join(QStringLiteral(", "))};
        return {name, QStringLiteral("ok"), QStringLiteral("Repaired")};
    } catch (const std::exception &e) {
        qCWarning(lcRepair, "Repair failed for %s", qUtf8Printable(staging_path));
        return {name, QStringLiteral("error"), QString::fromUtf8(e.what())};
    }
}

// Runs a complete download synchronously in a temporary folder and copies the wanted files over.
// Zero copies is still a successful result here; the caller judges it.
Result<int> LibraryRepairWorker::download_again(const QString &staging_path, const QString &url,
                                                const QStringList &missing) {
    // Removed with everything in it when it goes, whatever happened.
    QTemporaryDir temp(QDir(QDir::tempPath()).filePath(QStringLiteral("velk_repair_XXXXXX")));
    if (!temp.isValid()) return fail(QStringLiteral("Could not create a temporary folder: %1").arg(temp.errorString()));

    SongInfo song;
    const std::optional<ojson> state = read_project_state(staging_path);
    // Without a readable state the empty object lets the defaults apply: the title becomes "song",
    // artist and id stay empty.
    const ojson s = state.value_or(ojson::object());
    song.title = json_str(s, "title", QStringLiteral("song")).toStdString();
    song.url = url.toStdString();
    song.artist = json_str(s, "artist").toStdString();
    song.id = json_str(s, "id").toStdString();

    SongDownloadWorker worker(source, song, temp.path(), options_);  // precompute stays off
    bool succeeded = false;
    QString message;
    // Direct connections run the lambdas inside the emit. A queued one would wait for an event
    // loop, and the flag would be read below before it was set.
    QObject::connect(worker.worker_signals, &WorkerSignals::finished, worker.worker_signals,
                     [&](const QString &, const QString &) { succeeded = true; }, Qt::DirectConnection);
    QObject::connect(worker.worker_signals, &WorkerSignals::error, worker.worker_signals,
                     [&](const QString &, const QString &e) { message = e; }, Qt::DirectConnection);
    worker.run();
    if (!succeeded) return fail(message.isEmpty() ? QStringLiteral("download failed") : message);

    // Only the base names: a stored name never leads outside the song folder.
    QSet<QString> wanted;
    for (const QString &m : missing) {
        // A stored "stems/drums.mp3" becomes "drums.mp3". A name ending in a slash gives an empty
        // base, which is dropped along with the two dot entries.
        const QString base = QFileInfo(m).fileName();
        if (!base.isEmpty() && base != QLatin1String(".") && base != QLatin1String("..")) wanted.insert(base);
    }
    int copied = 0;
    // Matching is by file name at any depth. If two subfolders hold the same name, the later copy
    // replaces the earlier and both are counted.
    QDirIterator it(temp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QFileInfo info(from);
        if (!wanted.contains(info.fileName())) continue;
        const QString to = QDir(staging_path).filePath(info.fileName());
        // QFile::copy refuses to overwrite, so an existing file has to go first.
        QFile::remove(to);
        if (!QFile::copy(from, to)) {
            qCWarning(lcRepair, "Could not copy %s into %s", qUtf8Printable(from), qUtf8Printable(staging_path));
            continue;
        }
        // The copy gets the download's file times, which Qt can set only on an open file. If it
        // does not open, the stem still counts as copied.
        QFile copy(to);
        if (copy.open(QIODevice::ReadWrite)) {
            copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
            copy.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
        }
        ++copied;
    }
    return copied;
}

} // namespace qv
