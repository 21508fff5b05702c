#include "core/browser/webdriver_driver.h"

#include "core/app/app_paths.h"
#include "core/net/http_client.h"
#include "core/util/failure_kind.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>

#include <deque>

#include <mutex>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcWebDriver, "browser.webdriver")

namespace qv::browser {

Failure timeout_failure(int timeout_ms, const QString &what) {
    return fail_as(BROWSER_TIMEOUT, QStringLiteral("Timeout %1ms exceeded while %2.").arg(timeout_ms).arg(what));
}

QStringList container_switches(bool as_root) {
    QStringList s;
    // Chromium's sandbox cannot start as root (containers, CI); everywhere
    // else the browser keeps it, since it shows pages from outside.
    if (as_root) s << QStringLiteral("--no-sandbox");
    s << QStringLiteral("--disable-gpu") << QStringLiteral("--disable-quic") << QStringLiteral("--no-first-run")
      << QStringLiteral("--no-default-browser-check") << QStringLiteral("--disable-background-networking")
      << QStringLiteral("--disable-component-update") << QStringLiteral("--disable-sync")
      << QStringLiteral("--disable-dev-shm-usage") << QStringLiteral("--password-store=basic");
    return s;
}

QStringList container_switches() {
#ifdef Q_OS_UNIX
    return container_switches(::geteuid() == 0);
#else
    return container_switches(false);
#endif
}

Result<ojson> webdriver_reply(int status, const QByteArray &body) {
    const std::optional<ojson> doc = parse_json(body);
    const ojson value = doc && doc->is_object() && doc->contains("value") ? (*doc)["value"] : ojson();
    if (status == 200) return value;
    const QString code = value.is_object() ? json_str(value, "error") : QString();
    QString message = value.is_object() ? json_str(value, "message") : QString();
    message = message.section(QLatin1Char('\n'), 0, 0);  // drop the driver's stack dump
    const QString text = QStringLiteral("%1: %2").arg(code.isEmpty() ? QString::number(status) : code, message);
    if (code == QLatin1String("no such window") || code == QLatin1String("invalid session id") ||
        message.contains(QLatin1String("disconnected")) || message.contains(QLatin1String("target window already closed")))
        return fail_as(BROWSER_CLOSED, text);
    return fail(text);
}

namespace {

constexpr int POLL_MS = 50;
// A locator operation the page itself refused (a bad selector, no such option).
constexpr const char *PAGE_REFUSED = "browser.page_refused";

// Every locator operation runs through this one function in the page.
const char *LOCATOR_SCRIPT = R"JS(
const [css, text, nth, op, extra] = arguments;
let els;
try { els = Array.from(document.querySelectorAll(css || '*')); }
catch (e) { return {error: 'Invalid selector: ' + css}; }
if (text) {
  const skip = new Set(['SCRIPT', 'STYLE', 'HEAD', 'TITLE', 'NOSCRIPT', 'TEMPLATE', 'HTML']);
  const has = e => !skip.has(e.tagName) && (e.textContent || '').includes(text);
  els = els.filter(e => has(e) && !Array.from(e.children).some(has));
}
const vis = e => {
  if (!e || !e.isConnected) return false;
  const r = e.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return false;
  return getComputedStyle(e).visibility === 'visible';
};
const el = els[nth];
switch (op) {
  case 'count': return {value: els.length};
  case 'visible': return {value: vis(el)};
  case 'attached': return {value: !!el};
  case 'checked': return {found: !!el, value: !!(el && el.checked)};
  case 'element': return {value: el || null, visible: vis(el)};
  case 'text': return {found: !!el, value: el ? (el.innerText ?? el.textContent ?? '') : null};
  case 'attr': return {found: !!el, value: el ? el.getAttribute(extra) : null};
  case 'scroll':
    if (el) el.scrollIntoView({block: 'center', inline: 'center'});
    return {found: !!el, value: !!el};
  case 'select': {
    if (!el) return {found: false, value: false};
    if (el.tagName !== 'SELECT') return {error: 'Element is not a <select> element'};
    const opt = Array.from(el.options).find(o => o.value === extra);
    if (!opt) return {error: 'No option with value ' + JSON.stringify(extra)};
    el.value = extra;
    opt.selected = true;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
    return {found: true, value: true};
  }
}
return {error: 'Unknown operation ' + op};
)JS";

// Every document of every context: counts the page's own open requests so
// network idle can be told; it must run before the page's scripts.
const char *NETWORK_SCRIPT = R"JS(
(() => {
  if (window.__qvNet) return;
  const s = {open: 0, last: performance.now()};
  Object.defineProperty(window, '__qvNet', {value: s, enumerable: false});
  const bump = d => { s.open = Math.max(0, s.open + d); s.last = performance.now(); };
  const origFetch = window.fetch;
  if (origFetch) {
    // A fetch stays open until its body has arrived, read by the page or not:
    // a copy of the response is read to its end.
    window.fetch = function (...a) {
      bump(1);
      return origFetch.apply(this, a).then(r => {
        let copy = null;
        try { copy = r.clone(); } catch (e) {}
        if (copy) copy.arrayBuffer().catch(() => {}).finally(() => bump(-1));
        else bump(-1);
        return r;
      }, e => { bump(-1); throw e; });
    };
  }
  const origSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (...a) {
    bump(1);
    this.addEventListener('loadend', () => bump(-1), {once: true});
    return origSend.apply(this, a);
  };
})();
)JS";

