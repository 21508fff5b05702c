/*
 * Signs in to Google Drive through the user's browser, keeps the resulting access alive, and
 * picks, lists and downloads files with it. Sign-in and picking share one shape: start a loopback
 * server, open a browser page, wait in short steps, then read what the server's handler left in a
 * locked state struct. Sign-in stores a refresh token as a secret; Drive calls turn it into
 * short-lived access tokens through a cache under its own lock. Picking and Drive calls therefore
 * work only after a sign-in has succeeded. Failures come back as result values carrying text for
 * the user.
 */
#include "core/acquisition/gdrive.h"

#include "core/acquisition/direct_download_source.h"

#include "core/ai/provider_connections.h"
#include "core/app/brand.h"
#include "core/app/landing_page.h"
#include "core/app/secrets.h"
#include "core/net/http_client.h"
#include "core/net/loopback_callback.h"
#include "core/util/atomic_file.h"
#include "core/util/json.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <mutex>

Q_LOGGING_CATEGORY(lcGDrive, "gdrive")

// Filled in by the build (gdrive_credentials.cpp); empty when not configured.
namespace qv::gdrive::built_in {
// Namespace-scope constants have internal linkage by default, so extern is what lets these names
// refer to definitions in another source file.
extern const char *const CLIENT_ID;
extern const char *const CLIENT_SECRET;
extern const char *const PICKER_API_KEY;
extern const char *const PICKER_APP_ID;
} // namespace qv::gdrive::built_in

