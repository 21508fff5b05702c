/*
 * Builds a small dialog that fetches the live MIDI libraries and shows a busy bar while that runs.
 * on_start locks the primary button and hands a worker to the base class, and on_finished either
 * accepts the dialog or puts it back into a state where the user can retry. Worker output lines
 * are ignored here, so the bar shows activity, not progress.
 */
#include "gui/dialogs/midi_deps_install_dialog.h"

#include "gui/theme/theme.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

MidiDepsInstallDialog::MidiDepsInstallDialog(QWidget *parent) : ComponentInstallDialog(parent, 160) {
    const QString title = QStringLiteral("Enable Live MIDI Output");
    setWindowTitle(title);
    setMinimumWidth(520);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    layout->setSpacing(Spacing::MEDIUM);

    auto *heading = new QLabel(title, this);
    heading->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_TITLE, 700));
    layout->addWidget(heading);
    intro_ = new QLabel(QStringLiteral("Live MIDI output uses two small libraries: a MIDI message library and the "
                                       "RtMidi port backend that talks to your MIDI devices. Quivolt can fetch them "
                                       "now - a one-time ~2 MB download. After this, sending MIDI to your gear "
                                       "during playback works with no setup."),
                        this);
    intro_->setWordWrap(true);
    intro_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    layout->addWidget(intro_);

    set_stage(QStringLiteral("Ready."));
    layout->addWidget(stage_);
    bar_ = new QProgressBar(this);
    // The bar stays hidden until on_start, so an idle dialog doesn't look as if it were already
    // working.
    bar_->setRange(0, 0);  // busy
    bar_->setTextVisible(false);
    bar_->hide();
    layout->addWidget(bar_);
    add_details_and_buttons(layout, QStringLiteral("Enable"));
}

void MidiDepsInstallDialog::on_start() {
    // Stays disabled until on_finished reports a failure, so a second click can't start another
    // worker meanwhile.
    primary_->setEnabled(false);
    set_stage(QStringLiteral("Downloading and installing…"));
    bar_->setRange(0, 0);
    bar_->show();
    start_worker(new MidiInstallWorker(this));
}

void MidiDepsInstallDialog::on_finished(bool ok, const QString &message) {
    succeeded_ = ok;
    if (ok) {
        // A 0 to 0 range can only show the busy animation, so a real range is needed before the
        // bar can look full.
        bar_->setRange(0, 100);
        bar_->setValue(100);
        set_stage(QStringLiteral("Done - live MIDI is ready."));
        accept();
        return;
    }
    // On failure the dialog stays open with the message and the log in view.
    bar_->hide();
    set_stage(message, true);
    open_log();
    primary_->setEnabled(true);
    primary_->setText(QStringLiteral("Retry"));
}

} // namespace qv
