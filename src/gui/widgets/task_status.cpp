/*
 * Draws a status strip with a task summary, an active count and a notification bell, and the two
 * popups it opens: a task list and a notification centre. A TaskManager holds the data: its
 * signals make the widgets read its state again, and clicks go back to it as calls, whose results
 * show up through those signals. Popups are made on first use, then kept and rebuilt before every
 * showing, in the order rebuild, place, show. While open, a popup receives presses meant for its
 * anchor and reports them, so that the strip can close it instead of opening it again.
 */
#include "gui/widgets/task_status.h"

#include "gui/theme/icons.h"
#include "gui/widgets/notification_toast.h"
#include "gui/widgets/small_icon_button.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace qv {

namespace {
// Serves both as the label's maximum width and as the width the text is elided to, so a shortened
// text fits the label.
constexpr int STATUS_MAX_WIDTH = 240;
// Measured inwards from the right edge of the top-level window, not from the bell or the status
// area.
constexpr int POPUP_RIGHT_GAP = 10;
constexpr int POPUP_TOP = 52;  // header height 48 plus 4
// In logical pixels. redraw_bell() draws at fixed positions inside this square: the glyph covers 3
// to 29 and the badge reaches 32, so a smaller side would cut the badge off.
constexpr int BELL_SIDE = 32;

// Info leaves the switch and shares the final return with values outside the enum. With no default
// label, compilers can warn when a new level is not handled.
QString level_colour(NotificationLevel level) {
    switch (level) {
    case NotificationLevel::Success: return css(Colors::SUCCESS);
    case NotificationLevel::Warning: return css(Colors::WARNING);
    case NotificationLevel::Error: return css(Colors::ERROR);
    case NotificationLevel::Info: break;
    }
    return css(Colors::INFO);
}

// The match is exact and case-sensitive. An unknown or empty type gets the neutral text colour,
// not the info colour.
QString status_type_colour(const QString &type) {
    if (type == QLatin1String("success")) return css(Colors::SUCCESS);
    if (type == QLatin1String("warning")) return css(Colors::WARNING);
    if (type == QLatin1String("error")) return css(Colors::ERROR);
    if (type == QLatin1String("info")) return css(Colors::INFO);
    return css(Colors::TEXT_SECONDARY);
}

// "all" has no case of its own and ends in nullopt, as does an unknown key.
// NotificationCenterPopup::rebuild() hands the result straight to get_notifications().
std::optional<NotificationLevel> filter_level(const QString &key) {
    if (key == QLatin1String("success")) return NotificationLevel::Success;
    if (key == QLatin1String("error")) return NotificationLevel::Error;
    if (key == QLatin1String("warning")) return NotificationLevel::Warning;
    if (key == QLatin1String("info")) return NotificationLevel::Info;
    return std::nullopt;
}

// Frame that reports a left press anywhere on it (the status area).
class PressableFrame : public QFrame {
public:
    using QFrame::QFrame;
    // May stay empty, in which case a left press takes the normal QFrame path. It runs
    // synchronously inside the press handler.
    std::function<void()> on_press;

protected:
    void mousePressEvent(QMouseEvent *e) override {
        if (e->button() == Qt::LeftButton && on_press) {
            // Accepting the event keeps the press from travelling on to the parent widget. The
            // callback comes last, so no member is touched after it has run.
            e->accept();
            on_press();
            return;
        }
        QFrame::mousePressEvent(e);
    }
};

// Push button that remembers the modifiers of the input that clicked it.
class ModifierButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    // Meant to be read from a clicked handler. A click() made by code passes through neither
    // release handler, so it leaves the value of the last release in place.
    Qt::KeyboardModifiers modifiers() const { return modifiers_; }

protected:
    void mouseReleaseEvent(QMouseEvent *e) override {
        // Stored before the base call because QPushButton emits clicked from inside its release
        // handler. The other way round, the slot would read the modifiers of the previous click.
        modifiers_ = e->modifiers();
        QPushButton::mouseReleaseEvent(e);
    }
    void keyReleaseEvent(QKeyEvent *e) override {
        // Same order as for the mouse: a click by the space bar is emitted when the key is
        // released.
        modifiers_ = e->modifiers();
        QPushButton::keyReleaseEvent(e);
    }

private:
    Qt::KeyboardModifiers modifiers_;
};

QLabel *make_empty_label(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    // Appending the padding works because the label_style() text is used as a plain list of
    // declarations. A selector with braces there would leave the padding outside the rule.
    label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_BODY) + QStringLiteral(" padding: 24px;"));
    return label;
}

QScrollArea *make_scroll(QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    // The content follows the width of the viewport. As the horizontal bar is off, anything wider
    // could not be reached by scrolling.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    // Without its own fill, the viewport lets the background of the popup show through.
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

// Gives back two things: the frame, which the caller has to place, and through the layout pointer
// the row inside it, which the frame owns. The pointer must not be null, as it is written without
// a check.
QFrame *make_header(QWidget *parent, int l, int t, int r, int b, QHBoxLayout **layout) {
    auto *header = new QFrame(parent);
    // The style rule selects by this name, so background and radii apply to the frame and do not
    // spill over to the labels and buttons inside it.
    header->setObjectName(QStringLiteral("popupHeader"));
    header->setStyleSheet(QStringLiteral("QFrame#popupHeader { background-color: %1; border: none;"
                                         " border-top-left-radius: %2px; border-top-right-radius: %2px; }")
                              .arg(css(Colors::BG_MID))
                              .arg(Radii::LARGE));
    *layout = new QHBoxLayout(header);
    (*layout)->setContentsMargins(l, t, r, b);
    return header;
}

QLabel *make_title(const QString &text, QWidget *parent) {
    auto *title = new QLabel(text, parent);
    title->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_BODY, 600));
    return title;
}

// Rows are removed with deleteLater: a row may be removed from inside its own
// press handler (a chosen notification dismisses all, which rebuilds the list).
void discard(QWidget *w) {
    // Hidden while it still has a parent, because a widget without one counts as a top-level
    // window.
    w->hide();
    // Losing the parent also takes the widget out of its layout at once. The count() - 2 insert
    // position and row_ids() are therefore right even while the object still waits for deletion.
    w->setParent(nullptr);
    w->deleteLater();
}
} // namespace

