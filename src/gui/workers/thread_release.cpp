#include "gui/workers/thread_release.h"

#include <QThread>

namespace qv {

void release_worker_thread(QThread *thread) {
    if (!thread) return;
    QObject::disconnect(thread, nullptr, nullptr, nullptr);
    thread->setParent(nullptr);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // It may have ended (or never started) before the connection existed.
    if (!thread->isRunning()) thread->deleteLater();
}

} // namespace qv
