/*
 * Chooses the AI service from the saved settings and sends chat requests, whole or streamed. The
 * registry half joins fixed provider records with settings, a key and a model; it caches nothing,
 * so a changed setting counts from the next call. chat_completion() does not consult that choice:
 * its caller passes model, key and base URL. It builds the JSON body and hands it to one of two
 * request functions, which share the sending, the error texts and a fallback for models that
 * refuse a schema. Sign-in and credit failures are recognised by the status inside those error
 * texts.
 */
#include "core/net/llm_client.h"

#include "core/net/account_client.h"
#include "core/net/credits.h"
#include "core/net/http_client.h"
#include "core/app/secrets.h"

#include <QLoggingCategory>
#include <QSettings>

Q_LOGGING_CATEGORY(lcLlm, "openrouter_client")

namespace qv {

// ---- registry -------------------------------------------------------------------

namespace {

// An unset key and one holding only blanks both read as empty, which callers take as "not set".
QString setting_text(const QString &key) { return QSettings().value(key).toString().trimmed(); }

// Gives the fixed part of a provider. The account and custom providers leave base_url empty here,
// and get_provider() fills it; an unknown id would yield a record with nothing but the id.
LLMProvider builtin(const QString &id) {
    LLMProvider p;
    p.id = id;
    if (id == QLatin1String(QUIVOLT_ID)) {
        p.name = QStringLiteral("Quivolt AI (credits)");
        p.default_model = QStringLiteral("deepseek/deepseek-v4-flash");
        p.uses_account = true;
    } else if (id == QLatin1String(OPENROUTER_ID)) {
        p.name = QStringLiteral("OpenRouter");
        p.base_url = QString::fromLatin1(OPENROUTER_API_ROOT);
        p.default_model = QStringLiteral("google/gemini-2.5-flash");
        p.key_placeholder = QStringLiteral("sk-or-...");
        p.signup_url = QStringLiteral("https://openrouter.ai/keys");
        p.supports_oauth = true;
        p.response_healing = true;
        p.rich_catalogue = true;
    } else if (id == QLatin1String(NANOGPT_ID)) {
        p.name = QStringLiteral("NanoGPT");
        p.base_url = QString::fromLatin1(NANOGPT_API_ROOT);
        p.default_model = QStringLiteral("gpt-4o-mini");
        p.key_placeholder = QStringLiteral("paste your NanoGPT API key");
        p.signup_url = QStringLiteral("https://nano-gpt.com/api");
    } else if (id == QLatin1String(CUSTOM_ID)) {
        p.name = QStringLiteral("Custom (OpenAI-compatible)");
        p.key_placeholder = QStringLiteral("paste your API key");
        p.editable_base_url = true;
    }
    return p;
}

// provider_order() is the list of known ids, so a new provider needs an entry there as well as a
// branch in builtin().
bool is_builtin(const QString &id) { return provider_order().contains(id); }

// For the account provider this tells signed out (empty) from signed in without a cached token
// (the marker). The marker is no usable token: chat_completion() fetches a real one for itself.
QString provider_key(const LLMProvider &p) {
    if (p.uses_account) {
        auto client = account_client();
        if (!client->is_signed_in()) return {};
        const QString token = client->cached_access_token();
        return token.isEmpty() ? QString::fromLatin1(SESSION_MARKER) : token;
    }
    return get_secret(p.key_name());
}

} // namespace

QStringList provider_order() {
    return {QString::fromLatin1(QUIVOLT_ID), QString::fromLatin1(OPENROUTER_ID), QString::fromLatin1(NANOGPT_ID),
            QString::fromLatin1(CUSTOM_ID)};
}

// Accepts a base address with or without trailing slashes, or the full endpoint: "host/v1/" and
// "host/v1/chat/completions" both give "host/v1/chat/completions". An empty base stays empty, so
// an unset custom address does not turn into a bare path.
QString chat_url(const QString &base) {
    QString root = base.trimmed();
    if (root.isEmpty()) return {};
    while (root.endsWith(QLatin1Char('/'))) root.chop(1);
    if (root.endsWith(QLatin1String("/chat/completions"))) return root;
    return root + QStringLiteral("/chat/completions");
}

// An unknown id falls back to the default provider, so the record returned may carry another id
// than the one asked for.
LLMProvider get_provider(const QString &id) {
    const QString pid = is_builtin(id) ? id : QString::fromLatin1(DEFAULT_PROVIDER_ID);
    LLMProvider p = builtin(pid);
    if (p.uses_account) {
        p.base_url = AI_BASE_URL();
        p.signup_url = BUY_CREDITS_URL();
    } else if (p.editable_base_url) {
        p.base_url = setting_text(QStringLiteral("llm_custom_base_url"));
        const QString name = setting_text(QStringLiteral("llm_custom_name"));
        // Without a saved name the built-in label stays.
        if (!name.isEmpty()) p.name = name;
    }
    return p;
}

// Leaves out the account provider, the one that takes no key from the user; the rest keep the
// order of provider_order().
std::vector<LLMProvider> byok_providers() {
    std::vector<LLMProvider> out;
    for (const QString &id : provider_order())
        if (id != QLatin1String(QUIVOLT_ID)) out.push_back(get_provider(id));
    return out;
}

// Outside advanced mode the saved choice is ignored but not erased, so it counts again when the
// mode returns. Within it, an empty, unknown or account id gives OpenRouter.
QString active_provider_id() {
    if (!advanced_mode()) return QString::fromLatin1(QUIVOLT_ID);
    const QString id = setting_text(QStringLiteral("llm_provider"));
    if (id.isEmpty() || id == QLatin1String(QUIVOLT_ID) || !is_builtin(id))
        return QString::fromLatin1(OPENROUTER_ID);
    return id;
}

LLMProvider get_active_provider() { return get_provider(active_provider_id()); }

// The custom provider has no default model, so this can return an empty string for it.
QString provider_model(const LLMProvider &provider) {
    const QString saved = setting_text(provider.model_setting());
    return saved.isEmpty() ? provider.default_model : saved;
}

// All fields come from one provider lookup, so they belong together. The single getters below each
// look it up anew and could disagree if a setting changed between two calls.
LLMConfig active_llm() {
    const LLMProvider p = get_active_provider();
    LLMConfig c;
    c.provider_id = p.id;
    c.provider_name = p.name;
    c.api_key = provider_key(p);
    c.model = provider_model(p);
    c.base_url = p.base_url;
    c.chat_url = chat_url(p.base_url);
    c.response_healing = p.response_healing;
    return c;
}

bool llm_on_credits_meter() { return active_provider_id() == QLatin1String(QUIVOLT_ID); }
QString active_api_key() { return provider_key(get_active_provider()); }
QString active_model() { return provider_model(get_active_provider()); }
QString active_base_url() { return get_active_provider().base_url; }

// ---- client -----------------------------------------------------------------------

namespace {

const QString SIGN_IN_TEXT = QStringLiteral(
    "Sign in to your Quivolt account (Settings → Account) to use Quivolt AI, or pick another provider in "
    "Settings → AI.");
const QString EXPIRED_TEXT =
    QStringLiteral("Your Quivolt session has expired. Please sign in again in Settings → Account.");

// A size for the log only, and a rough one: plain text counts in UTF-16 units, while content of
// another shape, such as a list of parts, counts as the bytes of its JSON.
int prompt_chars(const ojson &messages) {
    int n = 0;
    if (!messages.is_array()) return 0;
    for (const auto &m : messages) {
        // The test for the key is needed: reading a missing key from a const JSON object is
        // undefined.
        if (!m.is_object() || !m.contains("content")) continue;
        const ojson &c = m["content"];
        n += c.is_string() ? QString::fromStdString(c.get<std::string>()).size()
                           : static_cast<int>(c.dump().size());
    }
    return n;
}

// Sends one POST and leaves judging the answer to the caller. `timeout_s` is in seconds and the
// call wants milliseconds, so 60 becomes 60000.
HttpResult post_llm(const QString &url, const QString &key, const ojson &body, int timeout_s,
                    std::function<bool(const QByteArray &)> on_data = {}) {
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.timeout_ms = timeout_s * 1000;
    // The request's time-out holds while an answer keeps streaming in, too.
    call.deadline_ms = timeout_s * 1000;
    call.headers = {{"Authorization", "Bearer " + key.toUtf8()}, {"Content-Type", "application/json"}};
    call.body = dump_json_bytes(body, -1);
    call.on_data = std::move(on_data);
    return http_client()->send(call);
}

// The balance is a side matter: an exception while reading it is logged and dropped, so it cannot
// spoil an answer that did arrive.
void note_balance(const HttpResult &res) {
    if (!res) return;
    try {
        update_balance_from_response(*res);
    } catch (const std::exception &e) {
        qCDebug(lcLlm, "Balance update skipped: %s", e.what());
    }
}

// Tells a 400 about the answer format from one about something else, by looking for the field
// names in the error body.
bool mentions_format(const QByteArray &text) {
    return text.contains("response_format") || text.contains("json_schema");
}

// `log_format` must hold exactly one %s. The "(%1)" in the returned text is more than wording:
// chat_completion() looks for "(401)" and "(402)" in it, so the two must change together.
ChatResult error_result(const HttpReply &res, const char *log_format) {
    const QString text = QString::fromUtf8(res.body);
    // The log gets at most 2000 characters, while the returned error is not shortened.
    qCCritical(lcLlm, log_format, qUtf8Printable(text.left(2000)));
    QString detail = text;
    if (const auto doc = parse_json(res.body); doc && doc->is_object() && doc->contains("error")) {
        const ojson &e = (*doc)["error"];
        // Prefers the service's own message; a body that is not JSON, or has another shape, is
        // shown as it came.
        if (e.is_object() && e.contains("message")) detail = to_qstring(e["message"]);
    }
    return fail(QStringLiteral("LLM API error (%1): %2").arg(res.status).arg(detail));
}

// Only for a result that failed, since it reads res.error(). A time-out gets its own text because
// trying again may help.
ChatResult failure_result(const HttpResult &res, int timeout_s, bool streaming) {
    if (is_http_timeout(res.error())) {
        if (streaming) qCWarning(lcLlm, "LLM streaming request timed out after %ds", timeout_s);
        else qCWarning(lcLlm, "LLM request timed out after %ds", timeout_s);
        return fail(QStringLiteral("Request timed out. Please try again."));
    }
    if (streaming) qCWarning(lcLlm, "LLM streaming network error: %s", qUtf8Printable(res.error()));
    else qCWarning(lcLlm, "LLM network error: %s", qUtf8Printable(res.error()));
    return fail(QStringLiteral("Network error: %1").arg(res.error()));
}

// Sends the request and waits for the full answer. `body` is a copy, so the fallback can change
// its format without touching the caller's, and a second attempt with a new token starts with the
// schema again.
ChatResult request_whole(const QString &url, const QString &key, ojson body, int timeout_s, bool fallback_armed) {
    const QString model = json_str(body, "model");
    qCInfo(lcLlm, "LLM request: model=%s, prompt_chars=%d, timeout=%ds", qUtf8Printable(model),
           prompt_chars(body["messages"]), timeout_s);
    HttpResult res = post_llm(url, key, body, timeout_s);
    note_balance(res);
    if (!res) return failure_result(res, timeout_s, false);
    const QByteArray length = res->header("content-length");
    qCInfo(lcLlm, "LLM response: status=%d, content_length=%s", res->status,
           length.isEmpty() ? "unknown" : length.constData());
    // All three must hold: a 400, a schema that chat_completion() put in itself, and an error that
    // speaks of the format.
    if (res->status == 400 && fallback_armed && mentions_format(res->body)) {
        qCWarning(lcLlm, "Model does not support json_schema, retrying with json_object fallback");
        // Replaces the whole format entry, so the schema is not sent again and the retry asks for
        // some JSON object. The retry has a full time-out of its own, so both together may take
        // twice `timeout_s`.
        body["response_format"] = {{"type", "json_object"}};
        res = post_llm(url, key, body, timeout_s);
        note_balance(res);
        if (!res) return failure_result(res, timeout_s, false);
        qCInfo(lcLlm, "LLM fallback response: status=%d", res->status);
    }
    if (res->status != 200) return error_result(*res, "LLM error response body: %s");
    const auto doc = parse_json(res->body);
    // A 200 may still carry any body, so each level is checked. Whatever is missing becomes a null
    // value, which fails the array test below.
    const ojson choices = doc && doc->is_object() && doc->contains("choices") ? (*doc)["choices"] : ojson();
    if (!choices.is_array() || choices.empty()) return fail(QStringLiteral("Empty choices in LLM response"));
    QString content;
    const ojson &first = choices[0];
    if (first.is_object() && first.contains("message") && first["message"].is_object())
        content = json_str(first["message"], "content");
    // Missing, non-text and empty content end alike as an error, so a success has text in it.
    if (content.isEmpty()) return fail(QStringLiteral("Empty response from LLM"));
    qCInfo(lcLlm, "LLM success: response_chars=%d", int(content.size()));
    return content;
}

// Server-sent events, fed with raw chunks as they arrive.
class SseReader {
public:
    // Keeps a reference, not a copy, so the callback must outlive the reader.
    explicit SseReader(const std::function<void(const QString &)> &cb) : cb_(cb) {}

