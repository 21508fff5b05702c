/*
 * Edits which output bus each track role goes to, and the name and mute flag of the buses in use.
 * The routing object is the single state: widgets are filled from it, and a user's edit changes
 * it, saves it to QSettings at once and refreshes the widgets that depend on it. _suppress_signals
 * keeps refills of the combos from being taken for user edits. Choosing a preset replaces the
 * whole object; user presets are stored separately, as one JSON object keyed by name. The widgets
 * must be built before load_routing, which fills them.
 */
#include "gui/library/bus_routing_panel.h"

#include "core/model/track_role.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

Q_LOGGING_CATEGORY(lcBusRouting, "library.bus_routing")

namespace qv {
namespace {

// Buses count from 0 in the code and from 1 on screen, so bus 0 reads "Bus 1".
QString default_name(int bus) { return QStringLiteral("Bus %1").arg(bus + 1); }

QString role_icon(const QString &role) {
    for (const auto &[r, icon] : ROLE_DISPLAY)
        if (role == QLatin1String(r)) return QString::fromLatin1(icon);
    // A role with no entry in ROLE_DISPLAY still gets an icon.
    return QStringLiteral("music");
}

// The area takes ownership of the content and the tab widget then takes the area, so neither is
// given a parent here.
QScrollArea *scrolled(QWidget *content) {
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidgetResizable(true);
    area->setWidget(content);
    return area;
}

// Under the lock of a GUI-thread flag: restores it on every exit.
struct Suppress {
    // Keeps the earlier value so that scopes can nest: refresh_combos holds one while
    // refresh_combo_labels opens another, and the inner one must not switch signals back on when
    // it ends.
    explicit Suppress(bool &flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~Suppress() { flag_ = was_; }
    bool &flag_;
    bool was_;
};

} // namespace

// Any character that is not a letter ends a word, digits and apostrophes included: "LEAD vox2b"
// becomes "Lead Vox2B" and "don't" becomes "Don'T".
QString title_case_words(const QString &text) {
    QString out;
    out.reserve(text.size());
    bool in_run = false;
    for (const QChar c : text) {
        if (c.isLetter()) {
            out += in_run ? c.toLower() : c.toUpper();
            in_run = true;
        } else {
            out += c;
            in_run = false;
        }
    }
    return out;
}

// A bus with a name of its own keeps its number in brackets: index 2 named "drum kit" gives "Drum
// Kit (3)". With an empty or default name it is plain "Bus 3".
QString bus_display_label(const BusRoutingConfig &routing, int bus) {
    const QString name = routing.get_bus_name(bus);
    if (!name.isEmpty() && name != default_name(bus))
        return QStringLiteral("%1 (%2)").arg(title_case_words(name)).arg(bus + 1);
    return default_name(bus);
}

BusRoutingPanel::BusRoutingPanel(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("busRoutingPanel"));
    build_ui();
    load_routing();
}

void BusRoutingPanel::build_ui() {
    setStyleSheet(QStringLiteral("QFrame#busRoutingPanel { background: %1; border: 1px solid %2; border-radius: %3px; }")
                      .arg(css(Colors::SURFACE), css(Colors::BORDER))
                      .arg(Radii::LARGE));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::LARGE, Spacing::MEDIUM);
    root->setSpacing(Spacing::MEDIUM);

