// The workbench as the Lyrics Studio's host.
#include "core/app/shortcuts.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/workbench_widget.h"

namespace qv {
namespace {

using namespace qv::test;

class WorkbenchStudioTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
    }
    void TearDown() override {
        if (wb) EXPECT_TRUE(wb->wait_for_writes(20000));
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }

    std::unique_ptr<WorkbenchWidget> wb;
};

TEST_F(WorkbenchStudioTest, TheSongLayerCounterMovesOnlyWhenThePreRollChanges) {
    wb->current_song = SongModel(QStringLiteral("Song"));
    const quint64 start = wb->display_epoch();
    wb->recalc_negative_time();
    EXPECT_EQ(wb->display_epoch(), start);

    // The extra bars need pre-roll of their own; each change moves the
    // counter once, a recalculation to the same value not at all.
    wb->extra_bar_padding_ms = 1500;
    wb->recalc_negative_time();
    EXPECT_EQ(wb->display_epoch(), start + 1);
    EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, 1500.0);
    wb->recalc_negative_time();
    EXPECT_EQ(wb->display_epoch(), start + 1);
    wb->extra_bar_padding_ms = 0;
    wb->recalc_negative_time();
    EXPECT_EQ(wb->display_epoch(), start + 2);
}

} // namespace
} // namespace qv
