#pragma once
// Downloads and installs the live MIDI libraries, with a busy bar and the
// installer's log. exec() returns Accepted only after an install whose
// presence test passed.
#include "gui/dialogs/component_install_dialog.h"

class QProgressBar;

namespace qv {

class MidiDepsInstallDialog : public ComponentInstallDialog {
    Q_OBJECT
public:
    explicit MidiDepsInstallDialog(QWidget *parent = nullptr);

    QLabel *intro_label() const { return intro_; }
    QProgressBar *progress_bar() const { return bar_; }

private:
    void on_start() override;
    void on_line(const QString &) override {}
    void on_finished(bool ok, const QString &message) override;

    QLabel *intro_ = nullptr;
    QProgressBar *bar_ = nullptr;
};

} // namespace qv
