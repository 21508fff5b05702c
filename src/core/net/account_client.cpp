/*
 * Signs a user in to the account service through the system browser, keeps the resulting tokens
 * and sends requests that carry them. The access token lives in session.json, while the refresh
 * token goes to the credential store and the file's "keyring" flag records that it is there.
 * Sign-in runs on a worker: a loopback server receives the browser's callback, and the tokens it
 * left in shared state are stored once the server has stopped. A request goes out with the cached
 * access token; a 401 triggers one refresh and one resend. Refreshes are serialised so that
 * concurrent callers share one outcome, and a refresh token the service rejects signs the user out
 * locally.
 */
#include "core/net/account_client.h"

#include "core/app/app_paths.h"
#include "core/app/breadcrumbs.h"
#include "core/app/secrets.h"
#include "core/net/loopback_callback.h"
#include "core/util/atomic_file.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/path_lock.h"
#include "core/util/service.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>
#include <condition_variable>
#include <mutex>

Q_LOGGING_CATEGORY(lcAuth, "quivolt_auth")

namespace qv {

// ---- addresses and tokens ----------------------------------------------------

QString service_root_from_env() {
    // A variable that is unset or holds only blanks falls back to the default root. Trailing
    // slashes go because callers append paths that begin with one.
    QString root = qEnvironmentVariable("QUIVOLT_API_URL").trimmed();
    if (root.isEmpty()) root = QString::fromLatin1(DEFAULT_API_URL);
    while (root.endsWith(QLatin1Char('/'))) root.chop(1);
    return root;
}

// Reads the "exp" claim from the token's middle part. A token that can't be decoded counts as not
// expired: it is sent as it is, and a 401 from the service then leads to the refresh. A decodable
// token without "exp" keeps 0 and so counts as expired. With exp 1000 and a margin of 60, the
// token is expired from now 940 on (1000 <= 1000) and still good at 939.
bool access_token_expired(const QString &token, qint64 now_s, int margin_s) {
    const QStringList pieces = token.split(QLatin1Char('.'));
    if (pieces.size() < 2) return false;
    // Token parts come without base64 padding, so it is put back to a multiple of four: a
    // 10-character payload gets two "=".
    QByteArray payload = pieces[1].toLatin1();
    while (payload.size() % 4) payload.append('=');
    // Without the abort flag Qt skips invalid characters and would hand on garbage; with it, a bad
    // payload ends in the "can't tell" answer below.
    const auto decoded = QByteArray::fromBase64Encoding(
        payload, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return false;
    const auto doc = parse_json(*decoded);
    if (!doc || !doc->is_object()) return false;
    double exp = 0;
    if (doc->contains("exp")) {
        const ojson &v = (*doc)["exp"];
        if (!v.is_number()) return false;
        exp = v.get<double>();
    }
    return exp <= static_cast<double>(now_s + margin_s);
}

namespace {

QByteArray failure_answer() {
    return landing_answer(400, QStringLiteral("Sign-in failed"),
                          QStringLiteral("Quivolt didn't receive a sign-in token. You can try again from the app."),
                          false, QStringLiteral("Not signed in"));
}

// Written by the loopback server's thread before its answer ends the sign-in;
// read by the sign-in thread after.
struct CallbackState {
    std::mutex mutex;
    QString expected_state;  // one-time value the callback must carry
    bool consumed = false;   // a callback with the state has been answered
    std::optional<QString> access, refresh, error;
};

// Answers one callback request.
LoopbackAnswer handle_callback(CallbackState &st, const LoopbackRequest &req) {
    // Requests turned away here or by the state check don't complete the sign-in, so the server
    // goes on waiting for the real callback.
    if (req.method != "GET") return {failure_answer(), false};
    const QString state = req.query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    // Held to the end of the function, so checking and setting consumed is one step and two
    // callbacks with the right state can't both be accepted.
    std::lock_guard lock(st.mutex);
    // Any web page can reach a loopback port: only the browser that this
    // sign-in sent out (it carries the one-time state) may end it.
    if (st.consumed || state.isEmpty() || state != st.expected_state) {
        qCWarning(lcAuth, "Ignoring sign-in callback without the expected state");
        return {failure_answer(), false};
    }
    const QString access = req.query.queryItemValue(QStringLiteral("access"), QUrl::FullyDecoded);
    const QString refresh = req.query.queryItemValue(QStringLiteral("refresh"), QUrl::FullyDecoded);
    LoopbackAnswer answer;
    answer.completes = true;
    // Both tokens are needed. A callback with only one of them takes the error branch, which also
    // ends the sign-in, with the service's own error text if it sent one.
    if (!access.isEmpty() && !refresh.isEmpty()) {
        st.access = access;
        st.refresh = refresh;
        answer.bytes = landing_answer(200, QStringLiteral("You're signed in"),
                                      QStringLiteral("Your Quivolt account is connected. Everything's ready back in the app."),
                                      true, QStringLiteral("Signed in"));
    } else {
        const QString err = req.query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
        st.error = err.isEmpty() ? QStringLiteral("Sign-in was cancelled or denied.") : err;
        answer.bytes = failure_answer();
    }
    st.consumed = true;
    return answer;
}

} // namespace

// ---- AccountClient -------------------------------------------------------------

AccountClient::AccountClient() : AccountClient(Deps{}) {}

AccountClient::AccountClient(Deps deps) : deps_(std::move(deps)) {
    api_url_ = deps_.api_url.isEmpty() ? service_root_from_env() : deps_.api_url;
    while (api_url_.endsWith(QLatin1Char('/'))) api_url_.chop(1);
    if (deps_.session_dir.isEmpty()) deps_.session_dir = get_app_data_dir();
    if (!deps_.breadcrumb) deps_.breadcrumb = [](const QString &c, const QString &m) { breadcrumb(c, m); };
}

QString AccountClient::session_path() const { return deps_.session_dir + QStringLiteral("/session.json"); }

namespace {

// A missing, unreadable or malformed file gives an empty object, which callers treat as a session
// without tokens. Of these cases, just the failed open is logged.
ojson read_session_file(const QString &path) {
    QFile f(path);
    if (!f.exists()) return ojson::object();
    if (!f.open(QIODevice::ReadOnly)) {
        qCWarning(lcAuth, "Could not read session: %s", qUtf8Printable(f.errorString()));
        return ojson::object();
    }
    const auto doc = parse_json(f.readAll());
    if (!doc || !doc->is_object()) return ojson::object();
    return *doc;
}

Status write_session_file(const QString &path, const ojson &session) {
    AtomicWriteOptions opts;
    // No ".bak" copy: it would keep a token on disk after sign-out.
    opts.keep_bak = false;
    // Octal mode: the owner alone may read or write the file, since it holds the access token.
    opts.permissions = 0600;
    const Status res = write_file_atomic(path, dump_json_bytes(session, -1), opts);
    if (!res) qCWarning(lcAuth, "Could not save session: %s", qUtf8Printable(res.error()));
    return res;
}

// Once the credential store holds the plaintext token an earlier version left
// in the session file, the file drops it (unless the file changed meanwhile).
void drop_plain_refresh_token(const QString &path, const QString &token) {
    // The lock spans reading, comparing and writing, so that a session saved by another holder of
    // this lock isn't overwritten with old content.
    const PathLock lock(path);
    ojson s = read_session_file(path);
    // A different value means that the file now belongs to another sign-in, or that the plaintext
    // copy is already gone; either way it is left alone.
    if (json_str(s, "refresh") != token) return;
    s.erase("refresh");
    s["keyring"] = true;
    (void)write_session_file(path, s);
}

} // namespace

ojson AccountClient::read_session() { return read_session_file(session_path()); }

Status AccountClient::write_session(const ojson &session) { return write_session_file(session_path(), session); }

void AccountClient::set_tokens_after_refresh(const QString &access, const QString &refresh) {
    // A service that rotates refresh tokens sends the next one along; the
    // used one is spent.
    if (!refresh.isEmpty()) {
        // A failure here is only logged: the new access token is still saved below and works until
        // it expires.
        if (const auto stored = set_secret(QString::fromLatin1(REFRESH_TOKEN_NAME), refresh); !stored)
            qCWarning(lcAuth, "Could not store the renewed refresh token: %s", qUtf8Printable(stored.error()));
    }
    const PathLock lock(session_path());
    // The file is read again and only "access" is replaced, so the "keyring" flag survives.
    // Without that flag read_refresh_token() would not ask the credential store.
    ojson s = read_session();
    s["access"] = access.toStdString();
    (void)write_session(s);
}

// Looks in the session file first and asks the credential store only if the file says "keyring". A
// plaintext token found in the file is returned at once, and its move into the store is started on
// the way.
std::optional<QString> AccountClient::read_refresh_token() {
    QString legacy;
    {
        // This scope ends before the move below, whose completion step takes the same path lock
        // itself.
        const PathLock lock(session_path());
        const ojson s = read_session();
        legacy = json_str(s, "refresh");
        if (legacy.isEmpty() && !json_bool(s, "keyring")) return std::nullopt;
    }
    if (!legacy.isEmpty()) {
        // The plaintext copy goes only once the credential store holds the token.
        move_into_secret_store(QString::fromLatin1(REFRESH_TOKEN_NAME), legacy,
                               [path = session_path(), legacy] { drop_plain_refresh_token(path, legacy); });
        return legacy;
    }
    const QString t = get_secret(QString::fromLatin1(REFRESH_TOKEN_NAME));
    if (!t.isEmpty()) return t;
    return std::nullopt;
}

// Looks the refresh token up afresh and records the answer in signed_in_, which is_signed_in()
// then reuses. If the session says "keyring" but the store's answer isn't known yet, it returns
// false and leaves signed_in_ untouched, so that a temporary "no" isn't remembered.
bool AccountClient::read_signed_in() {
    const auto t = read_refresh_token();
    const bool yes = t && !t->isEmpty();
    // A token the credential store has not handed over yet is asked again later.
    if (!yes && !secret_known(QString::fromLatin1(REFRESH_TOKEN_NAME)) && json_bool(read_session(), "keyring"))
        return false;
    signed_in_ = yes ? SignedIn::Yes : SignedIn::No;
    return yes;
}

bool AccountClient::is_signed_in() {
    // Copied once, so that the test and the returned answer rest on the same value even if another
    // thread changes the field in between.
    const SignedIn known = signed_in_;
    if (known != SignedIn::Unknown) return known == SignedIn::Yes;
    return read_signed_in();
}

QString AccountClient::cached_access_token() { return json_str(read_session(), "access"); }

// Both places must be written for a sign-in to count: the secret first, then the session file that
// points to it. signed_in_ turns to Yes only after both succeeded.
Status AccountClient::store_tokens(const QString &access, const QString &refresh) {
    // Without a credential store the refresh token is not kept anywhere: it
    // never goes into the session file or the settings store.
    if (const auto stored = set_secret(QString::fromLatin1(REFRESH_TOKEN_NAME), refresh); !stored)
        return stored.failure();
    // Starts from an empty object, not from the file, so nothing of an earlier session, such as a
    // plaintext "refresh", is carried over.
    ojson s = ojson::object();
    s["access"] = access.toStdString();
    s["keyring"] = true;
    if (const Status written = write_session(s); !written) {
        // Without "keyring" in the session file the stored token is unreachable;
        // do not leave it behind.
        (void)set_secret(QString::fromLatin1(REFRESH_TOKEN_NAME), QString());
        return written;
    }
    signed_in_ = SignedIn::Yes;
    return {};
}

// Builds and sends one request with the given token. It neither checks the URL nor reacts to a
// 401; api_request() does both around it.
HttpResult AccountClient::send_authorized(const QByteArray &method, const QString &url, const ApiOptions &options,
                               const QString &token) {
    HttpCall call;
    call.method = method.toUpper();
    call.url = url;
    call.query = options.query;
    call.timeout_ms = options.timeout_s * 1000;
    call.on_data = options.on_data;
    call.unbounded_stream = options.unbounded_stream;
    call.max_body_bytes = options.max_body_bytes;
    call.redirects_elsewhere = options.redirects_elsewhere;
    call.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token.toUtf8()));
    // A JSON body takes precedence: when it is set, options.body is ignored.
    if (options.json) {
        call.body = dump_json_bytes(*options.json, -1);
        call.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    } else {
        call.body = options.body;
    }
    for (const auto &[k, v] : options.headers) {
        // Caller headers replace those set above, whatever their case: "content-type" removes
        // "Content-Type" instead of travelling beside it. For a name given twice, the last value
        // stays.
        call.headers.removeIf([&k = k](const auto &h) { return h.first.compare(k, Qt::CaseInsensitive) == 0; });
        call.headers.append(qMakePair(k, v));
    }
    auto http = deps_.http ? deps_.http : http_client();
    return http->send(call);
}

