/*
 * Winds down the worker threads of an object that is going away. stop_worker_threads gathers the
 * owner's child threads and those registered through hold_worker; release_threads cancels and
 * disconnects the running ones, waits for them and passes the late ones to keep_until_finished.
 * The registry is a static hash without a lock, so its users must not run at the same time.
 */
#include "gui/workers/worker_drain.h"

#include "gui/workers/thread_keeper.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPointer>

Q_LOGGING_CATEGORY(lcDrain, "workers")

namespace qv {
namespace {

QHash<const QObject *, QList<QPointer<QThread>>> &held() {
    static QHash<const QObject *, QList<QPointer<QThread>>> registry;
    return registry;
}

QString class_name(const QObject *object) {
    // "qv::TTSWorker" gives "TTSWorker".
    return QString::fromLatin1(object->metaObject()->className()).section(QStringLiteral("::"), -1);
}

void cancel_if_offered(QThread *thread) {
    const QMetaObject *meta = thread->metaObject();
    // Looked up by name, so workers need no common base class; only a slot or Q_INVOKABLE without
    // parameters is found. It runs directly on the calling thread, while the worker is still busy.
    const int index = meta->indexOfMethod("cancel()");
    if (index < 0) return;
    try {
        if (!meta->method(index).invoke(thread, Qt::DirectConnection))
            qCDebug(lcDrain, "cancel() of %s could not be called", qUtf8Printable(class_name(thread)));
    } catch (const std::exception &e) {
        qCDebug(lcDrain, "cancel() of %s failed: %s", qUtf8Printable(class_name(thread)), e.what());
    } catch (...) {
        qCDebug(lcDrain, "cancel() of %s failed", qUtf8Printable(class_name(thread)));
    }
}

} // namespace

bool _thread_running(const QThread *thread) { return thread && thread->isRunning(); }

void hold_worker(QObject *owner, QThread *thread) {
    if (!owner || !thread) return;
    auto &registry = held();
    // Connected once per owner; the removal keeps a later object at the same address from
    // inheriting the list.
    if (!registry.contains(owner))
        QObject::connect(owner, &QObject::destroyed, [owner] { held().remove(owner); });
    auto &list = registry[owner];
    if (!list.contains(thread)) list.append(thread);
}

void release_threads(const QList<QThread *> &threads, int timeout_ms) {
    QList<QThread *> taken;
    for (QThread *thread : threads) {
        // A thread kept from an earlier drain is already looked after.
        if (taken.contains(thread) || !_thread_running(thread) || is_kept(thread)) continue;
        cancel_if_offered(thread);
        // No result reaches the slots of an owner that is letting go; the
        // thread's own finished signal is reconnected by the keeper.
        QObject::disconnect(thread, nullptr, nullptr, nullptr);
        taken.append(thread);
    }
    // All were cancelled first, so they wind down together. The timeout applies to each: three
    // stuck threads at 500 ms can take 1500 ms.
    for (QThread *thread : taken) {
        if (thread->wait(timeout_ms < 0 ? 0 : timeout_ms)) continue;
        // A caller that does not wait expects the thread to be kept.
        if (timeout_ms > 0)
            qCWarning(lcDrain, "%s did not stop within %dms - orphaning it so its destruction can't abort the process",
                      qUtf8Printable(class_name(thread)), timeout_ms);
        keep_until_finished(thread);
    }
}

void stop_worker_threads(QObject *owner, int timeout_ms) {
    if (!owner) return;
    QList<QThread *> threads = owner->findChildren<QThread *>();
    // A held thread deleted meanwhile reads as null here.
    for (const QPointer<QThread> &thread : held().value(owner))
        if (thread && !threads.contains(thread.data())) threads.append(thread.data());
    release_threads(threads, timeout_ms);
}

} // namespace qv
