/*
 * Gathers library files, downloads, staged stems, the track database and the settings under mirror
 * paths, hashes them and uploads only contents the service lacks. A backup goes through scan,
 * hash, comparison with the last state, query for missing contents, quota check, upload,
 * confirmation and commit, in that order. A failed upload or confirmation therefore ends it before
 * a manifest names those contents. Two JSON files in the app data folder link one run to the next:
 * the hash cache, keyed by file, and the last fingerprint, keyed by roots and options.
 */
#include "core/cloud/mirror_backup.h"

#include "core/app/app_paths.h"
#include "core/library/library_repair.h"
#include "core/util/atomic_file.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#else
#include <filesystem>
#include "core/util/fs_path.h"
#endif

namespace qv::cloud {

namespace {

// Names are lower-cased before the comparison, so entries in both lists must be lower case.
const QStringList SKIP_NAMES{QStringLiteral(".ds_store"), QStringLiteral("thumbs.db"), QStringLiteral("desktop.ini")};
const QStringList SKIP_SUFFIXES{QStringLiteral(".part"), QStringLiteral(".tmp"), QStringLiteral(".lock")};

// "Song.WAV.part" is lowered to "song.wav.part" and skipped for its ending; ".corrupt-" may stand
// anywhere in the name.
bool skipped_name(const QString &name) {
    const QString low = name.toLower();
    if (SKIP_NAMES.contains(low) || low.contains(QLatin1String(".corrupt-"))) return true;
    for (const QString &s : SKIP_SUFFIXES)
        if (low.endsWith(s)) return true;
    return false;
}

// Links are left out of the walk so that it cannot run in circles or leave the root. Qt reports
// Windows junctions separately from symbolic links, hence both tests.
bool is_link(const QFileInfo &fi) { return fi.isSymbolicLink() || fi.isJunction(); }

// Collects files from several roots into one result. Both members refer to locals of scan_local,
// so a Walker must not outlive that call.
struct Walker {
    ScanResult &out;
    std::set<QString> &taken;

    void add(const QString &mirror_path, const QString &source, qint64 size) {
        // The first source to claim a mirror path keeps it; a later one is dropped without a
        // warning.
        if (!taken.insert(mirror_path).second) return;
        ScanEntry e;
        e.mirror_path = mirror_path;
        e.source = source;
        e.size = size;
        out.entries.push_back(std::move(e));
    }

    // Top-down: a folder's files, then its subfolders, both in name order.
    void walk(const QString &root, const QString &prefix, const QString &excluded_cf) {
        walk_dir(QDir(root), root, prefix, excluded_cf);
    }

    void walk_dir(const QDir &dir, const QString &root, const QString &prefix, const QString &excluded_cf) {
        // Hidden and system entries are listed too, so that only the rules below decide what is
        // left out.
        const QFileInfoList list = dir.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        std::vector<QFileInfo> subdirs;
        for (const QFileInfo &fi : list) {
            if (is_link(fi)) continue;
            if (fi.isDir()) {
                if (fi.fileName().startsWith(QLatin1String(".tmp"))) continue;
                // The full path is compared, so only this one folder is left out and not a folder
                // of the same name deeper down.
                if (!excluded_cf.isEmpty() && comparison_form(fi.absoluteFilePath()) == excluded_cf) continue;
                subdirs.push_back(fi);
                continue;
            }
            if (skipped_name(fi.fileName())) continue;
            const auto stamp = file_stamp(fi.absoluteFilePath());
            if (!stamp) {
                out.warnings << QStringLiteral("Skipped unreadable file: %1 (%2)")
                                    .arg(fi.absoluteFilePath(), QString::fromLocal8Bit(strerror(errno)));
                continue;
            }
            // Relative to the root of the walk, not to dir, so the subfolders stay in the mirror
            // path, as in "project/Song/vocals.wav".
            const QString rel = QDir(root).relativeFilePath(fi.absoluteFilePath());
            add(prefix + QDir::fromNativeSeparators(rel), fi.absoluteFilePath(), stamp->size);
        }
        for (const QFileInfo &fi : subdirs) walk_dir(QDir(fi.absoluteFilePath()), root, prefix, excluded_cf);
    }
};

// Backslashes are turned first, so a Windows path splits on every platform: "C:\Songs\a.wav" gives
// "a.wav". Trailing slashes go too, or "Songs/" would give an empty name.
QString last_component(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path.section(QLatin1Char('/'), -1);
}

// Lines sorted by code point.
bool code_point_less(const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); }

} // namespace

