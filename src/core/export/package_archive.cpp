/*
 * Writes package ZIPs and reads foreign ones under strict checks. Both reading functions open the
 * archive and pass its whole entry list through checked_entries, which tests names, links,
 * collisions and declared sizes in archive order. Extraction then walks the same open archive a
 * second time, matches each entry against the checked list and copies it in chunks while counting
 * the bytes. Writing runs the other way: add_entry copies one source file at a time into the new
 * archive, and closing the archive completes it. The first error ends the work in either
 * direction.
 */
#include "core/export/package_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <algorithm>
#include <map>

namespace qv {
namespace {

// Content is copied 1 MiB at a time, so memory use does not grow with the size of an entry.
constexpr qint64 CHUNK_BYTES = qint64(1) << 20;
// The classic ZIP format reserves these two top values as markers for ZIP64, so reaching them
// already counts as too large, not just passing them.
constexpr quint64 ZIP32_LIMIT = 0xFFFFFFFFull;
constexpr qsizetype ZIP32_MAX_ENTRIES = 0xFFFF;

// Unix file type in the high half of the external attributes.
constexpr quint32 UNIX_TYPE_MASK = 0170000;
constexpr quint32 UNIX_SYMLINK = 0120000;

// The library's own test is backed by a look at the raw mode bits. The shift brings the Unix mode
// down and the mask drops the permissions: 0120777 becomes 0120000, a link.
bool is_symlink_entry(const QuaZipFileInfo64 &info) {
    if (info.isSymbolicLink()) return true;
    return ((info.externalAttr >> 16) & UNIX_TYPE_MASK) == UNIX_SYMLINK;
}

// Entry names use "/", but Windows tools write "\" too, and Windows treats
// both as separators, so both count when looking for escapes.
QStringList name_parts(const QString &name) {
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return n.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Gives the path an entry takes below the target folder: ".\a\\b/./c" becomes "a/b/c", and "./"
// becomes empty. A ".." part is kept, so the name must have passed unsafe_entry_name_reason first.
QString relative_target(const QString &name) {
    QStringList parts = name_parts(name);
    parts.removeAll(QStringLiteral("."));
    return parts.join(QLatin1Char('/'));
}

QString open_error(const QString &archive_path, int code) {
    return QStringLiteral("Could not open %1 as a ZIP archive (error %2)")
        .arg(QDir::toNativeSeparators(archive_path))
        .arg(code);
}

// Refuses two entries that would unpack to one file, also on a disk that
// ignores case or normalises Unicode names, and a file where another entry needs a folder: the later one
// would silently replace or break the earlier. Folder entries may repeat.
class OneEntryPerPlace {
public:
    // The name of an earlier entry that `entry` collides with, or empty.
    QString clash(const PackageEntry &entry) {
        // Each call also records the entry, so the entries must be passed once each, in archive
        // order.
        const QString rel = relative_target(entry.name);
        // A name like "./" means the target folder itself and takes no place in it.
        if (rel.isEmpty()) return {};
        // Composed and decomposed spellings are one name on a disk that normalises.
        const QString key = rel.normalized(QString::NormalizationForm_C).toCaseFolded();
        // The key is folded, so "Song.wav" and "song.WAV" meet as "song.wav"; the stored names
        // stay as written for the error message.
        const QStringList parts = key.split(QLatin1Char('/'));
        QString folder;
        // Walks the parent folders only: for "a/b/c" these are "a" and "a/b". A parent already
        // taken by a file is a clash; otherwise it is noted as a needed folder, and try_emplace
        // keeps the first entry that needed it.
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            folder += (i ? QStringLiteral("/") : QString()) + parts[i];
            if (const auto it = places_.find(folder); it != places_.end() && !it->second.is_dir)
                return it->second.name;
            folders_.try_emplace(folder, entry.name);
        }
        // On an equal key only folder with folder is accepted; two files, or a file and a folder,
        // clash.
        if (const auto it = places_.find(key); it != places_.end()) {
            if (!(entry.is_dir && it->second.is_dir)) return it->second.name;
            return {};
        }
        // Covers the reverse order: with "a/b" seen first, a later file "a" would sit where a
        // folder is needed. A folder entry "a/" is fine there.
        if (const auto it = folders_.find(key); !entry.is_dir && it != folders_.end()) return it->second;
        places_.emplace(key, Place{entry.name, entry.is_dir});
        return {};
    }

private:
    struct Place {
        QString name;
        bool is_dir;
    };
    // Entries seen so far by folded key, kept apart from folders that are merely implied by longer
    // names.
    std::map<QString, Place> places_;
    std::map<QString, QString> folders_;  // folder key, first entry below it
};

// Returns either the complete list or the first reason for refusal, never a partial list. The list
// keeps archive order, which extract_package needs to pair entries by index.
Result<std::vector<PackageEntry>> checked_entries(QuaZip &zip, const QString &archive_path,
                                                  const PackageArchiveLimits &limits) {
    const QList<QuaZipFileInfo64> infos = zip.getFileInfoList64();
    if (zip.getZipError() != UNZ_OK)
        return fail(QStringLiteral("Could not read the entries of %1 (error %2)")
                        .arg(QDir::toNativeSeparators(archive_path))
                        .arg(zip.getZipError()));
    if (infos.size() > limits.max_entries)
        return fail(QStringLiteral("The archive holds %1 entries; at most %2 are accepted.")
                        .arg(infos.size())
                        .arg(limits.max_entries));
    std::vector<PackageEntry> entries;
    entries.reserve(static_cast<size_t>(infos.size()));
    quint64 total = 0;
    OneEntryPerPlace places;
    for (const QuaZipFileInfo64 &info : infos) {
        // This has to come before the collision check, which works on relative_target and does not
        // look for ".." itself.
        const QString why = unsafe_entry_name_reason(info.name);
        if (!why.isEmpty())
            return fail(QStringLiteral("The archive entry \"%1\" is refused: %2.").arg(info.name, why));
        if (is_symlink_entry(info))
            return fail(QStringLiteral("The archive entry \"%1\" is refused: it is a symbolic link.")
                            .arg(info.name));
        PackageEntry e;
        e.name = info.name;
        e.size = info.uncompressedSize;
        e.compressed_size = info.compressedSize;
        // The stored name marks a folder by its last character, and a backslash counts as well
        // because name_parts treats it as a separator.
        e.is_dir = info.name.endsWith(QLatin1Char('/')) || info.name.endsWith(QLatin1Char('\\'));
        if (const QString other = places.clash(e); !other.isEmpty())
            return fail(QStringLiteral("The archive entry \"%1\" is refused: it lands on the same file as \"%2\" "
                                       "(names that differ only in case count as one); the archive is a damaged or "
                                       "unsafe package.")
                            .arg(info.name, other));
        // Written as a subtraction so that huge declared sizes cannot overflow the sum; the first
        // test keeps the subtraction from wrapping. With a limit of 100 and 70 already counted, an
        // entry of 40 is refused because 70 is more than 60.
        if (e.size > limits.max_total_bytes || total > limits.max_total_bytes - e.size)
            return fail(QStringLiteral("The archive unpacks to more than %1 bytes; it is refused.")
                            .arg(limits.max_total_bytes));
        total += e.size;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Method 0 with level 0 stores the content as it is; the caller passes deflate settings for the
// rest.
Status add_entry(QuaZip &zip, const PackageFile &file, int method, int level) {
    QFile in(file.source_path);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Could not read %1: %2")
                        .arg(QDir::toNativeSeparators(file.source_path), in.errorString()));
    QuaZipNewInfo info(file.entry_name, file.source_path);
    QuaZipFile out(&zip);
    if (!out.open(QIODevice::WriteOnly, info, nullptr, 0, method, level))
        return fail(QStringLiteral("Could not add %1 to the archive (error %2)")
                        .arg(file.entry_name)
                        .arg(out.getZipError()));
    QByteArray buffer;
    buffer.resize(CHUNK_BYTES);
    QString error;
    // A non-empty error text is the stop signal, so a short write leaves the loop at its next
    // test, while the end of the file leaves it with the text still empty.
    while (error.isEmpty()) {
        const qint64 n = in.read(buffer.data(), CHUNK_BYTES);
        if (n < 0) {
            error = QStringLiteral("Could not read %1: %2")
                        .arg(QDir::toNativeSeparators(file.source_path), in.errorString());
            break;
        }
        if (n == 0) break;
        if (out.write(buffer.constData(), n) != n)
            error = QStringLiteral("Could not write %1 into the archive (error %2)")
                        .arg(file.entry_name)
                        .arg(out.getZipError());
    }
    // Closing finishes the entry and can fail by itself, so the error code is read again after it,
    // but an earlier error keeps precedence.
    out.close();
    if (error.isEmpty() && out.getZipError() != ZIP_OK)
        error = QStringLiteral("Could not write %1 into the archive (error %2)")
                    .arg(file.entry_name)
                    .arg(out.getZipError());
    if (!error.isEmpty()) return fail(error);
    return {};
}

} // namespace

// The reasons are sentence fragments because checked_entries places them after "is refused:" and
// adds the full stop.
QString unsafe_entry_name_reason(const QString &name) {
    if (name.isEmpty()) return QStringLiteral("it has no name");
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
        return QStringLiteral("it is an absolute path");
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (drive.match(name).hasMatch()) return QStringLiteral("it names a drive");
    // Whole parts are compared, so "a..b" passes while "a/../b" and "a\..\b" are refused, even
    // where the result would stay inside.
    if (name_parts(name).contains(QStringLiteral("..")))
        return QStringLiteral("it steps out of its folder");
    if (name.contains(QChar(0))) return QStringLiteral("it holds a NUL character");
    return {};
}

Result<std::vector<PackageEntry>> read_package_entries(const QString &archive_path,
                                                       const PackageArchiveLimits &limits) {
    QuaZip zip(archive_path);
    if (!zip.open(QuaZip::mdUnzip)) return fail(open_error(archive_path, zip.getZipError()));
    return checked_entries(zip, archive_path, limits);
}

Status extract_package(const QString &archive_path, const QString &dest_dir,
                       const PackageArchiveLimits &limits) {
    QuaZip zip(archive_path);
    if (!zip.open(QuaZip::mdUnzip)) return fail(open_error(archive_path, zip.getZipError()));
    // All entries are checked before the first write, so a refused archive leaves nothing behind
    // in dest_dir.
    const auto entries = checked_entries(zip, archive_path, limits);
    if (!entries) return entries.failure();

    // An absolute, cleaned root is needed for the prefix test below, which compares plain text.
    const QString root = QDir::cleanPath(QFileInfo(dest_dir).absoluteFilePath());
    if (!QFileInfo(root).isDir())
        return fail(QStringLiteral("The folder %1 does not exist").arg(QDir::toNativeSeparators(root)));
    const QDir dir(root);

    QByteArray buffer;
    buffer.resize(CHUNK_BYTES);
    size_t index = 0;
    // The index moves with the archive position, also on continue, so folders and skipped entries
    // keep the two in step. A differing name or an extra entry stops the extraction, as the checks
    // would not apply to it.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++index) {
        if (index >= entries->size()) return fail(QStringLiteral("The archive changed while it was read"));
        const PackageEntry &entry = (*entries)[index];
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info) || info.name != entry.name)
            return fail(QStringLiteral("The archive changed while it was read"));
        const QString rel = relative_target(entry.name);
        if (rel.isEmpty()) continue;
        // Cleaning resolves leftover dots before the prefix test. That test adds a slash to the
        // root so that "/x/out2" does not pass as lying in "/x/out".
        const QString target = QDir::cleanPath(dir.filePath(rel));
        // The name checks already keep every entry inside; this holds even if they miss a form.
        if (!target.startsWith(root + QLatin1Char('/')))
            return fail(QStringLiteral("The archive entry \"%1\" is refused: it leads outside the folder.")
                            .arg(entry.name));
        if (entry.is_dir) {
            if (!QDir().mkpath(target))
                return fail(QStringLiteral("Could not create %1").arg(QDir::toNativeSeparators(target)));
            continue;
        }
        // An archive need not list its folders, so each file has its parents created first.
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            return fail(QStringLiteral("Could not create the folder of %1")
                            .arg(QDir::toNativeSeparators(target)));
        QuaZipFile in(&zip);
        if (!in.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("Could not read %1 from the archive (error %2)")
                            .arg(entry.name)
                            .arg(in.getZipError()));
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(QStringLiteral("Could not write %1: %2")
                            .arg(QDir::toNativeSeparators(target), out.errorString()));
        quint64 written = 0;
        QString error;
        while (error.isEmpty()) {
            const qint64 n = in.read(buffer.data(), CHUNK_BYTES);
            if (n < 0) {
                error = QStringLiteral("Could not read %1 from the archive (error %2)")
                            .arg(entry.name)
                            .arg(in.getZipError());
                break;
            }
            if (n == 0) break;
            // Counting comes before writing, so the chunk that passes the declared size is never
            // written: an entry that declares 10 bytes but yields 20 fails with none of that chunk
            // on disk.
            written += static_cast<quint64>(n);
            if (written > entry.size) {
                error = QStringLiteral("The archive entry \"%1\" holds more than it declares.")
                            .arg(entry.name);
                break;
            }
            if (out.write(buffer.constData(), n) != n)
                error = QStringLiteral("Could not write %1: %2")
                            .arg(QDir::toNativeSeparators(target), out.errorString());
        }
        // The checksum can only be judged once all content has been read, and a mismatch is
        // reported on closing; hence the error test after this line.
        in.close();
        if (error.isEmpty() && in.getZipError() != UNZ_OK)
            error = QStringLiteral("The archive entry \"%1\" is damaged (error %2)")
                        .arg(entry.name)
                        .arg(in.getZipError());
        // Flushing here brings out write errors that would go unnoticed when the file object is
        // destroyed.
        if (error.isEmpty() && !out.flush())
            error = QStringLiteral("Could not write %1: %2")
                        .arg(QDir::toNativeSeparators(target), out.errorString());
        if (!error.isEmpty()) return fail(error);
    }
    // The loop ends in the same way at the last entry and on a read error; only the error code
    // tells them apart.
    if (zip.getZipError() != UNZ_OK)
        return fail(QStringLiteral("Could not read %1 (error %2)")
                        .arg(QDir::toNativeSeparators(archive_path))
                        .arg(zip.getZipError()));
    return {};
}

