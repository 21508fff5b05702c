/*
 * Drives the header's task indicator, its bell and its two popups against a real TaskManager whose
 * clock and timers are fakes. Tests change tasks or notifications through the manager, then read
 * the result back from the widgets; clicks go the other way and are checked in the manager. Moving
 * the fake clock alone changes elapsed times and ages, while moving the fake timers lets scheduled
 * work run, such as removing a finished task or retrying a failed one. Two things still depend on
 * real time and a real window: the spinner's turning and the exposure of the windows. The last
 * test also renders both popups to images and counts pixels in them.
 */
#include "gui/widgets/task_status.h"
#include "support/build_paths.h"

#include "core/util/clock.h"
#include "fakes/fake_timer_scheduler.h"
#include "gui/theme/stylesheet.h"
#include "gui/widgets/notification_toast.h"
#include "support/pixels.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Fixture with one manager and one indicator in the top right of a 1000 by 700 window. The window
// has to be real and shown, because popup positions and system_click depend on its place on the
// screen.
class TaskStatusTest : public ::testing::Test {
protected:
    // The order matters: the scheduler is built on the clock, the manager on both, and the
    // indicator takes a raw pointer to the manager.
    void SetUp() override {
        clock = std::make_shared<FakeClock>();
        timers = std::make_shared<test::FakeTimerScheduler>(clock);
        tm = std::make_unique<TaskManager>(clock, timers);
        window.resize(1000, 700);
        auto *layout = new QHBoxLayout(&window);
        layout->setContentsMargins(12, 0, 12, 0);
        // The stretch takes the spare width, which pushes the indicator to the right edge, under
        // which the notification centre is expected to open.
        layout->addStretch(1);
        indicator = new TaskStatusWidget(&window, tm.get());
        layout->addWidget(indicator, 0, Qt::AlignTop);
        window.show();
        // Clicks sent through the window's handle need a window that is really on screen, so setup
        // stops here if it is not exposed in time.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override {
        // Popups and toasts belong to the window; drop them before the manager.
        delete indicator;
    }

    // Creates a task and starts it at the current fake time, so a later clock advance counts as
    // its running time. Returns the id, because a task can leave the manager while a test still
    // refers to it.
    QString running_task(const QString &title, TaskPriority priority = TaskPriority::Normal) {
        TaskOptions options;
        options.priority = priority;
        const QString id = tm->create_task(TaskType::General, title, options)->id;
        tm->start_task(id);
        return id;
    }
    // Adds notifications titled "Note 0", "Note 1" and so on, to raise the unread count by a known
    // amount.
    void post(int count, NotificationLevel level = NotificationLevel::Info) {
        for (int i = 0; i < count; ++i) tm->notify(QStringLiteral("Note %1").arg(i), {}, level);
    }
    // A click as the window system delivers it, so open popups see it first.
    void system_click(QWidget *target, Qt::KeyboardModifiers mods = {}) {
        // The target's centre is translated to window coordinates because the event is sent to the
        // native window. QTest::mouseClick on a widget would deliver straight to that widget and
        // bypass an open popup.
        const QPoint at = target->mapTo(&window, target->rect().center());
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, mods, at);
    }

    // Members are destroyed in reverse order, so the window goes before the manager, and the
    // manager before the fixture gives up its timers and clock.
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<test::FakeTimerScheduler> timers;
    std::unique_ptr<TaskManager> tm;
    QWidget window;
    // Owned by the window through its parent, but deleted by hand in TearDown and replaced in the
    // screenshot test.
    TaskStatusWidget *indicator = nullptr;
};

