#pragma once
// Toasts: small non-modal cards at the top right of the main window for a
// finished task or a posted notification. At most three show at a time; they
// leave by themselves and never ask anything.

#include "core/app/task_manager.h"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QRect>

#include <functional>

class QAbstractAnimation;
class QGraphicsOpacityEffect;
class QLabel;
class QTimer;

namespace qv {

inline constexpr int MAX_VISIBLE_TOASTS = 3;
inline constexpr int TOAST_DURATION_MS = 4000;
inline constexpr int TOAST_WIDTH = 320;

class NotificationToast : public QFrame {
    Q_OBJECT
public:
    // Exactly one of task and notification is given; the parent is the top-level window.
    NotificationToast(const Task *task, const Notification *notification, QWidget *parent);

    void show_animated(int duration_ms = TOAST_DURATION_MS);
    // Stops the timer and plays the exit; emits dismissed() when faded out.
    void dismiss();
    // Jumps to a new place in the stack, cutting a running slide-in short.
    void place_at(const QPoint &pos);
    // Height for the card's fixed width, every wrapped line included.
    void fit_height();

    QString title_text() const;
    QString status_text() const;
    QString accent() const { return accent_; }
    QString icon_name() const { return icon_; }
    bool is_leaving() const { return leaving_; }
    QPushButton *close_button() const { return close_; }

signals:
    void dismissed();

private:
    void build(const QString &title, const QString &status);

    QString accent_;
    QString icon_;
    QLabel *title_ = nullptr;
    QLabel *status_ = nullptr;
    QPushButton *close_ = nullptr;
    QTimer *timer_ = nullptr;
    QGraphicsOpacityEffect *opacity_ = nullptr;
    QPointer<QAbstractAnimation> slide_;
    bool leaving_ = false;
};

// The stack of toasts over the top-level window of `anchor`, fed by the task
// manager's signals. The window is looked up per toast, so the anchor may be
// created before it is placed in its window.
class ToastStack : public QObject {
    Q_OBJECT
public:
    // The main window's stack shows every toast, unless the window of a
    // `window_only` stack is active: that one shows it where the user works
    // (a child window such as the Lyrics Studio), and only while it is active.
    enum class Scope { Main, WindowOnly };

    ToastStack(TaskManager &manager, QWidget *anchor, QObject *parent = nullptr, Scope scope = Scope::Main);
    ~ToastStack() override;

    void show_task_toast(const QString &task_id);
    void show_notification_toast(const QString &notification_id);
    // Toasts holding a place, oldest first.
    QList<NotificationToast *> toasts() const;
    void layout_stack();
    // Where the stack may lie, in the window's coordinates (its top right
    // corner is the stack's); none, or one too narrow for a toast: the whole
    // window. The window keeps the toasts off its header and side panels.
    void set_area(std::function<QRect()> area) { area_ = std::move(area); }

private:
    bool takes_toasts() const;
    bool window_active() const;
    void add(NotificationToast *toast);
    void remove(NotificationToast *toast);

    TaskManager &manager_;
    QPointer<QWidget> anchor_;
    Scope scope_;
    QList<QPointer<NotificationToast>> stack_;
    std::function<QRect()> area_;
};

} // namespace qv
