/*
 * Plays the online account service for tests, over a loopback HTTP server: sign-in, token refresh,
 * credits, AI chat and speech, support uploads and a plugin catalog. The constructor registers the
 * routes and fills the catalog, and start() then opens the server. Tests script the outcome
 * through setters and queues, while the handlers read the same state, so access to it goes through
 * mutex_. Paid requests pass a token check and a balance check, are charged, and report the new
 * balance in a header. Scripted chat, speech and support answers are taken from their queues
 * first, in the order they were added.
 */
#include "fakes/fake_account_service.h"
#include "support/build_paths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QUrl>

namespace qv::test {

using nlohmann::json;

FakeAccountService::FakeAccountService() {
    // An explicit object, so that the pricing route answers {} rather than null until prices are
    // set.
    pricing_ = json::object();
    install_routes();
    install_catalog();
}

FakeAccountService::~FakeAccountService() {
    // A handler waiting in support() leaves its wait when the flag is cleared, so the hold is
    // lifted before the server is stopped.
    hold_events(false);
    server_.stop();
}

bool FakeAccountService::start() { return server_.start(0); }

// Joins header, payload and a fixed third part in unpadded base64url, the form JWTs use. The
// result can be decoded for its claims, but its third part is no real signature.
QString FakeAccountService::make_jwt(const json &payload) {
    const auto part = [](const QByteArray &b) {
        return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    return QString::fromLatin1(part(R"({"alg":"HS256","typ":"JWT"})") + '.' +
                               part(QByteArray::fromStdString(payload.dump())) + '.' + part("signature"));
}

// Creates an access token and registers it as valid. It locks mutex_ itself, so auth_start and
// auth_refresh call it after their own locked blocks have ended.
QString FakeAccountService::issue_access() {
    std::lock_guard l(mutex_);
    const int n = ++serial_;
    QString token;
    if (opaque_) {
        token = QStringLiteral("opaque-access-%1").arg(n);
    } else {
        const qint64 exp = QDateTime::currentSecsSinceEpoch() + 3600;
        // The serial number keeps two tokens issued within the same second different, as their
        // other claims would be equal.
        token = make_jwt({{"sub", "user-1"}, {"exp", exp}, {"n", n}});
    }
    valid_access_.insert(token);
    return token;
}

QString FakeAccountService::issue_refresh() {
    std::lock_guard l(mutex_);
    // The counter is shared with access tokens, so refresh numbers can skip: an access token
    // issued first takes 1 and the refresh token after it is refresh-2.
    const QString token = QStringLiteral("refresh-%1").arg(++serial_);
    valid_refresh_.insert(token);
    last_refresh_ = token;
    return token;
}

QString FakeAccountService::last_issued_refresh() const {
    std::lock_guard l(mutex_);
    return last_refresh_;
}

// Forgets the tokens on the server side without touching their exp claim. A client holding one
// sees a token that looks good for up to an hour, yet is answered with 401.
void FakeAccountService::expire_access_tokens() {
    std::lock_guard l(mutex_);
    valid_access_.clear();
}

void FakeAccountService::revoke_refresh_tokens() {
    std::lock_guard l(mutex_);
    valid_refresh_.clear();
}

// Validity means being in the issued set; the exp claim is not read here. A token built directly
// with make_jwt is therefore refused, however far ahead its expiry lies.
bool FakeAccountService::authorized(const HttpRequest &req) const {
    const QByteArray h = req.header("Authorization");
    if (!h.startsWith("Bearer ")) return false;
    std::lock_guard l(mutex_);
    return valid_access_.contains(QString::fromLatin1(h.mid(7)));
}

// The error text takes effect with the Error outcome alone; auth_start ignores it otherwise.
void FakeAccountService::set_sign_in_outcome(SignInOutcome o, const QString &error) {
    std::lock_guard l(mutex_);
    outcome_ = o;
    outcome_error_ = error;
}

void FakeAccountService::queue_chat_response(HttpResponse r) {
    std::lock_guard l(mutex_);
    chat_queue_.push_back(std::move(r));
}

std::vector<json> FakeAccountService::chat_bodies() const {
    std::vector<json> out;
    for (const auto &r : server_.requests_to("/ai/v1/chat/completions"))
        out.push_back(json::parse(r.body.toStdString(), nullptr, false));
    return out;
}

// Builds a streamed chat answer with one event per piece. The comment line at the start and the
// event without text near the end are there for the reader to skip, so the pieces joined together
// must equal the full reply.
HttpResponse FakeAccountService::sse(const std::vector<QString> &pieces) {
    HttpResponse r = HttpResponse::text(200, {}, "text/event-stream");
    r.chunks.push_back(": keep-alive comment\n\n");
    for (const QString &p : pieces) {
        const json ev = {{"choices", json::array({{{"delta", {{"content", p.toStdString()}}}}})}};
        r.chunks.push_back("data: " + QByteArray::fromStdString(ev.dump()) + "\n\n");
    }
    // An event without text and the end marker.
    r.chunks.push_back(R"(data: {"choices":[{"delta":{}}]})" "\n\n");
    r.chunks.push_back("data: [DONE]\n\n");
    return r;
}

// The answer for a request without streaming: the whole text sits under message, where the stream
// uses delta.
HttpResponse FakeAccountService::chat_json(const QString &content) {
    const json body = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content.toStdString()}}}}})}};
    return HttpResponse::json(200, QByteArray::fromStdString(body.dump()));
}