// Units are rounded down: 59 s gives "just now", 3599 s gives "59m ago", 3600 s gives "1h ago" and
// 86399 s gives "23h ago". From 86400 s on the date is shown. A timestamp later than now has a
// negative age and also reads "just now".
QString notification_age_text(const QDateTime &timestamp, const QDateTime &now) {
    const qint64 age = timestamp.secsTo(now);
    if (age < 60) return QStringLiteral("just now");
    if (age < 3600) return QStringLiteral("%1m ago").arg(age / 60);
    if (age < 86400) return QStringLiteral("%1h ago").arg(age / 3600);
    // The C locale keeps month names in English whatever the system language is, for example "Mar
    // 05". The day is that of the local time zone.
    return QLocale::c().toString(timestamp.toLocalTime().date(), QStringLiteral("MMM dd"));
}

// Negative counts are treated like zero.
QString active_count_text(int count) {
    if (count <= 0) return QStringLiteral("No active tasks");
    if (count == 1) return QStringLiteral("1 active");
    return QStringLiteral("%1 active").arg(count);
}

// The fallback serves for an empty value and for one that cannot be resolved. It is returned as it
// stands, without being resolved, so callers must pass a real icon name.
QString resolve_icon_or(const QString &value, const QString &fallback) {
    if (value.isEmpty()) return fallback;
    const QString name = icons::resolve_icon_name(value);
    return name.isEmpty() ? fallback : name;
}

// ---- ArcSpinner ---------------------------------------------------------------

ArcSpinner::ArcSpinner(int side, const QString &colour, QWidget *parent) : QWidget(parent), colour_(colour) {
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    // Steps of 30 degrees every 50 ms make a full turn in 12 ticks, or 600 ms. The modulo keeps
    // the angle between 0 and 330.
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

// Records the wish to turn, but runs the timer just while the widget is visible; showEvent()
// catches up otherwise. A running timer is left alone, because restarting it on frequent task
// updates would keep pushing the next tick back and the arc would stand still.
void ArcSpinner::start() {
    turning_ = true;
    if (isVisible() && !timer_.isActive()) timer_.start();
}

// The angle is kept, so a later start() goes on from where the arc stopped.
void ArcSpinner::stop() {
    turning_ = false;
    timer_.stop();
}

void ArcSpinner::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Covers a start() that came while the spinner or one of its parents was hidden.
    if (turning_ && !timer_.isActive()) timer_.start();
}

void ArcSpinner::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    // turning_ stays as it is, so the spinner resumes by itself when shown again, and no ticks are
    // spent on a hidden widget.
    timer_.stop();
}

void ArcSpinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the pen, which is centred on the outline and would otherwise be
    // cut at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(css(Colors::BG_LIGHTER)), 1));
    p.drawEllipse(r);
    // A quarter arc drawn over the full ring. With angle_ at 30 it starts at 480 units and spans
    // 1440, and a growing angle_ moves it counter-clockwise.
    p.setPen(QPen(colour_, 1));
    // Qt's arc angles are in 1/16 degree, counter-clockwise from three o'clock.
    p.drawArc(r, angle_ * 16, 90 * 16);
}

// ---- IndicatorPopup -----------------------------------------------------------

IndicatorPopup::IndicatorPopup(QWidget *parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_StyledBackground, true);
}

// An open Qt::Popup also gets the presses made outside it, with positions beyond rect(). One that
// lands on the visible anchor is reported through anchor_pressed; the others go to the base class,
// which closes the popup when the press is outside.
void IndicatorPopup::mousePressEvent(QMouseEvent *event) {
    const QPoint global = event->globalPosition().toPoint();
    if (!rect().contains(event->position().toPoint()) && anchor_ && anchor_->isVisible() &&
        anchor_->rect().contains(anchor_->mapFromGlobal(global))) {
        // The anchor toggles the popup itself; replaying the press would reopen it.
        setAttribute(Qt::WA_NoMouseReplay);
        // Emitted while the popup is still visible, because the toggle handlers use isVisible() to
        // choose between closing and opening. Closing first would make them open it again. The
        // modifiers go along so that Ctrl on the bell still works while the centre is open.
        emit anchor_pressed(event->modifiers());
        // A toggling handler has hidden the popup by now. This covers handlers that do not, such
        // as Ctrl on the bell, which just switches muting.
        if (isVisible()) close();
        return;
    }
    QFrame::mousePressEvent(event);
}

// ---- TaskItemWidget -----------------------------------------------------------

