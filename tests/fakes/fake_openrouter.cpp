/*
 * Serves canned model listings and a PKCE sign-in from a local HTTP server. Tests set replies
 * through the setters while route handlers read them, so both sides lock mutex_. The sign-in has
 * two steps: auth stores the challenge and, on consent, redirects with a new code; exchange then
 * trades that code and the matching verifier for a key.
 */
#include "fakes/fake_openrouter.h"

#include <QCryptographicHash>
#include <QUrl>

namespace qv::test {

namespace {
HttpResponse not_found() { return HttpResponse::json(404, R"({"error":"not found"})"); }
} // namespace

FakeOpenRouter::FakeOpenRouter() {
    server_.route("GET", "/api/frontend/models/find", [this](const HttpRequest &req) {
        std::lock_guard l(mutex_);
        // Replies are kept per "order" value, so an order no test has set gets the 404.
        const auto it = frontend_.find(req.query.queryItemValue("order"));
        return it == frontend_.end() ? not_found() : it->second;
    });
    server_.route("GET", "/api/v1/models", [this](const HttpRequest &) {
        std::lock_guard l(mutex_);
        return public_list_.value_or(not_found());
    });
    server_.route("GET", "/benchmarks", [this](const HttpRequest &) {
        std::lock_guard l(mutex_);
        return snapshot_.value_or(not_found());
    });
    // auth and exchange lock mutex_ themselves, so these two lambdas must not.
    server_.route("GET", "/auth", [this](const HttpRequest &req) { return auth(req); });
    server_.route("POST", "/api/v1/auth/keys", [this](const HttpRequest &req) { return exchange(req); });
}

// The handlers reach the members through this, so the server is stopped before any member is
// destroyed.
FakeOpenRouter::~FakeOpenRouter() { server_.stop(); }

HttpResponse FakeOpenRouter::json(int status, const nlohmann::json &body) {
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}

void FakeOpenRouter::set_frontend(const QString &order, HttpResponse r) {
    std::lock_guard l(mutex_);
    frontend_[order] = std::move(r);
}
void FakeOpenRouter::set_public_list(HttpResponse r) { std::lock_guard l(mutex_); public_list_ = std::move(r); }
void FakeOpenRouter::set_snapshot(HttpResponse r) { std::lock_guard l(mutex_); snapshot_ = std::move(r); }
void FakeOpenRouter::set_exchange_override(HttpResponse r) { std::lock_guard l(mutex_); exchange_override_ = std::move(r); }

void FakeOpenRouter::set_consent(Consent c, const QString &error) {
    std::lock_guard l(mutex_);
    consent_ = c;
    deny_error_ = error;
}

HttpResponse FakeOpenRouter::auth(const HttpRequest &req) {
    std::lock_guard l(mutex_);
    const QString callback = req.query.queryItemValue("callback_url", QUrl::FullyDecoded);
    if (callback.isEmpty() || req.query.queryItemValue("code_challenge_method") != "S256")
        return HttpResponse::text(400, "bad authorisation request");
    challenge_ = req.query.queryItemValue("code_challenge", QUrl::FullyDecoded);
    QByteArray query;
    if (consent_ == Consent::Grant) {
        // Overwrites the previous code: after code-1 and code-2 are issued, only code-2 can be
        // exchanged.
        code_ = "code-" + QString::number(++codes_issued_);
        query = "?code=" + QUrl::toPercentEncoding(code_);
    } else if (consent_ == Consent::Deny) {
        query = "?error=" + QUrl::toPercentEncoding(deny_error_);
    }
    HttpResponse r = HttpResponse::text(302, "");
    r.headers.append({"Location", callback.toUtf8() + query});
    return r;
}

HttpResponse FakeOpenRouter::exchange(const HttpRequest &req) {
    std::lock_guard l(mutex_);
    // An override answers one request and is then dropped. It skips the checks below and leaves
    // the current code unspent.
    if (exchange_override_) {
        HttpResponse r = *exchange_override_;
        exchange_override_.reset();
        return r;
    }
    // With exceptions off, bad JSON yields a discarded value, which the is_object test turns into
    // a 400.
    const auto body = nlohmann::json::parse(req.body.toStdString(), nullptr, false);
    if (!body.is_object() || req.header("Content-Type") != "application/json")
        return json(400, {{"error", {{"message", "Malformed request"}}}});
    const QByteArray verifier = QByteArray::fromStdString(body.value("code_verifier", ""));
    // S256 form: the 32-byte hash becomes 43 base64url characters without padding, and must equal
    // the stored challenge exactly.
    const QByteArray challenge = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The isEmpty test matters when no code is outstanding, since a body without "code" would
    // otherwise equal the empty code_. A refused attempt leaves the code valid for another try.
    if (QString::fromStdString(body.value("code", "")) != code_ || code_.isEmpty() ||
        body.value("code_challenge_method", "") != "S256" || QString::fromLatin1(challenge) != challenge_)
        return json(403, {{"error", {{"message", "Invalid code or verifier"}}}});
    code_.clear();  // a code is spent once
    return json(200, {{"key", issued_key().toStdString()}, {"user_id", "user_1"}});
}

} // namespace qv::test
