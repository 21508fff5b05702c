#pragma once
// Song speed, pitch and tempo: the speed and pitch the song's StageRizod
// details carry, the song's BPM, tempo detection from its audio and the
// per-stem stretch. Speed and pitch are previewed only by a warp engine; a
// live one takes them at once, the others re-render in the background once
// per pause of a burst of speed changes. The same render sends such an
// engine every other warp edit (pitch follow, stem ratio and markers, song
// markers, tempo normalisation). GUI thread only, except the render,
// which runs on the workbench's pool (teardown waits for it before the
// engine closes) and reports back by a queued signal with its song token.
#include "core/audio/audio_segment.h"
#include "core/audio/stem_audio_map.h"
#include "core/model/track_model.h"
#include "gui/workbench/workbench_kit.h"

#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

class WarpControls;
class WorkbenchWidget;

class WorkbenchSpeed : public QObject {
    Q_OBJECT
public:
    static constexpr int TEMPO_DEBOUNCE_MS = 250;
    static constexpr int SAVE_DEBOUNCE_MS = 400;
    static constexpr double MIN_SPEED = 0.5;
    static constexpr double MAX_SPEED = 1.5;
    static constexpr int MAX_PITCH = 6;
    static constexpr double DETECTION_WINDOW_MS = 90000.0;
    // Renders that end sooner show no task: an edit of one short stem
    // should not flash the indicator and toast.
    static constexpr int RENDER_TASK_DELAY_MS = 500;

    explicit WorkbenchSpeed(WorkbenchWidget &wb);
    ~WorkbenchSpeed() override;

    // A song speed (0 means 1.0) within 0.5..1.5.
    static double clamp_speed(double rate);
    // A typed tempo as the song keeps it: rounded to two decimals, so one
    // within 1e-6 of a whole number is that number.
    static double stored_bpm(double bpm);
    // "Speed 90%", "Pitch +2 st": an undo step's and the render task's words.
    static QString speed_text(double speed);
    static QString pitch_text(int semitones);
    // A number in its shortest form: 120, 120.5, 1.5.
    static QString shortest(double value);

    // ---- operations other areas call ----
    void _on_song_speed_changed(double rate, bool from_details_ui);
    void _on_song_pitch_changed(int semitones, bool from_details_ui);
    void _apply_pitch_preview();
    // The song's and its stems' warp as the engine is told of it; each is
    // read from the song when it is sent.
    enum class WarpSetting {
        StemPitchFollow,
        Pitch,  // the song's pitch and which stems follow it
        StemRatio,
        StemMarkers,
        SongMarkers,
        TempoNorm,
        PendingStems,  // stems an add left silent until rendered
    };
    // Sends the song's current `setting` (of stem `track_id` for a stem's)
    // to the warp engine. One that streams live, or has no stem to render,
    // takes it at once; otherwise it is rendered on the pool in turn with the
    // tempo renders, with the value it has when its turn comes.
    void _send_warp(WarpSetting setting, const QString &track_id = {});
    // _send_warp, or straight to the engine while the speed controller is
    // not there.
    static void send_warp(WorkbenchWidget &wb, WarpSetting setting, const QString &track_id = {});
    // The stems a load added while it ran, rendered now that it is over; a
    // run of renders that ended during the load ends here, not before.
    void render_held_stems();
    void _on_tempo_ratio_changed(double ratio);
    void _project_guide_clips();
    void _debounce_save();
    void _sync_details_ui();
    void _apply_song_bpm(double bpm, bool update_spin);
    // The stems the tempo is read from, sharing their samples (cheap, GUI
    // thread); the first one's length sets the window. None without a song
    // or usable audio.
    struct TempoSource {
        StemAudioMap stems;
        std::vector<QString> ids;
    };
    std::optional<TempoSource> _tempo_source() const;
    // Their mix cut to the detection window; any thread.
    static std::optional<AudioSegment> tempo_detection_audio(const TempoSource &source);
    // The audio the tempo is read from, cut to the detection window; none
    // without a song or usable audio.
    std::optional<AudioSegment> _audio_for_tempo_detection() const;
    // Reads a tempo from the detection audio, on the workbench's pool (tests
    // put a seam here; none: the beat detection).
    std::function<std::optional<double>(const AudioSegment &)> bpm_detector;
    bool detecting() const { return detecting_; }
    void _apply_track_stretch(const QString &track_id, double ratio);
    // A workbench clear: the pending timers belong to the song that goes; a
    // running render reports with the old token.
    void clear_for_new_song();
    void shutdown();