TaskItemWidget::TaskItemWidget(const Task &task, const QDateTime &now, QWidget *parent)
    : QFrame(parent), task_id_(task.id) {
    // Title, icon and subtitle are set once, in this constructor. update_task() refreshes the
    // rest: priority, progress, state icons, buttons, time and step text.
    setObjectName(QStringLiteral("taskItem"));
    setStyleSheet(QStringLiteral("QFrame#taskItem { background-color: %1; border: none; border-radius: %2px; }"
                                 " QFrame#taskItem:hover { background-color: %3; }")
                      .arg(css(Colors::SURFACE))
                      .arg(Radii::SMALL)
                      .arg(css(Colors::BG_HOVER)));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(8, 6, 8, 6);
    col->setSpacing(4);

    auto *top = new QHBoxLayout();
    top->setSpacing(Spacing::MEDIUM);
    // The spinner and the status icon take turns in the same place and have the same 12 px size,
    // so the title does not shift when one replaces the other.
    spinner_ = new ArcSpinner(12, css(Colors::ACCENT_PRIMARY), this);
    status_icon_ = new QLabel(this);
    status_icon_->setFixedSize(12, 12);
    status_icon_->setAlignment(Qt::AlignCenter);
    status_icon_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    priority_ = new QLabel(this);
    priority_->setFixedSize(14, 14);
    priority_->setAlignment(Qt::AlignCenter);
    priority_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    title_ = new QLabel(this);
    // icon_text() joins the icon and the title into one string, which the label has to read as
    // rich text.
    title_->setTextFormat(Qt::RichText);
    title_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_SMALL, 500));
    title_->setText(icons::icon_text(resolve_icon_or(task.icon, QStringLiteral("clipboard")), task.title,
                                     css(Colors::TEXT_SECONDARY), 12));
    subtitle_ = new QLabel(QStringLiteral("- ") + task.subtitle, this);
    subtitle_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    subtitle_->setVisible(!task.subtitle.isEmpty());
    time_ = new QLabel(this);
    QFont mono = time_->font();
    mono.setFamilies(Fonts::families(Fonts::FAMILY_MONO));
    // Font matching falls back on this hint when none of the listed families is installed.
    mono.setStyleHint(QFont::Monospace);
    time_->setFont(mono);
    retry_ = new QPushButton(this);
    retry_->setIcon(icons::icon(QStringLiteral("rotate-cw"), css(Colors::WARNING), 12));
    retry_->setIconSize(QSize(12, 12));
    retry_->setToolTip(QStringLiteral("Retry task"));
    set_style_fixed(retry_, small_icon_button_style(20, css(Colors::WARNING), css(Colors::WARNING), css(Colors::BG_DARKEST)),
                    QSize(20, 20));
    cancel_ = new QPushButton(this);
    cancel_->setIcon(icons::icon(QStringLiteral("x"), css(Colors::TEXT_TERTIARY), 12));
    cancel_->setIconSize(QSize(12, 12));
    cancel_->setToolTip(QStringLiteral("Cancel task"));
    set_style_fixed(cancel_, small_icon_button_style(20, css(Colors::TEXT_TERTIARY), css(Colors::ERROR),
                                                     QStringLiteral("white")),
                    QSize(20, 20));
    top->addWidget(spinner_);
    top->addWidget(status_icon_);
    top->addWidget(priority_);
    top->addWidget(title_);
    top->addWidget(subtitle_);
    top->addStretch(1);
    top->addWidget(time_);
    top->addWidget(retry_);
    top->addWidget(cancel_);
    col->addLayout(top);

    bar_ = new QProgressBar(this);
    bar_->setFixedHeight(4);
    bar_->setTextVisible(false);
    // Matches the 0 to 100 that update_task() clamps the progress to.
    bar_->setRange(0, 100);
    col->addWidget(bar_);
    step_ = new QLabel(this);
    step_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    col->addWidget(step_);

    // The row knows its task id but not the manager, so it passes the wish on and TaskListPopup
    // makes the call.
    connect(cancel_, &QPushButton::clicked, this, [this] { emit cancel_clicked(task_id_); });
    connect(retry_, &QPushButton::clicked, this, [this] { emit retry_clicked(task_id_); });

    // A starting colour is needed because the Pending branch of update_task() leaves the bar
    // colour alone, and a row may well begin as Pending.
    set_bar_colour(css(Colors::ACCENT_PRIMARY));
    // For a Cancelled task update_task() returns at once. Without these calls such a row would
    // show the spinner and both buttons.
    spinner_->hide();
    status_icon_->hide();
    retry_->hide();
    cancel_->hide();
    time_->hide();
    step_->hide();
    // Has to come last, since it uses all the child widgets made above.
    update_task(task, now);
}

// An empty name means no icon: the label is cleared and hidden, and the colour is not used.
void TaskItemWidget::set_status_icon(const QString &name, const char *colour) {
    status_icon_name_ = name;
    if (name.isEmpty()) {
        status_icon_->clear();
        status_icon_->hide();
        return;
    }
    status_icon_->setPixmap(icons::pixmap(name, css(colour), 10));
    status_icon_->show();
}

void TaskItemWidget::set_bar_colour(const QString &colour) {
    // Kept beside the style sheet, from which the colour would be awkward to read back.
    bar_colour_ = colour;
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 2px; }"
                                       " QProgressBar::chunk { background-color: %2; border-radius: 2px; }")
                            .arg(css(Colors::BG_LIGHTER), colour));
}

void TaskItemWidget::set_time(const QString &text, const char *colour) {
    time_->setText(text);
    time_->setStyleSheet(label_style(css(colour), Fonts::SIZE_TINY));
    // An empty text hides the label, so passing {} is how a state shows no time.
    time_->setVisible(!text.isEmpty());
}

