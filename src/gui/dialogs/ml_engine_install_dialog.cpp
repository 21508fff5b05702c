/*
 * Runs the engine install behind a checklist and turns the installer's text output into row
 * states, a stage, a detail line and a bar position. on_start resets everything kept for one run,
 * starts a one-second ticker and launches the worker; on_line then reads each output line, and
 * on_finished stops the ticker and settles the result. Rows live in a map keyed by lower-case
 * package name, so names must be lowered before set_row is called. Two flags gathered during the
 * run, file_in_use_ and install_began_, decide which explanation a failure gets.
 */
#include "gui/dialogs/ml_engine_install_dialog.h"

#include "core/components/components.h"
#include "gui/theme/theme.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

namespace qv {
namespace {

// The texts hold a non-ASCII ellipsis, so callers must decode them as UTF-8, as set_row does.
const char *state_text(MlEngineInstallDialog::RowState s) {
    switch (s) {
    case MlEngineInstallDialog::RowState::Waiting: return "waiting";
    case MlEngineInstallDialog::RowState::Downloading: return "downloading…";
    case MlEngineInstallDialog::RowState::Installing: return "installing…";
    case MlEngineInstallDialog::RowState::Done: return "done";
    }
    // Reached only by a value outside the enum; every named state returns above.
    return "";
}

const char *state_colour(MlEngineInstallDialog::RowState s) {
    switch (s) {
    case MlEngineInstallDialog::RowState::Waiting: return Colors::TEXT_TERTIARY;
    case MlEngineInstallDialog::RowState::Downloading:
    case MlEngineInstallDialog::RowState::Installing: return Colors::ACCENT_PRIMARY;
    case MlEngineInstallDialog::RowState::Done: return Colors::SUCCESS;
    }
    return Colors::TEXT_TERTIARY;
}

const QString NOTHING_HALF_INSTALLED =
    QStringLiteral("Nothing is half-installed - you can retry, or use cloud splitting with no download.");
// Once packages were being moved into the engine folder, some may be there.
const QString SOME_INSTALLED = QStringLiteral(
    "Some packages may already be in the engine folder - Retry finishes the install, or use cloud splitting "
    "with no download.");

} // namespace

MlEngineInstallDialog::MlEngineInstallDialog(QWidget *parent, bool force)
    : ComponentInstallDialog(parent, 180), force_(force), packages_(ml_engine::packages()) {
    const QString title = force_ ? QStringLiteral("Reinstall the Engine with GPU Support")
                                 : QStringLiteral("Download the Stem-Splitting Engine");
    setWindowTitle(title);
    setMinimumWidth(560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    layout->setSpacing(Spacing::MEDIUM);

    title_ = new QLabel(title, this);
    title_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_TITLE, 700));
    layout->addWidget(title_);

    // The two-argument arg fills %1 and %2 in one pass. The note follows the size with nothing
    // between them, so any separator has to come from the note itself.
    const QString size = ml_engine::download_size_hint();
    intro_ = new QLabel(
        force_ ? QStringLiteral("Reinstalling the Demucs engine with the CUDA build for your NVIDIA GPU (%1). This "
                                "replaces the CPU-only build so splitting runs on the GPU - much faster.")
                     .arg(size)
               : QStringLiteral("Splitting songs on this computer needs a one-time download of the Demucs engine "
                                "(%1%2). After this, splitting is free, private, and works offline.")
                     .arg(size, ml_engine::dialog_note_for(ml_engine::engine_variant())),
        this);
    intro_->setWordWrap(true);
    intro_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    layout->addWidget(intro_);

    checklist_ = new QFrame(this);
    checklist_->setObjectName(QStringLiteral("enginePkgs"));
    // QLabel derives from QFrame, so a plain QFrame selector would also draw a border around each
    // row label. The object name limits the style to the outer frame.
    checklist_->setStyleSheet(QStringLiteral("QFrame#enginePkgs { background-color: %1; border: 1px solid %2;"
                                             " border-radius: 6px; }")
                                  .arg(css(Colors::SURFACE), css(Colors::BORDER)));
    auto *rows = new QVBoxLayout(checklist_);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setSpacing(4);
    for (const QString &package : packages_) {
        auto *label = new QLabel(checklist_);
        label->setTextFormat(Qt::RichText);
        label->setStyleSheet(QStringLiteral("background: transparent; border: none; font-size: %1px;")
                                 .arg(Fonts::SIZE_BODY));
        rows->addWidget(label);
        // The label must be stored before set_row runs, because set_row skips names not in the map
        // and writes straight to row.label.
        rows_[package.toLower()].label = label;
        set_row(package.toLower(), RowState::Waiting);
    }
    layout->addWidget(checklist_);