    auto *header = new QHBoxLayout;
    header->setSpacing(Spacing::MEDIUM);
    auto *title = new QLabel(QStringLiteral("Bus Routing"), this);
    title->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 600));
    auto *desc = new QLabel(QStringLiteral("Route track types to output buses"), this);
    desc->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    header->addWidget(title);
    header->addWidget(desc);
    header->addStretch(1);
    auto *preset_label = new QLabel(QStringLiteral("Preset:"), this);
    preset_label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    header->addWidget(preset_label);
    preset_combo = new QComboBox(this);
    preset_combo->setMinimumWidth(140);
    header->addWidget(preset_combo);
    save_button = new QPushButton(QStringLiteral("Save"), this);
    save_button->setToolTip(QStringLiteral("Save current routing as a user preset"));
    save_button->setProperty("accent", true);
    save_button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                              "border-radius: %3px; padding: 4px 12px; }"
                                              "QPushButton:hover { background: %4; }")
                                   .arg(css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST))
                                   .arg(Radii::MEDIUM)
                                   .arg(css(Colors::ACCENT_PRIMARY_HOVER)));
    header->addWidget(save_button);
    delete_button = new QPushButton(QStringLiteral("Delete"), this);
    delete_button->setToolTip(QStringLiteral("Delete the selected user preset"));
    header->addWidget(delete_button);
    root->addLayout(header);

    tabs = new QTabWidget(this);
    tabs->setMinimumHeight(150);
    tabs->setMaximumHeight(320);
    tabs->addTab(scrolled(build_routing_tab()), QStringLiteral("Routing"));
    tabs->addTab(scrolled(build_details_tab()), QStringLiteral("Bus Details"));
    root->addWidget(tabs);

    // This signal also fires when code changes the selection, so fill_preset_combo blocks it and
    // on_preset_chosen checks the flag.
    connect(preset_combo, &QComboBox::currentTextChanged, this, &BusRoutingPanel::on_preset_chosen);
    connect(save_button, &QPushButton::clicked, this, &BusRoutingPanel::on_save_preset);
    connect(delete_button, &QPushButton::clicked, this, &BusRoutingPanel::on_delete_preset);
}

QWidget *BusRoutingPanel::build_routing_tab() {
    auto *page = new QWidget;
    auto *columns = new QHBoxLayout(page);
    columns->setContentsMargins(Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM);
    columns->setSpacing(Spacing::LARGE);
    const QStringList &roles = ROUTABLE_ROLES;
    for (int half = 0; half < 2; ++half) {
        if (half == 1) {
            auto *line = new QFrame(page);
            line->setFixedWidth(1);
            line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(Colors::BORDER)));
            columns->addWidget(line);
        }
        auto *grid = new QGridLayout;
        grid->setHorizontalSpacing(Spacing::MEDIUM);
        grid->setVerticalSpacing(Spacing::SMALL);
        for (int c = 0; c < 2; ++c) {
            auto *h = new QLabel(c == 0 ? QStringLiteral("Track Type") : QStringLiteral("Output Bus"), page);
            h->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL, 600));
            grid->addWidget(h, 0, c);
        }
        for (int i = 0; i < 5; ++i) {
            // Each half takes five roles: half 1 with i = 2 shows role 7. value() gives an empty
            // string past the end of the list instead of failing.
            const QString role = roles.value(half * 5 + i);
            auto *name = new QWidget(page);
            auto *nl = new QHBoxLayout(name);
            nl->setContentsMargins(0, 0, 0, 0);
            nl->setSpacing(Spacing::SMALL + 2);
            auto *icon = new QLabel(name);
            icon->setPixmap(icons::pixmap(role_icon(role), role_color(role), 14));
            icon->setFixedSize(14, 14);
            auto *text = new QLabel(role, name);
            text->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_BODY));
            nl->addWidget(icon);
            nl->addWidget(text);
            nl->addStretch(1);
            grid->addWidget(name, i + 1, 0);

            auto *combo = new QComboBox(page);
            combo->setMinimumWidth(120);
            combo->setMinimumHeight(28);
            // The bus number is stored as item data, because the visible text changes when a bus
            // is renamed.
            for (int b = 0; b < BUS_COUNT; ++b) combo->addItem(default_name(b), b);
            bus_combos.insert(role, combo);
            // Connected after the items are added: the first item makes the combo select index 0,
            // which would otherwise be handled as a user's choice before the details tab exists.
            // The role is captured by value because the handler outlives the loop.
            connect(combo, &QComboBox::currentIndexChanged, this,
                    [this, role](int index) { on_bus_combo_changed(role, index); });
            grid->addWidget(combo, i + 1, 1);
        }
        grid->setColumnStretch(1, 1);
        // The header and five roles fill rows 0 to 5; the empty row 6 takes the spare height and
        // keeps them at the top.
        grid->setRowStretch(6, 1);
        columns->addLayout(grid, 1);
    }
    return page;
}

