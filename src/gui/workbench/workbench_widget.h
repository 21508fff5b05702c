#pragma once
// The song editor on the main window's first tab: one widget built once at
// start and kept for the run. Its frame holds the playback engine chosen at
// construction, the timeline with its zoom scroll bars, the inspector, the
// overlays, the application-wide Space key, drag and drop of audio files and
// the ordered teardown; songs come and go without rebuilding any of it.
//
// Threads: GUI thread only. Workers get copies and report through queued
// signals that carry the song token of the song they worked on; `_clear` and
// binding a song bump the token, so a late result is dropped.
#include "core/audio/stem_audio_map.h"
#include "core/engine/engine_choice.h"
#include "core/library/library_index.h"
#include "core/model/song_model.h"
#include "core/store/undo_manager.h"
#include "core/timing/time_domains.h"
#include "core/util/clock.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "gui/workbench/workbench_wiring.h"
#include "gui/workers/track_load_worker.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class QSplitter;
class QFrame;
class QThreadPool;
class QLabel;

namespace qv {

class CollapsibleSection;
class DropOverlay;
class EmptyWorkbenchOverlay;
class InspectorPanel;
class LoadingOverlay;
class SongDetailsSection;
class TimerScheduler;
class TimelineCanvas;
class TransportBar;
class ActionBar;
class CutControlsBar;
class MarkerToolbar;
class RulerWidget;
class TrimControlsBar;
class ZoomBar;
class ZoomScrollBar;
class WarpControls;
struct SongTimeline;
class WorkbenchMarkers;
class WorkbenchDevices;
class WorkbenchCuts;
struct DeviceCommandDeps;
class WorkbenchGuides;
class WorkbenchExport;
class WorkbenchCategorize;
class WorkbenchLyricSync;
class WorkbenchImport;
class WorkbenchMixing;
class WorkbenchClick;
class WorkbenchComp;
class WorkbenchAlign;
class WorkbenchSpeed;
class WorkbenchWarp;
class WorkbenchTempoNorm;
class WorkbenchSave;
class WorkbenchUndo;
class WorkbenchLoading;
class WorkbenchViewSync;

// What the workbench is built on; the defaults are the program's own.
struct WorkbenchDeps {
    EngineCandidates engines = default_engine_candidates();
    // Every workbench timer runs on it (null: Qt timers), so tests drive time.
    std::shared_ptr<TimerScheduler> timers;
    // Wall-clock source of the underrun warning's throttle (null: the app clock).
    std::shared_ptr<const Clock> clock;
    // Plugin features, the board and the live MIDI sink of the device
    // commands (null: the program's own).
    std::shared_ptr<DeviceCommandDeps> commands;
};

// What the transport asks of the live MIDI sender and the song's trigger
// tags. Until the device-command area lands these are hooks; an empty one
// does nothing (and `enabled` empty means live MIDI is off).
struct LiveMidiHooks {
    std::function<bool()> enabled;
    // At each play start, before `enabled` is asked: the port the settings name.
    std::function<void()> sync_port;
    std::function<void()> load_song_events;
    std::function<void()> send_leading_program_change;
    // Sends every event later than `from_ms` (or at it, with `include_start`)
    // and not later than `to_ms` (user ms).
    std::function<void(qint64 from_ms, qint64 to_ms, bool include_start)> fire_window;
    // "load", "play" or "stop".
    std::function<void(const QString &tag)> fire_trigger_tags;
    // Silences what the sender left sounding (Note Offs, then All Notes Off).
    std::function<void()> panic;
};

// The undo state of one track's mix and role (the track properties snapshot).
struct TrackProps {
    TrackRole role = TrackRole::OTHER;
    bool keep = false;
    bool mute = false;
    bool is_solo = false;
    double volume_db = 0.0;
    double pan = 0.0;
    std::array<double, 4> eq_gains{0.0, 0.0, 0.0, 0.0};
    bool comp_enabled = false;
    QString comp_mode = QStringLiteral("keep");
    std::vector<CompRegion> comp_regions;
    bool operator==(const TrackProps &o) const;
};
using TrackPropsSnapshot = std::map<QString, TrackProps>;
using MarkerSnapshot = std::vector<ojson>;

// Per-track count of EQ requests. A background EQ job applies a track's
// gains only while its request is still the newest, so a slow restore never
// overwrites an EQ edit made after it. Shared with the job threads.
class EqSequence {
public:
    quint64 bump(const QString &track_id);
    bool is_current(const QString &track_id, quint64 seq) const;
    // Runs `apply` only while `seq` is the track's newest request. Applies
    // run one at a time, so one that started later always lands last.
    void apply_if_current(const QString &track_id, quint64 seq, const std::function<void()> &apply);

private:
    mutable std::mutex mutex_;
    std::mutex apply_mutex_;
    QHash<QString, quint64> seq_;
};

class WorkbenchWidget : public QWidget {
    Q_OBJECT
public:
    static inline const QStringList AUDIO_FILE_EXTENSIONS = {
        QStringLiteral(".mp3"), QStringLiteral(".wav"), QStringLiteral(".flac"), QStringLiteral(".ogg"),
        QStringLiteral(".m4a")};
    static constexpr const char *AUDIO_FILE_FILTER = "Audio (*.mp3 *.wav *.flac *.ogg *.m4a)";
    static constexpr int HEADER_SPACER_WIDTH = 200;
    static constexpr int SHUTDOWN_WORKER_WAIT_MS = 5000;
    static constexpr int GUIDE_TTS_WAIT_MS = 1000;
    static constexpr int BACKGROUND_WAIT_MS = 5000;
    static constexpr int PLAYBACK_TICK_MS = 30;
    static constexpr int AUTOSAVE_DELAY_MS = 500;
    static constexpr qint64 LIVE_MIDI_MAX_WINDOW_MS = 500;
    static constexpr qint64 UNDERRUN_WARNING_GAP_MS = 5000;
    static constexpr int UNDERRUN_LABEL_MS = 4000;