// Lets one thread refresh at a time. The result has three forms: a token, no token (not signed in,
// rejected, or no usable answer), or a failure when the request could not be sent.
Result<std::optional<QString>> AccountClient::refresh_access() {
    // Must be read before trying for the lock. If two threads both see 4 and the first one
    // finishes, the counter is 5; the second then finds 5 != 4 and takes last_refresh_. Read after
    // the lock, the two values would match and the token would be sent again.
    const quint64 seen = refreshes_done_;
    std::unique_lock lock(refresh_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (deps_.on_refresh_wait) deps_.on_refresh_wait();
        lock.lock();
    }
    // Another refresh ended while this one waited: its outcome holds for this
    // caller too, and the (possibly rotated) token is not spent twice.
    if (refreshes_done_ != seen) return last_refresh_;
    last_refresh_ = refresh_once();
    ++refreshes_done_;
    return last_refresh_;
}

// Does the actual exchange; refresh_access() calls it with refresh_mutex_ held, which keeps one
// refresh token from being sent by two threads at once.
Result<std::optional<QString>> AccountClient::refresh_once() {
    const auto refresh = read_refresh_token();
    if (!refresh || refresh->isEmpty()) {
        signed_in_ = SignedIn::No;
        return std::optional<QString>{};
    }
    const QString url = api_url_ + QStringLiteral("/auth/refresh");
    // Checked before the token is put into a body, so a URL that isn't allowed never gets it.
    if (!credentials_allowed(url))
        return fail(QStringLiteral("Network error refreshing session: refusing to send the session over "
                                   "an unencrypted connection to %1").arg(QUrl(url).host()));
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.timeout_ms = 30'000;
    call.carries_credentials = true;
    call.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    ojson body = ojson::object();
    body["refresh"] = refresh->toStdString();
    call.body = dump_json_bytes(body, -1);
    auto http = deps_.http ? deps_.http : http_client();
    const HttpResult sent = http->send(call);
    if (!sent) return fail(QStringLiteral("Network error refreshing session: %1").arg(sent.error()));
    const HttpReply &res = *sent;
    if (res.status == 200) {
        const auto doc = parse_json(res.body);
        const QString access = doc ? json_str(*doc, "access") : QString();
        if (access.isEmpty()) return std::optional<QString>{};
        // Stored before returning, so that callers waiting on this refresh and later requests find
        // the new access token in the session. An answer without "refresh" leaves the stored
        // refresh token as it is.
        set_tokens_after_refresh(access, doc ? json_str(*doc, "refresh") : QString());
        signed_in_ = SignedIn::Yes;
        return std::optional<QString>{access};
    }
    // Only these two statuses are taken as a verdict on the token itself. Others, such as 500 or
    // 429, may pass, so the session stays and a later call can try again.
    if (res.status == 401 || res.status == 403) {
        qCInfo(lcAuth, "Refresh token rejected by server (%d); signing out locally.", res.status);
        deps_.breadcrumb(QStringLiteral("account.session_expired"), QStringLiteral("refresh token rejected - signed out"));
        (void)sign_out();
        return std::optional<QString>{};
    }
    qCWarning(lcAuth, "Session refresh failed (%d); keeping session.", res.status);
    return std::optional<QString>{};
}

