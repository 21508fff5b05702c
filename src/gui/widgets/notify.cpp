#include "gui/widgets/notify.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

namespace qv {

namespace {
ModalRunner &runner() {
    static ModalRunner r;
    return r;
}

} // namespace

void run_modal(QMessageBox &box) {
    if (runner()) {
        runner()(box);
    } else {
        box.exec();
    }
}

void set_modal_runner(ModalRunner r) { runner() = std::move(r); }

void toast(const QString &title, const QString &message, NotificationLevel level, const QString &icon) {
    TaskManager &manager = get_task_manager();
    if (QThread::currentThread() == manager.thread()) {
        manager.notify(title, message, level, icon);
        return;
    }
    // From a worker: the manager and the toasts belong to the GUI thread. The
    // manager outlives the call (replaced managers stay alive).
    QMetaObject::invokeMethod(
        &manager, [&manager, title, message, level, icon] { manager.notify(title, message, level, icon); },
        Qt::QueuedConnection);
}

void toast_info(const QString &title, const QString &message) { toast(title, message, NotificationLevel::Info); }
void toast_success(const QString &title, const QString &message) {
    toast(title, message, NotificationLevel::Success);
}
void toast_warning(const QString &title, const QString &message) {
    toast(title, message, NotificationLevel::Warning);
}
void toast_error(const QString &title, const QString &message) { toast(title, message, NotificationLevel::Error); }

bool confirm(QWidget *parent, const QString &title, const QString &text, bool destructive, bool yes_default) {
    QMessageBox box(destructive ? QMessageBox::Warning : QMessageBox::Question, title, text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(yes_default ? QMessageBox::Yes : QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    run_modal(box);
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

void error_dialog(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    run_modal(box);
}

} // namespace qv