    // Fails with "no audio engine could be initialised" when no engine builds.
    static Result<WorkbenchWidget *> create(QWidget *parent = nullptr, WorkbenchDeps deps = {});
    ~WorkbenchWidget() override;

    // ---- fields other areas read ----
    PlaybackEngine *mixer = nullptr;
    bool warp_enabled = false;
    // The engine's warp operations while the warp engine runs, else null.
    WarpControls *warp_controls() const;
    EngineKind engine_kind = EngineKind::Plain;
    TimelineCanvas *canvas = nullptr;
    TransportBar *transport = nullptr;
    ActionBar *action_bar = nullptr;
    MarkerToolbar *marker_bar = nullptr;
    CutControlsBar *cut_controls = nullptr;
    TrimControlsBar *trim_controls = nullptr;
    RulerWidget *ruler = nullptr;
    ZoomBar *zoom_bar = nullptr;
    ZoomScrollBar *v_scrollbar = nullptr;
    ZoomScrollBar *h_scrollbar = nullptr;
    InspectorPanel *inspector = nullptr;
    QHash<QString, CollapsibleSection *> _inspector_wrappers;
    SongDetailsSection *song_details_section = nullptr;
    QSplitter *content_splitter = nullptr;
    QFrame *timeline_frame = nullptr;
    LoadingOverlay *_loading_overlay = nullptr;
    DropOverlay *_drop_overlay = nullptr;
    EmptyWorkbenchOverlay *_empty_overlay = nullptr;
    UndoManager *undo_manager = nullptr;
    // The marker edits (placing, dragging, nudging, clipboard, clearing).
    WorkbenchMarkers *marker_edits = nullptr;
    // Device commands, rigs, the board sync and live MIDI.
    WorkbenchDevices *device_commands = nullptr;
    // Song cuts, trim and fades, and the cut preview.
    WorkbenchCuts *cut_edits = nullptr;
    // Guide cue audio, the guide sync and the guide voice.
    WorkbenchGuides *guides = nullptr;
    // Export Song, Export As, stereo mixes and the song-level editors.
    WorkbenchExport *exports = nullptr;
    // Single-song import with stem separation.
    WorkbenchImport *imports = nullptr;
    // Track mixing: lane header controls, the channel strip, reorder and dim.
    WorkbenchMixing *mixing = nullptr;
    // The click track, its placement and the Time Shift offsets.
    WorkbenchClick *click_edits = nullptr;
    // Comp regions, backing sub-tracks and the engine stem swaps.
    WorkbenchComp *comp_edits = nullptr;
    // Align Click.
    WorkbenchAlign *align_edits = nullptr;
    // Auto Categorize of the tracks' roles.
    WorkbenchCategorize *categorize = nullptr;
    // The Lyrics Studio's host and the AI lyric sync.
    WorkbenchLyricSync *lyric_sync = nullptr;
    // Song speed, pitch and tempo, and the per-stem stretch.
    WorkbenchSpeed *speed = nullptr;
    // Warp markers, the warp group and the warp tool.
    WorkbenchWarp *warp_edits = nullptr;
    // Tempo normalisation and its click swap.
    WorkbenchTempoNorm *tempo_norm_edits = nullptr;
    // Explicit save, duplicate and rename, the dirty flag and the autosave.
    WorkbenchSave *saving = nullptr;
    // The edit rule, the undo snapshots and the undo buttons.
    WorkbenchUndo *undo_edits = nullptr;
    // Stem ingest, project load, the track loader and the clear between songs.
    WorkbenchLoading *loading = nullptr;
    // The ruler, zoom bar and scroll bars kept in step with the canvas.
    WorkbenchViewSync *view_sync = nullptr;
    std::optional<SongModel> current_song;
    bool is_playing = false;
    bool _paused = false;
    // Play was pressed while a song loads: the engine plays once the song
    // is whole, its stems and cues in (_play_once_loaded).
    bool _play_waits_for_load = false;
    qint64 _playback_start_ms = 0;   // display ms: the return point
    qint64 _last_playhead_ms = 0;    // user ms: the previous tick's playhead
    bool _live_midi_from_start = false;  // the next live MIDI window includes its start
    uint64_t playback_timer = 0;     // 0 while not playing
    bool _return_to_start = false;   // "wb_return_to_start"
    bool _loop_playback = false;     // "wb_loop_playback"
    std::optional<qint64> _last_underrun_warning;  // app clock ms
    QPointer<QLabel> _underrun_label;
    LiveMidiHooks live_midi;
    bool _dirty = false;
    double calculated_negative_padding = 0.0;
    // Raised at every change of the song layer (warp anchors, song tempo,
    // tempo normalisation, pre-roll): views that map song time to display
    // time (the Lyrics Studio) rebuild their tables when it moves.
    quint64 display_epoch() const { return display_epoch_; }
    void notify_song_layer_changed() { ++display_epoch_; }
    // The whole-ms pre-roll the song's absolute-time layers (song warp,
    // group anchors, normalisation ticks) are placed for; none until the
    // song's first pre-roll is known (a loaded song: the one it was saved with).
    std::optional<double> _layers_pre_roll_ms;
    int extra_bar_padding_ms = 0;
    bool _cuts_applied_to_mixer = false;
    std::vector<ojson> markers;  // marker records
    // Seams of the track loader (tests): its decoder and pool size.
    TrackLoadWorker::Decoder loader_decoder;
    int loader_max_decoders = 0;
    // How long shutdown waits for each named worker (tests shorten it).
    int shutdown_worker_wait_ms = SHUTDOWN_WORKER_WAIT_MS;
    // How long shutdown waits for the background jobs (tests shorten it).
    int background_wait_ms = BACKGROUND_WAIT_MS;
    // Each stem as shown; an unedited stem shares the engine's float copy.
    StemAudioMap _loaded_audio;
    // The floats `_loaded_audio` keeps for an unedited stem when the engine
    // can play them as they are (its rate and channels, no double time).
    SharedFloatAudio _engine_floats(const TrackModel &track) const;
    // Adds a stem to the engine (`replacing`: in the place of the one with
    // its id); one it refuses (audio it cannot bring to its rate) is left
    // out and named in an error notice. False then.
    bool _add_stem_to_engine(const TrackModel &track, const AudioSegment &audio, bool apply_extra_bar = true,
                             bool prebaked = false, SharedFloatAudio prepared = nullptr, bool replacing = false);
    // A stem before its click edits and tempo normalisation: `_original_audio`
    // when kept, else `_loaded_audio` with the engine's floats; none for an
    // unknown stem.
    struct UneditedStem {
        AudioSegment audio;
        SharedFloatAudio floats;
    };
    std::optional<UneditedStem> _unedited_stem(const TrackModel &track) const;
    QHash<QString, AudioSegment> _original_audio;
    QHash<QString, AudioSegment> _backing_track_audio;

