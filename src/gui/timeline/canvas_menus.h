#pragma once
// The context menus of the timeline: their shared look, a builder for each
// (returning the menu, so it can be looked at without running it) and the
// one place menus are run, which tests replace.
#include <QList>
#include <QMenu>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>

namespace qv {

// The timeline's menu look; `separators` adds the separator lines.
QString timeline_menu_style(bool separators);
// The regeneration menu's roomier variant of that look.
QString regenerate_menu_style();

// Runs a built menu at a global point and returns the chosen action (null
// when dismissed); the default is QMenu::exec. Tests pick an entry instead.
using MenuRunner = std::function<QAction *(QMenu &, const QPoint &)>;
QAction *run_menu(QMenu &menu, const QPoint &global_pos);
void set_menu_runner(MenuRunner runner);

std::unique_ptr<QMenu> build_track_stretch_menu(QWidget *owner, double stretch_ratio, std::function<void()> on_pick);

// One marker's entries, by its type.
struct MarkerMenuInput {
    QString type = QStringLiteral("guide");
    QString alignment = QStringLiteral("start");
    bool fallback = false;          // the cue's audio comes from the other voice
    int command_count = 0;          // length of its `commands` list
    QString guide_voice_mode;       // "self_record" or the other mode
    int target_count = 1;
};
struct MarkerMenuActions {
    std::function<void(const QString &action)> single;  // "preview", "commands": the clicked marker
    std::function<void(const QString &action)> multi;   // alignment, "regenerate", "edit", "delete": the targets
    std::function<void()> copy;
    std::function<void()> paste;
};
std::unique_ptr<QMenu> build_marker_menu(QWidget *owner, const MarkerMenuInput &input, const MarkerMenuActions &actions);

// Eleven tickable roles, the current one ticked.
std::unique_ptr<QMenu> build_role_menu(QWidget *owner, const QString &current_role,
                                       std::function<void(const QString &role)> on_pick);

std::unique_ptr<QMenu> build_regenerate_menu(QWidget *owner, std::function<void(const QString &scope)> on_scope);

} // namespace qv
