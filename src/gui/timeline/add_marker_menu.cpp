/*
 * Builds the Add Marker popup for one mode and turns picks into calls on the callbacks in
 * AddMarkerMenuArgs. build_add_marker_menu chooses the sections by mode string, and the section
 * helpers append their entries in display order through entry(), which ties a click to a closure.
 * Those closures hold copies of the callbacks and values, because they run long after the args
 * reference is gone. In guide mode the custom text field is also handed to the menu, so that
 * typing over the entries lands in it. Count picks read the keyboard modifiers through a
 * replaceable source shared by the whole process.
 */
#include "gui/timeline/add_marker_menu.h"

#include "core/midi/device_profile.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QWidgetAction>

#include <algorithm>

namespace qv {

// Moves the first typed character into the target field while the field lacks focus. Once it has
// focus, this branch is skipped and keys take the normal QMenu path. The QPointer also makes the
// check fail after the field has been destroyed.
void TypeAheadMenu::keyPressEvent(QKeyEvent *event) {
    if (target_ && !target_->hasFocus()) {
        const QString text = event->text();
        // Shift is left out of the mask on purpose, so capital letters still count as typing,
        // while Ctrl, Alt and Meta combinations stay with the menu.
        const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        // The isEmpty test is needed because all_of is true for an empty range: arrow keys and a
        // bare Shift carry no text and would otherwise be swallowed here.
        const bool typed = text == QLatin1String(" ") ||
                           (!text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); }));
        if (plain && typed) {
            target_->setFocus();
            // Focus alone would lose this key, since the event was delivered to the menu, so its
            // text is appended by hand.
            target_->setText(target_->text() + text);
            event->accept();
            return;
        }
    }
    QMenu::keyPressEvent(event);
}

namespace {

// Returned by reference so that the setter can replace the stored function. It is created empty on
// first use, and empty means the application's own modifiers.
std::function<Qt::KeyboardModifiers()> &modifiers_source() {
    static std::function<Qt::KeyboardModifiers()> source;
    return source;
}

Qt::KeyboardModifiers pick_modifiers() {
    return modifiers_source() ? modifiers_source()() : QApplication::keyboardModifiers();
}

// The menu is the connection's context object, so the callback is dropped with the menu. An empty
// on_pick still gives an enabled entry that does nothing.
QAction *entry(QMenu &menu, const QString &text, const QIcon &icon, std::function<void()> on_pick) {
    QAction *a = icon.isNull() ? menu.addAction(text) : menu.addAction(icon, text);
    QObject::connect(a, &QAction::triggered, &menu, [f = std::move(on_pick)] {
        if (f) f();
    });
    return a;
}

QMenu *submenu(QMenu &menu, const QString &title, const QString &style) {
    QMenu *sub = menu.addMenu(title);
    sub->setStyleSheet(style);
    return sub;
}

// Adds a label and line edit as one menu row. The widget action takes over the row, and the menu
// owns the action, so the returned field lives no longer than the menu. Nothing is connected to
// the field here: handling its Enter key is left to the caller.
QLineEdit *add_custom_row(QMenu &menu) {
    auto *row = new QWidget(&menu);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(8);
    auto *label = new QLabel(QStringLiteral("Custom:"), row);
    label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), 12));
    auto *field = new QLineEdit(row);
    field->setPlaceholderText(QStringLiteral("Enter text + Enter"));
    field->setMinimumWidth(120);
    field->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; border: 1px solid %2; border-radius: 4px;"
                                        " padding: 6px 8px; color: %3; font-size: 12px; }"
                                        "QLineEdit:focus { border: 1px solid %4; }")
                             .arg(css(Colors::SURFACE), css(Colors::BORDER), css(Colors::TEXT_PRIMARY),
                                  css(Colors::ACCENT_PRIMARY)));
    layout->addWidget(label);
    layout->addWidget(field, 1);
    auto *action = new QWidgetAction(&menu);
    action->setDefaultWidget(row);
    menu.addAction(action);
    return field;
}

