/*
 * Fetches the web links of one song, one after another on the calling thread, into a folder
 * claimed for that song. Names are first planned from the links alone and announced through the
 * hooks; then each link goes through one HTTP call whose callbacks open a part file, write it and
 * count its bytes. A finished part file is renamed to its final name, and each link's outcome goes
 * to a tally that yields the result. The claim must come first, since the planned names and part
 * files are recorded in the run it returns. A link that fails leaves the others to go on.
 */
#include "core/acquisition/direct_download_source.h"

#include "core/util/percent_decode.h"

#include "core/acquisition/download_folders.h"
#include "core/acquisition/stem_file_names.h"
#include "core/acquisition/source_kit.h"
#include "core/naming/track_sanitizer.h"
#include "core/store/role_detector.h"
#include "core/util/percent_decode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <exception>

Q_LOGGING_CATEGORY(lcDirect, "direct_download_source")

namespace qv {

namespace {

const QString FALLBACK_EXT = QStringLiteral(".mp3");

using acquisition::q;
using acquisition::run_source_hook;

// The first header of that name wins, whatever its letter case. A missing header gives an empty
// array, which the file name pattern does not match, so the name then comes from the link.
QByteArray header_of(const HttpHeaderList &headers, const QByteArray &name) {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

} // namespace

DirectDownloadSource::DirectDownloadSource(qint64 max_stem_bytes) : max_stem_bytes_(max_stem_bytes) {
    id = "direct";
    display_name = "Direct Links";
    supports_library = false;
}

// A length equal to the cap passes, and so does a negative one, so the bytes are counted again as
// they arrive. The message uses decimal units: 3000000000 reads as 3.0 GB.
Status DirectDownloadSource::check_declared_length(qint64 declared, qint64 cap) {
    if (declared > cap) return fail(QStringLiteral("File too large (%1 GB)").arg(double(declared) / 1e9, 0, 'f', 1));
    return {};
}

QString DirectDownloadSource::_filename_from_url(const QString &url, int index, const HttpHeaderList *resp) {
    QString name;
    bool from_header = false;
    if (resp) {
        // Takes both the filename= and filename*= forms and stops at a quote or semicolon:
        // attachment; filename="Bass.mp3" gives Bass.mp3. A header with an empty file name still
        // matches, so the link's path is not consulted and the empty name goes on to
        // safe_stem_file_name with the index.
        static const QRegularExpression disposition(QStringLiteral("filename\\*?=(?:UTF-8'')?\"?([^\";]*)"),
                                                    QRegularExpression::CaseInsensitiveOption);
        const auto m = disposition.match(QString::fromUtf8(header_of(*resp, "Content-Disposition")));
        if (m.hasMatch()) {
            name = percent_decoded(m.captured(1)).trimmed();
            from_header = true;
        }
    }
    if (!from_header) {
        // The path is split while still encoded, so an encoded slash does not cut the name:
        // /a/AC%2FDC.mp3 yields AC%2FDC.mp3, and only then is it decoded. The query is no part of
        // the path.
        const QString path = QUrl(url).path(QUrl::FullyEncoded);
        name = percent_decoded(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)).trimmed();
    }
    return safe_stem_file_name(name, index, FALLBACK_EXT);
}

DownloadResult DirectDownloadSource::download_song(const SongInfo &song, const std::string &dest_dir,
                                                   const DownloadOptions &options, const Hooks &hooks) {
    (void)options;
    QStringList links;
    // Blank links are dropped before anything is numbered, so indexes and the total count only the
    // links that remain.
    for (const std::string &u : song.stem_urls)
        if (const QString t = q(u).trimmed(); !t.isEmpty()) links << t;
    if (links.isEmpty()) return {{}, "No stem links provided for this song."};

    // The cleaned title and its "Untitled" substitute serve the hooks only; the folder is claimed
    // from the song as given.
    QString title = clean_song_title(q(song.title));
    if (title.isEmpty()) title = QStringLiteral("Untitled");
    const QString artist = q(song.artist).trimmed();
    // Claimed only once there is a link to fetch, because claiming creates the folder. The run is
    // kept until the method returns, which holds the folder for the whole download.
    const auto claimed = claim_song_folder(q(dest_dir), song);
    if (!claimed) return {{}, claimed.error().toStdString()};
    const std::shared_ptr<SongFolderRun> run = *claimed;
    const QString folder = run->folder();
    const QString folder_abs = QFileInfo(folder).absoluteFilePath();

    if (hooks.status) run_source_hook(lcDirect, "status", [&] { hooks.status("Preparing…"); });

    std::vector<std::map<std::string, std::string>> records;
    // No answer has come yet, so these names rest on the links. A Content-Disposition header or a
    // name clash can change the saved name, yet progress and the tally keep using the planned one.
    QStringList planned;
    for (int i = 0; i < links.size(); ++i) {
        const QString name = _filename_from_url(links[i], i);
        planned << name;
        records.push_back(stem_record(i, name));
    }
    if (hooks.stems_found) {
        const ojson sanitized = sanitize_track(title, artist).to_dict();
        run_source_hook(lcDirect, "on_tracks_discovered", [&] {
            hooks.stems_found(records, folder.toStdString(), title.toStdString(), artist.toStdString(), sanitized);
        });
    }

    QStringList planned_bases;
    for (const QString &name : planned) planned_bases << stem_base_name(name);
    run->plan(planned_bases);

    // Every name in the folder is taken: files an earlier download (or the
    // user) put there are never written over.
    QSet<QString> used;
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        used.insert(name.toLower());
    // Besides the names in use, the disk is asked again, as files may have appeared since the
    // listing. The symlink test catches a dangling link, which exists() reports as absent. A
    // rejected name joins the set, so the next round must propose another.
    auto free_name = [&](const QString &wanted) {
        for (;;) {
            const QString name = unique_stem_name(wanted, used);
            const QString path = QDir(folder).filePath(name);
            if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink() &&
                !QFileInfo::exists(path + QStringLiteral(".part")))
                return name;
            used.insert(name.toLower());
        }
    };

