/*
 * Shows the diagnosis of one staged export folder, re-exports it on request and plays the staged
 * files together as a check by ear. The constructor starts an analysis; Fix runs a re-export whose
 * success starts another, and the problem counts of both are then compared. The first Play creates
 * the engine and a loader thread, whose results add tracks and checkboxes until playback starts by
 * itself. The flags analyzing_, fixing_ and loading_ decide when Fix may be pressed. Closing goes
 * through shutdown, which ends the loader and the engine before it releases the other workers.
 */
#include "gui/diagnostics/export_diagnostics_dialog.h"

#include "core/export/staging_files.h"
#include "core/util/json.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/workers/thread_keeper.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcExportDiag, "diagnostics.export")

namespace qv {
namespace {

// One set of replacements for the whole process: the constructor reads the timers and the close
// wait, load_audio the engine factory, so set them before the dialog is built.
ExportDiagnosticsDialog::Seams &seams() {
    static ExportDiagnosticsDialog::Seams s;
    return s;
}

// The name is lowered but the endings are not, so entries of AUDIO_EXT have to be lower case to
// match.
bool has_audio_ending(const QString &name) {
    const QString lower = name.toLower();
    return std::any_of(AUDIO_EXT.begin(), AUDIO_EXT.end(), [&](const QString &ext) { return lower.endsWith(ext); });
}

QString seconds(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 2); }

} // namespace

// Prefers the tracks the manifest names and falls back to listing the folder when that yields
// nothing. The result holds paths inside staging_dir, in manifest order or sorted by name.
QStringList staged_audio_files(const QString &staging_dir) {
    const QDir dir(staging_dir);
    QStringList files;
    const QString manifest = dir.filePath(SONG_MANIFEST_FILENAME);
    if (QFileInfo::exists(manifest)) {
        QString error;
        const auto doc = read_json_file(manifest, &error);
        // An unreadable manifest and one that is not an object are both logged and then treated
        // like a missing one, so the folder listing still gives something to play.
        if (!doc || !doc->is_object()) {
            qCWarning(lcExportDiag, "Could not read manifest for playback list: %s", qUtf8Printable(error));
        } else if (const auto tracks = doc->find("tracks"); tracks != doc->end() && tracks->is_array()) {
            for (const auto &entry : *tracks) {
                const QString file = json_str(entry, "file");
                // Only names inside the folder: a manifest is no reason to read elsewhere.
                if (file.isEmpty() || file.contains('/') || file.contains('\\') || file == QLatin1String(".."))
                    continue;
                // Entries whose file is gone or is not audio are dropped silently.
                if (has_audio_ending(file) && QFileInfo(dir.filePath(file)).isFile()) files << dir.filePath(file);
            }
        }
    }
    // One usable entry is enough to keep the listing out: with a manifest naming 1 of 6 files,
    // that 1 is played.
    if (!files.isEmpty()) return files;
    // Working sources of the extra-bar tool never ship and would sound out
    // of place against the rendered stems.
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        // Comparing in lower case also leaves out a name such as "Bass_Modified.wav".
        const QString lower = name.toLower();
        if (has_audio_ending(name) && !lower.contains(QLatin1String("_modified")) &&
            !lower.contains(QLatin1String("_extended")))
            files << dir.filePath(name);
    }
    return files;
}

void ExportDiagnosticsDialog::set_seams(Seams s) { seams() = std::move(s); }

