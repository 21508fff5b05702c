/*
 * Drives the toast helpers, the message boxes and the toast stack against a task manager installed
 * anew for every test. The toast calls post notifications to that manager, and a ToastStack built
 * on it turns new notifications and finished tasks into cards over the window. The boxes hand
 * themselves to a replaceable runner, which plays the user by pressing keys or reading the box, so
 * no modal loop blocks a test. Task durations come from a fake clock, while animations and queued
 * posts need the real event loop.
 */
#include "gui/widgets/notification_toast.h"
#include "support/build_paths.h"
#include "gui/widgets/notify.h"

#include "core/util/clock.h"
#include "fakes/fake_timer_scheduler.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "support/pixels.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace qv {
namespace {

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<FakeClock>();
        timers = std::make_shared<test::FakeTimerScheduler>(clock);
        set_task_manager(std::make_unique<TaskManager>(clock, timers));
        window.resize(800, 600);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override {
        // Runners capture locals of the test by reference, so none may stay installed once the
        // test body has ended.
        set_modal_runner(nullptr);
        set_task_manager(nullptr);
    }
    // Runs one task from creation to its end. The clock advances between start and finish, so
    // run_ms becomes the run time shown, such as 42000 for "42s". The error is used only when fail
    // is set, the warnings only when it is not.
    QString finish_task(const QString &title, int64_t run_ms, bool fail = false, const QString &error = {},
                        const QStringList &warnings = {}) {
        TaskManager &tm = get_task_manager();
        const QString id = tm.create_task(TaskType::General, title)->id;
        tm.start_task(id);
        clock->advance_ms(run_ms);
        if (fail) {
            tm.fail_task(id, error);
        } else {
            tm.complete_task(id, std::nullopt, warnings);
        }
        return id;
    }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<test::FakeTimerScheduler> timers;
    QWidget window;
};

TEST_F(NotifyTest, ToastsFromWorkersLandOnTheGuiThread) {
    TaskManager &tm = get_task_manager();
    QThread *posted_on = nullptr;
    // A lambda connected without a context object runs in the thread that emits the signal, which
    // is how posted_on learns where the posting happened.
    QObject::connect(&tm, &TaskManager::notification_posted, [&] { posted_on = QThread::currentThread(); });
    std::thread worker([] { toast_success("Export done", "from a worker"); });
    // Joining first means the worker's call has returned before the list is read, so an empty list
    // shows a queued post and not a late thread.
    worker.join();
    // Nothing changed on the worker; the GUI thread posts it when it gets to it.
    EXPECT_TRUE(tm.get_notifications().empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(tm.get_notifications().size(), 1u);
    EXPECT_EQ(tm.get_notifications()[0].title, "Export done");
    EXPECT_EQ(posted_on, QCoreApplication::instance()->thread());
}

TEST_F(NotifyTest, ToastCallsPostNotificationsEvenUnderDoNotDisturb) {
    toast_warning("Key missing");
    auto list = get_task_manager().get_notifications();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].level, NotificationLevel::Warning);
    EXPECT_EQ(list[0].title, "Key missing");
    EXPECT_TRUE(list[0].message.isEmpty());
    EXPECT_EQ(list[0].icon, "alert-triangle");
    EXPECT_FALSE(list[0].task_id.has_value());
    EXPECT_FALSE(list[0].route.has_value());

    struct Case {
        void (*call)(const QString &, const QString &);
        NotificationLevel level;
        const char *icon;
    };
    for (const Case &c : {Case{toast_info, NotificationLevel::Info, "info"},
                          Case{toast_success, NotificationLevel::Success, "check-circle"},
                          Case{toast_error, NotificationLevel::Error, "x-circle"}}) {
        c.call("Title", "Message");
        // The list keeps the newest first, so front is the notification just posted.
        const Notification n = get_task_manager().get_notifications().front();
        EXPECT_EQ(n.level, c.level);
        EXPECT_EQ(n.icon, c.icon);
        EXPECT_EQ(n.message, "Message");
    }
    const int unread = get_task_manager().get_unread_count();
    // Four notifications exist before the stack does. The empty check at the end therefore also
    // shows that a new stack does not replay older ones, besides keeping quiet under do not
    // disturb.
    ToastStack stack(get_task_manager(), &window);
    get_task_manager().set_dnd(true);
    toast_info("Quiet");
    EXPECT_EQ(get_task_manager().get_unread_count(), unread + 1);
    EXPECT_TRUE(stack.toasts().isEmpty());
}

