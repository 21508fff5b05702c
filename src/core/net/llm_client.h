#pragma once
// Provider registry and the one chat-completions client. The registry is cheap
// (settings and credential store, no network); `chat_completion` blocks and
// runs on worker threads.
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

inline constexpr const char *QUIVOLT_ID = "quivolt";
inline constexpr const char *OPENROUTER_ID = "openrouter";
inline constexpr const char *NANOGPT_ID = "nanogpt";
inline constexpr const char *CUSTOM_ID = "custom";
inline constexpr const char *DEFAULT_PROVIDER_ID = "openrouter";
inline constexpr const char *SESSION_MARKER = "quivolt-session";
inline constexpr const char *OPENROUTER_API_ROOT = "https://openrouter.ai/api/v1";
inline constexpr const char *OPENROUTER_HOST = "openrouter.ai";
inline constexpr const char *NANOGPT_API_ROOT = "https://nano-gpt.com/api/v1";

struct LLMProvider {
    QString id;
    QString name;
    QString base_url;
    QString default_model;
    QString key_placeholder;
    QString signup_url;
    bool supports_oauth = false;
    bool response_healing = false;
    bool rich_catalogue = false;
    bool editable_base_url = false;
    bool uses_account = false;

    QString key_name() const { return id + QStringLiteral("_key"); }
    QString model_setting() const { return id + QStringLiteral("_model"); }
};

struct LLMConfig {
    QString provider_id;
    QString provider_name;
    QString api_key;
    QString model;
    QString base_url;
    QString chat_url;
    bool response_healing = false;

    bool is_ready() const { return !api_key.isEmpty() && !model.isEmpty() && !base_url.isEmpty(); }
};

QStringList provider_order();
QString chat_url(const QString &base);
LLMProvider get_provider(const QString &id = {});
std::vector<LLMProvider> byok_providers();
QString active_provider_id();
LLMProvider get_active_provider();
QString provider_model(const LLMProvider &provider);
LLMConfig active_llm();
bool llm_on_credits_meter();
QString active_api_key();
QString active_model();
QString active_base_url();

struct ChatOptions {
    std::optional<ojson> json_schema;      // placed under "json_schema" of the response format
    std::optional<ojson> response_format;  // explicit; wins over json_schema
    std::optional<double> temperature;
    std::optional<int> max_tokens;
    QString base_url;                      // API root or full chat address; empty: OpenRouter
    int timeout_s = 120;
    // When set the answer is streamed and every text piece is passed on.
    std::function<void(const QString &piece)> token_callback;
};

// The answer's text, or an error text fit for the user.
using ChatResult = Result<QString>;

// Longest line a streamed answer may send; a longer one ends the call.
inline constexpr qsizetype MAX_SSE_LINE_BYTES = 1024 * 1024;
// The whole text of a streamed answer; far beyond any reply the program asks for.
inline constexpr qsizetype MAX_STREAMED_ANSWER_CHARS = 4 * 1024 * 1024;

ChatResult chat_completion(const QString &api_key, const QString &model, const ojson &messages,
                           const ChatOptions &options = {});

} // namespace qv
