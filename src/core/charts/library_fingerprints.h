#pragma once
// Which community charts the user can apply to songs already downloaded: an
// index from fingerprint to song folder, built from folder listings and the
// download markers only (never from audio, so it stays quick on big libraries).
#include "core/charts/charts_client.h"

#include <QHash>
#include <QString>

namespace qv {

// Fingerprint (track or content) -> song folder path.
using LibraryFingerprintIndex = QHash<QString, QString>;

// Scans the folders directly in `downloads_dir`, in name order. A folder that
// directly holds audio is indexed by the track fingerprint of its audio file
// names and, when its marker records stem hashes, by the content fingerprint
// of those hashes. The first folder to claim a fingerprint keeps it. A
// missing or unlistable folder gives an empty index.
LibraryFingerprintIndex build_library_fingerprint_index(const QString &downloads_dir);

// The folder of the chart: by content fingerprint, else by track
// fingerprint, else empty.
QString library_folder_for(const LibraryFingerprintIndex &index, const ChartSummary &chart);

} // namespace qv
