/*
 * Edits the key bindings of the program's commands through a painted keyboard, a filtered command
 * list and a details panel. The keyboard and the dialog work on one keymap_, and selected_ names
 * the command that edits apply to. A binding arrives by a click on a painted key or by a captured
 * key press, and both end in assign(). After a change to the keymap, fill_list() has to run to
 * rebuild the list and repaint the keyboard, then refresh_details() to rebuild the panel. Modifier
 * layers live in the keyboard widget, and the layer buttons only mirror them.
 */
#include "gui/widgets/shortcut_editor.h"

#include "core/app/shortcuts.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace qv {

namespace {

// Width of the bottom row, the widest, in key units: 1.5 + 1.3 + 7 + 1.3 + 1.5 and four arrows of
// 1 make 16.6. A wider row in keyboard_rows() needs a larger value here, or its last keys run past
// the right edge.
constexpr double WIDEST_ROW_UNITS = 16.6;
// The order in which modifiers are joined into a sequence. The same spellings serve as base names
// in keyboard_rows(), as entries of mods_, as button texts and as prefixes looked for in a
// captured sequence, so a change here must be made in keyboard_rows() too.
const QStringList LAYERS = {"Ctrl", "Shift", "Alt"};
// Item data role that carries the command id in column 0 of the list. Category rows leave it
// unset, which is how the selection handler tells them apart.
constexpr int COMMAND_ROLE = Qt::UserRole + 1;

// True for Ctrl, Shift and Alt, which switch a layer instead of being bound. Caps has a null base,
// so the first test keeps it out before the string is read.
bool is_toggle(const KeyDef &k) { return k.base && LAYERS.contains(QLatin1String(k.base)); }

// Falls back to the raw id when the command is unknown, so a binding left in the keymap for such a
// command still shows something.
QString command_label(const QString &id) {
    const Command *c = command_by_id(id);
    return c ? c->label : id;
}

} // namespace

// Each key has the text painted on it, the name used in sequences and a width in units; "Back" is
// painted but "Backspace" is bound. The table is a static constant, so the KeyDef pointers kept in
// placed_ stay valid for as long as the widgets need them.
const std::vector<std::vector<KeyDef>> &keyboard_rows() {
    static const std::vector<std::vector<KeyDef>> rows = {
        {{"Esc", "Esc", 1.3}, {"F1", "F1", 1}, {"F2", "F2", 1}, {"F3", "F3", 1}, {"F4", "F4", 1},
         {"F5", "F5", 1}, {"F6", "F6", 1}, {"F7", "F7", 1}, {"F8", "F8", 1}, {"F9", "F9", 1},
         {"F10", "F10", 1}, {"F11", "F11", 1}, {"F12", "F12", 1}},
        {{"1", "1", 1}, {"2", "2", 1}, {"3", "3", 1}, {"4", "4", 1}, {"5", "5", 1}, {"6", "6", 1},
         {"7", "7", 1}, {"8", "8", 1}, {"9", "9", 1}, {"0", "0", 1}, {"-", "-", 1}, {"=", "=", 1},
         {"Back", "Backspace", 1.8}},
        {{"Tab", "Tab", 1.5}, {"Q", "Q", 1}, {"W", "W", 1}, {"E", "E", 1}, {"R", "R", 1}, {"T", "T", 1},
         {"Y", "Y", 1}, {"U", "U", 1}, {"I", "I", 1}, {"O", "O", 1}, {"P", "P", 1}, {"[", "[", 1},
         {"]", "]", 1}},
        {{"Caps", nullptr, 1.8}, {"A", "A", 1}, {"S", "S", 1}, {"D", "D", 1}, {"F", "F", 1}, {"G", "G", 1},
         {"H", "H", 1}, {"J", "J", 1}, {"K", "K", 1}, {"L", "L", 1}, {";", ";", 1}, {"'", "'", 1},
         {"Enter", "Return", 1.5}},
        {{"Shift", "Shift", 2.3}, {"Z", "Z", 1}, {"X", "X", 1}, {"C", "C", 1}, {"V", "V", 1}, {"B", "B", 1},
         {"N", "N", 1}, {"M", "M", 1}, {",", ",", 1}, {".", ".", 1}, {"/", "/", 1}, {"Shift", "Shift", 2.2}},
        {{"Ctrl", "Ctrl", 1.5}, {"Alt", "Alt", 1.3}, {"Space", "Space", 7}, {"Alt", "Alt", 1.3},
         {"Ctrl", "Ctrl", 1.5}, {"\u2190", "Left", 1}, {"\u2191", "Up", 1}, {"\u2193", "Down", 1},
         {"\u2192", "Right", 1}},
    };
    return rows;
}

