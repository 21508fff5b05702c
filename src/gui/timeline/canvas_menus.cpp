/*
 * Builds the canvas's context menus and shows them. The builders style a new menu, fill it through
 * add_entry and return it without opening it; run_menu then opens it, or passes it to a
 * replacement runner if one is set. Picks are reported through callbacks as short action strings
 * such as "edit" or "delete", so the menus themselves change no data. The closures keep their own
 * copies of the callbacks and stay valid after the builder returns.
 */
#include "gui/timeline/canvas_menus.h"

#include "core/guidevoice/guide_voice.h"
#include "core/midi/midi_event.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

#include <QAction>
#include <QActionGroup>

#include <array>

namespace qv {

namespace {

// Holds the one runner of the process. It starts empty, which makes run_menu use QMenu::exec.
MenuRunner &menu_runner() {
    static MenuRunner runner;
    return runner;
}

QString base_style(int panel_padding, int item_v, int item_h, bool separators) {
    // The arg() calls must follow the placeholder numbers: two colours, then padding, item height
    // and item width, then four more colours. base_style(4, 8, 16, …) gives a panel padding of 4px
    // and an item padding of 8px 16px.
    QString style = QStringLiteral(
                        "QMenu { background-color: %1; border: 1px solid %2; border-radius: 8px; padding: %3px; }"
                        "QMenu::item { padding: %4px %5px; border-radius: 4px; color: %6; }"
                        "QMenu::item:selected { background-color: %7; color: %8; }"
                        "QMenu::item:disabled { color: %9; }"
                        // Ticked choices read bold: with an icon Qt draws no tick mark.
                        "QMenu::item:checked { font-weight: bold; }")
                        .arg(css(Colors::SURFACE_ELEVATED), css(Colors::BORDER_LIGHT))
                        .arg(panel_padding)
                        .arg(item_v)
                        .arg(item_h)
                        .arg(css(Colors::TEXT_PRIMARY), css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST),
                             css(Colors::TEXT_DISABLED));
    // Formatted as a string of its own, so its %1 starts afresh and does not disturb the numbering
    // above.
    if (separators)
        style += QStringLiteral("QMenu::separator { height: 1px; background-color: %1; margin: 4px 8px; }")
                     .arg(css(Colors::BORDER));
    return style;
}

// An empty icon name gives a text-only entry, and an empty tint keeps the icon's default colour.
// With an empty on_pick nothing is connected, so the entry merely closes the menu.
QAction *add_entry(QMenu &menu, const QString &text, const QString &icon, std::function<void()> on_pick,
                   const QString &tint = QString()) {
    QAction *a = icon.isEmpty() ? menu.addAction(text)
                                : menu.addAction(tint.isEmpty() ? icons::icon(icon) : icons::icon(icon, tint), text);
    if (on_pick) QObject::connect(a, &QAction::triggered, &menu, [f = std::move(on_pick)] { f(); });
    return a;
}

} // namespace

QString timeline_menu_style(bool separators) { return base_style(4, 8, 16, separators); }

QString regenerate_menu_style() { return base_style(8, 10, 20, true); }

// exec blocks until the menu closes and returns the chosen action, or null when it is dismissed. A
// runner has to return its result in the same form.
QAction *run_menu(QMenu &menu, const QPoint &global_pos) {
    if (menu_runner()) return menu_runner()(menu, global_pos);
    return menu.exec(global_pos);
}

void set_menu_runner(MenuRunner runner) { menu_runner() = std::move(runner); }

// As with the other builders here, the menu is held by the returned pointer and is also a Qt child
// of owner. The pointer must therefore be released before owner is destroyed, because a Qt parent
// deletes its remaining children. A ratio of 1.5 is shown as "1.50×".
std::unique_ptr<QMenu> build_track_stretch_menu(QWidget *owner, double stretch_ratio, std::function<void()> on_pick) {
    auto menu = std::make_unique<QMenu>(owner);
    menu->setStyleSheet(timeline_menu_style(false));
    add_entry(*menu, QStringLiteral("Time Stretch…  (%1×)").arg(stretch_ratio, 0, 'f', 2), QString(), std::move(on_pick));
    return menu;
}

