/*
 * Shows modal message boxes whose text format is pinned to plain text before they open. The
 * one-button variants differ only in the icon they pass to a shared helper, while the question
 * builds its own box and turns the clicked button into a bool.
 */
#include "gui/charts/plain_boxes.h"

#include "gui/widgets/notify.h"

#include <QMessageBox>

namespace qv {

namespace {
void show_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    run_modal(box);
}
} // namespace

bool plain_question(QWidget *parent, const QString &title, const QString &text, bool yes_default) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(yes_default ? QMessageBox::Yes : QMessageBox::No);
    // Escape counts as No even when yes_default puts the default button on Yes.
    box.setEscapeButton(QMessageBox::No);
    run_modal(box);
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

void plain_info(QWidget *parent, const QString &title, const QString &text) {
    show_box(parent, QMessageBox::Information, title, text);
}
void plain_warning(QWidget *parent, const QString &title, const QString &text) {
    show_box(parent, QMessageBox::Warning, title, text);
}
void plain_critical(QWidget *parent, const QString &title, const QString &text) {
    show_box(parent, QMessageBox::Critical, title, text);
}

} // namespace qv