// ---- KeyboardWidget ---------------------------------------------------------

KeyboardWidget::KeyboardWidget(Keymap *keymap, QWidget *parent) : QWidget(parent), keymap_(keymap) {
    const int rows = static_cast<int>(keyboard_rows().size());
    // Every row takes ROW_H + GAP. The extra 12 pixels cover the 6 that layout_keys() leaves above
    // the first row and as many below the last.
    setMinimumHeight(rows * (ROW_H + GAP) + 12);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(minimumHeight());
    // Without tracking, move events come only while a button is held, and the tooltips of
    // mouseMoveEvent() would not follow a hovering pointer.
    setMouseTracking(true);
    layout_keys();
}

// Builds the sequence that a key stands for on the active layers. Walking LAYERS instead of mods_
// gives a fixed order whatever the set's own: with Alt and Ctrl on, "S" becomes "Ctrl+Alt+S"
// before it is normalised. If normalize_seq() returns nothing, the joined text is used as it is,
// so the result is not empty for a real key.
QString KeyboardWidget::seq_for_base(const QString &base) const {
    QStringList parts;
    for (const QString &layer : LAYERS) {
        if (mods_.contains(layer)) parts << layer;
    }
    parts << base;
    const QString joined = parts.join(QLatin1Char('+'));
    const QString n = normalize_seq(joined);
    return n.isEmpty() ? joined : n;
}

void KeyboardWidget::toggle_mod(const QString &mod) {
    if (mods_.contains(mod)) {
        mods_.remove(mod);
    } else {
        mods_.insert(mod);
    }
    // Both changes of mods_ emit this, so the dialog's layer buttons follow whether the change
    // came from a button, a painted modifier or a captured key.
    emit mods_changed();
    update();
}

void KeyboardWidget::set_mods(const QSet<QString> &mods) {
    mods_ = mods;
    emit mods_changed();
    update();
}

// The command bound to this key on the active layers. Caps, the modifier keys and a widget without
// a keymap have no owner, so callers need not test for them. The answer changes with mods_: a key
// can be free on the plain layer and taken with Ctrl on.
std::optional<QString> KeyboardWidget::owner_of(const KeyDef &key) const {
    if (!key.base || is_toggle(key) || !keymap_) return std::nullopt;
    return keymap_->command_for_sequence(seq_for_base(QString::fromUtf8(key.base)));
}

QStringList KeyboardWidget::bound_labels() const {
    QStringList out;
    for (const auto &row : keyboard_rows())
        for (const KeyDef &k : row)
            if (owner_of(k)) out << QString::fromUtf8(k.label);
    return out;
}

// Gives the first key with this label. Shift, Ctrl and Alt appear twice, so the left one is
// returned; an unknown label gives an empty rectangle.
QRectF KeyboardWidget::key_rect(const QString &label) const {
    for (const PlacedKey &p : placed_)
        if (QString::fromUtf8(p.key->label) == label) return p.rect;
    return {};
}

// Places the keys from the current width, less 8 pixels at each side. At a width of 1012 one unit
// is 996 / 16.6 = 60, so Esc with 1.3 units takes 78 and F1 starts at 8 + 78 = 86. Each rectangle
// is GAP narrower than its share, while x advances by the full share, which makes the space
// between keys.
void KeyboardWidget::layout_keys() {
    placed_.clear();
    const double unit = (width() - 16) / WIDEST_ROW_UNITS;
    double y = 6;
    for (const auto &row : keyboard_rows()) {
        double x = 8;
        for (const KeyDef &k : row) {
            placed_.push_back({QRectF(x, y, unit * k.width - GAP, ROW_H), &k});
            x += unit * k.width;
        }
        y += ROW_H + GAP;
    }
}

void KeyboardWidget::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // Hit tests read placed_, so it is renewed here and does not wait for the next paint.
    layout_keys();
}

