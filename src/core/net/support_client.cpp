#include "core/net/support_client.h"

#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"
#include "core/app/redaction.h"
#include "core/app/version.h"
#include "core/net/account_client.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSysInfo>
#include <QThread>
#include <QUrl>
#include <condition_variable>
#include <deque>
#include <mutex>

Q_LOGGING_CATEGORY(lcSupport, "support")

namespace qv::support_client {

namespace {

// The events route's answer is never read; a short cap keeps a misbehaving
// peer from holding the quit flush with a long body.
constexpr qint64 EVENTS_ANSWER_CAP = 64 * 1024;

// Transport errors may quote the address, and the bundle's address carries
// the user's note and contact in its query: keep only scheme, host and path.
QString scrub_address(QString error, const QString &url) {
    const QUrl u(url);
    const QString bare = u.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    for (const QString &form : {url, u.toString(), u.toDisplayString(), QString::fromUtf8(u.toEncoded())})
        if (!form.isEmpty()) error.replace(form, bare);
    return error;
}

QString query_value(const QString &text, int max_chars) {
    // Percent-encode everything but the unreserved characters: a "+" must not
    // reach the service as a blank.
    return QString::fromLatin1(QUrl::toPercentEncoding(text.left(max_chars)));
}

HttpResult post(const QString &url, const QByteArray &body, const QByteArray &content_type,
                int timeout_ms, qint64 answer_cap, std::function<bool()> cancelled = {}) {
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.headers = standard_headers(url);
    call.headers.append({QByteArray("Content-Type"), content_type});
    call.body = body;
    call.timeout_ms = timeout_ms;
    call.max_body_bytes = answer_cap;
    call.cancelled = std::move(cancelled);
    HttpResult r = http_client()->send(call);
    if (!r.ok()) return fail(scrub_address(r.error(), url));
    return r;
}

bool upload_crash_impl(const QString &report_path, const std::function<bool()> &cancelled) {
    const QString name = QFileInfo(report_path).fileName();
    QFile f(report_path);
    if (!f.open(QIODevice::ReadOnly)) {
        qCWarning(lcSupport, "Crash upload failed: %s", qUtf8Printable(f.errorString()));
        return false;
    }
    QString error;
    const auto doc = parse_json(f.readAll(), &error);
    if (!doc || !doc->is_object()) {
        qCWarning(lcSupport, "Crash upload failed: %s",
                  qUtf8Printable(doc ? QStringLiteral("the report is not a JSON object") : error));
        return false;
    }
    const HttpResult r = post(support_base() + QStringLiteral("/crash"), dump_json_bytes(*doc, -1),
                              "application/json", TIMEOUT_MS, ANSWER_CAP_BYTES, cancelled);
    if (!r.ok()) {
        qCWarning(lcSupport, "Crash upload failed: %s", qUtf8Printable(r.error()));
        return false;
    }
    if (r->status != 200) {
        qCWarning(lcSupport, "Crash upload failed (%d)", r->status);
        return false;
    }
    mark_crash_uploaded(report_path);
    qCInfo(lcSupport, "Crash report uploaded: %s", qUtf8Printable(name));
    return true;
}

// ---- the crash uploader thread ---------------------------------------------------

struct CrashUploader {
    std::mutex mutex;
    QThread *thread = nullptr;  // the last one started; deleted once it has ended
    bool running = false;       // the thread has not yet decided to end
    bool again = false;         // asked to look again while running
    QStringList listed;         // reports asked for by name, not yet taken
    bool stopped = false;       // quit: no more uploads
    std::atomic_bool cancel{false};
};

CrashUploader &crash_uploader() {
    static auto *u = new CrashUploader;  // threads may outlive static destruction
    return *u;
}

// `pending`: the first round also takes every report not yet uploaded.
void crash_upload_loop(bool pending) {
    CrashUploader &u = crash_uploader();
    const auto cancelled = [&u] { return u.cancel.load(); };
    for (;;) {
        QStringList paths;
        {
            std::lock_guard lock(u.mutex);
            paths.swap(u.listed);
        }
        // A report already uploaded (by an earlier round) is not sent twice.
        const QStringList not_uploaded = pending_crash_reports();
        paths.removeIf([&](const QString &path) { return !not_uploaded.contains(path); });
        if (pending)
            for (const QString &path : not_uploaded)
                if (!paths.contains(path)) paths << path;
        for (const QString &path : paths) {
            if (u.cancel) break;
            (void)upload_crash_impl(path, cancelled);
        }
        std::lock_guard lock(u.mutex);
        if ((!u.again && u.listed.isEmpty()) || u.cancel) {
            u.running = false;
            return;
        }
        pending = u.again;
        u.again = false;
    }
}

// The caller holds the mutex and has seen that no thread is running.
void start_uploader(CrashUploader &u, bool pending) {
    if (u.thread) {
        u.thread->wait();  // it has already decided to end
        delete u.thread;
    }
    u.again = false;
    u.running = true;
    u.thread = QThread::create([pending] { crash_upload_loop(pending); });
    u.thread->setObjectName(QStringLiteral("CrashUploader"));
    u.thread->start();
}

} // namespace

QString support_base() { return API_URL() + QStringLiteral("/support/v1"); }

QString platform_line() {
    const QString kernel = QSysInfo::kernelType();
    QString system = kernel;
    if (kernel == QLatin1String("linux")) system = QStringLiteral("Linux");
    else if (kernel == QLatin1String("darwin")) system = QStringLiteral("Darwin");
    else if (kernel == QLatin1String("winnt")) system = QStringLiteral("Windows");
    QString line = QStringLiteral("%1 %2 %3").arg(system, QSysInfo::kernelVersion(),
                                                  QSysInfo::currentCpuArchitecture());
    return line.simplified();
}

HttpHeaderList standard_headers(const QString &url) {
    QString version = QString::fromLatin1(APP_VERSION);
    if (version.isEmpty()) version = QStringLiteral("unknown");
    HttpHeaderList h;
    h.append({QByteArray("X-QV-Install"), install_id().toLatin1()});
    h.append({QByteArray("X-QV-Session"), session_id().toLatin1()});
    h.append({QByteArray("X-QV-Version"), version.toUtf8()});
    h.append({QByteArray("X-QV-Platform"), platform_line().toUtf8()});
    // The stored token as it is: the service treats it as optional, so an
    // expired one is sent unchanged rather than spending a refresh on it.
    const QString token = account_client()->cached_access_token();
    if (!token.isEmpty() && credentials_allowed(url))
        h.append({QByteArray("Authorization"), "Bearer " + token.toUtf8()});
    return h;
}

Result<QString> upload_bundle(const QString &zip_path, const QString &note, const QString &contact) {
    QFile f(zip_path);
    if (!f.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Could not read %1: %2").arg(QFileInfo(zip_path).fileName(), f.errorString()));
    const QByteArray zip = f.readAll();
    f.close();

    const QString url = support_base() + QStringLiteral("/diagnostics?note=") +
                        query_value(note, NOTE_QUERY_CHARS) + QStringLiteral("&contact=") +
                        query_value(contact, CONTACT_QUERY_CHARS);
    const HttpResult r = post(url, zip, "application/zip", BUNDLE_TIMEOUT_MS, ANSWER_CAP_BYTES);
    if (!r.ok()) return r.failure();
    if (r->status != 200)
        return fail(QStringLiteral("Upload failed (%1): %2").arg(r->status).arg(QString::fromUtf8(r->body).left(200)));
    const auto doc = parse_json(r->body);
    const QString id = doc ? json_str(*doc, "id").trimmed() : QString();
    if (id.isEmpty()) return fail(QStringLiteral("Upload did not return a report id."));
    qCInfo(lcSupport, "Diagnostics uploaded as report %s (%lld bytes)", qUtf8Printable(id),
           static_cast<long long>(zip.size()));
    breadcrumb(QStringLiteral("support.upload"), QStringLiteral("diagnostics sent (%1)").arg(id));
    return id;
}

bool upload_crash(const QString &report_path) { return upload_crash_impl(report_path, {}); }

void upload_pending_crashes_async() {
    CrashUploader &u = crash_uploader();
    std::lock_guard lock(u.mutex);
    if (u.stopped) return;
    if (u.running) {
        u.again = true;
        return;
    }
    if (pending_crash_reports().isEmpty()) return;
    start_uploader(u, true);
}

void upload_crashes_async(const QStringList &report_paths) {
    if (report_paths.isEmpty()) return;
    CrashUploader &u = crash_uploader();
    std::lock_guard lock(u.mutex);
    if (u.stopped) return;
    for (const QString &path : report_paths)
        if (!u.listed.contains(path)) u.listed << path;
    if (!u.running) start_uploader(u, false);
}

bool crash_uploads_running() {
    CrashUploader &u = crash_uploader();
    std::lock_guard lock(u.mutex);
    return u.running;
}

// ---- usage batcher ------------------------------------------------------------------

struct TelemetryBatcher::State {
    Options options;
    mutable std::mutex mutex;  // queue, wake, stopping
    std::condition_variable cv;
    std::deque<ojson> queue;
    bool wake = false;
    bool stopping = false;
    std::atomic_bool enabled{false};
    std::atomic_bool cancel_send{false};
    std::atomic_int starts{0};
    // Used on the GUI thread only.
    int listener_id = 0;
    QThread *thread = nullptr;

    void enqueue(const ojson &event) {
        std::lock_guard lock(mutex);
        queue.push_back(event);
        while (static_cast<int>(queue.size()) > std::max(1, options.max_queue)) queue.pop_front();
        if (static_cast<int>(queue.size()) >= options.flush_at) {
            wake = true;
            cv.notify_all();
        }
    }

    void flush() {
        std::deque<ojson> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(queue);
        }
        if (taken.empty()) return;
        ojson events = ojson::array();
        for (const ojson &e : taken) events.push_back(redact_json(e));
        ojson body = ojson::object();
        body["events"] = std::move(events);
        // The limit bounds the whole send, not only silence: the quit waits on it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
        const auto cancelled = [this, deadline] {
            return cancel_send.load() || std::chrono::steady_clock::now() > deadline;
        };
        (void)post(support_base() + QStringLiteral("/events"), dump_json_bytes(body, -1), "application/json",
                   options.timeout_ms, EVENTS_ANSWER_CAP, cancelled);
    }

    void sender_loop() {
        for (;;) {
            bool send = false;
            {
                std::unique_lock lock(mutex);
                cv.wait_for(lock, options.flush_interval, [this] { return wake || stopping; });
                if (stopping) return;
                wake = false;
                // Read with the wake-up, under the lock switching on takes.
                send = enabled;
            }
            if (send) flush();
        }
    }
};

TelemetryBatcher::TelemetryBatcher() : TelemetryBatcher(Options{}) {}

TelemetryBatcher::TelemetryBatcher(Options options) : state_(std::make_shared<State>()) {
    state_->options = options;
}

TelemetryBatcher::~TelemetryBatcher() {
    if (state_->listener_id) remove_breadcrumb_listener(state_->listener_id);
    shutdown();
}

void TelemetryBatcher::set_enabled(bool on) {
    State &s = *state_;
    if (s.enabled == on) return;
    if (on) {
        {
            // A wake-up left by switching off is stale: taken now, it would
            // send what is queued from here on before its batch is full.
            std::lock_guard lock(s.mutex);
            s.enabled = true;
            s.wake = false;
        }
        // Listeners may still run a moment after removal: they hold the state weakly.
        s.listener_id = add_breadcrumb_listener([w = std::weak_ptr<State>(state_)](const ojson &crumb) {
            if (auto st = w.lock(); st && st->enabled) st->enqueue(crumb);
        });
        bool stopping;
        {
            std::lock_guard lock(s.mutex);
            stopping = s.stopping;
        }
        if (!stopping && (!s.thread || s.thread->isFinished())) {
            delete s.thread;
            s.thread = QThread::create([st = state_] { st->sender_loop(); });
            s.thread->setObjectName(QStringLiteral("Telemetry"));
            ++s.starts;
            s.thread->start();
        }
        qCInfo(lcSupport, "Usage telemetry enabled (opt-in)");
    } else {
        remove_breadcrumb_listener(s.listener_id);
        s.listener_id = 0;
        s.enabled = false;
        {
            std::lock_guard lock(s.mutex);
            s.queue.clear();
            s.wake = true;
            s.cv.notify_all();
        }
        qCInfo(lcSupport, "Usage telemetry disabled");
    }
}

bool TelemetryBatcher::enabled() const { return state_->enabled; }

void TelemetryBatcher::enqueue(const ojson &event) { state_->enqueue(event); }

void TelemetryBatcher::flush() { state_->flush(); }

void TelemetryBatcher::shutdown() {
    State &s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        s.cv.notify_all();
    }
    if (!s.thread) return;
    s.cancel_send = true;
    s.thread->wait();
    delete s.thread;
    s.thread = nullptr;
    s.cancel_send = false;
}

int TelemetryBatcher::queued() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->queue.size());
}

bool TelemetryBatcher::wake_pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->wake;
}

int TelemetryBatcher::senders_started() const { return state_->starts; }

TelemetryBatcher &telemetry() {
    static auto *t = new TelemetryBatcher;  // its thread is ended by shutdown(), never by static destruction
    return *t;
}

void set_telemetry_enabled(bool on) { telemetry().set_enabled(on); }

void shutdown() {
    CrashUploader &u = crash_uploader();
    QThread *thread = nullptr;
    {
        std::lock_guard lock(u.mutex);
        u.stopped = true;
        u.cancel = true;
        thread = u.thread;
        u.thread = nullptr;
    }
    if (thread) {
        thread->wait();
        delete thread;
    }
    telemetry().shutdown();
    telemetry().flush();
}

} // namespace qv::support_client