    // ---- frame ----
    bool is_shut_down() const { return _shut_down; }
    void shutdown();
    void _show_loading_overlay(const QString &title = QStringLiteral("Loading Tracks"));
    void _hide_loading_overlay();
    void _update_empty_overlay_visibility();
    void _hide_load_import_overlay();
    // Closes the Load/Import popup over an open song (the starting screen
    // stays): a question or a load's card then stands alone over the song.
    void _close_load_import_popup();
    // Space and the keys that reach the workbench go to the shortcut manager.
    bool eventFilter(QObject *obj, QEvent *event) override;
    // Audio files gathered from dropped URLs in order (folders: their direct files).
    static QStringList gather_audio_files(const QList<QUrl> &urls);
    static bool is_audio_file_name(const QString &name);

    TimerScheduler &timers() const { return *timers_; }
    std::shared_ptr<TimerScheduler> timer_scheduler() const { return timers_; }
    // How the wiring table was connected at construction.
    const WiringResult &wiring() const { return wiring_; }

public slots:
    // ---- view synchronisation ----
    void _request_zoom(double spp);
    void _on_canvas_zoom(double spp);
    void _on_vertical_zoom(int height);
    void _on_h_zoom_range(double start, double end);
    void _on_v_zoom_range(double start, double end);
    void _zoom_fit_h();
    void _zoom_fit_v();
    void _sync_ruler();
    void _sync_scrollbars();
    void _on_hscrollbar(int value);
    void _on_vscrollbar(int value);
    // The song's board number (the HeadRush group's Board #).
    void _on_board_number_changed(int board_number);
    // The single-marker entries of the canvas's marker menu.
    void _on_marker_action(const QString &action, int index);

public:
    static constexpr int ZOOM_DEBOUNCE_MS = 16;
    int _timeline_width() const;
    // Shows the zoom bar as "ui/show_zoom_bar" says.
    void _apply_zoom_bar_setting();
    // The zoom, tool and marker-toolbar commands of the shortcut engine.
    void register_bar_shortcuts();
    // After wiring: the canvas takes the editor mode and display toggle the
    // toolbar restored, and the toolbar's Add Marker menu the song's guide texts.
    void seed_from_marker_bar();

public slots:
    void _show_load_import_overlay();
    // ---- transport ----
    void toggle_playback();
    void return_to_beginning();
    void seek_to(qint64 ms);
    void _on_canvas_seek(qint64 ms);
    void clear_solos();
    void _update_playback();
    void _update_undo_redo_ui();
    // Undo and redo of the one stack; an empty stack does nothing.
    void undo();
    void redo();
    // Title, artist and project name of the open song.
    void _rename_song();

public:
    void start_playback();
    void pause_playback();
    // Full stop; with `to` the playhead moves there (display ms), else it stays.
    void stop_playback(std::optional<qint64> to = std::nullopt);
    void _on_playback_reached_end();
    // A Play held for a load goes on, from the start, once the load and the
    // placing of its cues are over (on a later turn, so a load that failed
    // has taken its song away first).
    void _play_once_loaded();
    void _show_underrun_warning(int count);
    void update_mixer_state();
    bool playback_timer_running() const { return playback_timer != 0; }
    // Title, artist and BPM of the song into the transport bar.
    void _update_transport_info();