void FakeAccountService::install_routes() {
    server_.route("GET", "/auth/start", [this](const HttpRequest &r) { return auth_start(r); });
    server_.route("POST", "/auth/refresh", [this](const HttpRequest &r) { return auth_refresh(r); });
    server_.route("GET", "/credits", [this](const HttpRequest &r) {
        if (!authorized(r)) return HttpResponse::json(401, R"({"error":"unauthorized"})");
        return HttpResponse::json(200, QByteArray::fromStdString(json{{"balance", balance()}}.dump()));
    });
    server_.route("GET", "/account", [](const HttpRequest &) {
        return HttpResponse::text(200, "<html><body>Buy credits</body></html>", "text/html");
    });
    server_.route("GET", "/ai/v1/pricing", [this](const HttpRequest &) {
        std::lock_guard l(mutex_);
        return HttpResponse::json(200, QByteArray::fromStdString(pricing_.dump()));
    });
    server_.route("POST", "/ai/v1/chat/completions", [this](const HttpRequest &r) { return chat(r); });
    server_.route("POST", "/ai/v1/speech-to-text", [this](const HttpRequest &r) { return speech_to_text(r); });
    server_.route_prefix("POST", "/ai/v1/text-to-speech/", [this](const HttpRequest &r) { return text_to_speech(r); });
    for (const char *route : {"diagnostics", "crash", "events"}) {
        // Copied into a string that the handler captures by value, since the handler runs long
        // after this loop has ended.
        const QString name = QString::fromLatin1(route);
        server_.route("POST", "/support/v1/" + name, [this, name](const HttpRequest &) { return support(name); });
    }
    server_.route("GET", "/plugins/index.json", [this](const HttpRequest &) {
        std::lock_guard l(mutex_);
        // Raw bytes, once set, replace the document. The test is for null and not for empty, so an
        // empty catalog body can be served as well.
        return HttpResponse::json(200, catalog_raw_.isNull() ? QByteArray::fromStdString(catalog_.dump()) : catalog_raw_);
    });
    server_.route_prefix("GET", "/plugins/", [this](const HttpRequest &r) {
        std::lock_guard l(mutex_);
        // Keys are relative to /plugins/, so a request for /plugins/files/qvtest_good.so looks up
        // files/qvtest_good.so.
        const auto it = files_.find(r.path.mid(QStringLiteral("/plugins/").size()));
        if (it == files_.end()) return HttpResponse::text(404, "not found");
        return HttpResponse::text(200, it->second, "application/octet-stream");
    });
}

void FakeAccountService::queue_support_response(const QString &route, HttpResponse r) {
    std::lock_guard l(mutex_);
    support_queue_[route].push_back(std::move(r));
}

