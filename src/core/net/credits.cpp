/*
 * Decides whether an AI job runs on the user's own key or on account credits, estimates its price
 * in whole credits, and sends the authenticated requests that spend them. The pre-flight path runs
 * from an estimator through plan_credits_job or plan_job to decide, which compares the cost with a
 * balance. That balance is whatever was last stored in QSettings, by a balance fetch or from a
 * reply's header, so planning with it needs no network. The routing choice and the pricing table
 * live in QSettings too, while the sign-in state and tokens come from the process-wide account
 * client.
 */
#include "core/net/credits.h"

#include "core/app/secrets.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSettings>
#include <QVariantMap>
#include <cmath>

Q_LOGGING_CATEGORY(lcCredits, "ai_credits")

namespace qv {

// ---- advanced mode and routing ---------------------------------------------------

bool advanced_mode() { return QSettings().value(ADVANCED_MODE_SETTING, false).toBool(); }

void set_advanced_mode(bool on) { QSettings().setValue(ADVANCED_MODE_SETTING, on); }

// Outside advanced mode the stored choice is ignored, so a user who turned credits off and then
// left advanced mode is back on credits. The choice itself stays stored and applies again once the
// mode is on.
bool credits_routing_chosen() {
    if (!advanced_mode()) return true;
    return QSettings().value(ELEVENLABS_USE_CREDITS_SETTING, true).toBool();
}

bool credits_ai_enabled() { return account_client()->is_signed_in() && credits_routing_chosen(); }

bool elevenlabs_available() {
    return credits_ai_enabled() || !get_secret(QStringLiteral("elevenlabs_key")).isEmpty();
}

// The user's own key wins even when credits are enabled. The marker is not a key: it tells the
// receiver to go through the account. An empty result means neither route is open.
QString elevenlabs_worker_key() {
    const QString own = get_secret(QStringLiteral("elevenlabs_key"));
    if (!own.isEmpty()) return own;
    if (credits_ai_enabled()) return QString::fromLatin1(CREDITS_MARKER);
    return {};
}

QString elevenlabs_unconfigured_msg() {
    return QStringLiteral("Sign in to your Quivolt account (Settings → Account) to use AI features with credits, "
                          "or add an ElevenLabs API key in Settings → Guide Voice.");
}

// The address uses the fixed public host, not the client's api_url(), so it stays the same when
// the environment points the client at another service.
const QString INSUFFICIENT_CREDITS_MSG =
    QStringLiteral("You're out of Quivolt AI credits - top up at ") + QString::fromLatin1(SERVICE_PUBLIC_HOST) +
    QStringLiteral("/account (Settings → Account shows your balance).");

const QString SESSION_EXPIRED_MSG =
    QStringLiteral("Your Quivolt session has expired. Please sign in again in Settings → Account.");

// ---- proxy request and balance ------------------------------------------------------

Result<HttpReply> credits_request(const QByteArray &method, const QString &url, const PrepareOptions &prepare,
                                  int timeout_s, const ApiOptions &options) {
    auto client = account_client();
    // Checked before a token is fetched or prepare() runs, so a refused address costs neither a
    // refresh nor a built body.
    if (!credentials_allowed(url))
        return fail(QStringLiteral("Refusing to send your Quivolt session over an unencrypted connection to %1.")
                        .arg(QUrl(url).host()));
    HttpResult res = HttpReply{};
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // The first pass takes the token at hand; the second forces a refresh, since the service
        // has just rejected that token. A second 401 ends the loop and goes back to the caller as
        // an ordinary answer.
        const QString token = client->get_access_token(attempt == 2);
        if (token.isEmpty())
            return fail(SESSION_EXPIRED_MSG);
        // Each attempt starts from a new copy, because the appends below would otherwise send the
        // first attempt's headers and query items twice.
        ApiOptions opts = options;
        if (prepare) {
            // Only these five fields are taken from prepare(): JSON, body and on_data replace
            // those in the options, while headers and query items are added to them. Limits such
            // as max_body_bytes must be set in `options`.
            const ApiOptions fresh = prepare();
            if (fresh.json) opts.json = fresh.json;
            if (!fresh.body.isEmpty()) opts.body = fresh.body;
            for (const auto &h : fresh.headers) opts.headers.append(h);
            for (const auto &[k, v] : fresh.query.queryItems()) opts.query.addQueryItem(k, v);
            if (fresh.on_data) opts.on_data = fresh.on_data;
        }
        // The parameter overrides options.timeout_s, whatever the caller put there.
        opts.timeout_s = timeout_s;
        res = client->send_authorized(method, url, opts, token);
        if (!res) return res.failure();
        if (res->status != 401) break;
    }
    return std::move(res).value();
}