    // ---- undo ----
    // The one path of an edit (GUI thread): the state before, then `apply`
    // (model, engine, canvas, in that order), the autosave request and exactly
    // one undo step restoring through `restore`. Nothing is pushed or saved
    // when the state comes back unchanged. With a key, a step merges into the
    // newest one of the same key pushed at most 2 s before. True when a step
    // was recorded.
    template <class State>
    bool _edit(const QString &description, std::function<State()> capture,
               std::function<void(const State &)> restore, const std::function<void()> &apply,
               const QString &coalesce_key = QString()) {
        return _edit_any(
            description, [capture] { return std::any(capture()); },
            [restore](const std::any &s) { restore(std::any_cast<const State &>(s)); }, apply, coalesce_key,
            [](const std::any &a, const std::any &b) {
                return std::any_cast<const State &>(a) == std::any_cast<const State &>(b);
            });
    }
    // The same for an action whose undo and redo are functions of their own
    // (audio edits, several stems at once); always one step.
    void _edit_with_callbacks(const QString &description, const std::function<void()> &apply,
                              std::function<void()> undo_fn, std::function<void()> redo_fn);
    // Marker and track-property edits through the shared snapshots.
    bool _edit_markers(const QString &description, const std::function<void()> &apply, bool move_only = false);
    bool _edit_track_props(const QString &description, const std::function<void()> &apply,
                           const QString &coalesce_key = QString());
    MarkerSnapshot _capture_marker_snapshot() const { return markers; }
    void _push_marker_command(const QString &description, MarkerSnapshot before_snapshot, bool move_only = false);
    TrackPropsSnapshot _capture_track_props_snapshot() const;
    void _push_track_props_command(const QString &description, TrackPropsSnapshot before_snapshot);
    bool restoring() const;
    // The EQ request count of a track; an EQ edit takes the next one.
    EqSequence &eq_sequence() const { return *eq_sequence_; }
    std::shared_ptr<EqSequence> eq_sequence_shared() const { return eq_sequence_; }
    // Plain background jobs (autosave writes and later edits' renders) run
    // on the workbench's own pool, which shutdown waits for.
    void run_background(std::function<void()> job);
    // Waits for the workbench's background jobs (tests, teardown).
    bool wait_for_background(int ms);
    // Hooks of later steps, called where their Parts say.
    // The pre-roll from the markers and the extra bars, pushed to the
    // canvas, the ruler and every stem's engine offset.
    void recalc_negative_time();
    // Moves the song's absolute-time layers by a pre-roll change since they
    // were placed, so they stay on their beats.
    void _follow_pre_roll();
    double _get_marker_padding() const;
    // After a plugin is installed, enabled or disabled: the toolbar's modes
    // are rebuilt and the mode change runs with its current mode.
    void refresh_plugin_ui();
    // After the Settings window saves.
    void apply_ui_settings();
    void _update_mixer_track_offsets();
    void _sync_guide_regions();
    void _resync_guides_after_move();
    void _resync_comp_playback(const QString &track_id);
    void _generate_auto_markers();

