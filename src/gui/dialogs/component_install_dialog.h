#pragma once
// What the two installer dialogs share: the "Show details" toggle with its
// log, the primary button, the stage label, and the life of the worker. A
// Cancel or a close while a worker runs cancels it (which ends the
// installer process) and waits for it a bounded time; a worker still running
// after that is kept alive until it ends, never destroyed.
#include "core/app/timer_scheduler.h"
#include "core/util/clock.h"
#include "gui/workers/install_workers.h"

#include <QDialog>
#include <QPointer>

#include <memory>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace qv {

class ComponentInstallDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int CANCEL_WAIT_MS = 3000;

    // Test seams; empty members keep Qt timers, the process clock and the wait above.
    struct Seams {
        std::shared_ptr<TimerScheduler> timers;
        std::shared_ptr<const Clock> clock;
        std::optional<int> cancel_wait_ms;
    };
    static void set_seams(Seams seams);

    bool succeeded() const { return succeeded_; }
    bool running() const { return worker_ != nullptr; }

    QLabel *stage_label() const { return stage_; }
    QPushButton *details_button() const { return details_; }
    QPlainTextEdit *log_view() const { return log_; }
    QPushButton *primary_button() const { return primary_; }
    QPushButton *cancel_button() const { return cancel_; }

public slots:
    void reject() override;

protected:
    ComponentInstallDialog(QWidget *parent, int log_max_height);
    ~ComponentInstallDialog() override;

    // Adds the details toggle, the log and the button row to `layout`.
    void add_details_and_buttons(QVBoxLayout *layout, const QString &primary_text);
    void start_worker(InstallWorker *worker);
    void set_stage(const QString &text, bool warning = false);
    void open_log();
    // The worker's reports; the dialog owns what they change.
    virtual void on_line(const QString &line) = 0;
    virtual void on_finished(bool ok, const QString &message) = 0;
    virtual void on_start() = 0;

    std::shared_ptr<TimerScheduler> timers_;
    std::shared_ptr<const Clock> clock_;
    bool succeeded_ = false;
    QLabel *stage_ = nullptr;
    QPushButton *primary_ = nullptr;

private:
    void stop_worker();

    int cancel_wait_ms_ = CANCEL_WAIT_MS;
    bool closing_ = false;
    QPointer<InstallWorker> worker_;
    QPushButton *details_ = nullptr;
    QPlainTextEdit *log_ = nullptr;
    QPushButton *cancel_ = nullptr;
};

} // namespace qv
