#pragma once
// The task and notification indicator at the right end of the header bar:
// what the background tasks are doing, how many are active, and the bell with
// the unread count and do-not-disturb. Its two popups list the tracked tasks
// and the notification history. Everything reads the task manager, the only
// owner of tasks and notifications; the widgets keep no copies beyond the
// rows they show. GUI thread only.

#include "core/app/task_manager.h"
#include "gui/theme/theme.h"

#include <QFrame>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;

namespace qv {

class ToastStack;

// "just now", "{m}m ago", "{h}h ago", else "Mar 05".
QString notification_age_text(const QDateTime &timestamp, const QDateTime &now);
// "No active tasks", "1 active", "{n} active".
QString active_count_text(int count);
// A task's or notification's stored icon value as an icon name, or `fallback`.
QString resolve_icon_or(const QString &value, const QString &fallback);

// A turning 90-degree arc on a faint circle; one turn every 600 ms.
class ArcSpinner : public QWidget {
    Q_OBJECT
public:
    explicit ArcSpinner(int side = 16, const QString &colour = QString::fromLatin1(Colors::ACCENT_PRIMARY),
                        QWidget *parent = nullptr);
    void start();
    void stop();
    bool is_turning() const { return turning_; }
    int angle() const { return angle_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    // The timer runs only while the spinner can be seen (rows of a closed popup).
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor colour_;
    QTimer timer_;
    bool turning_ = false;
    int angle_ = 0;
};

// A popup window that reports a press on its anchor (the control that opened
// it) instead of letting Qt close it and replay the press, which would reopen
// it at once.
class IndicatorPopup : public QFrame {
    Q_OBJECT
public:
    explicit IndicatorPopup(QWidget *parent);
    void set_anchor(QWidget *anchor) { anchor_ = anchor; }

signals:
    void anchor_pressed(Qt::KeyboardModifiers modifiers);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QPointer<QWidget> anchor_;
};

class TaskItemWidget : public QFrame {
    Q_OBJECT
public:
    TaskItemWidget(const Task &task, const QDateTime &now, QWidget *parent = nullptr);
    void update_task(const Task &task, const QDateTime &now);

    QString task_id() const { return task_id_; }
    ArcSpinner *spinner() const { return spinner_; }
    QLabel *status_icon() const { return status_icon_; }
    QString status_icon_name() const { return status_icon_name_; }
    QLabel *priority_marker() const { return priority_; }
    QLabel *title_label() const { return title_; }
    QLabel *time_label() const { return time_; }
    QLabel *step_label() const { return step_; }
    QProgressBar *progress_bar() const { return bar_; }
    QString bar_colour() const { return bar_colour_; }
    QPushButton *cancel_button() const { return cancel_; }
    QPushButton *retry_button() const { return retry_; }

signals:
    void cancel_clicked(const QString &task_id);
    void retry_clicked(const QString &task_id);

private:
    void set_status_icon(const QString &name, const char *colour);
    void set_bar_colour(const QString &colour);
    void set_time(const QString &text, const char *colour = Colors::TEXT_TERTIARY);

    QString task_id_;
    ArcSpinner *spinner_ = nullptr;
    QLabel *status_icon_ = nullptr;
    QString status_icon_name_;
    QLabel *priority_ = nullptr;
    QLabel *title_ = nullptr;
    QLabel *subtitle_ = nullptr;
    QLabel *time_ = nullptr;
    QPushButton *retry_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QString bar_colour_;
    QLabel *step_ = nullptr;
};

class TaskListPopup : public IndicatorPopup {
    Q_OBJECT
public:
    TaskListPopup(TaskManager &manager, QWidget *parent);

    // Every opening: all tracked tasks, by priority then creation, newest first.
    void rebuild();
    QStringList row_ids() const;
    TaskItemWidget *row(const QString &task_id) const { return rows_.value(task_id); }
    QString header_count_text() const;
    bool shows_empty_text() const;

private:
    void add_row(const Task &task);
    void drop_row(const QString &task_id);
    void refresh_row(const QString &task_id);
    void update_empty_text();
    void fit_height();