    // ---- time domains ----
    TimeDomainState time_domain_state() const;
    TimeDomains time_domains() const { return TimeDomains(time_domain_state()); }
    WarpMap _song_output_map() const { return time_domains().song_output_map(); }
    std::vector<SongCut> _output_cuts() const { return time_domains().output_cuts(); }
    qint64 _user_to_display_ms(double user_ms) const { return time_domains().user_to_display_ms(user_ms); }
    qint64 _display_to_user_ms(double disp_ms) const { return time_domains().display_to_user_ms(disp_ms); }
    qint64 _display_to_engine_ms(double disp_ms) const { return time_domains().display_to_engine_ms(disp_ms); }
    qint64 _engine_to_display_ms(double engine_ms) const { return time_domains().engine_to_display_ms(engine_ms); }
    qint64 _playhead_user_ms() const;
    bool _cuts_active() const { return time_domains().cuts_active(); }
    bool _engine_time_mapped() const { return time_domains().engine_time_mapped(); }
    // Engine ms on the timeline its clock runs on -> the same song time on
    // the timeline drawn (inverse: back). `heard`: that timeline as read
    // with the clock, else read now.
    double _clock_to_drawn_ms(double clock_ms, bool inverse, const SongTimeline *heard = nullptr) const;
    // Engine ms of a guide clip at absolute song ms `base_ms`, on the
    // timeline the engine keeps its clips on: until a new speed's render is
    // swapped in, that of the stems heard (the swap moves the clips on).
    double _guide_clip_engine_ms(double base_ms) const;
    // Puts the playhead at the song time it showed under the timing
    // `before`, on the timeline drawn now.
    void _keep_playhead_place(const TimeDomainState &before);
    double _preview_clock_to_drawn_ms(double engine_ms, bool inverse) const;

