/*
 * Turns the answer of a modal question into one yes or no for the caller. The save and discard
 * callbacks run here, before returning, so a true result means the chosen one has already
 * finished.
 */
#include "gui/widgets/unsaved_changes.h"

#include "gui/widgets/notify.h"

#include <QLoggingCategory>
#include <QMessageBox>

Q_LOGGING_CATEGORY(lcUnsaved, "unsaved")

namespace qv {

bool settle_unsaved_changes(QWidget *parent, const QString &question, const std::function<Status()> &save,
                            const QString &kept_note, const std::function<void()> &discard) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Unsaved Changes"),
                    QStringLiteral("You have unsaved changes in the Workbench.\n\n") + question,
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Save);
    run_modal(box);
    const auto choice = box.standardButton(box.clickedButton());
    if (choice == QMessageBox::Discard) {
        if (discard) discard();
        return true;
    }
    // Cancel ends here, and so does closing the box without a button: standardButton() then gives
    // NoButton, which isn't Save either.
    if (choice != QMessageBox::Save) return false;
    // An empty `save` counts as a failed one, so the caller is held back.
    const Status saved = save ? save() : Status(fail(QStringLiteral("Nothing can save the song.")));
    if (saved) return true;
    // The song is not on disk: going on now would lose it.
    qCWarning(lcUnsaved, "Stopped: the save failed: %s", qUtf8Printable(saved.error()));
    error_dialog(parent, QStringLiteral("Save Failed"), saved.error() + QStringLiteral("\n\n") + kept_note);
    return false;
}

} // namespace qv
