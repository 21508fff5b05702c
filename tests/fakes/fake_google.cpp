/*
 * Plays the server side of an OAuth login and a small Drive on a loopback server, so the gdrive
 * connector can run against it. Consent issues a code and keeps the PKCE challenge, the token
 * exchange checks both and mints an access token, and Drive calls must then carry a minted token.
 * Test settings and recorded traffic are plain members guarded by one mutex, because handlers and
 * test code can touch them at the same time. Call install() before using the connector and
 * uninstall() afterwards.
 */
#include "fakes/fake_google.h"

#include "core/ai/provider_connections.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace qv::test {

using nlohmann::json;

namespace {

HttpResponse json_reply(int status, const json &body) {
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}

QUrlQuery form(const HttpRequest &req) { return QUrlQuery(QString::fromUtf8(req.body)); }

// A missing parameter comes back as an empty string, and callers compare against that instead of
// testing for presence. Percent escapes are decoded, but a plus sign stays a plus sign.
QString field(const QUrlQuery &q, const char *name) {
    return q.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

} // namespace

// Members are destroyed in reverse order of declaration, so without this stop the maps and sets
// declared after server_ would go while handlers could still run.
FakeGoogle::~FakeGoogle() { server_.stop(); }

FakeGoogle::FakeGoogle() {
    server_.route("GET", "/o/oauth2/auth", [this](const HttpRequest &r) { return auth(r); });
    server_.route("POST", "/token", [this](const HttpRequest &r) { return token(r); });
    // Revoking only records the token. tokens_ and revoked_grant_ stay as they are, so a recorded
    // access token still passes authorised().
    server_.route("POST", "/revoke", [this](const HttpRequest &r) {
        std::lock_guard l(mutex_);
        revoked_.push_back(field(form(r), "token"));
        return HttpResponse::text(200, "");
    });
    server_.route_prefix("GET", "/drive/v3/", [this](const HttpRequest &r) { return drive(r); });
}

// When the server cannot start, this returns before touching the connector, so there is nothing to
// undo.
bool FakeGoogle::install() {
    if (!start()) return false;
    gdrive::set_endpoints(endpoints());
    gdrive::set_credentials_override(credentials());
    gdrive::clear_cached_token();
    return true;
}

void FakeGoogle::uninstall() {
    gdrive::clear_cached_token();
    gdrive::set_endpoints(std::nullopt);
    gdrive::set_credentials_override(std::nullopt);
}

// The values are positional and must keep the order of the fields in Endpoints.
gdrive::Endpoints FakeGoogle::endpoints() const {
    const QString base = server_.base_url();
    return {base + "/o/oauth2/auth", base + "/token", base + "/revoke", base + "/drive/v3", base + "/picker.js"};
}

void FakeGoogle::set_consent(Consent c, const QString &error) {
    std::lock_guard l(mutex_);
    consent_ = c;
    deny_error_ = error;
}

// Stays in force until replaced, and nullopt brings the normal checks back. token() still checks
// the client id and secret first, and the refresh grant ignores it.
void FakeGoogle::set_exchange_override(std::optional<HttpResponse> r) {
    std::lock_guard l(mutex_);
    exchange_override_ = std::move(r);
}

// Only the number reported to the client changes. authorised() checks membership in tokens_, so a
// token keeps working here after its stated lifetime.
void FakeGoogle::set_expires_in(int seconds) {
    std::lock_guard l(mutex_);
    expires_in_ = seconds;
}

// Only the refresh branch of token() reads this flag, so access tokens already issued keep
// working.
void FakeGoogle::revoke_grant() {
    std::lock_guard l(mutex_);
    revoked_grant_ = true;
}

std::set<QString> FakeGoogle::issued_tokens() const {
    std::lock_guard l(mutex_);
    return tokens_;
}

void FakeGoogle::set_children(const QString &folder_id, std::vector<Entry> children) {
    std::lock_guard l(mutex_);
    children_[folder_id] = std::move(children);
}

// Each entry is the whole q text, recorded before it is parsed, so malformed queries are listed
// too. Calls answered with 401 are not.
std::vector<QString> FakeGoogle::listed_queries() const {
    std::lock_guard l(mutex_);
    return queries_;
}

// The declared length is used only with Media::Declared, where it may differ from the real size.
void FakeGoogle::set_media(const QString &file_id, QByteArray bytes, Media how, std::optional<qint64> declared) {
    std::lock_guard l(mutex_);
    media_[file_id] = {std::move(bytes), how, declared};
}

std::vector<QString> FakeGoogle::revoked() const {
    std::lock_guard l(mutex_);
    return revoked_;
}

HttpResponse FakeGoogle::auth(const HttpRequest &req) {
    const QString redirect = field(req.query, "redirect_uri");
    const QString state = field(req.query, "state");
    if (redirect.isEmpty() || field(req.query, "client_id") != credentials().client_id ||
        field(req.query, "code_challenge_method") != "S256")
        return HttpResponse::text(400, "bad authorisation request");
    QUrlQuery back;
    {
        std::lock_guard l(mutex_);
        // Each valid request replaces the challenge and the code, even when consent is denied, so
        // only the latest code can be exchanged.
        challenge_ = field(req.query, "code_challenge");
        code_ = QStringLiteral("4/fake-code-%1").arg(++codes_);
        switch (consent_) {
        case Consent::Grant: back.addQueryItem("code", code_); back.addQueryItem("state", state); break;
        // The code is genuine and only the state is wrong, so a client that skips the state
        // comparison would complete the exchange.
        case Consent::WrongState: back.addQueryItem("code", code_); back.addQueryItem("state", "forged"); break;
        case Consent::Deny: back.addQueryItem("error", deny_error_); back.addQueryItem("state", state); break;
        case Consent::Bare: back.addQueryItem("state", state); break;
        }
    }
    HttpResponse r = HttpResponse::text(302, "");
    // The question mark is added as is, so the redirect address must not have a query of its own.
    r.headers.append({"Location", (redirect + "?" + back.toString(QUrl::FullyEncoded)).toUtf8()});
    return r;
}

// Call with mutex_ held. Tokens are not removed from the set, so size plus one is a fresh number:
// 1 for the first, then 2.
QString FakeGoogle::mint() {
    const QString t = QStringLiteral("ya29.fake-access-%1").arg(tokens_.size() + 1);
    tokens_.insert(t);
    return t;
}

HttpResponse FakeGoogle::token(const HttpRequest &req) {
    const QUrlQuery f = form(req);
    std::lock_guard l(mutex_);
    if (field(f, "client_id") != credentials().client_id || field(f, "client_secret") != credentials().client_secret)
        return json_reply(401, {{"error", "invalid_client"}, {"error_description", "Unknown client."}});
    const QString grant = field(f, "grant_type");
    if (grant == "authorization_code") {
        if (exchange_override_) return *exchange_override_;
        // The verifier is hashed again and compared with the challenge kept by auth(), which ties
        // the exchange to the client that began the login.
        if (field(f, "code") != code_ || openrouter::pkce_challenge(field(f, "code_verifier")) != challenge_)
            return json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Bad code or verifier."}});
        code_.clear();  // a code is good once
        return json_reply(200, {{"access_token", mint().toStdString()},
                                {"refresh_token", refresh_token().toStdString()},
                                {"expires_in", expires_in_},
                                {"token_type", "Bearer"}});
    }
    if (grant == "refresh_token") {
        // Counted before the check, so refused refreshes show up in refresh_count() as well.
        ++refreshes_;
        if (revoked_grant_ || field(f, "refresh_token") != refresh_token())
            return json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
        // No new refresh token is sent, so the client has to keep the one it has.
        return json_reply(200, {{"access_token", mint().toStdString()}, {"expires_in", expires_in_}});
    }
    return json_reply(400, {{"error", "unsupported_grant_type"}});
}

// Call with mutex_ held. Forced failures are used up first, whatever the token: after
// fail_next_with_401(2) two calls fail and the third is judged by its token.
bool FakeGoogle::authorised(const HttpRequest &req) {
    if (unauthorized_.load() > 0) {
        --unauthorized_;
        return false;
    }
    const QByteArray auth = req.header("Authorization");
    return auth.startsWith("Bearer ") && tokens_.count(QString::fromUtf8(auth.mid(7)));
}

HttpResponse FakeGoogle::drive(const HttpRequest &req) {
    std::unique_lock l(mutex_);
    if (!authorised(req))
        return json_reply(401, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}});
    const QString path = req.path.mid(QStringLiteral("/drive/v3/").size());
    if (path == "about") {
        if (about_status_ != 200) return json_reply(about_status_, {{"error", {{"message", "about failed"}}}});
        return json_reply(200, {{"user", {{"emailAddress", email_.toStdString()}}}});
    }
    if (path == "files") {
        const QString q = field(req.query, "q");
        queries_.push_back(q);
        // "'<id>' in parents and trashed=false", the id with \\ and \' escapes.
        static const QRegularExpression re(R"(^'((?:[^'\\]|\\.)*)' in parents and trashed=false$)");
        const auto m = re.match(q);
        if (!m.hasMatch()) return json_reply(400, {{"error", {{"message", "Invalid query"}}}});
        QString id = m.captured(1);
        // Undoes the query escaping, so it\'s becomes it's and a doubled backslash becomes one.
        id.replace(QRegularExpression(R"(\\(.))"), "\\1");
        // An unknown folder gets an empty entry here and is listed as an empty folder, not as an
        // error.
        const auto &all = children_[id];
        // The page token is simply the next start index. Five children with pageSize 2 give starts
        // 0, 2 and 4, with tokens "2" and "4" and none on the last page.
        const int size = field(req.query, "pageSize").toInt();
        const int start = field(req.query, "pageToken").toInt();
        json files = json::array();
        for (int i = start; i < std::min<int>(int(all.size()), start + size); ++i) {
            const Entry &e = all[i];
            json item = {{"id", e.id.toStdString()}, {"name", e.name.toStdString()}, {"mimeType", e.mime.toStdString()},
                         {"modifiedTime", "2024-05-01T10:00:00.000Z"}};
            if (e.size > 0) item["size"] = std::to_string(e.size);  // Drive sends sizes as text
            // Either field is enough, so a test can serve a shortcut with half its details.
            if (!e.target_id.isEmpty() || !e.target_mime.isEmpty()) {
                item["shortcutDetails"] = json::object();
                if (!e.target_id.isEmpty()) item["shortcutDetails"]["targetId"] = e.target_id.toStdString();
                if (!e.target_mime.isEmpty()) item["shortcutDetails"]["targetMimeType"] = e.target_mime.toStdString();
            }
            files.push_back(item);
        }
        json body = {{"files", files}};
        if (start + size < int(all.size())) body["nextPageToken"] = std::to_string(start + size);
        return json_reply(200, body);
    }
    if (path.startsWith("files/") && field(req.query, "alt") == "media") {
        const auto it = media_.find(path.mid(6));
        if (it == media_.end()) return json_reply(404, {{"error", {{"message", "File not found."}}}});
        const MediaEntry &m = it->second;
        HttpResponse r;
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("audio/wav")));
        switch (m.how) {
        case Media::Declared:
            r.body = m.bytes;
            if (m.declared) r.content_length = *m.declared;
            break;
        // 2500 bytes go out as chunks of 1000, 1000 and 500.
        case Media::Undeclared:
            // Chunked: no length is declared.
            for (qsizetype at = 0; at < m.bytes.size(); at += 1000) r.chunks.push_back(m.bytes.mid(at, 1000));
            break;
        case Media::DropMidBody:
            // For 9 bytes, 4 are sent while 9 are announced, so the client sees the body end
            // early.
            r.body = m.bytes.left(m.bytes.size() / 2);
            r.content_length = m.bytes.size();
            break;
        }
        return r;
    }
    return json_reply(404, {{"error", {{"message", "Not found"}}}});
}

} // namespace qv::test
