#pragma once
// Set-up shared by the window tests: a temp home, a fresh task manager on a
// fake clock (toasts become readable notifications), message boxes answered
// through the modal-runner seam and child dialogs driven through the
// dialog-runner seam, the application theme, and PNG grabs.
#include "core/app/task_manager.h"
#include "support/build_paths.h"
#include "core/model/print_qt.h"
#include "core/util/clock.h"
#include "fakes/fake_timer_scheduler.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "support/pixels.h"
#include "support/temp_env.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QTest>

#include <deque>
#include <functional>

namespace qv::test {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class GuiTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        saved_palette_ = QApplication::palette();
        saved_font_ = QApplication::font();
        apply_theme(*qApp);
        clock = std::make_shared<FakeClock>();
        timers = std::make_shared<FakeTimerScheduler>(clock);
        set_task_manager(std::make_unique<TaskManager>(clock, timers));
        set_modal_runner([this](QMessageBox &box) {
            boxes.push_back({box.windowTitle(), box.text(), box.icon()});
            QAbstractButton *target = nullptr;
            for (QAbstractButton *b : box.buttons())
                if (box.standardButton(b) == answer) target = b;
            if (!target && !box.buttons().isEmpty()) target = box.buttons().first();
            if (target) target->click();
        });
        set_dialog_runner([this](QDialog &dialog) {
            if (dialog_handlers.empty()) {
                ADD_FAILURE() << "unexpected dialog " << dialog.windowTitle().toStdString();
                return int(QDialog::Rejected);
            }
            auto handler = std::move(dialog_handlers.front());
            dialog_handlers.pop_front();
            dialog.show();
            handler(dialog);
            dialog.hide();
            return dialog.result();
        });
    }
    void TearDown() override {
        set_dialog_runner(nullptr);
        set_modal_runner(nullptr);
        set_task_manager(nullptr);
        qApp->setStyleSheet(QString());
        QApplication::setPalette(saved_palette_);
        QApplication::setFont(saved_font_);
        EXPECT_TRUE(dialog_handlers.empty()) << "a dialog the test expected was not opened";
        TempEnvTest::TearDown();
    }

    // Toasts posted so far, oldest first, as "title | message".
    QStringList toasts() const {
        QStringList out;
        const auto list = get_task_manager().get_notifications();
        for (auto it = list.rbegin(); it != list.rend(); ++it) out << it->title + " | " + it->message;
        return out;
    }

    static void click(QAbstractButton *button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeTimerScheduler> timers;
    std::vector<SeenBox> boxes;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // Run in turn for each dialog opened through run_dialog; the dialog is
    // shown while its handler runs and its result is returned.
    std::deque<std::function<void(QDialog &)>> dialog_handlers;

private:
    QPalette saved_palette_;
    QFont saved_font_;
};

} // namespace qv::test

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>

namespace qv::test {

// What a user would see cut off: a visible control that reaches outside its
// window or that is smaller than it needs to show its text. Controls inside
// scroll areas are measured against the scrolled content, not the window.
inline QStringList clipped_controls(QWidget *window) {
    QStringList out;
    const QRect bounds = window->rect();
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window) || w->width() == 0) continue;
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLabel *>(w) ||
                             qobject_cast<QComboBox *>(w) || qobject_cast<QLineEdit *>(w);
        if (!control) continue;
        bool scrolled = false;
        for (QWidget *p = w->parentWidget(); p && p != window; p = p->parentWidget())
            if (qobject_cast<QAbstractScrollArea *>(p)) scrolled = true;
        const QString name = QString::fromLatin1(w->metaObject()->className()) + " \"" +
                             (qobject_cast<QAbstractButton *>(w)  ? static_cast<QAbstractButton *>(w)->text()
                              : qobject_cast<QLabel *>(w) ? static_cast<QLabel *>(w)->text().left(40)
                                                          : w->objectName()) +
                             "\"";
        if (!scrolled && !bounds.contains(QRect(w->mapTo(window, QPoint(0, 0)), w->size())))
            out << name + " outside the window";
        const QSize need = w->minimumSizeHint();
        auto *label = qobject_cast<QLabel *>(w);
        if (label && label->wordWrap()) {
            if (label->heightForWidth(label->width()) > label->height() + 1) out << name + " cut at the bottom";
        } else if (need.isValid() && (w->width() + 1 < need.width() || w->height() + 1 < need.height())) {
            out << name + QStringLiteral(" %1x%2 < %3x%4").arg(w->width()).arg(w->height()).arg(need.width()).arg(need.height());
        }
    }
    return out;
}

// Gives a looks test's host window the main window's dark background, so
// what it holds is drawn as in the program.
inline void paint_as_main_window(QWidget &window) {
    window.setObjectName("main");
    window.setStyleSheet(QStringLiteral("QWidget#main { background-color: %1; }").arg(Colors::BG_DARK));
    window.setAttribute(Qt::WA_StyledBackground);
}

// The window drawn as the user sees it, saved under `name` for a person to look at.
inline QImage grab_window(QWidget *window, const QString &name) {
    const QImage img = window->grab().toImage();
    QDir().mkpath(qv::test::binary_path("/windows"));
    img.save(qv::test::binary_path("/windows/") + name);
    return img;
}

} // namespace qv::test
