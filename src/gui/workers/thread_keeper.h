#pragma once
// The last step of draining a worker thread: one that is still running when
// its owner goes away is detached from the owner and kept alive until it
// ends, then deleted on its own; destroying a running QThread would abort
// the program.
#include <QThread>

namespace qv {

// Detaches `thread` from its parent and deletes it once it has finished
// (at once when it is not running). Null is ignored.
void keep_until_finished(QThread *thread);

// Cuts every connection of the thread object's signals, waits up to
// `timeout_ms` for it and hands it to keep_until_finished; true when it had
// ended within the wait.
bool release_thread(QThread *thread, int timeout_ms);

// Threads handed over and not yet finished (for diagnostics and tests).
int kept_thread_count();
// Whether the thread was handed over and has not yet finished.
bool is_kept(const QThread *thread);

} // namespace qv
