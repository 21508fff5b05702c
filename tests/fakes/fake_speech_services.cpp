/*
 * Answers speech-to-text, text-to-speech and lyrics requests over local HTTP with data the test
 * supplies. The speech service first uses up queued responses, then checks the API key, and only
 * then gives its normal answer. The lyrics service looks through a list of records, by exact title
 * and artist or by a looser search, unless an override is set for that route. Handlers run under
 * each service's mutex, and each destructor stops its server first because the handlers capture
 * the object.
 */
#include "fakes/fake_speech_services.h"

namespace qv::test {

using nlohmann::json;

namespace {

QString field(const json &rec, const char *key) {
    // The contains() test must come first, as reading a missing key of a const json object is
    // undefined. A null value, such as absent lyrics, also gives an empty string.
    return rec.contains(key) && rec[key].is_string() ? QString::fromStdString(rec[key].get<std::string>()) : QString();
}

HttpResponse json_response(int status, const json &body) {
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}

} // namespace

json stt_answer(const std::vector<FakeWord> &words, bool with_audio_event, const QString &language) {
    // An explicit array keeps "words" a list, not null, when there are no words.
    json list = json::array();
    QStringList text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const FakeWord &w = words[i];
        // The gap between two words becomes an entry of its own: words at 0.0-0.4 and 0.6-0.9 give
        // word, spacing 0.4-0.6, word. The first word has none before it.
        if (i) list.push_back({{"text", " "}, {"start", words[i - 1].end_s}, {"end", w.start_s}, {"type", "spacing"}});
        list.push_back({{"text", w.text.toStdString()}, {"start", w.start_s}, {"end", w.end_s}, {"type", "word"},
                        {"logprob", -0.1}});
        text << w.text;
    }
    // The event comes last in the list although it starts at 0.0, and it is left out of the joined
    // text, so a reader must go by type and not by position.
    if (with_audio_event) list.push_back({{"text", "(applause)"}, {"start", 0.0}, {"end", 0.5}, {"type", "audio_event"}});
    return {{"language_code", language.toStdString()},
            {"language_probability", 0.98},
            {"text", text.join(' ').toStdString()},
            {"words", list}};
}

// Both speech routes share this queue, one response per request in order. A queued response is
// sent even if the key is wrong, and nullopt tells the route to go on. The caller must hold
// mutex_.
std::optional<HttpResponse> FakeElevenLabsService::scripted_or_refused(const HttpRequest &req) {
    if (!queue_.empty()) {
        HttpResponse r = queue_.front();
        queue_.pop_front();
        return r;
    }
    if (QString::fromUtf8(req.header("xi-api-key")) != key_)
        return json_response(401, {{"detail", {{"status", "invalid_api_key"}, {"message", "Invalid API key"}}}});
    return std::nullopt;
}

FakeElevenLabsService::FakeElevenLabsService() {
    server_.route("POST", "/v1/speech-to-text", [this](const HttpRequest &req) {
        std::lock_guard l(mutex_);
        if (std::optional<HttpResponse> r = scripted_or_refused(req)) return *r;
        return json_response(200, answer_);
    });
    server_.route_prefix("POST", "/v1/text-to-speech/", [this](const HttpRequest &req) {
        std::lock_guard l(mutex_);
        if (std::optional<HttpResponse> r = scripted_or_refused(req)) return *r;
        HttpResponse r;
        r.body = tts_audio_;
        r.headers.append({QByteArray("Content-Type"), QByteArray("audio/mpeg")});
        return r;
    });
}

FakeElevenLabsService::~FakeElevenLabsService() { server_.stop(); }

std::vector<HttpRequest> FakeElevenLabsService::tts_requests() const {
    std::vector<HttpRequest> out;
    for (const HttpRequest &r : server_.requests())
        if (r.path.startsWith("/v1/text-to-speech/")) out.push_back(r);
    return out;
}

FakeLrclibService::FakeLrclibService() {
    server_.route("GET", "/api/get", [this](const HttpRequest &req) {
        std::lock_guard l(mutex_);
        // The override is not used up: it answers each lookup for as long as it is set.
        if (get_override_) return *get_override_;
        const QString track = req.query.queryItemValue("track_name", QUrl::FullyDecoded);
        const QString artist = req.query.queryItemValue("artist_name", QUrl::FullyDecoded);
        // Title and artist must both be equal apart from case, and the first such record in the
        // list wins.
        for (const json &rec : records_)
            if (field(rec, "trackName").compare(track, Qt::CaseInsensitive) == 0 &&
                field(rec, "artistName").compare(artist, Qt::CaseInsensitive) == 0)
                return json_response(200, rec);
        return json_response(404, {{"code", 404}, {"name", "TrackNotFound"}, {"message", "Failed to find specified track"}});
    });
    server_.route("GET", "/api/search", [this](const HttpRequest &req) {
        std::lock_guard l(mutex_);
        if (search_override_) return *search_override_;
        QString track = req.query.queryItemValue("track_name", QUrl::FullyDecoded);
        const QString q = req.query.queryItemValue("q", QUrl::FullyDecoded);
        const QString artist = req.query.queryItemValue("artist_name", QUrl::FullyDecoded);
        json out = json::array();
        for (const json &rec : records_) {
            const QString name = field(rec, "trackName");
            bool hit = !track.isEmpty() ? name.contains(track, Qt::CaseInsensitive) : false;
            // A keyword query and a title match when either holds the other.
            if (!q.isEmpty()) hit = q.contains(name, Qt::CaseInsensitive) || name.contains(q, Qt::CaseInsensitive);
            // The artist only narrows hits already made, so an artist alone finds nothing.
            if (hit && !artist.isEmpty()) hit = field(rec, "artistName").contains(artist, Qt::CaseInsensitive);
            if (hit) out.push_back(rec);
        }
        // No hits give status 200 with an empty array, unlike the exact lookup, which answers 404.
        return json_response(200, out);
    });
}

FakeLrclibService::~FakeLrclibService() { server_.stop(); }

json FakeLrclibService::record(int id, const QString &track, const QString &artist, double duration,
                               const std::optional<QString> &plain, const std::optional<QString> &synced) {
    json r = {{"id", id},
              {"trackName", track.toStdString()},
              {"artistName", artist.toStdString()},
              {"albumName", "Album"},
              {"duration", duration},
              {"instrumental", !plain && !synced}};
    // Absent lyrics are written as null, so the key is always there. An empty string counts as
    // present and keeps "instrumental" false.
    r["plainLyrics"] = plain ? json(plain->toStdString()) : json(nullptr);
    r["syncedLyrics"] = synced ? json(synced->toStdString()) : json(nullptr);
    return r;
}

} // namespace qv::test
