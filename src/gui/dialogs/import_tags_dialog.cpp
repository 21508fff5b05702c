/*
 * Parses the whole pasted text again on every change and keeps result_tags, the status line and
 * the Import button in step with it. Accepting the dialog therefore does no more parsing. A
 * cancelled dialog may hold tags too, so the caller must look at the dialog's return code first.
 */
#include "gui/dialogs/import_tags_dialog.h"

#include "gui/theme/theme.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

ImportTagsDialog::ImportTagsDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Import MIDI Tags"));
    setMinimumSize(460, 320);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);

    auto *intro = new QLabel(QStringLiteral("Paste Stage Rizod lyrics or [midi...] tag lines - every MIDI tag found "
                                            "is imported. Other lines are ignored."),
                             this);
    intro->setWordWrap(true);
    intro->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    root->addWidget(intro);

    text_ = new QPlainTextEdit(this);
    text_->setPlaceholderText(
        QStringLiteral("[midi: PC5@1]\n[midi@play: CC7.100@1]\n[midi@01:23.500: N60@1, CC10.64@2]"));
    root->addWidget(text_, 1);

    status_ = new QLabel(this);
    status_->setWordWrap(true);
    status_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    root->addWidget(status_);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    import_ = buttons->button(QDialogButtonBox::Ok);
    import_->setText(QStringLiteral("Import"));
    // The empty editor sends no textChanged on opening, so the button has to start disabled here.
    import_->setEnabled(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);

    connect(text_, &QPlainTextEdit::textChanged, this, &ImportTagsDialog::on_text_changed);
}

void ImportTagsDialog::on_text_changed() {
    const ExtractedMidiTags found = extract_midi_tags(text_->toPlainText());
    result_tags = found.tags;
    const auto n = static_cast<qsizetype>(found.tags.size());
    const qsizetype m = found.errors.size();
    // Two tags and one malformed give "2 tags found - 1 malformed: " plus the first error's text;
    // with neither, parts is empty and the status line goes blank.
    QStringList parts;
    if (n > 0) parts << (n == 1 ? QStringLiteral("%1 tag found") : QStringLiteral("%1 tags found")).arg(n);
    if (m > 0) parts << QStringLiteral("%1 malformed: %2").arg(m).arg(found.errors.first());
    status_->setText(parts.join(QStringLiteral(" - ")));
    status_->setStyleSheet(
        label_style(css(m > 0 ? Colors::ERROR : Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    // One good tag is enough: malformed ones turn the status line to the error colour but do not
    // block the import.
    import_->setEnabled(n > 0);
}

} // namespace qv