    TaskManager &manager_;
    QLabel *count_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *list_layout_ = nullptr;
    QLabel *empty_ = nullptr;
    QMap<QString, TaskItemWidget *> rows_;
};

class NotificationItemWidget : public QFrame {
    Q_OBJECT
public:
    NotificationItemWidget(const Notification &notification, const QDateTime &now, QWidget *parent = nullptr);
    const Notification &notification() const { return notification_; }
    QString age_text() const;
    QString icon_name() const { return icon_name_; }
    bool has_route() const { return notification_.route.has_value() && !notification_.route->isEmpty(); }
    QLabel *chevron() const { return chevron_; }

signals:
    void activated(const qv::Notification &notification);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    Notification notification_;
    QString icon_name_;
    QLabel *age_ = nullptr;
    QLabel *chevron_ = nullptr;
};

class NotificationCenterPopup : public IndicatorPopup {
    Q_OBJECT
public:
    static constexpr int MAX_ROWS = 100;

    NotificationCenterPopup(TaskManager &manager, QWidget *parent);

    void rebuild();
    // "all", "success", "error", "warning" or "info".
    void set_filter(const QString &key);
    QString filter() const { return filter_; }
    QList<NotificationItemWidget *> rows() const;
    bool shows_empty_text() const;
    QPushButton *filter_button(const QString &key) const { return filters_.value(key); }
    QPushButton *dismiss_all_button() const { return dismiss_all_; }
    QPushButton *clear_button() const { return clear_; }

signals:
    void notification_activated(const qv::Notification &notification);

private:
    void style_filters();
    void fit_height();

    TaskManager &manager_;
    QString filter_ = QStringLiteral("all");
    QHash<QString, QPushButton *> filters_;
    QPushButton *dismiss_all_ = nullptr;
    QPushButton *clear_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QVBoxLayout *list_layout_ = nullptr;
    QLabel *empty_ = nullptr;
    QList<QPointer<NotificationItemWidget>> rows_;
};

class TaskStatusWidget : public QWidget {
    Q_OBJECT
public:
    // Null manager: the process's task manager.
    explicit TaskStatusWidget(QWidget *parent = nullptr, TaskManager *manager = nullptr);

    // Ignored while a task is active; otherwise shown until the next task event.
    void set_status(const QString &text, const QString &status_type = QStringLiteral("success"));

    // Left press on the status area / plain click on the bell.
    void toggle_task_list();
    void toggle_notification_center();

    QString status_text() const { return status_full_; }
    QLabel *status_label() const { return status_; }
    QLabel *status_dot() const { return dot_; }
    QString status_dot_colour() const { return dot_colour_; }
    ArcSpinner *spinner() const { return spinner_; }
    QLabel *count_badge() const { return badge_; }
    QWidget *status_area() const { return area_; }
    QPushButton *bell() const { return bell_; }
    // "bell" or "bell-off", and the count drawn on it ("" when none).
    QString bell_glyph() const { return bell_glyph_; }
    QString bell_badge_text() const { return bell_badge_; }
    TaskListPopup *task_list() const { return task_list_; }
    NotificationCenterPopup *notification_center() const { return center_; }
    ToastStack *toast_stack() const { return toasts_; }

signals:
    void notification_activated(const qv::Notification &notification);

private:
    void update_status();
    void on_active_count(int count);
    void show_text(const QString &text);
    void set_dot_colour(const QString &colour);
    void redraw_bell();
    void on_bell(Qt::KeyboardModifiers modifiers);
    void place_popup(QWidget *popup);
    void on_notification_chosen(const Notification &notification);

    TaskManager &manager_;
    QWidget *area_ = nullptr;
    ArcSpinner *spinner_ = nullptr;
    QLabel *dot_ = nullptr;
    QString dot_colour_;
    QLabel *status_ = nullptr;
    QString status_full_;
    QLabel *badge_ = nullptr;
    QPushButton *bell_ = nullptr;
    QString bell_glyph_;
    QString bell_badge_;
    QPointer<TaskListPopup> task_list_;
    QPointer<NotificationCenterPopup> center_;
    ToastStack *toasts_ = nullptr;
};

} // namespace qv

Q_DECLARE_METATYPE(qv::Notification)