// Returns the cached token while it is still valid, otherwise refreshes. An empty string means
// that there is no token to use.
QString AccountClient::get_access_token(bool force_refresh) {
    if (!force_refresh) {
        const QString cached = cached_access_token();
        const qint64 now = app_clock().now().toSecsSinceEpoch();
        if (!cached.isEmpty() && !access_token_expired(cached, now)) return cached;
    }
    if (!read_signed_in()) return {};
    const auto r = refresh_access();
    // The refresh could not be sent, for example while offline. The old token is returned even if
    // it has expired, so the caller's own request shows the outcome.
    if (!r.ok()) return cached_access_token();
    return r->value_or(QString());
}

Result<HttpReply> AccountClient::api_request(const QByteArray &method, const QString &path,
                                             const ApiOptions &options) {
    const QString url = api_url_ + path;
    if (!credentials_allowed(url))
        return fail(QStringLiteral("Network error contacting Quivolt: refusing to send the session over "
                                   "an unencrypted connection to %1").arg(QUrl(url).host()));
    // The cached token is sent without looking at its expiry; the service decides, and an expired
    // or empty one comes back as 401.
    HttpResult res = send_authorized(method, url, options, cached_access_token());
    if (!res) return fail(QStringLiteral("Network error contacting Quivolt: %1").arg(res.error()));
    if (res->status == 401) {
        const auto refreshed = refresh_access();
        if (!refreshed.ok()) return refreshed.failure();
        if (!*refreshed || (*refreshed)->isEmpty())
            return fail(QStringLiteral("Your session has expired. Please sign in again."));
        // Sent once more only. A second 401 is returned to the caller as an ordinary reply, which
        // rules out a loop of refreshes.
        res = send_authorized(method, url, options, **refreshed);
        if (!res) return fail(QStringLiteral("Network error contacting Quivolt: %1").arg(res.error()));
    }
    return std::move(res).value();
}

