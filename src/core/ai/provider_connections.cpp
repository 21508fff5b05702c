/*
 * Obtains a key for one service and checks a key for another. For OpenRouter it runs a PKCE
 * sign-in: the hash of a random verifier goes into the browser address, a loopback server catches
 * the redirect with a code, and code and verifier together are exchanged for an API key. The
 * server's thread and the flow share one small state object under a mutex. For ElevenLabs it
 * requests the subscription route with the key and judges the key by the answer. Both paths ask
 * credentials_allowed about the address before a secret is sent.
 */
#include "core/ai/provider_connections.h"

#include "core/ai/model_catalogue.h"
#include "core/net/http_client.h"
#include "core/net/loopback_callback.h"
#include "core/ossicsync/stt_engine.h"
#include "core/util/json.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QUrl>
#include <mutex>

Q_LOGGING_CATEGORY(lcOpenRouterAuth, "openrouter_auth")
Q_LOGGING_CATEGORY(lcElevenLabsAuth, "elevenlabs_auth")

namespace qv {

namespace openrouter {

namespace {

// The URL-safe alphabet without padding, as PKCE requires: 32 bytes give 43 characters.
QByteArray base64url(const QByteArray &bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString site_root(const QString &site) {
    QString root = site.isEmpty() ? QString::fromLatin1(OPENROUTER_SITE) : site;
    while (root.endsWith(QLatin1Char('/'))) root.chop(1);
    return root;
}

QString form_encode(const QList<std::pair<QString, QString>> &items) {
    QStringList parts;
    for (const auto &[k, v] : items)
        parts << QString::fromLatin1(QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v));
    return parts.join(QLatin1Char('&'));
}

// Written by the callback server's thread before its answer ends the wait;
// read by the flow after.
struct RedirectState {
    std::mutex mutex;
    bool consumed = false;
    std::optional<QString> code, error;
};

// Runs on the server's thread. The flag in the returned answer tells the server whether the wait
// is over; it is true only for the first redirect that carries a code.
LoopbackAnswer handle_redirect(RedirectState &st, const LoopbackRequest &req) {
    // Browsers also ask for icons and the like: only the redirect counts.
    if (req.method != "GET" || req.path != QLatin1String(CALLBACK_PATH)) return {not_found_answer(), false};
    std::lock_guard lock(st.mutex);
    // A repeated redirect, such as a page reload, gets the not-found answer and can't replace the
    // code already taken.
    if (st.consumed) return {not_found_answer(), false};
    const QString code = req.query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    // The provider's page carries no state, so only a code ends the wait: any
    // other request to the port is answered and ignored (the user can still
    // cancel), and a wrong code fails at the exchange, which needs this
    // attempt's verifier.
    if (code.isEmpty()) {
        qCWarning(lcOpenRouterAuth, "Ignoring a connect callback without a code");
        return {landing_answer(400, QStringLiteral("Authorisation failed"),
                               QStringLiteral("Quivolt didn't get access to OpenRouter. You can try connecting again "
                                              "from Settings."),
                               false),
                false};
    }
    st.consumed = true;
    st.code = code;
    return {landing_answer(200, QStringLiteral("Connected to OpenRouter"),
                           QStringLiteral("Quivolt can now use your OpenRouter models."), true,
                           QStringLiteral("Connected")),
            true};
}

void report(const StatusCallback &cb, const QString &text) {
    qCInfo(lcOpenRouterAuth, "%s", qUtf8Printable(text));
    if (!cb) return;
    // A status callback that throws must not break off the sign-in, so its exception is dropped;
    // the text has already been logged.
    try {
        cb(text);
    } catch (...) {
    }
}

QString port_list(const std::vector<quint16> &ports) {
    QStringList out;
    for (quint16 p : ports) out << QString::number(p);
    return QStringLiteral("(%1)").arg(out.join(QStringLiteral(", ")));
}

} // namespace

Pkce generate_pkce() {
    QByteArray bytes(32, Qt::Uninitialized);
    // Fills the buffer from the system's random source in 32-bit words: 32 bytes are 8 words. A
    // length that isn't a multiple of 4 would leave its last bytes uninitialised.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    Pkce p;
    p.verifier = QString::fromLatin1(base64url(bytes));
    p.challenge = pkce_challenge(p.verifier);
    return p;
}

QString pkce_challenge(const QString &verifier) {
    // Hashes the encoded verifier text, not the 32 random bytes behind it, because the provider
    // recomputes the hash from the text it receives at the exchange.
    return QString::fromLatin1(base64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)));
}

QString build_authorization_url(const QString &callback_url, const QString &code_challenge, const QString &site) {
    return site_root(site) + QStringLiteral("/auth?") +
           form_encode({{QStringLiteral("callback_url"), callback_url},
                        {QStringLiteral("code_challenge"), code_challenge},
                        {QStringLiteral("code_challenge_method"), QString::fromLatin1(CHALLENGE_METHOD)}});
}

