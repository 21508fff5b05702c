#include "core/app/shortcuts.h"
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_widget.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qv {
namespace {

class AutosaveTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
        folder = path(QStringLiteral("song"));
        ASSERT_TRUE(QDir().mkpath(folder));
        SongModel song(QStringLiteral("Intro"));
        song.staging_dir = folder;
        wb->current_song = song;
    }
    void TearDown() override {
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    bool recovery_written() {
        EXPECT_TRUE(wb->wait_for_writes(20000));
        return QFileInfo::exists(StateManager::autosave_path(folder));
    }
    std::unique_ptr<WorkbenchWidget> wb;
    QString folder;
};

TEST_F(AutosaveTest, ABurstOfRequestsWritesOnce500MsAfterTheLast) {
    QSignalSpy dirty(wb.get(), &WorkbenchWidget::dirty_changed);
    for (int i = 0; i < 10; ++i) {
        wb->save_project_only();
        timers->advance_ms(100);
    }
    EXPECT_TRUE(wb->_dirty);
    EXPECT_EQ(dirty.count(), 1);
    EXPECT_EQ(wb->action_bar->save_status_label->text(), QStringLiteral("Unsaved"));
    timers->advance_ms(399);  // 499 ms after the last request
    EXPECT_FALSE(recovery_written());
    timers->advance_ms(1);
    EXPECT_TRUE(recovery_written());
    EXPECT_FALSE(wb->autosave_pending());
    EXPECT_TRUE(wb->_dirty);  // only an explicit save makes it clean
}

TEST_F(AutosaveTest, ClearingWritesAPendingAutosaveInsteadOfDroppingIt) {
    wb->save_project_only();
    timers->advance_ms(200);
    QSignalSpy dirty(wb.get(), &WorkbenchWidget::dirty_changed);
    wb->_clear();
    EXPECT_TRUE(recovery_written());
    EXPECT_FALSE(wb->autosave_pending());
    EXPECT_FALSE(wb->_dirty);
    ASSERT_EQ(dirty.count(), 1);
    EXPECT_FALSE(dirty.at(0).at(0).toBool());
    EXPECT_TRUE(wb->action_bar->save_status_label->text().isEmpty());
}

TEST_F(AutosaveTest, NothingHappensWithoutASongFolder) {
    wb->current_song->staging_dir.reset();
    wb->save_project_only();
    EXPECT_FALSE(wb->autosave_pending());
    EXPECT_FALSE(wb->_dirty);
}

} // namespace
} // namespace qv