void KeyboardWidget::paintEvent(QPaintEvent *) {
    layout_keys();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(rect(), QColor(css(Colors::BG_DARK)));
    QFont base_font = font();
    base_font.setPointSize(Fonts::SIZE_SMALL);
    QFont owner_font = font();
    owner_font.setPointSize(Fonts::SIZE_TINY);
    for (const PlacedKey &pk : placed_) {
        const KeyDef &k = *pk.key;
        const bool toggle = is_toggle(k);
        const bool toggle_on = toggle && mods_.contains(QLatin1String(k.base));
        const std::optional<QString> owner = owner_of(k);
        QColor fill(css(Colors::SURFACE));
        QColor border(css(Colors::BORDER));
        QColor text(css(Colors::TEXT_SECONDARY));
        // The first match decides the colours: a modifier that is on, then a bound key, then a
        // modifier that is off. Unbound keys and Caps keep the plain colours set above.
        if (toggle_on) {
            fill = border = QColor(css(Colors::ACCENT_PRIMARY));
            text = QColor(css(Colors::BG_DARKEST));
        } else if (owner) {
            fill = QColor(css(Colors::ACCENT_PRIMARY));
            // 51 of 255 is 20 percent, so a bound key gets a light tint of the accent and stays
            // distinct from an active modifier, which is filled solid.
            fill.setAlpha(51);
            border = QColor(css(Colors::ACCENT_PRIMARY));
            text = QColor(css(Colors::TEXT_PRIMARY));
        } else if (toggle) {
            fill = QColor(css(Colors::SURFACE_ELEVATED));
            border = QColor(css(Colors::BORDER_LIGHT));
        }
        p.setPen(QPen(border, 1));
        p.setBrush(fill);
        p.drawRoundedRect(pk.rect, 5, 5);
        QFont f = base_font;
        f.setBold(owner.has_value() || toggle_on);
        p.setFont(f);
        p.setPen(text);
        const QRectF r = pk.rect;
        p.drawText(QRectF(r.x() + 5, r.y() + 3, r.width() - 8, 16), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromUtf8(k.label));
        // A bound key carries a second line in its lower part with the first 10 characters of the
        // command's label: "Reset to default" would read "Reset to d". The cut is by character
        // count and not by measured width.
        if (owner) {
            p.setFont(owner_font);
            p.setPen(QColor(css(Colors::ACCENT_PRIMARY)));
            p.drawText(QRectF(r.x() + 4, r.y() + ROW_H - 16, r.width() - 8, 14), Qt::AlignLeft | Qt::AlignVCenter,
                       command_label(*owner).left(10));
        }
    }
}

// Null over the gaps and margins, since the rectangles leave them out; callers have to test for
// it.
const KeyDef *KeyboardWidget::key_at(const QPointF &pos) const {
    for (const PlacedKey &p : placed_)
        if (p.rect.contains(pos)) return p.key;
    return nullptr;
}

void KeyboardWidget::mouseMoveEvent(QMouseEvent *event) {
    const KeyDef *k = key_at(event->position());
    QString tip;
    if (k && k->base && !is_toggle(*k)) {
        const QString seq = seq_for_base(QString::fromUtf8(k->base));
        const std::optional<QString> owner = owner_of(*k);
        tip = owner ? QStringLiteral("%1 \u2192 %2").arg(seq, command_label(*owner))
                    : QStringLiteral("%1 (unassigned)").arg(seq);
    }
    // Set on every move, also when empty, so the text of the last key does not linger over a gap,
    // a modifier or Caps.
    setToolTip(tip);
    QWidget::mouseMoveEvent(event);
}

// A modifier switches its layer and is not reported. Any other key with a base name is sent out as
// a full sequence, the active layers included, and the dialog decides whether that means finding
// or binding.
void KeyboardWidget::mousePressEvent(QMouseEvent *event) {
    const KeyDef *k = key_at(event->position());
    if (!k || !k->base) return; // Caps and empty space do nothing
    if (is_toggle(*k)) {
        toggle_mod(QString::fromLatin1(k->base));
        return;
    }
    emit key_clicked(seq_for_base(QString::fromUtf8(k->base)));
}

// ---- ShortcutEditorDialog ---------------------------------------------------