// Notifies on both changes, but a waiting handler goes on only when it finds the flag cleared.
void FakeAccountService::hold_events(bool hold) {
    std::lock_guard l(mutex_);
    hold_events_ = hold;
    events_cv_.notify_all();
}

HttpResponse FakeAccountService::support(const QString &route) {
    std::unique_lock l(mutex_);
    if (route == "events" && hold_events_) {
        ++events_waiting_;
        // Waiting releases mutex_, so other requests and the test itself can go on. The queue is
        // read after the wait, which means an answer queued during the hold is still used.
        events_cv_.wait(l, [this] { return !hold_events_; });
        --events_waiting_;
    }
    auto &queue = support_queue_[route];
    if (!queue.empty()) {
        HttpResponse r = queue.front();
        queue.pop_front();
        return r;
    }
    // The report number is padded to four digits, QV-0001 for a first report. It advances for
    // these default answers alone, as a queued answer has already returned above.
    if (route == "diagnostics")
        return HttpResponse::json(200, QByteArray::fromStdString(json{{"id", QStringLiteral("QV-%1").arg(++report_serial_, 4, 10, QLatin1Char('0')).toStdString()}}.dump()));
    return HttpResponse::json(200, R"({"ok":true})");
}

QString FakeAccountService::sha256_hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString FakeAccountService::built_test_plugin(const QString &name) {
    return qv::test::binary_path("/test_plugins/out/qvtest_%1.so").arg(name);
}

