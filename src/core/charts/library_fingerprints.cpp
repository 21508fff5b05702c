/*
 * Maps fingerprints to song folders in one pass over the downloads, then answers chart lookups
 * from that map alone. Both kinds of fingerprint share the map, and the folders come in name
 * order, so a rescan of unchanged folders settles duplicates the same way. The lookup tries the
 * content fingerprint first, as it stands for the stems themselves and the track one only for
 * their file names.
 */
#include "core/charts/library_fingerprints.h"

#include "core/library/arrangement.h"
#include "core/library/song_folder_marker.h"
#include "core/library/stem_matching.h"

#include <QDir>
#include <QFileInfo>

namespace qv {

LibraryFingerprintIndex build_library_fingerprint_index(const QString &downloads_dir) {
    LibraryFingerprintIndex index;
    if (downloads_dir.isEmpty() || !QFileInfo(downloads_dir).isDir()) return index;
    const QDir root(downloads_dir);
    const QStringList entries =
        root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString &entry : entries) {
        const QString folder = root.filePath(entry);
        const QStringList audio = list_audio_files(folder);
        if (audio.isEmpty()) continue;
        QStringList names;
        for (const QString &p : audio) names << QFileInfo(p).fileName();
        const QString track_fp = compute_track_fingerprint(names);
        // A plain insert would replace the earlier folder, as QHash keeps one value per key.
        if (!index.contains(track_fp)) index.insert(track_fp, folder);
        // The recorded hashes stand for the stems: no audio is read here.
        const HashMap hashes = marker_hashes(folder);
        // Such a folder can still be found by its track fingerprint.
        if (hashes.isEmpty()) continue;
        const QString content_fp = content_fingerprint(hashes.values());
        if (!content_fp.isEmpty() && !index.contains(content_fp)) index.insert(content_fp, folder);
    }
    return index;
}

QString library_folder_for(const LibraryFingerprintIndex &index, const ChartSummary &chart) {
    if (!chart.content_fingerprint.isEmpty())
        if (const auto it = index.constFind(chart.content_fingerprint); it != index.constEnd()) return *it;
    if (!chart.track_fingerprint.isEmpty())
        if (const auto it = index.constFind(chart.track_fingerprint); it != index.constEnd()) return *it;
    return {};
}

} // namespace qv