const char *NETWORK_IDLE_CHECK = R"JS(
if (document.readyState !== 'complete') return false;
const s = window.__qvNet;
if (!s) return true;
return s.open === 0 && performance.now() - s.last >= 500;
)JS";

const char *DOC_MARK = "window.__qvDoc = arguments[0]; return true;";
const char *DOC_LOADED = R"JS(
if (window.__qvDoc === arguments[0]) return null;
if (document.readyState !== 'complete') return null;
return location.href;
)JS";

bool truthy(const ojson &v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return true;
}

QString element_id(const ojson &ref) {
    if (!ref.is_object()) return {};
    for (auto it = ref.begin(); it != ref.end(); ++it)
        if (QString::fromStdString(it.key()).startsWith(QLatin1String("element-6066")) && it->is_string())
            return QString::fromStdString(it->get<std::string>());
    return {};
}

bool process_gone(qint64 pid) {
#ifdef Q_OS_UNIX
    if (pid <= 0) return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return ::kill(pid_t(pid), 0) != 0;
    const QByteArray s = stat.readAll();
    const qsizetype close = s.lastIndexOf(')');
    return close >= 0 && s.size() > close + 2 && s.at(close + 2) == 'Z';
#else
    Q_UNUSED(pid);
    return true;
#endif
}

// Live processes started with `profile` on their command line: the browser
// and the helpers it started (Linux; elsewhere none are found).
QList<qint64> processes_with(const QString &profile) {
    QList<qint64> out;
#ifdef Q_OS_LINUX
    const QByteArray want = profile.toUtf8();
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number) continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains(want) && !process_gone(pid)) out.append(pid);
    }
#else
    Q_UNUSED(profile);
#endif
    return out;
}

// The HTTP side of chromedriver.
class Wire {
public:
    explicit Wire(QString base) : base_(std::move(base)) {}

    Result<ojson> call(const QByteArray &method, const QString &path, const ojson &body = nullptr,
                       int timeout_ms = 60'000) const {
        HttpCall c;
        c.method = method;
        c.url = base_ + path;
        c.timeout_ms = timeout_ms;
        if (method != "GET" && method != "DELETE") {
            c.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
            c.body = QByteArray::fromStdString((body.is_null() ? ojson::object() : body).dump());
        }
        const HttpResult r = CurlHttpClient().send(c);
        if (!r.ok()) return fail_as(BROWSER_CLOSED, QStringLiteral("The browser driver did not answer: %1").arg(r.error()));
        return webdriver_reply(r->status, r->body);
    }

private:
    QString base_;
};

template <class T>
bool is_closed_error(const Result<T> &r) {
    return failed_as(r, BROWSER_CLOSED);
}

// One Chromium with one browsing context.
struct Session {
    std::shared_ptr<Wire> wire;
    QString id;
    qint64 pid = 0;
    QString root;       // temporary folder: profile and downloads
    QString downloads;
    QString debugger_address;  // the browser's own DevTools endpoint
    QString keeper;     // the first tab, never handed out: closing every page must not end the session
    int default_timeout_ms = 30000;
    int download_stall_ms = 60000;

    std::recursive_mutex mutex;  // one command sequence at a time
    QString current;
    QStringList init_scripts;
    QStringList pages;  // open page handles
    bool closed = false;
    std::mutex download_mutex;  // one expected download at a time per context

    QString path(const QString &suffix) const { return QStringLiteral("/session/") + id + suffix; }

    // Callers hold `mutex`.
    Result<ojson> cmd(const QByteArray &method, const QString &suffix, const ojson &body = nullptr) {
        if (closed) return fail_as(BROWSER_CLOSED, QStringLiteral("The browser context is closed."));
        return wire->call(method, path(suffix), body);
    }
    Status switch_to(const QString &handle) {
        if (current == handle) return {};
        auto r = cmd("POST", QStringLiteral("/window"), ojson{{"handle", handle.toStdString()}});
        if (!r.ok()) return r.failure();
        current = handle;
        return {};
    }
    Result<ojson> cdp(const char *command, const ojson &params = ojson::object()) {
        return cmd("POST", QStringLiteral("/goog/cdp/execute"), ojson{{"cmd", command}, {"params", params}});
    }
    Result<ojson> exec(const QString &handle, const QString &script, const ojson &args) {
        std::lock_guard lock(mutex);
        if (Status s = switch_to(handle); !s.ok()) return s.failure();
        return cmd("POST", QStringLiteral("/execute/sync"),
                   ojson{{"script", script.toStdString()}, {"args", args}});
    }

