#pragma once
// The one answer of the process to a site's "verify you are human" check.
// Parallel browser sessions tend to meet the check together: the first one to
// report it solves it in a visible browser while the others wait at their
// next checkpoint; the clearance it earns is shared so they need not solve
// their own. It knows nothing of the GUI: a host installs the pause and resume
// hooks (called on the solver's thread) and calls user_confirmed.
#include "core/plugins/plugin_api.h"
#include "core/util/json.h"
#include "core/util/thread_event.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qv {

using CookieList = std::vector<ojson>;  // the browser driver's cookie records

// What resolve needs of the session that met the check.
class VerificationSession {
public:
    virtual ~VerificationSession() = default;
    // Shows the check in a visible browser until it clears, the user confirms
    // through `confirm`, or the session gives up; true when it cleared.
    virtual bool _interactive_solve(const QString &url, ThreadEvent &confirm) = 0;
    virtual CookieList _capture_context_cookies() = 0;
};

class HumanVerificationCoordinator : public VerificationCoordinator {
public:
    static constexpr std::chrono::milliseconds PAUSE_WAIT{30000};

    // Cookies a check leaves behind to prove it was passed; nothing else of
    // the solver's session (its sign-in above all) is ever shared.
    static const QStringList CLEARANCE_COOKIES;

    // `pause_wait`: how long a session that lost the race for the solver
    // waits for the solve to begin (tests shorten it).
    explicit HumanVerificationCoordinator(std::chrono::milliseconds pause_wait = PAUSE_WAIT);

    bool is_paused() const { return !gate_.is_set(); }
    // True when the gate is open; false when `timeout` (seconds) ran out.
    bool wait_until_clear(std::optional<double> timeout = std::nullopt) const;
    std::pair<CookieList, int> get_shared_cookies() const;
    // Keeps the clearance cookies of `cookies`, raises the version and returns it.
    int _store_cookies(const CookieList &cookies);
    // Only the records whose name is one of CLEARANCE_COOKIES.
    static CookieList clearance_cookies(const CookieList &cookies);

    // Called by a session on its own thread when it has met a check; true
    // tells it to repeat its navigation. An error of the solve passes on to
    // the solving session once the gate is open and the solver lock free.
    bool resolve(VerificationSession &downloader, const QString &url, const QString &label = {});

    // Sessions waiting for another's solve to end (for tests).
    int waiting_sessions() const { return waiting_; }

    void set_on_pause(PauseFn fn) override;
    void set_on_resume(ResumeFn fn) override;
    void user_confirmed() override;

private:
    void call_on_pause(const QString &label);
    void call_on_resume();

    std::chrono::milliseconds pause_wait_;
    std::atomic_int waiting_{0};
    ThreadEvent gate_{true};
    ThreadEvent pause_started_;
    ThreadEvent user_confirmed_;
    std::mutex solver_lock_;
    mutable std::mutex cookies_lock_;
    CookieList shared_cookies_;
    int cookies_version_ = 0;
    mutable std::mutex hooks_lock_;
    PauseFn on_pause_;
    ResumeFn on_resume_;
};

// The process-wide coordinator, made on first use from any thread.
std::shared_ptr<HumanVerificationCoordinator> get_coordinator();

} // namespace qv