namespace qv::gdrive {

namespace {

constexpr int TOKEN_TIMEOUT_MS = 30'000;
constexpr int REVOKE_TIMEOUT_MS = 10'000;
constexpr int API_TIMEOUT_MS = 60'000;
constexpr int MEDIA_TIMEOUT_MS = 120'000;

// Guards the two overrides below. While an override is unset, endpoints() falls back to Google's
// addresses and credentials() to the built-in values.
std::mutex g_config_mutex;
std::optional<Endpoints> g_endpoints;
std::optional<BuildCredentials> g_credentials;

// Held across a refresh, so a burst of callers causes one token call.
std::mutex _token_lock;
// Both cache fields belong to _token_lock. An empty token means nothing is cached, whatever the
// expiry says.
QString g_access_token;
// Wall-clock seconds since the epoch, on the same scale as now_seconds(), so a change of the
// system clock shifts when the token counts as stale.
double g_expiry = 0.0;

double now_seconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Draws from the system's random source and encodes without padding, so the result fits into a URL
// path or query as it is. With 24 bytes, as both flows use, the text is 32 characters long; 16
// bytes would give 22.
QString random_urlsafe(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw) c = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Builds the text for form bodies and for the authorization URL's query. Names and values are
// percent-encoded separately before joining, so a separator inside a value cannot split it: the
// pair a and "b c&d" becomes a=b%20c%26d.
QString form_encode(const QList<std::pair<QString, QString>> &items) {
    QStringList parts;
    for (const auto &[k, v] : items)
        parts << QString::fromLatin1(QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v));
    return parts.join(QLatin1Char('&'));
}

QString port_list(const std::vector<quint16> &ports) {
    QStringList out;
    for (quint16 p : ports) out << QString::number(p);
    return QStringLiteral("(%1)").arg(out.join(QStringLiteral(", ")));
}

// Logs a status text (never a token: the texts are fixed) and hands it on;
// a failing callback does not stop the flow.
void report(const StatusCallback &cb, const char *prefix, const QString &text) {
    qCInfo(lcGDrive, "%s%s", prefix, qUtf8Printable(text));
    if (!cb) return;
    try {
        cb(text);
    } catch (...) {
    }
}

// Gives one answer for three kinds of failure: no opener supplied, an opener that reports false,
// and one that throws. The flows then need a single check and can leave through their normal error
// path.
bool open(const BrowserOpener &open_browser, const QString &url) {
    try {
        return open_browser && open_browser(url);
    } catch (...) {
        return false;
    }
}

QString host_of(const QString &url) { return QUrl(url).host(); }

// Google's credentials and tokens never travel in the clear.
Status check_secure(const QString &url) {
    if (credentials_allowed(url)) return {};
    return GDriveError(QStringLiteral("Refusing to send Google credentials to %1 without https.").arg(host_of(url)));
}

// The address is checked before the call is built, because the form holds a client secret or a
// token. Success here means only that a reply arrived: the HTTP status is left to the caller, so a
// 400 from the token endpoint is still a successful result.
Result<HttpReply> post_form(const QString &url, const QString &form, int timeout_ms) {
    if (const Status s = check_secure(url); !s) return s.failure();
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    call.body = form.toUtf8();
    call.carries_credentials = true;
    call.timeout_ms = timeout_ms;
    return http_client()->send(call);
}

// The caller must hold _token_lock. A missing, zero or negative lifetime counts as one hour: a
// reply with expires_in 0 received at second 1000 gives an expiry of 4600.
void cache_token(const QString &token, const ojson &reply) {
    const double expires_in = json_double(reply, "expires_in", 3600.0);
    g_access_token = token;
    g_expiry = now_seconds() + (expires_in > 0 ? expires_in : 3600.0);
}

// Written by a loopback server's thread before its answer wakes the flow;
// read by the flow after.
struct CallbackState {
    // Guards the fields below while the server runs. expected_state is set before the server
    // starts and does not change afterwards, and at most one of code and error gets a value.
    std::mutex mutex;
    bool consumed = false;
    QString expected_state;
    std::optional<QString> code, error;
};

// Turns one browser request into a reply page plus a flag that is true only when this request
// settles the sign-in. The state is compared before anything is marked as consumed, so a stray
// request does not use up the single chance of the real redirect.
LoopbackAnswer handle_callback(CallbackState &st, const LoopbackRequest &req) {
    // Browsers also ask for icons and the like: only the redirect counts, so
    // nothing else can take the place of the code.
    if (req.method != "GET" || req.path != QLatin1String("/callback")) return {not_found_answer(), false};
    std::lock_guard lock(st.mutex);
    if (st.consumed) return {not_found_answer(), false};
    // Full decoding matters because the code is percent-encoded again when it is posted to the
    // token endpoint. A leftover %2F would go out as %252F, and the exchange would see a different
    // code.
    const QString code = req.query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const QString state = req.query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const QString error = req.query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    // Only Google's answer carries this attempt's state: any other request to
    // the port (a stray page, a wrong state, nothing to say) is answered and
    // ignored, and the flow goes on waiting.
    if (state != st.expected_state || (code.isEmpty() && error.isEmpty())) {
        qCWarning(lcGDrive, "Ignoring a sign-in callback that does not match this attempt");
        return {landing_answer(400, QStringLiteral("Not this sign-in"),
                               QStringLiteral("This page does not belong to the sign-in Quivolt is waiting for."),
                               false),
                false};
    }
    // From here on later requests get a not-found answer, so reloading the redirect page cannot
    // replace the result. A request carrying both a code and an error counts as a success, since
    // the code is looked at first.
    st.consumed = true;
    if (!code.isEmpty()) {
        st.code = code;
        return {landing_answer(200, QStringLiteral("Connected to Google Drive"),
                               QStringLiteral("Quivolt can now open the Drive files you pick. It can't see anything "
                                              "else in your Drive."),
                               true, QStringLiteral("Connected")),
                true};
    }
    st.error = error;
    return {landing_answer(400, QStringLiteral("Authorisation failed"),
                           QStringLiteral("Quivolt didn't get access to Google Drive. You can try connecting again "
                                          "from the app."),
                           false),
            true};
}

// Shared by run_picker and the server's handler under the mutex. The first four values are filled
// in once the port is known and then stay fixed; done, cancelled and docs are set by the first
// accepted POST.
struct PickerState {
    std::mutex mutex;
    QString host;       // "127.0.0.1:{port}", the only Host served
    QString origin;     // "http://127.0.0.1:{port}"
    QString base_path;  // "/{secret}"
    QByteArray page;
    bool done = false;
    bool cancelled = false;
    std::vector<ojson> docs;
};

// Serves the picker page on GET and takes its outcome on POST. The checks run from general to
// specific: host, secret path, method, action, then origin. Only the POST that first sets done
// returns true, which ends the wait in run_picker.
LoopbackAnswer handle_picker(PickerState &st, const LoopbackRequest &req) {
    static const QByteArray NOT_FOUND = "Not found";
    static const QByteArray TEXT = "text/plain; charset=utf-8";
    std::lock_guard lock(st.mutex);
    // Another name for this address (a rebinding attack) is not this page.
    if (QString::fromLatin1(req.header("host")) != st.host) return {plain_answer(403, "Forbidden", TEXT), false};
    const QString prefix = st.base_path + QLatin1Char('/');
    if (!req.path.startsWith(prefix)) return {plain_answer(404, NOT_FOUND, TEXT), false};
    const QString rest = req.path.mid(prefix.size());
    if (req.method == "GET") {
        if (rest.isEmpty() || rest == QLatin1String("index.html"))
            return {plain_answer(200, st.page, "text/html; charset=utf-8"), false};
        return {plain_answer(404, NOT_FOUND, TEXT), false};
    }
    if (req.method != "POST") return {plain_answer(404, NOT_FOUND, TEXT), false};
    const bool picked = rest.startsWith(QLatin1String("picked"));
    const bool cancel = rest.startsWith(QLatin1String("cancel"));
    if (!picked && !cancel) return {plain_answer(404, NOT_FOUND, TEXT), false};
    // Only the page itself may report picks; any other local page is ignored.
    if (QString::fromLatin1(req.header("origin")) != st.origin) return {plain_answer(403, "Forbidden", TEXT), false};
    // A repeated POST is answered as if it had worked but changes nothing, so the first outcome
    // stands even if the page reports twice.
    if (st.done) return {plain_answer(200, "ok", TEXT), false};
    // Set before the body is parsed: a pick whose body is not a JSON object still ends the wait,
    // with no documents. Entries in the list that are not objects are dropped, which lets
    // run_picker look up keys in the rest directly.
    st.done = true;
    if (cancel) {
        st.cancelled = true;
    } else if (const auto doc = parse_json(req.body); doc && doc->is_object()) {
        if (const auto it = doc->find("docs"); it != doc->end() && it->is_array())
            for (const ojson &d : *it)
                if (d.is_object()) st.docs.push_back(d);
    }
    return {plain_answer(200, "ok", TEXT), true};
}

// The resource is appended unchanged after a slash, so callers must percent-encode variable parts
// themselves, as download_file does with the file id.
QString api_url(const QString &resource) { return endpoints().drive_root + QLatin1Char('/') + resource; }

// One Drive call: a first attempt, and on 401 one more with a fresh token.
HttpResult api_get(const QString &resource, const QUrlQuery &query, int timeout_ms,
                   const std::function<void(HttpCall &)> &stream = {}) {
    // The address is checked before a token is fetched, so an endpoint that may not receive
    // credentials causes no token refresh either.
    const QString url = api_url(resource);
    if (const Status s = check_secure(url); !s) return s.failure();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The first pass may use the cached token; the second forces a refresh, because a 401
        // shows that the server no longer accepts a token the cache still considered valid. A
        // token failure is passed on unwrapped, which keeps the not-connected text recognisable
        // for is_not_connected().
        const Result<QString> token = get_access_token(attempt > 0);
        if (!token) return token.failure();
        HttpCall call;
        call.url = url;
        call.query = query;
        call.headers = {{"Authorization", "Bearer " + token->toUtf8()}};
        call.timeout_ms = timeout_ms;
        // The call object is built anew for each attempt, so the streaming callbacks have to be
        // attached each time.
        if (stream) stream(call);
        const HttpResult r = http_client()->send(call);
        if (!r) return GDriveError(QStringLiteral("Network error talking to Google Drive: %1").arg(r.error()));
        // Only the first 401 is retried. A second one falls through to the status check below and
        // is reported like any other failed request.
        if (r->status == 401 && attempt == 0) continue;
        if (r->status != 200)
            return GDriveError(QStringLiteral("Google Drive request failed: %1").arg(_error_detail(r->status, r->body)));
        return r;
    }
    return GDriveError(QStringLiteral("Google Drive request failed"));
}