// A running task takes over the status area: dot hidden, spinner turning, count shown. Messages
// from set_status get through only when no task is running, and they last until the next task
// event.
TEST_F(TaskStatusTest, StatusAreaFollowsTheTasksAndDropsMessagesWhileBusy) {
    EXPECT_EQ(indicator->status_text(), "Ready");
    EXPECT_FALSE(indicator->status_dot()->isHidden());
    EXPECT_TRUE(indicator->spinner()->isHidden());
    EXPECT_TRUE(indicator->count_badge()->isHidden());

    const QString id = running_task("Export Song");
    EXPECT_EQ(indicator->status_text(), "Export Song");
    EXPECT_TRUE(indicator->status_dot()->isHidden());
    EXPECT_FALSE(indicator->spinner()->isHidden());
    EXPECT_TRUE(indicator->spinner()->is_turning());
    // The spinner is animated in real time, which the fake clock cannot move. The wait ends as
    // soon as the angle changes, so the 20 s is just a ceiling for slow machines.
    EXPECT_TRUE(QTest::qWaitFor([&] { return indicator->spinner()->angle() != 0; }, 20000));
    EXPECT_FALSE(indicator->count_badge()->isHidden());
    EXPECT_EQ(indicator->count_badge()->text(), "1");

    indicator->set_status("Settings saved");
    EXPECT_EQ(indicator->status_text(), "Export Song") << "a message while a task runs is dropped";

    // Ten seconds spent on the first half leave about ten for the second, hence "~10s left" after
    // the step name.
    clock->advance_ms(10000);
    tm->update_progress(id, 0.5, QStringLiteral("Encoding"));
    EXPECT_EQ(indicator->status_text(), "Encoding  ~10s left");

    tm->complete_task(id);
    EXPECT_EQ(indicator->status_text(), "Ready");
    EXPECT_TRUE(indicator->count_badge()->isHidden());
    EXPECT_FALSE(indicator->spinner()->is_turning());

    indicator->set_status("Settings saved", "warning");
    EXPECT_EQ(indicator->status_text(), "Settings saved");
    EXPECT_EQ(indicator->status_dot_colour(), Colors::WARNING);
    EXPECT_FALSE(indicator->status_dot()->isHidden());
    timers->advance_ms(TaskManager::COMPLETED_REMOVE_MS);  // the task's removal is the next task event
    EXPECT_EQ(indicator->status_text(), "Ready");
    EXPECT_EQ(indicator->status_dot_colour(), Colors::WARNING) << "the dot keeps the colour it last had";

    // An unknown message type falls back to the secondary text colour, which also replaces the
    // warning colour kept from before.
    indicator->set_status("x", "unknown-type");
    EXPECT_EQ(indicator->status_dot_colour(), Colors::TEXT_SECONDARY);

    // 23 characters repeated 8 times make 184, too wide for the label. Only the label's own text
    // is shortened with an ellipsis; status_text and the tooltip keep the full message.
    const QString long_text = QString("Library scan finished: ").repeated(8);
    indicator->set_status(long_text);
    EXPECT_EQ(indicator->status_text(), long_text);
    EXPECT_EQ(indicator->status_label()->toolTip(), long_text);
    EXPECT_TRUE(indicator->status_label()->text().endsWith(QChar(0x2026)));
    // Measured with the label's own font, since character widths differ between machines and a
    // fixed character count would not prove the 240 pixel limit.
    EXPECT_LE(QFontMetrics(indicator->status_label()->font()).horizontalAdvance(indicator->status_label()->text()), 240);
}

TEST_F(TaskStatusTest, BellShowsUnreadCountAndMuteState) {
    EXPECT_EQ(indicator->bell_glyph(), "bell");
    EXPECT_EQ(indicator->bell_badge_text(), "");
    EXPECT_EQ(indicator->bell()->toolTip(), "Notifications\nClick to open · Ctrl+click to mute");

    post(9);
    EXPECT_EQ(indicator->bell_badge_text(), "9");
    // 9 + 2 = 11 unread: the badge stops at "9+" for anything above nine, while the tooltip gives
    // the exact number.
    post(2);
    EXPECT_EQ(indicator->bell_badge_text(), "9+");
    EXPECT_TRUE(indicator->bell()->toolTip().startsWith("Notifications (11 unread)\n"));

    // The badge is really painted: top right of the icon is the error colour.
    const QImage img = indicator->bell()->icon().pixmap(QSize(32, 32)).toImage();
    // The sample point is a fraction of the image size, because a high-density screen can return a
    // larger pixmap: a 32 pixel image is read at (25, 2), a 64 pixel one at (50, 4).
    const QColor corner = img.pixelColor(img.width() * 25 / 32, img.height() * 2 / 32);
    EXPECT_EQ(corner.name(), QColor(Colors::ERROR).name());

    QTest::mouseClick(indicator->bell(), Qt::LeftButton, Qt::ControlModifier);
    EXPECT_TRUE(tm->dnd_active());
    EXPECT_EQ(indicator->bell_glyph(), "bell-off");
    EXPECT_EQ(indicator->bell_badge_text(), "9+") << "muting keeps the unread count";
    EXPECT_TRUE(indicator->bell()->toolTip().startsWith("Notifications (11 unread) - muted\n"));
    EXPECT_EQ(indicator->notification_center(), nullptr) << "Ctrl+click does not open the centre";

    QTest::mouseClick(indicator->bell(), Qt::LeftButton, Qt::ControlModifier);
    EXPECT_FALSE(tm->dnd_active());
    EXPECT_EQ(indicator->bell_glyph(), "bell");
}

