#pragma once
// Drives a Chromium browser for sources that work on a user's own account on
// a web site. The layers: a driver (the automation service), browsers it
// launches, a browsing context per browser session (cookies, downloads, init
// scripts, user agent, window size) and tabs ("pages") in a context.
//
// Elements are addressed by locators, never by handles kept across calls, so
// a call always sees the live page. Every wait has a time limit in ms; a wait
// that runs out fails with a failure of kind BROWSER_TIMEOUT. Operations on a
// closed tab, context or browser fail with kind BROWSER_CLOSED.
//
// Objects belong to the thread that made them (the real driver's child
// processes do); the one exception is that tabs of one context may be driven
// from several threads at once, their commands taking turns.
#include "core/util/json.h"
#include "core/util/failure_kind.h"
#include "core/util/result.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv::browser {

inline constexpr const char *BROWSER_TIMEOUT = "browser.timeout";
inline constexpr const char *BROWSER_CLOSED = "browser.closed";

template <class T>
bool is_timeout(const Result<T> &r) {
    return failed_as(r, BROWSER_TIMEOUT);
}
// The text of a wait that ran out; kind BROWSER_TIMEOUT.
Failure timeout_failure(int timeout_ms, const QString &what);

// CSS selector, optionally narrowed to the innermost elements whose text
// contains `text`; `nth` picks among the matches (0: the first).
struct Locator {
    QString css;
    QString text;
    int nth = 0;

    static Locator at(QString css, int nth = 0) { return {std::move(css), {}, nth}; }
    static Locator with_text(QString text, QString css = QStringLiteral("*")) {
        return {std::move(css), std::move(text), 0};
    }
};

enum class WaitState { Visible, Hidden, Attached, Detached };

// Cookie records in the driver's form: "name", "value", "domain", "path",
// "expires" (seconds since the epoch, -1 for a session cookie), "httpOnly",
// "secure" and, when known, "sameSite".
using CookieRecord = ojson;
using CookieRecords = std::vector<ojson>;

struct LaunchOptions {
    bool headless = true;
    // Extra command-line switches (the container switches are always there).
    QStringList args;
    // Drop the switches that announce an automated browser.
    bool hide_automation = false;
};

struct ContextOptions {
    QSize viewport{1440, 900};
    QString user_agent;  // empty: the browser's own
    bool accept_downloads = true;
    int default_timeout_ms = 30000;
    // A download whose file stops growing this long fails while it is saved.
    int download_stall_ms = 60000;
};

// A download in progress; saved on the thread that expected it.
class Download {
public:
    virtual ~Download() = default;
    // Waits until the file is whole, then moves it to `path` (replacing it);
    // fails when the browser gave the download up.
    virtual Status save_as(const QString &path) = 0;
    virtual QString suggested_filename() const = 0;
};

class Page {
public:
    virtual ~Page() = default;

    // Loads `url` and waits for its load event; no limit given: the default.
    virtual Status go_to(const QString &url, std::optional<int> timeout_ms = {}) = 0;
    virtual Result<QString> url() = 0;
    virtual Result<QString> title() = 0;

    virtual Status wait_for(const Locator &loc, WaitState state, std::optional<int> timeout_ms = {}) = 0;
    virtual Result<int> count(const Locator &loc) = 0;
    // Looks once: attached, with a box of its own and not hidden by style.
    virtual Result<bool> is_visible(const Locator &loc) = 0;
    // Wait for the element to be visible, then click it as a user would.
    virtual Status click(const Locator &loc, std::optional<int> timeout_ms = {}) = 0;
    // Click and wait for the document it leads to to load.
    virtual Status click_and_wait_for_navigation(const Locator &loc, std::optional<int> timeout_ms = {}) = 0;
    // Replaces the field's content by typing `value`.
    virtual Status fill(const Locator &loc, const QString &value, std::optional<int> timeout_ms = {}) = 0;
    virtual Status select_option(const Locator &loc, const QString &value, std::optional<int> timeout_ms = {}) = 0;
    virtual Status scroll_into_view(const Locator &loc, std::optional<int> timeout_ms = {}) = 0;
    // A checkbox's state; waits for it to be attached.
    virtual Result<bool> is_checked(const Locator &loc, std::optional<int> timeout_ms = {}) = 0;
    // The element's rendered text; waits for it to be attached.
    virtual Result<QString> text(const Locator &loc, std::optional<int> timeout_ms = {}) = 0;
    // Absent when the element has no such attribute.
    virtual Result<std::optional<QString>> attribute(const Locator &loc, const QString &name,
                                                     std::optional<int> timeout_ms = {}) = 0;

    // Runs a function body in the page (`arguments[i]` are `args`) and
    // returns what it returns, as JSON.
    virtual Result<ojson> evaluate(const QString &function_body, const ojson &args = ojson::array()) = 0;
    // Waits until the function body returns a truthy value.
    virtual Status wait_for_function(const QString &function_body, const ojson &args = ojson::array(),
                                     std::optional<int> timeout_ms = {}) = 0;
    // No request of the page's own has been open for 500 ms after its load.
    virtual Status wait_for_network_idle(std::optional<int> timeout_ms = {}) = 0;

    // Runs `action` and waits up to `timeout_ms` for a download to start.
    virtual Result<std::shared_ptr<Download>> expect_download(const std::function<Status()> &action,
                                                              int timeout_ms) = 0;

    virtual Status bring_to_front() = 0;
    // Also true when the user closed the tab or the browser went away.
    virtual bool is_closed() = 0;
    virtual void set_default_timeout(int ms) = 0;
    virtual void close() = 0;
};

class Context {
public:
    virtual ~Context() = default;
    virtual Result<std::unique_ptr<Page>> new_page() = 0;
    // Runs in every document of this context before the document's own scripts.
    virtual Status add_init_script(const QString &source) = 0;
    virtual Result<CookieRecords> cookies() = 0;
    virtual Status add_cookies(const CookieRecords &cookies) = 0;
    virtual Status clear_cookies() = 0;
    virtual void set_default_timeout(int ms) = 0;
    virtual void close() = 0;
};

class Browser {
public:
    virtual ~Browser() = default;
    virtual Result<std::unique_ptr<Context>> new_context(const ContextOptions &options) = 0;
    virtual bool is_connected() = 0;
    // Closes its contexts; their temporary profiles are deleted.
    virtual void close() = 0;
};

class BrowserDriver {
public:
    virtual ~BrowserDriver() = default;
    virtual Status start() = 0;
    virtual bool is_running() const = 0;
    virtual Result<std::unique_ptr<Browser>> launch(const LaunchOptions &options) = 0;
    // Closes every browser it launched, then ends the automation service.
    virtual void stop() = 0;
};

// Makes the driver a session uses; tests hand sessions a scripted one.
using DriverFactory = std::function<std::unique_ptr<BrowserDriver>()>;

} // namespace qv::browser