    // False once a line or the whole answer grows past its limit: the stream
    // is then abandoned.
    bool feed(const QByteArray &chunk) {
        // Once a limit is passed, later chunks are refused as well.
        if (overflow_ || too_long_) return false;
        // Chunks may break anywhere, even inside a character, so bytes wait here and are decoded
        // only as a whole line.
        buffer_.append(chunk);
        qsizetype start = 0, nl;
        // The lines after the one that passed the cap are dropped with the
        // stream, unread (and not warned about again).
        while (!too_long_ && (nl = buffer_.indexOf('\n', start)) >= 0) {
            // Leaves `start` at the long line, which the removal below brings to the front, where
            // the next check finds and reports it.
            if (nl - start > MAX_SSE_LINE_BYTES) break;
            handle(buffer_.mid(start, nl - start));
            start = nl + 1;
        }
        if (too_long_) {
            buffer_.clear();
            return false;
        }
        buffer_.remove(0, start);
        // Catches a finished line that is too long and an unfinished one that has already grown
        // too long; without the second, a stream with no line feeds would fill memory.
        if (buffer_.indexOf('\n') > MAX_SSE_LINE_BYTES ||
            (buffer_.indexOf('\n') < 0 && buffer_.size() > MAX_SSE_LINE_BYTES)) {
            overflow_ = true;
            buffer_.clear();
            qCWarning(lcLlm, "SSE line longer than %lld bytes; stream abandoned",
                      static_cast<long long>(MAX_SSE_LINE_BYTES));
            return false;
        }
        return true;
    }
    bool overflowed() const { return overflow_; }
    bool done() const { return done_; }
    bool too_long() const { return too_long_; }
    // Handles a last line that came without a line feed. Call it when the transfer has ended and
    // before asking done() or content(), since that line may hold the end marker.
    void finish() {
        if (!buffer_.isEmpty()) handle(buffer_);
        buffer_.clear();
    }
    int lines() const { return lines_; }
    int tokens() const { return tokens_; }
    QString content() const { return pieces_; }

private:
    // Reads one line without its line feed and keeps only the text of the first choice. Lines of
    // another shape are skipped rather than failing the stream, as services also send comments and
    // chunks without text.
    void handle(QByteArray raw) {
        if (raw.endsWith('\r')) raw.chop(1);
        const QString line = QString::fromUtf8(raw);  // invalid bytes become U+FFFD
        // Counts blank and skipped lines, too, since the logging limits go by position in the
        // stream.
        ++lines_;
        if (lines_ <= 3) qCDebug(lcLlm, "SSE line %d: %s", lines_, qUtf8Printable(line.left(200)));
        // Nothing after the end marker is read, and fields other than "data:" are passed over.
        if (done_ || line.isEmpty() || !line.startsWith(QLatin1String("data:"))) return;
        QString payload = line.mid(5);
        if (line.startsWith(QLatin1String("data: "))) {
            qsizetype i = 0;
            while (i < payload.size() && payload.at(i).isSpace()) ++i;
            // "data:" is 5 characters, so the payload still starts with the blank: "data: {}"
            // gives " {}" and then "{}".
            payload = payload.mid(i);
        }
        if (payload.trimmed() == QLatin1String("[DONE]")) {
            done_ = true;
            return;
        }
        const auto doc = parse_json(payload.toUtf8());
        if (!doc) {
            if (lines_ <= 5) qCDebug(lcLlm, "SSE line %d is not JSON", lines_);
            return;
        }
        if (!doc->is_object() || !doc->contains("choices")) return;
        const ojson &choices = (*doc)["choices"];
        if (!choices.is_array() || choices.empty() || !choices[0].is_object()) return;
        const ojson &first = choices[0];
        if (!first.contains("delta") || !first["delta"].is_object()) return;
        const QString piece = json_str(first["delta"], "content");
        if (piece.isEmpty()) return;
        // Checked before the piece is stored or passed on, so the text that reaches the callback
        // stays within the cap as well.
        if (pieces_.size() + piece.size() > MAX_STREAMED_ANSWER_CHARS) {
            too_long_ = true;
            qCWarning(lcLlm, "Streamed answer longer than %lld characters; stream abandoned",
                      static_cast<long long>(MAX_STREAMED_ANSWER_CHARS));
            return;
        }
        pieces_ += piece;
        // Counts pieces of text, which need not match the model's tokens; it serves the log.
        ++tokens_;
        // An exception from the caller's callback stops here. Otherwise it would unwind through
        // the HTTP client in the middle of a transfer.
        try {
            if (cb_) cb_(piece);
        } catch (...) {
        }
    }