// How the centre is closed decides what happens to the unread count: a click elsewhere or Escape
// leaves the three unread, closing it with the bell clears them.
TEST_F(TaskStatusTest, ClosingTheCentreWithTheBellMarksAllReadButClickingOutsideDoesNot) {
    post(3);
    QTest::mouseClick(indicator->bell(), Qt::LeftButton);
    NotificationCenterPopup *center = indicator->notification_center();
    ASSERT_NE(center, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(center));
    EXPECT_EQ(center->rows().size(), 3);
    // The expected corner is 10 pixels in from the window's right edge and 52 down from its top,
    // so (990, 52) in a window 1000 wide, converted to screen coordinates like the popup's
    // geometry.
    const QPoint top_right = window.mapToGlobal(QPoint(window.width() - 10, 52));
    // QRect::topRight() gives the last pixel inside the rectangle, one less than left plus width,
    // so one is added to get the outer edge.
    EXPECT_EQ(center->geometry().topRight() + QPoint(1, 0), top_right);

    system_click(&window);  // elsewhere in the window
    EXPECT_FALSE(center->isVisible());
    EXPECT_EQ(tm->get_unread_count(), 3);

    QTest::mouseClick(indicator->bell(), Qt::LeftButton);
    ASSERT_TRUE(center->isVisible());
    EXPECT_EQ(indicator->notification_center(), center) << "the popup is kept and reused";
    QTest::keyClick(center, Qt::Key_Escape);
    EXPECT_FALSE(center->isVisible());
    EXPECT_EQ(tm->get_unread_count(), 3);

    QTest::mouseClick(indicator->bell(), Qt::LeftButton);
    ASSERT_TRUE(center->isVisible());
    system_click(indicator->bell());  // the press reaches the open popup first
    EXPECT_FALSE(center->isVisible()) << "the bell closes the centre rather than reopening it";
    EXPECT_EQ(tm->get_unread_count(), 0);
    EXPECT_EQ(indicator->bell_badge_text(), "");
}

