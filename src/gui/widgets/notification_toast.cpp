/*
 * Shows finished tasks and posted notifications as cards stacked at the top right of a window. A
 * ToastStack listens to the TaskManager's signals, decides whether its window is the one to show
 * the event, builds a NotificationToast and adds it to the stack. The toast slides in and runs its
 * own timer; timeout, close button and a full stack all end in dismiss(), which animates it out,
 * emits dismissed() and deletes it. That signal brings the stack back to close the gap. A toast
 * must be laid out before show_animated(), which takes its current position as the target.
 */
#include "gui/widgets/notification_toast.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/small_icon_button.h"

#include <algorithm>

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qv {

namespace {
constexpr int SLIDE_PX = 50;
constexpr int ENTER_MS = 250;
constexpr int EXIT_MS = 200;
// STACK_TOP is the least distance from the window's top edge, even when the area given for toasts
// starts higher.
constexpr int STACK_TOP = 60;
constexpr int STACK_RIGHT = 12;
constexpr int STACK_GAP = 8;

struct Look {
    const char *accent;
    const char *icon;
};

// Info leaves the switch and shares the final return, which also covers a value outside the
// enumerators.
Look level_look(NotificationLevel level) {
    switch (level) {
    case NotificationLevel::Success: return {Colors::SUCCESS, "check"};
    case NotificationLevel::Warning: return {Colors::WARNING, "alert-triangle"};
    case NotificationLevel::Error: return {Colors::ERROR, "x"};
    case NotificationLevel::Info: break;
    }
    return {Colors::INFO, "info"};
}
} // namespace

// The task wins if both pointers are given. Both are read only during construction, so the caller
// may pass the address of a local copy.
NotificationToast::NotificationToast(const Task *task, const Notification *notification, QWidget *parent)
    : QFrame(parent) {
    QString title;
    QString status;
    if (task) {
        title = task->title;
        if (task->status == TaskStatus::Failed) {
            accent_ = css(Colors::ERROR);
            icon_ = QStringLiteral("x");
            // A missing or empty error message falls back to "Failed". With three retries the line
            // then reads "Failed (after 3 retries)".
            status = task->error_message && !task->error_message->isEmpty() ? *task->error_message
                                                                             : QStringLiteral("Failed");
            if (task->retry_count > 0) status += QStringLiteral(" (after %1 retries)").arg(task->retry_count);
        } else {
            // A status other than Failed is treated as completion, and a single warning is enough
            // to switch the look from success to warning.
            const Look look = level_look(task->warnings.isEmpty() ? NotificationLevel::Success : NotificationLevel::Warning);
            accent_ = css(look.accent);
            icon_ = QString::fromLatin1(look.icon);
            // Needs both time stamps; 1500 ms between them becomes 1.5 seconds. A missing stamp or
            // a zero duration leaves the text without a time.
            const std::optional<double> elapsed =
                task->started_at && task->completed_at
                    ? std::optional<double>(task->started_at->msecsTo(*task->completed_at) / 1000.0)
                    : std::nullopt;
            status = task->warnings.isEmpty() ? QStringLiteral("Completed") : QStringLiteral("Completed with warnings");
            if (elapsed && *elapsed != 0.0) status += TaskManager::duration_text(elapsed);
            // Warnings go on lines of their own, so the status can become tall; fit_height() sizes
            // the card for that.
            for (const QString &w : task->warnings) status += QLatin1Char('\n') + w;
        }
    } else if (notification) {
        const Look look = level_look(notification->level);
        accent_ = css(look.accent);
        icon_ = QString::fromLatin1(look.icon);
        title = notification->title;
        status = notification->message;
    }
    build(title, status);
}

// accent_ and icon_ must be set before this runs, since the border, badge tint and icon are made
// from them.
void NotificationToast::build(const QString &title, const QString &status) {
    setObjectName(QStringLiteral("NotificationToast"));
    setFixedWidth(TOAST_WIDTH);
    setMinimumHeight(60);
    // The object name in the selector keeps the background and accent border off the labels
    // inside, which are QFrames too.
    setStyleSheet(QStringLiteral("QFrame#NotificationToast { background-color: %1; border-radius: %2px;"
                                 " border-left: 3px solid %3; }")
                      .arg(css(Colors::SURFACE_ELEVATED))
                      .arg(Radii::MEDIUM)
                      .arg(accent_));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM);
    row->setSpacing(Spacing::MEDIUM);

    QColor tint(accent_);
    // Alpha 32 of 255 gives the badge about an eighth of the accent's strength, and a radius of
    // half its 28 px side makes it a circle.
    tint.setAlpha(32);
    auto *badge = new QLabel(this);
    badge->setFixedSize(28, 28);
    badge->setAlignment(Qt::AlignCenter);
    badge->setPixmap(icons::pixmap(icon_, accent_, 14));
    badge->setStyleSheet(QStringLiteral("background-color: rgba(%1, %2, %3, %4); border-radius: 14px;")
                             .arg(tint.red())
                             .arg(tint.green())
                             .arg(tint.blue())
                             .arg(tint.alpha()));
    row->addWidget(badge, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    // Toasts carry service and chart text: never read as markup.
    title_ = new QLabel(title, this);
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_BODY, 600));
    status_ = new QLabel(status, this);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    // Stretches above and below keep the two lines together when the card is
    // taller than its text (the minimum height, or a wrapped line).
    texts->addStretch(1);
    texts->addWidget(title_);
    texts->addWidget(status_);
    texts->addStretch(1);
    row->addLayout(texts, 1);

    close_ = new QPushButton(this);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setIcon(icons::icon(QStringLiteral("x"), css(Colors::TEXT_TERTIARY), 12));
    close_->setIconSize(QSize(12, 12));
    set_style_fixed(close_,
                    small_icon_button_style(22, css(Colors::TEXT_TERTIARY), css(Colors::BG_HOVER),
                                            css(Colors::TEXT_PRIMARY)),
                    QSize(22, 22));
    row->addWidget(close_, 0, Qt::AlignTop);
    connect(close_, &QPushButton::clicked, this, &NotificationToast::dismiss);

    // Window opacity applies to top-level windows, and this is a child widget, so the exit fade
    // animates an effect instead. The widget takes ownership of the effect.
    opacity_ = new QGraphicsOpacityEffect(this);
    opacity_->setOpacity(1.0);
    setGraphicsEffect(opacity_);

    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &NotificationToast::dismiss);
    // Comes last because the height depends on the finished layout and the label styles.
    fit_height();
}