// Every branch of the status switch sets the spinner, the icon, both buttons and the time, so a
// row can move between states in any order without keeping a control from the last one. A new
// status has to set them all as well.
void TaskItemWidget::update_task(const Task &task, const QDateTime &now) {
    if (task.status == TaskStatus::Cancelled) return;  // the row goes when the task is removed

    // Two priorities get a chevron. The others hide the label, which also clears the mark when a
    // task's priority drops.
    switch (task.priority) {
    case TaskPriority::Critical:
    case TaskPriority::High: {
        const bool critical = task.priority == TaskPriority::Critical;
        priority_->setPixmap(
            icons::pixmap(QStringLiteral("chevron-up"), css(critical ? Colors::ERROR : Colors::WARNING), 12));
        priority_->setToolTip(critical ? QStringLiteral("Critical priority") : QStringLiteral("High priority"));
        priority_->show();
        break;
    }
    default: priority_->hide();
    }

    // Progress is a fraction, and the cast drops decimals: 0.456 becomes 45. Values out of range
    // are held at the ends, so 1.2 gives 100 and -0.1 gives 0.
    bar_->setValue(std::clamp(static_cast<int>(task.progress * 100.0), 0, 100));
    const bool has_retry = bool(task.retry_callback);
    switch (task.status) {
    case TaskStatus::Running: {
        spinner_->show();
        spinner_->start();
        set_status_icon({}, Colors::TEXT_TERTIARY);
        cancel_->setVisible(task.cancellable);
        retry_->hide();
        set_bar_colour(css(Colors::ACCENT_PRIMARY));
        // An estimate of the time left wins and is marked with "~". Without one the elapsed time
        // appears, but after more than 2 seconds: a task that has run for 1.5 s shows nothing.
        const std::optional<double> left = task.estimated_seconds_left(now);
        const std::optional<double> elapsed = task.elapsed_seconds(now);
        if (left)
            set_time(QLatin1Char('~') + TaskManager::short_duration(*left));
        else if (elapsed && *elapsed > 2.0)
            set_time(TaskManager::short_duration(*elapsed));
        else
            set_time({});
        break;
    }
    case TaskStatus::Completed: {
        spinner_->stop();
        spinner_->hide();
        set_status_icon(QStringLiteral("check"), Colors::SUCCESS);
        cancel_->hide();
        retry_->hide();
        set_bar_colour(css(Colors::SUCCESS));
        const std::optional<double> elapsed = task.elapsed_seconds(now);
        // An elapsed time of exactly zero counts as unknown, so the label is hidden.
        set_time(elapsed && *elapsed != 0.0 ? TaskManager::short_duration(*elapsed) : QString(), Colors::SUCCESS);
        break;
    }
    case TaskStatus::Failed:
        spinner_->stop();
        spinner_->hide();
        set_status_icon(QStringLiteral("x"), Colors::ERROR);
        cancel_->hide();
        // The single state in which the retry button can appear, and just for a task that has a
        // retry callback.
        retry_->setVisible(has_retry);
        set_bar_colour(css(Colors::ERROR));
        set_time({});
        break;
    case TaskStatus::Retrying:
        spinner_->show();
        spinner_->start();
        set_status_icon({}, Colors::TEXT_TERTIARY);
        cancel_->setVisible(task.cancellable);
        retry_->hide();
        set_bar_colour(css(Colors::WARNING));
        set_time(QStringLiteral("Retry %1").arg(task.retry_count), Colors::WARNING);
        break;
    case TaskStatus::Pending:
        spinner_->stop();
        spinner_->hide();
        set_status_icon(QStringLiteral("hourglass"), Colors::TEXT_TERTIARY);
        cancel_->setVisible(task.cancellable);
        retry_->hide();
        set_time({});
        break;
    // Caught by the early return above; listed so that the switch names this status too.
    case TaskStatus::Cancelled: break;
    }

    const QString error = task.error_message.value_or(QString());
    // The step text takes precedence over the error, which shows when the step is empty. Step
    // "Copying" with index 2 of 5 reads "Copying (2/5)", and with a total of 0 the counter is left
    // out.
    if (!task.current_step.isEmpty()) {
        QString text = task.current_step;
        if (task.total_steps > 0)
            text += QStringLiteral(" (%1/%2)").arg(task.current_step_index).arg(task.total_steps);
        step_->setText(text);
        // The label is shared with error messages in other colours, so its style is set again
        // whenever its text is.
        step_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
        step_->show();
    } else if ((task.status == TaskStatus::Failed || task.status == TaskStatus::Retrying) && !error.isEmpty()) {
        step_->setText(error);
        step_->setStyleSheet(
            label_style(css(task.status == TaskStatus::Failed ? Colors::ERROR : Colors::WARNING), Fonts::SIZE_TINY));
        step_->show();
    } else {
        step_->hide();
    }
}

// ---- TaskListPopup ------------------------------------------------------------

TaskListPopup::TaskListPopup(TaskManager &manager, QWidget *parent) : IndicatorPopup(parent), manager_(manager) {
    setObjectName(QStringLiteral("taskListPopup"));
    setFixedWidth(440);
    // fit_height() clamps to the same limits, 300 and 600, so the values have to be changed
    // together.
    setMinimumHeight(300);
    setMaximumHeight(600);
    setStyleSheet(QStringLiteral("QFrame#taskListPopup { background-color: %1; border: 1px solid %2;"
                                 " border-radius: %3px; }")
                      .arg(css(Colors::SURFACE_ELEVATED), css(Colors::BORDER_LIGHT))
                      .arg(Radii::LARGE));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    QHBoxLayout *head = nullptr;
    outer->addWidget(make_header(this, 16, 12, 16, 12, &head));
    head->addWidget(make_title(QStringLiteral("Background Tasks"), this));
    head->addStretch(1);
    count_ = new QLabel(this);
    count_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    // Adding the label to this layout makes the header frame its parent. fit_height() relies on
    // that when it finds the header through count_.
    head->addWidget(count_);

    scroll_ = make_scroll(this);
    list_ = new QWidget(scroll_);
    list_->setStyleSheet(QStringLiteral("background: transparent;"));
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(12, 12, 12, 12);
    list_layout_->setSpacing(8);
    empty_ = make_empty_label(QStringLiteral("No active tasks"), list_);
    // The empty text and then the stretch must stay the last two items of the layout, because
    // add_row() inserts at count() - 2.
    list_layout_->addWidget(empty_);
    list_layout_->addStretch(1);
    scroll_->setWidget(list_);
    outer->addWidget(scroll_, 1);

    connect(&manager_, &TaskManager::task_added, this, [this](const QString &id) {
        // Avoids a second row for a known task. New rows go to the end whatever their priority,
        // and the sorted order comes back with the next rebuild(). The connections also work while
        // the popup is hidden.
        if (rows_.contains(id)) return;
        if (auto task = manager_.get_task(id)) add_row(*task);
        update_empty_text();
        fit_height();
    });
    connect(&manager_, &TaskManager::task_updated, this, &TaskListPopup::refresh_row);
    connect(&manager_, &TaskManager::task_retrying, this, [this](const QString &id, int) { refresh_row(id); });
    connect(&manager_, &TaskManager::task_completed, this, &TaskListPopup::refresh_row);
    connect(&manager_, &TaskManager::task_failed, this, [this](const QString &id, const QString &) { refresh_row(id); });
    connect(&manager_, &TaskManager::task_removed, this, [this](const QString &id) {
        drop_row(id);
        update_empty_text();
        fit_height();
    });
    connect(&manager_, &TaskManager::active_tasks_changed, this,
            [this](int count) { count_->setText(active_count_text(count)); });
}

// Discards all rows and makes new ones, highest priority first and newest first within a priority.
// A Critical task from 9:00 stands above a High one from 10:00, as long as the numeric enum values
// rise with urgency. Full ties keep the manager's order.
void TaskListPopup::rebuild() {
    // keys() returns a separate list, so drop_row() can remove entries from rows_ during the loop.
    for (const QString &id : rows_.keys()) drop_row(id);
    std::vector<std::shared_ptr<Task>> tasks = manager_.get_all_tasks();
    std::stable_sort(tasks.begin(), tasks.end(), [](const auto &a, const auto &b) {
        if (a->priority != b->priority) return int(a->priority) > int(b->priority);
        return a->created_at > b->created_at;
    });
    for (const auto &task : tasks) add_row(*task);
    count_->setText(active_count_text(manager_.get_active_task_count()));
    update_empty_text();
    fit_height();
}