    void close() {
        std::lock_guard lock(mutex);
        if (closed) return;
        (void)wire->call("DELETE", path(QString()), nullptr, 30'000);
        closed = true;
        // The driver ends the browser on its own; make sure, helpers included,
        // then free the profile.
        QElapsedTimer t;
        t.start();
        while ((!process_gone(pid) || !processes_with(root).isEmpty()) && t.elapsed() < 5000) QThread::msleep(POLL_MS);
#ifdef Q_OS_UNIX
        QList<qint64> left = processes_with(root);
        if (!process_gone(pid)) left.prepend(pid);
        for (qint64 p : left) {
            qCWarning(lcWebDriver, "Browser process %lld did not end; killing it.", p);
            ::kill(pid_t(p), SIGKILL);
        }
#endif
        if (!root.isEmpty()) QDir(root).removeRecursively();
    }
};

// Runs `step` every POLL_MS until it says done or `timeout_ms` ran out.
// Errors count as "not yet" (a document in the middle of a navigation),
// except a closed target.
template <class Step>
Status poll(int timeout_ms, const QString &what, Step step) {
    QElapsedTimer t;
    t.start();
    QString last_error;
    for (;;) {
        Result<bool> r = step();
        if (r.ok() && *r) return {};
        if (!r.ok()) {
            if (is_closed_error(r)) return r.failure();
            last_error = r.error();
        }
        if (t.elapsed() >= timeout_ms) {
            if (!last_error.isEmpty()) qCDebug(lcWebDriver, "last error while %s: %s", qUtf8Printable(what), qUtf8Printable(last_error));
            return timeout_failure(timeout_ms, what);
        }
        QThread::msleep(POLL_MS);
    }
}

QString describe(const Locator &loc) {
    QString d = QStringLiteral("locator '%1'").arg(loc.css);
    if (!loc.text.isEmpty()) d += QStringLiteral(" with text '%1'").arg(loc.text);
    if (loc.nth) d += QStringLiteral(" #%1").arg(loc.nth);
    return d;
}

// A DevTools connection to the browser itself, for what chromedriver does
// not pass on: the browser's download events. It belongs to the thread that
// opened it and runs a local event loop while it waits.
class CdpLink {
public:
    ~CdpLink() {
        if (ws_) ws_->abort();
    }

    Status open(const QString &debugger_address, int timeout_ms) {
        HttpCall c;
        c.url = QStringLiteral("http://%1/json/version").arg(debugger_address);
        c.timeout_ms = timeout_ms;
        const HttpResult r = CurlHttpClient().send(c);
        if (!r.ok()) return fail(QStringLiteral("The browser's DevTools did not answer: %1").arg(r.error()));
        const std::optional<ojson> doc = parse_json(r->body);
        const QString url = doc ? json_str(*doc, "webSocketDebuggerUrl") : QString();
        if (url.isEmpty()) return fail(QStringLiteral("The browser's DevTools gave no address."));
        ws_ = std::make_unique<QWebSocket>();
        QObject::connect(ws_.get(), &QWebSocket::textMessageReceived, [this](const QString &text) {
            if (std::optional<ojson> m = parse_json(text.toUtf8()); m && m->is_object()) inbox_.push_back(std::move(*m));
        });
        ws_->open(QUrl(url));
        if (!wait([&] { return ws_->state() == QAbstractSocket::ConnectedState; }, timeout_ms))
            return fail(QStringLiteral("Could not connect to the browser's DevTools: %1").arg(ws_->errorString()));
        return {};
    }

    Result<ojson> call(const char *method, const ojson &params, int timeout_ms) {
        const int id = ++next_id_;
        ws_->sendTextMessage(QString::fromStdString(ojson{{"id", id}, {"method", method}, {"params", params}}.dump()));
        std::optional<ojson> answer;
        // `done` may be asked again after it said yes: it keeps what it took.
        wait([&] {
            if (!answer) answer = take([&](const ojson &m) { return json_int(m, "id") == id; });
            return answer.has_value();
        }, timeout_ms);
        if (!answer) return fail(QStringLiteral("The browser did not answer %1.").arg(QLatin1String(method)));
        if (answer->contains("error")) return fail(json_str((*answer)["error"], "message"));
        return answer->value("result", ojson::object());
    }

    // The parameters of the next event `method` that `accept` takes;
    // nullopt when none came within the time (or the link closed).
    std::optional<ojson> event(const char *method, const std::function<bool(const ojson &)> &accept, int timeout_ms) {
        std::optional<ojson> found;
        wait([&] {
            if (found) return true;
            found = take([&](const ojson &m) {
                return m.value("method", "") == method && m.contains("params") && accept(m["params"]);
            });
            return found.has_value();
        }, timeout_ms);
        if (!found) return std::nullopt;
        return (*found)["params"];
    }

private:
    std::optional<ojson> take(const std::function<bool(const ojson &)> &match) {
        for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
            if (match(*it)) {
                ojson m = std::move(*it);
                inbox_.erase(it);
                return m;
            }
        return std::nullopt;
    }

    bool wait(const std::function<bool()> &done, int timeout_ms) {
        if (done()) return true;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Connected after the inbox's own handler, so it sees the new message.
        QObject::connect(ws_.get(), &QWebSocket::textMessageReceived, &loop, [&] {
            if (done()) loop.quit();
        });
        QObject::connect(ws_.get(), &QWebSocket::connected, &loop, [&] {
            if (done()) loop.quit();
        });
        QObject::connect(ws_.get(), &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        timer.start(std::max(0, timeout_ms));
        loop.exec();
        return done();
    }

    std::unique_ptr<QWebSocket> ws_;
    std::deque<ojson> inbox_;
    int next_id_ = 0;
};

class WdDownload final : public Download {
public:
    WdDownload(std::unique_ptr<CdpLink> link, QString dir, QString guid, QString suggested, int stall_ms)
        : link_(std::move(link)), dir_(std::move(dir)), guid_(std::move(guid)), suggested_(std::move(suggested)),
          stall_ms_(stall_ms) {}

