#pragma once
// Fakes of outside speech services on 127.0.0.1: ElevenLabs' speech-to-text
// and text-to-speech (own-key routes) and LRCLIB. The account service's
// speech-to-text proxy route lives in FakeAccountService.
#include "support/loopback_http_server.h"

#include <QString>
#include <deque>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

namespace qv::test {

struct FakeWord {
    QString text;
    double start_s = 0;
    double end_s = 0;
};

// A speech-to-text answer: the words with a spacing entry between them and,
// when asked, an audio-event entry, as the service sends them.
nlohmann::json stt_answer(const std::vector<FakeWord> &words, bool with_audio_event = false,
                          const QString &language = "en");

class FakeElevenLabsService {
public:
    FakeElevenLabsService();
    ~FakeElevenLabsService();
    bool start() { return server_.start(0); }
    QString base_url() const { return server_.base_url(); }
    LoopbackHttpServer &server() { return server_; }

    void set_key(const QString &key) { std::lock_guard l(mutex_); key_ = key; }
    void set_answer(const nlohmann::json &body) { std::lock_guard l(mutex_); answer_ = body; }
    // Scripted answers, one per request, before the key check.
    void queue_response(HttpResponse r) { std::lock_guard l(mutex_); queue_.push_back(std::move(r)); }
    std::vector<HttpRequest> stt_requests() const { return server_.requests_to("/v1/speech-to-text"); }
    // Text-to-speech ("/v1/text-to-speech/<voice>") answers this audio.
    void set_tts_audio(const QByteArray &mp3) { std::lock_guard l(mutex_); tts_audio_ = mp3; }
    std::vector<HttpRequest> tts_requests() const;

private:
    // What every route answers before its own work: the next scripted
    // answer, else 401 for a wrong key. Called with mutex_ held.
    std::optional<HttpResponse> scripted_or_refused(const HttpRequest &req);

    mutable std::mutex mutex_;
    LoopbackHttpServer server_;
    QString key_ = "own-key";
    nlohmann::json answer_ = stt_answer({});
    QByteArray tts_audio_;
    std::deque<HttpResponse> queue_;
};

// LRCLIB over a list of records (JSON objects in LRCLIB's own form).
// "/api/get" answers a record whose track and artist equal the query's
// (ignoring case), else 404; "/api/search" the records whose track name
// contains "track_name" (or, for "q", holds or is held by the query) and
// whose artist contains "artist_name".
class FakeLrclibService {
public:
    FakeLrclibService();
    ~FakeLrclibService();
    bool start() { return server_.start(0); }
    QString api_root() const { return server_.base_url() + "/api"; }
    LoopbackHttpServer &server() { return server_; }

    void add_record(const nlohmann::json &record) { std::lock_guard l(mutex_); records_.push_back(record); }
    // Replaces every answer of one route (a failure, a dropped connection).
    void set_get_response(std::optional<HttpResponse> r) { std::lock_guard l(mutex_); get_override_ = std::move(r); }
    void set_search_response(std::optional<HttpResponse> r) { std::lock_guard l(mutex_); search_override_ = std::move(r); }

    std::vector<HttpRequest> gets() const { return server_.requests_to("/api/get"); }
    std::vector<HttpRequest> searches() const { return server_.requests_to("/api/search"); }

    static nlohmann::json record(int id, const QString &track, const QString &artist, double duration,
                                 const std::optional<QString> &plain, const std::optional<QString> &synced);

private:
    mutable std::mutex mutex_;
    LoopbackHttpServer server_;
    std::vector<nlohmann::json> records_;
    std::optional<HttpResponse> get_override_;
    std::optional<HttpResponse> search_override_;
};

} // namespace qv::test
