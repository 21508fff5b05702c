#include "core/util/thread_priority.h"

#include <QThread>

#include <algorithm>

#if defined(Q_OS_LINUX)
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace qv {

void run_below_window_priority() {
#if defined(Q_OS_LINUX)
    // Linux keeps a niceness per thread, and Qt's thread priorities do not
    // reach it for ordinary threads: it is set here, for this thread alone,
    // from the main thread's (so a second call changes nothing).
    errno = 0;
    const int program = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno != 0) return;
    const auto tid = static_cast<id_t>(gettid());
    const int now = getpriority(PRIO_PROCESS, tid);
    const int wanted = std::min(19, program + BACKGROUND_NICENESS);
    if (errno == 0 && now < wanted) (void)setpriority(PRIO_PROCESS, tid, wanted);
#else
    if (QThread *thread = QThread::currentThread()) thread->setPriority(QThread::LowPriority);
#endif
}

} // namespace qv