Result<QString> exchange_code_for_key(const QString &code, const QString &code_verifier, int timeout_s,
                                      const QString &site) {
    const QString url = site_root(site) + QStringLiteral("/api/v1/auth/keys");
    // Checked before the request is built, since code and verifier together are enough to obtain a
    // key.
    if (!credentials_allowed(url))
        return fail(QStringLiteral("Refusing to exchange the authorization code with %1 without https.")
                        .arg(QUrl(url).host()));
    ojson body = ojson::object();
    body["code"] = code.toStdString();
    body["code_verifier"] = code_verifier.toStdString();
    body["code_challenge_method"] = CHALLENGE_METHOD;
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.headers = {{"Content-Type", "application/json"}};
    call.body = dump_json_bytes(body, -1);
    call.carries_credentials = true;
    // At least one second: a timeout of 0 or less becomes 1000 ms.
    call.timeout_ms = std::max(1, timeout_s) * 1000;
    const HttpResult r = http_client()->send(call);
    if (!r) return fail(QStringLiteral("Network error exchanging code: %1").arg(r.error()));

    QString parse_error;
    // Parsed before the status is checked, because an error answer may carry its reason as JSON
    // too. A parse failure matters only for status 200.
    const auto doc = parse_json(r->body, &parse_error);
    if (r->status != 200) {
        // The raw body is the fallback text. It stays when the body isn't JSON, when "error" is
        // missing or null, or when it is an object without a "message"; a plain value is used as
        // text and an array is dumped.
        QString detail = QString::fromUtf8(r->body);
        if (doc && doc->is_object() && doc->contains("error")) {
            const ojson &error = (*doc)["error"];
            if (error.is_object()) {
                if (const auto message = json_opt_str(error, "message")) detail = *message;
            } else if (!error.is_null()) {
                detail = error.is_primitive() ? to_qstring(error) : QString::fromStdString(error.dump());
            }
        }
        return fail(QStringLiteral("OpenRouter key exchange failed (%1): %2").arg(r->status).arg(detail));
    }
    if (!doc) return fail(QStringLiteral("Could not parse key-exchange response: %1").arg(parse_error));
    const QString key = json_str(*doc, "key");
    if (key.isEmpty()) return fail(QStringLiteral("OpenRouter response did not contain an API key."));
    qCInfo(lcOpenRouterAuth, "OpenRouter API key acquired");
    return key;
}

Result<QString> run_pkce_flow(const BrowserOpener &open_browser, const StatusCallback &status_cb,
                              const std::atomic_bool *cancel, std::chrono::milliseconds timeout,
                              const PkceOptions &options) {
    const Pkce pkce = generate_pkce();

    // Declared before the server, whose handler refers to it. Destruction runs in reverse order,
    // so the server is stopped before the state goes away, on early returns as well.
    RedirectState state;
    LoopbackCallbackServer server([&state](const LoopbackRequest &req) { return handle_redirect(state, req); },
                                  QStringLiteral("OpenRouterCallback"));  // stopped on every way out
    QString last_error = QStringLiteral("no port to try");
    const quint16 port = server.start(options.ports, &last_error);
    if (port == 0)
        return fail(QStringLiteral("Could not start the local callback server on any of the ports %1. "
                                   "Close whatever is using them and try again. (last error: %2)")
                        .arg(port_list(options.ports), last_error));

    // Built only now because it needs the port the server actually got from the list.
    const QString callback_url = QStringLiteral("http://localhost:%1%2").arg(port).arg(QLatin1String(CALLBACK_PATH));
    report(status_cb, QStringLiteral("Opening your browser to sign in to OpenRouter…"));
    bool opened = false;
    try {
        // An empty opener and one that throws both count as a browser that didn't open. The server
        // is already listening here, so a quick redirect isn't lost.
        opened = open_browser && open_browser(build_authorization_url(callback_url, pkce.challenge, options.site));
    } catch (...) {
        opened = false;
    }
    if (!opened) {
        // The system opener gives up when the flow is cancelled meanwhile.
        if (cancel && cancel->load()) return fail(QStringLiteral("Authorization cancelled."));
        return fail(QStringLiteral("Could not open a web browser for authorization."));
    }

    report(status_cb, QStringLiteral("Waiting for browser authorization…"));
    // At least 1 ms, or `waited` would not grow and the timeout would never be reached.
    const auto step = std::max(std::chrono::milliseconds(1), options.step);
    std::chrono::milliseconds waited{0};
    while (!server.wait_done(step)) {
        // Time is counted in steps, not read from a clock: with a step of 200 ms and a timeout of
        // 1000 ms, the fifth wait without a result ends the flow. Cancelling is noticed after at
        // most about one step and wins over the timeout.
        waited += step;
        if (cancel && cancel->load()) return fail(QStringLiteral("Authorization cancelled."));
        if (waited >= timeout) return fail(QStringLiteral("Timed out waiting for browser authorization."));
    }
    server.stop();

    std::optional<QString> code, error;
    {
        std::lock_guard lock(state.mutex);
        code = state.code;
        error = state.error;
    }
    if (error) return fail(*error);
    if (!code) return fail(QStringLiteral("No authorization code was returned."));

    report(status_cb, QStringLiteral("Exchanging authorization code for an API key…"));
    // Uses the verifier made at the start of this call; the provider accepts the code only with
    // the verifier that matches the challenge sent.
    return exchange_code_for_key(*code, pkce.verifier, EXCHANGE_TIMEOUT_S, options.site);
}

} // namespace openrouter

