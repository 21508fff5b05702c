#pragma once
// Client of LRCLIB, the public lyrics database (no key): exact lookup,
// keyword search and the choice of the record that best matches a song.
// Calls block on the network: worker threads only, one thread per client.
#include "core/naming/track_sanitizer.h"
#include "core/net/http_client.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

inline constexpr const char *LRCLIB_API_ROOT = "https://lrclib.net/api";
inline constexpr int LRCLIB_TIMEOUT_MS = 30'000;
// A record at or above this score with synced lyrics ends a search.
inline constexpr int LRCLIB_GOOD_ENOUGH_SCORE = 150;

struct LRCLIBResult {
    int64_t id = 0;
    QString track_name;
    QString artist_name;
    QString album_name;
    double duration = 0.0;  // seconds
    bool instrumental = false;
    std::optional<QString> plain_lyrics;
    std::optional<QString> synced_lyrics;  // LRC text

    static LRCLIBResult from_json(const ojson &obj);
    // More than 5 Hangul, kana or CJK ideographs in the lyrics (time tags aside).
    bool has_non_latin_lyrics() const;
};

// Lyrics that are missing, empty or only blanks count as absent everywhere.
bool has_synced_lyrics(const LRCLIBResult &record);
bool has_plain_lyrics(const LRCLIBResult &record);
// Plain or synced words to build on; a record without either (an
// instrumental) is never chosen as a match.
bool has_usable_lyrics(const LRCLIBResult &record);

using LRCLIBLookup = Result<std::optional<LRCLIBResult>>;

class LRCLIBClient {
public:
    // `api_root`: the LRCLIB API root (empty: the public one); `http`: the
    // client for every call (empty: the process-wide one).
    explicit LRCLIBClient(QString api_root = {}, std::shared_ptr<IHttpClient> http = {});

    QString api_root() const { return api_root_; }
    static QByteArray user_agent();

    // A 404 is no record, not a failure; a blank artist gives no record
    // without a request.
    LRCLIBLookup get_lyrics(const QString &track_name, const QString &artist_name,
                            const QString &album_name = {}, std::optional<int> duration = std::nullopt);
    Result<std::vector<LRCLIBResult>> search_lyrics(const std::optional<QString> &query,
                                                    const std::optional<QString> &track_name = std::nullopt,
                                                    const std::optional<QString> &artist_name = std::nullopt,
                                                    const std::optional<QString> &album_name = std::nullopt);

    // The best record, or none. Fails only when nothing was found and a
    // lookup failed, so an unreachable service never reads as "no lyrics".
    LRCLIBLookup get_best_match(const QString &track_name, const QString &artist_name,
                                std::optional<int> duration = std::nullopt, bool prefer_synced = true);
    LRCLIBLookup get_best_match_with_sanitized(const SanitizedTrackInfo &info,
                                               std::optional<int> duration = std::nullopt,
                                               bool prefer_synced = true);

    // Case-insensitive match score, 0 to 230.
    static int _score_result(const LRCLIBResult &record, const QString &track_name,
                             const QString &artist_name, std::optional<double> duration,
                             bool prefer_synced);

private:
    Result<HttpReply> get(const QString &route, const QUrlQuery &query);

    QString api_root_;
    std::shared_ptr<IHttpClient> http_;
};

} // namespace qv
