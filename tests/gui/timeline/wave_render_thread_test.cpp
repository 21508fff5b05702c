// The waveform render thread's queue: newest job per lane, the lane that
// entered last first, failures logged and reported, stop drops what waits.
#include "gui/timeline/wave_render_thread.h"

#include "gui/gui_test_kit.h"
#include "gui/theme/log_capture.h"

#include <QSemaphore>

#include <mutex>

namespace qv {
namespace {

WaveRenderJob job(const QString &lane, int64_t seq) {
    WaveRenderJob j;
    j.track_id = lane;
    j.seq = seq;
    j.width_px = 4;
    j.height = 4;
    return j;
}

// A render function that holds its first job until released, so that jobs
// can be queued behind it, and records every job it renders.
class HeldRenderer {
public:
    WaveRenderFn fn() {
        return [this](const WaveRenderJob &j) -> Result<WaveImage> {
            {
                std::lock_guard lock(mutex_);
                rendered_.push_back(j.track_id + QString::number(j.seq));
            }
            if (first_.exchange(false)) {
                entered_.release();
                release_.acquire();
            }
            if (j.track_id == QLatin1String("bad")) return fail("no memory");
            WaveImage img;
            img.tiles.push_back(QImage(j.width_px, j.height, QImage::Format_ARGB32_Premultiplied));
            return img;
        };
    }
    void wait_until_holding() { entered_.acquire(); }
    void release() { release_.release(); }
    QStringList rendered() {
        std::lock_guard lock(mutex_);
        return rendered_;
    }

private:
    std::atomic<bool> first_{true};
    QSemaphore entered_, release_;
    std::mutex mutex_;
    QStringList rendered_;
};

class WaveRenderThreadTest : public test::GuiTest {
protected:
    void TearDown() override {
        renderer.release();  // in case a test left the first job held
        EXPECT_TRUE(thread.stop(20000));
        test::GuiTest::TearDown();
    }
    void SetUp() override {
        test::GuiTest::SetUp();
        // Results reach the GUI thread by queued signal, as on the canvas.
        QObject::connect(&thread, &WaveRenderThread::image_ready, &receiver,
                         [this](const WaveRenderResult &r) { ready.push_back(r); });
        QObject::connect(&thread, &WaveRenderThread::render_failed, &receiver,
                         [this](const WaveRenderResult &r) { failed.push_back(r); });
    }
    HeldRenderer renderer;
    WaveRenderThread thread{nullptr, renderer.fn()};
    QObject receiver;
    std::vector<WaveRenderResult> ready, failed;
};

TEST_F(WaveRenderThreadTest, OnlyTheNewestJobOfALaneRendersAndTheLastLaneInGoesFirst) {
    EXPECT_FALSE(thread.isRunning()) << "the thread starts with the first job";
    thread.submit(job("held", 1));
    renderer.wait_until_holding();
    thread.submit(job("a", 1));
    thread.submit(job("b", 1));
    thread.submit(job("a", 2));  // replaces a1 and keeps its place before b
    thread.submit(job("c", 1));
    thread.submit(job("c", 2));
    EXPECT_EQ(thread.pending_count(), 3);
    renderer.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ready.size() == 4u; }, 10000));
    EXPECT_EQ(renderer.rendered(), (QStringList{"held1", "c2", "b1", "a2"}));
    // The results carry their job's slot and sequence number.
    const WaveRenderResult &last = ready.at(3);
    EXPECT_EQ(last.track_id, "a");
    EXPECT_EQ(last.seq, 2);
    EXPECT_EQ(last.image.width(), 4);
}

TEST_F(WaveRenderThreadTest, AFailedRenderIsLoggedAndReportedWithoutAnImage) {
    test::LogCapture logs("wave_render");
    thread.submit(job("held", 1));
    renderer.wait_until_holding();
    thread.submit(job("bad", 7));
    renderer.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.size() == 1u; }, 10000));
    const WaveRenderResult &r = failed.at(0);
    EXPECT_EQ(r.track_id, "bad");
    EXPECT_EQ(r.seq, 7);
    EXPECT_TRUE(r.image.isNull());
    EXPECT_EQ(logs.count_containing("Waveform render failed for bad"), 1);

    // A render function that throws is caught the same way; the thread goes on.
    thread.set_render_function([](const WaveRenderJob &) -> Result<WaveImage> { throw std::runtime_error("boom"); });
    thread.submit(job("x", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.size() == 2u; }, 10000));
    EXPECT_EQ(logs.count_containing("Waveform render failed for x: Unexpected error: boom"), 1);
    EXPECT_TRUE(thread.isRunning());
}

TEST_F(WaveRenderThreadTest, StopDropsWhatWaitsAndRendersNothingMore) {
    thread.submit(job("held", 1));
    renderer.wait_until_holding();
    thread.submit(job("a", 1));
    EXPECT_FALSE(thread.stop(0)) << "the running render is not cut off";
    EXPECT_EQ(thread.pending_count(), 0);
    renderer.release();
    ASSERT_TRUE(thread.wait(20000));
    thread.submit(job("b", 1));
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.pending_count(), 0);
    EXPECT_EQ(renderer.rendered(), QStringList{"held1"});
}

} // namespace
} // namespace qv
