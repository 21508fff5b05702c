#pragma once
// The single entry for feedback to the user: toasts for outcomes that need
// no acknowledgement (recorded in the bell's history), a modal Yes/No box for
// real decisions and a modal critical box for errors that must be read.

#include "core/app/task_manager.h"

#include <QString>

#include <functional>
#include <optional>

class QDialog;
class QMessageBox;
class QWidget;

namespace qv {

// Callable from any thread: a worker's toast is posted to the GUI thread.
void toast(const QString &title, const QString &message = QString(),
           NotificationLevel level = NotificationLevel::Info, const QString &icon = QString());
void toast_info(const QString &title, const QString &message = QString());
void toast_success(const QString &title, const QString &message = QString());
void toast_warning(const QString &title, const QString &message = QString());
void toast_error(const QString &title, const QString &message = QString());

// Modal Yes/No question; true only for Yes (closing the box counts as No).
bool confirm(QWidget *parent, const QString &title, const QString &text, bool destructive = false,
             bool yes_default = false);

// Modal critical box with the single button OK.
void error_dialog(QWidget *parent, const QString &title, const QString &text);
// Modal information and warning boxes with the single button OK.
void info_box(QWidget *parent, const QString &title, const QString &text);
void warning_box(QWidget *parent, const QString &title, const QString &text);

// Modal one-line text question; nothing when cancelled.
std::optional<QString> ask_text(QWidget *parent, const QString &title, const QString &label,
                                const QString &initial = QString());

// Runs a configured modal box; the default is QMessageBox::exec. Tests put a
// runner here that answers the box (a key press or a button click) instead.
using ModalRunner = std::function<void(QMessageBox &)>;
void set_modal_runner(ModalRunner runner);
// Runs a box the caller built (own buttons, informative text) the same way.
void run_modal(QMessageBox &box);

// Runs a modal dialog of the program (a form, a picker, a child window) and
// returns its result code; the default is QDialog::exec. Tests put a runner
// here that drives the dialog with clicks and keys and then closes it.
using DialogRunner = std::function<int(QDialog &)>;
int run_dialog(QDialog &dialog);
void set_dialog_runner(DialogRunner runner);

} // namespace qv