void NotificationToast::fit_height() {
    // adjustSize() would take the wrapped labels' own hints, which assume a
    // wider line than the card gives them: a long text lost its last lines.
    ensurePolished();
    // Polishing first applies the style sheet fonts, so the height is measured with the fonts that
    // will be drawn. Short texts still get the 60 px minimum.
    resize(TOAST_WIDTH, std::max(minimumHeight(), layout()->totalHeightForWidth(TOAST_WIDTH)));
}

QString NotificationToast::title_text() const { return title_->text(); }
QString NotificationToast::status_text() const { return status_->text(); }

void NotificationToast::show_animated(int duration_ms) {
    show();
    raise();
    // The stack has already placed the toast, so its current position is where the slide ends; it
    // starts 50 px to the right of that.
    const QPoint target = pos();
    auto *slide = new QPropertyAnimation(this, "pos", this);
    slide->setDuration(ENTER_MS);
    slide->setStartValue(target + QPoint(SLIDE_PX, 0));
    slide->setEndValue(target);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide_ = slide;
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    // The countdown starts together with the slide, so duration_ms includes the 250 ms of
    // entering.
    timer_->start(duration_ms);
}

void NotificationToast::place_at(const QPoint &target) {
    // A slide still running would pull the toast back to its old target on the next frame, so it
    // is cut short and the toast jumps to the new place.
    if (slide_) slide_->stop();
    move(target);
}