// No value means not signed in, which is different from a balance of 0; a failed request or a
// status other than 200 is a failure.
Result<std::optional<qint64>> AccountClient::fetch_credits() {
    if (!read_signed_in()) return std::optional<qint64>{};
    const auto r = api_request("get", QStringLiteral("/credits"));
    if (!r.ok()) return r.failure();
    if (r->status != 200)
        return fail(QStringLiteral("Could not fetch your credits balance (%1).").arg(r->status));
    const auto doc = parse_json(r->body);
    return std::optional<qint64>{doc ? json_int(*doc, "balance", 0) : 0};
}

// An exception from the callback is swallowed, because a problem in showing progress must not end
// the sign-in.
void AccountClient::report_status(const StatusCallback &cb, const QString &text) {
    qCInfo(lcAuth, "Quivolt sign-in: %s", qUtf8Printable(text));
    if (!cb) return;
    try {
        cb(text);
    } catch (...) {
    }
}

// Blocks until the browser has called back, the user cancels or the timeout passes, so it belongs
// on a worker thread. Nothing is stored before both tokens have arrived.
Status AccountClient::sign_in(const BrowserOpener &open_browser, const StatusCallback &status_cb,
                              const std::atomic_bool *cancel, std::chrono::milliseconds timeout,
                              const SignInTuning &tuning) {
    const QString start_url = api_url_ + QStringLiteral("/auth/start");
    if (!credentials_allowed(start_url))
        return fail(QStringLiteral("Sign-in needs a secure (https) connection to %1.").arg(QUrl(start_url).host()));

    // Declared before the server, whose handler refers to it: locals are destroyed in reverse
    // order, so the server goes first on each return. The expected state is set before the server
    // starts, since its thread reads it.
    CallbackState state;
    state.expected_state = random_hex(32);
    LoopbackCallbackServer server([&state](const LoopbackRequest &req) { return handle_callback(state, req); },
                                  QStringLiteral("SignInCallback"));  // stopped on every way out
    QString last_error = QStringLiteral("no port to try");
    const quint16 port = server.start(tuning.ports, &last_error);
    if (port == 0)
        return fail(QStringLiteral("Could not start the local sign-in callback server (last error: %1).").arg(last_error));

    report_status(status_cb, QStringLiteral("Opening your browser to sign in…"));
    const QString url = start_url + QStringLiteral("?port=%1&state=%2").arg(port).arg(state.expected_state);
    bool opened = false;
    try {
        opened = open_browser && open_browser(url);
    } catch (...) {
        opened = false;
    }
    if (!opened) {
        // The opener also returns false when it gave up because of a cancel, so the flag is
        // checked to report the right reason.
        if (cancel && cancel->load()) return fail(QStringLiteral("Sign-in cancelled."));
        return fail(QStringLiteral("Could not open a web browser for sign-in."));
    }

    report_status(status_cb, QStringLiteral("Waiting for sign-in…"));
    // At least 1 ms, because waited grows by this amount; with a slice of 0 it would never reach
    // the timeout. With a 500 ms poll and a 300 s timeout the loop gives up after 600 slices.
    const auto slice = std::max(std::chrono::milliseconds(1), tuning.poll);
    std::chrono::milliseconds waited{0};
    while (!server.wait_done(slice)) {
        waited += slice;
        if (cancel && cancel->load()) return fail(QStringLiteral("Sign-in cancelled."));
        if (waited >= timeout) return fail(QStringLiteral("Timed out waiting for sign-in."));
    }
    // Stopped before the results are read, and the lock is released before the token store is used
    // below.
    server.stop();
    std::unique_lock lock(state.mutex);
    const auto access = state.access;
    const auto refresh = state.refresh;
    const auto error = state.error;
    lock.unlock();

    if (error) return fail(*error);
    if (!access || access->isEmpty() || !refresh || refresh->isEmpty())
        return fail(QStringLiteral("Sign-in did not return tokens."));
    if (const Status stored = store_tokens(*access, *refresh); !stored)
        return fail(QStringLiteral("Could not store your sign-in securely: %1").arg(stored.error()));
    deps_.breadcrumb(QStringLiteral("account.sign_in"), QStringLiteral("signed in"));
    return {};
}