ShortcutEditorDialog::ShortcutEditorDialog(QWidget *parent)
    : QDialog(parent), keymap_(get_shortcut_manager().keymap) {
    setWindowTitle(QStringLiteral("Keyboard Shortcuts"));
    resize(1000, 720);
    setMinimumSize(820, 600);
    setStyleSheet(QStringLiteral("ShortcutEditorDialog { background-color: %1; }").arg(css(Colors::BG_DARK)));

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);

    // Layer row.
    auto *layers = new QHBoxLayout();
    layers->setSpacing(Spacing::SMALL);
    auto *layer_label = new QLabel(QStringLiteral("Layer:"), this);
    layer_label->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(css(Colors::TEXT_SECONDARY)));
    layers->addWidget(layer_label);
    for (const QString &mod : LAYERS) layers->addWidget(make_layer_button(mod));
    layers->addStretch(1);
    reset_all_btn_ = new QPushButton(QStringLiteral("Reset all to defaults"), this);
    reset_all_btn_->setFixedHeight(28);
    layers->addWidget(reset_all_btn_);
    root->addLayout(layers);

    // Painted keyboard.
    auto *kb_frame = new QFrame(this);
    kb_frame->setObjectName(QStringLiteral("keyboardFrame"));
    kb_frame->setStyleSheet(QStringLiteral("QFrame#keyboardFrame { background-color: %1; border: 1px solid %2;"
                                           " border-radius: 8px; }")
                                .arg(css(Colors::BG_DARK), css(Colors::BORDER)));
    auto *kb_layout = new QVBoxLayout(kb_frame);
    kb_layout->setContentsMargins(6, 6, 6, 6);
    // The keyboard gets the address of the keymap that the dialog edits, so a repaint is enough to
    // show a changed binding.
    keyboard_ = new KeyboardWidget(&keymap_, kb_frame);
    kb_layout->addWidget(keyboard_);
    root->addWidget(kb_frame);

    // Search row.
    auto *search_row = new QHBoxLayout();
    search_row->setSpacing(Spacing::SMALL);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QString::fromUtf8("Search commands by name\u2026"));
    search_->setClearButtonEnabled(true);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; color: %2; border: 1px solid %3;"
                                          " border-radius: 6px; padding: 6px 10px; }"
                                          " QLineEdit:focus { border-color: %4; }")
                               .arg(css(Colors::BG_INPUT), css(Colors::TEXT_PRIMARY), css(Colors::BORDER),
                                    css(Colors::ACCENT_PRIMARY)));
    search_row->addWidget(search_, 1);
    find_btn_ = new QPushButton(icons::icon(QStringLiteral("search")), QStringLiteral("Find by key"), this);
    find_btn_->setFixedHeight(Sizes::CONTROL_H_SM);
    find_btn_->setToolTip(QStringLiteral("Press a key combination to locate its command"));
    search_row->addWidget(find_btn_);
    root->addLayout(search_row);

    // Body: command list and details.
    auto *body = new QHBoxLayout();
    body->setSpacing(Spacing::MEDIUM);
    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(2);
    tree_->setHeaderLabels({QStringLiteral("Command"), QStringLiteral("Shortcuts")});
    tree_->setColumnWidth(0, 320);
    tree_->setRootIsDecorated(false);
    tree_->setStyleSheet(
        QStringLiteral("QTreeWidget { background-color: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                       " outline: none; } QTreeWidget::item { padding: 5px 4px; }"
                       " QTreeWidget::item:selected { background-color: %4; }"
                       " QHeaderView::section { background-color: %5; color: %6; padding: 6px; border: none; }")
            .arg(css(Colors::BG_DARKEST), css(Colors::TEXT_PRIMARY), css(Colors::BORDER),
                 css(Colors::SURFACE_ELEVATED), css(Colors::SURFACE), css(Colors::TEXT_SECONDARY)));
    body->addWidget(tree_, 3);

    auto *details = new QFrame(this);
    details->setObjectName(QStringLiteral("detailsPanel"));
    details->setStyleSheet(QStringLiteral("QFrame#detailsPanel { background-color: %1; border: 1px solid %2;"
                                          " border-radius: 8px; }")
                               .arg(css(Colors::BG_DARKEST), css(Colors::BORDER)));
    auto *dl = new QVBoxLayout(details);
    dl->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    dl->setSpacing(Spacing::MEDIUM);
    title_ = new QLabel(QStringLiteral("Select a command"), details);
    title_->setWordWrap(true);
    title_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 700;")
                              .arg(css(Colors::TEXT_PRIMARY))
                              .arg(Fonts::SIZE_TITLE));
    meta_ = new QLabel(details);
    meta_->setWordWrap(true);
    meta_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(css(Colors::TEXT_TERTIARY)).arg(Fonts::SIZE_SMALL));
    auto *shortcuts_label = new QLabel(QStringLiteral("Shortcuts"), details);
    shortcuts_label->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(css(Colors::TEXT_SECONDARY)));
    auto *scroll = new QScrollArea(details);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    chips_host_ = new QWidget();
    chips_layout_ = new QVBoxLayout(chips_host_);
    chips_layout_->setContentsMargins(0, 0, 0, 0);
    chips_layout_->setSpacing(Spacing::SMALL);
    // This stretch keeps the chips at the top and must stay the last item: refresh_details()
    // inserts before it and leaves it in place when it empties the layout.
    chips_layout_->addStretch(1);
    // The scroll area takes ownership of chips_host_, which was made without a parent. Its layout
    // has to be set before this call for the area to size it properly.
    scroll->setWidget(chips_host_);
    add_btn_ = new QPushButton(icons::icon(QStringLiteral("circle-plus")), QStringLiteral("Add shortcut"), details);
    add_btn_->setFixedHeight(Sizes::CONTROL_H);
    // Adding and resetting need a command to work on, so both buttons stay off until
    // refresh_details() finds one.
    add_btn_->setEnabled(false);
    reset_btn_ = new QPushButton(QStringLiteral("Reset to default"), details);
    reset_btn_->setFixedHeight(Sizes::CONTROL_H_SM);
    reset_btn_->setEnabled(false);
    conflict_ = new QLabel(details);
    conflict_->setWordWrap(true);
    // assign() fills this label with the output of icons::icon_text(), so the text is read as
    // markup.
    conflict_->setTextFormat(Qt::RichText);
    conflict_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(css(Colors::WARNING)).arg(Fonts::SIZE_SMALL));
    dl->addWidget(title_);
    dl->addWidget(meta_);
    dl->addWidget(shortcuts_label);
    dl->addWidget(scroll, 1);
    dl->addWidget(add_btn_);
    dl->addWidget(reset_btn_);
    dl->addWidget(conflict_);
    body->addWidget(details, 2);
    root->addLayout(body, 1);

    // Footer.
    auto *footer = new QHBoxLayout();
    status_ = new QLabel(this);
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(css(Colors::TEXT_TERTIARY)));
    footer->addWidget(status_, 1);
    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setFixedSize(90, 32);
    close->setAutoDefault(false);
    footer->addWidget(close);
    root->addLayout(footer);

    // Push buttons in a dialog are auto-default unless told otherwise, and Enter in the search
    // field would then click one of them. The buttons made elsewhere in this class switch it off
    // for the same reason.
    for (QPushButton *b : {find_btn_, add_btn_, reset_btn_, reset_all_btn_}) b->setAutoDefault(false);

    // Edits are made on keymap_ as they happen, so closing has no pending change to apply or to
    // drop.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(search_, &QLineEdit::textChanged, this, [this] { fill_list(); });
    connect(keyboard_, &KeyboardWidget::key_clicked, this, &ShortcutEditorDialog::on_key_clicked);
    connect(keyboard_, &KeyboardWidget::mods_changed, this, &ShortcutEditorDialog::sync_layer_buttons);
    connect(find_btn_, &QPushButton::clicked, this, [this] { start_capture(Capture::Find); });
    connect(add_btn_, &QPushButton::clicked, this, [this] { start_capture(Capture::Assign); });
    connect(reset_btn_, &QPushButton::clicked, this, [this] {
        if (!selected_) return;
        keymap_.reset(*selected_);
        // The whole list is rebuilt, not just the selected row, so a change to another command's
        // bindings would show as well.
        fill_list();
        refresh_details();
        set_status(QStringLiteral("Reset to default."));
    });
    connect(reset_all_btn_, &QPushButton::clicked, this, [this] {
        keymap_.reset_all();
        fill_list();
        refresh_details();
        set_status(QStringLiteral("All shortcuts reset to defaults."));
    });
    // Runs for moves the user makes in the list; fill_list() blocks the tree's signals while it
    // rebuilds. A null item or a category row, which has no id, leaves selected_ and the details
    // as they were.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        if (!item) return;
        const QString id = item->data(0, COMMAND_ROLE).toString();
        if (id.isEmpty()) return;
        selected_ = id;
        refresh_details();
    });

    // Must come after all widgets exist: fill_list() reads the search field and repaints the
    // keyboard, and refresh_details() writes to the labels, buttons and chips.
    fill_list();
    refresh_details();
}