ExportDiagnosticsDialog::ExportDiagnosticsDialog(const QString &staging_dir, QWidget *parent)
    : QDialog(parent), staging_dir_(staging_dir) {
    timers_ = seams().timers ? seams().timers : std::make_shared<QtTimerScheduler>();
    close_wait_ms_ = seams().close_wait_ms.value_or(CLOSE_WAIT_MS);
    QSettings settings;
    project_root_ = settings.value(QStringLiteral("project_root"), QString()).toString();
    bool is_int = false;
    // Reading through a string accepts a stored number as well as stored text. "3" selects device
    // 3; a missing or non-numeric value leaves is_int false and device_index_ as it was.
    const int device = settings.value(QStringLiteral("audio_device_index")).toString().toInt(&is_int);
    if (is_int) device_index_ = device;

    const QString title = QStringLiteral("Export Diagnostics - %1").arg(QFileInfo(staging_dir_).fileName());
    setWindowTitle(title);
    setMinimumSize(680, 520);
    resize(920, 760);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);

    auto *heading = new QLabel(title, this);
    QFont heading_font = heading->font();
    heading_font.setBold(true);
    heading_font.setPointSizeF(heading_font.pointSizeF() + 2);
    heading->setFont(heading_font);
    root->addWidget(heading);

    report_ = new QPlainTextEdit(this);
    report_->setReadOnly(true);
    report_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Consolas where it exists; any fixed-pitch font keeps the columns.
    QFont mono(QStringLiteral("Consolas"), 9);
    mono.setFamilies(QStringList{QStringLiteral("Consolas")} + Fonts::families(Fonts::FAMILY_MONO));
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    report_->setFont(mono);
    // In Qt a style sheet font wins over setFont, so naming the font here as well keeps an
    // inherited sheet from replacing the fixed-pitch one.
    report_->setStyleSheet(QStringLiteral("QPlainTextEdit { font-family: \"Consolas\", %1; font-size: 9pt; }")
                               .arg(QString::fromLatin1(Fonts::FAMILY_MONO)));
    root->addWidget(report_, 3);

    auto *actions = new QHBoxLayout;
    fix_ = new QPushButton(icons::icon(QStringLiteral("wrench")), QStringLiteral("Fix (re-export && re-check)"), this);
    fix_->setToolTip(QStringLiteral(
        "Re-render the staged audio with the current logic, then re-run the diagnosis to confirm the fix."));
    copy_ = new QPushButton(QStringLiteral("Copy report"), this);
    actions->addWidget(fix_);
    actions->addWidget(copy_);
    actions->addStretch(1);
    root->addLayout(actions);

    auto *transport = new QHBoxLayout;
    play_ = new QPushButton(this);
    stop_ = new QPushButton(icons::icon(QStringLiteral("stop")), QStringLiteral("Stop"), this);
    position_ = new QLabel(QStringLiteral("0.00s"), this);
    position_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    transport->addWidget(play_);
    transport->addWidget(stop_);
    transport->addSpacing(Spacing::MEDIUM);
    transport->addWidget(position_);
    transport->addStretch(1);
    root->addLayout(transport);
    // play_ was created without text or icon and gets both here.
    set_play_look(false);

    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setEnabled(false);
    root->addWidget(slider_);

    root->addWidget(new QLabel(QStringLiteral("Tracks (uncheck to mute):"), this));
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto *list = new QWidget;
    track_list_ = new QVBoxLayout(list);
    track_list_->setContentsMargins(Spacing::MEDIUM, Spacing::SMALL, Spacing::MEDIUM, Spacing::SMALL);
    // This stretch stays the last item and keeps the rows at the top; on_loaded inserts in front
    // of it.
    track_list_->addStretch(1);
    scroll->setWidget(list);
    // The report was added with stretch 3 and this list with 1, so they share spare height about 3
    // to 1.
    root->addWidget(scroll, 1);

    status_ = new QLabel(QStringLiteral("Press Play to audition the staged files."), this);
    status_->setWordWrap(true);
    // File names and error texts are shown here, and plain text keeps any markup in them from
    // being interpreted. on_analysis switches to rich text for its success line, so later writers
    // switch back.
    status_->setTextFormat(Qt::PlainText);
    root->addWidget(status_);

    connect(fix_, &QPushButton::clicked, this, &ExportDiagnosticsDialog::on_fix);
    connect(copy_, &QPushButton::clicked, this, &ExportDiagnosticsDialog::on_copy);
    connect(play_, &QPushButton::clicked, this, &ExportDiagnosticsDialog::on_play);
    connect(stop_, &QPushButton::clicked, this, &ExportDiagnosticsDialog::on_stop);
    // Seeking on release means a drag causes one seek, and the values that tick() sets on the
    // slider cause none.
    connect(slider_, &QSlider::sliderReleased, this, [this] {
        if (engine_) engine_->seek(static_cast<double>(slider_->value()));
    });

    // Comes last because analyze() writes to the report and the Fix button, which must exist by
    // then.
    analyze();
}

// Covers a dialog destroyed without done(); after done() the closed_ flag makes this a no-op.
ExportDiagnosticsDialog::~ExportDiagnosticsDialog() { shutdown(); }

bool ExportDiagnosticsDialog::workers_running() const {
    return (analyzer_ && analyzer_->isRunning()) || (reexporter_ && reexporter_->isRunning()) ||
           (loader_ && loader_->isRunning());
}

// ---- analysis ---------------------------------------------------------------------------