    const std::function<void(const QString &)> &cb_;
    // Holds the bytes after the last full line between two chunks.
    QByteArray buffer_;
    QString pieces_;
    int lines_ = 0;
    int tokens_ = 0;
    bool done_ = false;
    // overflow_ is about one line, in bytes; too_long_ is about the whole answer, in characters.
    // Each has its own error text.
    bool overflow_ = false;
    bool too_long_ = false;
};

const QString SSE_LINE_TOO_LONG =
    QStringLiteral("The AI service sent a streamed line longer than %1 bytes; the answer was abandoned.")
        .arg(MAX_SSE_LINE_BYTES);
const QString STREAMED_ANSWER_CUT_OFF =
    QStringLiteral("The AI service's streamed answer was cut off before its end; the answer was abandoned.");
const QString STREAMED_ANSWER_TOO_LONG =
    QStringLiteral("The AI service's streamed answer grew past %1 characters; the answer was abandoned.")
        .arg(MAX_STREAMED_ANSWER_CHARS);

// Like request_whole(), but the text reaches `cb` piece by piece. Pieces already passed on cannot
// be taken back if the stream fails later, so a caller must go by the result returned.
ChatResult request_streamed(const QString &url, const QString &key, ojson body, int timeout_s, bool fallback_armed,
                            const std::function<void(const QString &)> &cb) {
    body["stream"] = true;
    qCInfo(lcLlm, "LLM streaming request: model=%s, prompt_chars=%d, timeout=%ds",
           qUtf8Printable(json_str(body, "model")), prompt_chars(body["messages"]), timeout_s);
    auto reader = std::make_unique<SseReader>(cb);
    // Captures the variable `reader`, not the object, so the same function serves the new reader
    // made for the fallback.
    auto feed = [&](const QByteArray &chunk) { return reader->feed(chunk); };
    HttpResult res = post_llm(url, key, body, timeout_s, feed);
    // The limits are asked about first: feed() returning false is what ends the transfer, and its
    // exact reason must win over whatever the client reports for it.
    if (reader->overflowed()) return fail(SSE_LINE_TOO_LONG);
    if (reader->too_long()) return fail(STREAMED_ANSWER_TOO_LONG);
    if (!res) return failure_result(res, timeout_s, true);
    qCInfo(lcLlm, "LLM streaming response: status=%d", res->status);
    if (res->status == 400 && fallback_armed && mentions_format(res->body)) {
        qCWarning(lcLlm, "Model does not support json_schema, retrying streaming with json_object fallback");
        body["response_format"] = {{"type", "json_object"}};
        // A new reader, so lines and text of the refused attempt do not count towards the second.
        reader = std::make_unique<SseReader>(cb);
        res = post_llm(url, key, body, timeout_s, feed);
        if (reader->overflowed()) return fail(SSE_LINE_TOO_LONG);
        if (reader->too_long()) return fail(STREAMED_ANSWER_TOO_LONG);
        if (!res) return failure_result(res, timeout_s, true);
        qCInfo(lcLlm, "LLM streaming fallback response: status=%d", res->status);
    }
    if (res->status != 200) return error_result(*res, "LLM streaming error body: %s");
    // Must come before done(): a "[DONE]" without a line feed is still in the buffer here.
    reader->finish();
    qCInfo(lcLlm, "SSE stream ended after %d lines, collected %d tokens", reader->lines(), reader->tokens());
    // Only the end marker tells a whole answer from one whose connection
    // dropped: an HTTP body that stops early can still read as complete.
    if (!reader->done()) return fail(STREAMED_ANSWER_CUT_OFF);
    const QString content = reader->content();
    if (content.isEmpty()) return fail(QStringLiteral("Empty response from LLM"));
    qCInfo(lcLlm, "LLM streaming success: response_chars=%d", int(content.size()));
    return content;
}

} // namespace

// Runs one chat request and returns the answer's text or an error for the user. Checks that need
// no network for a configured key come first, and exceptions derived from std::exception become
// errors instead of leaving the function.
ChatResult chat_completion(const QString &api_key, const QString &model, const ojson &messages,
                           const ChatOptions &options) {
    try {
        // A blank base address means OpenRouter.
        const QString url = options.base_url.trimmed().isEmpty()
                                ? chat_url(QString::fromLatin1(OPENROUTER_API_ROOT))
                                : chat_url(options.base_url);
        // Account mode follows from the address alone. The key passed in is then ignored,
        // including the marker provider_key() may return, and a token is fetched instead.
        const bool account_mode = url.startsWith(AI_BASE_URL());
        QString key = api_key;
        if (account_mode) {
            key = account_client()->get_access_token();
            if (key.isEmpty()) return fail(SIGN_IN_TEXT);
        } else if (key.isEmpty()) {
            return fail(QStringLiteral("LLM API key not configured"));
        }
        // A key or token never travels in the clear; plain http only to this machine.
        if (!credentials_allowed(url))
            return fail(QStringLiteral("Refusing to send the API key to %1 without https.")
                            .arg(QUrl(url).host()));

        ojson body = ojson::object();
        body["model"] = model.toStdString();
        body["messages"] = messages;
        if (url.contains(QLatin1String(OPENROUTER_HOST))) body["plugins"] = ojson::array({{{"id", "response-healing"}}});
        // An explicit format wins over a schema when both are given.
        if (options.response_format) body["response_format"] = *options.response_format;
        else if (options.json_schema)
            body["response_format"] = {{"type", "json_schema"}, {"json_schema", *options.json_schema}};
        // Unset options are left out of the body, so the service applies its own defaults.
        if (options.temperature) body["temperature"] = *options.temperature;
        if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
        // The fallback is allowed only for a format made from the schema above; one the caller
        // chose explicitly is not replaced.
        const bool armed = options.json_schema.has_value() && !options.response_format.has_value();

        // Both functions take the body by value, so each attempt starts from the same one, and a
        // token callback selects streaming.
        auto attempt = [&](const QString &k) {
            return options.token_callback
                       ? request_streamed(url, k, body, options.timeout_s, armed, options.token_callback)
                       : request_whole(url, k, body, options.timeout_s, armed);
        };
        ChatResult result = attempt(key);
        if (account_mode && !result) {
            // A 401 may only mean that the token has run out, so another is asked for. It is tried
            // once, and only if it differs from the refused one, which would fail the same way
            // again.
            if (result.error().contains(QLatin1String("(401)"))) {
                const QString fresh = account_client()->get_access_token(true);
                if (!fresh.isEmpty() && fresh != key) result = attempt(fresh);
                if (!result && result.error().contains(QLatin1String("(401)")))
                    return fail(EXPIRED_TEXT);
            }
            // Tested after the retry, so a lack of credits met on the second attempt is also
            // named.
            if (!result && result.error().contains(QLatin1String("(402)")))
                return fail(INSUFFICIENT_CREDITS_MSG);
        }
        return result;
    } catch (const std::exception &e) {
        return fail(QStringLiteral("Unexpected error: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace qv