QPushButton *ShortcutEditorDialog::make_layer_button(const QString &mod) {
    auto *b = new QPushButton(mod, this);
    b->setCheckable(true);
    b->setFixedHeight(28);
    b->setAutoDefault(false);
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3;"
                                    " border-radius: 6px; padding: 4px 14px; }"
                                    " QPushButton:hover { color: %4; }"
                                    " QPushButton:checked { background-color: %5; color: %6; border: none;"
                                    " font-weight: 700; }")
                         .arg(css(Colors::SURFACE_ELEVATED), css(Colors::TEXT_SECONDARY), css(Colors::BORDER),
                              css(Colors::TEXT_PRIMARY), css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST)));
    // The click has already flipped the button's own checked state. toggle_mod() then changes
    // mods_ and its signal brings sync_layer_buttons(), which sets the button from mods_, so the
    // two cannot drift apart.
    connect(b, &QPushButton::clicked, this, [this, mod] { keyboard_->toggle_mod(mod); });
    layer_buttons_ << b;
    return b;
}

// The button's text doubles as its key, as it does in sync_layer_buttons(). Null for a name that
// is not a layer.
QPushButton *ShortcutEditorDialog::layer_button(const QString &mod) const {
    for (QPushButton *b : layer_buttons_)
        if (b->text() == mod) return b;
    return nullptr;
}