    const int total = int(links.size());
    acquisition::StemTally tally(lcDirect, hooks, total, run.get());
    for (int i = 0; i < total; ++i) {
        const QString &link = links[i];
        const QString planned_base = stem_base_name(planned[i]);
        if (hooks.stem_progress)
            run_source_hook(lcDirect, "stem progress", [&] { hooks.stem_progress(i + 1, total, planned_base.toStdString()); });

        QString error;
        QString saved_name;
        const QString scheme = QUrl(link).scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            error = QStringLiteral("Unsupported URL scheme: %1").arg(scheme.isEmpty() ? QStringLiteral("(none)") : scheme);
        } else {
            QFile part;
            QString target;
            qint64 written = 0;
            QString refused;  // why this side stopped the transfer
            auto open_target = [&](const HttpHeaderList &headers) {
                const QString name = free_name(_filename_from_url(link, i, &headers));
                target = QDir(folder).filePath(name);
                if (QFileInfo(target).absolutePath() != folder_abs) {
                    refused = QStringLiteral("Unusable file name: %1").arg(name);
                    return false;
                }
                // Written under a temporary name and renamed when whole, so
                // an interrupted transfer never leaves a stem that counts;
                // the run records it, so the next download into the folder
                // deletes it when this one never ends.
                part.setFileName(target + QStringLiteral(".part"));
                // Recorded before the file is created, so a stop between the two steps cannot
                // leave an unrecorded part file.
                run->part_opened(QFileInfo(part.fileName()).fileName());
                if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                    refused = QStringLiteral("Could not write %1: %2").arg(name, part.errorString());
                    return false;
                }
                saved_name = name;
                return true;
            };
            HttpCall call;
            call.url = link;
            call.timeout_ms = TIMEOUT_MS;
            // A thread asked to stop ends the stem where it is (its part file goes).
            call.cancelled = [] { return QThread::currentThread()->isInterruptionRequested(); };
            // The length as the client frames the answer (a malformed one it refuses itself).
            call.on_headers = [&](int, const HttpHeaderList &headers, qint64 length) {
                // Checked before the target is opened, so a stem declared too large creates no
                // file.
                if (const Status fits = check_declared_length(length, max_stem_bytes_); !fits) {
                    refused = fits.error();
                    return false;
                }
                return open_target(headers);
            };
            call.unbounded_stream = true;  // written to disk as it comes
            call.on_data = [&](const QByteArray &chunk) {
                if (!part.isOpen()) {
                    if (refused.isEmpty()) refused = QStringLiteral("The server sent data before its headers");
                    return false;
                }
                // The cap is tested before each write, so the file never grows past it. With a cap
                // of 100000 and a chunk of 150000, the first 65536 bytes are written and the next
                // piece is refused, as 131072 exceeds the cap.
                for (qint64 at = 0; at < chunk.size(); at += CHUNK_SIZE) {
                    const qint64 n = std::min<qint64>(CHUNK_SIZE, chunk.size() - at);
                    if (written + n > max_stem_bytes_) {
                        refused = QStringLiteral("Download exceeded the size limit");
                        return false;
                    }
                    if (part.write(chunk.constData() + at, n) != n) {
                        refused = QStringLiteral("Could not write %1: %2").arg(saved_name, part.errorString());
                        return false;
                    }
                    written += n;
                }
                return true;
            };
            const HttpResult reply = http_client()->send(call);
            // This side's own reason comes first, since stopping the transfer may also show as a
            // failed reply. The header callback ignores the status, so an error page can reach the
            // part file; the status test here turns it into a failure. The last branch serves a
            // good answer that opened no file, and leaves an empty one.
            if (!refused.isEmpty()) error = refused;
            else if (!reply.ok()) error = reply.error();
            else if (reply->status < 200 || reply->status > 299) error = QStringLiteral("HTTP %1").arg(reply->status);
            else if (!part.isOpen() && !open_target(reply->headers)) error = refused;
            if (part.isOpen()) {
                // Flushed explicitly because close() returns nothing: a buffered write that fails,
                // as on a full disk, shows up here.
                if (error.isEmpty() && !part.flush()) error = QStringLiteral("Could not write %1: %2").arg(saved_name, part.errorString());
                part.close();
            }
            // The rename never replaces a file: one that took the name
            // meanwhile sends the stem on to the next free name.
            while (error.isEmpty() && !QFile::rename(part.fileName(), target)) {
                // With nothing at the target, the rename failed for another reason and a new name
                // would not help, so the loop ends. Otherwise only the target changes; the part
                // file keeps its first name.
                if (!QFileInfo::exists(target) && !QFileInfo(target).isSymLink()) {
                    error = QStringLiteral("Could not save %1").arg(saved_name);
                    break;
                }
                used.insert(saved_name.toLower());
                saved_name = free_name(saved_name);
                target = QDir(folder).filePath(saved_name);
            }
            // An empty name means the transfer ended before a target was chosen. After a
            // successful rename the part file is gone and its record is closed; if a removal
            // fails, the record stays for a later cleanup.
            if (!part.fileName().isEmpty()) {
                if (!error.isEmpty()) QFile::remove(part.fileName());
                if (!QFileInfo::exists(part.fileName())) run->part_closed(QFileInfo(part.fileName()).fileName());
            }
        }

        if (!error.isEmpty()) {
            qCCritical(lcDirect, "Failed to download %s: %s", qUtf8Printable(link), qUtf8Printable(error));
            tally.failed(planned_base, error);
            continue;
        }
        used.insert(saved_name.toLower());
        tally.saved(planned_base);
        const QString saved_base = stem_base_name(saved_name);
        const QString role = role_value(RoleDetector::detect_role(saved_base).first);
        // Called after the rename, so the listener finds the whole file at the path. The base name
        // and role come from the saved name, not the planned one.
        if (hooks.stem_saved) {
            const QString path = QDir(folder).filePath(saved_name);
            run_source_hook(lcDirect, "on_track_downloaded",
                            [&] { hooks.stem_saved(saved_base.toStdString(), path.toStdString(), role.toStdString()); });
        }
    }

    return tally.result();
}

} // namespace qv
