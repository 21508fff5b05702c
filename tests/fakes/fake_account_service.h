#pragma once
// Fake of the program's account service on 127.0.0.1 (port 0), built on the
// loopback test server. It issues and checks tokens, keeps a credit balance,
// serves the AI proxy, and can be scripted per route. Later features add their
// routes through `server()` and check callers with `authorized`.
#include "support/loopback_http_server.h"

#include <QSet>
#include <QString>
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv::test {

class FakeAccountService {
public:
    FakeAccountService();
    ~FakeAccountService();

    bool start();
    QString base_url() const { return server_.base_url(); }
    QString ai_base_url() const { return base_url() + "/ai/v1"; }
    LoopbackHttpServer &server() { return server_; }

    // ---- tokens ----
    // JWT access tokens carry "exp" (seconds since the epoch) unless opaque.
    void set_opaque_tokens(bool opaque) { std::lock_guard l(mutex_); opaque_ = opaque; }
    // A fresh token pair, registered as valid.
    QString issue_access();
    QString issue_refresh();
    // Every access token issued so far now answers 401 (forced expiry).
    void expire_access_tokens();
    void revoke_refresh_tokens();
    bool authorized(const HttpRequest &req) const;
    static QString make_jwt(const nlohmann::json &payload);

    // ---- scripted answers ----
    // What "/auth/start" sends the browser back with: tokens (default), only
    // an access token, or an error text.
    enum class SignInOutcome { Tokens, AccessOnly, Error };
    void set_sign_in_outcome(SignInOutcome o, const QString &error = {});
    QString last_issued_refresh() const;
    // A status that "/auth/refresh" answers with instead of its own logic (0: none).
    void set_refresh_status(int status) { std::lock_guard l(mutex_); refresh_status_ = status; }

    void set_balance(qint64 balance) { std::lock_guard l(mutex_); balance_ = balance; }
    qint64 balance() const { std::lock_guard l(mutex_); return balance_; }
    // Credits a chat call costs; a balance below it answers 402.
    void set_chat_cost(qint64 cost) { std::lock_guard l(mutex_); chat_cost_ = cost; }
    // Text the default chat answer carries (split into pieces when streamed).
    void set_chat_reply(const QString &text) { std::lock_guard l(mutex_); chat_reply_ = text; }
    // Scripted answers for the chat route, one per call, before any check.
    void queue_chat_response(HttpResponse r);
    void set_pricing(const nlohmann::json &table) { std::lock_guard l(mutex_); pricing_ = table; }

    // Speech-to-text proxy: the answer of a paid call and what a call costs
    // (a balance below it answers 402).
    void set_stt_answer(const nlohmann::json &body) { std::lock_guard l(mutex_); stt_answer_ = body; }
    void set_stt_cost(qint64 cost) { std::lock_guard l(mutex_); stt_cost_ = cost; }
    std::vector<HttpRequest> stt_requests() const { return server_.requests_to("/ai/v1/speech-to-text"); }

    // Text-to-speech proxy ("/ai/v1/text-to-speech/<voice>"): the audio a
    // paid call answers with, what a call costs (a balance below it answers
    // 402), and scripted answers, one per call, before any check.
    void set_tts_audio(const QByteArray &mp3) { std::lock_guard l(mutex_); tts_audio_ = mp3; }
    void set_tts_cost(qint64 cost) { std::lock_guard l(mutex_); tts_cost_ = cost; }
    void queue_tts_response(HttpResponse r) { std::lock_guard l(mutex_); tts_queue_.push_back(std::move(r)); }
    std::vector<HttpRequest> tts_requests() const;

    // Bodies of the chat requests seen, parsed.
    std::vector<nlohmann::json> chat_bodies() const;

    // ---- support routes ----
    // "/support/v1/diagnostics", "/crash" and "/events"; every request is kept
    // with its headers (`support_requests`). Diagnostics answers {"id":
    // "QV-<n>"}, the others 200; scripted answers, one per call, come first.
    void queue_support_response(const QString &route, HttpResponse r);
    std::vector<HttpRequest> support_requests(const QString &route) const {
        return server_.requests_to("/support/v1/" + route);
    }
    // While held, the events route waits before answering (a slow upload);
    // `events_waiting` counts the calls held now.
    void hold_events(bool hold);
    int events_waiting() const { std::lock_guard l(mutex_); return events_waiting_; }

    // ---- plugin catalog ----
    // "/plugins/index.json" and the files beside it under "/plugins/". The
    // default catalog: "good" (the test plugin built by CMake, right digest),
    // "feature" with a wrong digest, "noreg" without one, "impostor" naming
    // the good plugin's file, "future" with "api_version" "2.0"; devices
    // "acme-mixer" (companion "good") and "acme-pedal" (no companion).
    QString catalog_url() const { return base_url() + "/plugins/index.json"; }
    nlohmann::json catalog() const { std::lock_guard l(mutex_); return catalog_; }
    void set_catalog(const nlohmann::json &doc);
    void set_catalog_bytes(const QByteArray &raw);
    // Serves `bytes` at "/plugins/<rel>".
    void put_file(const QString &rel, const QByteArray &bytes);
    // A profile with one control, or none.
    static nlohmann::json device_profile(const QString &id, const QString &name, bool with_controls = true);
    static QString sha256_hex(const QByteArray &bytes);
    // The test plugin library "qvtest_<name>" built beside the tests.
    static QString built_test_plugin(const QString &name);
    static QByteArray read_file(const QString &path);

    // SSE answer for the given pieces, with a comment, blank lines and [DONE].
    static HttpResponse sse(const std::vector<QString> &pieces);
    static HttpResponse chat_json(const QString &content);

private:
    void install_routes();
    HttpResponse auth_start(const HttpRequest &req);
    HttpResponse auth_refresh(const HttpRequest &req);
    HttpResponse chat(const HttpRequest &req);
    HttpResponse speech_to_text(const HttpRequest &req);
    HttpResponse text_to_speech(const HttpRequest &req);
    HttpResponse support(const QString &route);
    void install_catalog();

    mutable std::mutex mutex_;
    LoopbackHttpServer server_;
    QSet<QString> valid_access_;
    QSet<QString> valid_refresh_;
    QString last_refresh_;
    bool opaque_ = false;
    int serial_ = 0;
    SignInOutcome outcome_ = SignInOutcome::Tokens;
    QString outcome_error_;
    int refresh_status_ = 0;
    qint64 balance_ = 100;
    qint64 chat_cost_ = 1;
    QString chat_reply_ = "Hello from the fake";
    std::deque<HttpResponse> chat_queue_;
    nlohmann::json pricing_;
    nlohmann::json stt_answer_ = nlohmann::json{{"text", ""}, {"words", nlohmann::json::array()}};
    qint64 stt_cost_ = 2;
    QByteArray tts_audio_;
    qint64 tts_cost_ = 1;
    std::deque<HttpResponse> tts_queue_;
    std::map<QString, std::deque<HttpResponse>> support_queue_;
    int report_serial_ = 0;
    bool hold_events_ = false;
    int events_waiting_ = 0;
    std::condition_variable events_cv_;
    nlohmann::json catalog_;
    QByteArray catalog_raw_;  // when set, served instead of catalog_
    std::map<QString, QByteArray> files_;
};

} // namespace qv::test