TEST_F(TaskStatusTest, CentreFiltersRowsAndRoutesChosenNotifications) {
    tm->notify("Saved", "song.json", NotificationLevel::Success);
    tm->notify("Render failed", "Disk full", NotificationLevel::Error);
    // The last argument is the route, which makes this the one notification of the four that can
    // be followed; the arguments before it are left empty.
    tm->notify("Song added", {}, NotificationLevel::Info, {}, std::nullopt, QStringLiteral("library"));
    tm->notify("Old failure", {}, NotificationLevel::Error);

    indicator->toggle_notification_center();
    NotificationCenterPopup *center = indicator->notification_center();
    ASSERT_NE(center, nullptr);
    EXPECT_EQ(center->filter(), "all");
    ASSERT_EQ(center->rows().size(), 4);
    EXPECT_EQ(center->rows().front()->notification().title, "Old failure") << "newest first";

    center->filter_button("error")->click();
    QStringList titles;
    for (auto *row : center->rows()) titles << row->notification().title;
    EXPECT_EQ(titles, QStringList({"Old failure", "Render failed"}));
    center->filter_button("warning")->click();
    EXPECT_TRUE(center->rows().isEmpty());
    EXPECT_TRUE(center->shows_empty_text());
    center->filter_button("error")->click();

    // Closing and reopening through the same toggle must bring back the "error" filter with its
    // two matching rows, not the full list of four.
    indicator->toggle_notification_center();  // close
    indicator->toggle_notification_center();  // reopen
    EXPECT_EQ(center->filter(), "error") << "the filter survives closing and reopening";
    EXPECT_EQ(center->rows().size(), 2);

    center->filter_button("all")->click();
    NotificationItemWidget *plain = nullptr;
    NotificationItemWidget *routed = nullptr;
    // Keeps the one row with a route and the first row without one, so both looks can be compared.
    for (auto *row : center->rows()) {
        if (row->has_route()) routed = row;
        else if (!plain) plain = row;
    }
    ASSERT_NE(routed, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(routed->chevron(), nullptr);
    EXPECT_EQ(routed->chevron()->toolTip(), "Go to library");
    EXPECT_EQ(routed->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(plain->chevron(), nullptr);

    // A row without a route does nothing.
    tm->notify("One more");
    QSignalSpy chosen(indicator, &TaskStatusWidget::notification_activated);
    QTest::mousePress(center->rows().back(), Qt::LeftButton);
    EXPECT_EQ(chosen.count(), 0);
    EXPECT_TRUE(center->isVisible());
    // "One more" was added just before the press and is still unread, so this shows that pressing
    // a plain row does not mark notifications as read.
    EXPECT_GT(tm->get_unread_count(), 0);

    // The row is looked up again because the list has gained a notification since the pointer was
    // first taken.
    for (auto *row : center->rows())
        if (row->has_route()) routed = row;
    QTest::mousePress(routed, Qt::LeftButton);
    ASSERT_EQ(chosen.count(), 1);
    const auto n = chosen.at(0).at(0).value<Notification>();
    EXPECT_EQ(n.route.value_or(QString()), "library");
    EXPECT_EQ(n.title, "Song added");
    EXPECT_FALSE(center->isVisible());
    // Following one notification closes the centre and marks the others read too, including "One
    // more", which was not pressed.
    EXPECT_EQ(tm->get_unread_count(), 0);

    indicator->toggle_notification_center();
    // Clearing empties the manager's own store as well as the rows on display.
    center->clear_button()->click();
    EXPECT_TRUE(tm->get_notifications().empty());
    EXPECT_TRUE(center->shows_empty_text());
}

// Checks both sides of each change of unit. Values round down, so 3599 s is 59 minutes and 86399 s
// is 23 hours. From 86400 s on, the notification's own date is shown, which is why the text is the
// same after 1 day and after 40.
TEST(NotificationAge, Steps) {
    const QDateTime t0 = QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::LocalTime);
    struct Case {
        qint64 seconds;
        const char *text;
    };
    for (const Case &c : {Case{0, "just now"}, Case{59, "just now"}, Case{60, "1m ago"}, Case{3599, "59m ago"},
                          Case{3600, "1h ago"}, Case{86399, "23h ago"}, Case{86400, "Mar 05"},
                          Case{86400 * 40, "Mar 05"}})
        EXPECT_EQ(notification_age_text(t0, t0.addSecs(c.seconds)), c.text) << c.seconds;
}

TEST_F(TaskStatusTest, CentreRowsShowTheirAgeWhenBuilt) {
    tm->notify("Earlier");
    // Five and a half minutes, to show that the age rounds down to "5m ago". The popup is opened
    // after this, so its rows are built at the later time.
    clock->advance_ms(5 * 60 * 1000 + 30000);
    tm->notify("Now");
    indicator->toggle_notification_center();
    // The newest notification comes first, so index 0 is "Now" and index 1 is "Earlier".
    const auto rows = indicator->notification_center()->rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->age_text(), "just now");
    EXPECT_EQ(rows[1]->age_text(), "5m ago");
}