// Puts the entries specific to the marker type first, then copy, paste and delete for any type. A
// type that matches no branch gets just those common entries.
std::unique_ptr<QMenu> build_marker_menu(QWidget *owner, const MarkerMenuInput &in, const MarkerMenuActions &act) {
    auto menu = std::make_unique<QMenu>(owner);
    menu->setStyleSheet(timeline_menu_style(false));
    const bool multi = in.target_count > 1;
    // Three targets append " (3)" to the entries that act on all of them; a single target appends
    // nothing.
    const QString suffix = multi ? QStringLiteral(" (%1)").arg(in.target_count) : QString();
    auto multi_action = [&](const QString &action) {
        return [f = act.multi, action] {
            if (f) f(action);
        };
    };
    if (in.type == QLatin1String("guide")) {
        auto *alignments = new QActionGroup(menu.get());  // one alignment is ticked at a time
        // value is compared with the marker's current alignment to set the tick, while action is
        // the string sent to the callback; the two differ, as in "peak" and "peak_aligned".
        struct Align {
            const char *label, *icon, *value, *action;
        };
        for (const Align &a : std::array<Align, 3>{{{"Start Aligned", "chevron-left", "start", "start_aligned"},
                                                    {"Peak Aligned", "zap", "peak", "peak_aligned"},
                                                    {"End Aligned", "chevron-right", "end", "end_aligned"}}}) {
            QAction *e = add_entry(*menu, QString::fromLatin1(a.label) + suffix, QString::fromLatin1(a.icon),
                                   multi_action(QString::fromLatin1(a.action)));
            e->setCheckable(true);
            // An alignment that equals none of the three values leaves them all unticked.
            e->setChecked(in.alignment == QLatin1String(a.value));
            alignments->addAction(e);
        }
        menu->addSeparator();
        // Preview goes through the single callback and carries no count, even when several markers
        // are targeted.
        add_entry(*menu, QStringLiteral("Preview Audio"), QStringLiteral("volume"), [f = act.single] {
            if (f) f(QStringLiteral("preview"));
        });
        // In self-record mode the entry reads "Change to Recording" when the fallback flag is set
        // and "Re-record" otherwise. The action sent is "regenerate" in all three wordings, so the
        // receiver has to tell the modes apart itself.
        const bool self = in.guide_voice_mode == QLatin1String(guide_voice::MODE_SELF_RECORD);
        const QString regen = self ? (in.fallback ? QStringLiteral("Change to Recording") : QStringLiteral("Re-record"))
                                   : QStringLiteral("Regenerate");
        add_entry(*menu, regen + suffix, self ? QStringLiteral("mic") : QStringLiteral("rotate-cw"),
                  multi_action(QStringLiteral("regenerate")));
        add_entry(*menu, QStringLiteral("Edit Text") + suffix, QStringLiteral("pencil"), multi_action(QStringLiteral("edit")));
        menu->addSeparator();
    } else if (in.type == QLatin1String("light")) {
        add_entry(*menu, QStringLiteral("Edit Light Cue") + suffix, QStringLiteral("pencil"),
                  multi_action(QStringLiteral("edit")));
        menu->addSeparator();
    } else if (MIDI_MARKER_TYPES.contains(in.type)) {
        // Zero or one command shows no number; three give "Commands (3)…".
        const QString label = in.command_count <= 1 ? QStringLiteral("Commands…")
                                                    : QStringLiteral("Commands (%1)…").arg(in.command_count);
        add_entry(*menu, label, QStringLiteral("sliders"), [f = act.single] {
            if (f) f(QStringLiteral("commands"));
        });
        menu->addSeparator();
    }
    // copy and paste are passed on directly. If either is empty, its entry is still shown and
    // enabled but has no effect.
    add_entry(*menu, multi ? QStringLiteral("Copy %1 Markers").arg(in.target_count) : QStringLiteral("Copy Marker"),
              QStringLiteral("clipboard"), act.copy);
    add_entry(*menu, QStringLiteral("Paste Markers at Playhead"), QStringLiteral("clipboard-paste"), act.paste);
    menu->addSeparator();
    add_entry(*menu, QStringLiteral("Delete") + suffix, QStringLiteral("trash"), multi_action(QStringLiteral("delete")));
    return menu;
}

// The role name serves as label, as key for the tint and as the value passed to on_pick, so
// changing a string in the table changes all three. The current role is matched exactly, including
// case; one outside the table leaves nothing ticked.
std::unique_ptr<QMenu> build_role_menu(QWidget *owner, const QString &current_role,
                                       std::function<void(const QString &role)> on_pick) {
    static constexpr std::array<std::pair<const char *, const char *>, 11> ROLES{{
        {"Click", "music"},
        {"Drums", "drum"},
        {"Percussion", "conga"},
        {"Bass", "guitar"},
        {"Guitar", "guitar"},
        {"Guitar 2", "guitar"},
        {"Keys", "piano"},
        {"Brass", "trumpet"},
        {"Other", "violin"},
        {"Vocals", "mic"},
        {"Backing Vocals", "studio-mic"},
    }};
    auto menu = std::make_unique<QMenu>(owner);
    menu->setStyleSheet(timeline_menu_style(false));
    // The group makes the ticks exclusive and is a child of the menu, so it goes away with it.
    auto *roles = new QActionGroup(menu.get());
    for (const auto &[role, icon] : ROLES) {
        const QString name = QString::fromLatin1(role);
        QAction *a = add_entry(*menu, name, QString::fromLatin1(icon), [on_pick, name] {
            if (on_pick) on_pick(name);
        }, role_color(name));
        a->setCheckable(true);
        a->setChecked(current_role == name);
        roles->addAction(a);
    }
    return menu;
}

std::unique_ptr<QMenu> build_regenerate_menu(QWidget *owner, std::function<void(const QString &scope)> on_scope) {
    auto menu = std::make_unique<QMenu>(owner);
    menu->setStyleSheet(regenerate_menu_style());
    // QMenu does not show its actions' tooltips by default; without this the two hints set below
    // would never appear.
    menu->setToolTipsVisible(true);
    QAction *warn = menu->addAction(
        icons::icon(QStringLiteral("alert-triangle"), css(Colors::WARNING), 20, css(Colors::WARNING)),
        QStringLiteral("Regenerating guides takes time"));
    // Disabled so that the warning reads as a heading and cannot be picked.
    warn->setEnabled(false);
    menu->addSeparator();
    // With no callback, choosing this only closes the menu and no scope is reported.
    add_entry(*menu, QStringLiteral("Cancel"), QStringLiteral("x"), nullptr);
    QAction *all = add_entry(*menu, QStringLiteral("All Guides"), QStringLiteral("rotate-cw"), [on_scope] {
        if (on_scope) on_scope(QStringLiteral("all"));
    });
    all->setToolTip(QStringLiteral("Regenerate all guide clips including global ones"));
    QAction *track = add_entry(*menu, QStringLiteral("Track Guides"), QStringLiteral("music"), [on_scope] {
        if (on_scope) on_scope(QStringLiteral("track"));
    });
    track->setToolTip(QStringLiteral("Regenerate only song-specific guide clips (not global)"));
    return menu;
}

} // namespace qv
