/*
 * Runs a browser entirely in memory. The driver, the browsers it launches and their contexts hand
 * one ScriptedWorld down the chain and record launches, options and counts in it under its mutex.
 * A page fetches a ScriptedDocument through the world's serve function on go_to and answers later
 * queries from its own copy. A context and its pages share one ContextState, so cookies set on the
 * context reach the next go_to, and closing the context closes its pages. No wait sleeps: a
 * condition is tested once and either holds or comes back as a timeout failure.
 */
#include "fakes/scripted_browser_driver.h"

#include "core/util/failure_kind.h"

#include <algorithm>

namespace qv::test {

using namespace qv::browser;

namespace {

// Held by shared pointer from the context and from each of its pages, so a page that outlives its
// SContext still finds valid state, with closed set by the context's destructor.
struct ContextState {
    std::shared_ptr<ScriptedWorld> world;
    CookieRecords cookies;
    bool closed = false;
};

class SPage final : public Page {
public:
    SPage(std::shared_ptr<ContextState> c) : c_(std::move(c)) {}

    Status go_to(const QString &url, std::optional<int>) override {
        if (Status st = alive(); !st.ok()) return st;
        c_->world->record_visit(url);
        // serve must be set by now, since calling an empty std::function throws. It runs without
        // the world's mutex, which record_visit has already released, so a script may lock it. It
        // sees the cookies as they are at this moment; cookies added later change nothing until
        // another go_to.
        doc_ = c_->world->serve(url, c_->cookies);
        if (doc_.url.isEmpty()) doc_.url = url;
        return {};
    }
    Result<QString> url() override {
        if (Status st = alive(); !st.ok()) return st.failure();
        return doc_.url;
    }
    Result<QString> title() override {
        if (Status st = alive(); !st.ok()) return st.failure();
        return doc_.title;
    }
    Status wait_for(const Locator &loc, WaitState state, std::optional<int> timeout_ms) override {
        // This points into doc_.elements, so it must not be used after doc_ is replaced further
        // down.
        const ScriptedElement *e = find(loc);
        bool holds = false;
        switch (state) {
        case WaitState::Visible: holds = e && e->visible; break;
        case WaitState::Hidden: holds = !e || !e->visible; break;
        case WaitState::Attached: holds = e; break;
        case WaitState::Detached: holds = !e; break;
        }
        if (holds) return {};
        // The wait still fails after the swap; the new document is only seen by the following
        // call. A click on a missing button thus times out, and a second wait can then find an
        // element that only the after_timeout page has.
        if (doc_.after_timeout) {
            const QString here = doc_.url;
            // The explicit copy matters: the source is owned by doc_ itself, and assigning
            // straight from it would make doc_ drop its own source during the assignment. The
            // address is saved beforehand because the assignment overwrites it.
            doc_ = ScriptedDocument(*doc_.after_timeout);
            if (doc_.url.isEmpty()) doc_.url = here;
        }
        // The limit, 30000 when the caller gives none, only goes into the failure; no time has
        // passed.
        return timeout_failure(timeout_ms.value_or(30000), QStringLiteral("waiting for '%1'").arg(loc.css));
    }
    Result<int> count(const Locator &loc) override {
        if (Status st = alive(); !st.ok()) return st.failure();
        return int(matches(loc).size());
    }
    Result<bool> is_visible(const Locator &loc) override {
        const ScriptedElement *e = find(loc);
        // A missing element or a closed page gives false here, not a failure.
        return e && e->visible;
    }
    Status click(const Locator &loc, std::optional<int> timeout_ms) override {
        if (Status st = wait_for(loc, WaitState::Visible, timeout_ms); !st.ok()) return st;
        // Records the locator's text if it has one and its css otherwise, the same preference
        // matches() uses. Clicks whose wait failed have returned above and leave no record.
        clicked.push_back(loc.text.isEmpty() ? loc.css : loc.text);
        return {};
    }
    Status click_and_wait_for_navigation(const Locator &loc, std::optional<int> timeout_ms) override {
        return click(loc, timeout_ms);
    }
    Status fill(const Locator &loc, const QString &value, std::optional<int> timeout_ms) override {
        if (Status st = wait_for(loc, WaitState::Visible, timeout_ms); !st.ok()) return st;
        filled[loc.css] = value;
        return {};
    }
    Status select_option(const Locator &loc, const QString &, std::optional<int> timeout_ms) override {
        // Attached is enough, so a hidden element can be selected; the chosen option is not
        // recorded.
        return wait_for(loc, WaitState::Attached, timeout_ms);
    }
    Result<bool> is_checked(const Locator &loc, std::optional<int> timeout_ms) override {
        if (Status st = wait_for(loc, WaitState::Attached, timeout_ms); !st.ok()) return st.failure();
        // find() cannot return null here: the wait has just seen the element, and doc_ changes
        // only when a wait fails. Presence alone counts, so an attribute "checked" with the value
        // "false" is still checked.
        return find(loc)->attributes.contains(QStringLiteral("checked"));
    }
    Status scroll_into_view(const Locator &loc, std::optional<int> timeout_ms) override {
        return wait_for(loc, WaitState::Attached, timeout_ms);
    }
    Result<QString> text(const Locator &loc, std::optional<int> timeout_ms) override {
        if (Status st = wait_for(loc, WaitState::Attached, timeout_ms); !st.ok()) return st.failure();
        return find(loc)->text;
    }
    Result<std::optional<QString>> attribute(const Locator &loc, const QString &name, std::optional<int> timeout_ms) override {
        if (Status st = wait_for(loc, WaitState::Attached, timeout_ms); !st.ok()) return st.failure();
        const ScriptedElement *e = find(loc);
        // Tells a missing attribute from one that is present but empty; value() alone would give
        // an empty string for both.
        if (!e->attributes.contains(name)) return std::optional<QString>();
        return std::optional<QString>(e->attributes.value(name));
    }
    Result<ojson> evaluate(const QString &, const ojson &) override { return ojson(); }
    Status wait_for_function(const QString &, const ojson &, std::optional<int> timeout_ms) override {
        // No script is ever run, so a condition cannot come true and each call ends as a timeout.
        return timeout_failure(timeout_ms.value_or(30000), QStringLiteral("waiting for a condition"));
    }
    Status wait_for_network_idle(std::optional<int>) override { return alive(); }
    Result<std::shared_ptr<Download>> expect_download(const std::function<Status()> &, int timeout_ms) override {
        // The callback that would start the download is not called.
        return timeout_failure(timeout_ms, QStringLiteral("waiting for a download"));
    }
    Status bring_to_front() override { return alive(); }
    bool is_closed() override { return closed_ || c_->closed; }
    void set_default_timeout(int) override {}
    void close() override { closed_ = true; }

