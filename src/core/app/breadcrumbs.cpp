/*
 * Keeps the latest breadcrumbs in one process-wide ring and passes each new one to the log and to
 * the listeners. The ring and the listener list have separate locks, and neither is held while
 * logging or while a listener runs.
 */
#include "core/app/breadcrumbs.h"

#include "core/app/logging.h"
#include "core/util/clock.h"

#include <QDateTime>
#include <QMutex>
#include <deque>
#include <vector>

namespace qv {

namespace {

struct Ring {
    QMutex mutex;
    std::deque<ojson> crumbs;
    QMutex listener_mutex;
    std::vector<std::pair<int, BreadcrumbListener>> listeners;
    int next_id = 1;
};

Ring &ring() {
    static Ring *r = new Ring;  // outlives static destruction: workers may still record
    return *r;
}

} // namespace

void breadcrumb(const QString &category, const QString &message, const ojson &data) {
    try {
        ojson crumb = ojson::object();
        const QDateTime utc = app_clock().now().toUTC();
        crumb["ts"] = (utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
                       QStringLiteral("+00:00")).toStdString();
        crumb["cat"] = category.toStdString();
        crumb["msg"] = message.toStdString();
        const bool has_data = data.is_object() && !data.empty();
        if (has_data) crumb["data"] = data;

        Ring &r = ring();
        {
            QMutexLocker lock(&r.mutex);
            // Append first, then trim from the front, so the newest crumb is kept and the oldest
            // goes once the capacity is passed.
            r.crumbs.push_back(crumb);
            while (r.crumbs.size() > size_t(BREADCRUMB_CAPACITY)) r.crumbs.pop_front();
        }

        QString line = category + QStringLiteral(" | ") + message;
        if (has_data) line += QStringLiteral(" | ") + QString::fromStdString(dump_json(data, -1));
        log_record(LogLevel::Info, QStringLiteral("crumb"), line);

        std::vector<std::pair<int, BreadcrumbListener>> listeners;
        {
            // Listeners are called from a copy, so one may add or remove listeners without
            // deadlocking on this mutex. The cost is that a listener removed meanwhile can still
            // get this crumb.
            QMutexLocker lock(&r.listener_mutex);
            listeners = r.listeners;
        }
        for (auto &entry : listeners) {
            try {
                entry.second(crumb);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

ojson recent_breadcrumbs() {
    Ring &r = ring();
    QMutexLocker lock(&r.mutex);
    ojson list = ojson::array();
    for (const ojson &c : r.crumbs) list.push_back(c);
    return list;
}

int add_breadcrumb_listener(BreadcrumbListener listener) {
    Ring &r = ring();
    QMutexLocker lock(&r.listener_mutex);
    // Ids only count up and clear_breadcrumbs does not reset them, so a stale id can't remove a
    // later listener.
    const int id = r.next_id++;
    r.listeners.emplace_back(id, std::move(listener));
    return id;
}

void remove_breadcrumb_listener(int id) {
    Ring &r = ring();
    QMutexLocker lock(&r.listener_mutex);
    std::erase_if(r.listeners, [id](const auto &e) { return e.first == id; });
}

void clear_breadcrumbs() {
    Ring &r = ring();
    {
        // The two locks are taken one after the other, never nested, so no lock order has to be
        // kept.
        QMutexLocker lock(&r.mutex);
        r.crumbs.clear();
    }
    QMutexLocker lock(&r.listener_mutex);
    r.listeners.clear();
}

} // namespace qv