    QString suggested_filename() const override { return suggested_; }

    Status save_as(const QString &path) override {
        if (!done_) {
            // Each progress report restarts the stall limit.
            for (;;) {
                auto progress = link_->event("Browser.downloadProgress", [&](const ojson &p) {
                    return QString::fromStdString(p.value("guid", "")) == guid_;
                }, stall_ms_);
                if (!progress) return fail(QStringLiteral("The download stopped before it was complete."));
                const std::string state = progress->value("state", "");
                if (state == "canceled") return fail(QStringLiteral("The download was interrupted before it was complete."));
                if (state == "completed") break;
            }
            done_ = true;
        }
        const QString file = QDir(dir_).filePath(guid_);
        QFile::remove(path);
        if (QFile::rename(file, path)) return {};
        if (QFile::copy(file, path)) {
            QFile::remove(file);
            return {};
        }
        return fail(QStringLiteral("Could not save the download to %1").arg(path));
    }

private:
    std::unique_ptr<CdpLink> link_;
    QString dir_;
    QString guid_;
    QString suggested_;
    int stall_ms_;
    bool done_ = false;
};

class WdPage final : public Page {
public:
    WdPage(std::shared_ptr<Session> s, QString handle)
        : s_(std::move(s)), handle_(std::move(handle)), timeout_(s_->default_timeout_ms) {}
    ~WdPage() override { close(); }  // a tab nobody can drive any more

    Status go_to(const QString &url, std::optional<int> timeout_ms) override {
        const int limit = timeout_ms.value_or(timeout_);
        const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QString before;
        {
            std::lock_guard lock(s_->mutex);
            if (Status st = s_->switch_to(handle_); !st.ok()) return st;
            (void)s_->cmd("POST", QStringLiteral("/execute/sync"),
                          ojson{{"script", DOC_MARK}, {"args", ojson::array({token.toStdString()})}});
            if (auto cur = s_->cmd("GET", QStringLiteral("/url")); cur.ok() && cur->is_string())
                before = QString::fromStdString(cur->get<std::string>());
            auto r = s_->cmd("POST", QStringLiteral("/url"), ojson{{"url", url.toStdString()}});
            if (!r.ok()) return r.failure();
        }
        const bool same_document = url.contains(QLatin1Char('#')) &&
                                   url.section(QLatin1Char('#'), 0, 0) == before.section(QLatin1Char('#'), 0, 0);
        if (same_document) return {};
        return wait_for_new_document(token, limit, QStringLiteral("loading %1").arg(url));
    }

    Result<QString> url() override {
        std::lock_guard lock(s_->mutex);
        if (Status st = s_->switch_to(handle_); !st.ok()) return st.failure();
        auto r = s_->cmd("GET", QStringLiteral("/url"));
        if (!r.ok()) return r.failure();
        return QString::fromStdString(r->is_string() ? r->get<std::string>() : std::string());
    }

    Result<QString> title() override {
        std::lock_guard lock(s_->mutex);
        if (Status st = s_->switch_to(handle_); !st.ok()) return st.failure();
        auto r = s_->cmd("GET", QStringLiteral("/title"));
        if (!r.ok()) return r.failure();
        return QString::fromStdString(r->is_string() ? r->get<std::string>() : std::string());
    }

    Status wait_for(const Locator &loc, WaitState state, std::optional<int> timeout_ms) override {
        const char *op = (state == WaitState::Visible || state == WaitState::Hidden) ? "visible" : "attached";
        const bool want = state == WaitState::Visible || state == WaitState::Attached;
        static const char *names[] = {"visible", "hidden", "attached", "detached"};
        return poll(timeout_ms.value_or(timeout_), QStringLiteral("waiting for %1 to be %2").arg(describe(loc), names[int(state)]),
                    [&]() -> Result<bool> {
                        auto r = locate(loc, op);
                        if (!r.ok()) return r.failure();
                        return truthy((*r)["value"]) == want;
                    });
    }

    Result<int> count(const Locator &loc) override {
        auto r = locate(loc, "count");
        if (!r.ok()) return r.failure();
        return int(json_int(*r, "value"));
    }

    Result<bool> is_visible(const Locator &loc) override {
        auto r = locate(loc, "visible");
        if (!r.ok()) return r.failure();
        return truthy((*r)["value"]);
    }

    Status click(const Locator &loc, std::optional<int> timeout_ms) override {
        return poll(timeout_ms.value_or(timeout_), QStringLiteral("clicking %1").arg(describe(loc)), [&]() -> Result<bool> {
            return act_on_element(loc, [&](const QString &id) -> Status {
                std::lock_guard lock(s_->mutex);
                auto r = s_->cmd("POST", QStringLiteral("/element/%1/click").arg(id), ojson::object());
                if (!r.ok()) return r.failure();
                return {};
            });
        });
    }