    QMap<QString, QString> filled;
    QStringList clicked;

private:
    Status alive() const {
        if (closed_ || c_->closed) return fail_as(BROWSER_CLOSED, QStringLiteral("Target closed"));
        return {};
    }
    // Returns matches in document order, which is what nth counts. A locator with text is matched
    // by substring and its css is then ignored. The pointers last only until doc_ is replaced.
    std::vector<const ScriptedElement *> matches(const Locator &loc) const {
        std::vector<const ScriptedElement *> out;
        for (const ScriptedElement &e : doc_.elements) {
            const bool by_text = !loc.text.isEmpty() && e.text.contains(loc.text);
            // The whole css text is tried first, so an element may list a selector that itself
            // contains a comma. Otherwise the list is split at comma plus space: "#go, .ok" finds
            // an element listing ".ok", while "#go,.ok" stays one piece.
            const bool by_css = loc.text.isEmpty() && (e.selectors.contains(loc.css) ||
                                                       // "a, b": any of the listed selectors
                                                       std::any_of(e.selectors.begin(), e.selectors.end(), [&](const QString &s) {
                                                           return loc.css.split(QStringLiteral(", ")).contains(s);
                                                       }));
            if (by_text || by_css) out.push_back(&e);
        }
        return out;
    }
    const ScriptedElement *find(const Locator &loc) const {
        if (closed_ || c_->closed) return nullptr;
        const auto m = matches(loc);
        // nth counts from 0: with two matches, 1 is the last valid value and 2 gives null.
        return loc.nth < int(m.size()) ? m[loc.nth] : nullptr;
    }