void ShortcutEditorDialog::sync_layer_buttons() {
    for (QPushButton *b : layer_buttons_) {
        // Keeps the buttons from announcing a state that is only being copied from the keyboard.
        const QSignalBlocker block(b);
        b->setChecked(keyboard_->mods().contains(b->text()));
    }
}

QString ShortcutEditorDialog::status_text() const { return status_->text(); }
QString ShortcutEditorDialog::conflict_text() const { return conflict_->text(); }
QString ShortcutEditorDialog::details_title() const { return title_->text(); }
QString ShortcutEditorDialog::details_meta() const { return meta_->text(); }

// Finds the labels by object name, so the "No shortcut assigned" label is not counted and a
// command without bindings gives an empty list.
QStringList ShortcutEditorDialog::chip_texts() const {
    QStringList out;
    for (QLabel *l : chips_host_->findChildren<QLabel *>(QStringLiteral("chipSequence"))) out << l->text();
    return out;
}

void ShortcutEditorDialog::set_status(const QString &text) { status_->setText(text); }

// Rebuilds the list from commands(), the search text and the current bindings. The filter ignores
// case and outer spaces and matches a label or a category, so typing a category's name lists all
// its commands. selected_ is only read: a selected command that the filter hides stays selected
// and keeps its details.
void ShortcutEditorDialog::fill_list() {
    const QString filter = search_->text().trimmed().toLower();
    QStringList categories = CATEGORY_ORDER;
    for (const Command &c : commands())
        if (!categories.contains(c.category)) categories << c.category;

    // clear() and setCurrentItem() would otherwise emit currentItemChanged, and its handler would
    // rebuild the details in the middle of this refill.
    const QSignalBlocker block(tree_);
    tree_->clear();
    QTreeWidgetItem *current = nullptr;
    QFont bold = tree_->font();
    bold.setBold(true);
    for (const QString &category : categories) {
        QTreeWidgetItem *cat_item = nullptr;
        for (const Command &c : commands()) {
            if (c.category != category) continue;
            if (!filter.isEmpty() && !c.label.toLower().contains(filter) && !c.category.toLower().contains(filter))
                continue;
            // The heading is made with the first command that passes the filter, so a category
            // without matches shows none.
            if (!cat_item) {
                cat_item = new QTreeWidgetItem(tree_, {category});
                // Enabled but not selectable, since a heading is no command.
                cat_item->setFlags(Qt::ItemIsEnabled);
                cat_item->setFont(0, bold);
                cat_item->setForeground(0, QColor(css(Colors::TEXT_SECONDARY)));
            }
            const QStringList seqs = keymap_.bindings(c.id);
            auto *item = new QTreeWidgetItem(cat_item, {c.label, seqs.isEmpty() ? QStringLiteral("-")
                                                                                  : seqs.join(QStringLiteral(" , "))});
            item->setData(0, COMMAND_ROLE, c.id);
            item->setForeground(1, QColor(css(seqs.isEmpty() ? Colors::TEXT_TERTIARY : Colors::ACCENT_PRIMARY)));
            if (selected_ && *selected_ == c.id) current = item;
        }
    }
    tree_->expandAll();
    if (current) {
        tree_->setCurrentItem(current);
        tree_->scrollToItem(current);
    }
    // Callers that change a binding rely on this for the keyboard, which has no signal from the
    // keymap.
    keyboard_->update();
}

