#pragma once
// Downloads and installs the stem-splitting engine (or reinstalls it with
// GPU support) with a per-package checklist, stage, elapsed time, progress
// bar and log. exec() returns Accepted only after an install whose presence
// test passed.
#include "gui/dialogs/component_install_dialog.h"

#include <QStringList>

#include <map>

class QFrame;
class QProgressBar;

namespace qv {

class MlEngineInstallDialog : public ComponentInstallDialog {
    Q_OBJECT
public:
    explicit MlEngineInstallDialog(QWidget *parent = nullptr, bool force = false);
    ~MlEngineInstallDialog() override;

    enum class RowState { Waiting, Downloading, Installing, Done };
    RowState row_state(const QString &package) const;
    QLabel *row_label(const QString &package) const;
    QLabel *title_label() const { return title_; }
    QLabel *intro_label() const { return intro_; }
    QLabel *detail_label() const { return detail_; }
    QProgressBar *progress_bar() const { return bar_; }
    int download_lines() const { return downloads_; }

private:
    struct Row {
        QLabel *label = nullptr;
        RowState state = RowState::Waiting;
        QString extra;
    };
    void on_start() override;
    void on_line(const QString &line) override;
    void on_finished(bool ok, const QString &message) override;
    void set_row(const QString &package, RowState state, const QString &extra = QString());
    void set_detail(const QString &text);
    void tick();

    bool force_;
    QStringList packages_;
    std::map<QString, Row> rows_;
    int downloads_ = 0;
    bool file_in_use_ = false;
    // The installer began to put packages into the engine folder in this run.
    bool install_began_ = false;
    QString detail_text_;
    int64_t started_ms_ = 0;
    TimerScheduler::TimerId tick_timer_ = 0;

    QLabel *title_ = nullptr;
    QLabel *intro_ = nullptr;
    QFrame *checklist_ = nullptr;
    QLabel *detail_ = nullptr;
    QProgressBar *bar_ = nullptr;
};

} // namespace qv
