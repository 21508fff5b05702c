/*
 * Finds the LRCLIB record that best fits a song, given its title, artist and length. Requests go
 * out through get(), JSON replies become records in from_json(), and candidates are ranked by
 * _score_result(). get_best_match() tries an exact lookup before a search;
 * get_best_match_with_sanitized() repeats that for several spellings of the title and then makes
 * one looser keyword search. Three outcomes are kept apart throughout: a record, an empty optional
 * when nothing was found, and a failure with its message.
 */
#include "core/ossicsync/lrclib_client.h"

#include "core/app/version.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>

Q_LOGGING_CATEGORY(lcLrclib, "ossicsync.lrclib")

namespace qv {

namespace {

bool not_blank(const std::optional<QString> &s) { return s && !s->trimmed().isEmpty(); }

// Every value percent-encoded, "+", "&", "=" and "#" included: QUrlQuery
// alone leaves "+", which servers read as a blank.
void add_item(QUrlQuery &q, const char *key, const QString &value) {
    q.addQueryItem(QString::fromLatin1(key), QString::fromLatin1(QUrl::toPercentEncoding(value)));
}

QString body_text(const HttpReply &r) { return QString::fromUtf8(r.body); }

} // namespace

// ---- record --------------------------------------------------------------------

LRCLIBResult LRCLIBResult::from_json(const ojson &obj) {
    LRCLIBResult r;
    r.id = json_int(obj, "id", 0);
    r.track_name = json_str(obj, "trackName");
    r.artist_name = json_str(obj, "artistName");
    r.album_name = json_str(obj, "albumName");
    const double d = json_double(obj, "duration", 0.0);
    // A NaN or infinite length becomes 0, which _score_result() treats as unknown, so it can't
    // disturb the comparison of durations.
    r.duration = std::isfinite(d) ? d : 0.0;
    r.instrumental = json_bool(obj, "instrumental", false);
    r.plain_lyrics = json_opt_str(obj, "plainLyrics");
    r.synced_lyrics = json_opt_str(obj, "syncedLyrics");
    return r;
}

bool LRCLIBResult::has_non_latin_lyrics() const {
    static const QRegularExpression tags(QStringLiteral("\\[\\d+:\\d+[.:]\\d+\\]"));
    QString text;
    // Synced text made only of blanks doesn't count, so such a record is still judged by its plain
    // lyrics.
    if (has_synced_lyrics(*this)) text = *synced_lyrics;
    else if (plain_lyrics) text = *plain_lyrics;
    if (text.isEmpty()) return false;
    text.remove(tags);
    int count = 0;
    for (const char32_t c : text.toUcs4()) {
        // These are Unicode blocks, in order: Hangul syllables, Hangul jamo, hiragana, katakana
        // and CJK unified ideographs. Other scripts such as Cyrillic or Arabic are not counted, so
        // the test is narrower than the method's name.
        if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x309F) ||
            (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF))
            ++count;
    }
    return count > 5;
}

bool has_synced_lyrics(const LRCLIBResult &record) { return not_blank(record.synced_lyrics); }
bool has_plain_lyrics(const LRCLIBResult &record) { return not_blank(record.plain_lyrics); }
bool has_usable_lyrics(const LRCLIBResult &record) { return has_synced_lyrics(record) || has_plain_lyrics(record); }

// ---- client --------------------------------------------------------------------

LRCLIBClient::LRCLIBClient(QString api_root, std::shared_ptr<IHttpClient> http)
    : api_root_(api_root.isEmpty() ? QString::fromLatin1(LRCLIB_API_ROOT) : std::move(api_root)),
      http_(http ? std::move(http) : http_client()) {
    while (api_root_.endsWith(QLatin1Char('/'))) api_root_.chop(1);
}

QByteArray LRCLIBClient::user_agent() {
    return QByteArray("Quivolt/2.0 (") + PRODUCT_WEB_ADDRESS + ")";
}

// Expects a route with a leading slash, since the constructor strips trailing ones from api_root_.
// The HTTP status is not judged here; each caller checks it on the reply.
Result<HttpReply> LRCLIBClient::get(const QString &route, const QUrlQuery &query) {
    HttpCall call;
    call.method = "GET";
    call.url = api_root_ + route;
    call.query = query;
    call.headers.append({"User-Agent", user_agent()});
    call.timeout_ms = LRCLIB_TIMEOUT_MS;
    return http_->send(call);
}

