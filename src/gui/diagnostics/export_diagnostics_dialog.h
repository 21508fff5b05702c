#pragma once
// Developer window over one exported song: the audit report of its staged
// output, an audition of the staged files played together from offset 0 as
// StageRizod plays them, and the Fix (re-export, then analyse again and say
// how many problems are left). Analysis, re-export and audio loading run on
// worker threads; closing waits for them for a bounded time and keeps any
// still running alive until it ends.
#include "core/app/timer_scheduler.h"
#include "core/engine/audio_engine.h"
#include "gui/diagnostics/diagnostics_workers.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace qv {

// The staged files to audition, in manifest order: the manifest's audio
// files that exist; without a usable manifest list, every audio file of the
// folder in name order except the extra-bar tool's working sources.
QStringList staged_audio_files(const QString &staging_dir);

class ExportDiagnosticsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int CLOSE_WAIT_MS = 60000;
    static constexpr int POSITION_TICK_MS = 100;

    explicit ExportDiagnosticsDialog(const QString &staging_dir, QWidget *parent = nullptr);
    ~ExportDiagnosticsDialog() override;

    // Test seams; members left empty keep the defaults (an engine on the
    // PortAudio device, Qt timers, the waits above).
    struct Seams {
        std::function<std::unique_ptr<AudioEngine>(const EngineConfig &)> engine;
        std::shared_ptr<TimerScheduler> timers;
        std::optional<int> close_wait_ms;
    };
    static void set_seams(Seams seams);

    QString staging_dir() const { return staging_dir_; }
    int problem_count() const { return problem_count_; }
    bool fix_pending() const { return fix_before_.has_value(); }
    AudioEngine *engine() const { return engine_.get(); }
    qint64 longest_ms() const { return longest_ms_; }
    bool position_timer_running() const { return tick_timer_ != 0; }
    bool workers_running() const;
    bool loading() const { return loading_; }

    QPlainTextEdit *report_view() const { return report_; }
    QPushButton *fix_button() const { return fix_; }
    QPushButton *copy_button() const { return copy_; }
    QPushButton *play_button() const { return play_; }
    QPushButton *stop_button() const { return stop_; }
    QLabel *position_label() const { return position_; }
    QSlider *seek_slider() const { return slider_; }
    QLabel *status_label() const { return status_; }
    // Check boxes of the loaded files, keyed by file name.
    const std::map<QString, QCheckBox *> &track_boxes() const { return boxes_; }

public slots:
    void done(int result) override;
    // One position update (the 100 ms timer calls it while playing).
    void tick();

private:
    void analyze();
    void on_analysis(const DiagAnalysis &result);
    void on_copy();
    void on_fix();
    void on_fix_done(const ReexportResult &result);
    void on_play();
    void load_audio();
    void on_loaded(const QString &file_name, const DiagAudio &audio);
    void on_load_finished();
    void on_stop();
    void start_timer();
    void stop_timer();
    void set_play_look(bool playing);
    void clear_tracks();
    // Stops a running load first, so no track reaches an engine being torn
    // down, then stops and closes the engine.
    void teardown_engine();
    void stop_loader();
    void shutdown();

    QString staging_dir_;
    QString project_root_;
    std::optional<int> device_index_;
    std::unique_ptr<AudioEngine> engine_;
    std::map<QString, QCheckBox *> boxes_;
    qint64 longest_ms_ = 0;
    int problem_count_ = -1;
    std::optional<int> fix_before_;
    int files_to_load_ = 0;
    int files_loaded_ = 0;
    bool closed_ = false;
    bool analyzing_ = false;
    bool fixing_ = false;
    bool loading_ = false;

    std::shared_ptr<TimerScheduler> timers_;
    TimerScheduler::TimerId tick_timer_ = 0;
    int close_wait_ms_ = CLOSE_WAIT_MS;
    QPointer<_AnalyzeWorker> analyzer_;
    QPointer<_ReexportWorker> reexporter_;
    QPointer<_AudioLoadWorker> loader_;

    QPlainTextEdit *report_ = nullptr;
    QPushButton *fix_ = nullptr;
    QPushButton *copy_ = nullptr;
    QPushButton *play_ = nullptr;
    QPushButton *stop_ = nullptr;
    QLabel *position_ = nullptr;
    QSlider *slider_ = nullptr;
    QVBoxLayout *track_list_ = nullptr;
    QLabel *status_ = nullptr;
};

} // namespace qv