std::optional<FileStamp> file_stamp(const QString &path) {
#ifndef Q_OS_WIN
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    // lstat describes a link itself and not its target, so links are turned down here along with
    // folders and devices.
    if (!S_ISREG(st.st_mode)) return std::nullopt;
#if defined(Q_OS_MACOS)
    // Widened to 64 bits before the product: 1700000000 s gives 1.7e18 ns, within the qint64 limit
    // of about 9.2e18.
    const qint64 ns = qint64(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
    const qint64 ns = qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    return FileStamp{qint64(st.st_size), ns};
#else
    std::error_code ec;
    const auto p = to_fs_path(path);
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) return std::nullopt;
    const auto t = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    // The file clock has an epoch of its own; the cast moves the time to the system clock, which
    // counts from 1970 as the other branch does.
    const auto sys = std::chrono::clock_cast<std::chrono::system_clock>(t);
    return FileStamp{qint64(size), qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count())};
#endif
}

// The walks come first, so a file found under a root takes its mirror path before a staged stem
// can claim it. A missing project root gives a warning and the scan goes on.
ScanResult scan_local(const QString &project_root, const QString &download_root, bool include_exports) {
    ScanResult out;
    std::set<QString> taken;
    Walker w{out, taken};
    const bool have_project = !project_root.isEmpty() && QFileInfo(project_root).isDir();
    if (have_project) {
        const QString excluded = include_exports ? QString() : comparison_form(QDir(project_root).filePath(QStringLiteral("Exports")));
        w.walk(QDir(project_root).absolutePath(), QStringLiteral("project/"), excluded);
    } else {
        out.warnings << QStringLiteral("Project root not set or missing - library not included.");
    }
    // A download folder inside the project belongs to the walk above; walking it again would list
    // its files a second time under "downloads/".
    if (!download_root.isEmpty() && QFileInfo(download_root).isDir() && !is_under(download_root, project_root))
        w.walk(QDir(download_root).absolutePath(), QStringLiteral("downloads/"), QString());

    const QString staging = project_root.isEmpty() ? QString() : QDir(project_root).filePath(QStringLiteral("_StagingDB"));
    if (!staging.isEmpty() && QFileInfo(staging).isDir()) {
        const QDir sdir(staging);
        for (const QFileInfo &song : sdir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
            if (is_link(song)) continue;
            // A song's stems may lie outside both roots. Those are listed under the song's staging
            // folder; stems inside a root are left to the walks.
            for (const SourceStem &stem : source_stems(song.absoluteFilePath())) {
                const QString p = stem.filepath;
                if (p.isEmpty() || !QFileInfo(p).isFile()) continue;
                if (is_under(p, project_root) || is_under(p, download_root)) continue;
                // Only the last part of a stored name: a name never leads out of the song folder.
                QString name = last_component(stem.filename);
                if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String(".")) name = last_component(p);
                const QString mp = QStringLiteral("project/_StagingDB/%1/%2").arg(song.fileName(), name);
                // Tested before the stamp is taken, so a path already listed costs no file access
                // and gives no warning.
                if (taken.count(mp)) continue;
                const auto stamp = file_stamp(p);
                if (!stamp) {
                    out.warnings << QStringLiteral("Skipped unreadable stem: %1 (%2)")
                                        .arg(p, QString::fromLocal8Bit(strerror(errno)));
                    continue;
                }
                w.add(mp, QFileInfo(p).absoluteFilePath(), stamp->size);
            }
        }
    }
    const QString tracks = tracks_db_path();
    if (QFileInfo(tracks).isFile())
        if (const auto stamp = file_stamp(tracks)) w.add(QStringLiteral("appdata/tracks.db"), tracks, stamp->size);
    return out;
}

// Reads by chunks, so a large stem is not held in memory whole and a cancel is noticed before each
// chunk. A read of 0 bytes is the end of the file, a negative one an error.
Result<QString> sha256_file(const QString &path, ThreadEvent *cancel) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return fail(QStringLiteral("%1: %2").arg(path, f.errorString()));
    QCryptographicHash h(QCryptographicHash::Sha256);
    // The buffer needs no initial value, as only the n bytes just read are hashed.
    QByteArray buf(int(HASH_CHUNK), Qt::Uninitialized);
    for (;;) {
        if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);
        const qint64 n = f.read(buf.data(), HASH_CHUNK);
        if (n < 0) return fail(QStringLiteral("%1: %2").arg(path, f.errorString()));
        if (n == 0) break;
        h.addData(QByteArrayView(buf.constData(), n));
    }
    return QString::fromLatin1(h.result().toHex());
}

// Windows ignores case in file names, so "C:/A.wav" and "c:\a.wav" must share one cache entry;
// elsewhere names that differ in case stay apart.
QString hash_cache_key(const QString &path) {
    const QString abs = QFileInfo(path).absoluteFilePath();
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(abs).toCaseFolded();
#else
    return abs;
#endif
}

QString hash_cache_path() { return QDir(get_app_data_dir()).filePath(HASH_CACHE_NAME); }
QString state_path() { return QDir(get_app_data_dir()).filePath(STATE_NAME); }

