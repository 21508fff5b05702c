#pragma once
// Connecting the user's own AI provider accounts, free of window code:
//  - OpenRouter: a PKCE authorisation (RFC 7636) in the system browser with a
//    loopback redirect, ending in a user-owned key;
//  - ElevenLabs: a pasted key proved against the account's subscription.
// Both block and run on the caller's worker thread. Keys and PKCE verifiers
// are never logged or stored here; storing a key is the caller's business.
#include "core/net/account_client.h"
#include "core/util/result.h"

#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

namespace qv {

namespace openrouter {

// Loopback ports tried in this order for the redirect.
inline constexpr std::array<quint16, 5> CALLBACK_PORTS{3000, 3001, 3002, 8765, 8766};
inline constexpr const char *CALLBACK_PATH = "/callback";
inline constexpr const char *CHALLENGE_METHOD = "S256";
inline constexpr std::chrono::milliseconds WAIT_STEP{500};
inline constexpr std::chrono::seconds REDIRECT_TIMEOUT{180};
inline constexpr int EXCHANGE_TIMEOUT_S = 30;

struct Pkce {
    QString verifier;   // 32 secure random bytes, base64url without padding (43 characters)
    QString challenge;  // SHA-256 of the verifier's text, encoded the same way
};
Pkce generate_pkce();
// The S256 challenge of a verifier.
QString pkce_challenge(const QString &verifier);

// OpenRouter's authorisation page with "callback_url", "code_challenge" and
// "code_challenge_method" form-encoded in this order. `site` empty: OpenRouter's own.
QString build_authorization_url(const QString &callback_url, const QString &code_challenge,
                                const QString &site = {});

// Trades the redirect's code and the verifier for a key.
Result<QString> exchange_code_for_key(const QString &code, const QString &code_verifier,
                                      int timeout_s = EXCHANGE_TIMEOUT_S, const QString &site = {});

struct PkceOptions {
    std::vector<quint16> ports{CALLBACK_PORTS.begin(), CALLBACK_PORTS.end()};
    // Granularity of the wait: the cancel flag and the time limit are checked
    // after each step, and the limit counts steps waited.
    std::chrono::milliseconds step = WAIT_STEP;
    QString site;  // OpenRouter's site; empty: the public one
};

// The whole connection: callback server on 127.0.0.1, browser, wait for the
// redirect, key exchange. The server is stopped and its port freed on every
// way out. `status_cb` (optional) receives each status text; `cancel`
// (optional) ends the wait within one step.
Result<QString> run_pkce_flow(const BrowserOpener &open_browser, const StatusCallback &status_cb = {},
                              const std::atomic_bool *cancel = nullptr,
                              std::chrono::milliseconds timeout = REDIRECT_TIMEOUT,
                              const PkceOptions &options = {});

} // namespace openrouter

namespace elevenlabs {

// The dashboard page where the user makes a key to paste.
inline constexpr const char *ELEVENLABS_KEYS_PAGE = "https://elevenlabs.io/app/settings/api-keys";
inline constexpr const char *SUBSCRIPTION_ROUTE = "/v1/user/subscription";
inline constexpr int KEY_CHECK_TIMEOUT_S = 15;

struct KeyCheck {
    std::optional<QString> tier;             // "unknown" when the answer has none; absent when scoped
    std::optional<int64_t> character_count;  // used in the period
    std::optional<int64_t> character_limit;  // allowed in the period
    bool scoped = false;  // a genuine key without the permission to read the account
};

// Proves a key against ElevenLabs. `api_root` empty: ElevenLabs' public API.
Result<KeyCheck> validate_api_key(const QString &api_key, int timeout_s = KEY_CHECK_TIMEOUT_S,
                                  const QString &api_root = {});

} // namespace elevenlabs

} // namespace qv
