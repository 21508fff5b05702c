#pragma once
// How an owner gives up its worker threads without ever destroying one that
// still runs (that ends the whole process): running workers are cancelled
// where they offer it, cut off from the owner's slots and waited for; one
// still running after the wait is detached from the owner and kept alive
// until it ends. Nothing is ever terminated by force. GUI thread only.
//
// A worker offers cancelling through an invokable `cancel()` (a slot or
// Q_INVOKABLE). Workers parented to the owner (at any depth) are found on
// their own; a worker the owner keeps without parenting it is registered
// with hold_worker.
#include <QList>
#include <QThread>

namespace qv {

inline constexpr int DRAIN_TIMEOUT_MS = 3000;

// Makes `thread` one of `owner`'s workers for stop_worker_threads. The
// registration goes with either object.
void hold_worker(QObject *owner, QThread *thread);

// Drains every worker `owner` holds: its QThread children at any depth and
// the threads registered for it (not those a child registered for itself).
void stop_worker_threads(QObject *owner, int timeout_ms = DRAIN_TIMEOUT_MS);

// The drain over a list: each running thread (once, however often it is
// listed) is cancelled where offered and cut off from its receivers; then
// each is waited for up to `timeout_ms` (0: not at all). One still running is detached from
// its parent and kept until it ends, then deleted. A thread that ended in
// time stays where it was: the caller drops its references after this.
void release_threads(const QList<QThread *> &threads, int timeout_ms = DRAIN_TIMEOUT_MS);

// Whether the thread runs; false for null.
bool _thread_running(const QThread *thread);

} // namespace qv
