/*
 * Keeps a JSON marker in a song folder with the song's details, its missing stems and a hash per
 * audio stem, and later checks the stems against it. Writers take the marker's path lock, read the
 * marker again, change their own members and replace the file; readers take no lock. Verification
 * compares the recorded hashes with the files as they are now, stamping hashes first where none
 * exist and the source qualifies. Helpers that accept a marker already read spare the public
 * functions repeated reads. The folder scan builds its song list from markers, falling back to
 * folder names.
 */
#include "core/library/song_folder_marker.h"

#include "core/library/stem_matching.h"
#include "core/naming/song_naming.h"
#include "core/util/atomic_file.h"
#include "core/util/path_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QLoggingCategory>
#include <memory>

Q_LOGGING_CATEGORY(lcMarker, "download_registry")

namespace qv {

namespace {

// Files are hashed in pieces of 1 MiB, so a long stem is not loaded whole.
constexpr qint64 kChunk = 1 << 20;
const QString KV_SUFFIX = QStringLiteral(" - Custom Backing Track MP3");

QString q(const std::string &s) { return QString::fromStdString(s); }

QString marker_path(const QString &folder) { return QDir(folder).filePath(MARKER_NAME); }

// Missing, unreadable and non-object files all give an empty object, so a writer can start a new
// marker without a special case.
ojson read_object_or_empty(const QString &path) {
    auto doc = read_json_file(path);
    return doc && doc->is_object() ? *doc : ojson::object();
}

Status write_replacing(const QString &path, const QByteArray &bytes) {
    AtomicWriteOptions opt;
    opt.keep_bak = false;
    return write_file_atomic(path, bytes, opt);
}

// The suffix is removed wherever it stands, with exact case; trimming comes last to clear blanks
// left at the ends.
QString clean_title(const QString &title) {
    QString t = title;
    t.remove(KV_SUFFIX);
    return t.trimmed();
}

// Only the file name is lower-cased, so the listed endings have to be lower case to match.
bool is_scan_audio(const QString &name) {
    const QString lower = name.toLower();
    for (const QString &e : audio_name_exts())
        if (lower.endsWith(e)) return true;
    return false;
}

// Names of the stems that are hashed: the audio files stem matching lists.
QStringList audio_file_names(const QString &folder) {
    QStringList out;
    for (const QString &p : list_audio_files(folder)) out << QFileInfo(p).fileName();
    return out;
}

// Entries without a hash are left out, so an empty map means that there is nothing to compare
// against.
HashMap recorded_hashes(const ojson &marker) {
    HashMap out;
    if (!marker.contains("stems") || !marker["stems"].is_object()) return out;
    for (auto it = marker["stems"].begin(); it != marker["stems"].end(); ++it) {
        const QString h = json_str(it.value(), "sha256");
        if (!h.isEmpty()) out.insert(q(it.key()), h);
    }
    return out;
}

bool dir_has_scan_audio(const QString &dir) {
    for (const QString &n : QDir(dir).entryList(QDir::Files | QDir::Hidden))
        if (is_scan_audio(n)) return true;
    return false;
}

} // namespace

std::optional<QString> hash_file(const QString &path, QString *error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = f.errorString();
        return std::nullopt;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(static_cast<int>(kChunk), Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buffer.data(), kChunk);
        // A read error midway discards the partial hash, so a result stands for the whole file. An
        // empty file is no error and gets the hash of zero bytes.
        if (n < 0) {
            if (error) *error = f.errorString();
            return std::nullopt;
        }
        if (n == 0) break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    return HASH_PREFIX + QString::fromLatin1(hash.result().toHex());
}

// A file that cannot be hashed is left out without a message, so the map can be smaller than the
// folder's stem list.
HashMap hash_folder(const QString &folder) {
    HashMap out;
    for (const QString &n : audio_file_names(folder))
        if (auto h = hash_file(QDir(folder).filePath(n))) out.insert(n, *h);
    return out;
}

// One hash for a set of stem hashes, whatever order they come in: "b", "" and "a" are joined as
// "a|b" before hashing. Duplicates are kept and change the result. With no usable hash the answer
// is an empty string, not the hash of nothing.
QString content_fingerprint(const QStringList &hashes) {
    QStringList kept;
    for (const QString &h : hashes)
        if (!h.isEmpty()) kept << h;
    if (kept.isEmpty()) return {};
    std::sort(kept.begin(), kept.end());
    return HASH_PREFIX + QString::fromLatin1(
                             QCryptographicHash::hash(kept.join('|').toUtf8(), QCryptographicHash::Sha256)
                                 .toHex());
}

// The callback runs with the lock held on the marker as it is at that moment, so it should be
// short and touch only its own members; the rest are written back as read. False means the folder
// is not there or the write failed.
bool edit_marker(const QString &song_folder, const std::function<void(ojson &)> &edit) {
    if (!QFileInfo(song_folder).isDir()) return false;
    // Under the marker's lock, so the hashing thread, a download's record
    // and a rename on the GUI thread never lose each other's members.
    const PathLock lock(marker_path(song_folder));
    ojson marker = read_object_or_empty(marker_path(song_folder));
    edit(marker);
    if (const Status w = write_replacing(marker_path(song_folder),
                                         QByteArray::fromStdString(dump_json_inline(marker)));
        !w) {
        qCDebug(lcMarker, "Could not write download marker in %s: %s", qUtf8Printable(song_folder),
                qUtf8Printable(w.error()));
        return false;
    }
    return true;
}

// Sets five members and leaves the others, such as the stem hashes, in place. A failed write is
// only logged, so callers get no sign of it.
void write_marker(const QString &song_folder, const SongInfo &song) {
    (void)edit_marker(song_folder, [&](ojson &marker) {
        marker["title"] = clean_title(q(song.title)).toStdString();
        marker["artist"] = q(song.artist).trimmed().toStdString();
        marker["source"] = q(song.source).trimmed().toStdString();
        marker["url"] = q(song.url).trimmed().toStdString();
        marker["renamed_by_user"] = song.renamed_by_user;
    });
}

std::optional<ojson> read_marker(const QString &song_folder) {
    auto doc = read_json_file(marker_path(song_folder));
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

namespace {

// A line's stem: the text before its first colon (stem names hold none).
QString stem_of_line(const QString &line) { return line.section(QLatin1Char(':'), 0, 0).trimmed(); }

} // namespace

// Works out which stems are still missing after a download. With "Drums: x" and "Bass: x" before
// and "Drums" and "Bass Guitar" saved, Drums clears its own line. "Bass Guitar" matches none, so
// it clears the first line whose stem this download did not name, here Bass, and nothing is left.
QStringList settle_missing_stems(const QStringList &before, const QStringList &saved, const QStringList &failed) {
    QStringList left = before;
    QSet<QString> named;  // stems this download had, lower-cased
    for (const QString &s : saved) named.insert(s.toLower());
    for (const QString &f : failed) named.insert(stem_of_line(f).toLower());
    // Removes at most one line per call, so one saved stem cannot clear two missing ones.
    auto take_first = [&left](const std::function<bool(const QString &)> &match) {
        for (int i = 0; i < left.size(); ++i)
            if (match(stem_of_line(left[i]).toLower())) {
                left.removeAt(i);
                return true;
            }
        return false;
    };
    // Exact matches go first; saved stems without a line of their own are only counted, so that
    // they cannot use up a line that a later saved stem matches by name.
    int unnamed = 0;
    for (const QString &s : saved)
        if (!take_first([&](const QString &stem) { return stem == s.toLower(); })) ++unnamed;
    // Lines of stems this download named are spared, and the loop ends early once no other line is
    // left.
    for (; unnamed > 0; --unnamed)
        if (!take_first([&](const QString &stem) { return !named.contains(stem); })) break;
    for (const QString &f : failed) {
        const QString stem = stem_of_line(f).toLower();
        // Older lines for the same stem go before the new one is added, so each failed stem ends
        // up with one line carrying its latest reason.
        left.removeIf([&](const QString &line) { return stem_of_line(line).toLower() == stem; });
        left << f;
    }
    return left;
}

bool has_download_run(const ojson &marker) {
    return marker.contains(RUN_MEMBER) && marker[RUN_MEMBER].is_object();
}

// Without the run, the recorded list is returned as it stands. With it, stems still pending count
// as failed: if "Bass: x" is recorded and the run has Bass saved and Drums pending, only a Drums
// line comes back.
QStringList missing_stems_of(const ojson &marker, bool with_run) {
    const QStringList recorded = json_str_list(marker, "failed_stems");
    if (!with_run || !has_download_run(marker)) return recorded;
    const ojson &run = marker[RUN_MEMBER];
    QStringList failed = json_str_list(run, "failed");
    // No "pending" member means the stems were not listed yet, which gives one general line; an
    // empty list adds none.
    if (!run.contains("pending")) {
        failed << QStringLiteral("Stems not listed yet: ") + DOWNLOAD_CUT_SHORT;
    } else {
        for (const QString &stem : json_str_list(run, "pending")) failed << stem + QStringLiteral(": ") + DOWNLOAD_CUT_SHORT;
    }
    return settle_missing_stems(recorded, json_str_list(run, "saved"), failed);
}

QStringList marker_missing_stems(const QString &song_folder, bool with_run) {
    const auto marker = read_marker(song_folder);
    return marker ? missing_stems_of(*marker, with_run) : QStringList();
}

void restamp_metadata(const QString &song_folder, const SongInfo &song) {
    const QString path = QDir(song_folder).filePath(QStringLiteral("metadata.json"));
    // Reading and writing happen under one lock, so a change made by another holder of it is not
    // overwritten. A missing file is not created.
    const PathLock lock(path);
    auto doc = read_json_file(path);
    if (!doc || !doc->is_object()) return;
    stamp_title_artist(*doc, clean_title(q(song.title)), q(song.artist).trimmed());
    if (const Status w = write_replacing(path, dump_json_bytes(*doc)); !w)
        qCDebug(lcMarker, "Could not restamp metadata in %s: %s", qUtf8Printable(song_folder),
                qUtf8Printable(w.error()));
}

std::vector<SongInfo> scan(const QString &downloads_folder) {
    std::vector<SongInfo> out;
    if (downloads_folder.isEmpty() || !QFileInfo(downloads_folder).isDir()) return out;
    const QDir root(downloads_folder);
    QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        const QString dir = root.filePath(name);
        // Audio may lie in the song folder or in its STEMS subfolder; folders with neither are not
        // songs.
        if (!dir_has_scan_audio(dir) && !dir_has_scan_audio(QDir(dir).filePath(QStringLiteral("STEMS"))))
            continue;
        SongInfo info;
        const auto marker = read_marker(dir);
        // A marker with a blank title is passed over as a whole, its artist and address included,
        // and the folder name is split instead.
        if (marker && !json_str(*marker, "title").trimmed().isEmpty()) {
            info.title = json_str(*marker, "title").trimmed().toStdString();
            info.artist = json_str(*marker, "artist").trimmed().toStdString();
            info.source = json_str(*marker, "source").trimmed().toStdString();
            info.url = json_str(*marker, "url").trimmed().toStdString();
            info.renamed_by_user = json_bool(*marker, "renamed_by_user", false);
        } else {
            const auto [title, artist] = split_title_artist(name, ORDER_TITLE_ARTIST);
            info.title = title.toStdString();
            info.artist = artist.toStdString();
        }
        out.push_back(std::move(info));
    }
    return out;
}

namespace {

// The checks below take the marker as read once by their caller.
using Marker = std::optional<ojson>;

// The marker's source wins; metadata is read only when the marker has none. Lower-casing here is
// what lets the source test compare exact words.
QString source_of(const QString &song_folder, const Marker &marker) {
    if (marker) {
        const QString s = json_str(*marker, "source").trimmed().toLower();
        if (!s.isEmpty()) return s;
    }
    auto meta = read_json_file(QDir(song_folder).filePath(QStringLiteral("metadata.json")));
    if (meta && meta->is_object()) return json_str(*meta, "source").trimmed().toLower();
    return {};
}

bool is_kv_source(const QString &source) {
    return source == QLatin1String("karaoke version") || source == QLatin1String("kv");
}

HashMap hashes_of(const Marker &marker) { return marker ? recorded_hashes(*marker) : HashMap{}; }

// Stems without a stated provenance count as downloaded; without a stems object there is no
// provenance at all.
QString provenance_of(const Marker &marker) {
    if (!marker || !marker->contains("stems") || !(*marker)["stems"].is_object()) return {};
    const QString p = json_str(*marker, "stems_provenance");
    return p.isEmpty() ? PROV_DOWNLOAD : p;
}

// Also empty when hashes are already recorded, so an empty result does not mean that the folder
// has none.
HashMap backfill(const QString &song_folder, const Marker &marker) {
    if (!hashes_of(marker).isEmpty() || !is_kv_source(source_of(song_folder, marker))) return {};
    return stamp_marker_hashes(song_folder, PROV_BACKFILL);
}

// Hashes of the files as they are now. A recorded hash is reused when size and modification time,
// in whole seconds, both still agree; otherwise the file is read again. New hashes are not written
// to the marker.
HashMap current_hashes(const QString &song_folder, const Marker &marker) {
    const ojson stems = marker && marker->contains("stems") && (*marker)["stems"].is_object()
                            ? (*marker)["stems"]
                            : ojson::object();
    HashMap out;
    for (const QString &n : audio_file_names(song_folder)) {
        const QFileInfo fi(QDir(song_folder).filePath(n));
        const std::string key = n.toStdString();
        if (stems.contains(key)) {
            const ojson &e = stems[key];
            const QString h = json_str(e, "sha256");
            // A missing size reads as -1, which no file has, so an incomplete entry leads to
            // hashing.
            if (!h.isEmpty() && json_int(e, "size", -1) == fi.size() &&
                json_int(e, "mtime", -1) == fi.lastModified().toSecsSinceEpoch()) {
                out.insert(n, h);
                continue;
            }
        }
        QString error;
        // A file that cannot be read is left out, and verification then reports it as missing.
        if (const auto h = hash_file(fi.filePath(), &error)) out.insert(n, *h);
        else qCDebug(lcMarker, "Could not hash %s: %s", qUtf8Printable(fi.filePath()), qUtf8Printable(error));
    }
    return out;
}

} // namespace

QString folder_source(const QString &song_folder) { return source_of(song_folder, read_marker(song_folder)); }

bool is_kv_folder(const QString &song_folder) { return is_kv_source(folder_source(song_folder)); }

HashMap stamp_marker_hashes(const QString &song_folder, const QString &provenance) {
    // Hash outside the lock (it can take seconds), then merge into the marker
    // as it is at write time.
    ojson stems = ojson::object();
    HashMap result;
    for (const QString &n : audio_file_names(song_folder)) {
        const QFileInfo fi(QDir(song_folder).filePath(n));
        QString error;
        const auto h = hash_file(fi.filePath(), &error);
        if (!h) {
            qCDebug(lcMarker, "Could not hash %s: %s", qUtf8Printable(fi.filePath()), qUtf8Printable(error));
            continue;
        }
        ojson entry = ojson::object();
        entry["sha256"] = h->toStdString();
        entry["size"] = fi.size();
        entry["mtime"] = fi.lastModified().toSecsSinceEpoch();
        stems[n.toStdString()] = entry;
        result.insert(n, *h);
    }
    // With nothing hashed, the marker and any earlier hashes stay untouched.
    if (result.isEmpty()) return {};
    const PathLock lock(marker_path(song_folder));
    ojson marker = read_object_or_empty(marker_path(song_folder));
    // The stems member is replaced whole, so entries of files since removed disappear, while
    // members written by others during the hashing survive.
    marker["stems"] = stems;
    marker["stems_provenance"] = provenance.toStdString();
    if (const Status w = write_replacing(marker_path(song_folder),
                                         QByteArray::fromStdString(dump_json_inline(marker)));
        !w) {
        qCDebug(lcMarker, "Could not stamp stem hashes in %s: %s", qUtf8Printable(song_folder),
                qUtf8Printable(w.error()));
        // Hashes that were not stored are not handed out either, so callers do not take them for a
        // recorded reference.
        return {};
    }
    return result;
}

HashMap marker_hashes(const QString &song_folder) { return hashes_of(read_marker(song_folder)); }

QString marker_provenance(const QString &song_folder) { return provenance_of(read_marker(song_folder)); }

HashMap backfill_marker_hashes(const QString &song_folder) {
    return backfill(song_folder, read_marker(song_folder));
}

// Gives the recorded hashes when there are any and stamps new ones only otherwise; the plain
// backfill returns nothing in the first case.
HashMap ensure_marker_hashes(const QString &song_folder) {
    const Marker marker = read_marker(song_folder);
    const HashMap recorded = hashes_of(marker);
    return recorded.isEmpty() ? backfill(song_folder, marker) : recorded;
}

HashMap folder_hashes(const QString &song_folder) {
    return current_hashes(song_folder, read_marker(song_folder));
}

PristineReport verify_pristine(const QString &song_folder, bool backfill_missing) {
    PristineReport r;
    Marker marker = read_marker(song_folder);
    HashMap reference = hashes_of(marker);
    if (reference.isEmpty() && backfill_missing) {
        reference = backfill(song_folder, marker);
        // Reading again supplies the new provenance and lets the comparison below reuse the fresh
        // hashes instead of reading each file twice.
        if (!reference.isEmpty()) marker = read_marker(song_folder);  // now holds the stamped stems
    }
    r.has_reference = !reference.isEmpty();
    r.provenance = provenance_of(marker);
    if (!r.has_reference) return r;
    const HashMap current = current_hashes(song_folder, marker);
    for (auto it = reference.begin(); it != reference.end(); ++it) {  // QMap: name order
        // Files are paired by name, so a renamed stem shows up once as missing and once as added.
        if (!current.contains(it.key())) r.missing << it.key();
        else if (current.value(it.key()) == it.value()) r.matched << it.key();
        else r.altered << it.key();
    }
    for (auto it = current.begin(); it != current.end(); ++it)
        if (!reference.contains(it.key())) r.added << it.key();
    // Added files do not prevent verification: ten matching stems and one extra file still pass.
    // At least one match is required.
    r.verified = r.altered.isEmpty() && r.missing.isEmpty() && !r.matched.isEmpty();
    return r;
}

QString PristineReport::summary() const {
    if (!has_reference)
        return QStringLiteral("These stems have no download record and aren't from a recognised source, "
                              "so the chart can be shared but not marked as verified.");
    if (verified && provenance == PROV_BACKFILL)
        return QStringLiteral("Stems verified from your Karaoke Version download (%1 tracks fingerprinted).")
            .arg(matched.size());
    if (verified) return QStringLiteral("Stems verified: byte-identical to the original download.");
    // For a report from the verification above, some stem is altered or missing here, so the
    // brackets are not empty; two altered and one added give "2 altered, 1 added".
    QStringList parts;
    if (!altered.isEmpty()) parts << QStringLiteral("%1 altered").arg(altered.size());
    if (!missing.isEmpty()) parts << QStringLiteral("%1 missing").arg(missing.size());
    if (!added.isEmpty()) parts << QStringLiteral("%1 added").arg(added.size());
    return QStringLiteral("Stems differ from the original download (") + parts.join(QStringLiteral(", ")) +
           QStringLiteral(").");
}

} // namespace qv