// Both early exits come before any request: a blank title is a failure, a blank artist an empty
// result. The record returned may hold no words at all, so callers test it with
// has_usable_lyrics().
LRCLIBLookup LRCLIBClient::get_lyrics(const QString &track_name, const QString &artist_name,
                                      const QString &album_name, std::optional<int> duration) {
    const QString track = track_name.trimmed();
    const QString artist = artist_name.trimmed();
    if (track.isEmpty()) return fail(QStringLiteral("track_name cannot be empty"));
    if (artist.isEmpty()) return std::optional<LRCLIBResult>{};
    QUrlQuery q;
    add_item(q, "track_name", track);
    add_item(q, "artist_name", artist);
    if (!album_name.isEmpty()) add_item(q, "album_name", album_name);
    // A duration of 0 means unknown and is left out of the query.
    if (duration && *duration != 0) add_item(q, "duration", QString::number(*duration));
    const auto reply = get(QStringLiteral("/get"), q);
    if (!reply) {
        if (is_http_timeout(reply.error())) return fail(QStringLiteral("LRCLIB request timed out"));
        return fail(QStringLiteral("Network error: %1").arg(reply.error()));
    }
    // Has to stand before the general status check. Otherwise a song the database doesn't have
    // would turn into a failure, and get_best_match() would report an error where it should say
    // that nothing was found.
    if (reply->status == 404) return std::optional<LRCLIBResult>{};
    if (reply->status != 200)
        return fail(QStringLiteral("LRCLIB API error (%1): %2").arg(reply->status).arg(body_text(*reply)));
    QString parse_error;
    const auto doc = parse_json(reply->body, &parse_error);
    // Valid JSON of the wrong kind leaves no parse error to quote, so a fixed text is used for it.
    if (!doc || !doc->is_object())
        return fail(QStringLiteral("Error fetching lyrics: %1")
                        .arg(parse_error.isEmpty() ? QStringLiteral("the answer is not a record") : parse_error));
    return std::optional<LRCLIBResult>{LRCLIBResult::from_json(*doc)};
}

// Needs a query or a track name; artist and album only add to them. Values are sent as passed and
// tested for emptiness alone, so trimming is up to the caller. An empty list is a success, not a
// failure.
Result<std::vector<LRCLIBResult>> LRCLIBClient::search_lyrics(const std::optional<QString> &query,
                                                              const std::optional<QString> &track_name,
                                                              const std::optional<QString> &artist_name,
                                                              const std::optional<QString> &album_name) {
    auto given = [](const std::optional<QString> &s) { return s && !s->isEmpty(); };
    if (!given(query) && !given(track_name)) return fail(QStringLiteral("Either query or track_name must be provided"));
    QUrlQuery q;
    if (given(query)) add_item(q, "q", *query);
    if (given(track_name)) add_item(q, "track_name", *track_name);
    if (given(artist_name)) add_item(q, "artist_name", *artist_name);
    if (given(album_name)) add_item(q, "album_name", *album_name);
    const auto reply = get(QStringLiteral("/search"), q);
    if (!reply) {
        if (is_http_timeout(reply.error())) return fail(QStringLiteral("LRCLIB search request timed out"));
        return fail(QStringLiteral("Network error: %1").arg(reply.error()));
    }
    if (reply->status != 200)
        return fail(QStringLiteral("LRCLIB API error (%1): %2").arg(reply->status).arg(body_text(*reply)));
    QString parse_error;
    const auto doc = parse_json(reply->body, &parse_error);
    if (!doc || !doc->is_array())
        return fail(QStringLiteral("Error searching lyrics: %1")
                        .arg(parse_error.isEmpty() ? QStringLiteral("the answer is not a list") : parse_error));
    std::vector<LRCLIBResult> out;
    // An element that is not an object is skipped, so one odd entry doesn't cost the rest of the
    // list.
    for (const ojson &item : *doc)
        if (item.is_object()) out.push_back(LRCLIBResult::from_json(item));
    return out;
}

// Adds up independent points. A synced record with the exact title, an artist that merely contains
// the searched one and a length 4 s off gets 100 + 50 + 30 + 15 = 195. Without the synced bonus
// the highest possible sum is 130, which stays below LRCLIB_GOOD_ENOUGH_SCORE.
int LRCLIBClient::_score_result(const LRCLIBResult &record, const QString &track_name, const QString &artist_name,
                                std::optional<double> duration, bool prefer_synced) {
    int score = 0;
    if (prefer_synced && has_synced_lyrics(record)) score += 100;
    const QString title = track_name.toLower(), rec_title = record.track_name.toLower();
    // Containment counts in one direction only: a record called "Song (Live)" earns 30 for the
    // search "Song", while a record "Song" earns nothing for the search "Song (Live)".
    if (rec_title == title) score += 50;
    else if (rec_title.contains(title)) score += 30;
    if (!artist_name.isEmpty()) {
        const QString artist = artist_name.toLower(), rec_artist = record.artist_name.toLower();
        if (rec_artist == artist) score += 50;
        else if (rec_artist.contains(artist)) score += 30;
    }
    // A length that is unknown on either side neither adds nor removes points. The limits are
    // inclusive: 2 s apart gives 30, 2.5 s gives 15, 10 s gives 5.
    if (duration && std::isfinite(*duration) && *duration != 0 && record.duration != 0) {
        const double diff = std::abs(record.duration - *duration);
        if (diff <= 2) score += 30;
        else if (diff <= 5) score += 15;
        else if (diff <= 10) score += 5;
    }
    return score;
}

