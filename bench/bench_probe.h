#pragma once
// GUI-thread responsiveness probe shared by the workbench benchmarks.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace qv::bench {

// How long a probe waits for `done` before it gives up.
constexpr qint64 PROBE_LIMIT_MS = 120000;

// Worst lateness (ms) of a 1 ms timer on this thread until `done` says so;
// `tick`, when given, runs on every probe first with the elapsed ms.
// Negative when `done` never said so within PROBE_LIMIT_MS.
inline double probe_until(const std::function<bool()> &done,
                          const std::function<void(qint64 elapsed_ms)> &tick = {}) {
    QEventLoop loop;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    double worst = 0.0;
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, double(now - last) / 1e6 - 1.0);
        last = now;
        if (tick) tick(now / 1000000);
        if (done()) {
            loop.quit();
        } else if (now / 1000000 >= PROBE_LIMIT_MS) {
            worst = -1.0;
            loop.quit();
        }
    });
    probe.start(1);
    loop.exec();
    return worst;
}

} // namespace qv::bench