Status AccountClient::sign_out() {
    // The result is kept, not returned at once, so that the session file is removed even when the
    // credential store refuses.
    const auto forgotten = set_secret(QString::fromLatin1(REFRESH_TOKEN_NAME), QString());
    {
        const PathLock lock(session_path());
        QFile f(session_path());
        if (f.exists() && !f.remove())
            qCWarning(lcAuth, "Could not clear session: %s", qUtf8Printable(f.errorString()));
    }
    // Without the session file the stored token is unreachable: signed out
    // either way, but the caller learns that the token is still stored.
    signed_in_ = SignedIn::No;
    if (!forgotten) return forgotten.failure();
    return {};
}

// ---- process-wide client ---------------------------------------------------------

namespace {
Service<AccountClient> &account_clients() {
    // Allocated once and deliberately not deleted, so it stays usable for code that runs during
    // program shutdown.
    static auto *s = new Service<AccountClient>([] { return std::make_shared<AccountClient>(); });
    return *s;
}
} // namespace

std::shared_ptr<AccountClient> account_client() { return account_clients().get(); }

// Callers that still hold the shared pointer from account_client() keep the earlier client alive
// until they let go of it.
void set_account_client(std::shared_ptr<AccountClient> client) {
    account_clients().replace(std::move(client));
}