void add_guide_section(QMenu &menu, const QString &style, const AddMarkerMenuArgs &a) {
    // This helper captures by reference but runs only while the menu is being built; the closure
    // it returns copies the callback and text, so it can outlive both.
    auto guide = [&](const QString &text) {
        return [cb = a.emit_marker, text] {
            if (cb) cb(text, QStringLiteral("guide"));
        };
    };
    QMenu *counts = submenu(menu, QStringLiteral("Count (1-8)"), style);
    // Picking "3" with Shift held calls seq(3); without Shift it calls cb("3", "guide"). When no
    // sequence callback is given, Shift is ignored and a single marker is emitted.
    for (const QString &t : timeline::GUIDE_COUNT_LABELS)
        entry(*counts, t, QIcon(), [cb = a.emit_marker, seq = a.emit_count_seq, t] {
            // The modifiers held at the pick decide between one marker and a sequence.
            if ((pick_modifiers() & Qt::ShiftModifier) && seq) seq(t.toInt());
            else if (cb) cb(t, QStringLiteral("guide"));
        });
    QMenu *sections = submenu(menu, QStringLiteral("Song Sections"), style);
    for (const QString &t : timeline::GUIDE_SECTION_LABELS) entry(*sections, t, QIcon(), guide(t));
    QMenu *instruments = submenu(menu, QStringLiteral("Instruments"), style);
    for (const QString &t : timeline::GUIDE_INSTRUMENT_LABELS) entry(*instruments, t, QIcon(), guide(t));
    // Keeps the song's own texts in first-seen order, without blanks, presets or repeats:
    // "Chorus", "Tag", "", "Tag" leaves just "Tag". The comparison is case-sensitive, so "chorus"
    // would be listed. The submenu is created only when something remains.
    if (a.custom_guides) {
        QStringList own;
        for (const QString &t : *a.custom_guides)
            if (!t.isEmpty() && !timeline::preset_guide_texts().contains(t) && !own.contains(t)) own << t;
        if (!own.isEmpty()) {
            QMenu *song = submenu(menu, QStringLiteral("In this song"), style);
            for (const QString &t : own) entry(*song, t, QIcon(), guide(t));
        }
    }
    menu.addSeparator();
    entry(menu, QStringLiteral("Stop"), icons::icon(QStringLiteral("stop")), guide(QStringLiteral("Stop")));
    menu.addSeparator();
}

void add_block_section(QMenu &menu, const QString &style, const AddMarkerMenuArgs &a) {
    LabelPairs blocks;
    // A missing list and an empty one are treated alike: both fall back to the slots "1" to "14",
    // labelled "Block 1" to "Block 14".
    if (a.block_labels && !a.block_labels->empty()) blocks = *a.block_labels;
    else
        for (int n = 1; n <= 14; ++n) blocks.emplace_back(QString::number(n), QStringLiteral("Block %1").arg(n));
    // The label is only shown; what the callback receives is the slot string, the first half of
    // the pair.
    auto add = [&](QMenu &into, const std::pair<QString, QString> &b) {
        entry(into, b.second, icons::icon(QStringLiteral("sliders")), [cb = a.emit_marker, slot = b.first] {
            if (cb) cb(slot, QStringLiteral("pedal"));
        });
    };
    // A hyphen in the label is what marks a slot as named. The fallback labels have none, so they
    // are listed flat instead of all ending up under "Empty slots".
    const bool any_named = std::any_of(blocks.begin(), blocks.end(), [](const auto &b) { return b.second.contains('-'); });
    if (!any_named) {
        for (const auto &b : blocks) add(menu, b);
        return;
    }
    for (const auto &b : blocks)
        if (b.second.contains('-')) add(menu, b);
    // Created at the first unnamed slot, so a list where all slots are named gets no empty
    // submenu.
    QMenu *empty = nullptr;
    for (const auto &b : blocks) {
        if (b.second.contains('-')) continue;
        if (!empty) empty = submenu(menu, QStringLiteral("Empty slots"), style);
        add(*empty, b);
    }
}

