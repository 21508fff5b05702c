#pragma once
// Client of the account service's support routes: diagnostics bundles,
// single crash reports and opt-in usage events. Plain POST calls with the
// support headers and the stored access token when there is one: no token
// refresh, no retry. Nothing here logs a request address (the bundle's note
// and contact travel in the query).
#include "core/net/http_client.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

class QThread;

namespace qv::support_client {

inline constexpr int TIMEOUT_MS = 30'000;                // crash upload
inline constexpr int BUNDLE_TIMEOUT_MS = 4 * TIMEOUT_MS; // bundle upload
inline constexpr int EVENTS_TIMEOUT_MS = 15'000;         // usage batch, also the quit flush
inline constexpr std::chrono::milliseconds FLUSH_INTERVAL{45'000};
inline constexpr int FLUSH_AT = 25;
inline constexpr int MAX_QUEUE = 500;
inline constexpr int NOTE_QUERY_CHARS = 2000;
inline constexpr int CONTACT_QUERY_CHARS = 200;
// The service answers with a small JSON object; anything far larger is not it.
inline constexpr qint64 ANSWER_CAP_BYTES = 1024 * 1024;

// API_URL() + "/support/v1".
QString support_base();

// "X-QV-Install", "X-QV-Session", "X-QV-Version", "X-QV-Platform", and
// "Authorization" with the stored access token when one is stored and `url`
// may carry it (https, or plain http to this computer).
HttpHeaderList standard_headers(const QString &url);
// System name, release and processor architecture on one line.
QString platform_line();

// Uploads a built bundle; the report id, or why not. Blocks up to 120 s of
// silence: worker threads only.
Result<QString> upload_bundle(const QString &zip_path, const QString &note = {},
                              const QString &contact = {});

// Sends one crash report; true when the service accepted it (the report is
// then marked uploaded). Failures only reach the log.
bool upload_crash(const QString &report_path);

// Sends every report not yet uploaded, oldest first, on the one "CrashUploader"
// thread; returns at once. A call while that thread runs makes it look again
// when it is done instead of starting a second one.
void upload_pending_crashes_async();
// Sends the named reports, in order, on that same thread; returns at once.
void upload_crashes_async(const QStringList &report_paths);
// Whether that thread still has reports to look at (tests).
bool crash_uploads_running();

// The opt-in usage batcher: breadcrumbs queue while it is on and leave in
// batches from its "Telemetry" thread.
class TelemetryBatcher {
public:
    struct Options {
        std::chrono::milliseconds flush_interval = FLUSH_INTERVAL;
        int flush_at = FLUSH_AT;
        int max_queue = MAX_QUEUE;
        int timeout_ms = EVENTS_TIMEOUT_MS;
    };

    TelemetryBatcher();
    explicit TelemetryBatcher(Options options);
    // Ends the sender thread (see shutdown).
    ~TelemetryBatcher();
    TelemetryBatcher(const TelemetryBatcher &) = delete;
    TelemetryBatcher &operator=(const TelemetryBatcher &) = delete;

    // GUI thread. A call that does not change the state does nothing. On:
    // listens to breadcrumbs and starts the sender unless it is alive. Off:
    // stops listening, empties the queue; the sender stays and sends nothing.
    void set_enabled(bool on);
    bool enabled() const;

    // The breadcrumb listener's body: queue one event, keeping the newest
    // `max_queue`; wakes the sender at `flush_at` or more.
    void enqueue(const ojson &event);
    // Takes the whole queue and posts it (redacted) to the events route on
    // the calling thread; the answer is not read and failures are dropped.
    void flush();
    // Quit: ends the sender thread, cutting short a batch under way. After
    // it the batcher sends only through an explicit flush.
    void shutdown();

    // For tests: events waiting, whether the sender has been woken and not
    // yet taken the wake-up, and how many sender threads were ever started.
    int queued() const;
    bool wake_pending() const;
    int senders_started() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The batcher of the process.
TelemetryBatcher &telemetry();
// Switches the process batcher.
void set_telemetry_enabled(bool on);

// Quit: ends the "CrashUploader" and "Telemetry" threads (an upload under way
// is cut short), then sends the queued usage events once on the calling
// thread, bounded by the 15 s events limit.
void shutdown();

} // namespace qv::support_client
