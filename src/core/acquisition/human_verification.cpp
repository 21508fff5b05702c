#include "core/acquisition/human_verification.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcVerification, "human_verification")

namespace qv {

const QStringList HumanVerificationCoordinator::CLEARANCE_COOKIES = {
    QStringLiteral("cf_clearance"), QStringLiteral("__cf_bm"), QStringLiteral("__cflb"),
    QStringLiteral("_cfuvid"),      QStringLiteral("datadome"),
};

HumanVerificationCoordinator::HumanVerificationCoordinator(std::chrono::milliseconds pause_wait)
    : pause_wait_(pause_wait) {}

bool HumanVerificationCoordinator::wait_until_clear(std::optional<double> timeout) const {
    if (!timeout) return gate_.wait();
    const auto ms = std::chrono::milliseconds(qint64(std::max(0.0, *timeout) * 1000.0));
    return gate_.wait(ms);
}

std::pair<CookieList, int> HumanVerificationCoordinator::get_shared_cookies() const {
    std::lock_guard lock(cookies_lock_);
    return {shared_cookies_, cookies_version_};
}

CookieList HumanVerificationCoordinator::clearance_cookies(const CookieList &cookies) {
    CookieList out;
    for (const ojson &c : cookies) {
        if (!c.is_object()) continue;
        const auto name = c.find("name");
        if (name == c.end() || !name->is_string()) continue;
        if (CLEARANCE_COOKIES.contains(QString::fromStdString(name->get<std::string>()))) out.push_back(c);
    }
    return out;
}

int HumanVerificationCoordinator::_store_cookies(const CookieList &cookies) {
    CookieList kept = clearance_cookies(cookies);
    std::lock_guard lock(cookies_lock_);
    shared_cookies_ = std::move(kept);
    return ++cookies_version_;
}

void HumanVerificationCoordinator::set_on_pause(PauseFn fn) {
    std::lock_guard lock(hooks_lock_);
    on_pause_ = std::move(fn);
}

void HumanVerificationCoordinator::set_on_resume(ResumeFn fn) {
    std::lock_guard lock(hooks_lock_);
    on_resume_ = std::move(fn);
}

void HumanVerificationCoordinator::user_confirmed() { user_confirmed_.set(); }

void HumanVerificationCoordinator::call_on_pause(const QString &label) {
    PauseFn fn;
    {
        std::lock_guard lock(hooks_lock_);
        fn = on_pause_;
    }
    if (!fn) return;
    try {
        fn(label.toStdString());
    } catch (const std::exception &e) {
        qCDebug(lcVerification, "on_pause hook failed: %s", e.what());
    } catch (...) {
        qCDebug(lcVerification, "on_pause hook failed");
    }
}

void HumanVerificationCoordinator::call_on_resume() {
    ResumeFn fn;
    {
        std::lock_guard lock(hooks_lock_);
        fn = on_resume_;
    }
    if (!fn) return;
    try {
        fn();
    } catch (const std::exception &e) {
        qCDebug(lcVerification, "on_resume hook failed: %s", e.what());
    } catch (...) {
        qCDebug(lcVerification, "on_resume hook failed");
    }
}

bool HumanVerificationCoordinator::resolve(VerificationSession &downloader, const QString &url, const QString &label) {
    std::unique_lock solver(solver_lock_, std::try_to_lock);
    if (!solver.owns_lock()) {
        qCInfo(lcVerification, "Another worker is handling human verification; pausing.");
        ++waiting_;
        (void)pause_started_.wait(pause_wait_);
        (void)gate_.wait();
        --waiting_;
        return true;
    }

    // Whatever happens below, the gate reopens and the peers go on.
    struct Reopen {
        HumanVerificationCoordinator *self;
        ~Reopen() {
            self->pause_started_.clear();
            self->gate_.set();
            self->call_on_resume();
        }
    };

    user_confirmed_.clear();  // a confirmation of an earlier solve does not end this one
    gate_.clear();
    pause_started_.set();
    const Reopen reopen{this};  // ends before `solver`: the lock is freed last
    qCWarning(lcVerification, "Human verification required (%s); pausing peers and opening a visible browser.",
              qUtf8Printable(label.isEmpty() ? QStringLiteral("download") : label));
    call_on_pause(label);

    if (downloader._interactive_solve(url, user_confirmed_)) {
        const CookieList cookies = clearance_cookies(downloader._capture_context_cookies());
        if (!cookies.empty()) {
            const int version = _store_cookies(cookies);
            qCInfo(lcVerification, "Shared verification cookies captured (v%d).", version);
        }
    }
    return true;
}

std::shared_ptr<HumanVerificationCoordinator> get_coordinator() {
    static std::mutex creation;
    static std::shared_ptr<HumanVerificationCoordinator> instance;
    std::lock_guard lock(creation);
    if (!instance) instance = std::make_shared<HumanVerificationCoordinator>();
    return instance;
}

} // namespace qv
