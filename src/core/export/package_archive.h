#pragma once
// ZIP files of the StageRizod packages: the writer (data file first and
// stored, everything else deflated) and the checked reader for packages that
// come from outside (a backup chosen for a merge). The reader refuses, before
// anything is unpacked, an archive whose entries could land outside the
// folder they are unpacked into, that holds symbolic links, or that declares
// more content than the limits allow; unpacking never writes more bytes than
// an entry declares.
#include "core/util/result.h"

#include <QString>

#include <utility>
#include <vector>

namespace qv {

struct PackageArchiveLimits {
    // A user's whole StageRizod library fits well below these.
    quint64 max_total_bytes = quint64(128) << 30;
    qsizetype max_entries = 200000;
};

struct PackageEntry {
    QString name;  // as stored, "/" between folders
    quint64 size = 0;
    quint64 compressed_size = 0;
    bool is_dir = false;
};

// The entries of `archive_path` in archive order, after the checks above.
Result<std::vector<PackageEntry>> read_package_entries(const QString &archive_path,
                                                       const PackageArchiveLimits &limits = {});

// Unpacks every entry below `dest_dir` (which must exist) after the checks;
// fails on the first entry that cannot be written or does not match its
// checksum. What was unpacked before a failure stays for the caller to remove.
Status extract_package(const QString &archive_path, const QString &dest_dir,
                       const PackageArchiveLimits &limits = {});

// Why an entry name is refused, or empty when it is safe to unpack.
QString unsafe_entry_name_reason(const QString &name);

// One archive entry and the file that holds its content.
struct PackageFile {
    QString entry_name;
    QString source_path;
};

// Whether entries of this total size need ZIP64 records: 4 GiB of sizes or
// offsets (with room for deflate's worst case and the headers), or 65535
// entries.
bool package_needs_zip64(quint64 total_bytes, qsizetype entry_count);

// Writes a new ZIP at `zip_path` (replacing a file there): `data_file` first,
// stored without compression, then `files` in order, deflated at zlib's
// default level. Entry names are UTF-8. On failure the partial file is left
// for the caller to remove.
Status write_package_zip(const QString &zip_path, const PackageFile &data_file,
                         const std::vector<PackageFile> &files, bool zip64);

} // namespace qv
