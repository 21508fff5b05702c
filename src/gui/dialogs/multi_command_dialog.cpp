/*
 * Keeps a vector of command payloads and mirrors it row for row in a list widget. Adding, editing
 * and removing change the vector first and then call refill(), which redraws the rows, puts the
 * selection back and ends in update_buttons(). A row number is therefore also an index into
 * commands_, and a handler that changes the vector without a refill breaks that match. Menus,
 * labels and the edit step come from callbacks in the options; without a menu or edit callback
 * that action does nothing, and without a label callback the payload's own text is shown.
 */
#include "gui/dialogs/multi_command_dialog.h"

#include "gui/theme/icons.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_menus.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

// Any type other than the two named here, a missing one included, falls through to the sliders
// icon.
QString icon_for_type(const QString &type) {
    if (type == QLatin1String("scene")) return QStringLiteral("layers");
    if (type == QLatin1String("footswitch")) return QStringLiteral("zap");
    return QStringLiteral("sliders");
}

// Tells "nothing chosen" from a real payload: null, {} and [] count as empty, while a plain value
// such as 0 or "" does not.
bool empty_payload(const ojson &p) { return p.is_null() || ((p.is_object() || p.is_array()) && p.empty()); }

} // namespace

// The base class is built before any member, so options.parent is read before the options are
// moved into options_.
MultiCommandDialog::MultiCommandDialog(const QString &device_name, const std::vector<ojson> &commands, Options options)
    : QDialog(options.parent), commands_(commands), options_(std::move(options)) {
    setWindowTitle(QStringLiteral("%1 Commands").arg(device_name));
    setMinimumWidth(420);
    auto *layout = new QVBoxLayout(this);

    auto *hint = new QLabel(QStringLiteral("Every command here fires together at this marker's position. Two or more "
                                           "makes it a multi marker; remove back down to one and it becomes a "
                                           "standard %1 marker again.")
                                .arg(device_name),
                            this);
    hint->setWordWrap(true);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    layout->addWidget(hint);

    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(list_, 1);

    auto *row = new QHBoxLayout;
    add_ = new QPushButton(icons::icon(QStringLiteral("plus")), QStringLiteral("Add Command…"), this);
    edit_ = new QPushButton(icons::icon(QStringLiteral("pencil")), QStringLiteral("Edit…"), this);
    remove_ = new QPushButton(icons::icon(QStringLiteral("trash")), QStringLiteral("Remove"), this);
    for (QPushButton *b : {add_, edit_, remove_}) {
        set_style_class(b, QStringLiteral("ghost"));
        row->addWidget(b);
    }
    row->addStretch(1);
    layout->addLayout(row);

    // other_ stays null when there is no other device to offer, so callers of
    // other_device_button() must expect that.
    if (!options_.other_devices.empty()) {
        other_ = new QPushButton(icons::icon(QStringLiteral("sliders")), QStringLiteral("Add for Another Device…"), this);
        other_->setToolTip(QStringLiteral("A marker fires one device. This saves the commands here, then starts a "
                                          "separate marker for another device at this exact position."));
        set_style_class(other_, QStringLiteral("ghost"));
        auto *other_row = new QHBoxLayout;
        other_row->addWidget(other_);
        other_row->addStretch(1);
        layout->addLayout(other_row);
        connect(other_, &QPushButton::clicked, this, [this] { _on_other_device(); });
    }

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    set_style_class(buttons_->button(QDialogButtonBox::Ok), QStringLiteral("primary"));
    set_style_class(buttons_->button(QDialogButtonBox::Cancel), QStringLiteral("ghost"));
    layout->addWidget(buttons_);

    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, [this] { _on_add(); });
    connect(edit_, &QPushButton::clicked, this, [this] { _on_edit(); });
    connect(remove_, &QPushButton::clicked, this, [this] { _on_remove(); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { _on_edit(); });
    connect(list_, &QListWidget::currentRowChanged, this, [this] { update_buttons(); });

    // Has to come last: it ends in update_buttons(), which uses the list, the edit and remove
    // buttons and the button box.
    refill(0);
}