void ExportDiagnosticsDialog::analyze() {
    report_->setPlainText(QStringLiteral("Analyzing staged output (locating guide clips in the bounce)…"));
    fix_->setEnabled(false);
    // Stays true until on_analysis, so a load that finishes in between does not enable Fix too
    // early.
    analyzing_ = true;
    // The cache sits under the project root, "D:/Songs" giving "D:/Songs/_GlobalCache"; without a
    // root the path is empty.
    const QString cache = project_root_.isEmpty() ? QString() : QDir(project_root_).filePath(QStringLiteral("_GlobalCache"));
    auto *worker = new _AnalyzeWorker(staging_dir_, cache, true, this);
    analyzer_ = worker;
    connect(worker, &_AnalyzeWorker::done, this, &ExportDiagnosticsDialog::on_analysis);
    // The thread object deletes itself once run() has returned, so the dialog must not delete it.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// Receives the first analysis and the one after a successful re-export; fix_before_ holds a value
// just in the second case, and then a comparison is shown as well.
void ExportDiagnosticsDialog::on_analysis(const DiagAnalysis &result) {
    analyzing_ = false;
    // While files are loading Fix stays off here, and on_load_finished enables it instead.
    fix_->setEnabled(!loading_);
    // on_fix reads this count as its "before" figure, so it must be updated by each analysis.
    problem_count_ = static_cast<int>(result.analysis.problems.size());
    if (result.failed()) {
        report_->setPlainText(QStringLiteral("Analysis failed: %1").arg(result.error));
        return;
    }
    report_->setPlainText(format_report(result.analysis));
    if (!fix_before_) return;
    const int before = *fix_before_;
    const int after = problem_count_;
    // Cleared before the message box opens, so the comparison is reported once per fix. A count
    // going from 4 to 0 takes the success branch, 4 to 1 the other.
    fix_before_.reset();
    QString text;
    if (after == 0) {
        text = QStringLiteral("Re-export complete - all problems resolved (%1 \u2192 0).").arg(before);
        status_->setTextFormat(Qt::RichText);
        // The label is in rich text mode for the icon, so the message itself is escaped.
        status_->setText(icons::inline_icon(QStringLiteral("check-circle"), css(Colors::SUCCESS), 12) +
                         QStringLiteral("&nbsp;") + text.toHtmlEscaped());
    } else {
        text = QStringLiteral("Re-export complete - problems: %1 \u2192 %2 (see report).").arg(before).arg(after);
        status_->setTextFormat(Qt::PlainText);
        status_->setText(text);
    }
    info_box(this, QStringLiteral("Re-export complete"), text);
}

void ExportDiagnosticsDialog::on_copy() {
    QGuiApplication::clipboard()->setText(report_->toPlainText());
    status_->setTextFormat(Qt::PlainText);
    status_->setText(QStringLiteral("Report copied."));
}

// ---- fix ----------------------------------------------------------------------------------

void ExportDiagnosticsDialog::on_fix() {
    if (project_root_.isEmpty()) {
        warning_box(this, QStringLiteral("No project root"), QStringLiteral("Project root is not configured."));
        return;
    }
    // Playback and loading end before the staged files are rendered anew, and the old engine with
    // its old samples is dropped.
    teardown_engine();
    fix_->setEnabled(false);
    play_->setEnabled(false);
    fix_before_.reset();
    fixing_ = true;
    // Captured by value now, because the analysis after the re-export overwrites problem_count_.
    const int before = problem_count_;
    status_->setTextFormat(Qt::PlainText);
    status_->setText(QStringLiteral("Re-exporting (re-rendering staged audio)… this can take a moment."));
    auto *worker = new _ReexportWorker(staging_dir_, project_root_, this);
    reexporter_ = worker;
    connect(worker, &_ReexportWorker::step, this, [this](int current, int total, const QString &item) {
        status_->setText(QStringLiteral("Re-exporting: %1 (%2/%3)").arg(item).arg(current).arg(total));
    });
    connect(worker, &_ReexportWorker::done, this, [this, before](const ReexportResult &result) {
        // Must be set before on_fix_done, which clears it again on failure and otherwise starts
        // the analysis that consumes it.
        fix_before_ = before;  // kept only when the re-export succeeded
        on_fix_done(result);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void ExportDiagnosticsDialog::on_fix_done(const ReexportResult &result) {
    fixing_ = false;
    fix_->setEnabled(true);
    play_->setEnabled(true);
    // These rows belong to the engine that on_fix tore down; the next Play finds no engine and
    // loads the new files.
    clear_tracks();
    status_->setTextFormat(Qt::PlainText);
    if (!result.ok) {
        fix_before_.reset();
        warning_box(this, QStringLiteral("Re-export failed"),
                    result.message.isEmpty() ? QStringLiteral("Unknown error") : result.message);
        status_->setText(result.message.isEmpty() ? QStringLiteral("Re-export failed.") : result.message);
        // No new analysis follows a failure, so the report on screen remains the one from before
        // the attempt.
        return;
    }
    status_->setText(QStringLiteral("Re-export done - re-checking the new staged audio…"));
    analyze();
}

// ---- audition -------------------------------------------------------------------------------

void ExportDiagnosticsDialog::set_play_look(bool playing) {
    play_->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Play staged output"));
    play_->setIcon(icons::icon(playing ? QStringLiteral("pause") : QStringLiteral("play")));
}

// Three cases: a playing engine is paused, a missing one leads to a load that starts playback when
// it ends, and a paused or stopped one plays on without loading again.
void ExportDiagnosticsDialog::on_play() {
    if (engine_ && engine_->is_playing()) {
        engine_->pause();
        set_play_look(false);
        stop_timer();
        return;
    }
    if (!engine_) {
        load_audio();
        return;
    }
    engine_->play();
    set_play_look(true);
    start_timer();
}

// Opens the engine before decoding anything, so a missing audio device is reported at once and not
// after a long load.
void ExportDiagnosticsDialog::load_audio() {
    const QStringList files = staged_audio_files(staging_dir_);
    if (files.isEmpty()) {
        info_box(this, QStringLiteral("No audio"), QStringLiteral("No staged audio files found."));
        return;
    }
    EngineConfig config;
    config.sample_rate = DIAG_SAMPLE_RATE;
    config.channels = DIAG_CHANNELS;
    config.device_index = device_index_;
    QString error;
    try {
        engine_ = seams().engine ? seams().engine(config) : std::make_unique<AudioEngine>(config);
        // An engine can be built and still have no output, so that case, a null engine and an
        // exception all end in the same error text.
        if (engine_ && !engine_->output_ready()) error = engine_->stream_error();
        if (!engine_) error = QStringLiteral("no playback engine");
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) {
        // Dropping the engine makes the next Play try to open the device again.
        engine_.reset();
        warning_box(this, QStringLiteral("Audio error"), QStringLiteral("Could not open audio device:\n%1").arg(error));
        return;
    }
    play_->setEnabled(false);
    fix_->setEnabled(false);  // a Fix would tear the engine down under the load
    loading_ = true;
    files_to_load_ = static_cast<int>(files.size());
    files_loaded_ = 0;
    status_->setTextFormat(Qt::PlainText);
    status_->setText(QStringLiteral("Loading %1 files…").arg(files_to_load_));
    auto *worker = new _AudioLoadWorker(files, this);
    loader_ = worker;
    connect(worker, &_AudioLoadWorker::loaded, this, &ExportDiagnosticsDialog::on_loaded);
    connect(worker, &_AudioLoadWorker::failed, this, [this](const QString &name, const QString &why) {
        // Failures count as handled files: if the second of 5 fails, the next success reads
        // "Loaded 3/5".
        ++files_loaded_;
        status_->setText(QStringLiteral("Failed %1: %2").arg(name, why));
    });
    connect(worker, &_AudioLoadWorker::finished_all, this, &ExportDiagnosticsDialog::on_load_finished);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void ExportDiagnosticsDialog::on_loaded(const QString &file_name, const DiagAudio &audio) {
    ++files_loaded_;
    // A result can arrive after the engine has gone, since it is delivered through the event loop.
    if (!engine_) return;
    const _DiagTrack track{QFileInfo(file_name).fileName(), 0};
    if (const Status added = engine_->add_track(track.to_track(), audio.segment, false, false, audio.samples); !added) {
        status_->setText(QStringLiteral("Failed %1: %2").arg(file_name, added.error()));
        return;
    }
    auto *box = new QCheckBox(QStringLiteral("%1  (%2s)").arg(file_name, seconds(audio.length_ms)));
    box->setChecked(true);
    const QString id = track.id;
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
        // The id is captured by value and the engine looked up on each click, because a checkbox
        // can outlive the engine between a teardown and clear_tracks. Unchecked means muted.
        if (engine_) engine_->set_track_state(id, !on, false, 1.0);
    });
    // The last item is the stretch, so count() - 1 puts the row after the earlier ones: with the
    // stretch alone, the count is 1 and the index 0.
    track_list_->insertWidget(track_list_->count() - 1, box);
    box->show();
    // A second file of the same name replaces the first checkbox; for a new name the map yields
    // null, and deleting null does nothing.
    delete boxes_[file_name];
    boxes_[file_name] = box;
    // The longest file sets the slider range and the point where tick() stops playback.
    longest_ms_ = std::max(longest_ms_, audio.length_ms);
    status_->setText(QStringLiteral("Loaded %1/%2…").arg(files_loaded_).arg(files_to_load_));
}

void ExportDiagnosticsDialog::on_load_finished() {
    loading_ = false;
    loader_ = nullptr;
    // An analysis or re-export may still be running; its own handler enables Fix when it ends.
    fix_->setEnabled(!analyzing_ && !fixing_);
    if (!engine_) return;
    play_->setEnabled(true);
    slider_->setEnabled(true);
    // The slider counts milliseconds in an int, hence the upper limit. The lower limit gives a
    // range of 0 to 1 when nothing was loaded.
    slider_->setRange(0, static_cast<int>(std::clamp<qint64>(longest_ms_, 1, INT_MAX)));
    status_->setText(QStringLiteral("Playing staged output at offset 0 (as StageRizod does)."));
    engine_->play();
    set_play_look(true);
    start_timer();
}

void ExportDiagnosticsDialog::start_timer() {
    // Cancelling first keeps a second start from leaving two timers running, of which one could no
    // longer be cancelled.
    stop_timer();
    tick_timer_ = timers_->repeating(POSITION_TICK_MS, [this] { tick(); });
}

void ExportDiagnosticsDialog::stop_timer() {
    // An id of 0 stands for "no timer", so this can be called at any time.
    if (tick_timer_ != 0) timers_->cancel(tick_timer_);
    tick_timer_ = 0;
}

void ExportDiagnosticsDialog::tick() {
    if (!engine_) return;
    const qint64 position = engine_->get_time_ms();
    position_->setText(QStringLiteral("%1s / %2s").arg(seconds(position), seconds(longest_ms_)));
    // While the user holds the handle its position is left alone; otherwise the tick would pull it
    // away before the release could seek.
    if (!slider_->isSliderDown())
        slider_->setValue(static_cast<int>(std::clamp<qint64>(position, 0, slider_->maximum())));
    // Ends playback with the longest track. If no track was added longest_ms_ is 0, so the first
    // tick already stops.
    if (position >= longest_ms_) on_stop();
}

// Keeps the engine and its tracks, so the next Play needs no loading.
void ExportDiagnosticsDialog::on_stop() {
    if (engine_) engine_->stop();
    set_play_look(false);
    stop_timer();
    slider_->setValue(0);
    position_->setText(QStringLiteral("0.00s"));
}

// Deleting a checkbox also takes it out of the layout, and the stretch stays. The slider remains
// disabled until the next load finishes.
void ExportDiagnosticsDialog::clear_tracks() {
    for (auto &[name, box] : boxes_) delete box;
    boxes_.clear();
    longest_ms_ = 0;
    slider_->setEnabled(false);
    slider_->setValue(0);
}

void ExportDiagnosticsDialog::stop_loader() {
    if (!loader_) return;
    // The request comes before the wait, so the thread can leave after the file it is decoding and
    // need not work through the whole list.
    loader_->cancel();
    release_thread(loader_, close_wait_ms_);
    loader_ = nullptr;
    loading_ = false;
}

void ExportDiagnosticsDialog::teardown_engine() {
    // The order matters: the loader's results add tracks to the engine and the timer reads its
    // position, so both stop before the engine goes.
    stop_loader();
    stop_timer();
    if (engine_) {
        // An exception from stopping or closing is kept here, so the engine is still released and
        // the Play button still reset.
        try {
            engine_->stop();
            engine_->close();
        } catch (const std::exception &e) {
            qCWarning(lcExportDiag, "Closing the audition engine failed: %s", e.what());
        } catch (...) {
        }
        engine_.reset();
    }
    set_play_look(false);
}

// ---- closing ----------------------------------------------------------------------------------

void ExportDiagnosticsDialog::done(int result) {
    // Accepting, rejecting and closing a QDialog by its window button all pass through done(), so
    // the threads and the audio device are released before the dialog is hidden.
    shutdown();
    QDialog::done(result);
}

void ExportDiagnosticsDialog::shutdown() {
    // Runs once, whether done() or the destructor comes first.
    if (closed_) return;
    closed_ = true;
    stop_timer();
    teardown_engine();
    // These two workers have no cancel, so they are given close_wait_ms_ to end; the loader was
    // already handled in teardown_engine.
    for (QThread *worker : {static_cast<QThread *>(analyzer_.data()), static_cast<QThread *>(reexporter_.data())})
        if (worker && !release_thread(worker, close_wait_ms_))
            qCWarning(lcExportDiag, "A diagnostics worker is still running; it is left to finish on its own");
    analyzer_ = nullptr;
    reexporter_ = nullptr;
}

} // namespace qv