QString API_URL() { return account_client()->api_url(); }
QString AI_BASE_URL() { return account_client()->ai_base_url(); }
QString BUY_CREDITS_URL() { return account_client()->buy_credits_url(); }

bool is_account_service_url(const QString &url) {
    auto default_port = [](const QString &scheme) {
        return scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    };
    const QUrl service(API_URL());
    const QUrl u(url.trimmed());
    if (!u.isValid() || !service.isValid() || u.host().isEmpty()) return false;
    if (u.scheme().compare(service.scheme(), Qt::CaseInsensitive) != 0 ||
        u.host().compare(service.host(), Qt::CaseInsensitive) != 0 ||
        u.port(default_port(u.scheme())) != service.port(default_port(service.scheme())))
        return false;
    QString base = service.path();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    const QString path = u.path();
    // The slash keeps the match on whole path segments: with base "/api", "/api" and "/api/x"
    // match but "/apix" doesn't.
    return base.isEmpty() || path == base || path.startsWith(base + QLatin1Char('/'));
}

bool open_system_browser(const QString &url, const std::atomic_bool *cancel) {
    // The desktop services belong to the GUI thread; sign-in calls from a worker.
    QCoreApplication *app = QCoreApplication::instance();
    // On the GUI thread the call is made directly; queueing it and waiting here would block the
    // very event loop that has to run it.
    if (!app || QThread::currentThread() == app->thread()) return QDesktopServices::openUrl(QUrl(url));
    struct Outcome {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<bool> opened;
        bool abandoned = false;
    };
    // Shared ownership, because after a cancel this function returns while the queued call may
    // still be pending and will touch the outcome later.
    auto outcome = std::make_shared<Outcome>();
    QMetaObject::invokeMethod(app, [outcome, url] {
        // Held while the browser is opened, so the waiting thread can't mark the call abandoned
        // halfway: either nothing is opened, or the result is delivered.
        std::lock_guard lock(outcome->mutex);
        if (outcome->abandoned) return;  // the sign-in ended meanwhile: open nothing
        outcome->opened = QDesktopServices::openUrl(QUrl(url));
        outcome->cv.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock lock(outcome->mutex);
    // Wakes every 50 ms to look at the cancel flag. There is no time limit of its own, so without
    // a cancel it waits until the GUI thread has handled the call.
    while (!outcome->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return outcome->opened.has_value(); })) {
        if (cancel && cancel->load()) {
            outcome->abandoned = true;
            return false;
        }
    }
    return *outcome->opened;
}

// ---- worker --------------------------------------------------------------------

QuivoltAuthWorker::QuivoltAuthWorker() = default;

void QuivoltAuthWorker::run() {
    try {
        // An opener that was set replaces the system browser; the default one also gets the cancel
        // flag, so cancelling works while the browser is still being opened.
        BrowserOpener opener = opener_;
        if (!opener)
            opener = [this](const QString &url) { return open_system_browser(url, &cancel_flag_); };
        const auto err = account_client()->sign_in(
            opener, [this](const QString &t) { emit status(t); }, &cancel_flag_,
            std::chrono::seconds(300), tuning_);
        // Despite its name, err converts to true on success, so this is the failure branch.
        if (!err) emit error(err.error());
        else emit success();
    } catch (const std::exception &e) {
        emit error(QStringLiteral("Unexpected error: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        emit error(QStringLiteral("Unexpected error: unknown"));
    }
}

} // namespace qv