QPushButton *MultiCommandDialog::ok_button() const { return buttons_->button(QDialogButtonBox::Ok); }

QString MultiCommandDialog::row_label(const ojson &payload) const {
    if (options_.label_for) return options_.label_for(payload);
    const QString text = json_str(payload, "text");
    return text.isEmpty() ? QStringLiteral("Command") : text;
}

// The bounds are tested before the index is used, so -1 (no selection) is a valid argument.
bool MultiCommandDialog::row_editable(int row) const {
    return row >= 0 && row < static_cast<int>(commands_.size()) && options_.edit_command &&
           json_str(commands_[static_cast<size_t>(row)], "type") == QLatin1String("device");
}

// Signals are blocked so that clearing and reselecting don't run update_buttons() on a half-filled
// list; it runs once at the end instead.
void MultiCommandDialog::refill(int select_row) {
    list_->blockSignals(true);
    list_->clear();
    for (const ojson &p : commands_)
        list_->addItem(new QListWidgetItem(icons::icon(icon_for_type(json_str(p, "type"))), row_label(p)));
    // The clamp keeps the selection near a removed row: taking row 2 out of three asks for 2 and
    // gets 1. An empty list is skipped, as the upper bound would be -1, below the lower one.
    if (!commands_.empty()) list_->setCurrentRow(std::clamp(select_row, 0, static_cast<int>(commands_.size()) - 1));
    list_->blockSignals(false);
    update_buttons();
}

void MultiCommandDialog::update_buttons() {
    const int row = list_->currentRow();
    const bool selected = row >= 0 && row < static_cast<int>(commands_.size());
    remove_->setEnabled(selected && commands_.size() > 1);
    edit_->setEnabled(selected && row_editable(row));
    QPushButton *ok = ok_button();
    ok->setEnabled(!commands_.empty());
    ok->setToolTip(commands_.empty() ? QStringLiteral("Add at least one command.") : QString());
}

void MultiCommandDialog::_append(const ojson &payload) {
    if (empty_payload(payload)) return;
    commands_.push_back(payload);
    refill(static_cast<int>(commands_.size()) - 1);
}

// Picks arrive through the callback, so the result of run_menu() is not needed. The menu is owned
// here and destroyed on return.
void MultiCommandDialog::_on_add() {
    if (!options_.menu_provider) return;
    std::unique_ptr<QMenu> menu = options_.menu_provider([this](const ojson &p) { _append(p); });
    if (!menu) return;
    run_menu(*menu, add_->mapToGlobal(add_->rect().bottomLeft()));
}

// A double-click also lands here whatever the state of the Edit button, hence the repeated check.
// An empty result leaves the command as it was.
void MultiCommandDialog::_on_edit() {
    const int row = list_->currentRow();
    if (!row_editable(row)) return;
    const ojson edited = options_.edit_command(commands_[static_cast<size_t>(row)]);
    if (empty_payload(edited)) return;
    commands_[static_cast<size_t>(row)] = edited;
    refill(row);
}

// The last command can't be removed, so commands_ is empty only if the dialog was opened with none
// and nothing was added.
void MultiCommandDialog::_on_remove() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(commands_.size()) || commands_.size() <= 1) return;
    commands_.erase(commands_.begin() + row);
    refill(row);
}

void MultiCommandDialog::_on_other_device() {
    QMenu menu(this);
    for (const auto &[id, name] : options_.other_devices) {
        QAction *a = menu.addAction(name);
        a->setData(id);
    }
    QAction *chosen = run_menu(menu, other_->mapToGlobal(other_->rect().bottomLeft()));
    if (!chosen) return;
    // Stored before the dialog closes, and kept on both ways out: with no commands the dialog is
    // rejected, yet the chosen id is still there to read.
    pending_other_device_ = chosen->data().toString();
    if (commands_.empty()) reject();
    else accept();
}

} // namespace qv
