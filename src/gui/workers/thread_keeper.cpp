#include "gui/workers/thread_keeper.h"

#include <QSet>

namespace qv {
namespace {

QSet<QThread *> &kept() {
    static QSet<QThread *> threads;
    return threads;
}

} // namespace

void keep_until_finished(QThread *thread) {
    if (!thread) return;
    thread->setParent(nullptr);
    if (kept().contains(thread)) return;
    kept().insert(thread);
    // The thread object lives on the GUI thread, so the deletion runs there
    // once the worker has left run().
    QObject::connect(thread, &QThread::finished, thread, [thread] {
        kept().remove(thread);
        thread->deleteLater();
    });
    QObject::connect(thread, &QObject::destroyed, [thread] { kept().remove(thread); });
    if (thread->isFinished() || !thread->isRunning()) {
        kept().remove(thread);
        thread->deleteLater();
    }
}

bool release_thread(QThread *thread, int timeout_ms) {
    if (!thread) return true;
    // Nothing the worker reports any more reaches its former owner.
    QObject::disconnect(thread, nullptr, nullptr, nullptr);
    const bool ended = thread->wait(timeout_ms < 0 ? 0 : timeout_ms);
    keep_until_finished(thread);
    return ended;
}

int kept_thread_count() { return static_cast<int>(kept().size()); }

bool is_kept(const QThread *thread) { return kept().contains(const_cast<QThread *>(thread)); }

} // namespace qv