std::optional<qint64> update_balance_from_response(const HttpReply &response) {
    // A missing or unreadable header leaves the cached balance as it was instead of storing 0.
    if (!response.has_header("X-Credits-Balance")) return std::nullopt;
    bool ok = false;
    const qint64 balance = response.header("X-Credits-Balance").trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    QSettings().setValue(CREDITS_BALANCE_CACHE_SETTING, balance);
    return balance;
}

std::optional<qint64> cached_balance() {
    const QVariant v = QSettings().value(CREDITS_BALANCE_CACHE_SETTING);
    if (!v.isValid() || v.isNull()) return std::nullopt;
    bool ok = false;
    // Goes through text because some QSettings backends hand numbers back as strings. A stored 0
    // is a real balance and differs from nullopt, which means unknown.
    const qint64 n = v.toString().trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

Result<std::optional<qint64>> fetch_balance() {
    auto r = account_client()->fetch_credits();
    // An absent value does not clear the cache, so the last known balance survives it.
    if (r.ok() && *r) QSettings().setValue(CREDITS_BALANCE_CACHE_SETTING, **r);
    return r;
}

// ---- gate ------------------------------------------------------------------------

QString decide(bool has_byok_key, bool credits_mode, bool signed_in, qint64 cost_credits,
               std::optional<qint64> balance) {
    // The order matters: an own key settles it before sign-in or balance is looked at. An unknown
    // balance lets the job run, and so does an exact match: cost 5 with balance 5 runs, cost 6
    // asks to buy credits.
    if (has_byok_key) return QString::fromLatin1(GATE_RUN);
    if (!credits_mode) return QString::fromLatin1(signed_in ? GATE_ADD_KEY : GATE_SIGN_IN);
    if (balance && cost_credits > *balance) return QString::fromLatin1(GATE_BUY_CREDITS);
    return QString::fromLatin1(GATE_RUN);
}

JobPlan plan_job(const QString &job, bool has_byok_key, bool credits_mode, bool signed_in, qint64 cost_credits,
                 std::optional<qint64> balance, const QString &key_hint) {
    JobPlan plan;
    plan.action = decide(has_byok_key, credits_mode, signed_in, cost_credits, balance);
    // Zero with an own key, so costs_credits() is false for such a plan.
    plan.cost_credits = has_byok_key ? 0 : cost_credits;
    plan.balance = balance;
    if (plan.action == QLatin1String(GATE_BUY_CREDITS)) {
        plan.reason = job + QStringLiteral(" costs about ") + credits_phrase(cost_credits) +
                      QStringLiteral(", but you have %1.").arg(balance.value_or(0));
    } else if (plan.action == QLatin1String(GATE_SIGN_IN)) {
        plan.reason = job + QStringLiteral(" uses AI credits, which need your Quivolt account (Settings → Account).");
    } else if (plan.action == QLatin1String(GATE_ADD_KEY)) {
        plan.reason = job + QStringLiteral(" is set to use your own API key, but no key is saved (%1). "
                                           "Switch that feature back to credits, or add a key.").arg(key_hint);
    } else if (has_byok_key) {
        plan.reason = job + QStringLiteral(" will use your own API key.");
    } else {
        plan.reason = job + QStringLiteral(" will use your AI credits.");
    }
    return plan;
}

JobPlan plan_credits_job(const QString &job, qint64 est_credits, std::optional<bool> on_meter) {
    const bool metered = on_meter.value_or(credits_routing_chosen());
    // An unmetered job runs with an empty reason and no cost; sign-in is not checked.
    if (!metered) return JobPlan{QString::fromLatin1(GATE_RUN), {}, 0, std::nullopt};
    const bool signed_in = account_client()->is_signed_in();
    // Passing signed_in as credits_mode too means a signed-out user gets the sign-in action and
    // never the add-key one.
    return plan_job(job, false, signed_in, signed_in, est_credits,
                    signed_in ? cached_balance() : std::nullopt);
}

// ---- pricing -----------------------------------------------------------------------
// Rates are held in thousandths (a table may hold fractions) and every
// estimate is exact integer arithmetic: floating point in the written order
// turns 16,600 characters at 15,000 into 249.00000000000003 and so 250 credits.

namespace {

using i128 = __int128;

// Rounds up in integers: 2500 over 1000 gives 3499 / 1000 = 3. The 128-bit operands keep products
// of a count and a scaled rate from overflowing.
qint64 ceil_div(i128 num, i128 den) {
    if (num <= 0) return 0;
    return static_cast<qint64>((num + den - 1) / den);
}

// Whole credits (at least 1) of an amount in millionths of a millicredit.
qint64 whole_credits(i128 micro_millicredits) { return std::max<qint64>(1, ceil_div(micro_millicredits, 1'000'000'000)); }

// A missing or mistyped section becomes an empty object, so nested lookups need no checks and end
// at the built-in default rates.
ojson section(const ojson &table, const char *key) {
    if (table.is_object() && table.contains(key) && table[key].is_object()) return table[key];
    return ojson::object();
}

// A rate in thousandths; nullopt when missing or not a number.
std::optional<i128> rate_milli(const ojson &obj, const char *key) {
    if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
    // Negative and non-finite rates count as missing. A rate of 80.5 becomes 80500.
    const auto d = json_as_double(obj[key]);
    if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
    return static_cast<i128>(std::llround(*d * 1000.0));
}

// The result may refer to `holder`, which must therefore outlive it; each estimator keeps one as a
// local.
const ojson &table_or_cached(const ojson &table, ojson &holder) {
    if (table.is_object() && !table.empty()) return table;
    holder = cached_pricing();
    return holder;
}

// Started minutes are billed whole and the section's minimum applies last. With the built-in
// speech-to-text rate, 61 seconds make 2 minutes and 2 credits, while 10 seconds make 1 credit,
// raised to the minimum of 2. A negative or non-finite duration counts as one minute.
qint64 per_minute_estimate(double seconds, const ojson &sec, i128 default_rate_milli, qint64 default_min) {
    const double s = std::max(0.0, std::isfinite(seconds) ? seconds : 0.0);
    const qint64 minutes = std::max<qint64>(1, static_cast<qint64>(std::ceil(s / 60.0)));
    const i128 rate = rate_milli(sec, "millicreditsPerMinute").value_or(default_rate_milli);
    const qint64 min_credits = sec.contains("minCredits") ? json_int(sec, "minCredits", default_min) : default_min;
    // minutes * rate millicredits = minutes * rate_milli * 1000 millionths.
    return std::max(min_credits, whole_credits(static_cast<i128>(minutes) * rate * 1000));
}

} // namespace

ojson default_pricing() {
    return ojson::parse(R"({
      "version": 2,
      "creditPerCent": 1,
      "llm": {"creditsModel": "deepseek/deepseek-v3.2", "pricePer1kTokens": {"in": 80, "out": 320}},
      "tts": {"millicreditsPer1kChars": {"eleven_turbo_v2": 15000, "eleven_turbo_v2_5": 15000,
                                         "eleven_flash_v2": 15000, "eleven_flash_v2_5": 15000,
                                         "eleven_multilingual_v2": 30000, "default": 30000},
              "maxChars": 10000},
      "stt": {"millicreditsPerMinute": 1000, "minCredits": 2},
      "separate": {"millicreditsPerMinute": 1500, "minCredits": 5, "maxSeconds": 1200}
    })");
}

// Accepts the table either as a variant map or as JSON text. Anything that does not yield a
// non-empty object falls back to the built-in table, so callers always get a usable one.
ojson cached_pricing() {
    const QVariant v = QSettings().value(AI_PRICING_CACHE_SETTING);
    std::optional<ojson> doc;
    if (v.typeId() == QMetaType::QVariantMap) {
        doc = parse_json(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact));
    } else if (v.isValid()) {
        const QString text = v.toString();
        if (!text.trimmed().isEmpty()) doc = parse_json(text.toUtf8());
    }
    if (doc && doc->is_object() && !doc->empty()) return *doc;
    return default_pricing();
}

qint64 to_credits(qint64 millicredits) { return std::max<qint64>(1, ceil_div(millicredits, 1000)); }

qint64 estimate_tts_credits(qint64 chars, const QString &model_id, const ojson &table) {
    ojson holder;
    const ojson &t = table_or_cached(table, holder);
    const ojson rates = section(section(t, "tts"), "millicreditsPer1kChars");
    std::optional<i128> rate;
    if (!model_id.isEmpty()) rate = rate_milli(rates, model_id.toStdString().c_str());
    // A zero rate is treated like a missing one here, so a model listed at 0 is priced at the
    // default. At a rate of 15000, 100 characters come to 1.5 credits and are estimated as 2.
    if (!rate || *rate == 0) rate = rate_milli(rates, "default");
    if (!rate || *rate == 0) rate = 30'000'000;
    // chars / 1000 * rate millicredits = chars * rate_milli millionths.
    return whole_credits(static_cast<i128>(std::max<qint64>(0, chars)) * *rate);
}

qint64 estimate_stt_credits(double seconds, const ojson &table) {
    ojson holder;
    return per_minute_estimate(seconds, section(table_or_cached(table, holder), "stt"), 1'000'000, 2);
}

qint64 estimate_separate_credits(double seconds, const ojson &table) {
    ojson holder;
    return per_minute_estimate(seconds, section(table_or_cached(table, holder), "separate"), 1'500'000, 5);
}

qint64 estimate_chat_credits(qint64 in_tokens, qint64 out_tokens, const ojson &table) {
    ojson holder;
    const ojson rates = section(section(table_or_cached(table, holder), "llm"), "pricePer1kTokens");
    const i128 in_rate = rate_milli(rates, "in").value_or(80'000);
    const i128 out_rate = rate_milli(rates, "out").value_or(320'000);
    // Both directions are summed before rounding: 2000 tokens in and 500 out at the default rates
    // are 0.16 credits each, together 1 credit, where rounding each would give 2.
    const i128 total = static_cast<i128>(std::max<qint64>(0, in_tokens)) * in_rate +
                       static_cast<i128>(std::max<qint64>(0, out_tokens)) * out_rate;
    return whole_credits(total);
}

// The separation estimate does not apply this limit; a caller has to compare the duration itself.
qint64 separate_max_seconds(const ojson &table) {
    ojson holder;
    return json_int(section(table_or_cached(table, holder), "separate"), "maxSeconds", 1200);
}

QString credits_phrase(qint64 n) {
    return n == 1 ? QStringLiteral("1 credit") : QStringLiteral("%1 credits").arg(n);
}

// ---- worker ---------------------------------------------------------------------------

void QuivoltCreditsWorker::run() {
    // fetch_balance() blocks on the network. Exceptions are turned into error() here so that they
    // do not escape into the hosting thread, and an absent balance is reported as not being signed
    // in.
    try {
        const auto r = fetch_balance();
        if (!r.ok()) emit error(r.error());
        else if (!*r) emit error(QStringLiteral("Not signed in."));
        else emit success(**r);
    } catch (const std::exception &e) {
        emit error(QStringLiteral("Unexpected error: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        emit error(QStringLiteral("Unexpected error: unknown"));
    }
}

} // namespace qv