    // ---- stem ingest and track loading ----
    void ingest_files(QStringList files = {}, const QString &title_hint = QString());
    // The Library's projects of a song, from the index the Library tab holds
    // in memory; none while it holds none (the import reads the disk then).
    std::function<std::optional<std::vector<SongEntry>>(const QString &title, const QString &artist)> library_projects;
    // Entries: (file path or stored track, display name).
    void _start_track_loading(const QList<TrackLoadEntry> &entries, const QString &mode);
    void _clear();
    // The song's marker records made from the workbench's marker list.
    void _sync_song_for_save();
    static QStringList _simplify_filenames(const QStringList &paths);
    // The account page where credits are bought (the guide-cue spend prompts).
    static void _open_buy_credits();
    quint64 song_token() const { return song_token_->load(); }
    // The token as a worker can read it: a job checks that its song is still
    // the open one before it writes anything for it.
    std::shared_ptr<const std::atomic<quint64>> song_token_watch() const { return song_token_; }
    TrackLoadWorker *track_load_worker() const;
    int expected_track_count() const;
    QString loading_mode() const;

    // The loader's reports on the GUI thread; a stale token is dropped.
    void _on_track_loaded(quint64 token, const LoadedTrack &track);
    void _on_all_tracks_loaded(quint64 token, int count);

    // Single-song import (the import controller); a hook set here takes
    // the call instead (tests watch the drop rules with it).
    std::function<void(const QString &)> separate_song_hook;
    void separate_song(const QString &path = QString());
    // Opens a song folder (none: asks for its project_state.json).
    void load_project(const QString &folder = QString());
    // Before another song replaces the open one: with unsaved changes, the
    // quit path's Save / Discard / Cancel question. True when it may go on.
    bool _settle_unsaved_song();
    // The quit prompt's Discard: see WorkbenchSave::discard_unsaved_song.
    void discard_unsaved_song();
    // Binds the song and starts its track loading; the caller has stopped
    // playback and cleared the workbench.
    void _present_song_in_workbench(SongModel song, const QString &folder_path, int extra_bar_padding,
                                    const QString &overlay_title = QStringLiteral("Loading Project"));
    void _finalize_project_load();
    // Old projects stored extra bars as a rendered click ("_modified" /
    // "_extended"): point such a track back at its plain click with an
    // extra-bar edit. In memory only; the next save writes it.
    static void _repair_baked_clicks(SongModel &song, const QString &folder);

