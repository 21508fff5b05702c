#include "gui/widgets/notify.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

namespace qv {

namespace {

// Close, maximise and minimise with the title bar's own padding.
constexpr int TITLE_BAR_BUTTONS = 140;

// Window systems show the title with " — " and the program's name after it
// (unless it ends with that name), in bold beside the buttons: a small
// dialog narrower than that shows its title cut.
int title_bar_width(const QWidget &w) {
    QString shown = w.windowTitle();
    const QString app = QGuiApplication::applicationDisplayName();
    if (!app.isEmpty() && !shown.endsWith(app)) shown += QStringLiteral(" \u2014 ") + app;
    QFont bold = w.font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(shown) + TITLE_BAR_BUTTONS;
}

ModalRunner &runner() {
    static ModalRunner r;
    return r;
}

DialogRunner &dialog_runner() {
    static DialogRunner r;
    return r;
}

// The style's stock message icons are drawn in another look than the icon set.
void use_icon_set(QMessageBox &box) {
    const auto set = [&box](const char *name, const char *colour) {
        box.setIconPixmap(icons::pixmap(QString::fromLatin1(name), QString::fromLatin1(colour), 32));
    };
    switch (box.icon()) {
    case QMessageBox::Information: set("info", Colors::INFO); break;
    case QMessageBox::Question: set("info", Colors::ACCENT_PRIMARY); break;
    case QMessageBox::Warning: set("alert-triangle", Colors::WARNING); break;
    case QMessageBox::Critical: set("x-circle", Colors::ERROR); break;
    default: break;
    }
}

} // namespace

void run_modal(QMessageBox &box) {
    if (runner()) {
        runner()(box);
    } else {
        use_icon_set(box);
        box.exec();
    }
}

void set_modal_runner(ModalRunner r) { runner() = std::move(r); }
void set_dialog_runner(DialogRunner r) { dialog_runner() = std::move(r); }

int run_dialog(QDialog &dialog) {
    if (dialog_runner()) return dialog_runner()(dialog);
    return dialog.exec();
}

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
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(yes_default ? QMessageBox::Yes : QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    run_modal(box);
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

void error_dialog(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    run_modal(box);
}

void info_box(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    run_modal(box);
}

void warning_box(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    run_modal(box);
}

std::optional<QString> ask_text(QWidget *parent, const QString &title, const QString &label,
                                const QString &initial) {
    QInputDialog dialog(parent);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextValue(initial);
    // The dialog's layout fixes its size from its contents, so the width goes
    // to the text field.
    int margins = 0;
    if (const QLayout *l = dialog.layout()) margins = l->contentsMargins().left() + l->contentsMargins().right();
    if (auto *edit = dialog.findChild<QLineEdit *>()) edit->setMinimumWidth(title_bar_width(dialog) - margins);
    if (run_dialog(dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

} // namespace qv