// The id must not have a row yet: insert() would replace the map entry and leave the old widget in
// the layout with nothing tracking it. Both callers see to this, one by a check and the other by
// dropping all rows first.
void TaskListPopup::add_row(const Task &task) {
    auto *row = new TaskItemWidget(task, manager_.now(), list_);
    // The click changes nothing in the row itself. The row follows when the manager's signals
    // reach refresh_row() or drop_row().
    connect(row, &TaskItemWidget::cancel_clicked, this, [this](const QString &id) { manager_.cancel_task(id); });
    connect(row, &TaskItemWidget::retry_clicked, this, [this](const QString &id) { manager_.retry_task_now(id); });
    // After the existing rows, before the empty text and the stretch.
    list_layout_->insertWidget(list_layout_->count() - 2, row);
    rows_.insert(task.id, row);
}

void TaskListPopup::drop_row(const QString &task_id) {
    // take() removes the entry and gives null for an unknown id, so a task without a row is simply
    // ignored.
    if (TaskItemWidget *row = rows_.take(task_id)) discard(row);
}

// Updates the row in place and does not move it. An id without a row, or a task the manager no
// longer has, is ignored.
void TaskListPopup::refresh_row(const QString &task_id) {
    TaskItemWidget *row = rows_.value(task_id);
    if (!row) return;
    if (auto task = manager_.get_task(task_id)) row->update_task(*task, manager_.now());
}

QStringList TaskListPopup::row_ids() const {
    QStringList ids;
    // Walks the layout and not the map, so the ids come in the order shown on screen. The cast
    // yields null for the empty label and for the stretch, which skips both.
    for (int i = 0; i < list_layout_->count(); ++i)
        if (auto *row = qobject_cast<TaskItemWidget *>(list_layout_->itemAt(i)->widget())) ids << row->task_id();
    return ids;
}

QString TaskListPopup::header_count_text() const { return count_->text(); }
// isHidden() tells whether the label itself was hidden. isVisible() would also be false whenever
// the popup is closed.
bool TaskListPopup::shows_empty_text() const { return !empty_->isHidden(); }

void TaskListPopup::update_empty_text() { empty_->setVisible(rows_.isEmpty()); }

// The extra 2 px are the border's 1 px at top and bottom. A header of 40 and a list of 120 add up
// to 162 and are raised to 300; a list of 700 is held at 600 and scrolls.
void TaskListPopup::fit_height() {
    list_->adjustSize();
    const int header = count_->parentWidget()->sizeHint().height();
    resize(width(), std::clamp(header + list_layout_->sizeHint().height() + 2, 300, 600));
}

// ---- NotificationItemWidget -----------------------------------------------------

NotificationItemWidget::NotificationItemWidget(const Notification &notification, const QDateTime &now,
                                               QWidget *parent)
    : QFrame(parent), notification_(notification) {
    const QString colour = level_colour(notification.level);
    setObjectName(QStringLiteral("notificationItem"));
    setStyleSheet(QStringLiteral("QFrame#notificationItem { background-color: %1; border: none;"
                                 " border-left: 3px solid %2; border-radius: %3px; }"
                                 " QFrame#notificationItem:hover { background-color: %4; }")
                      .arg(css(Colors::SURFACE), colour)
                      .arg(Radii::SMALL)
                      .arg(css(Colors::BG_HOVER)));
    // The same has_route() test decides on the cursor, the chevron and the reaction to a press, so
    // a row looks clickable exactly when it is.
    if (has_route()) setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM);
    row->setSpacing(8);

    // The icon is tinted with the level colour, like the left border, so the level shows even when
    // the fallback icon is used.
    icon_name_ = resolve_icon_or(notification.icon, QStringLiteral("info"));
    auto *icon = new QLabel(this);
    icon->setFixedSize(20, 20);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    icon->setPixmap(icons::pixmap(icon_name_, colour, 14));
    row->addWidget(icon, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout();
    texts->setSpacing(1);
    auto *title = new QLabel(notification.title, this);
    title->setWordWrap(true);
    title->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_SMALL, 500));
    texts->addWidget(title);
    // Without a message no label is made, which saves the row an empty line and its spacing.
    if (!notification.message.isEmpty()) {
        auto *message = new QLabel(notification.message, this);
        message->setWordWrap(true);
        message->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
        texts->addWidget(message);
    }
    row->addLayout(texts, 1);

    // Worked out once from the given time. The age moves on when the centre is rebuilt and makes
    // new rows.
    age_ = new QLabel(notification_age_text(notification.timestamp, now), this);
    age_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    row->addWidget(age_, 0, Qt::AlignTop);

    if (has_route()) {
        chevron_ = new QLabel(this);
        chevron_->setFixedSize(16, 16);
        chevron_->setAlignment(Qt::AlignCenter);
        chevron_->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        chevron_->setPixmap(icons::pixmap(QStringLiteral("chevron-right"), css(Colors::TEXT_TERTIARY), 14));
        // Reading the route without a check is valid because has_route() guards this block.
        chevron_->setToolTip(QStringLiteral("Go to %1").arg(*notification.route));
        row->addWidget(chevron_, 0, Qt::AlignVCenter);
    }
}

QString NotificationItemWidget::age_text() const { return age_->text(); }

void NotificationItemWidget::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && has_route()) {
        event->accept();
        // Handlers may rebuild the list and discard this very row, so the function returns right
        // after the signal and touches no member.
        emit activated(notification_);
        return;
    }
    QFrame::mousePressEvent(event);
}

// ---- NotificationCenterPopup ----------------------------------------------------