    set_stage(QStringLiteral("Ready to download."));
    layout->addWidget(stage_);
    detail_ = new QLabel(this);
    detail_->setWordWrap(true);
    detail_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    layout->addWidget(detail_);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    layout->addWidget(bar_);
    // A single ampersand would mark a keyboard shortcut in Qt button text; the doubled one shows
    // as "&".
    add_details_and_buttons(layout, QStringLiteral("Download && Install"));
}

MlEngineInstallDialog::~MlEngineInstallDialog() {
    // The ticker's callback captures this, so it must not outlive the dialog. An id of 0 means no
    // ticker is running.
    if (tick_timer_ != 0) timers_->cancel(tick_timer_);
}

MlEngineInstallDialog::RowState MlEngineInstallDialog::row_state(const QString &package) const {
    const auto it = rows_.find(package.toLower());
    // An unlisted package also reads as Waiting; row_label tells the two apart by returning null.
    return it == rows_.end() ? RowState::Waiting : it->second.state;
}

QLabel *MlEngineInstallDialog::row_label(const QString &package) const {
    const auto it = rows_.find(package.toLower());
    return it == rows_.end() ? nullptr : it->second.label;
}

void MlEngineInstallDialog::set_row(const QString &package, RowState state, const QString &extra) {
    auto it = rows_.find(package);
    if (it == rows_.end()) return;
    Row &row = it->second;
    row.state = state;
    row.extra = extra;
    QString text = QStringLiteral("<span style=\"color:%1\">%2</span>&nbsp;&nbsp;<span style=\"color:%3\">%4</span>")
                       .arg(css(Colors::TEXT_PRIMARY), package.toHtmlEscaped(), css(state_colour(state)),
                            QString::fromUtf8(state_text(state)));
    // The label renders rich text, so the extra is escaped like the package name above.
    if (!extra.isEmpty()) text += QStringLiteral(" - ") + extra.toHtmlEscaped();
    row.label->setText(text);
}

void MlEngineInstallDialog::set_detail(const QString &text) {
    // Kept apart from the label because tick rebuilds the label from it each second; reading the
    // label back would pile up elapsed times.
    detail_text_ = text;
    detail_->setText(text);
}

