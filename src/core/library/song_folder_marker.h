#pragma once
// The identity marker of a downloaded song folder (".quivolt-source.json"):
// who the song is, where it came from, and the content hash of every stem as
// it arrived. The recorded size and time let later checks skip unchanged files.
#include "core/plugins/plugin_api.h"
#include "core/util/json.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace qv {

inline const QString MARKER_NAME = QStringLiteral(".quivolt-source.json");
inline const QString HASH_PREFIX = QStringLiteral("sha256:");
inline const QString PROV_DOWNLOAD = QStringLiteral("download");
inline const QString PROV_BACKFILL = QStringLiteral("backfill");

using HashMap = QMap<QString, QString>;  // file name -> content hash

struct PristineReport {
    bool verified = false;
    bool has_reference = false;
    QString provenance;
    QStringList matched, altered, missing, added;
    QString summary() const;
};

// `failed_stems`, given after a download: the stems it went without ("stem:
// why" lines), recorded until a download leaves none out.
void write_marker(const QString &song_folder, const SongInfo &song,
                  const std::optional<QStringList> &failed_stems = std::nullopt);
std::optional<ojson> read_marker(const QString &song_folder);
// The stems the folder's last download went without, as recorded: in a
// marker already read, or in the folder's.
QStringList failed_stems_of(const ojson &marker);
QStringList marker_failed_stems(const QString &song_folder);
void restamp_metadata(const QString &song_folder, const SongInfo &song);
std::vector<SongInfo> scan(const QString &downloads_folder);

// Content hash of a file; nullopt (with the file-system error) when unreadable.
std::optional<QString> hash_file(const QString &path, QString *error = nullptr);
HashMap hash_folder(const QString &folder);
QString content_fingerprint(const QStringList &hashes);
QString folder_source(const QString &song_folder);
bool is_kv_folder(const QString &song_folder);
HashMap stamp_marker_hashes(const QString &song_folder, const QString &provenance = PROV_DOWNLOAD);
HashMap backfill_marker_hashes(const QString &song_folder);
HashMap ensure_marker_hashes(const QString &song_folder);
QString marker_provenance(const QString &song_folder);
HashMap marker_hashes(const QString &song_folder);
HashMap folder_hashes(const QString &song_folder);
PristineReport verify_pristine(const QString &song_folder, bool backfill = false);

} // namespace qv
