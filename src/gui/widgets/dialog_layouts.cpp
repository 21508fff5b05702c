/*
 * Builds themed layouts for dialogs; a widget passed in gets the layout installed and must not
 * have one yet.
 */
#include "gui/widgets/dialog_layouts.h"

#include "gui/theme/theme.h"

#include <QFormLayout>
#include <QVBoxLayout>

namespace qv {

QVBoxLayout *dialog_column(QWidget *dialog) {
    auto *root = new QVBoxLayout(dialog);
    root->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);
    return root;
}

// Without a parent, the caller must place the form in another layout.
QFormLayout *styled_form(QWidget *parent) {
    auto *form = new QFormLayout(parent);
    form->setSpacing(Spacing::MEDIUM);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return form;
}

} // namespace qv