// Rows are sorted by priority and then newest first when the list opens. While it stays open, new
// tasks go to the end, and the sorting is applied again on the next opening.
TEST_F(TaskStatusTest, TaskListOrdersRowsAndTracksChangesWhileOpen) {
    const QString a = running_task("First");
    clock->advance_ms(1000);
    const QString b = running_task("Second");
    clock->advance_ms(1000);
    TaskOptions critical;
    critical.priority = TaskPriority::Critical;
    // Created but not started, so its row shows the hourglass; it still counts as active and,
    // being critical, still comes first.
    const QString urgent = tm->create_task(TaskType::General, "Urgent", critical)->id;

    QTest::mouseClick(indicator->status_area(), Qt::LeftButton);
    TaskListPopup *list = indicator->task_list();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->header_count_text(), "3 active");
    EXPECT_EQ(list->row_ids(), QStringList({urgent, b, a}));
    EXPECT_EQ(list->row(urgent)->status_icon_name(), "hourglass");
    EXPECT_EQ(list->row(urgent)->priority_marker()->toolTip(), "Critical priority");
    EXPECT_TRUE(list->row(a)->priority_marker()->isHidden());
    EXPECT_GE(list->height(), 300);
    EXPECT_LE(list->height(), 600);

    clock->advance_ms(1000);
    // High priority would place this second in a fresh sort, so finding it last shows that an open
    // list is not reordered.
    const QString late = running_task("Late", TaskPriority::High);
    EXPECT_EQ(list->row_ids().back(), late) << "a task added while open is appended";
    EXPECT_EQ(list->row(late)->priority_marker()->toolTip(), "High priority");

    tm->update_progress(b, 0.4, QStringLiteral("Encoding"), 2, 5);
    EXPECT_EQ(list->row(b)->step_label()->text(), "Encoding (2/5)");
    EXPECT_EQ(list->row(b)->progress_bar()->value(), 40);

    // The row's button cancels the task in the manager itself, which then no longer knows the id.
    // Three tasks plus "Late" minus this one leaves 3 active.
    list->row(a)->cancel_button()->click();
    EXPECT_EQ(tm->get_task(a), nullptr);
    EXPECT_FALSE(list->row_ids().contains(a));
    EXPECT_EQ(list->header_count_text(), "3 active");

    system_click(indicator->status_area());  // reaches the open popup first, toggles it closed
    EXPECT_FALSE(list->isVisible());
    indicator->toggle_task_list();
    EXPECT_EQ(list->row_ids(), QStringList({urgent, late, b})) << "reopening sorts by priority and age";

    // The list is still open here, so its rows and header have to follow the cancellations down to
    // the empty state.
    for (const QString &id : {urgent, late, b}) tm->cancel_task(id);
    EXPECT_TRUE(list->shows_empty_text());
    EXPECT_EQ(list->header_count_text(), "No active tasks");
}

// Rows are built directly from a task and a time, without the popup. They are not shown, so the
// checks use isHidden(), which reports an explicit hide; isVisible() would be false for every
// part.
TEST_F(TaskStatusTest, TaskRowLookFollowsTheStatus) {
    struct Estimate {
        double progress;
        const char *text;
    };
    // Remaining time is elapsed time scaled by the work left: 30 s at 0.5 leaves 30 s, and 30 s at
    // 0.1 leaves 30 * 0.9 / 0.1 = 270 s, shown as 4.5 minutes.
    for (const Estimate &e : {Estimate{0.5, "~30s"}, Estimate{0.1, "~4.5m"}}) {
        const QString id = running_task("Render");
        clock->advance_ms(30000);
        tm->update_progress(id, e.progress);
        TaskItemWidget row(*tm->get_task(id), tm->now());
        EXPECT_EQ(row.time_label()->text(), e.text);
        EXPECT_FALSE(row.time_label()->isHidden());
        EXPECT_FALSE(row.spinner()->isHidden());
        EXPECT_FALSE(row.cancel_button()->isHidden());
        EXPECT_TRUE(row.retry_button()->isHidden());
        EXPECT_EQ(row.bar_colour(), Colors::ACCENT_PRIMARY);
        EXPECT_EQ(row.progress_bar()->value(), int(e.progress * 100));
    }

    // Without an estimate: hidden for 2 s, then the elapsed time.
    TaskOptions fixed;
    fixed.cancellable = false;
    const QString id = tm->create_task(TaskType::General, "Scan", fixed)->id;
    tm->start_task(id);
    TaskItemWidget row(*tm->get_task(id), tm->now());
    EXPECT_TRUE(row.time_label()->isHidden());
    EXPECT_TRUE(row.cancel_button()->isHidden()) << "not cancellable";
    clock->advance_ms(3000);
    // A row does not follow the clock or the manager here; it changes when it is handed the task
    // and the current time again.
    row.update_task(*tm->get_task(id), tm->now());
    EXPECT_EQ(row.time_label()->text(), "3s");

    // 3 s + 39 s gives the 42 s shown as the final duration. The finished task can still be
    // fetched below because its removal waits for a timer.
    clock->advance_ms(39000);
    tm->complete_task(id);
    row.update_task(*tm->get_task(id), tm->now());
    EXPECT_TRUE(row.spinner()->isHidden());
    EXPECT_FALSE(row.spinner()->is_turning());
    EXPECT_EQ(row.status_icon_name(), "check");
    EXPECT_EQ(row.time_label()->text(), "42s");
    EXPECT_TRUE(row.time_label()->styleSheet().contains(Colors::SUCCESS));
    EXPECT_EQ(row.bar_colour(), Colors::SUCCESS);

    // Failing with a retry function: first retrying, then failed with the retry button.
    int retries = 0;
    TaskOptions retry;
    RetryPolicy once;
    // With one retry allowed, the first failure leaves the task waiting to retry and the second is
    // final. Both states are needed below.
    once.max_retries = 1;
    retry.retry_policy = once;
    retry.retry_callback = [&] { ++retries; };
    const QString r = tm->create_task(TaskType::Download, "Download", retry)->id;
    tm->start_task(r);
    tm->fail_task(r, "timeout");
    TaskItemWidget retrying(*tm->get_task(r), tm->now());
    EXPECT_EQ(retrying.time_label()->text(), "Retry 1");
    EXPECT_EQ(retrying.bar_colour(), Colors::WARNING);
    EXPECT_FALSE(retrying.step_label()->isHidden());
    EXPECT_TRUE(retrying.step_label()->styleSheet().contains(Colors::WARNING));
    EXPECT_TRUE(retrying.retry_button()->isHidden());

    // The timers are advanced, not just the clock, so that the scheduled retry really calls the
    // callback; 60 s is enough to cover the delay.
    timers->advance_ms(60000);  // the retry runs
    ASSERT_EQ(retries, 1);
    tm->fail_task(r, "still failing");
    TaskItemWidget failed(*tm->get_task(r), tm->now());
    EXPECT_EQ(failed.status_icon_name(), "x");
    EXPECT_EQ(failed.bar_colour(), Colors::ERROR);
    EXPECT_TRUE(failed.time_label()->isHidden());
    EXPECT_EQ(failed.step_label()->text(), "still failing");
    EXPECT_TRUE(failed.cancel_button()->isHidden());
    ASSERT_FALSE(failed.retry_button()->isHidden());
    // The row was given no manager, so its button can only announce the task's id and leave the
    // retry to whoever listens.
    QSignalSpy retry_spy(&failed, &TaskItemWidget::retry_clicked);
    failed.retry_button()->click();
    ASSERT_EQ(retry_spy.count(), 1);
    EXPECT_EQ(retry_spy.at(0).at(0).toString(), r);
}

