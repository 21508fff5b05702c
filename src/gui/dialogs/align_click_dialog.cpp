/*
 * Lets the user tick the tracks to move and choose the one track they are aligned to. Both the
 * list and the combo box are filled from the same tracks and carry the track id as item data,
 * which is how an entry in one is matched to its counterpart in the other. A change of reference
 * runs keep_reference, which locks that track's list entry and then calls refresh; a changed tick
 * goes straight to refresh. refresh derives the button state and the hint from selected_track_ids,
 * so both agree with what a caller reads after acceptance.
 */
#include "gui/dialogs/align_click_dialog.h"

#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

// The first non-empty text of file name, role and id becomes the name. With role "Drums",
// "take1.wav" becomes "take1.wav  (Drums)" while "Drums.wav" stays as it is. The test is
// case-sensitive, so "drums.wav" still gets the suffix. A name that fell back to the role contains
// it and is not doubled.
QString AlignClickDialog::track_label(const TrackModel &track) {
    const QString role = role_value(track.role);
    QString name = track.filename;
    if (name.isEmpty()) name = role;
    if (name.isEmpty()) name = track.id;
    if (!role.isEmpty() && !name.contains(role)) return name + QStringLiteral("  (") + role + QLatin1Char(')');
    return name;
}

AlignClickDialog::AlignClickDialog(const std::vector<TrackModel> &tracks, const QStringList &default_move_ids,
                                   const std::optional<QString> &default_reference_id, QWidget *parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Align Click"));
    setMinimumWidth(420);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(Spacing::MEDIUM);
    outer->addWidget(new QLabel(QStringLiteral("Align these tracks:"), this));

    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setMaximumHeight(190);
    reference_ = new QComboBox(this);
    for (const TrackModel &t : tracks) {
        const QString label = track_label(t);
        auto *item = new QListWidgetItem(label, list_);
        item->setData(Qt::UserRole, t.id);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(default_move_ids.contains(t.id) ? Qt::Checked : Qt::Unchecked);
        reference_->addItem(label, t.id);
    }
    outer->addWidget(list_);

    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Align to:"), this));
    row->addWidget(reference_, 1);
    outer->addLayout(row);
    // findData gives -1 for an id that is not among the tracks, and then the first track becomes
    // the reference, just as when no default is passed.
    const int ref_index = default_reference_id ? reference_->findData(*default_reference_id) : -1;
    reference_->setCurrentIndex(ref_index >= 0 ? ref_index : 0);

    hint_ = new QLabel(this);
    hint_->setWordWrap(true);
    hint_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; padding: 8px 0; background: transparent;")
                             .arg(css(Colors::TEXT_TERTIARY))
                             .arg(Fonts::SIZE_SMALL));
    outer->addWidget(hint_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    align_button()->setText(QStringLiteral("Align"));
    set_style_class(align_button(), QStringLiteral("primary"));
    outer->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Connected after the list and combo are filled, so building them triggers no refresh. The
    // direct call then applies the lock to the starting reference, which also unticks it if it was
    // among the default tracks to move.
    connect(reference_, &QComboBox::currentIndexChanged, this, &AlignClickDialog::keep_reference);
    connect(list_, &QListWidget::itemChanged, this, &AlignClickDialog::refresh);
    keep_reference();
}

QPushButton *AlignClickDialog::align_button() const { return buttons_->button(QDialogButtonBox::Ok); }

void AlignClickDialog::keep_reference() {
    const QString ref = reference_->currentData().toString();
    // Each setCheckState or setFlags that changes an item would emit itemChanged and run refresh
    // on a half-updated list. With the list's signals blocked, one refresh at the end covers the
    // whole pass.
    const QSignalBlocker block(list_);
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem *item = list_->item(i);
        // The count test matters when there are no tracks: currentData is then invalid and ref is
        // an empty string, not a real id.
        if (reference_->count() > 0 && item->data(Qt::UserRole).toString() == ref) {
            item->setCheckState(Qt::Unchecked);
            item->setFlags(Qt::ItemIsUserCheckable);
        } else {
            // Unlocks the entry that was the reference before. Its tick is not restored: if A was
            // ticked, became the reference and B is then chosen, A is enabled again but stays
            // unticked.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        }
    }
    refresh();
}

QStringList AlignClickDialog::selected_track_ids() const {
    QStringList out;
    const std::optional<QString> ref = reference_track_id();
    for (int i = 0; i < list_->count(); ++i) {
        const QListWidgetItem *item = list_->item(i);
        const QString id = item->data(Qt::UserRole).toString();
        // The reference is filtered out by id as well as by its cleared tick, so the result holds
        // even if code ticks the locked entry through move_list().
        if (item->checkState() == Qt::Checked && (!ref || id != *ref)) out << id;
    }
    return out;
}

// Empty when there are no tracks or the combo has no current entry, so callers must check before
// using the id.
std::optional<QString> AlignClickDialog::reference_track_id() const {
    if (reference_->count() == 0 || reference_->currentIndex() < 0) return std::nullopt;
    return reference_->currentData().toString();
}

// With nothing ticked the Align button is disabled, so the dialog can't be accepted through it
// with an empty selection.
void AlignClickDialog::refresh() {
    const qsizetype n = selected_track_ids().size();
    align_button()->setEnabled(n >= 1);
    if (n == 0) {
        hint_->setText(QStringLiteral("Tick at least one track to align."));
        return;
    }
    hint_->setText(QString::number(n) + (n == 1 ? QStringLiteral(" track") : QStringLiteral(" tracks")) +
                   QStringLiteral(" will be moved onto ") + reference_->currentText() +
                   QStringLiteral(". Tracks that can't be locked confidently are left alone."));
}

} // namespace qv
