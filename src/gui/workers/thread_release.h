#pragma once
// A window that goes away before its worker thread ends must not destroy the
// running thread: it lets go of it instead. The thread loses every receiver
// of its signals, leaves the window's tree and deletes itself once it has
// ended (at once when it already has).
class QThread;

namespace qv {

void release_worker_thread(QThread *thread);

} // namespace qv
