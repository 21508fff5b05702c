#pragma once
// Fake of OpenRouter's site on 127.0.0.1: the two model lists, the
// authorisation page (which sends the browser back to the callback address)
// and the key exchange, which checks the PKCE verifier against the challenge
// the page was given. It also serves the account service's benchmark
// snapshot, so one server covers a rich catalogue fetch.
#include "support/loopback_http_server.h"

#include <QString>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv::test {

class FakeOpenRouter {
public:
    FakeOpenRouter();
    ~FakeOpenRouter();

    bool start() { return server_.start(); }
    QString site() const { return server_.base_url(); }
    QString benchmarks_url() const { return server_.base_url() + "/benchmarks"; }
    LoopbackHttpServer &server() { return server_; }

    // ---- model lists: the answer of each route (frontend per "order") ----
    void set_frontend(const QString &order, HttpResponse r);
    void set_public_list(HttpResponse r);
    void set_snapshot(HttpResponse r);
    static HttpResponse json(int status, const nlohmann::json &body);

    // ---- authorisation ----
    // Where "/auth" sends the browser back: with a code (default), with an
    // error value, or with neither.
    enum class Consent { Grant, Deny, Bare };
    void set_consent(Consent c, const QString &error = "access_denied");
    // The key the exchange hands out for the issued code and a matching verifier.
    QString issued_key() const { return "sk-or-v1-fake-key"; }
    // The next exchange answers this instead of checking anything.
    void set_exchange_override(HttpResponse r);
    std::vector<HttpRequest> auth_requests() const { return server_.requests_to("/auth"); }
    std::vector<HttpRequest> exchange_requests() const { return server_.requests_to("/api/v1/auth/keys"); }

private:
    HttpResponse auth(const HttpRequest &req);
    HttpResponse exchange(const HttpRequest &req);

    mutable std::mutex mutex_;
    LoopbackHttpServer server_;
    std::map<QString, HttpResponse> frontend_;
    std::optional<HttpResponse> public_list_, snapshot_, exchange_override_;
    Consent consent_ = Consent::Grant;
    QString deny_error_;
    QString challenge_;  // of the last authorisation
    QString code_;       // issued by the last authorisation
    int codes_issued_ = 0;
};

} // namespace qv::test