NotificationCenterPopup::NotificationCenterPopup(TaskManager &manager, QWidget *parent)
    : IndicatorPopup(parent), manager_(manager) {
    setObjectName(QStringLiteral("notificationCenter"));
    setFixedWidth(420);
    // The same limits, 350 and 600, are used in fit_height() and have to be changed there too.
    setMinimumHeight(350);
    setMaximumHeight(600);
    setStyleSheet(QStringLiteral("QFrame#notificationCenter { background-color: %1; border: none;"
                                 " border-radius: %2px; }")
                      .arg(css(Colors::SURFACE_ELEVATED))
                      .arg(Radii::LARGE));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    QHBoxLayout *head = nullptr;
    outer->addWidget(make_header(this, Spacing::XL, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, &head));
    head->addWidget(make_title(QStringLiteral("Notifications"), this));
    head->addStretch(1);
    const auto text_button = [this](const QString &label, const char *hover) {
        auto *b = new QPushButton(label, this);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1;"
                                        " font-size: %2px; padding: 4px 8px; min-width: 0px; min-height: 0px; }"
                                        " QPushButton:hover { color: %3; }")
                             .arg(css(Colors::TEXT_TERTIARY))
                             .arg(Fonts::SIZE_TINY)
                             .arg(css(hover)));
        return b;
    };
    dismiss_all_ = text_button(QStringLiteral("Dismiss All"), Colors::TEXT_PRIMARY);
    clear_ = text_button(QStringLiteral("Clear"), Colors::ERROR);
    head->addWidget(dismiss_all_);
    head->addWidget(clear_);
    // Neither button touches the rows. The list changes when the manager reports
    // notification_history_changed.
    connect(dismiss_all_, &QPushButton::clicked, this, [this] { manager_.dismiss_all_notifications(); });
    connect(clear_, &QPushButton::clicked, this, [this] { manager_.clear_notification_history(); });

    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("filterBar"));
    bar->setStyleSheet(QStringLiteral("QFrame#filterBar { background-color: %1; border: none; }")
                           .arg(css(Colors::BG_MID)));
    auto *bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(12, 0, 12, 8);
    bar_layout->setSpacing(4);
    // Keys other than "all" have to match those in filter_level(), or the button would act like
    // "all". This array also sets the order of the buttons, while filters_ serves for lookup by
    // key.
    static const std::pair<const char *, const char *> FILTERS[] = {
        {"all", "All"}, {"success", "Success"}, {"error", "Errors"}, {"warning", "Warnings"}, {"info", "Info"}};
    for (const auto &[key, label] : FILTERS) {
        auto *b = new QPushButton(QString::fromLatin1(label), bar);
        b->setCursor(Qt::PointingHandCursor);
        // A QString of its own for the lambda to capture by value, since C++17 does not let a
        // lambda capture a structured binding such as key.
        const QString k = QString::fromLatin1(key);
        connect(b, &QPushButton::clicked, this, [this, k] { set_filter(k); });
        filters_.insert(k, b);
        bar_layout->addWidget(b);
    }
    bar_layout->addStretch(1);
    outer->addWidget(bar);
    style_filters();

    scroll_ = make_scroll(this);
    auto *list = new QWidget(scroll_);
    list->setStyleSheet(QStringLiteral("background: transparent;"));
    list_layout_ = new QVBoxLayout(list);
    list_layout_->setContentsMargins(12, 8, 12, 12);
    list_layout_->setSpacing(Spacing::MEDIUM);
    empty_ = make_empty_label(QStringLiteral("No notifications yet"), list);
    // As in the task list, this label and the stretch stay last, because rebuild() inserts rows at
    // count() - 2.
    list_layout_->addWidget(empty_);
    list_layout_->addStretch(1);
    scroll_->setWidget(list);
    outer->addWidget(scroll_, 1);

    // Every opening rebuilds anyway, so a hidden centre skips the work.
    connect(&manager_, &TaskManager::notification_history_changed, this, [this] {
        if (isVisible()) rebuild();
    });
}

// Restyles all the buttons, so the one that was active before loses its highlight in the same
// pass.
void NotificationCenterPopup::style_filters() {
    for (auto it = filters_.cbegin(); it != filters_.cend(); ++it) {
        const bool active = it.key() == filter_;
        const QString common = QStringLiteral("font-size: %1px; border-radius: 12px; padding: 2px 10px;"
                                              " min-width: 0px; min-height: 0px;")
                                   .arg(Fonts::SIZE_TINY);
        QString style;
        if (active) {
            // rgba() needs separate numbers, so the colour is parsed into its parts. The alpha of
            // 32 out of 255 gives a tint of about 13 percent.
            QColor tint(css(Colors::ACCENT_PRIMARY));
            style = QStringLiteral("QPushButton { background-color: rgba(%1, %2, %3, 32); border: 1px solid %4;"
                                   " color: %4; %5 }")
                        .arg(tint.red())
                        .arg(tint.green())
                        .arg(tint.blue())
                        .arg(css(Colors::ACCENT_PRIMARY), common);
        } else {
            style = QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; color: %2; %3 }"
                                   " QPushButton:hover { border: 1px solid %2; color: %4; }")
                        .arg(css(Colors::BORDER), css(Colors::TEXT_TERTIARY), common, css(Colors::TEXT_SECONDARY));
        }
        set_style_fixed_height(it.value(), style, Sizes::CONTROL_H_SM);
    }
}

void NotificationCenterPopup::set_filter(const QString &key) {
    // An unknown key changes nothing, so filter_ keeps a value that has a button.
    if (!filters_.contains(key)) return;
    // Set first, because style_filters() and rebuild() both read it.
    filter_ = key;
    style_filters();
    rebuild();
}

void NotificationCenterPopup::rebuild() {
    // Entries are tested because a row pointer in the list may have become null.
    for (const auto &row : rows_)
        if (row) discard(row);
    rows_.clear();
    // Read once, so the ages of all rows refer to the same moment.
    const QDateTime now = manager_.now();
    for (const Notification &n : manager_.get_notifications(filter_level(filter_), MAX_ROWS)) {
        auto *row = new NotificationItemWidget(n, now, scroll_->widget());
        connect(row, &NotificationItemWidget::activated, this, [this](const Notification &chosen) {
            // Sent before close(), so the receiver runs while the centre is still visible. If it
            // dismisses the notifications, the list may be rebuilt and the pressed row discarded
            // during its own signal, which discard() allows for by deleting later.
            emit notification_activated(chosen);
            close();
        });
        // Inserting before the two fixed items keeps the rows in the order the manager returned
        // them.
        list_layout_->insertWidget(list_layout_->count() - 2, row);
        rows_ << row;
    }
    empty_->setVisible(rows_.isEmpty());
    fit_height();
}