    Status click_and_wait_for_navigation(const Locator &loc, std::optional<int> timeout_ms) override {
        const int limit = timeout_ms.value_or(timeout_);
        const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (auto r = s_->exec(handle_, QString::fromLatin1(DOC_MARK), ojson::array({token.toStdString()})); !r.ok())
            return r.failure();
        if (Status st = click(loc, limit); !st.ok()) return st;
        return wait_for_new_document(token, limit, QStringLiteral("waiting for the navigation after clicking %1").arg(describe(loc)));
    }

    Status fill(const Locator &loc, const QString &value, std::optional<int> timeout_ms) override {
        return poll(timeout_ms.value_or(timeout_), QStringLiteral("filling %1").arg(describe(loc)), [&]() -> Result<bool> {
            return act_on_element(loc, [&](const QString &id) -> Status {
                std::lock_guard lock(s_->mutex);
                if (auto r = s_->cmd("POST", QStringLiteral("/element/%1/clear").arg(id), ojson::object()); !r.ok())
                    return r.failure();
                if (auto r = s_->cmd("POST", QStringLiteral("/element/%1/value").arg(id),
                                     ojson{{"text", value.toStdString()}});
                    !r.ok())
                    return r.failure();
                return {};
            });
        });
    }

    Status select_option(const Locator &loc, const QString &value, std::optional<int> timeout_ms) override {
        QString refusal;
        Status st = poll(timeout_ms.value_or(timeout_), QStringLiteral("selecting in %1").arg(describe(loc)), [&]() -> Result<bool> {
            auto r = locate(loc, "select", value);
            if (!r.ok()) {
                if (!failed_as(r, PAGE_REFUSED)) return r.failure();
                refusal = r.error();  // no such option: waiting will not help
                return true;
            }
            return json_bool(*r, "value");
        });
        if (!st.ok()) return st;
        if (!refusal.isEmpty()) return fail(refusal);
        return {};
    }

    Result<bool> is_checked(const Locator &loc, std::optional<int> timeout_ms) override {
        bool checked = false;
        Status st = poll(timeout_ms.value_or(timeout_), QStringLiteral("reading the state of %1").arg(describe(loc)), [&]() -> Result<bool> {
            auto r = locate(loc, "checked");
            if (!r.ok()) return r.failure();
            checked = json_bool(*r, "value");
            return json_bool(*r, "found");
        });
        if (!st.ok()) return st.failure();
        return checked;
    }

    Status scroll_into_view(const Locator &loc, std::optional<int> timeout_ms) override {
        return poll(timeout_ms.value_or(timeout_), QStringLiteral("scrolling to %1").arg(describe(loc)), [&]() -> Result<bool> {
            auto r = locate(loc, "scroll");
            if (!r.ok()) return r.failure();
            return json_bool(*r, "found");
        });
    }

    Result<QString> text(const Locator &loc, std::optional<int> timeout_ms) override {
        QString out;
        Status st = poll(timeout_ms.value_or(timeout_), QStringLiteral("reading the text of %1").arg(describe(loc)), [&]() -> Result<bool> {
            auto r = locate(loc, "text");
            if (!r.ok()) return r.failure();
            if (!json_bool(*r, "found")) return false;
            out = json_str(*r, "value");
            return true;
        });
        if (!st.ok()) return st.failure();
        return out;
    }

    Result<std::optional<QString>> attribute(const Locator &loc, const QString &name, std::optional<int> timeout_ms) override {
        std::optional<QString> out;
        Status st = poll(timeout_ms.value_or(timeout_), QStringLiteral("reading an attribute of %1").arg(describe(loc)), [&]() -> Result<bool> {
            auto r = locate(loc, "attr", name);
            if (!r.ok()) return r.failure();
            if (!json_bool(*r, "found")) return false;
            out = json_opt_str(*r, "value");
            return true;
        });
        if (!st.ok()) return st.failure();
        return out;
    }

    Result<ojson> evaluate(const QString &function_body, const ojson &args) override {
        return s_->exec(handle_, function_body, args.is_array() ? args : ojson::array({args}));
    }

    Status wait_for_function(const QString &function_body, const ojson &args, std::optional<int> timeout_ms) override {
        return poll(timeout_ms.value_or(timeout_), QStringLiteral("waiting for a condition in the page"), [&]() -> Result<bool> {
            auto r = evaluate(function_body, args);
            if (!r.ok()) return r.failure();
            return truthy(*r);
        });
    }

    Status wait_for_network_idle(std::optional<int> timeout_ms) override {
        return poll(timeout_ms.value_or(timeout_), QStringLiteral("waiting for the network to be idle"), [&]() -> Result<bool> {
            auto r = s_->exec(handle_, QString::fromLatin1(NETWORK_IDLE_CHECK), ojson::array());
            if (!r.ok()) return r.failure();
            return truthy(*r);
        });
    }

