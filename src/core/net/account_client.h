#pragma once
// Client of the program's account service: browser sign-in with a loopback
// callback, the session (access token in "session.json", refresh token in the
// credential store), refresh, authenticated calls with one refresh-and-retry,
// and the credit balance. Network calls block: worker threads only.
#include "core/net/http_client.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/worker_thread.h"

#include <QString>
#include <QThread>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv {

inline constexpr std::array<quint16, 4> CALLBACK_PORTS{8771, 8772, 8773, 8774};
inline constexpr const char *DEFAULT_API_URL = "https://api.quivolt.app";
inline constexpr const char *REFRESH_TOKEN_NAME = "refresh_token";
inline constexpr int ACCESS_EXPIRY_MARGIN_S = 60;

// "QUIVOLT_API_URL" when set, else the built-in endpoint; no trailing "/".
QString service_root_from_env();

// True when the token is a JWT whose "exp" is at most now + margin. A missing
// "exp" counts as 0 (expired); anything unreadable counts as not expired.
bool access_token_expired(const QString &token, qint64 now_s, int margin_s = ACCESS_EXPIRY_MARGIN_S);

// Options of an authenticated call; they pass to the HTTP client unchanged.
struct ApiOptions {
    std::optional<ojson> json;   // JSON body (wins over `body`)
    QByteArray body;             // raw body
    HttpHeaderList headers;      // merged over the authorisation header
    QUrlQuery query;
    int timeout_s = 60;
    std::function<bool(const QByteArray &)> on_data;  // streamed answer; false stops it
    bool unbounded_stream = false;  // a streamed answer may exceed max_body_bytes
    qint64 max_body_bytes = DEFAULT_MAX_BODY_BYTES;   // a collected answer above it fails
    int redirects_elsewhere = 0;  // see HttpCall: hops to another origin, without the token
};

using BrowserOpener = std::function<bool(const QString &url)>;
using StatusCallback = std::function<void(const QString &text)>;

// Knobs of the sign-in wait that tests turn down.
struct SignInTuning {
    std::vector<quint16> ports{CALLBACK_PORTS.begin(), CALLBACK_PORTS.end()};
    std::chrono::milliseconds poll{500};
};

class AccountClient {
public:
    struct Deps {
        QString api_url;       // service root; empty: from the environment
        QString session_dir;   // folder of "session.json"; empty: the per-user app folder
        std::shared_ptr<IHttpClient> http;  // empty: the process-wide client
        std::function<void(const QString &category, const QString &message)> breadcrumb;  // empty: the trail
        // Test seam: called when a refresh is about to wait for another one to end.
        std::function<void()> on_refresh_wait;
    };

    AccountClient();
    explicit AccountClient(Deps deps);

    QString api_url() const { return api_url_; }
    QString ai_base_url() const { return api_url_ + QStringLiteral("/ai/v1"); }
    QString buy_credits_url() const { return api_url_ + QStringLiteral("/account"); }
    QString session_path() const;

    // Every failure below is a Result whose text is fit for the user.

    // The signed-in state as last seen: read once, then kept up to date by
    // sign-in, sign-out, refreshes and the worker-side calls below, so the
    // GUI never waits for a locked credential store.
    bool is_signed_in();
    QString cached_access_token();
    QString get_access_token(bool force_refresh = false);
    // Absent value: no refresh token, or the service did not renew it.
    // Failure: network failure only. One refresh runs at a time; a call that
    // waited for another takes its outcome instead of spending the token again.
    Result<std::optional<QString>> refresh_access();
    // Any status is an answer; a network failure or an expired session fails.
    Result<HttpReply> api_request(const QByteArray &method, const QString &path,
                                  const ApiOptions &options = {});
    Result<std::optional<qint64>> fetch_credits();
    Status sign_in(const BrowserOpener &open_browser, const StatusCallback &status_cb = {},
                   const std::atomic_bool *cancel = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(300),
                   const SignInTuning &tuning = {});
    // Forgets the session on this computer; fails when the credential store
    // kept the refresh token (the session file is removed either way).
    Status sign_out();

    // One call with "Authorization: Bearer <token>" and the options' headers
    // over it; no refresh. Used by the proxy clients.
    HttpResult send_authorized(const QByteArray &method, const QString &url, const ApiOptions &options,
                               const QString &token);

private:
    ojson read_session();
    Status write_session(const ojson &session);
    void set_tokens_after_refresh(const QString &access, const QString &refresh);
    std::optional<QString> read_refresh_token();
    bool read_signed_in();  // from the stores; updates the cached state
    Status store_tokens(const QString &access, const QString &refresh);
    Result<std::optional<QString>> refresh_once();
    void report_status(const StatusCallback &cb, const QString &text);

    Deps deps_;
    QString api_url_;
    enum class SignedIn { Unknown, No, Yes };
    std::atomic<SignedIn> signed_in_{SignedIn::Unknown};
    std::mutex refresh_mutex_;
    std::atomic<quint64> refreshes_done_{0};
    Result<std::optional<QString>> last_refresh_{std::nullopt};  // guarded by refresh_mutex_
};

// Process-wide client, created on first use from the environment; tests
// replace it (nullptr restores a fresh default).
std::shared_ptr<AccountClient> account_client();
void set_account_client(std::shared_ptr<AccountClient> client);

// Service addresses of the process-wide client.
QString API_URL();
QString AI_BASE_URL();
QString BUY_CREDITS_URL();
// True when `url` is an address of the account service (same scheme, host
// and port as API_URL(), under its path): the one peer the account's access
// token may be sent to.
bool is_account_service_url(const QString &url);

// Opens an address in the system web browser, on the GUI thread. Called from
// a worker it posts the opening there and waits for the answer, giving up
// (false, nothing opened) once `cancel` is set, so a GUI thread that waits for
// the worker never deadlocks on it.
bool open_system_browser(const QString &url, const std::atomic_bool *cancel = nullptr);

// Runs the sign-in as a worker of a long-lived WorkerThread (by default
// background_workers()): the window that starts it may close at any time.
// `cancel` is noticed within one poll slice.
class QuivoltAuthWorker : public HostedWorker {
    Q_OBJECT
public:
    QuivoltAuthWorker();
    void cancel() override { cancel_flag_ = true; }
    // Seams for tests; the defaults are the system browser and the real wait.
    void set_browser_opener(BrowserOpener opener) { opener_ = std::move(opener); }
    void set_tuning(SignInTuning tuning) { tuning_ = std::move(tuning); }
    void run() override;

signals:
    void status(const QString &text);
    void success();
    void error(const QString &text);

private:
    std::atomic_bool cancel_flag_{false};
    BrowserOpener opener_;
    SignInTuning tuning_;
};

} // namespace qv