// selected_ is set first because fill_list() uses it to mark the row. An id that is not known
// leaves the details in their empty state.
void ShortcutEditorDialog::select_command(const QString &id) {
    selected_ = id;
    fill_list();
    refresh_details();
}

// Rebuilds the panel for selected_ from nothing. It also clears the conflict note, so a caller
// that wants to show one has to set it afterwards.
void ShortcutEditorDialog::refresh_details() {
    while (chips_layout_->count() > 1) {
        QLayoutItem *item = chips_layout_->takeAt(0);
        // A chip's own remove button may be what led here, so the chip must outlive its click
        // handler and is deleted later. Taking it out of chips_host_ at once keeps chip_texts()
        // from finding it in the meantime.
        if (QWidget *w = item->widget()) w->deleteLater(), w->hide(), w->setParent(nullptr);
        // takeAt() passes the layout item to the caller; deleting it does not delete the widget.
        delete item;
    }
    conflict_->clear();
    // Null when nothing is selected and when the id is unknown; both show the same empty panel.
    const Command *c = selected_ ? command_by_id(*selected_) : nullptr;
    if (!c) {
        title_->setText(QStringLiteral("Select a command"));
        meta_->clear();
        add_btn_->setEnabled(false);
        reset_btn_->setEnabled(false);
        return;
    }
    title_->setText(c->label);
    QString meta = QStringLiteral("%1   \u00B7   default: %2")
                       .arg(c->category, c->defaults.isEmpty() ? QStringLiteral("none") : c->defaults.join(QStringLiteral(" , ")));
    if (!c->description.isEmpty()) meta += QStringLiteral("\n") + c->description;
    meta_->setText(meta);
    add_btn_->setEnabled(true);
    reset_btn_->setEnabled(true);

    const QStringList seqs = keymap_.bindings(c->id);
    int at = 0;
    if (seqs.isEmpty()) {
        auto *none = new QLabel(QStringLiteral("No shortcut assigned"), chips_host_);
        none->setStyleSheet(QStringLiteral("color: %1; font-style: italic;").arg(css(Colors::TEXT_TERTIARY)));
        chips_layout_->insertWidget(at, none);
        return;
    }
    for (const QString &seq : seqs) {
        auto *chip = new QFrame(chips_host_);
        chip->setObjectName(QStringLiteral("shortcutChip"));
        chip->setStyleSheet(QStringLiteral("QFrame#shortcutChip { background-color: %1; border: 1px solid %2;"
                                           " border-radius: 6px; }")
                                .arg(css(Colors::SURFACE_ELEVATED), css(Colors::BORDER)));
        auto *cl = new QHBoxLayout(chip);
        cl->setContentsMargins(10, 4, 6, 4);
        auto *text = new QLabel(seq, chip);
        text->setObjectName(QStringLiteral("chipSequence"));
        text->setStyleSheet(QStringLiteral("color: %1; font-family: %2; font-weight: 600; background: transparent;"
                                           " border: none;")
                                .arg(css(Colors::ACCENT_PRIMARY), css(Fonts::FAMILY_MONO)));
        cl->addWidget(text, 1);
        auto *remove = new QPushButton(chip);
        remove->setFixedSize(22, 22);
        remove->setIcon(icons::icon(QStringLiteral("x"), css(Colors::TEXT_TERTIARY), 14));
        remove->setIconSize(QSize(14, 14));
        remove->setToolTip(QStringLiteral("Remove this shortcut"));
        remove->setAutoDefault(false);
        remove->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; padding: 0; }"
                                             " QPushButton:hover { background-color: %1; border-radius: 4px; }")
                                  .arg(css(Colors::ERROR)));
        // The sequence is captured by value because the loop variable is gone by the time of the
        // click. remove_chip() still reads it after the rebuild, which works because the button
        // and its connection are deleted later.
        connect(remove, &QPushButton::clicked, this, [this, seq] { remove_chip(seq); });
        cl->addWidget(remove);
        chips_layout_->insertWidget(at++, chip);
    }
}

void ShortcutEditorDialog::remove_chip(const QString &seq) {
    if (!selected_) return;
    keymap_.remove_binding(*selected_, seq);
    fill_list();
    refresh_details();
    set_status(QStringLiteral("Removed %1.").arg(seq));
}