TEST_F(NotifyTest, ConfirmIsNoByDefaultAndYesOnlyWhenPressed) {
    struct Case {
        bool destructive;
        bool yes_default;
        bool expected;
        QMessageBox::Icon icon;
    };
    // The fields are destructive, yes_default, the expected answer and the icon. Being destructive
    // changes the icon to a warning, while yes_default decides which button Return presses, so
    // only the third case answers true.
    for (const Case &c : {Case{false, false, false, QMessageBox::Question}, Case{true, false, false, QMessageBox::Warning},
                          Case{false, true, true, QMessageBox::Question}}) {
        QMessageBox::Icon seen = QMessageBox::NoIcon;
        // The runner takes the place of the modal loop: confirm reads the answer after the runner
        // returns, so the key press has to happen inside it.
        set_modal_runner([&](QMessageBox &box) {
            seen = box.icon();
            box.show();
            QTest::keyClick(&box, Qt::Key_Return); // the user presses Return at once
        });
        EXPECT_EQ(confirm(&window, "Delete?", "Delete the song?", c.destructive, c.yes_default), c.expected);
        EXPECT_EQ(seen, c.icon);
    }
    set_modal_runner([](QMessageBox &box) {
        box.show();
        QTest::keyClick(&box, Qt::Key_Escape);
    });
    EXPECT_FALSE(confirm(&window, "Delete?", "Delete?", true, true)) << "closing counts as No";
    set_modal_runner([](QMessageBox &box) { box.button(QMessageBox::Yes)->click(); });
    EXPECT_TRUE(confirm(nullptr, "Go?", "Go on?"));

    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    set_modal_runner([&](QMessageBox &box) {
        buttons = box.standardButtons();
        icon = box.icon();
        text = box.text();
    });
    error_dialog(&window, "Export failed", "The disk is full.");
    EXPECT_EQ(buttons, QMessageBox::Ok);
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(text, "The disk is full.");
}

// Box texts often carry song titles and file names: markup in them is shown, never interpreted.
TEST_F(NotifyTest, BoxesShowMarkupAsPlainText) {
    // Under Qt::AutoText a string like this would be recognised as rich text, giving bold letters
    // and an image instead of the characters.
    const QString text = QStringLiteral("<b>Live</b> <img src=x>");
    Qt::TextFormat format = Qt::AutoText;
    QString shown;
    set_modal_runner([&](QMessageBox &box) {
        format = box.textFormat();
        shown = box.text();
    });
    const std::function<void()> boxes[] = {
        [&] { (void)confirm(&window, "Title", text); }, [&] { error_dialog(&window, "Title", text); },
        [&] { info_box(&window, "Title", text); }, [&] { warning_box(&window, "Title", text); }};
    for (const auto &show : boxes) {
        // Set back before each box, or a box that never reached the runner would pass on the
        // format left by the one before.
        format = Qt::AutoText;
        show();
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(shown, text);
    }
}

// A small question shows its whole title as the window system draws it:
// the title, " — Quivolt", bold, beside the title bar's buttons.
TEST_F(NotifyTest, ATextQuestionIsWideEnoughForItsTitle) {
    for (const char *title : {"New Playlist", "Rename Song", "Quivolt"}) {
        SCOPED_TRACE(title);
        int width = 0, needed = 0;
        set_dialog_runner([&](QDialog &d) {
            d.show();
            QFont bold = d.font();
            bold.setBold(true);
            const QString shown = d.windowTitle().endsWith("Quivolt") ? d.windowTitle()
                                                                      : d.windowTitle() + " \u2014 Quivolt";
            needed = QFontMetrics(bold).horizontalAdvance(shown) + 3 * 32;
            width = d.width();
            d.hide();
            return int(QDialog::Rejected);
        });
        EXPECT_FALSE(ask_text(&window, title, "Playlist name:"));
        // The runner refers to width and needed, which end with this pass, and TearDown resets
        // only the modal runner.
        set_dialog_runner(nullptr);
        EXPECT_GE(width, needed);
    }
}