// An exact hit with any words is returned at once and unscored, even if it has only plain lyrics
// and prefer_synced is set. The search runs when the exact lookup failed, found nothing or found a
// record without words.
LRCLIBLookup LRCLIBClient::get_best_match(const QString &track_name, const QString &artist_name,
                                          std::optional<int> duration, bool prefer_synced) {
    const QString title = track_name.trimmed();
    const QString artist = artist_name.trimmed();
    if (title.isEmpty()) return fail(QStringLiteral("track_name cannot be empty"));
    QString failure;
    if (!artist.isEmpty()) {
        const auto exact = get_lyrics(title, artist, {}, duration);
        if (!exact) failure = exact.error();
        // A record without words (an instrumental) is no answer: keep looking.
        else if (*exact && has_usable_lyrics(**exact)) return *exact;
    }
    // Without an artist the title is sent as a free keyword query; with one, both go out as
    // separate fields.
    const auto results = artist.isEmpty() ? search_lyrics(title) : search_lyrics(std::nullopt, title, artist);
    // A search that succeeds but finds nothing leaves the failure of the exact lookup in place, so
    // the caller still learns that part of the lookup didn't work.
    if (!results) failure = results.error();
    std::optional<LRCLIBResult> best;
    // Scores start at 0, so -1 lets the first usable record win even without a single point.
    int best_score = -1;
    const std::optional<double> dur = duration ? std::optional<double>(*duration) : std::nullopt;
    for (const LRCLIBResult &r : results.value_or(std::vector<LRCLIBResult>{})) {
        if (!has_usable_lyrics(r)) continue;
        const int s = _score_result(r, title, artist, dur, prefer_synced);
        // The strict comparison keeps the earlier record on a tie, so the order of the server's
        // list decides.
        if (s > best_score) {
            best_score = s;
            best = r;
        }
    }
    if (best) return best;
    if (!failure.isEmpty()) {
        qCWarning(lcLrclib, "LRCLIB lookup failed: %s", qUtf8Printable(failure));
        return fail(failure);
    }
    return std::optional<LRCLIBResult>{};
}

// Each variation's winner is scored against the title and artist that found it, and the highest
// score over all variations is kept. A failed variation is remembered but doesn't stop the others.
LRCLIBLookup LRCLIBClient::get_best_match_with_sanitized(const SanitizedTrackInfo &info,
                                                         std::optional<int> duration, bool prefer_synced) {
    const std::optional<double> dur = duration ? std::optional<double>(*duration) : std::nullopt;
    std::optional<LRCLIBResult> best;
    int best_score = -1;
    QString failure;
    for (const auto &[title, artist] : TrackSanitizer::get_search_variations(info)) {
        if (title.trimmed().isEmpty()) continue;
        const auto found = get_best_match(title, artist, duration, prefer_synced);
        if (!found) {
            failure = found.error();
            continue;
        }
        if (!*found) continue;
        const int s = _score_result(**found, title, artist, dur, prefer_synced);
        if (s > best_score) {
            best_score = s;
            best = *found;
        }
        // Ends the requests early, for instance at 200 for synced lyrics with exact title and
        // artist. With prefer_synced off the sum can't pass 130, so every variation is tried.
        if (has_synced_lyrics(**found) && s >= LRCLIB_GOOD_ENOUGH_SCORE) break;
    }
    // Last resort when no variation gave a record: the base title plus the first of several
    // comma-separated artists, as one keyword query. "A, B" contributes just "A".
    if (!best) {
        const QString base = TrackSanitizer::get_base_title(info.title_original);
        const QString first_artist = info.artist_search.section(QLatin1Char(','), 0, 0).trimmed();
        if (!base.isEmpty()) {
            const auto results = search_lyrics((base + QLatin1Char(' ') + first_artist).trimmed());
            if (!results) failure = results.error();
            for (const LRCLIBResult &r : results.value_or(std::vector<LRCLIBResult>{})) {
                if (!has_usable_lyrics(r)) continue;
                const int s = _score_result(r, base, first_artist, dur, prefer_synced);
                if (s > best_score) {
                    best_score = s;
                    best = r;
                }
            }
        }
    }
    // A record found anywhere outranks failures met on the way; those surface only when there is
    // none.
    if (best) return best;
    if (!failure.isEmpty()) return fail(failure);
    return std::optional<LRCLIBResult>{};
}

} // namespace qv