// Binds a sequence to the selected command, taking it from another command if needed. The test for
// an existing binding compares the normalised form, so another spelling of the same keys is
// recognised and the keymap is left alone.
void ShortcutEditorDialog::assign(const QString &seq) {
    if (!selected_) return;
    const QString command = *selected_;
    if (keymap_.bindings(command).contains(normalize_seq(seq))) {
        set_status(QStringLiteral("%1 is already bound to this command.").arg(seq));
        return;
    }
    // The result names the command that lost the sequence, if any. With "Ctrl+S" held by one
    // command and assigned to another, the first comes back here and is named in both messages
    // below.
    const std::optional<QString> loser = keymap_.add_binding(command, seq);
    selected_ = command;
    fill_list();
    refresh_details();
    // Comes after refresh_details(), which would wipe the conflict note.
    if (loser) {
        const QString label = command_label(*loser);
        conflict_->setText(icons::icon_text(QStringLiteral("alert-triangle"),
                                            QStringLiteral("%1 was reassigned from \u201C%2\u201D.").arg(seq, label),
                                            css(Colors::WARNING), 12));
        set_status(QStringLiteral("Bound %1  (taken from %2).").arg(seq, label));
    } else {
        set_status(QStringLiteral("Bound %1.").arg(seq));
    }
}

// With no command selected a click looks up the key's owner and selects it; with one selected the
// same click binds the key to it. Since selected_ is not cleared again here, a lookup that
// succeeds makes the next click a binding.
void ShortcutEditorDialog::on_key_clicked(const QString &seq) {
    if (!selected_) {
        if (const auto owner = keymap_.command_for_sequence(seq)) {
            select_command(*owner);
        } else {
            set_status(QStringLiteral("%1 is unassigned - select a command first to bind it.").arg(seq));
        }
        return;
    }
    assign(seq);
}

void ShortcutEditorDialog::start_capture(Capture mode) {
    capture_ = mode;
    set_status(QString::fromUtf8("Press a shortcut\u2026  (Esc to cancel)"));
    if (mode == Capture::Assign) add_btn_->setText(QString::fromUtf8("Press a key\u2026"));
    setFocus(Qt::OtherFocusReason);
    // Directs key presses to the dialog, so they do not end up in the search field or press a
    // focused button. Each grab has to be released by end_capture().
    grabKeyboard();
}

void ShortcutEditorDialog::end_capture() {
    // done() calls this whether or not a capture runs, so without one it must leave the keyboard
    // grab alone.
    if (capture_ == Capture::Off) return;
    capture_ = Capture::Off;
    add_btn_->setText(QStringLiteral("Add shortcut"));
    releaseKeyboard();
}

void ShortcutEditorDialog::keyPressEvent(QKeyEvent *event) {
    if (capture_ == Capture::Off) {
        QDialog::keyPressEvent(event);
        return;
    }
    event->accept();
    const QString seq = event_to_seq(*event);
    // The capture stays on, so holding Ctrl and then pressing S is taken as one sequence when S
    // arrives.
    if (seq.isEmpty()) return; // a bare modifier: keep waiting
    // Saved because end_capture() sets capture_ to Off before the mode is needed.
    const Capture mode = capture_;
    // Only a plain Esc cancels; with Ctrl, Shift or Alt held it is taken as a shortcut. The keypad
    // flag is masked out because it is no key the user holds. Plain Esc can still be bound by
    // clicking it on the painted keyboard.
    if (event->key() == Qt::Key_Escape &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        end_capture();
        set_status(QStringLiteral("Cancelled."));
        return;
    }
    end_capture();
    if (mode == Capture::Find) {
        QSet<QString> mods;
        // Switches the keyboard to the layers of the pressed keys, so the key is painted with the
        // owner that was looked up: "Ctrl+Shift+S" turns on Ctrl and Shift and turns Alt off.
        for (const QString &layer : LAYERS)
            if (seq.contains(layer + QLatin1Char('+'))) mods.insert(layer);
        keyboard_->set_mods(mods);
        if (const auto owner = keymap_.command_for_sequence(seq)) {
            select_command(*owner);
            set_status(QStringLiteral("%1 \u2192 %2").arg(seq, command_label(*owner)));
        } else {
            set_status(QStringLiteral("%1 is unassigned.").arg(seq));
        }
        return;
    }
    assign(seq);
}

// Close, Esc and the window's close button all pass through here, so a capture still waiting gives
// the keyboard back before the dialog goes.
void ShortcutEditorDialog::done(int result) {
    end_capture();
    QDialog::done(result);
}

} // namespace qv
