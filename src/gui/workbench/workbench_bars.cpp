// The workbench's side of its bars: the zoom bar's setting, the commands the
// bars carry, and the song's board number from the HeadRush group.
#include "core/app/shortcuts.h"
#include "core/store/undo_manager.h"
#include "core/util/json.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workbench/zoom_bar.h"

#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>

namespace qv {

void WorkbenchWidget::_apply_zoom_bar_setting() {
    // With the setting never stored the bar stays hidden. Hiding does not destroy it, which the
    // zoom shortcuts below depend on.
    if (zoom_bar) zoom_bar->setVisible(QSettings().value(QStringLiteral("ui/show_zoom_bar"), false).toBool());
}

void WorkbenchWidget::seed_from_marker_bar() {
    // The marker bar keeps the provider, so it holds a guarded pointer and returns an empty list
    // once the workbench is gone. Markers are read at each call, which keeps the list current
    // without seeding again.
    QPointer<WorkbenchWidget> self(this);
    marker_bar->set_custom_guides_provider([self] {
        QStringList texts;
        if (!self) return texts;
        // A marker without a type counts as a guide.
        for (const ojson &m : self->markers)
            if (json_str(m, "type", QStringLiteral("guide")) == QLatin1String("guide")) texts << json_str(m, "text");
        return texts;
    });
    std::vector<CanvasState::AvailableMode> modes;
    QSet<QString> owned;
    for (const MarkerToolbar::AvailableMode &m : marker_bar->available_modes()) {
        modes.push_back({m.mode, m.profile, m.owned_types});
        // The owned types come from the entry that matches both the editor mode and the active
        // profile. If none matches, the set stays empty and the canvas gets it that way.
        if (m.mode == marker_bar->_editor_mode && m.profile == marker_bar->_active_profile) owned = m.owned_types;
    }
    canvas->set_available_modes(std::move(modes));
    canvas->set_show_other_markers(marker_bar->btn_show_others->isChecked());
    canvas->set_editor_mode(marker_bar->_editor_mode, marker_bar->_active_profile, owned);
}

void WorkbenchWidget::register_bar_shortcuts() {
    QPointer<WorkbenchWidget> self(this);
    // The zoom steps go through the zoom bar even while it is hidden.
    const auto on = [self](std::function<void(WorkbenchWidget &)> fn) {
        // The shortcut manager is shared and may still hold these entries when the workbench has
        // shut down or been deleted, so each call checks both before it touches a bar.
        return [self, fn] {
            if (self && !self->_shut_down) fn(*self);
        };
    };
    // The entries drive the bars' own slots, buttons and actions, so a key takes the same path as
    // a mouse click and a toggled button shows its new state.
    get_shortcut_manager().register_many({
        {QStringLiteral("zoom.in"), on([](WorkbenchWidget &w) { w.zoom_bar->_zoom_in(); })},
        {QStringLiteral("zoom.out"), on([](WorkbenchWidget &w) { w.zoom_bar->_zoom_out(); })},
        {QStringLiteral("zoom.reset"),
         on([](WorkbenchWidget &w) { w.zoom_bar->reset_time_zoom(); })},
        {QStringLiteral("zoom.tracks_in"), on([](WorkbenchWidget &w) { w.zoom_bar->_v_zoom_in(); })},
        {QStringLiteral("zoom.tracks_out"), on([](WorkbenchWidget &w) { w.zoom_bar->_v_zoom_out(); })},
        {QStringLiteral("tool.markers"), on([](WorkbenchWidget &w) { w.marker_bar->_select_tool(QStringLiteral("markers")); })},
        {QStringLiteral("tool.cut"), on([](WorkbenchWidget &w) { w.marker_bar->_select_tool(QStringLiteral("cut")); })},
        {QStringLiteral("tool.warp"), on([](WorkbenchWidget &w) { w.marker_bar->_select_tool(QStringLiteral("warp")); })},
        {QStringLiteral("marker.add"), on([](WorkbenchWidget &w) { w.marker_bar->_show_marker_menu(); })},
        {QStringLiteral("marker.snap_toggle"), on([](WorkbenchWidget &w) { w.marker_bar->btn_snap->toggle(); })},
        {QStringLiteral("marker.beat_nudge_toggle"),
         on([](WorkbenchWidget &w) { w.marker_bar->btn_nudge_transient->toggle(); })},
        {QStringLiteral("marker.clear_guides"),
         on([](WorkbenchWidget &w) { w.marker_bar->action_clear_all_guides->trigger(); })},
        {QStringLiteral("marker.clear_all"),
         on([](WorkbenchWidget &w) { w.marker_bar->action_clear_all_markers->trigger(); })},
    });
}

// Saved at once rather than only at the next save or export, so a board
// number picked and then left is never lost on quit; one undo step.
void WorkbenchWidget::_on_board_number_changed(int board_number) {
    if (!current_song || _shut_down) return;
    // The bar counts boards from 1 and the song stores the program from 0: board 5 is kept as 4,
    // and the restore step adds the 1 back for the spin box.
    const int pc = board_number - 1;
    _edit<int>(
        QStringLiteral("Change board number"), [this] { return current_song ? current_song->midi_pc : 0; },
        [this](const int &restored) {
            // Undo can run after the song was closed, so the song is checked again here. The model
            // is set before the spin box, because the box may report its new value and that report
            // must find the model already equal.
            if (!current_song) return;
            current_song->midi_pc = restored;
            marker_bar->spin_pc->setValue(restored + 1);  // the model already agrees: no new step
        },
        [this, pc] { current_song->midi_pc = pc; });
}

} // namespace qv