QList<NotificationItemWidget *> NotificationCenterPopup::rows() const {
    QList<NotificationItemWidget *> out;
    for (const auto &row : rows_)
        if (row) out << row.data();
    return out;
}

bool NotificationCenterPopup::shows_empty_text() const { return !empty_->isHidden(); }

void NotificationCenterPopup::fit_height() {
    scroll_->widget()->adjustSize();
    int chrome = 0;
    // Adds up all items but the last, here the header and the filter bar. The scroll area
    // therefore has to stay the last item of the outer layout.
    for (int i = 0; i < layout()->count() - 1; ++i) chrome += layout()->itemAt(i)->sizeHint().height();
    resize(width(), std::clamp(chrome + list_layout_->sizeHint().height() + 2, 350, 600));
}

// ---- TaskStatusWidget -----------------------------------------------------------

TaskStatusWidget::TaskStatusWidget(QWidget *parent, TaskManager *manager)
    : QWidget(parent), manager_(manager ? *manager : get_task_manager()) {
    // A null manager argument selects get_task_manager(). Either way a reference is kept, so the
    // manager has to outlive this widget.
    setObjectName(QStringLiteral("taskStatusWidget"));
    setFixedHeight(40);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(4);

    auto *area = new PressableFrame(this);
    area->on_press = [this] { toggle_task_list(); };
    area_ = area;
    area->setObjectName(QStringLiteral("taskStatusArea"));
    area->setCursor(Qt::PointingHandCursor);
    area->setStyleSheet(QStringLiteral("QFrame#taskStatusArea { background: transparent; border-radius: %1px; }"
                                       " QFrame#taskStatusArea:hover { background-color: rgba(255, 255, 255, 13); }")
                            .arg(Radii::MEDIUM));
    auto *area_layout = new QHBoxLayout(area);
    area_layout->setContentsMargins(8, 0, 8, 0);
    area_layout->setSpacing(Spacing::MEDIUM);
    spinner_ = new ArcSpinner(14, css(Colors::ACCENT_PRIMARY), area);
    // The spinner and the dot stand for busy and idle, and update_status() shows one of the two.
    spinner_->hide();
    dot_ = new QLabel(area);
    dot_->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    set_dot_colour(css(Colors::SUCCESS));
    status_ = new QLabel(area);
    status_->setMaximumWidth(STATUS_MAX_WIDTH);
    status_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    badge_ = new QLabel(area);
    badge_->setFixedSize(18, 18);
    badge_->setAlignment(Qt::AlignCenter);
    // A radius of 9 is half the 18 px side, which makes the badge a circle.
    badge_->setStyleSheet(QStringLiteral("background-color: %1; color: %2; font-size: %3px; font-weight: 700;"
                                         " border-radius: 9px;")
                              .arg(css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST))
                              .arg(Fonts::SIZE_TINY));
    badge_->hide();
    area_layout->addWidget(spinner_);
    area_layout->addWidget(dot_);
    area_layout->addWidget(status_);
    area_layout->addWidget(badge_);
    row->addWidget(area);

    auto *separator = new QFrame(this);
    separator->setFixedSize(1, 22);
    separator->setStyleSheet(QStringLiteral("background-color: %1; border: none;").arg(css(Colors::BORDER)));
    row->addWidget(separator);

    auto *bell = new ModifierButton(this);
    bell_ = bell;
    bell->setObjectName(QStringLiteral("notificationBell"));
    // Equal to the logical size of the pixmap made in redraw_bell(), so the icon is not scaled.
    bell->setIconSize(QSize(BELL_SIDE, BELL_SIDE));
    bell->setCursor(Qt::PointingHandCursor);
    set_style_fixed(bell,
                    QStringLiteral("QPushButton { background: transparent; border: none; border-radius: %1px;"
                                   " padding: 0px; min-width: 0px; min-height: 0px; }"
                                   " QPushButton:hover { background-color: rgba(255, 255, 255, 13); }")
                        .arg(Radii::MEDIUM),
                    QSize(36, 36));
    // Uses the local pointer because modifiers() belongs to ModifierButton. The value is already
    // up to date, as the button stores it before clicked is emitted.
    connect(bell, &QPushButton::clicked, this, [this, bell] { on_bell(bell->modifiers()); });
    row->addWidget(bell);

    show_text(QStringLiteral("Ready"));
    toasts_ = new ToastStack(manager_, this, this);

    connect(&manager_, &TaskManager::task_added, this, &TaskStatusWidget::update_status);
    connect(&manager_, &TaskManager::task_updated, this, &TaskStatusWidget::update_status);
    connect(&manager_, &TaskManager::task_removed, this, &TaskStatusWidget::update_status);
    connect(&manager_, &TaskManager::task_retrying, this, &TaskStatusWidget::update_status);
    connect(&manager_, &TaskManager::active_tasks_changed, this, &TaskStatusWidget::on_active_count);
    connect(&manager_, &TaskManager::notification_posted, this, &TaskStatusWidget::redraw_bell);
    connect(&manager_, &TaskManager::notification_history_changed, this, &TaskStatusWidget::redraw_bell);
    connect(&manager_, &TaskManager::dnd_changed, this, &TaskStatusWidget::redraw_bell);
    // Signals report changes alone, so tasks and notifications that exist already have to be
    // fetched once here.
    on_active_count(manager_.get_active_task_count());
    redraw_bell();
}


void TaskStatusWidget::show_text(const QString &text) {
    status_full_ = text;
    // Applies the style sheet font first. Otherwise the text could be measured with the default
    // font and be cut at the wrong place.
    status_->ensurePolished();
    status_->setText(QFontMetrics(status_->font()).elidedText(text, Qt::ElideRight, STATUS_MAX_WIDTH));
    // The tooltip holds the full text, so what the ellipsis hides can still be read.
    status_->setToolTip(text);
}

void TaskStatusWidget::set_dot_colour(const QString &colour) {
    dot_colour_ = colour;
    dot_->setPixmap(icons::pixmap(QStringLiteral("dot"), colour, 10));
}