QWidget *BusRoutingPanel::build_details_tab() {
    auto *page = new QWidget;
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM);
    v->setSpacing(Spacing::MEDIUM);
    auto *hint = new QLabel(QStringLiteral("Name and mute buses for export (saved locally)"), page);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    v->addWidget(hint);
    // The grid has a host widget of its own, so rebuild_bus_details can empty it without touching
    // the hint above.
    details_host_ = new QWidget(page);
    details_grid_ = new QGridLayout(details_host_);
    details_grid_->setContentsMargins(0, 0, 0, 0);
    details_grid_->setHorizontalSpacing(Spacing::MEDIUM);
    details_grid_->setVerticalSpacing(Spacing::SMALL);
    v->addWidget(details_host_);
    v->addStretch(1);
    return page;
}

void BusRoutingPanel::load_routing() {
    const QString text = QSettings().value(QString::fromLatin1(BUS_ROUTING_SETTINGS_KEY)).toString();
    // Starts from the defaults, so a missing or unreadable setting leaves a usable routing.
    routing = BusRoutingConfig();
    if (!text.isEmpty()) {
        QString error;
        const auto doc = parse_json(text.toUtf8(), &error);
        if (doc && doc->is_object()) {
            routing = BusRoutingConfig::from_dict(*doc);
        } else {
            // The text parsed, so the parser left no message; this supplies one for the log.
            if (doc) error = QStringLiteral("not a JSON object");
            qCWarning(lcBusRouting, "Error loading bus routing: %s", qUtf8Printable(error));
        }
    }
    refresh_combos();
    fill_preset_combo();
}

void BusRoutingPanel::save_routing() { save_bus_routing_setting(routing); }

void BusRoutingPanel::refresh_combo_labels() {
    Suppress s(_suppress_signals);
    // Uses the item position as the bus number, which holds because build_routing_tab adds the
    // buses in order from 0. The selection is not touched.
    for (QComboBox *combo : std::as_const(bus_combos))
        for (int b = 0; b < combo->count(); ++b) combo->setItemText(b, bus_display_label(routing, b));
}

void BusRoutingPanel::refresh_combos() {
    {
        Suppress s(_suppress_signals);
        refresh_combo_labels();
        for (auto it = bus_combos.begin(); it != bus_combos.end(); ++it) {
            // findData gives -1 for a bus the combo does not list. The combo then shows no
            // selection, and the routing keeps its value.
            const int index = it.value()->findData(routing.get_bus_for_role(it.key()));
            it.value()->setCurrentIndex(index);
        }
    }
    // Needs no suppression, as the new widgets get their values before they are connected.
    rebuild_bus_details();
}

