#pragma once
// The workbench most workbench tests open: a fake engine, the test's timers
// and clock, so no audio device is opened and time is driven by the test.
#include "fakes/fake_playback_engine.h"
#include "gui/workbench/workbench_widget.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv::test {

// Fails fatally when the workbench cannot be made or runs another engine;
// call it under ASSERT_NO_FATAL_FAILURE.
inline void open_fake_workbench(std::unique_ptr<WorkbenchWidget> &wb, FakePlaybackEngine *&engine,
                                std::shared_ptr<TimerScheduler> timers, std::shared_ptr<const Clock> clock) {
    Result<WorkbenchWidget *> made =
        WorkbenchWidget::create(nullptr, {fake_engine_candidates(), std::move(timers), std::move(clock)});
    ASSERT_TRUE(made) << made.error().toStdString();
    wb.reset(*made);
    engine = dynamic_cast<FakePlaybackEngine *>(wb->mixer);
    ASSERT_NE(engine, nullptr);
}

} // namespace qv::test
