#pragma once
// What the browser sign-in and picker workers share: the seams tests set
// (browser, flow options, time limit) and the cancel flag their wait polls.
#include "core/net/account_client.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <utility>

namespace qv {

template <class Options> class BrowserFlowSeams {
public:
    void set_browser_opener(BrowserOpener opener) { opener_ = std::move(opener); }
    void set_flow_options(Options options) { options_ = std::move(options); }
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

protected:
    explicit BrowserFlowSeams(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    // The browser a test set, else the system one, which gives up once cancelled.
    BrowserOpener browser_opener() {
        return opener_ ? opener_
                       : BrowserOpener([this](const QString &url) { return open_system_browser(url, &cancel_); });
    }

    std::atomic_bool cancel_{false};
    BrowserOpener opener_;
    Options options_;
    std::chrono::milliseconds timeout_;
};

} // namespace qv