TEST_F(TaskStatusTest, IndicatorOwnsTheToastStack) {
    ASSERT_NE(indicator->toast_stack(), nullptr);
    tm->notify("Hello", "world");
    ASSERT_EQ(indicator->toast_stack()->toasts().size(), 1);
    // The toast is a child of the window rather than of the indicator, so the indicator's small
    // area does not clip it.
    EXPECT_EQ(indicator->toast_stack()->toasts().front()->parentWidget(), &window);
}

// Renders the header with each popup under the real theme, saves the images and checks them by
// colour. The theme changes the whole application, so the palette is saved first and put back at
// the end.
TEST_F(TaskStatusTest, HeaderAndNotificationCentreScreenshot) {
    const QPalette saved = QApplication::palette();
    apply_theme(*qApp);
    window.setObjectName("mainWindow");
    window.setAttribute(Qt::WA_StyledBackground, true);
    // The object name in the selector limits this background to the window; a bare QWidget rule
    // would also apply to its children.
    window.setStyleSheet(QStringLiteral("QWidget#mainWindow { background-color: %1; }").arg(Colors::BG_DARKEST));
    window.resize(1000, 560);
    // Built after the theme, as in the program.
    delete indicator;
    indicator = new TaskStatusWidget(&window, tm.get());
    window.layout()->addWidget(indicator);
    window.layout()->setAlignment(indicator, Qt::AlignTop);

    const QString a = running_task("Export Song");
    clock->advance_ms(12000);
    tm->update_progress(a, 0.4, QStringLiteral("Encoding Drums.mp3"), 2, 5);
    tm->notify("Render failed", "ffmpeg exited with code 1 while encoding Bass.mp3", NotificationLevel::Error);
    // Four minutes pass between the error and the next two notifications, so the centre shows rows
    // of different ages.
    clock->advance_ms(240000);
    tm->notify("Song added to library", "Midnight Drive", NotificationLevel::Success, {}, std::nullopt,
               QStringLiteral("library"));
    tm->notify("OpenRouter key missing", "Add a key in Settings to use your own account.",
               NotificationLevel::Warning);
    // Toasts are children of the window and would otherwise appear in its grab, drawn over or
    // beside the popup.
    for (auto *t : indicator->toast_stack()->toasts()) t->hide();  // the centre is the subject here

    const QString dir = qv::test::binary_path("/gallery");
    QDir().mkpath(dir);
    // A popup is a window of its own, so grabbing the main window leaves it out. It is grabbed
    // separately and painted at its screen position converted to window coordinates.
    const auto composite = [&](QWidget *popup) {
        QApplication::processEvents();  // let the layouts settle
        QImage img = window.grab().toImage();
        QPainter p(&img);
        p.drawPixmap(window.mapFromGlobal(popup->pos()), popup->grab());
        return img;
    };
    // A popup is drawn inside its own box: below the header, nothing else shows.
    const QColor bg(Colors::BG_DARKEST);
    const auto popup_box = [&](QWidget *popup) {
        return QRect(window.mapFromGlobal(popup->pos()), popup->size());
    };
    // Counts pixels that differ from the background to the left of the popup and beneath it,
    // starting at its top edge so the header is left out. One pixel next to the box is skipped on
    // both sides, leaving room for a blended edge.
    const auto below_header_outside = [&](const QImage &img, const QRect &box) {
        return test::count_drawn(img, QRect(0, box.top(), box.left() - 1, img.height()), bg, 6) +
               test::count_drawn(img, QRect(0, box.bottom() + 2, img.width(), img.height()), bg, 6);
    };
    indicator->toggle_notification_center();
    const QImage center_img = composite(indicator->notification_center());
    const bool center_ok = center_img.save(dir + "/notification_center.png");
    {
        auto *centre = indicator->notification_center();
        const QRect box = popup_box(centre);
        EXPECT_EQ(below_header_outside(center_img, box), 0);
        // The chosen filter is outlined in teal; each row's level colour shows.
        QPushButton *all = centre->filter_button("all");
        // The button's place inside the popup is added to the popup's place in the window, because
        // the image uses window coordinates.
        const QRect all_box(box.topLeft() + all->mapTo(centre, QPoint(0, 0)), all->size());
        EXPECT_GT(test::count_near(center_img, all_box, QColor(Colors::ACCENT_PRIMARY), 40), 20);
        // One notification of each of these levels was posted above, so each colour has a row to
        // appear in.
        for (const char *level : {Colors::WARNING, Colors::SUCCESS, Colors::ERROR})
            EXPECT_GT(test::count_near(center_img, box, QColor(level), 40), 40) << level;
    }
    // Closes the centre before the task list is opened, so the second image shows one popup.
    indicator->toggle_notification_center();
    const QString b = running_task("Separate stems", TaskPriority::High);
    tm->update_progress(b, 0.1, QStringLiteral("Loading model"));
    indicator->toggle_task_list();
    const QImage list_img = composite(indicator->task_list());
    const bool list_ok = list_img.save(dir + "/task_list.png");
    {
        auto *list = indicator->task_list();
        const QRect box = popup_box(list);
        EXPECT_EQ(below_header_outside(list_img, box), 0);
        // Each running task's progress shows as a teal bar in its row.
        for (const QString &id : {a, b}) {
            TaskItemWidget *item = list->row(id);
            ASSERT_TRUE(item);
            const QRect row_box(box.topLeft() + item->mapTo(list, QPoint(0, 0)), item->size());
            EXPECT_GT(test::count_near(list_img, row_box, QColor(Colors::ACCENT_PRIMARY), 30), 20);
        }
    }
    // Under the global stylesheet the fixed-size controls keep their sizes.
    auto *center = indicator->notification_center();
    for (const char *key : {"all", "error"}) EXPECT_EQ(center->filter_button(key)->height(), Sizes::CONTROL_H_SM) << key;
    EXPECT_EQ(indicator->bell()->size(), QSize(36, 36));
    TaskItemWidget *row = indicator->task_list()->row(b);
    EXPECT_EQ(row->cancel_button()->size(), QSize(20, 20));
    // The application object is shared by the tests in this program, so the stylesheet and palette
    // are put back before the results of saving the images are checked.
    qApp->setStyleSheet(QString());
    QApplication::setPalette(saved);
    EXPECT_TRUE(center_ok);
    EXPECT_TRUE(list_ok);
}

} // namespace
} // namespace qv
