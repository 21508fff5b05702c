// Built with AddressSanitizer: work the workbench hands to other threads must
// never reach an object the workbench has freed, however long it runs.
#include "core/util/thread_event.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/workbench/workbench_mixing.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace qv {
namespace {

class WorkbenchTeardownTest : public test::FakeWorkbenchTest {};

TEST_F(WorkbenchTeardownTest, AnEqJobStillRunningKeepsTheEngineAlive) {
    // Each job is held inside the engine past shutdown's wait for the pool;
    // the workbench is destroyed meanwhile.
    const struct {
        const char *job;
        std::function<void(WorkbenchWidget &)> start;
    } jobs[] = {
        {"EQ apply",
         [](WorkbenchWidget &w) {
             w.current_song->tracks[0].eq_gains = {6.0, 0.0, 0.0, 0.0};
             w.mixing->_schedule_eq_apply(QStringLiteral("A"), true);
         }},
        {"EQ restore",
         [](WorkbenchWidget &w) {
             const TrackPropsSnapshot before = w._capture_track_props_snapshot();
             w.current_song->tracks[0].eq_gains = {-3.0, 0.0, 0.0, 0.0};
             w._push_track_props_command(QStringLiteral("EQ"), before);
             w.undo();
         }},
    };
    for (const auto &job : jobs) {
        SCOPED_TRACE(job.job);
        if (!wb) {
            ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers, clock));
        }
        ASSERT_NO_FATAL_FAILURE(bind_silent_song({"A"}));
        wb->background_wait_ms = 10;
        ThreadEvent entered, engine_gone;
        std::atomic<bool> freed_while_held{false};
        engine->on_destroyed = [&engine_gone] { engine_gone.set(); };
        engine->before_eq = [&](const QString &) {
            entered.set();
            // Long enough for the teardown to pass the engine when nothing holds it.
            freed_while_held = engine_gone.wait(std::chrono::milliseconds(1000));
        };
        job.start(*wb);
        ASSERT_TRUE(entered.wait(std::chrono::milliseconds(20000)));
        wb.reset();
        engine = nullptr;
        EXPECT_TRUE(engine_gone.is_set());
        EXPECT_FALSE(freed_while_held.load()) << "the engine went while a job was inside it";
    }
}

} // namespace
} // namespace qv