// A file that cannot be opened gives empty bytes, not an error.
QByteArray FakeAccountService::read_file(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

json FakeAccountService::device_profile(const QString &id, const QString &name, bool with_controls) {
    // Starts as an array so that a profile without controls carries [] and not null.
    json controls = json::array();
    if (with_controls)
        controls.push_back({{"id", "scene_1"}, {"label", "Scene 1"}, {"kind", "pc"}, {"channel", 1}, {"cc", 0}});
    return {{"id", id.toStdString()}, {"name", name.toStdString()}, {"manufacturer", "Acme"}, {"controls", controls}};
}

void FakeAccountService::set_catalog(const json &doc) {
    std::lock_guard l(mutex_);
    catalog_ = doc;
    // Nulls the raw bytes, which would otherwise go on hiding the new document.
    catalog_raw_ = QByteArray();
}

void FakeAccountService::set_catalog_bytes(const QByteArray &raw) {
    std::lock_guard l(mutex_);
    // Null means that no raw catalog is set, so a null argument is turned into an empty, non-null
    // one to take effect.
    catalog_raw_ = raw.isNull() ? QByteArray("") : raw;
}

void FakeAccountService::put_file(const QString &rel, const QByteArray &bytes) {
    std::lock_guard l(mutex_);
    files_[rel] = bytes;
}

// Fills the default catalog with one complete plugin entry and several that deviate from it, then
// two devices. The files are stored first and hashed from the same bytes. No lock is held here,
// because put_file and set_catalog each take it.
void FakeAccountService::install_catalog() {
    const QByteArray good = read_file(built_test_plugin("good"));
    const QByteArray feature = read_file(built_test_plugin("feature"));
    const QByteArray noreg = read_file(built_test_plugin("noreg"));
    const QByteArray api2 = read_file(built_test_plugin("api2"));
    put_file("files/qvtest_good.so", good);
    put_file("files/qvtest_feature.so", feature);
    put_file("files/qvtest_noreg.so", noreg);
    put_file("files/qvtest_api2.so", api2);
    const QByteArray mixer = QByteArray::fromStdString(device_profile("acme-mixer", "Acme Mixer").dump(2));
    const QByteArray pedal = QByteArray::fromStdString(device_profile("acme-pedal", "Acme Pedal").dump(2));
    put_file("devices/acme-mixer.json", mixer);
    put_file("devices/acme-pedal.json", pedal);
    const auto h = [](const QByteArray &b) { return sha256_hex(b).toStdString(); };
    json plugins = json::array();
    plugins.push_back({{"id", "good"},
                       {"name", "Good Plugin"},
                       {"version", "1.2.3"},
                       {"description", "Fills every extension point"},
                       {"author", "Test Author"},
                       {"legal_notice", "Provided by an independent developer. Not affiliated with Quivolt."},
                       {"category", "device"},
                       {"file", "files/qvtest_good.so"},
                       {"sha256", h(good)}});
    plugins.push_back({{"id", "feature"}, {"name", "Lighting"}, {"version", "0.4.0"},
                       {"file", "files/qvtest_feature.so"}, {"sha256", std::string(64, '0')}});
    // Leaves out version and sha256, so a reader of the catalog meets an entry without them.
    plugins.push_back({{"id", "noreg"}, {"name", "No Register"}, {"file", "files/qvtest_noreg.so"}});
    // Points to the file of the good entry with its correct hash, so the bytes check out while the
    // listed id is a different one.
    plugins.push_back({{"id", "impostor"}, {"name", "Impostor"}, {"file", "files/qvtest_good.so"}, {"sha256", h(good)}});
    plugins.push_back({{"id", "future"}, {"name", "Future"}, {"api_version", "2.0"},
                       {"file", "files/qvtest_api2.so"}, {"sha256", h(api2)}});
    json devices = json::array();
    devices.push_back({{"id", "acme-mixer"}, {"name", "Acme Mixer"}, {"manufacturer", "Acme"},
                       {"file", "devices/acme-mixer.json"}, {"sha256", h(mixer)},
                       {"requires_plugin", "good"}, {"notes", "Scenes and snapshots"}});
    // requires_plugin is an explicit null here, where the mixer names the good plugin.
    devices.push_back({{"id", "acme-pedal"}, {"name", "Acme Pedal"}, {"manufacturer", "Acme"},
                       {"file", "devices/acme-pedal.json"}, {"sha256", h(pedal)}, {"requires_plugin", nullptr}});
    set_catalog({{"schema", 1}, {"updated_at", "2026-06-01T00:00:00Z"}, {"plugins", plugins}, {"devices", devices}});
}

std::vector<HttpRequest> FakeAccountService::tts_requests() const {
    std::vector<HttpRequest> out;
    for (const HttpRequest &r : server_.requests())
        if (r.path.startsWith("/ai/v1/text-to-speech/")) out.push_back(r);
    return out;
}

// A queued answer goes out before the token and balance checks and costs nothing. Otherwise the
// order is 401 for an unknown token, 402 for too small a balance, then the charge.
HttpResponse FakeAccountService::text_to_speech(const HttpRequest &req) {
    {
        // The block ends the lock before authorized() is called, which takes mutex_ itself.
        std::lock_guard l(mutex_);
        if (!tts_queue_.empty()) {
            HttpResponse r = tts_queue_.front();
            tts_queue_.pop_front();
            return r;
        }
    }
    if (!authorized(req)) return HttpResponse::json(401, R"({"error":"invalid token"})");
    std::lock_guard l(mutex_);
    // A balance equal to the cost is enough and drops to zero; a refused request leaves it
    // unchanged.
    if (balance_ < tts_cost_) return HttpResponse::json(402, R"({"error":"insufficient credits"})");
    balance_ -= tts_cost_;
    HttpResponse r;
    r.status = 200;
    r.body = tts_audio_;
    r.headers.append({QByteArray("Content-Type"), QByteArray("audio/mpeg")});
    r.headers.append({"X-Credits-Balance", QByteArray::number(balance_)});
    return r;
}

// Works like text_to_speech without a queue: the text returned is whatever stt_answer_ holds, and
// the uploaded audio is not examined.
HttpResponse FakeAccountService::speech_to_text(const HttpRequest &req) {
    if (!authorized(req)) return HttpResponse::json(401, R"({"detail":"invalid token"})");
    std::lock_guard l(mutex_);
    if (balance_ < stt_cost_) return HttpResponse::json(402, R"({"detail":"insufficient credits"})");
    balance_ -= stt_cost_;
    HttpResponse r = HttpResponse::json(200, QByteArray::fromStdString(stt_answer_.dump()));
    r.headers.append({"X-Credits-Balance", QByteArray::number(balance_)});
    return r;
}

// Ends the browser part of a sign-in with a redirect to the port the client named on the loopback
// address. The client's state value is sent back so that it can match the callback to its own
// request.
HttpResponse FakeAccountService::auth_start(const HttpRequest &req) {
    const QString port = req.query.queryItemValue("port");
    const QString state = req.query.queryItemValue("state");
    SignInOutcome outcome;
    QString error;
    {
        // Copies the script under the lock and lets go, because issue_access and issue_refresh
        // lock again below.
        std::lock_guard l(mutex_);
        outcome = outcome_;
        error = outcome_error_;
    }
    QUrlQuery q;
    if (outcome == SignInOutcome::Error) {
        // Encoded beforehand, since a percent sign followed by two hex digits in the text would
        // otherwise be read as an escape.
        q.addQueryItem("error", QString::fromLatin1(QUrl::toPercentEncoding(error)));
    } else {
        q.addQueryItem("access", issue_access());
        // Any outcome other than Tokens and Error leaves the refresh token out, giving a sign-in
        // with an access token alone.
        if (outcome == SignInOutcome::Tokens) q.addQueryItem("refresh", issue_refresh());
    }
    if (!state.isEmpty()) q.addQueryItem("state", state);
    HttpResponse r = HttpResponse::text(302, {});
    r.headers.append({"Location", ("http://127.0.0.1:" + port + "/callback?" + q.toString(QUrl::FullyEncoded)).toUtf8()});
    return r;
}

// Trades a refresh token for a new access token. The refresh token is not used up: it keeps
// working until revoke_refresh_tokens clears the set.
HttpResponse FakeAccountService::auth_refresh(const HttpRequest &req) {
    int forced;
    {
        std::lock_guard l(mutex_);
        forced = refresh_status_;
    }
    // A nonzero forced status wins over the token check, so a failure can be played even for a
    // valid token.
    if (forced) return HttpResponse::json(forced, R"({"error":"scripted"})");
    const json body = json::parse(req.body.toStdString(), nullptr, false);
    // Each step is checked in turn, so broken JSON, a missing field or one that is not text yields
    // an empty token and not an exception.
    const QString refresh = body.is_object() && body.contains("refresh") && body["refresh"].is_string()
                                ? QString::fromStdString(body["refresh"].get<std::string>())
                                : QString();
    {
        std::lock_guard l(mutex_);
        if (!valid_refresh_.contains(refresh)) return HttpResponse::json(401, R"({"error":"invalid refresh"})");
    }
    return HttpResponse::json(200, QByteArray::fromStdString(json{{"access", issue_access().toStdString()}}.dump()));
}

HttpResponse FakeAccountService::chat(const HttpRequest &req) {
    {
        // Scripted answers win over the service's own checks.
        std::lock_guard l(mutex_);
        if (!chat_queue_.empty()) {
            HttpResponse r = chat_queue_.front();
            chat_queue_.pop_front();
            return r;
        }
    }
    if (!authorized(req)) return HttpResponse::json(401, R"({"error":{"message":"invalid token"}})");
    std::lock_guard l(mutex_);
    if (balance_ < chat_cost_) return HttpResponse::json(402, R"({"error":{"message":"insufficient credits"}})");
    const json body = json::parse(req.body.toStdString(), nullptr, false);
    HttpResponse r;
    // Checked to be an object first, because value() throws on other JSON types, among them the
    // discarded value left by a failed parse.
    if (body.is_object() && body.value("stream", false)) {
        std::vector<QString> pieces;
        // Each word after the first keeps its leading space, so joining the pieces restores the
        // reply: one two three is sent as one, then two and three with a space in front.
        for (const QString &w : chat_reply_.split(' ')) pieces.push_back(pieces.empty() ? w : " " + w);
        r = sse(pieces);
    } else {
        r = chat_json(chat_reply_);
    }
    // Charged before the header is written, so the client is told the balance after this request.
    balance_ -= chat_cost_;
    r.headers.append({"X-Credits-Balance", QByteArray::number(balance_)});
    return r;
}

} // namespace qv::test
