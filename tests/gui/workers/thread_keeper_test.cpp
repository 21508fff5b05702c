/*
 * Checks what becomes of a thread when its owner lets go of it: a running one is detached, counted
 * as kept and deleted after it ends, while an ended or unstarted one is deleted without staying in
 * the count. HeldThread blocks on a semaphore, so the test decides when it ends.
 */
#include "gui/workers/thread_keeper.h"

#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace qv {
namespace {

class HeldThread : public QThread {
public:
    QSemaphore go;
    void run() override { go.acquire(); }
};

TEST(ThreadKeeperTest, ARunningThreadOutlivesItsOwnerAndIsDeletedWhenItEnds) {
    QPointer<HeldThread> thread;
    {
        QObject owner;
        thread = new HeldThread;
        thread->setParent(&owner);
        int reported = 0;
        QObject::connect(thread, &QThread::finished, &owner, [&] { ++reported; });
        thread->start();
        // run() still waits for go, so a wait of 0 ms is sure to find the thread running.
        EXPECT_FALSE(release_thread(thread, 0));
        EXPECT_EQ(thread->parent(), nullptr);
        EXPECT_EQ(kept_thread_count(), 1);
        EXPECT_EQ(reported, 0);
    }  // the owner goes; the thread is still running
    ASSERT_FALSE(thread.isNull());
    thread->go.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 20000));
    EXPECT_EQ(kept_thread_count(), 0);
}

TEST(ThreadKeeperTest, EndedAndUnstartedThreadsAreDeletedAtOnce) {
    QPointer<HeldThread> ended = new HeldThread;
    ended->start();
    ended->go.release();
    EXPECT_TRUE(release_thread(ended, 20000));
    QPointer<QThread> unstarted = new QThread;
    keep_until_finished(unstarted);
    keep_until_finished(nullptr);
    // Deferred deletes happen only when their events are sent, and no event loop runs here to do
    // it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(ended.isNull());
    EXPECT_TRUE(unstarted.isNull());
    EXPECT_EQ(kept_thread_count(), 0);
}

} // namespace
} // namespace qv