void MlEngineInstallDialog::tick() {
    // Clamped at 0 so the display can't go negative. For example, 125400 ms gives 125 seconds,
    // shown as "2:05 elapsed", with the seconds padded to two digits.
    const int64_t seconds = std::max<int64_t>(0, (clock_->monotonic_ms() - started_ms_) / 1000);
    detail_->setText(QStringLiteral("%1   \u00b7   %2:%3 elapsed")
                         .arg(detail_text_)
                         .arg(seconds / 60)
                         .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

void MlEngineInstallDialog::on_start() {
    primary_->setEnabled(false);
    set_stage(QStringLiteral("Resolving packages…"));
    set_detail(QStringLiteral("Contacting the package index"));
    bar_->setValue(2);
    // A retry goes through here too, so the counter and both flags must be cleared or the last
    // run's failure would colour this one.
    downloads_ = 0;
    file_in_use_ = false;
    install_began_ = false;
    // set_row only looks up and changes existing entries, so calling it while walking the map is
    // fine. It also drops sizes left from an earlier run.
    for (auto &[package, row] : rows_) set_row(package, RowState::Waiting);
    started_ms_ = clock_->monotonic_ms();
    // Cancelling first keeps at most one ticker alive per dialog.
    if (tick_timer_ != 0) timers_->cancel(tick_timer_);
    tick_timer_ = timers_->repeating(1000, [this] { tick(); });
    start_worker(new EngineInstallWorker(force_, this));
}

void MlEngineInstallDialog::on_line(const QString &raw) {
    // The lazy group stops at the first hyphen followed by a digit or dot. "Downloading
    // numpy-1.26.4-cp311-cp311-win_amd64.whl (15.8 MB)" gives the name "numpy" and the size "15.8
    // MB". Being static, the pattern is built once.
    static const QRegularExpression downloading(
        QStringLiteral(R"(^Downloading (.+?)-[0-9.].*\((\d+(?:\.\d+)? (?:KB|MB|GB))\))"));
    const QString line = raw.trimmed();
    // Remembered for the rest of the run, since the failure is only reported in on_finished. There
    // is no return here, so the same line still goes through the checks below.
    if (line.contains(QLatin1String("Access is denied")) || line.contains(QLatin1String("WinError 5")) ||
        line.contains(QLatin1String("PermissionError")))
        file_in_use_ = true;

    if (line.startsWith(QLatin1String("Collecting "))) {
        // 11 is the length of "Collecting ". The name ends at the first version operator or extras
        // bracket, so "Collecting Torch>=2.0" becomes "torch".
        QString name = line.mid(11).trimmed();
        const qsizetype cut = name.indexOf(QRegularExpression(QStringLiteral("[<>=!~\\[]")));
        if (cut >= 0) name.truncate(cut);
        name = name.trimmed().toLower();
        // Dependencies outside the checklist have no row, but they still update the stage and
        // detail text.
        if (rows_.count(name)) set_row(name, RowState::Downloading);
        set_stage(QStringLiteral("Downloading packages…"));
        set_detail(QStringLiteral("Resolving %1").arg(name));
        return;
    }
    if (const QRegularExpressionMatch m = downloading.match(line); m.hasMatch()) {
        const QString name = m.captured(1).toLower();
        const QString size = m.captured(2);
        if (rows_.count(name)) set_row(name, RowState::Downloading, size);
        set_detail(QStringLiteral("Downloading %1 (%2)").arg(name, size));
        ++downloads_;
        // The total number of files isn't known ahead, so it is estimated as the listed packages
        // plus 6 for dependencies. With 4 packages, the fifth download gives 10 + 75 * 0.5, shown
        // as 47. The min holds the bar at 85, where the install stage starts, however many files
        // follow.
        const double expected = std::max<double>(4, static_cast<double>(packages_.size()) + 6);
        bar_->setValue(static_cast<int>(10 + 75 * std::min(1.0, downloads_ / expected)));
        return;
    }
    if (line.startsWith(QLatin1String("Installing collected packages"))) {
        // From here on a failure may leave packages in the engine folder, so on_finished picks the
        // other message.
        install_began_ = true;
        set_stage(QStringLiteral("Installing…"));
        set_detail(QStringLiteral("Unpacking into the engine folder"));
        bar_->setValue(85);
        for (auto &[package, row] : rows_) set_row(package, RowState::Installing);
        return;
    }
    if (line.startsWith(QLatin1String("Successfully installed "))) {
        install_began_ = true;
        // 23 is the length of "Successfully installed ". The names that follow carry versions, as
        // in "numpy-1.26.4", so the row key is searched for as a substring.
        const QString installed = line.mid(23).toLower();
        for (auto &[package, row] : rows_)
            if (installed.contains(package)) set_row(package, RowState::Done);
        // Stops short of 100, which on_finished sets once the whole run has succeeded.
        bar_->setValue(99);
    }
}

void MlEngineInstallDialog::on_finished(bool ok, const QString &message) {
    // Stopped before any text is set, or a later tick would add a running clock to the final
    // detail.
    if (tick_timer_ != 0) timers_->cancel(tick_timer_);
    tick_timer_ = 0;
    succeeded_ = ok;
    if (ok) {
        bar_->setValue(100);
        set_stage(QStringLiteral("Done - the engine is ready."));
        // Also covers rows that the installer's success line didn't name.
        for (auto &[package, row] : rows_) set_row(package, RowState::Done);
        accept();
        return;
    }
    // Takes precedence over the worker's message, because retrying in the same session would meet
    // the same open files.
    if (file_in_use_) {
        set_stage(QStringLiteral("The engine files are in use."), true);
        set_detail(QStringLiteral("Splitting a song this session loaded the engine, and Windows won't let it be "
                                  "replaced while it's open. Fully quit and reopen Quivolt, then reinstall from "
                                  "Settings BEFORE splitting a song."));
    } else {
        set_stage(message, true);
        // The staged install leaves the folder untouched only until it
        // starts moving packages into place.
        set_detail(install_began_ ? SOME_INSTALLED : NOTHING_HALF_INSTALLED);
    }
    // Both failure branches end here: the log opens and the button becomes usable again.
    open_log();
    primary_->setEnabled(true);
    primary_->setText(QStringLiteral("Retry"));
}

} // namespace qv