    // ---- explicit save ----
    static constexpr int SAVE_STATUS_MS = 3000;
    // Writes the committed state on the writer thread (after any recovery
    // write handed to it); `then` runs on the GUI thread with whether it
    // landed. During a project load the save waits for the finalisation.
    void _save_to_library(std::function<void(bool saved)> then = {});
    // The same, waiting for the write (the main window's close prompt).
    Status save_now();
    // What a committed write of the open song takes, with its pending
    // autosave stopped (an export writes the committed state itself).
    struct SaveInputs {
        SongModel song;
        std::vector<TrackModel> missing_tracks;
        std::optional<QString> source;
        qint64 extra_bar_ms = 0;
    };
    SaveInputs _take_save_inputs();
    void _duplicate_project();
    std::optional<QString> _load_folder_path;
    // The folder the song's stems came from (stem import, chart apply); a
    // project load sets none. Saves record it, else the first track's folder.
    std::optional<QString> _ingest_source_folder;
    // The open song's folder when this run made it for that song (an import's,
    // or an applied chart's own under "_StagingDB"): the only folder a Discard
    // may remove. A folder found on disk (the user's stems, a download) is kept.
    std::optional<QString> _song_folder_made;
    std::optional<QString> _save_source_folder() const;
    // Stored tracks whose audio was missing at load; every save writes them back.
    std::vector<TrackModel> _missing_tracks;
    // Marks the song changed and writes the recovery file 500 ms after the
    // last of a burst of requests.
    void save_project_only();
    // The same; `done` runs once on the GUI thread when the recovery write
    // holding the song as it is now has ended (its outcome), or at once with
    // the reason when nothing can be written.
    void save_project_only(std::function<void(Status)> done);
    void _do_background_save();
    void _set_dirty(bool dirty);
    void _flush_pending_autosave();
    bool autosave_pending() const;
    // After a cloud restore the files on disk are newer than this song in
    // memory: no recovery write until the program restarts. An explicit save
    // stays the user's choice.
    void pause_autosave_until_restart();
    bool autosave_paused() const;
    // Waits for the recovery writes handed to the writer so far (tests, teardown).
    bool wait_for_writes(int ms);

signals:
    void request_open_library();
    void request_open_downloader();
    void dirty_changed(bool dirty);
    void export_completed();
    void song_saved();
    // A finalised load or ingest (tests and the main window wait on it).
    void tracks_finalised();
    // The song's name as shown may have changed: another song bound (its
    // stems may still be loading) or this one renamed.
    void song_named();
    // The workbench holds no song any more (an export, a failed load, an
    // abandoned import emptied it).
    void song_closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // The per-area controllers share the workbench as their context.
    friend class WorkbenchSave;
    friend class WorkbenchUndo;
    friend class WorkbenchLoading;

    WorkbenchWidget(QWidget *parent, ChosenEngine engine, std::shared_ptr<TimerScheduler> timers,
                    std::shared_ptr<const Clock> clock, std::shared_ptr<DeviceCommandDeps> commands);
    void install_standard_guide_cues();
    // Shutdown of one worker held in a field: cancel, quit, a bounded wait;
    // one still running is handed to the drain rule and kept until it ends.
    void stop_named_worker(const char *field, QThread *worker);
    void build_widget_tree();
    void wire();
    void register_shortcuts();
    bool live_midi_on() const;
    void fire_trigger_tags(const QString &tag);
    // Whenever playback leaves its place: notes held on stage gear end there.
    void release_live_notes();
    void stop_playback_timer();
    // The engine plays and the playhead follows it; `announce`: say so when
    // it waits for stems still rendering.
    void _run_playback(bool announce);
    // A song is loading: its state read, its stems or the cues it placed.
    bool _song_loading() const;
    void stretch_overlays();
    void bump_song_token();

    bool _edit_any(const QString &description, SnapshotCommand::Capture capture, SnapshotCommand::Restore restore,
                   const std::function<void()> &apply, const QString &coalesce_key,
                   const std::function<bool(const std::any &, const std::any &)> &same);
    std::shared_ptr<EqSequence> eq_sequence_ = std::make_shared<EqSequence>();

    std::unique_ptr<PlaybackEngine> engine_;
    std::shared_ptr<TimerScheduler> timers_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<DeviceCommandDeps> command_deps_;
    bool _shut_down = false;
    // Shared with the workers that check it (song_token_watch).
    std::shared_ptr<std::atomic<quint64>> song_token_ = std::make_shared<std::atomic<quint64>>(1);
    quint64 display_epoch_ = 0;
    QThreadPool *background_pool_ = nullptr;
    WiringResult wiring_;
};

} // namespace qv