    Result<std::shared_ptr<Download>> expect_download(const std::function<Status()> &action, int timeout_ms) override {
        std::lock_guard dl(s_->download_mutex);
        if (s_->debugger_address.isEmpty()) return fail(QStringLiteral("The browser offers no DevTools address."));
        // Downloads are named by their id while they run, so the one this
        // action starts is told apart from any other.
        auto link = std::make_unique<CdpLink>();
        if (Status st = link->open(s_->debugger_address, 10'000); !st.ok()) return st.failure();
        auto set = link->call("Browser.setDownloadBehavior",
                              ojson{{"behavior", "allowAndName"}, {"downloadPath", s_->downloads.toStdString()}, {"eventsEnabled", true}},
                              10'000);
        if (!set.ok()) return set.failure();
        if (Status st = action(); !st.ok()) return st.failure();
        auto begun = link->event("Browser.downloadWillBegin", [](const ojson &) { return true; }, timeout_ms);
        if (!begun) return timeout_failure(timeout_ms, QStringLiteral("waiting for a download to start"));
        return std::shared_ptr<Download>(std::make_shared<WdDownload>(
            std::move(link), s_->downloads, json_str(*begun, "guid"), json_str(*begun, "suggestedFilename"),
            s_->download_stall_ms));
    }

    Status bring_to_front() override {
        std::lock_guard lock(s_->mutex);
        if (Status st = s_->switch_to(handle_); !st.ok()) return st;
        auto r = s_->cdp("Page.bringToFront");
        if (!r.ok()) return r.failure();
        return {};
    }

    bool is_closed() override {
        if (closed_) return true;
        std::lock_guard lock(s_->mutex);
        auto r = s_->cmd("GET", QStringLiteral("/window/handles"));
        if (!r.ok() || !r->is_array()) return true;
        for (const auto &h : *r)
            if (h.is_string() && QString::fromStdString(h.get<std::string>()) == handle_) return false;
        return true;
    }

    void set_default_timeout(int ms) override { timeout_ = ms; }

    void close() override {
        if (closed_) return;
        closed_ = true;
        std::lock_guard lock(s_->mutex);
        s_->pages.removeAll(handle_);
        if (s_->closed) return;
        if (s_->switch_to(handle_).ok()) (void)s_->cmd("DELETE", QStringLiteral("/window"));
        // Commands need an open current window; the keeper tab always is one.
        s_->current.clear();
        (void)s_->switch_to(s_->keeper);
    }

private:
    Result<ojson> locate(const Locator &loc, const char *op, const QString &extra = {}) {
        auto r = s_->exec(handle_, QString::fromLatin1(LOCATOR_SCRIPT),
                          ojson::array({loc.css.toStdString(), loc.text.toStdString(), loc.nth, op, extra.toStdString()}));
        if (!r.ok()) return r.failure();
        if (!r->is_object()) return fail(QStringLiteral("Unexpected answer from the page."));
        if (r->contains("error")) return fail_as(PAGE_REFUSED, json_str(*r, "error"));
        return r;
    }

    // One try of an action on a visible element; false: not ready yet.
    Result<bool> act_on_element(const Locator &loc, const std::function<Status(const QString &)> &action) {
        auto r = locate(loc, "element");
        if (!r.ok()) return r.failure();
        const QString id = element_id((*r)["value"]);
        if (id.isEmpty() || !json_bool(*r, "visible")) return false;
        Status st = action(id);
        if (st.ok()) return true;
        const QString &e = st.error();
        // Covered, moving or replaced: the next look may find it ready.
        if (e.contains(QLatin1String("intercepted")) || e.contains(QLatin1String("stale element")) ||
            e.contains(QLatin1String("not interactable")))
            return false;
        return st.failure();
    }

    Status wait_for_new_document(const QString &token, int limit, const QString &what) {
        QString landed;
        Status st = poll(limit, what, [&]() -> Result<bool> {
            auto r = s_->exec(handle_, QString::fromLatin1(DOC_LOADED), ojson::array({token.toStdString()}));
            if (!r.ok()) return r.failure();
            if (!r->is_string()) return false;
            landed = QString::fromStdString(r->get<std::string>());
            return true;
        });
        if (!st.ok()) return st;
        if (landed.startsWith(QLatin1String("chrome-error:")))
            return fail(QStringLiteral("The page could not be loaded (network error) while %1.").arg(what));
        return {};
    }

    std::shared_ptr<Session> s_;
    QString handle_;
    int timeout_;
    bool closed_ = false;
};

class WdContext final : public Context {
public:
    explicit WdContext(std::shared_ptr<Session> s) : s_(std::move(s)) {}
    ~WdContext() override { close(); }

    Result<std::unique_ptr<Page>> new_page() override {
        std::lock_guard lock(s_->mutex);
        auto r = s_->cmd("POST", QStringLiteral("/window/new"), ojson{{"type", "tab"}});
        if (!r.ok()) return r.failure();
        const QString handle = json_str(*r, "handle");
        if (handle.isEmpty()) return fail(QStringLiteral("The browser opened no tab."));
        if (Status st = s_->switch_to(handle); !st.ok()) return st.failure();
        QStringList scripts{QString::fromLatin1(NETWORK_SCRIPT)};
        scripts += s_->init_scripts;
        for (const QString &src : scripts)
            if (auto a = s_->cdp("Page.addScriptToEvaluateOnNewDocument", ojson{{"source", src.toStdString()}}); !a.ok())
                return a.failure();
        s_->pages.append(handle);
        return std::unique_ptr<Page>(std::make_unique<WdPage>(s_, handle));
    }

    Status add_init_script(const QString &source) override {
        std::lock_guard lock(s_->mutex);
        s_->init_scripts.append(source);
        for (const QString &h : s_->pages) {
            if (Status st = s_->switch_to(h); !st.ok()) return st;
            if (auto a = s_->cdp("Page.addScriptToEvaluateOnNewDocument", ojson{{"source", source.toStdString()}}); !a.ok())
                return a.failure();
        }
        return {};
    }

    Result<CookieRecords> cookies() override {
        std::lock_guard lock(s_->mutex);
        if (Status st = s_->switch_to(s_->keeper); !st.ok()) return st.failure();
        auto r = s_->cdp("Network.getAllCookies");
        if (!r.ok()) return r.failure();
        CookieRecords out;
        if (r->contains("cookies") && (*r)["cookies"].is_array())
            for (const ojson &c : (*r)["cookies"]) {
                ojson rec;
                for (const char *key : {"name", "value", "domain", "path", "expires", "httpOnly", "secure", "sameSite"})
                    if (c.contains(key)) rec[key] = c[key];
                out.push_back(std::move(rec));
            }
        return out;
    }

    Status add_cookies(const CookieRecords &cookies) override {
        ojson list = ojson::array();
        for (const ojson &c : cookies) {
            if (!c.is_object() || !c.contains("name") || !c.contains("value")) continue;
            ojson rec;
            for (const char *key : {"name", "value", "domain", "path", "url", "httpOnly", "secure"})
                if (c.contains(key)) rec[key] = c[key];
            if (c.contains("expires") && c["expires"].is_number() && c["expires"].get<double>() > 0) rec["expires"] = c["expires"];
            if (c.contains("sameSite") && c["sameSite"].is_string()) {
                const std::string ss = c["sameSite"].get<std::string>();
                if (ss == "Strict" || ss == "Lax" || ss == "None") rec["sameSite"] = ss;
            }
            list.push_back(std::move(rec));
        }
        if (list.empty()) return {};
        std::lock_guard lock(s_->mutex);
        if (Status st = s_->switch_to(s_->keeper); !st.ok()) return st;
        auto r = s_->cdp("Network.setCookies", ojson{{"cookies", list}});
        if (!r.ok()) return r.failure();
        return {};
    }

    Status clear_cookies() override {
        std::lock_guard lock(s_->mutex);
        if (Status st = s_->switch_to(s_->keeper); !st.ok()) return st;
        auto r = s_->cdp("Network.clearBrowserCookies");
        if (!r.ok()) return r.failure();
        return {};
    }

    void set_default_timeout(int ms) override { s_->default_timeout_ms = ms; }
    void close() override { s_->close(); }

private:
    std::shared_ptr<Session> s_;
};

struct DriverState {
    std::shared_ptr<Wire> wire;
    ChromiumPaths paths;
    std::mutex mutex;
    std::vector<std::weak_ptr<Session>> sessions;
};

class WdBrowser final : public Browser {
public:
    WdBrowser(std::shared_ptr<DriverState> d, LaunchOptions o) : d_(std::move(d)), o_(std::move(o)) {}
    ~WdBrowser() override { close(); }

    Result<std::unique_ptr<Context>> new_context(const ContextOptions &options) override {
        if (closed_) return fail_as(BROWSER_CLOSED, QStringLiteral("The browser is closed."));
        QTemporaryDir tmp(QDir::temp().filePath(QStringLiteral("quivolt-browser-XXXXXX")));
        if (!tmp.isValid()) return fail(QStringLiteral("Could not create a browser profile folder."));
        tmp.setAutoRemove(false);
        const QString root = tmp.path();
        const QString profile = QDir(root).filePath(QStringLiteral("profile"));
        const QString downloads = QDir(root).filePath(QStringLiteral("downloads"));
        QDir().mkpath(profile);
        QDir().mkpath(downloads);

        QStringList args = container_switches();
        if (o_.headless) args << QStringLiteral("--headless");
        args << QStringLiteral("--user-data-dir=") + profile
             << QStringLiteral("--window-size=%1,%2").arg(options.viewport.width()).arg(options.viewport.height());
        if (!options.user_agent.isEmpty()) args << QStringLiteral("--user-agent=") + options.user_agent;
        args += o_.args;

        ojson chrome{{"binary", d_->paths.browser.toStdString()}, {"args", to_json(args)}};
        chrome["prefs"] = ojson{{"download.default_directory", downloads.toStdString()},
                                {"download.prompt_for_download", false},
                                {"download.directory_upgrade", true},
                                {"safebrowsing.enabled", false},
                                {"credentials_enable_service", false},
                                {"profile.password_manager_enabled", false}};
        if (o_.hide_automation) chrome["excludeSwitches"] = ojson::array({"enable-automation"});
        const ojson caps{{"capabilities",
                          {{"alwaysMatch",
                            {{"browserName", "chrome"},
                             {"pageLoadStrategy", "none"},
                             {"unhandledPromptBehavior", "accept"},
                             {"goog:chromeOptions", chrome}}}}}};
        auto r = d_->wire->call("POST", QStringLiteral("/session"), caps, 90'000);
        if (!r.ok()) {
            QDir(root).removeRecursively();
            return fail(QStringLiteral("Could not start the browser: %1").arg(r.error()));
        }
        auto s = std::make_shared<Session>();
        s->wire = d_->wire;
        s->id = json_str(*r, "sessionId");
        const ojson caps_back = r->contains("capabilities") ? (*r)["capabilities"] : ojson::object();
        s->pid = json_int(caps_back, "goog:processID");
        if (caps_back.contains("goog:chromeOptions"))
            s->debugger_address = json_str(caps_back["goog:chromeOptions"], "debuggerAddress");
        s->root = root;
        s->downloads = downloads;
        s->default_timeout_ms = options.default_timeout_ms;
        s->download_stall_ms = options.download_stall_ms;
        {
            std::lock_guard lock(s->mutex);
            auto w = s->cmd("GET", QStringLiteral("/window"));
            if (!w.ok() || !w->is_string()) {
                s->close();
                return fail(QStringLiteral("Could not start the browser: no window."));
            }
            s->keeper = s->current = QString::fromStdString(w->get<std::string>());
            const ojson behaviour = options.accept_downloads
                                        ? ojson{{"behavior", "allow"}, {"downloadPath", downloads.toStdString()}}
                                        : ojson{{"behavior", "deny"}};
            if (auto b = s->cdp("Browser.setDownloadBehavior", behaviour); !b.ok())
                (void)s->cdp("Page.setDownloadBehavior", behaviour);
        }
        {
            std::lock_guard lock(d_->mutex);
            d_->sessions.push_back(s);
            sessions_.push_back(s);
        }
        return std::unique_ptr<Context>(std::make_unique<WdContext>(s));
    }

    bool is_connected() override { return !closed_; }

    void close() override {
        if (closed_) return;
        closed_ = true;
        for (auto &w : sessions_)
            if (auto s = w.lock()) s->close();
        sessions_.clear();
    }

private:
    std::shared_ptr<DriverState> d_;
    LaunchOptions o_;
    std::vector<std::weak_ptr<Session>> sessions_;
    bool closed_ = false;
};

class WdDriver final : public BrowserDriver {
public:
    WdDriver(ChromiumPaths paths, QProcessEnvironment env) : env_(std::move(env)) {
        d_ = std::make_shared<DriverState>();
        d_->paths = std::move(paths);
    }
    ~WdDriver() override { stop(); }

    Status start() override {
        if (is_running()) return {};
        quint16 port = 0;
        {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, 0)) return fail(QStringLiteral("No free local port for the browser driver."));
            port = probe.serverPort();
        }
        proc_ = std::make_unique<QProcess>();
        prepare_child_process(*proc_);
        proc_->setProgram(d_->paths.driver);
        proc_->setArguments({QStringLiteral("--port=%1").arg(port)});
        proc_->setProcessEnvironment(env_);
        proc_->setStandardInputFile(QProcess::nullDevice());
        proc_->setStandardOutputFile(QProcess::nullDevice());
        proc_->setStandardErrorFile(QProcess::nullDevice());
        proc_->start();
        if (!proc_->waitForStarted(15'000)) {
            const QString e = proc_->errorString();
            proc_.reset();
            return fail(QStringLiteral("Could not start the browser driver: %1").arg(e));
        }
        d_->wire = std::make_shared<Wire>(QStringLiteral("http://127.0.0.1:%1").arg(port));
        Status ready = poll(20'000, QStringLiteral("starting the browser driver"), [&]() -> Result<bool> {
            if (proc_->state() == QProcess::NotRunning) return fail_as(BROWSER_CLOSED, QStringLiteral("The browser driver exited."));
            HttpCall c;
            c.url = QStringLiteral("http://127.0.0.1:%1/status").arg(port);
            c.timeout_ms = 2000;
            const HttpResult r = CurlHttpClient().send(c);
            if (!r.ok() || r->status != 200) return false;
            std::optional<ojson> doc = parse_json(r->body);
            return doc && doc->contains("value") && json_bool((*doc)["value"], "ready");
        });
        if (!ready.ok()) {
            stop();
            return fail(QStringLiteral("Could not start the browser driver: %1").arg(ready.error()));
        }
        return {};
    }

    bool is_running() const override { return proc_ && proc_->state() != QProcess::NotRunning; }

    Result<std::unique_ptr<Browser>> launch(const LaunchOptions &options) override {
        if (!is_running()) return fail_as(BROWSER_CLOSED, QStringLiteral("The browser driver is not running."));
        return std::unique_ptr<Browser>(std::make_unique<WdBrowser>(d_, options));
    }

    void stop() override {
        std::vector<std::shared_ptr<Session>> open;
        {
            std::lock_guard lock(d_->mutex);
            for (auto &w : d_->sessions)
                if (auto s = w.lock()) open.push_back(s);
            d_->sessions.clear();
        }
        if (is_running())
            for (auto &s : open) s->close();
        if (proc_) {
            if (proc_->state() != QProcess::NotRunning) {
                proc_->terminate();
                if (!proc_->waitForFinished(3000)) {
                    proc_->kill();
                    proc_->waitForFinished(3000);
                }
            }
            proc_.reset();
        }
        for (auto &s : open) s->close();  // folders of sessions the driver could not end
    }

private:
    std::shared_ptr<DriverState> d_;
    QProcessEnvironment env_;
    std::unique_ptr<QProcess> proc_;
};

} // namespace

std::unique_ptr<BrowserDriver> make_webdriver_driver(ChromiumPaths paths, QProcessEnvironment env) {
    return std::make_unique<WdDriver>(std::move(paths), std::move(env));
}

} // namespace qv::browser