// A missing or damaged file reads as an empty object, just like a first run. The last argument
// turns off exceptions: a parse error gives a discarded value, which is_object rejects.
KeyedJson load_json_object(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return KeyedJson::object();
    const QByteArray bytes = f.readAll();
    KeyedJson doc = KeyedJson::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!doc.is_object()) return KeyedJson::object();
    return doc;
}

Status save_json_object(const QString &path, const KeyedJson &doc) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    AtomicWriteOptions o;
    o.keep_bak = false;
    return write_file_atomic(path, QByteArray::fromStdString(doc.dump(-1, ' ', true)), o);
}

// Fills in the hash and the present size of each entry. A source that cannot be read gets an empty
// hash and does not fail the call; a cancel does.
Status compute_hashes(std::vector<ScanEntry> &entries, const MirrorProgress &progress, ThreadEvent *cancel) {
    KeyedJson cache = load_json_object(hash_cache_path());
    bool dirty = false;
    qint64 total = 0;
    for (const auto &e : entries) total += e.size;
    // The floor of 1 keeps the total usable as a divisor when every entry is empty.
    total = std::max<qint64>(total, 1);
    qint64 done = 0;
    Status outcome;
    for (ScanEntry &e : entries) {
        if (cancel && cancel->is_set()) {
            outcome = fail(MIRROR_CANCELLED);
            break;
        }
        if (e.data) {
            e.sha = sha256_hex(*e.data);
            e.size = e.data->size();
            continue;
        }
        // Taken anew, so a file changed since the scan is looked up by its present size and time.
        const auto stamp = file_stamp(e.source);
        if (!stamp) {
            e.sha.clear();
            continue;
        }
        const std::string key = hash_cache_key(e.source).toStdString();
        QString sha;
        // A cache entry is [size, time in ns, hash] and counts only if size and time both match;
        // one of another shape is ignored and the file is hashed again.
        if (auto it = cache.find(key); it != cache.end() && it->is_array() && it->size() == 3 &&
                                       (*it)[0] == stamp->size && (*it)[1] == stamp->mtime_ns && (*it)[2].is_string())
            sha = QString::fromStdString((*it)[2].get<std::string>());
        if (sha.isEmpty()) {
            auto h = sha256_file(e.source, cancel);
            if (!h) {
                if (is_cancelled_error(h.error())) {
                    outcome = h.failure();
                    break;
                }
                e.sha.clear();  // vanished or unreadable since the scan
                continue;
            }
            sha = *h;
            cache[key] = KeyedJson::array({stamp->size, stamp->mtime_ns, sha.toStdString()});
            dirty = true;
        }
        e.sha = sha;
        e.size = stamp->size;
        done += stamp->size;
        report(progress, QStringLiteral("hash"), done, total);
    }
    // Finished work survives a cancel; a failed write only costs a rehash.
    if (dirty) (void)save_json_object(hash_cache_path(), cache);
    return outcome;
}

// Digest of the paths, hashes and sizes a backup would hold. The zero character between the fields
// cannot occur in a path, so two different entries do not give the same line.
QString manifest_fingerprint(const std::vector<ScanEntry> &entries) {
    QStringList lines;
    for (const auto &e : entries)
        if (!e.sha.isEmpty())
            lines << e.mirror_path + QChar(0) + e.sha + QChar(0) + QString::number(e.size);
    // Sorting makes the digest independent of scan order. QString's own order compares UTF-16
    // units and would put characters beyond U+FFFF before U+E000, so changing the order could
    // change the fingerprint of the same files.
    std::sort(lines.begin(), lines.end(), code_point_less);
    return sha256_hex(lines.join(QLatin1Char('\n')).toUtf8());
}

// The exports choice is part of the key, so switching it compares with a state of its own.
QString state_key(const QString &project_root, const QString &download_root, bool include_exports) {
    return comparison_form(project_root) + QLatin1Char('|') + comparison_form(download_root) + QLatin1Char('|') +
           (include_exports ? QLatin1Char('1') : QLatin1Char('0'));
}

namespace {

// Stops a backup that cannot fit before anything is uploaded. With a quota of 10 GB, 9 GB used and
// 2 GB needed, 11 exceeds 10 and the text names 1 GB as free. An unknown or zero quota lets the
// backup go on.
Status preflight_quota(qint64 need) {
    if (need <= 0) return {};
    auto usage = get_usage();
    if (!usage) return {};  // the service enforces the quota itself on confirm
    const qint64 quota = usage->quota_bytes.value_or(0);
    const qint64 used = usage->used_bytes.value_or(0);
    if (quota <= 0 || used + need <= quota) return {};
    return fail(QStringLiteral("Cloud storage quota exceeded - this backup needs %1 but only %2 of %3 is free. Free up "
                               "room by turning off “Include the Exports folder”, removing songs you don't need backed "
                               "up, or contact support to raise your limit.")
                    .arg(human_bytes(need), human_bytes(std::max<qint64>(0, quota - used)), human_bytes(quota)));
}

} // namespace

