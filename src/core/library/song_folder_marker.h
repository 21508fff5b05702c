#pragma once
// The identity marker of a downloaded song folder (".quivolt-source.json"):
// who the song is, where it came from, and the content hash of every stem as
// it arrived. The recorded size and time let later checks skip unchanged files.
#include "core/plugins/plugin_api.h"
#include "core/util/json.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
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

void write_marker(const QString &song_folder, const SongInfo &song);
std::optional<ojson> read_marker(const QString &song_folder);
// Read-modify-write of the folder's marker (an empty object when it has
// none) under the marker's lock; false when it could not be written.
bool edit_marker(const QString &song_folder, const std::function<void(ojson &)> &edit);

// What downloads into a song folder left out, kept in its marker:
// "failed_stems", one "stem: why" line for each stem no download has
// fetched yet, and "download_run", the record of a download from its claim
// to its end (the stems it has still to fetch, those it saved, those it
// failed, and the ".part" files it writes). A record still there when no
// download runs is one the program never ended: it quit or was killed.
inline constexpr const char *RUN_MEMBER = "download_run";
inline const QString DOWNLOAD_CUT_SHORT = QStringLiteral("the download was cut short");

// The lines left after a download that saved the stems `saved` and failed
// those of `failed` ("stem: why" lines): a stem saved settles the line of its
// name, else (a corrected link named otherwise, by position say) the first
// line no stem of this download names; a stem that failed again replaces
// its line.
QStringList settle_missing_stems(const QStringList &before, const QStringList &saved, const QStringList &failed);
// The stems the folder lacks: the recorded failures, settled by the run
// record when one is there (`with_run`; its stems still to come read as cut
// short). In a marker already read, or in the folder's.
QStringList missing_stems_of(const ojson &marker, bool with_run = true);
QStringList marker_missing_stems(const QString &song_folder, bool with_run = true);
// Whether the marker holds a download's run record.
bool has_download_run(const ojson &marker);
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