// Maps a Drive item to the program's own record, with 0 for a size that is missing or not a
// number, as for folders. A shortcut takes the id and type of its target, so is_folder() and later
// calls act on the target, while name, size and modification time stay those of the shortcut
// itself.
GDriveFile file_of(const ojson &item) {
    GDriveFile f;
    f.id = json_str(item, "id");
    f.name = json_str(item, "name");
    f.mime_type = json_str(item, "mimeType");
    f.size = json_as_int(item.is_object() && item.contains("size") ? item["size"] : ojson()).value_or(0);
    f.modified = json_str(item, "modifiedTime");
    if (f.mime_type == QLatin1String(SHORTCUT_MIME)) {
        const ojson details = item.is_object() && item.contains("shortcutDetails") ? item["shortcutDetails"] : ojson();
        f.id = json_str(details, "targetId", f.id);
        // The default in the lookup above covers an absent target id; this covers one that is
        // present but empty. Either way the record keeps the shortcut's own id.
        if (f.id.isEmpty()) f.id = json_str(item, "id");
        f.mime_type = json_str(details, "targetMimeType");
    }
    return f;
}

} // namespace

// Lower case and with the leading dot, which is the form is_audio() compares against.
const QStringList &audio_extensions() {
    static const QStringList exts{".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".opus", ".wav"};
    return exts;
}

bool GDriveFile::is_folder() const { return mime_type == QLatin1String(FOLDER_MIME); }

// The type decides first and the name is a fallback for files stored under a generic type.
// "Kick.WAV" yields ".wav" from its last dot and matches; "mix.mp3.zip" yields ".zip" and does
// not; a name without a dot is rejected.
bool GDriveFile::is_audio() const {
    if (mime_type.startsWith(QLatin1String("audio/"))) return true;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && audio_extensions().contains(name.mid(dot).toLower());
}

Failure GDriveError(QString message) { return fail(std::move(message)); }
Failure GDriveNotConnected() { return fail(NOT_CONNECTED_TEXT); }
// The comparison is on the whole text, so code that passes this failure along must not add a
// prefix to it, or callers can no longer tell "not connected" from other errors.
bool is_not_connected(const QString &error) { return error == NOT_CONNECTED_TEXT; }

Endpoints google_endpoints() {
    return {QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"),
            QStringLiteral("https://oauth2.googleapis.com/token"),
            QStringLiteral("https://oauth2.googleapis.com/revoke"),
            QStringLiteral("https://www.googleapis.com/drive/v3"),
            QStringLiteral("https://apis.google.com/js/api.js")};
}

// Returns a copy made under the lock, so a caller can go on using it while another thread changes
// the override. Code that needs one consistent set across several steps should take a single copy,
// as connect() does.
Endpoints endpoints() {
    std::lock_guard lock(g_config_mutex);
    return g_endpoints.value_or(google_endpoints());
}

// Passing no value removes the override and brings Google's own addresses back.
void set_endpoints(std::optional<Endpoints> e) {
    std::lock_guard lock(g_config_mutex);
    g_endpoints = std::move(e);
}

namespace {
// An override replaces the whole set. Its empty fields are not filled from the built-in values, so
// an override without a client id makes connect() report that no client is configured.
BuildCredentials credentials() {
    std::lock_guard lock(g_config_mutex);
    if (g_credentials) return *g_credentials;
    return {QString::fromUtf8(built_in::CLIENT_ID), QString::fromUtf8(built_in::CLIENT_SECRET),
            QString::fromUtf8(built_in::PICKER_API_KEY), QString::fromUtf8(built_in::PICKER_APP_ID)};
}
} // namespace

std::pair<QString, QString> client_credentials() {
    const BuildCredentials c = credentials();
    return {c.client_id, c.client_secret};
}

std::pair<QString, QString> picker_credentials() {
    const BuildCredentials c = credentials();
    return {c.api_key, c.app_id};
}

void set_credentials_override(std::optional<BuildCredentials> c) {
    std::lock_guard lock(g_config_mutex);
    g_credentials = std::move(c);
}

// Looks only at the local secret and makes no request. A grant revoked on Google's side still
// counts as connected here; get_access_token() finds out when it next refreshes.
bool is_connected() { return !get_secret(QLatin1String(REFRESH_TOKEN_SECRET)).isEmpty(); }

QString connected_email() { return QSettings().value(QLatin1String(EMAIL_KEY), QString()).toString(); }

// Drops only the short-lived token. As long as the refresh token is stored, the next
// get_access_token() call fetches a new one.
void clear_cached_token() {
    std::lock_guard lock(_token_lock);
    g_access_token.clear();
    g_expiry = 0.0;
}

// Revoking is a best effort: being offline must not keep the user from disconnecting locally, so a
// failed request is only logged. It has to come first, because it needs the refresh token that is
// deleted further down.
Status disconnect() {
    const QString refresh = get_secret(QLatin1String(REFRESH_TOKEN_SECRET));
    if (!refresh.isEmpty()) {
        const auto r = post_form(endpoints().revocation, form_encode({{QStringLiteral("token"), refresh}}),
                                 REVOKE_TIMEOUT_MS);
        if (!r) qCDebug(lcGDrive, "Could not revoke the Google Drive grant: %s", qUtf8Printable(r.error()));
    }
    clear_cached_token();
    // Storing an empty value is how the credential is removed, matching the emptiness test in
    // is_connected(). If that fails the function stops here, so the account's email stays on
    // record together with the credential that is still stored.
    if (const auto s = set_secret(QLatin1String(REFRESH_TOKEN_SECRET), QString()); !s) {
        qCWarning(lcGDrive, "Could not delete the Google Drive credential: %s", qUtf8Printable(s.error()));
        return s.failure();
    }
    QSettings().remove(QLatin1String(EMAIL_KEY));
    return {};
}

// Returns the cached token while it has more than a minute left, otherwise trades the refresh
// token for a new one. The lock is not recursive, so callers must not hold it, and it stays held
// during the request: other callers may wait as long as the token call takes.
Result<QString> get_access_token(bool force_refresh) {
    const QString refresh = get_secret(QLatin1String(REFRESH_TOKEN_SECRET));
    if (refresh.isEmpty()) return GDriveNotConnected();
    std::lock_guard lock(_token_lock);
    // Tested after the lock is taken, so callers that waited for someone else's refresh find the
    // new token here. The 60 seconds keep a token from expiring on its way to Google: with an
    // expiry of 4600, reuse ends at 4540. A forced refresh skips the cache even when the token
    // looks fresh.
    if (!g_access_token.isEmpty() && !force_refresh && now_seconds() < g_expiry - 60.0) return g_access_token;

    const auto [client_id, client_secret] = client_credentials();
    const auto r = post_form(endpoints().token,
                             form_encode({{QStringLiteral("client_id"), client_id},
                                          {QStringLiteral("client_secret"), client_secret},
                                          {QStringLiteral("refresh_token"), refresh},
                                          {QStringLiteral("grant_type"), QStringLiteral("refresh_token")}}),
                             TOKEN_TIMEOUT_MS);
    if (!r) {
        // A refusal by check_secure() also arrives as a failed result, but it is no network error,
        // so its own text is returned without the network prefix.
        if (!credentials_allowed(endpoints().token)) return r.failure();
        return GDriveError(QStringLiteral("Network error refreshing Google Drive access: %1").arg(r.error()));
    }
    if (r->status != 200) {
        const QString detail = _error_detail(r->status, r->body);
        // OAuth's code for a refresh token that is no longer accepted. Trying again cannot help,
        // so the user is sent to reconnect instead of seeing the raw detail. The test relies on
        // _error_detail() keeping the error code in its text.
        if (detail.contains(QLatin1String("invalid_grant")))
            return GDriveError(QStringLiteral("Your Google Drive connection has expired or was revoked. Reconnect in "
                                              "Settings → Google Drive."));
        return GDriveError(QStringLiteral("Could not refresh Google Drive access: %1").arg(detail));
    }
    const ojson doc = parse_json(r->body).value_or(ojson::object());
    const QString token = json_str(doc, "access_token");
    // Caching before the check does no harm: an empty token fails the reuse test above, so the
    // next call asks Google again.
    cache_token(token, doc);
    if (token.isEmpty()) return GDriveError(QStringLiteral("Google returned no access token."));
    return token;
}

// Handles the two error shapes Google uses. The Drive API nests an object, from which the message
// is taken. The token endpoint sends flat fields, which are joined: "invalid_grant" and "Bad
// Request" give "invalid_grant Bad Request". Anything else falls back to the start of the body,
// cut to 300 characters to keep the message readable.
QString _error_detail(int status, const QByteArray &body) {
    const auto doc = parse_json(body);
    if (!doc || !doc->is_object())
        return QStringLiteral("HTTP %1: %2").arg(status).arg(QString::fromUtf8(body).left(300));
    const auto it = doc->find("error");
    if (it != doc->end() && it->is_object()) {
        if (const auto m = json_opt_str(*it, "message")) return *m;
        return QString::fromStdString(it->dump());
    }
    QStringList parts;
    for (const char *key : {"error", "error_description"})
        if (doc->contains(key) && !(*doc)[key].is_null()) {
            const ojson &v = (*doc)[key];
            parts << (v.is_primitive() ? to_qstring(v) : QString::fromStdString(v.dump()));
        }
    if (parts.isEmpty()) return QString::fromUtf8(body).left(300);
    return parts.join(QLatin1Char(' '));
}

// JSON quoting yields a valid script string, quotes included. The extra step puts a backslash
// between a less-than sign and a following slash, since a browser ends a script element at its
// closing tag even inside a string. A script reads the escaped slash as a plain one, so the value
// is unchanged.
QString _js_literal(const QString &value) {
    QString text = QString::fromStdString(ojson(value.toStdString()).dump());
    text.replace(QLatin1String("</"), QLatin1String("<\\/"));
    return text;
}

// Runs the whole sign-in and blocks until it is settled, cancelled or timed out, so it must not
// run on a thread that has to stay responsive. On success the result is the account's email, which
// may be empty when it could not be read.
Result<QString> connect(const BrowserOpener &open_browser, const StatusCallback &status_cb,
                        const std::atomic_bool *cancel, std::chrono::milliseconds timeout,
                        const FlowOptions &options) {
    static const char *P = "Google Drive OAuth: ";
    const auto [client_id, client_secret] = client_credentials();
    if (client_id.isEmpty() || client_secret.isEmpty()) return GDriveError(NO_CLIENT_TEXT);
    const Endpoints ep = endpoints();
    // Checked before the browser opens, so a token endpoint that may not receive credentials is
    // reported at once and not after the user has gone through the consent page.
    if (const Status s = check_secure(ep.token); !s) return s.failure();

    // The challenge goes out in the browser URL and the verifier stays here until the code
    // exchange. Google compares the two, which ties the code to this attempt.
    const openrouter::Pkce pkce = openrouter::generate_pkce();
    // Declared before the server, whose handler refers to it. Locals are destroyed in reverse
    // order, so the server is gone before the state its handler uses.
    CallbackState state;
    state.expected_state = random_urlsafe(24);

    const std::vector<quint16> ports =
        options.ports.empty() ? std::vector<quint16>(CALLBACK_PORTS.begin(), CALLBACK_PORTS.end()) : options.ports;
    // Stopped and its port freed on every way out (destructor).
    LoopbackCallbackServer server([&state](const LoopbackRequest &req) { return handle_callback(state, req); },
                                  QStringLiteral("GDriveCallback"));
    QString last_error = QStringLiteral("no port to try");
    const quint16 port = server.start(ports, &last_error);
    if (port == 0)
        return GDriveError(QStringLiteral("Could not start the local sign-in helper on any of the ports %1. Close "
                                          "whatever is using them and try again. (last error: %2)")
                               .arg(port_list(ports), last_error));

    // The path has to match the one handle_callback() accepts, and the same text is sent again in
    // the exchange, because OAuth requires both redirect addresses to be identical.
    const QString redirect_uri = QStringLiteral("http://127.0.0.1:%1/callback").arg(port);
    // Offline access asks Google for a refresh token, and the forced consent prompt makes it issue
    // one again for an account that has already agreed. Without these two a repeated sign-in could
    // return only an access token, which is rejected further down.
    const QString auth_url =
        ep.authorization + QLatin1Char('?') +
        form_encode({{QStringLiteral("client_id"), client_id},
                     {QStringLiteral("redirect_uri"), redirect_uri},
                     {QStringLiteral("response_type"), QStringLiteral("code")},
                     {QStringLiteral("scope"), QLatin1String(SCOPE)},
                     {QStringLiteral("code_challenge"), pkce.challenge},
                     {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                     {QStringLiteral("state"), state.expected_state},
                     {QStringLiteral("access_type"), QStringLiteral("offline")},
                     {QStringLiteral("prompt"), QStringLiteral("consent")}});

    report(status_cb, P, QStringLiteral("Opening your browser to sign in with Google…"));
    if (!open(open_browser, auth_url)) return GDriveError(QStringLiteral("Could not open a web browser for authorization."));

    report(status_cb, P, QStringLiteral("Waiting for you to approve access in the browser…"));
    // A step of at least one millisecond guarantees that the waited time grows. With a step of
    // zero the loop below would never reach its timeout.
    const auto step = std::max(std::chrono::milliseconds(1), options.step);
    std::chrono::milliseconds waited{0};
    // Time is counted in whole steps: with a step of 200 ms and a timeout of 1000 ms, the fifth
    // wait without an answer ends the flow. The cancel flag is read only after such a wait, so
    // cancelling takes up to one step and an answer that is already in wins over it.
    while (!server.wait_done(step)) {
        waited += step;
        if (cancel && cancel->load()) return GDriveError(QStringLiteral("Authorization cancelled."));
        if (waited >= timeout) return GDriveError(QStringLiteral("Timed out waiting for browser authorization."));
    }
    server.stop();

    QString code;
    {
        std::lock_guard lock(state.mutex);
        if (state.error) return GDriveError(*state.error);
        if (!state.code) return GDriveError(QStringLiteral("No authorization code was returned."));
        code = *state.code;
    }

    report(status_cb, P, QStringLiteral("Finishing the connection…"));
    const auto r = post_form(ep.token,
                             form_encode({{QStringLiteral("client_id"), client_id},
                                          {QStringLiteral("client_secret"), client_secret},
                                          {QStringLiteral("code"), code},
                                          {QStringLiteral("code_verifier"), pkce.verifier},
                                          {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                          {QStringLiteral("redirect_uri"), redirect_uri}}),
                             TOKEN_TIMEOUT_MS);
    if (!r) return GDriveError(QStringLiteral("Network error exchanging the code: %1").arg(r.error()));
    if (r->status != 200)
        return GDriveError(QStringLiteral("Google token exchange failed: %1").arg(_error_detail(r->status, r->body)));
    const ojson doc = parse_json(r->body).value_or(ojson::object());
    const QString refresh = json_str(doc, "refresh_token");
    const QString access = json_str(doc, "access_token");
    // Both are required: the refresh token keeps the connection beyond this run, and the access
    // token serves the email lookup that follows.
    if (refresh.isEmpty() || access.isEmpty())
        return GDriveError(QStringLiteral("Google did not return the expected tokens; try again."));

    // Stored before the cache is touched. If storing fails, the function returns without having
    // put the new account's token into the cache.
    if (const auto s = set_secret(QLatin1String(REFRESH_TOKEN_SECRET), refresh); !s)
        return GDriveError(QStringLiteral("Could not store the Google Drive connection: %1").arg(s.error()));
    {
        // The block ends before about_email() is called, because that call reaches
        // get_access_token(), which takes the same lock. Holding it any longer would deadlock this
        // thread.
        std::lock_guard lock(_token_lock);
        cache_token(access, doc);
    }

    // By now the connection is stored and usable, so a failed lookup leaves this empty and is only
    // logged.
    QString email;
    if (const Result<QString> e = about_email(); e) {
        email = *e;
    } else {
        qCWarning(lcGDrive, "Connected, but could not read the account email: %s", qUtf8Printable(e.error()));
    }
    if (!email.isEmpty()) QSettings().setValue(QLatin1String(EMAIL_KEY), email);
    report(status_cb, P, QStringLiteral("Connected to Google Drive."));
    return email;
}

// Builds the page that handle_picker() serves. Once Google's script has loaded, the picker opens
// by itself; the link is there for browsers that block the pop-up. A pick or a cancel is posted
// below the base path, and the page shows its confirmation without waiting for the reply. The
// field names it sends, sizeBytes among them, are the ones run_picker() reads back.
QByteArray _picker_page(const QString &token, const QString &api_key, const QString &app_id, const QString &origin,
                        const QString &base_path) {
    QString page = QStringLiteral(R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Pick from Google Drive - Quivolt</title>
<style>%STYLE%
a { color: %TEAL%; }
a:hover { color: %TEAL_HOVER%; }
</style>
</head>
<body>
<main class="card">
<div class="mark">%MARK%</div>
<div id="message">
<h1>Opening Google Drive…</h1>
<p>Loading the picker. If nothing appears, allow pop-ups and <a href="#" id="open">click here</a>.</p>
</div>
</main>
<script>
const TOKEN = %TOKEN%;
const API_KEY = %API_KEY%;
const APP_ID = %APP_ID%;
const ORIGIN = %ORIGIN%;
const BASE = %BASE%;
const FOCUS_URL = %FOCUS_URL%;
let pickerReady = false;

function showSent() {
  // The landing page's confirmation, in place of the message only.
  const box = document.getElementById("message");
  box.textContent = "";
  const add = (parent, tag, text, cls) => {
    const el = document.createElement(tag);
    if (text) el.textContent = text;
    if (cls) el.className = cls;
    parent.appendChild(el);
    return el;
  };
  const status = add(box, "div", "", "status ok");
  add(status, "span", "", "dot");
  status.appendChild(document.createTextNode("Sent to Quivolt"));
  add(box, "h1", "Got it");
  add(box, "p", "Your Drive picks are on their way into the app.");
  const back = add(add(box, "div", "", "actions"), "a", "Back to Quivolt", "btn");
  back.href = FOCUS_URL;
  add(box, "p", "You can close this tab either way.", "hint");
}

function send(path, body) {
  showSent();
  fetch(BASE + "/" + path, {method: "POST", headers: {"Content-Type": "application/json"},
                             body: JSON.stringify(body)}).catch(() => {});
}

function picked(data) {
  if (data.action === google.picker.Action.PICKED) {
    const docs = (data.docs || []).map(d => ({id: d.id, name: d.name, mimeType: d.mimeType, sizeBytes: d.sizeBytes}));
    send("picked", {docs: docs});
  } else if (data.action === google.picker.Action.CANCEL) {
    send("cancel", {});
  }
}

function openPicker() {
  if (!pickerReady) return;
  const mine = new google.picker.DocsView(google.picker.ViewId.DOCS)
      .setIncludeFolders(true).setSelectFolderEnabled(true).setOwnedByMe(true);
  const shared = new google.picker.DocsView(google.picker.ViewId.DOCS)
      .setIncludeFolders(true).setSelectFolderEnabled(true).setOwnedByMe(false);
  new google.picker.PickerBuilder()
      .enableFeature(google.picker.Feature.MULTISELECT_ENABLED)
      .enableFeature(google.picker.Feature.SUPPORT_DRIVES)
      .setOAuthToken(TOKEN).setDeveloperKey(API_KEY).setAppId(APP_ID).setOrigin(ORIGIN)
      .addView(mine).addView(shared)
      .setTitle("Pick a song folder, or individual audio files")
      .setCallback(picked).build().setVisible(true);
}

document.getElementById("open").addEventListener("click", e => { e.preventDefault(); openPicker(); });

function scriptLoaded() {
  gapi.load("picker", () => { pickerReady = true; openPicker(); });
}
</script>
<script async defer src=%PICKER_SCRIPT% onload="scriptLoaded()"></script>
</body>
</html>
)HTML");
    // Script values are JSON literals that cannot close the script element;
    // the rest are the program's own constants.
    page.replace(QLatin1String("%TOKEN%"), _js_literal(token));
    // The literals bring their own quotation marks, which is why the placeholders in the template
    // stand without any.
    page.replace(QLatin1String("%API_KEY%"), _js_literal(api_key));
    page.replace(QLatin1String("%APP_ID%"), _js_literal(app_id));
    page.replace(QLatin1String("%ORIGIN%"), _js_literal(origin));
    page.replace(QLatin1String("%BASE%"), _js_literal(base_path));
    page.replace(QLatin1String("%STYLE%"), QString::fromStdString(landing_page::stylesheet()));
    page.replace(QLatin1String("%MARK%"), QString::fromStdString(landing_page::mark_svg()));
    page.replace(QLatin1String("%FOCUS_URL%"), _js_literal(QString::fromStdString(landing_page::focus_url())));
    // Also a quoted literal, which here supplies the quotes of the src attribute.
    page.replace(QLatin1String("%PICKER_SCRIPT%"), _js_literal(endpoints().picker_script));
    page.replace(QLatin1String("%TEAL_HOVER%"), QLatin1String(brand::ACCENT_PRIMARY_HOVER));
    // The closing percent sign keeps this placeholder from matching inside the hover one, so the
    // order of these two lines does not matter.
    page.replace(QLatin1String("%TEAL%"), QLatin1String(brand::ACCENT_PRIMARY));
    return page.toUtf8();
}

// Blocks like connect() while the user picks in the browser. Cancelling inside the picker is a
// success with an empty list; the caller's cancel flag, a timeout or a missing connection is a
// failure.
Result<std::vector<GDriveFile>> run_picker(const BrowserOpener &open_browser, const StatusCallback &status_cb,
                                           const std::atomic_bool *cancel, std::chrono::milliseconds timeout,
                                           const FlowOptions &options) {
    static const char *P = "Google Drive picker: ";
    const auto [api_key, app_id] = picker_credentials();
    if (api_key.isEmpty() || app_id.isEmpty()) return GDriveError(NO_PICKER_TEXT);
    // Fetched before a port is opened, so a missing or expired connection is reported without
    // starting the server or the browser.
    const Result<QString> token = get_access_token();
    if (!token) return token.failure();

    // Has to outlive the server below, whose handler keeps a reference to it, and so is declared
    // first.
    PickerState state;
    const std::vector<quint16> ports =
        options.ports.empty() ? std::vector<quint16>(PICKER_PORTS.begin(), PICKER_PORTS.end()) : options.ports;
    LoopbackCallbackServer server([&state](const LoopbackRequest &req) { return handle_picker(state, req); },
                                  QStringLiteral("GDrivePicker"));
    QString last_error = QStringLiteral("no port to try");
    {
        // The server answers nothing until the page is ready: hold its lock.
        std::unique_lock lock(state.mutex);
        // Starting comes before the page is built because host, origin and page all depend on the
        // port that turned out to be free. A request arriving in between waits in handle_picker()
        // for the lock.
        const quint16 port = server.start(ports, &last_error);
        if (port == 0)
            return GDriveError(QStringLiteral("Could not start the local picker helper on any of the ports %1. Close "
                                              "whatever is using them and try again. (last error: %2)")
                                   .arg(port_list(ports), last_error));
        state.host = QStringLiteral("127.0.0.1:%1").arg(port);
        state.origin = QStringLiteral("http://") + state.host;
        // The page and its token live only under a path no other page can guess.
        state.base_path = QLatin1Char('/') + random_urlsafe(24);
        state.page = _picker_page(*token, api_key, app_id, state.origin, state.base_path);
    }

    report(status_cb, P, QStringLiteral("Opening the Google Drive picker in your browser…"));
    // The final slash is needed: handle_picker() answers the bare base path with not found.
    if (!open(open_browser, state.origin + state.base_path + QLatin1Char('/')))
        return GDriveError(QStringLiteral("Could not open a web browser for the picker."));

    report(status_cb, P, QStringLiteral("Waiting for you to pick your stems in the browser…"));
    const auto step = std::max(std::chrono::milliseconds(1), options.step);
    std::chrono::milliseconds waited{0};
    // Same stepping as in connect(): an outcome that has already arrived is taken before the
    // cancel flag and the timeout are looked at.
    while (!server.wait_done(step)) {
        waited += step;
        if (cancel && cancel->load()) return GDriveError(QStringLiteral("Picker cancelled."));
        if (waited >= timeout) return GDriveError(QStringLiteral("Timed out waiting for the Drive picker."));
    }
    server.stop();

    std::lock_guard lock(state.mutex);
    std::vector<GDriveFile> out;
    if (state.cancelled) return out;
    // Picks without an id are skipped, since listing and downloading both work by id. The page
    // leaves out a size it does not know, which becomes 0 here, and the modification time stays
    // empty because the page does not send one.
    for (const ojson &d : state.docs) {
        GDriveFile f;
        f.id = json_str(d, "id");
        if (f.id.isEmpty()) continue;
        f.name = json_str(d, "name");
        f.mime_type = json_str(d, "mimeType");
        f.size = json_as_int(d.contains("sizeBytes") ? d["sizeBytes"] : ojson()).value_or(0);
        out.push_back(std::move(f));
    }
    return out;
}

// Escapes the id for a quoted string in Drive's query language. Backslashes must go first: a'b
// becomes a\'b, whereas in the other order the added backslash would itself be doubled and the
// quote would end the string early.
QString _children_query(const QString &folder_id) {
    QString id = folder_id;
    id.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    id.replace(QLatin1String("'"), QLatin1String("\\'"));
    return QStringLiteral("'%1' in parents and trashed=false").arg(id);
}

// Returns the direct children only; subfolders appear as entries and are not opened. A failed
// request on a later page fails the whole call and drops the pages already read, so a caller does
// not mistake a partial list for a complete one.
Result<std::vector<GDriveFile>> list_folder(const QString &folder_id) {
    std::vector<GDriveFile> out;
    QString page_token;
    // The first request goes out without a page token, and each following one carries the token
    // from the reply before it. The cap is tested between pages and does not trim: with a cap of
    // 10 and pages of 4, the list stops at 12.
    do {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("q"), _children_query(folder_id));
        query.addQueryItem(QStringLiteral("fields"), QLatin1String(LIST_FIELDS));
        query.addQueryItem(QStringLiteral("pageSize"), QString::number(PAGE_SIZE));
        // Drive leaves out items on shared drives unless both of these switches are set.
        query.addQueryItem(QStringLiteral("supportsAllDrives"), QStringLiteral("true"));
        query.addQueryItem(QStringLiteral("includeItemsFromAllDrives"), QStringLiteral("true"));
        // Folders come first, then names in natural order, so "Stem 2" precedes "Stem 10".
        query.addQueryItem(QStringLiteral("orderBy"), QStringLiteral("folder,name_natural"));
        if (!page_token.isEmpty()) query.addQueryItem(QStringLiteral("pageToken"), page_token);
        const HttpResult r = api_get(QStringLiteral("files"), query, API_TIMEOUT_MS);
        if (!r) return r.failure();
        const ojson doc = parse_json(r->body).value_or(ojson::object());
        if (doc.is_object())
            if (const auto it = doc.find("files"); it != doc.end() && it->is_array())
                for (const ojson &item : *it) out.push_back(file_of(item));
        page_token = json_str(doc, "nextPageToken");
    } while (!page_token.isEmpty() && int(out.size()) < LIST_CAP);
    return out;
}

Result<QString> about_email() {
    QUrlQuery query;
    // Drive's about resource rejects requests that do not name the fields they want.
    query.addQueryItem(QStringLiteral("fields"), QStringLiteral("user"));
    const HttpResult r = api_get(QStringLiteral("about"), query, API_TIMEOUT_MS);
    if (!r) return r.failure();
    const ojson doc = parse_json(r->body).value_or(ojson::object());
    return json_str(doc.is_object() && doc.contains("user") ? doc["user"] : ojson(), "emailAddress");
}

// Streams the file's content to disk while counting bytes against the limit. The callbacks cannot
// return an error themselves, so they note the reason and stop the transfer; the steps after the
// call then choose one error, finish the file and either rename or remove it.
Status download_file(const QString &file_id, const QString &dest_path, const ByteProgress &progress_cb,
                     qint64 max_bytes) {
    // Written under a temporary name and renamed when whole, so a failed or
    // interrupted transfer never leaves a stem that counts.
    QFile part(dest_path + QStringLiteral(".part"));
    qint64 written = 0;
    // The announced length, handed to the progress callback as the total. It is 0 when the server
    // gives none, so the callback must not divide by it unchecked.
    qint64 declared = 0;
    // Holds the reason a callback stopped the transfer. It takes precedence over the client's
    // error, which would otherwise present a full disk or an oversized file as a network problem.
    QString refused;
    // The callbacks refer to this function's locals. That works because api_get() sends the call
    // and returns before those locals go away.
    auto stream = [&](HttpCall &call) {
        call.on_headers = [&](int, const HttpHeaderList &, qint64 length) {
            // Turns down a file that announces too large a size before any of its content is
            // accepted. The count in on_data is still needed, since a length can be absent.
            if (const Status fits = DirectDownloadSource::check_declared_length(length, max_bytes); !fits) {
                refused = fits.error();
                return false;
            }
            declared = std::max<qint64>(0, length);
            if (!part.isOpen() && !part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                refused = QStringLiteral("Could not write %1: %2").arg(QFileInfo(dest_path).fileName(), part.errorString());
                return false;
            }
            return true;
        };
        call.unbounded_stream = true;  // written to disk as it comes
        call.on_data = [&](const QByteArray &chunk) {
            if (!part.isOpen()) return false;
            // Cuts large chunks into smaller writes so that progress moves evenly: with a write
            // size of 4, a chunk of 10 bytes is written as 4, 4 and 2, with a progress call after
            // each.
            for (qint64 at = 0; at < chunk.size(); at += DOWNLOAD_CHUNK) {
                const qint64 n = std::min<qint64>(DOWNLOAD_CHUNK, chunk.size() - at);
                if (n <= 0) continue;
                // Tested before writing, so the bytes on disk stay within the limit. Reaching it
                // exactly is allowed: with a limit of 10 and 8 written, 2 more pass and 3 are
                // refused.
                if (written + n > max_bytes) {
                    refused = QStringLiteral("Download exceeded the size limit");
                    return false;
                }
                // A write that takes fewer bytes than asked counts as a failure, because going on
                // would leave a gap in the file.
                if (part.write(chunk.constData() + at, n) != n) {
                    refused = QStringLiteral("Could not write %1: %2").arg(QFileInfo(dest_path).fileName(),
                                                                         part.errorString());
                    return false;
                }
                written += n;
                if (progress_cb) progress_cb(written, declared);
            }
            return true;
        };
        // Reads the interruption flag of the thread on which this callback runs, so a worker can
        // be stopped in the middle of a long transfer.
        call.cancelled = [] { return QThread::currentThread()->isInterruptionRequested(); };
    };
    QUrlQuery query;
    // Asks for the file's content; without it Drive answers with the metadata as JSON.
    query.addQueryItem(QStringLiteral("alt"), QStringLiteral("media"));
    query.addQueryItem(QStringLiteral("supportsAllDrives"), QStringLiteral("true"));
    const HttpResult r = api_get(QStringLiteral("files/") + QString::fromLatin1(QUrl::toPercentEncoding(file_id)),
                                 query, MEDIA_TIMEOUT_MS, stream);
    // The first problem found decides the message: a callback's reason, then the request's own
    // failure, then the file. If no callback opened the file, it is opened here, so that an empty
    // Drive file still becomes an empty local one.
    QString error;
    if (!refused.isEmpty()) error = refused;
    else if (!r) error = r.error();
    else if (!part.isOpen() && !part.open(QIODevice::WriteOnly | QIODevice::Truncate))  // an empty body
        error = QStringLiteral("Could not write %1: %2").arg(QFileInfo(dest_path).fileName(), part.errorString());
    if (part.isOpen()) {
        // Qt buffers writes, so a full disk may show up only at the flush. Checking it here keeps
        // a truncated file from being renamed into place.
        if (error.isEmpty() && !part.flush())
            error = QStringLiteral("Could not write %1: %2").arg(QFileInfo(dest_path).fileName(), part.errorString());
        // Closed on success and failure alike, since Windows does not rename or delete a file that
        // is still open.
        part.close();
    }
    // The error test comes first in the condition, so the rename is attempted only when everything
    // before it worked.
    if (QString why; error.isEmpty() && !file_ops().rename(part.fileName(), dest_path, &why))
        error = QStringLiteral("Could not save %1").arg(QFileInfo(dest_path).fileName());
    if (!error.isEmpty()) {
        // Also reached when the temporary file was never created; removing a missing file just
        // returns false, which is ignored.
        QFile::remove(part.fileName());
        return GDriveError(error);
    }
    return {};
}

} // namespace qv::gdrive