    bool render_busy() const { return _tempo_render_busy; }
    bool warp_pending(WarpSetting setting, const QString &track_id = {}) const;
    bool pitch_render_pending() const { return warp_pending(WarpSetting::Pitch); }
    double pending_ratio() const { return _pending_tempo_ratio; }
    bool tempo_timer_pending() const { return _tempo_timer != 0; }
    bool save_debounce_pending() const { return _save_debounce_timer != 0; }
    // The task showing the renders under way, empty when none is shown.
    const QString &render_task_id() const { return _render_task_id; }

signals:
    // From the render on the pool; received queued on the GUI thread.
    void _tempo_render_done(quint64 token, double ratio);
    // From the engine's render threads; received queued on the GUI thread.
    void _render_progress(int done, int total);

public slots:
    // The transport's chips (never from the Song Details section).
    void _on_song_speed_changed(double rate);
    void _on_song_pitch_changed(int semitones);
    void _on_song_bpm_changed(double bpm);
    void _detect_song_bpm();
    void _on_track_stretch_requested(const QString &track_id);

private:
    void _apply_tempo_ratio(WarpControls &warp, double ratio);
    void _start_tempo_render();
    void _on_tempo_render_done(quint64 token, double ratio);
    void _after_tempo_render(quint64 token, double ratio);
    // The task that shows a run of renders: asked for as a render starts,
    // shown once it has run RENDER_TASK_DELAY_MS, ended with the run.
    void _begin_render_task();
    void _show_render_task();
    void _on_render_progress(int done, int total);
    void _end_render_task();
    void _on_bpm_detected(quint64 serial, quint64 token, std::optional<double> bpm);
    void set_speed_everywhere(double speed, bool refresh_section);
    TrackModel *track(const QString &track_id);

    // Whether a render is on the pool; shared with the job.
    struct RenderGate {
        std::mutex mutex;
        std::condition_variable idle;
        bool running = false;
    };
    std::shared_ptr<RenderGate> render_gate_ = std::make_shared<RenderGate>();
    // Warp settings an engine without live stretching renders on the pool,
    // in turn with the tempo renders, each once, in the order asked.
    struct WarpKey {
        WarpSetting setting;
        QString track_id;
        bool operator==(const WarpKey &) const = default;
    };
    std::vector<WarpKey> _pending_warp;
    // Queues `key` unless it already waits.
    void _queue_warp(const WarpKey &key);
    // The engine call sending a setting's current value (GUI thread); none
    // without a song.
    static std::function<void(WarpControls &)> warp_call(const WorkbenchWidget &wb, WarpSetting setting,
                                                         const QString &track_id);
    // The settings of the running render, and which of them reached the
    // engine (written by the render before it reports).
    std::vector<WarpKey> _render_warp;
    std::shared_ptr<std::vector<char>> _render_warp_sent;
    bool _tempo_wanted = false;     // a tempo render is asked for
    bool _render_did_tempo = false;  // the running render sets the tempo
    WorkbenchWidget &wb_;
    double _pending_tempo_ratio = 1.0;
    bool _tempo_render_busy = false;
    bool stems_held_ = false;  // stems a load added wait for its end
    uint64_t _tempo_timer = 0;
    uint64_t _save_debounce_timer = 0;
    uint64_t _render_task_timer = 0;
    QString _render_task_id;
    int _render_done = 0, _render_total = 0;  // the latest pass's progress
    QString _render_subtitle;  // the song, speed and pitch the run's latest render of stems rendered
    QString _pass_subtitle;    // the same of the render under way
    bool shut_down_ = false;
    // One detection at a time; a new song drops the running one's answer.
    bool detecting_ = false;
    quint64 detect_serial_ = 0;
    std::optional<workbench_kit::WaitCursor> detect_cursor_;
};

} // namespace qv