namespace elevenlabs {

namespace {

struct Detail {
    QString status;   // lower case
    QString message;
};

// Takes the reason out of an error body. Text that isn't JSON becomes the message as it is; JSON
// without a "detail" gives two empty strings, which the callers replace with their own wording. A
// "detail" that is neither an object nor a plain value, such as a list, is dumped as JSON.
Detail error_detail(const QByteArray &body) {
    const auto doc = parse_json(body);
    if (!doc) return {{}, QString::fromUtf8(body)};
    const ojson *detail = nullptr;
    if (doc->is_object())
        if (const auto it = doc->find("detail"); it != doc->end()) detail = &*it;
    if (!detail || detail->is_null()) return {};
    if (detail->is_object()) return {json_str(*detail, "status").toLower(), json_str(*detail, "message")};
    return {{}, detail->is_string() || detail->is_number() || detail->is_boolean()
                    ? to_qstring(*detail)
                    : QString::fromStdString(detail->dump())};
}

} // namespace

Result<KeyCheck> validate_api_key(const QString &api_key, int timeout_s, const QString &api_root) {
    // Blanks around a pasted key are removed, and a key of blanks only fails here without a
    // request.
    const QString key = api_key.trimmed();
    if (key.isEmpty()) return fail(QStringLiteral("No API key provided."));
    QString root = api_root.isEmpty() ? QString::fromLatin1(ELEVENLABS_API_ROOT) : api_root;
    while (root.endsWith(QLatin1Char('/'))) root.chop(1);
    const QString url = root + QLatin1String(SUBSCRIPTION_ROUTE);
    // A key never travels in the clear; plain http only to this machine.
    if (!credentials_allowed(url))
        return fail(QStringLiteral("Refusing to send the API key to %1 without https.").arg(QUrl(url).host()));

    HttpCall call;
    call.url = url;
    call.headers = {{"xi-api-key", key.toUtf8()}};
    call.carries_credentials = true;
    call.timeout_ms = std::max(1, timeout_s) * 1000;
    const HttpResult r = http_client()->send(call);
    if (!r) return fail(QStringLiteral("Network error contacting ElevenLabs: %1").arg(r.error()));

    if (r->status == 401 || r->status == 403) {
        const Detail d = error_detail(r->body);
        // The service knows the key but doesn't let it read the subscription. That counts as
        // success with `scoped` set and without tier or character counts. Any other 401 or 403 is
        // a rejected key.
        if (d.status == QLatin1String("missing_permissions") ||
            d.message.contains(QLatin1String("missing the permission"), Qt::CaseInsensitive)) {
            qCInfo(lcElevenLabsAuth, "ElevenLabs key accepted with a limited scope");
            KeyCheck scoped;
            scoped.scoped = true;
            return scoped;
        }
        return fail(d.message.isEmpty() ? QStringLiteral("Invalid API key - ElevenLabs rejected it.") : d.message);
    }
    if (r->status != 200) {
        const Detail d = error_detail(r->body);
        // Without a usable detail the raw body is shown, so the reason isn't lost.
        return fail(QStringLiteral("ElevenLabs error (%1): %2")
                        .arg(r->status)
                        .arg(d.message.isEmpty() ? QString::fromUtf8(r->body) : d.message));
    }
    QString parse_error;
    const auto doc = parse_json(r->body, &parse_error);
    if (!doc) return fail(QStringLiteral("Could not parse ElevenLabs response: %1").arg(parse_error));
    KeyCheck check;
    // The tier always gets a value here, "unknown" if need be, which the log line below relies on
    // when it dereferences it. The two counts may stay absent.
    check.tier = json_str(*doc, "tier", QStringLiteral("unknown"));
    check.character_count = json_opt_int(*doc, "character_count");
    check.character_limit = json_opt_int(*doc, "character_limit");
    qCInfo(lcElevenLabsAuth, "ElevenLabs key valid (tier %s)", qUtf8Printable(*check.tier));
    return check;
}

} // namespace elevenlabs

} // namespace qv