// Takes no data from the signals but asks the manager again, which is why signals with different
// arguments can share it. When idle, the dot keeps the colour it was last given.
void TaskStatusWidget::update_status() {
    if (const std::optional<QString> summary = manager_.get_current_task_summary()) {
        show_text(*summary);
        dot_->hide();
        spinner_->show();
        spinner_->start();
    } else {
        show_text(QStringLiteral("Ready"));
        dot_->show();
        spinner_->stop();
        spinner_->hide();
    }
}

// Sets the badge and then the text, so one call brings the whole strip in line with the manager.
void TaskStatusWidget::on_active_count(int count) {
    if (count > 0) {
        badge_->setText(QString::number(count));
        badge_->show();
    } else {
        badge_->hide();
    }
    update_status();
}

// Ignored while tasks are active, because the text then belongs to the task summary. A message set
// here lasts until the next update_status() replaces it.
void TaskStatusWidget::set_status(const QString &text, const QString &status_type) {
    if (manager_.has_active_tasks()) return;
    set_dot_colour(status_type_colour(status_type));
    dot_->show();
    show_text(text);
    spinner_->stop();
    spinner_->hide();
}

// Composes the glyph and the unread badge into one pixmap, since a button has a single icon. It
// starts from the manager's current state each time, so any signal may trigger it.
void TaskStatusWidget::redraw_bell() {
    const int unread = manager_.get_unread_count();
    const bool dnd = manager_.dnd_active();
    qreal ratio = devicePixelRatioF();
    // A ratio of zero or less would give an empty pixmap that cannot be painted on.
    if (ratio <= 0) ratio = 1.0;
    // Allocated in device pixels: a ratio of 2 gives 64 x 64. Setting the ratio on the pixmap then
    // lets the code below draw in 32 x 32 logical units.
    QPixmap pm(QSize(BELL_SIDE, BELL_SIDE) * ratio);
    pm.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, so it must be filled before painting.
    pm.fill(Qt::transparent);
    bell_glyph_ = dnd ? QStringLiteral("bell-off") : QStringLiteral("bell");
    {
        // The inner block ends the painter before the pixmap is passed to QIcon; a pixmap should
        // not be copied while it is being painted on.
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawPixmap(QRect(3, 3, 26, 26), icons::pixmap(bell_glyph_, css(dnd ? Colors::WARNING : Colors::TEXT_SECONDARY), 26));
        bell_badge_.clear();
        if (unread > 0) {
            // Two characters at most fit the 14 px circle: 9 shows "9" and 10 shows "9+". The
            // tooltip below gives the exact number.
            bell_badge_ = unread > 9 ? QStringLiteral("9+") : QString::number(unread);
            const QRect circle(18, 0, 14, 14);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(css(Colors::ERROR)));
            p.drawEllipse(circle);
            QFont f = font();
            f.setPixelSize(10);
            f.setBold(true);
            p.setFont(f);
            p.setPen(Qt::white);
            p.drawText(circle, Qt::AlignCenter, bell_badge_);
        }
    }
    bell_->setIcon(QIcon(pm));
    QString tip = unread > 0 ? QStringLiteral("Notifications (%1 unread)").arg(unread) : QStringLiteral("Notifications");
    if (dnd) tip += QStringLiteral(" - muted");
    tip += QStringLiteral("\nClick to open · Ctrl+click to mute");
    bell_->setToolTip(tip);
}

void TaskStatusWidget::on_bell(Qt::KeyboardModifiers modifiers) {
    // Tests a single bit, so Ctrl together with other keys counts too. The function is reached
    // from a click on the bell and, while the centre is open, from its anchor_pressed signal.
    if (modifiers & Qt::ControlModifier) {
        manager_.toggle_dnd();
        return;
    }
    toggle_notification_center();
}

// Aligns the popup's right edge to the window. With a 1200 px wide window at (100, 50) the corner
// is (1290, 102), and a popup of 440 px starts at x = 850. Global coordinates are needed because a
// popup is a window of its own.
void TaskStatusWidget::place_popup(QWidget *popup) {
    QWidget *win = window();
    const QPoint top_right = win->mapToGlobal(QPoint(win->width() - POPUP_RIGHT_GAP, POPUP_TOP));
    popup->move(top_right.x() - popup->width(), top_right.y());
}

void TaskStatusWidget::toggle_task_list() {
    // Also reached through anchor_pressed while the list is open, since the press then goes to the
    // popup and not to the area.
    if (task_list_ && task_list_->isVisible()) {
        task_list_->hide();
        return;
    }
    if (!task_list_) {
        task_list_ = new TaskListPopup(manager_, window());
        task_list_->set_anchor(area_);
        connect(task_list_, &IndicatorPopup::anchor_pressed, this, [this](Qt::KeyboardModifiers) { toggle_task_list(); });
    }
    // Sets the size as well as the rows, so it comes before placing, and both come before showing
    // to avoid a visible jump.
    task_list_->rebuild();
    place_popup(task_list_);
    task_list_->show();
}

void TaskStatusWidget::toggle_notification_center() {
    if (center_ && center_->isVisible()) {
        // Hidden before the dismissal, so the history signal finds the centre invisible and skips
        // a useless rebuild. Leaving through the bell dismisses everything, while a press
        // elsewhere just closes the popup.
        center_->hide();
        manager_.dismiss_all_notifications();
        return;
    }
    if (!center_) {
        center_ = new NotificationCenterPopup(manager_, window());
        center_->set_anchor(bell_);
        // Goes through on_bell() and not straight to the toggle, so that Ctrl keeps its muting
        // function while the centre is open.
        connect(center_, &IndicatorPopup::anchor_pressed, this, &TaskStatusWidget::on_bell);
        connect(center_, &NotificationCenterPopup::notification_activated, this,
                &TaskStatusWidget::on_notification_chosen);
    }
    center_->rebuild();
    place_popup(center_);
    center_->show();
}

void TaskStatusWidget::on_notification_chosen(const Notification &notification) {
    // Comes before the signal, so listeners run after the dismissal. Choosing one notification
    // dismisses all of them.
    manager_.dismiss_all_notifications();
    emit notification_activated(notification);
}

} // namespace qv