Result<BackupResult> backup(const QString &project_root, const QString &download_root, const QByteArray &settings_bytes,
                            const QString &device, bool include_exports, const MirrorProgress &progress,
                            ThreadEvent *cancel, bool skip_if_unchanged) {
    report(progress, QStringLiteral("scan"), 0, 1);
    ScanResult scan = scan_local(project_root, download_root, include_exports);
    if (!settings_bytes.isEmpty()) {
        ScanEntry s;
        s.mirror_path = QStringLiteral("settings.json");
        s.data = settings_bytes;
        s.size = settings_bytes.size();
        scan.entries.push_back(std::move(s));
    }
    // The settings were added above, so they alone are enough to go on.
    if (scan.entries.empty()) return fail(QStringLiteral("Nothing to back up - is the project root set?"));
    report(progress, QStringLiteral("scan"), 1, 1);
    if (auto st = compute_hashes(scan.entries, progress, cancel); !st) return st.failure();
    // Must come before the hash list and the manifest are built, as both take every entry that
    // remains.
    std::erase_if(scan.entries, [](const ScanEntry &e) { return e.sha.isEmpty(); });

    const std::string key = state_key(project_root, download_root, include_exports).toStdString();
    const QString fingerprint = manifest_fingerprint(scan.entries);
    // Up to here the service has not been asked, so an unchanged library costs only the scan and
    // the hashing of files not in the cache.
    if (skip_if_unchanged) {
        const KeyedJson state = load_json_object(state_path());
        if (auto it = state.find(key); it != state.end() && it->is_object() &&
                                       json_str(*it, "fingerprint") == fingerprint) {
            BackupResult r;
            r.unchanged = true;
            const auto v = it->find("version");
            r.version = v != it->end() && v->is_number_integer() ? v->get<int64_t>() : 0;
            r.warnings = scan.warnings;
            return r;
        }
    }
    if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);

    QStringList hashes;
    for (const auto &e : scan.entries) hashes << e.sha;
    hashes.sort();
    hashes.removeDuplicates();
    auto missing = check_missing(hashes);
    if (!missing) return missing.failure();

    std::vector<UploadItem> to_upload;
    // Contents go by hash: a stem shared by two songs is uploaded once, while the manifest lists
    // both paths.
    QSet<QString> queued;
    for (const auto &e : scan.entries) {
        if (!missing->contains(e.sha) || queued.contains(e.sha)) continue;
        queued.insert(e.sha);
        to_upload.push_back({e.sha, e.size, e.source, e.data});
    }
    qint64 need = 0;
    for (const auto &u : to_upload) need += u.size;
    if (auto st = preflight_quota(need); !st) return st.failure();

    auto sent = upload_all(to_upload, progress, cancel);
    if (!sent) return sent.failure();
    // With nothing uploaded there is nothing to confirm, but the commit still follows: a renamed
    // file changes the manifest without new contents.
    if (!to_upload.empty()) {
        std::vector<std::pair<QString, qint64>> blobs;
        for (const auto &u : to_upload) blobs.emplace_back(u.hash, u.size);
        if (auto st = confirm_blobs(blobs); !st) return st.failure();
    }
    if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);

    Manifest m;
    m.created = QDateTime::currentSecsSinceEpoch();
    m.device = device;
    m.platform = platform_name();
    m.project_root = project_root;
    m.downloads_root = download_root;
    for (const auto &e : scan.entries) m.entries.push_back({e.mirror_path, e.sha, e.size});
    report(progress, QStringLiteral("commit"), 0, 1);
    auto answer = commit_manifest(m, device);
    if (!answer) return answer.failure();
    report(progress, QStringLiteral("commit"), 1, 1);

    BackupResult r;
    r.answer = *answer;
    r.version = json_as_int(answer->value("version", ojson())).value_or(0);
    r.uploaded_bytes = *sent;
    r.uploaded_files = qint64(to_upload.size());
    r.warnings = scan.warnings;
    // Saved only after the commit succeeded, or a later run with skip_if_unchanged could report a
    // backup as unchanged that was never committed. The file is loaded again and one key replaced,
    // which keeps the states of other roots.
    KeyedJson state = load_json_object(state_path());
    state[key] = KeyedJson{{"fingerprint", fingerprint.toStdString()},
                           {"version", KeyedJson::parse(answer->value("version", ojson()).dump())}};
    (void)save_json_object(state_path(), state);
    return r;
}

} // namespace qv::cloud
