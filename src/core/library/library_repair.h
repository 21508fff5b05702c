#pragma once
// Whether a song's downloaded source stems are still on this machine, whether
// its guide track must be rebuilt, and where the song can be downloaded again.
// Plain file reads without side effects, callable from any thread.
#include "core/library/source_stem.h"
#include "core/util/json.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace qv {

inline constexpr const char *SONG_METADATA_FILENAME = "metadata.json";
inline constexpr const char *GUIDE_TRACK_FILENAME = "guide_track.mp3";
inline constexpr double KV_URL_MATCH_THRESHOLD = 82.0;

// The folder's "project_state.json" / "metadata.json" as an object; none when
// missing, unreadable or not an object. `error`, when given, says why a file
// that is there could not be used (it stays empty for a missing file).
std::optional<ojson> read_project_state(const QString &staging_path);
std::optional<ojson> read_metadata(const QString &staging_path, QString *error = nullptr);

// The state's "source_tracks" in order; a track with neither file name nor
// path is skipped.
std::vector<SourceStem> source_stems(const QString &staging_path);
// The same from a state already read.
std::vector<SourceStem> source_stems(const ojson &state);

// First existing file of: the stored path; the file name in the song folder;
// then, with a download root, <root>/<folder that held it>/<file name> and
// <root>/<that folder>/<base name of the stored path>. Names are reduced to
// their last path component, so a stored name never leads outside those
// folders.
std::optional<QString> resolve_stem_path(const SourceStem &stem, const QString &staging_path,
                                         const std::optional<QString> &download_root);

// File names of the stems that resolve to nothing, in source order.
QStringList missing_source_stems(const QString &staging_path,
                                 const std::optional<QString> &download_root);
bool has_missing_audio(const QString &staging_path, const std::optional<QString> &download_root);

// Guide markers present but no "guide_track.mp3" beside them.
bool guide_needs_regen(const QString &staging_path);

// "kv_source_url" of the folder's metadata (none when absent or empty).
std::optional<QString> stored_kv_url(const QString &staging_path);

// (title, artist) -> address, or none.
using KvUrlResolver = std::function<std::optional<QString>(const QString &, const QString &)>;
// The stored address, else the resolver's answer for the state's title and
// artist, else none.
std::optional<QString> resolve_kv_url(const QString &staging_path, const KvUrlResolver &resolver = {});

struct UrlCandidate {
    QString title;
    QString artist;
    QString url;
};
struct UrlMatch {
    QString url;
    double score = 0.0;
};
// Best candidate by token-sort ratio of "title artist" (trimmed, lower case)
// scoring at least `threshold`; the earlier one wins a tie.
std::optional<UrlMatch> fuzzy_match_url(const QString &title, const QString &artist,
                                        const std::vector<UrlCandidate> &candidates,
                                        double threshold = KV_URL_MATCH_THRESHOLD);

} // namespace qv