    std::shared_ptr<ContextState> c_;
    ScriptedDocument doc_;
    bool closed_ = false;
};

class SContext final : public Context {
public:
    explicit SContext(std::shared_ptr<ContextState> c) : c_(std::move(c)) {}
    // A context that is dropped without close() still leaves open_contexts correct.
    ~SContext() override { close(); }
    Result<std::unique_ptr<Page>> new_page() override {
        if (c_->closed) return fail_as(BROWSER_CLOSED, QStringLiteral("Context closed"));
        return std::unique_ptr<Page>(std::make_unique<SPage>(c_));
    }
    Status add_init_script(const QString &) override { return {}; }
    Result<CookieRecords> cookies() override { return c_->cookies; }
    Status add_cookies(const CookieRecords &cookies) override {
        for (const ojson &c : cookies) {
            // Cookies are keyed by name alone; domain and path play no part. If one call holds the
            // same name twice, the later record stays.
            std::erase_if(c_->cookies, [&](const ojson &o) { return o.value("name", "") == c.value("name", ""); });
            c_->cookies.push_back(c);
        }
        return {};
    }
    Status clear_cookies() override {
        c_->cookies.clear();
        return {};
    }
    void set_default_timeout(int) override {}
    void close() override {
        // Keeps the count right when close() is followed by the destructor: only the first call
        // lowers open_contexts, undoing the increment made in new_context.
        if (c_->closed) return;
        c_->closed = true;
        std::lock_guard lock(c_->world->mutex);
        --c_->world->open_contexts;
    }

private:
    std::shared_ptr<ContextState> c_;
};

class SBrowser final : public Browser {
public:
    explicit SBrowser(std::shared_ptr<ScriptedWorld> w) : w_(std::move(w)) {}
    Result<std::unique_ptr<Context>> new_context(const ContextOptions &options) override {
        std::lock_guard lock(w_->mutex);
        w_->contexts.push_back(options);
        ++w_->open_contexts;
        auto c = std::make_shared<ContextState>();
        c->world = w_;
        return std::unique_ptr<Context>(std::make_unique<SContext>(c));
    }
    bool is_connected() override { return true; }
    void close() override {}

private:
    std::shared_ptr<ScriptedWorld> w_;
};

class SDriver final : public BrowserDriver {
public:
    explicit SDriver(std::shared_ptr<ScriptedWorld> w) : w_(std::move(w)) {}
    Status start() override {
        std::lock_guard lock(w_->mutex);
        ++w_->driver_starts;
        running_ = true;
        return {};
    }
    bool is_running() const override { return running_; }
    Result<std::unique_ptr<Browser>> launch(const LaunchOptions &options) override {
        std::lock_guard lock(w_->mutex);
        // Recorded before the refusal below, so a failed visible launch followed by a headless
        // retry leaves two entries.
        w_->launches.push_back(options);
        if (!options.headless && w_->fail_launch_visible) return fail(QStringLiteral("no display"));
        return std::unique_ptr<Browser>(std::make_unique<SBrowser>(w_));
    }
    void stop() override {
        // A stop without a start, or a second stop, is not counted, whereas start() counts each
        // call.
        if (!running_) return;
        running_ = false;
        std::lock_guard lock(w_->mutex);
        ++w_->driver_stops;
    }

private:
    std::shared_ptr<ScriptedWorld> w_;
    bool running_ = false;
};

} // namespace

// The caller keeps its own pointer to the world to script it and to read the records afterwards.
std::unique_ptr<BrowserDriver> make_scripted_driver(std::shared_ptr<ScriptedWorld> world) {
    return std::make_unique<SDriver>(std::move(world));
}

} // namespace qv::test