TEST_F(NotifyTest, FinishedTasksToastOnceWithTheirOutcome) {
    ToastStack stack(get_task_manager(), &window);
    finish_task("Export Song", 42000);
    ASSERT_EQ(stack.toasts().size(), 1) << "the task's own notification is not toasted again";
    NotificationToast *t = stack.toasts().front();
    EXPECT_EQ(t->title_text(), "Export Song");
    EXPECT_EQ(t->status_text(), "Completed in 42s");
    EXPECT_EQ(t->accent(), Colors::SUCCESS);
    EXPECT_EQ(t->icon_name(), "check");
    EXPECT_EQ(t->width(), TOAST_WIDTH);

    finish_task("Quick", 300);
    EXPECT_EQ(stack.toasts().back()->status_text(), "Completed in 0s");
    finish_task("Render", 1000, true, "Disk full");
    EXPECT_EQ(stack.toasts().back()->status_text(), "Disk full");
    EXPECT_EQ(stack.toasts().back()->accent(), Colors::ERROR);
    EXPECT_EQ(stack.toasts().back()->icon_name(), "x");
    // A failed task shows its error in place of a duration, and an empty error falls back to a
    // plain word.
    finish_task("Render 2", 1000, true, "");
    EXPECT_EQ(stack.toasts().back()->status_text(), "Failed");
    finish_task("Package", 2000, false, {}, {"Left out, never rendered: Echo"});
    EXPECT_EQ(stack.toasts().back()->status_text(), "Completed with warnings in 2s\nLeft out, never rendered: Echo");
    EXPECT_EQ(stack.toasts().back()->accent(), Colors::WARNING);
    EXPECT_EQ(stack.toasts().back()->icon_name(), "alert-triangle");

    get_task_manager().set_dnd(true);
    const int unread = get_task_manager().get_unread_count();
    finish_task("Silent", 1000);
    // The newest toast is still the one before, although the unread count rises: do not disturb
    // holds back the card, not the notification.
    EXPECT_EQ(stack.toasts().back()->title_text(), "Package");
    EXPECT_EQ(get_task_manager().get_unread_count(), unread + 1);
}

TEST_F(NotifyTest, AFourthToastRetiresTheOldestAndTheStackReflows) {
    ToastStack stack(get_task_manager(), &window);
    // Toasts are deleted once they have left, and a QPointer turns null then instead of dangling.
    QList<QPointer<NotificationToast>> made;
    for (const char *title : {"One", "Two", "Three"}) {
        toast_info(title, "message");
        made << stack.toasts().back();
    }
    ASSERT_EQ(stack.toasts().size(), 3);
    // Toasts sit 12 pixels from the right edge of the 800 wide window, start 60 down and keep a
    // gap of 8.
    const int x = 800 - TOAST_WIDTH - 12;
    EXPECT_EQ(made[0]->pos(), QPoint(x, 60));
    EXPECT_EQ(made[1]->pos(), QPoint(x, 60 + made[0]->height() + 8));

    toast_warning("Four");
    ASSERT_EQ(stack.toasts().size(), 3);
    // A retired toast drops out of the list at once but lives on while it leaves, so made[0] can
    // still be asked here and Two already holds the top place.
    EXPECT_TRUE(made[0]->is_leaving());
    EXPECT_EQ(stack.toasts().front(), made[1].data());
    EXPECT_EQ(made[1]->pos(), QPoint(x, 60));
    NotificationToast *four = stack.toasts().back();
    EXPECT_EQ(four->icon_name(), "alert-triangle");
    EXPECT_EQ(four->accent(), Colors::WARNING);
    QSignalSpy gone(made[0].data(), &QObject::destroyed);
    ASSERT_TRUE(gone.wait(20000));
    EXPECT_EQ(stack.toasts().size(), 3);

    // Closing the middle toast lets the one below move up; a resize moves nothing.
    const QPoint before_resize = four->pos();
    window.resize(1000, 600);
    EXPECT_EQ(four->pos(), before_resize);
    QSignalSpy dismissed(made[2].data(), &NotificationToast::dismissed);
    made[2]->close_button()->click();
    ASSERT_TRUE(dismissed.wait(20000));
    ASSERT_EQ(stack.toasts().size(), 2);
    // The dismissal lays the stack out again, and only now does the new window width of 1000
    // count; the toast also moves from third place to second.
    EXPECT_EQ(four->pos(), QPoint(1000 - TOAST_WIDTH - 12, 60 + made[1]->height() + 8));
}