bool package_needs_zip64(quint64 total_bytes, qsizetype entry_count) {
    // These two early returns also keep the later sum small enough not to overflow.
    if (entry_count >= ZIP32_MAX_ENTRIES) return true;
    if (total_bytes >= ZIP32_LIMIT) return true;
    // Deflate may grow incompressible data a little; headers add per entry.
    const quint64 slack = total_bytes / 100 + quint64(entry_count) * 1024 + (quint64(1) << 20);
    // For 4,000,000,000 bytes in 1000 entries the slack is 42,072,576, which stays below the
    // limit, so no ZIP64. At 4,260,000,000 bytes the one percent alone passes it.
    return total_bytes + slack >= ZIP32_LIMIT;
}

Status write_package_zip(const QString &zip_path, const PackageFile &data_file,
                         const std::vector<PackageFile> &files, bool zip64) {
    QFile::remove(zip_path);
    QuaZip zip(zip_path);
    zip.setZip64Enabled(zip64);
    zip.setUtf8Enabled(true);
    // Sizes and checksums go into each local header, so a reader that
    // streams the archive finds the stored data file's length up front.
    zip.setDataDescriptorWritingEnabled(false);
    if (!zip.open(QuaZip::mdCreate))
        return fail(QStringLiteral("Could not create %1 (error %2)")
                        .arg(QDir::toNativeSeparators(zip_path))
                        .arg(zip.getZipError()));
    Status st = add_entry(zip, data_file, 0, 0);
    // The condition on the status stops at the first file that cannot be added.
    for (size_t i = 0; st && i < files.size(); ++i)
        st = add_entry(zip, files[i], Z_DEFLATED, Z_DEFAULT_COMPRESSION);
    // The archive is closed even after a failed entry, and that entry's error is returned ahead of
    // any from closing, as it is nearer the cause.
    zip.close();
    if (!st) return st;
    if (zip.getZipError() != ZIP_OK)
        return fail(QStringLiteral("Could not finish %1 (error %2)")
                        .arg(QDir::toNativeSeparators(zip_path))
                        .arg(zip.getZipError()));
    return {};
}

} // namespace qv
