// libFuzzer entry for the library index file.
#include "core/library/library_index.h"
#include "fuzz_support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // home_path creates only the parent folder, so the trailing "x" never exists; it is there to
    // be cut off again.
    static const QString staging = QFileInfo(fuzz::home_path(QStringLiteral("_StagingDB/x"))).absolutePath();
    fuzz::write_file(QDir(staging).filePath(LIBRARY_INDEX_FILENAME), fuzz::bytes_of(data, size));
    LibraryIndex index(staging);
    index.load();
    // A file that was refused must leave nothing behind, not a half-filled index.
    if (!index.is_loaded()) fuzz::require(index.songs().empty() && index.folders.empty() && index.playlists.empty());
    for (const SongEntry &e : index.songs()) fuzz::require(QFileInfo(e.staging_path).isAbsolute());
    // Cleared after each input, or such files would pile up in the temp folder during a long run.
    for (const QString &name : QDir(staging).entryList({QStringLiteral("library.json.corrupt-*")}, QDir::Files))
        QFile::remove(QDir(staging).filePath(name));
    return 0;
}
