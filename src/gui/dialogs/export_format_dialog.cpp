/*
 * Offers the available export formats as radio buttons and hands back the chosen one. The
 * constructor takes the list of targets once and keeps it, and each button's id in the group is
 * its index in that list, which is how show_summary and selected_target find their target again.
 * Checking a button updates the description below. The dialog exports nothing itself: a caller
 * reads selected_target after acceptance.
 */
#include "gui/dialogs/export_format_dialog.h"

#include "core/export/export_targets.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace qv {

namespace {

// Holds the replacement for the built-in target list. It is empty by default, and it is read while
// a dialog is constructed, so it must be set before that.
ExportTargetSource &target_source() {
    static ExportTargetSource source;
    return source;
}

} // namespace

void ExportFormatDialog::set_target_source(ExportTargetSource source) { target_source() = std::move(source); }

ExportFormatDialog::ExportFormatDialog(QWidget *parent) : QDialog(parent) {
    targets_ = target_source() ? target_source()() : get_export_targets(true);

    setWindowTitle(QStringLiteral("Export As…"));
    setMinimumWidth(460);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(Spacing::MEDIUM);
    outer->addWidget(new QLabel(QStringLiteral("Export this song to another format:"), this));

    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    // A null or unavailable target still gets a button, though a disabled one. Skipping it isn't
    // needed for the lookup, but the id must stay equal to the index: the button for targets_[2]
    // has id 2 even if targets_[1] can't be used.
    for (size_t i = 0; i < targets_.size(); ++i) {
        const ExportTarget *target = targets_[i].get();
        auto *radio = new QRadioButton(target ? QString::fromStdString(target->display_name()) : QString(), this);
        radio->setEnabled(target && target->available());
        group_->addButton(radio, int(i));
        outer->addWidget(radio);
    }

    summary_ = new QLabel(this);
    summary_->setWordWrap(true);
    summary_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; padding: 8px 0; background: transparent;")
                                .arg(css(Colors::TEXT_TERTIARY))
                                .arg(Fonts::SIZE_SMALL));
    outer->addWidget(summary_);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    set_style_class(buttons->button(QDialogButtonBox::Ok), QStringLiteral("primary"));
    outer->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Switching formats toggles two buttons, the old one off and the new one on. Only the second
    // report may set the text, or the summary could end up describing the format just left.
    connect(group_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked) show_summary(id);
    });
    // Runs after the connection above so that checking the first usable format also fills in its
    // summary. If none is usable, nothing is checked and the summary stays empty.
    for (QAbstractButton *b : group_->buttons()) {
        if (b->isEnabled()) {
            b->setChecked(true);
            break;
        }
    }
}

QRadioButton *ExportFormatDialog::target_button(int index) const {
    return qobject_cast<QRadioButton *>(group_->button(index));
}

// An id outside the list or a null target clears the summary.
void ExportFormatDialog::show_summary(int id) {
    const ExportTarget *target = id >= 0 && size_t(id) < targets_.size() ? targets_[id].get() : nullptr;
    summary_->setText(target ? QString::fromStdString(target->native_summary()) : QString());
}

// Null when nothing is checked, since checkedId is then -1, so callers must test the result. The
// shared pointer keeps the target alive after the dialog is gone.
std::shared_ptr<ExportTarget> ExportFormatDialog::selected_target() const {
    const int id = group_->checkedId();
    if (id < 0 || size_t(id) >= targets_.size()) return nullptr;
    return targets_[id];
}

} // namespace qv