void NotificationToast::dismiss() {
    // Timer, close button and stack limit can each call this; the guard stops a second exit
    // animation and a second dismissed() signal.
    if (leaving_) return;
    leaving_ = true;
    timer_->stop();
    auto *group = new QParallelAnimationGroup(this);
    auto *move = new QPropertyAnimation(this, "pos", group);
    move->setDuration(EXIT_MS);
    move->setStartValue(pos());
    move->setEndValue(pos() + QPoint(SLIDE_PX, 0));
    move->setEasingCurve(QEasingCurve::InCubic);
    auto *fade = new QPropertyAnimation(opacity_, "opacity", group);
    fade->setDuration(EXIT_MS);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::InCubic);
    group->addAnimation(move);
    group->addAnimation(fade);
    // The signal goes out first, while the toast is still whole, so the stack can take it off its
    // list. Deletion is deferred because this runs inside a signal of the group, which is itself a
    // child of the toast.
    connect(group, &QAbstractAnimation::finished, this, [this] {
        emit dismissed();
        deleteLater();
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- ToastStack -------------------------------------------------------------

namespace {
// The live stacks of child windows (GUI thread only).
QList<const ToastStack *> &window_only_stacks() {
    static QList<const ToastStack *> stacks;
    return stacks;
}
} // namespace

ToastStack::ToastStack(TaskManager &manager, QWidget *anchor, QObject *parent, Scope scope)
    : QObject(parent), manager_(manager), anchor_(anchor), scope_(scope) {
    if (scope_ == Scope::WindowOnly) window_only_stacks().append(this);
    connect(&manager_, &TaskManager::task_completed, this, &ToastStack::show_task_toast);
    // The second argument is dropped because the toast reads its error text from the task.
    connect(&manager_, &TaskManager::task_failed, this,
            [this](const QString &id, const QString &) { show_task_toast(id); });
    connect(&manager_, &TaskManager::notification_posted, this, &ToastStack::show_notification_toast);
}

// Other stacks call window_active() on the listed pointers, so a destroyed one must not stay
// there. For a stack that was not listed this does nothing.
ToastStack::~ToastStack() { window_only_stacks().removeAll(this); }

bool ToastStack::window_active() const { return anchor_ && anchor_->window()->isActiveWindow(); }

// Picks one place for an event. A WindowOnly stack takes it while its own window is active; a
// stack of the other scope takes it unless such a window is active, so it also serves when no
// window has the focus. A refused event is not queued for later.
bool ToastStack::takes_toasts() const {
    if (manager_.dnd_active() || !anchor_) return false;
    if (scope_ == Scope::WindowOnly) return window_active();
    const QList<const ToastStack *> &others = window_only_stacks();
    return std::none_of(others.begin(), others.end(), [](const ToastStack *s) { return s->window_active(); });
}

void ToastStack::show_task_toast(const QString &task_id) {
    if (!takes_toasts()) return;
    const std::shared_ptr<Task> task = manager_.get_task(task_id);
    if (!task) return;
    // takes_toasts() has already ruled out a null anchor_. Parenting to the whole window lets the
    // toast lie over its content and be deleted with it.
    add(new NotificationToast(task.get(), nullptr, anchor_->window()));
}

void ToastStack::show_notification_toast(const QString &notification_id) {
    if (!takes_toasts()) return;
    const std::optional<Notification> n = manager_.get_notification(notification_id);
    // Task notifications toast through the task signals, so a task toasts once.
    if (!n || n->task_id) return;
    add(new NotificationToast(nullptr, &*n, anchor_->window()));
}

// Oldest first, leaving out entries whose toast has already been deleted.
QList<NotificationToast *> ToastStack::toasts() const {
    QList<NotificationToast *> out;
    for (const auto &t : stack_)
        if (t) out << t.data();
    return out;
}

void ToastStack::add(NotificationToast *toast) {
    // Dead entries are cleared first so that they do not count towards the limit.
    stack_.removeAll(nullptr);
    while (stack_.size() >= MAX_VISIBLE_TOASTS) {
        // The oldest leaves the list before its exit animation ends, so the layout below fills its
        // slot at once. Its later dismissed() finds nothing to remove and merely lays out again.
        QPointer<NotificationToast> oldest = stack_.takeFirst();
        if (oldest) oldest->dismiss();
    }
    connect(toast, &NotificationToast::dismissed, this, [this, toast] { remove(toast); });
    stack_.append(toast);
    // Placing comes before animating, since the slide ends at the position set here.
    layout_stack();
    toast->show_animated();
}

void ToastStack::remove(NotificationToast *toast) {
    stack_.removeAll(toast);
    stack_.removeAll(nullptr);
    layout_stack();
}

void ToastStack::layout_stack() {
    if (!anchor_) return;
    QRect area = anchor_->window()->rect();
    if (area_) {
        const QRect wanted = area_().intersected(area);
        // The preferred area, clipped to the window, counts only if a card and its right margin
        // fit; otherwise the whole window is used.
        if (wanted.width() >= TOAST_WIDTH + STACK_RIGHT) area = wanted;
    }
    const int x = area.x() + area.width() - TOAST_WIDTH - STACK_RIGHT;
    // An area starting at 0 gives max(60, 8) = 60, one starting at 100 gives 108. From 60, a first
    // toast 60 px high puts the second at 60 + 60 + 8 = 128.
    int y = std::max(STACK_TOP, area.top() + STACK_GAP);
    for (NotificationToast *t : toasts()) {
        // The height is settled before the toast is placed, because the next one's y is computed
        // from it.
        t->fit_height();
        t->place_at(QPoint(x, y));
        y += t->height() + STACK_GAP;
    }
}

} // namespace qv