void add_device_section(QMenu &menu, const DeviceProfile &profile, const AddMarkerMenuArgs &a) {
    struct Named {
        QString name, kind;
        int channel, number;
    };
    std::vector<Named> named;
    // Saved names are read only for raw profiles. Entries whose key does not parse or whose name
    // is empty are dropped, which can leave the list empty and lead to the single generic entry
    // below.
    if (profile.raw)
        for (const auto &[key, name] : load_raw_names(profile.id))
            if (auto k = parse_raw_name_key(key); k && !name.isEmpty()) named.push_back({name, k->kind, k->channel, k->number});
    const QIcon accent = icons::icon(QStringLiteral("sliders"), css(Colors::ACCENT_PRIMARY));
    // A nullopt preset tells the callback that the device was picked without a particular message.
    auto blank = [cb = a.emit_device, id = profile.id] {
        if (cb) cb(id, std::nullopt);
    };
    if (named.empty()) {
        entry(menu, QStringLiteral("%1 control…").arg(profile.name), accent, blank);
        return;
    }
    // Sorts without regard to case; being stable, it keeps names that differ only in case in their
    // loaded order.
    std::stable_sort(named.begin(), named.end(),
                     [](const Named &x, const Named &y) { return x.name.compare(y.name, Qt::CaseInsensitive) < 0; });
    for (const Named &n : named) {
        // Kind "cc", number 7 on channel 1 reads "CC 7 · ch1". Any kind other than "pc" is shown
        // as CC, while the preset below carries the kind unchanged.
        const QString detail = QStringLiteral("%1 %2 · ch%3")
                                   .arg(n.kind == QLatin1String("pc") ? QStringLiteral("PC") : QStringLiteral("CC"))
                                   .arg(n.number)
                                   .arg(n.channel);
        QVariantMap preset{{QStringLiteral("raw_kind"), n.kind},
                           {QStringLiteral("raw_channel"), n.channel},
                           {QStringLiteral("raw_number"), n.number}};
        // The two-argument arg() fills both places in one pass, so a user's name containing "%2"
        // is not itself expanded.
        entry(menu, QStringLiteral("%1   ·  %2").arg(n.name, detail), icons::icon(QStringLiteral("sliders")),
              [cb = a.emit_device, id = profile.id, preset] {
                  if (cb) cb(id, preset);
              });
    }
    menu.addSeparator();
    entry(menu, QStringLiteral("Custom %1 message…").arg(profile.name), accent, blank);
}

} // namespace

void set_pick_modifiers_source(std::function<Qt::KeyboardModifiers()> source) { modifiers_source() = std::move(source); }

// Sections are added top to bottom, so the order of calls here is the order on screen. An unknown
// mode is no error: it gives a menu with at most the paste entry.
std::pair<TypeAheadMenu *, QLineEdit *> build_add_marker_menu(QWidget *owner, const QString &mode,
                                                              const QString &menu_style, const AddMarkerMenuArgs &a) {
    auto *menu = new TypeAheadMenu(owner);
    menu->setStyleSheet(menu_style);
    QLineEdit *field = nullptr;
    if (mode == QLatin1String("guide")) {
        add_guide_section(*menu, menu_style, a);
        field = add_custom_row(*menu);
    } else if (mode == QLatin1String("pedal") && !a.active_owned_types.isEmpty()) {
        const QIcon layers =
            icons::icon(QStringLiteral("layers"), css(Colors::ACCENT_PRIMARY), 20, css(Colors::ACCENT_PRIMARY));
        if (a.scene_labels && !a.scene_labels->empty()) {
            for (const auto &[scene, label] : *a.scene_labels)
                entry(*menu, label, layers, [cb = a.emit_marker, scene] {
                    if (cb) cb(scene, QStringLiteral("scene"));
                });
        } else {
            menu->addAction(layers, QStringLiteral("No MultiBlocks yet - create them in HeadRush → MultiBlocks…"))
                ->setEnabled(false);
        }
        menu->addSeparator();
        // The group brings its own trailing separator, so leaving it out does not put two
        // separators side by side.
        if (a.footswitch_labels && !a.footswitch_labels->empty()) {
            const QIcon zap = icons::icon(QStringLiteral("zap"), css(Colors::MARKER_PEDAL));
            for (const auto &[number, label] : *a.footswitch_labels)
                entry(*menu, label, zap, [cb = a.emit_marker, number] {
                    if (cb) cb(number, QStringLiteral("footswitch"));
                });
            menu->addSeparator();
        }
        add_block_section(*menu, menu_style, a);
    } else if (mode == QLatin1String("pedal")) {
        std::optional<DeviceProfile> profile;
        if (!a.active_profile.isEmpty()) profile = get_device_midi_profile(a.active_profile);
        // Both a known profile and a device callback are required; otherwise a disabled line
        // explains why there is nothing to pick.
        if (profile && a.emit_device) add_device_section(*menu, *profile, a);
        else menu->addAction(QStringLiteral("No device selected for this mode."))->setEnabled(false);
    } else if (mode == QLatin1String("light")) {
        entry(*menu, QStringLiteral("Light Marker"), icons::icon(QStringLiteral("lightbulb")), [cb = a.emit_marker] {
            if (cb) cb(QStringLiteral("Light"), QStringLiteral("light"));
        });
    }
    if (a.paste_callback) {
        menu->addSeparator();
        entry(*menu, QStringLiteral("Paste Markers Here"), icons::icon(QStringLiteral("clipboard-paste")), a.paste_callback);
    }
    // Only guide mode has a field. In other modes the target stays null and typing keeps QMenu's
    // usual behaviour.
    if (field) menu->set_type_ahead(field);
    return {menu, field};
}

} // namespace qv