void BusRoutingPanel::rebuild_bus_details() {
    // Hiding a line edit that has the focus makes it emit editingFinished, which would call
    // on_bus_name_edited in the middle of the rebuild.
    for (auto &[bus, edit] : bus_name_inputs) edit->blockSignals(true);
    // takeAt hands over the layout item but not its widget, so the item is deleted here and the
    // widget separately, once control is back in the event loop.
    while (QLayoutItem *item = details_grid_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // Both maps point at the widgets just discarded, so they must be emptied before they are
    // filled again.
    bus_name_inputs.clear();
    bus_mute_checks.clear();

    // The set drops duplicates and sorts. The click bus is listed even if no role uses it: click
    // on 5 with roles on 0 and 1 gives 0, 1, 5.
    std::set<int> used{routing.click_bus};
    for (const QString &role : ROUTABLE_ROLES) used.insert(routing.get_bus_for_role(role));
    int slot = 0;
    for (int bus : used) {
        // Two buses share a grid row, each taking three columns. Slot 3 goes to row 1 with its
        // label in column 3, the name in 4 and the mute box in 5.
        const int row = slot / 2, col = (slot % 2) * 3;
        ++slot;
        auto *label = new QLabel(QStringLiteral("Bus %1:").arg(bus + 1), details_host_);
        label->setFixedWidth(50);
        label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
        auto *edit = new QLineEdit(details_host_);
        edit->setMinimumHeight(28);
        edit->setPlaceholderText(default_name(bus));
        const QString name = routing.get_bus_name(bus);
        // A default name appears as the placeholder instead of as text, so an empty field stands
        // for the default. on_bus_name_edited applies the same rule in reverse.
        if (name != default_name(bus)) edit->setText(name);
        auto *mute = new QCheckBox(QStringLiteral("Mute"), details_host_);
        mute->setToolTip(QStringLiteral("Mute Bus %1 on export").arg(bus + 1));
        mute->setChecked(routing.get_bus_mute(bus));
        connect(edit, &QLineEdit::editingFinished, this, [this, bus] { on_bus_name_edited(bus); });
        connect(mute, &QCheckBox::toggled, this, [this, bus](bool on) {
            routing.set_bus_mute(bus, on);
            save_routing();
        });
        details_grid_->addWidget(label, row, col);
        details_grid_->addWidget(edit, row, col + 1);
        details_grid_->addWidget(mute, row, col + 2);
        bus_name_inputs[bus] = edit;
        bus_mute_checks[bus] = mute;
    }
    // Columns 1 and 4 hold the name fields, which share the spare width.
    details_grid_->setColumnStretch(1, 1);
    details_grid_->setColumnStretch(4, 1);
}

void BusRoutingPanel::on_bus_combo_changed(const QString &role, int index) {
    // An index below 0 means that nothing is selected, so there is no bus to store.
    if (_suppress_signals || index < 0) return;
    QComboBox *combo = bus_combos.value(role);
    if (!combo) return;
    routing.set_bus_for_role(role, combo->itemData(index).toInt());
    save_routing();
    // Moving a role can bring a bus into use or leave one unused, so the list of details is built
    // anew.
    rebuild_bus_details();
    emit routing_changed();
}

// Runs when editing finishes, not on each keystroke. A blank entry restores the default name. The
// set of buses in use stays the same, so rewriting the combo labels is enough and the field being
// edited is not replaced.
void BusRoutingPanel::on_bus_name_edited(int bus) {
    const auto it = bus_name_inputs.find(bus);
    if (it == bus_name_inputs.end()) return;
    const QString text = it->second->text().trimmed();
    routing.set_bus_name(bus, text.isEmpty() ? default_name(bus) : text);
    save_routing();
    refresh_combo_labels();
}

// Refills the list from the factory names and the stored user presets, then selects the current
// routing's name. Callers must set routing first, as both the selection and the Delete button
// follow from it.
void BusRoutingPanel::fill_preset_combo() {
    Suppress s(_suppress_signals);
    const QSignalBlocker block(preset_combo);
    preset_combo->clear();
    preset_combo->addItems(FACTORY_PRESET_NAMES);
    // The map is ordered by key, so user presets are listed by name whatever order they were saved
    // in.
    const auto user = read_user_presets();
    if (!user.empty()) {
        preset_combo->insertSeparator(preset_combo->count());
        for (const auto &[name, _] : user) preset_combo->addItem(name);
    }
    int index = preset_combo->findText(routing.name, Qt::MatchExactly);
    // The routing can carry a name that is in neither group, such as a user preset that is no
    // longer stored. It gets an entry of its own so the combo still shows what is active.
    if (index < 0) {
        preset_combo->addItem(routing.name);
        index = preset_combo->count() - 1;
    }
    preset_combo->setCurrentIndex(index);
    delete_button->setEnabled(!FACTORY_PRESET_NAMES.contains(routing.name));
}

void BusRoutingPanel::on_preset_chosen(const QString &name) {
    if (_suppress_signals || name.isEmpty()) return;
    if (FACTORY_PRESET_NAMES.contains(name)) {
        for (const BusRoutingConfig &p : BusRoutingConfig::create_factory_presets())
            if (p.name == name) routing = p;
        // Combos and bus details are refilled under suppression, so replacing the routing does not
        // come back as a series of single role edits.
        refresh_combos();
        save_routing();
        emit routing_changed();
        delete_button->setEnabled(false);
        return;
    }
    const auto user = read_user_presets();
    const auto it = user.find(name);
    // An entry that is listed just because the current routing bears its name has no stored
    // preset, so choosing it changes nothing.
    if (it == user.end()) return;
    routing = BusRoutingConfig::from_dict(it->second);
    // The key the preset is stored under takes precedence over a name inside its data, so the
    // combo can find it again.
    routing.name = name;
    refresh_combos();
    save_routing();
    emit routing_changed();
    delete_button->setEnabled(true);
}

void BusRoutingPanel::on_save_preset() {
    // Factory names are refused below, so they are not offered as a starting text. The name of a
    // user preset is, which makes overwriting it quick.
    const QString initial = FACTORY_PRESET_NAMES.contains(routing.name) ? QString() : routing.name;
    const auto answer = ask_text(this, QStringLiteral("Save Preset"), QStringLiteral("Preset name:"), initial);
    if (!answer) return;
    const QString name = answer->trimmed();
    if (name.isEmpty()) return;
    if (FACTORY_PRESET_NAMES.contains(name)) {
        warning_box(this, QStringLiteral("Reserved Name"),
                    QStringLiteral("'%1' is a factory preset name. Choose a different name.").arg(name));
        return;
    }
    auto presets = read_user_presets();
    // Set before to_dict, so the stored copy and the current routing both carry the new name. An
    // existing user preset of that name is replaced.
    routing.name = name;
    presets[name] = routing.to_dict();
    write_user_presets(presets);
    save_routing();
    // Adds the new name to the list, selects it and enables Delete. The routes themselves have not
    // changed, so routing_changed is not emitted.
    fill_preset_combo();
}

void BusRoutingPanel::on_delete_preset() {
    const QString name = preset_combo->currentText();
    if (FACTORY_PRESET_NAMES.contains(name)) return;
    auto presets = read_user_presets();
    // Nothing is erased when the name was listed without a stored preset, and the write is
    // skipped. The routing returns to the defaults either way.
    if (presets.erase(name) > 0) write_user_presets(presets);
    routing = BusRoutingConfig();
    refresh_combos();
    save_routing();
    // Has to follow the reset of routing, because the list selects whatever name routing now has.
    fill_preset_combo();
    emit routing_changed();
}

// Reads the settings afresh on each call, so callers work on a copy and must write it back.
// Missing or malformed text gives an empty map.
std::map<QString, ojson> BusRoutingPanel::read_user_presets() const {
    std::map<QString, ojson> out;
    const QString text = QSettings().value(QString::fromLatin1(BUS_ROUTING_USER_PRESETS_KEY)).toString();
    if (text.isEmpty()) return out;
    const auto doc = parse_json(text.toUtf8());
    if (!doc || !doc->is_object()) return out;
    // Entries that are not objects are left out, since from_dict is given these values later.
    for (auto it = doc->begin(); it != doc->end(); ++it)
        if (it.value().is_object()) out[QString::fromStdString(it.key())] = it.value();
    return out;
}

void BusRoutingPanel::write_user_presets(const std::map<QString, ojson> &presets) const {
    // Starting from an object makes an empty map serialize as {} and not as null.
    ojson doc = ojson::object();
    for (const auto &[name, routing_dict] : presets) doc[name.toStdString()] = routing_dict;
    QSettings().setValue(QString::fromLatin1(BUS_ROUTING_USER_PRESETS_KEY), QString::fromStdString(dump_json(doc, -1)));
}

} // namespace qv