// Every line of a wrapped title and message fits inside the card.
TEST_F(NotifyTest, AToastIsTallEnoughForItsWrappedText) {
    const QPalette saved = QApplication::palette();
    // The theme changes the style sheet and palette of the whole application, so both are put back
    // at the end for the tests that follow.
    apply_theme(*qApp);
    ToastStack stack(get_task_manager(), &window);
    struct Case { const char *title; const char *message; };
    const Case cases[] = {
        {"Saved", "Short"},
        {"No click track", "Generate one with \"Add Click\" below - it sounds identical to a Karaoke "
                           "Version click, accents included."},
        {"A title long enough that it has to wrap onto a second line of the card",
         "A message that goes on and on so that it wraps over several lines of the narrow card, "
         "and then some more words, and a few more after that, to make four or five lines."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        toast_info(c.title, c.message);
        NotificationToast *t = stack.toasts().back();
        // Layouts are normally worked out on a later event; activating it now gives the labels
        // their real heights.
        t->layout()->activate();
        int checked = 0;
        for (QLabel *label : t->findChildren<QLabel *>()) {
            if (label->text() != QString::fromUtf8(c.title) && label->text() != QString::fromUtf8(c.message))
                continue;
            ++checked;
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
            EXPECT_LE(label->geometry().bottom(), t->contentsRect().bottom()) << label->text().toStdString();
        }
        // Without this count the loop would pass when no label carried the expected texts.
        EXPECT_EQ(checked, 2);
    }
    qApp->setStyleSheet(QString());
    QApplication::setPalette(saved);
}

TEST_F(NotifyTest, ToastStackScreenshot) {
    const QPalette saved = QApplication::palette();
    apply_theme(*qApp);
    // The object name has to match the style sheet selector, which limits the flat background to
    // the window itself. The pixel counts below rely on that single colour to tell cards from
    // window.
    window.setObjectName("mainWindow");
    window.setAttribute(Qt::WA_StyledBackground, true);
    window.setStyleSheet(QStringLiteral("QWidget#mainWindow { background-color: %1; }").arg(Colors::BG_DARK));
    ToastStack stack(get_task_manager(), &window);
    finish_task("Export Song", 42000);
    toast_warning("OpenRouter key missing", "Add a key in Settings to use your own account.");
    finish_task("Render stems", 5000, true, "ffmpeg exited with code 1 while encoding Drums.mp3");
    stack.layout_stack(); // settle the slide-ins for the picture
    const QString dir = qv::test::binary_path("/gallery");
    QDir().mkpath(dir);
    const QImage shot = window.grab().toImage();
    // The result is kept and asserted after the theme is restored, since a failing ASSERT leaves
    // the test at once.
    const bool ok = shot.save(dir + "/toast_stack.png");
    qApp->setStyleSheet(QString());
    QApplication::setPalette(saved);
    ASSERT_TRUE(ok);

    // Each toast shows its level's accent down its left edge; nothing is drawn
    // beside or below the stack.
    const QColor bg(Colors::BG_DARK);
    const auto toasts = stack.toasts();
    ASSERT_EQ(toasts.size(), 3);
    int left = shot.width(), bottom = 0;
    for (NotificationToast *t : toasts) {
        SCOPED_TRACE(t->accent().toStdString());
        const QRect box = t->geometry();
        // The strip is 4 wide and 12 shorter than the card, so the threshold asks for more than a
        // quarter of it: with a height of 72, more than 60 of 240 pixels.
        EXPECT_GT(test::count_near(shot, QRect(box.left(), box.top() + 6, 4, box.height() - 12),
                                   QColor(t->accent()), 40),
                  box.height() - 12);
        EXPECT_GT(test::count_drawn(shot, box.adjusted(8, 8, -8, -8), bg, 6),
                  (box.width() - 16) * (box.height() - 16) / 2)
            << "the card's own background";
        left = std::min(left, box.left());
        bottom = std::max(bottom, box.bottom());
    }
    // One column beside the stack and one row below it are left out as slack.
    EXPECT_EQ(test::count_drawn(shot, QRect(0, 0, left - 1, shot.height()), bg, 6), 0);
    EXPECT_EQ(test::count_drawn(shot, QRect(0, bottom + 2, shot.width(), shot.height()), bg, 6), 0);
}

} // namespace
} // namespace qv
