#pragma once
// AI credits: routing between account credits and the user's own keys, the
// authenticated proxy request, the cached balance, the pricing table with
// whole-credit estimates, and the pre-flight gate.
#include "core/net/account_client.h"
#include "core/util/json.h"

#include <QString>
#include <QThread>
#include <functional>
#include <optional>

namespace qv {

// ---- advanced mode -------------------------------------------------------------
inline constexpr const char *ADVANCED_MODE_SETTING = "advanced_mode";
inline constexpr const char *ELEVENLABS_USE_CREDITS_SETTING = "elevenlabs_use_credits";
inline constexpr const char *CREDITS_BALANCE_CACHE_SETTING = "credits_balance_cache";
inline constexpr const char *AI_PRICING_CACHE_SETTING = "ai_pricing_cache";
inline constexpr const char *CREDITS_MARKER = "quivolt-credits";
inline constexpr const char *SERVICE_PUBLIC_HOST = "api.quivolt.app";

bool advanced_mode();
void set_advanced_mode(bool on);

// ---- routing -------------------------------------------------------------------
bool credits_routing_chosen();
bool credits_ai_enabled();
bool elevenlabs_available();
QString elevenlabs_worker_key();
QString elevenlabs_unconfigured_msg();
extern const QString INSUFFICIENT_CREDITS_MSG;
// The text of an expired account session (no access token to be had).
extern const QString SESSION_EXPIRED_MSG;

// ---- proxy request and balance -----------------------------------------------------
// Fresh options for each attempt (a multipart body cannot be replayed).
using PrepareOptions = std::function<ApiOptions()>;

// Authenticated call to a full address below AI_BASE_URL, with one forced
// refresh after a 401. Any status is an answer; no token to be had or a
// network failure fails.
Result<HttpReply> credits_request(const QByteArray &method, const QString &url,
                                       const PrepareOptions &prepare = {}, int timeout_s = 300,
                                       const ApiOptions &options = {});
std::optional<qint64> update_balance_from_response(const HttpReply &response);
std::optional<qint64> cached_balance();
Result<std::optional<qint64>> fetch_balance();

// ---- gate ----------------------------------------------------------------------------
inline constexpr const char *GATE_RUN = "run";
inline constexpr const char *GATE_SIGN_IN = "sign_in";
inline constexpr const char *GATE_ADD_KEY = "add_key";
inline constexpr const char *GATE_BUY_CREDITS = "buy_credits";

struct JobPlan {
    QString action;
    QString reason;
    qint64 cost_credits = 0;
    std::optional<qint64> balance;

    bool can_run() const { return action == QLatin1String(GATE_RUN); }
    bool blocked() const { return !can_run(); }
    bool costs_credits() const { return can_run() && cost_credits > 0; }
};

QString decide(bool has_byok_key, bool credits_mode, bool signed_in, qint64 cost_credits = 0,
               std::optional<qint64> balance = std::nullopt);
JobPlan plan_job(const QString &job, bool has_byok_key = false, bool credits_mode = true, bool signed_in = true,
                 qint64 cost_credits = 0, std::optional<qint64> balance = std::nullopt,
                 const QString &key_hint = QStringLiteral("Settings"));
// `on_meter` absent: the speech rule (`credits_routing_chosen`).
JobPlan plan_credits_job(const QString &job, qint64 est_credits, std::optional<bool> on_meter = std::nullopt);

// ---- pricing -------------------------------------------------------------------------
// Every estimator takes a table; a null or empty one means `cached_pricing()`.
ojson default_pricing();
ojson cached_pricing();
// Whole credits of a millicredit amount: at least 1, rounded up.
qint64 to_credits(qint64 millicredits);
qint64 estimate_tts_credits(qint64 chars, const QString &model_id = {}, const ojson &table = {});
qint64 estimate_stt_credits(double seconds, const ojson &table = {});
qint64 estimate_separate_credits(double seconds, const ojson &table = {});
qint64 estimate_chat_credits(qint64 in_tokens, qint64 out_tokens, const ojson &table = {});
qint64 separate_max_seconds(const ojson &table = {});
QString credits_phrase(qint64 n);

// Fetches the live balance off the GUI thread, as a worker of a long-lived
// WorkerThread (by default background_workers()).
class QuivoltCreditsWorker : public HostedWorker {
    Q_OBJECT
public:
    void run() override;

signals:
    void success(qint64 balance);
    void error(const QString &text);
};

} // namespace qv
