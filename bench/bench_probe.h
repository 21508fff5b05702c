#pragma once
// GUI-thread responsiveness probe shared by the workbench benchmarks.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace qv::bench {

// The benchmarks' application: it adds up the wall time the GUI thread spends
// delivering events (outermost deliveries only), so a stretch of work on it
// can be told from its idle waits, whatever blocks inside the work.
class BusyApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override {
        if (depth_ > 0 || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        ++depth_;
        started_ns_ = clock_.nsecsElapsed();
        struct Leave {
            BusyApplication &app;
            ~Leave() {
                app.busy_ns_ += app.clock_.nsecsElapsed() - app.started_ns_;
                --app.depth_;
            }
        } leave{*this};
        return QApplication::notify(receiver, event);
    }
    // Milliseconds spent delivering events on the GUI thread so far, the
    // delivery under way included.
    static double busy_ms() {
        auto *app = dynamic_cast<BusyApplication *>(QCoreApplication::instance());
        if (!app) return 0.0;
        const qint64 open = app->depth_ > 0 ? app->clock_.nsecsElapsed() - app->started_ns_ : 0;
        return double(app->busy_ns_ + open) / 1e6;
    }

private:
    QElapsedTimer clock_ = started();
    static QElapsedTimer started() {
        QElapsedTimer t;
        t.start();
        return t;
    }
    int depth_ = 0;
    qint64 started_ns_ = 0, busy_ns_ = 0;
};

// How long a probe waits for `done` before it gives up.
constexpr qint64 PROBE_LIMIT_MS = 120000;

// Worst lateness (ms) of a timer of `interval_ms` (1 ms unless given) on this
// thread until `done` says so;
// `tick`, when given, runs on every probe first with the elapsed ms.
// Negative when `done` never said so within PROBE_LIMIT_MS. `worst_busy`,
// when given, gets the longest time between two probes that the thread
// spent delivering events: the program's own stall, where the lateness also
// holds the time a busy machine kept the thread waiting for a processor. A
// longer interval costs the thread less CPU over a long wait.
inline double probe_until(const std::function<bool()> &done,
                          const std::function<void(qint64 elapsed_ms)> &tick = {}, double *worst_busy = nullptr,
                          int interval_ms = 1) {
    QEventLoop loop;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    double worst = 0.0, last_busy = BusyApplication::busy_ms();
    if (worst_busy) *worst_busy = 0.0;
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, double(now - last) / 1e6 - double(interval_ms));
        last = now;
        const double busy = BusyApplication::busy_ms();
        if (worst_busy) *worst_busy = std::max(*worst_busy, busy - last_busy);
        last_busy = busy;
        if (tick) tick(now / 1000000);
        if (done()) {
            loop.quit();
        } else if (now / 1000000 >= PROBE_LIMIT_MS) {
            worst = -1.0;
            loop.quit();
        }
    });
    probe.start(interval_ms);
    loop.exec();
    return worst;
}

// The same probe over `seconds` with nothing else running: the machine's own
// lateness, the reference a busy stretch is measured against.
inline double idle_lateness_for(double seconds) {
    QElapsedTimer idle;
    idle.start();
    return probe_until([&] { return double(idle.nsecsElapsed()) / 1e9 >= seconds; });
}

} // namespace qv::bench
