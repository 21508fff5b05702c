// The drain rule over real threads: a gate (semaphore) holds each worker
// until the test lets it go, so "still running after the wait" needs no
// sleeping; the waits are 0 ms where the worker must outlast them.
#include "gui/workers/worker_drain.h"

#include "gui/workers/thread_keeper.h"

#include <QDialog>
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Runs until its gate opens; reports once at the end.
class GatedWorker : public QThread {
    Q_OBJECT
public:
    using QThread::QThread;
    QSemaphore gate;

signals:
    void result(int value);

protected:
    void run() override {
        gate.acquire();
        emit result(42);
    }
};

// Offers cancel: a cancelled worker ends at once, or only counts the call
// when it is told to ignore it.
class CancellableWorker : public GatedWorker {
    Q_OBJECT
public:
    using GatedWorker::GatedWorker;
    std::atomic<int> cancels{0};
    bool ignore_cancel = false;

    Q_INVOKABLE void cancel() {
        ++cancels;
        if (!ignore_cancel) gate.release();
    }
};

class DrainTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto &t : started)
            if (t) t->gate.release(100);
        EXPECT_TRUE(QTest::qWaitFor([] { return kept_thread_count() == 0; }, 20000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <class W>
    W *start(QObject *parent = nullptr) {
        auto *w = new W(parent);
        started.append(w);
        w->start();
        return w;
    }
    QList<QPointer<GatedWorker>> started;
};

// A worker listed twice is cancelled once; one that offers cancel and honours
// it ends within the wait and stays with its owner, no orphan made.
TEST_F(DrainTest, ACancelledWorkerEndsInTimeAndIsHandledOnce) {
    QObject owner;
    auto *w = start<CancellableWorker>(&owner);
    release_threads({w, w}, 20000);
    EXPECT_EQ(w->cancels.load(), 1);
    EXPECT_TRUE(w->isFinished());
    EXPECT_EQ(w->parent(), &owner);
    EXPECT_EQ(kept_thread_count(), 0);

    // An ended worker is left alone: not cancelled again, its receivers kept.
    int heard = 0;
    QObject::connect(w, &GatedWorker::result, &owner, [&] { ++heard; });
    release_threads({w}, 20000);
    EXPECT_EQ(w->cancels.load(), 1);
    emit w->result(1);
    EXPECT_EQ(heard, 1);
}

// A worker that ignores its cancel outlasts the wait: the drain returns,
// the worker is detached and kept, its result reaches no slot, and it is
// deleted once it has ended.
TEST_F(DrainTest, AWorkerThatOutlastsTheWaitIsKeptUntilItEndsAndIsHeardNoMore) {
    QPointer<CancellableWorker> w;
    int heard = 0;
    {
        QObject owner;
        w = start<CancellableWorker>(&owner);
        w->ignore_cancel = true;
        QObject::connect(w, &GatedWorker::result, &owner, [&] { ++heard; }, Qt::QueuedConnection);
        release_threads({w.data()}, 0);
        EXPECT_EQ(w->cancels.load(), 1);
        EXPECT_TRUE(w->isRunning());
        EXPECT_EQ(w->parent(), nullptr);
        EXPECT_TRUE(is_kept(w));
        // A later drain leaves a kept thread to the keeper.
        release_threads({w.data()}, 0);
        EXPECT_EQ(w->cancels.load(), 1);
    }  // the owner goes while the worker runs
    ASSERT_FALSE(w.isNull());
    w->gate.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(heard, 0);
}

// The owner's drain finds workers parented at any depth and the ones it
// registered, not those a child registered for itself; a window destroyed
// right after keeps the process alive because its running workers are gone
// from its children.
TEST_F(DrainTest, StopWorkerThreadsFindsChildrenAndRegisteredWorkers) {
    auto *window = new QDialog;
    auto *child = new QWidget(window);
    auto *deep = start<GatedWorker>(child);
    QPointer<GatedWorker> field = start<GatedWorker>();
    hold_worker(window, field);
    hold_worker(window, field);
    QPointer<GatedWorker> childs_own = start<GatedWorker>();
    hold_worker(child, childs_own);

    stop_worker_threads(window, 0);
    EXPECT_TRUE(is_kept(deep));
    EXPECT_EQ(deep->parent(), nullptr);
    EXPECT_TRUE(is_kept(field));
    EXPECT_FALSE(is_kept(childs_own));
    EXPECT_EQ(kept_thread_count(), 2);
    delete window;  // would abort the process if a running worker were still its child

    stop_worker_threads(nullptr);
    childs_own->gate.release();
    release_threads({childs_own.data()}, 20000);
    EXPECT_FALSE(childs_own->isRunning());
    delete childs_own.data();
}

} // namespace
} // namespace qv

#include "worker_drain_test.moc"
