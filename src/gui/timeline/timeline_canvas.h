#pragma once
// The workbench's central timeline widget. It owns no song data: it draws
// the lanes the workbench gives it and reports every edit by signal; the
// workbench applies the edit and hands the new state back.
//
// The widget is a thin layer over plain parts that need no widget:
// CanvasState (all state, GUI thread only), TimeMapper (time domains and
// maps), ViewGeometry (pixels), lane_ops / song_layer / WarpAnchors /
// view_ops (state changes) and canvas_painter (painting). Layers added later
// (waveform rendering, headers, markers, gestures) bring their own files and
// reach the state through state().
#include "core/audio/audio_segment.h"
#include "core/model/st4_song_details.h"
#include "core/util/clock.h"
#include "core/util/warm_image.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/canvas_hit_tests.h"
#include "gui/timeline/canvas_state.h"
#include "gui/timeline/lane_ops.h"
#include "gui/timeline/peak_build_worker.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/view_geometry.h"
#include "gui/timeline/wave_render_thread.h"

#include <QImage>
#include <QList>
#include <QPoint>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include <tuple>

class QLineEdit;
class QMenu;

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qv {

// (start ms, end ms) of each comp region of a lane.
using CompRegionMsList = std::vector<std::pair<qint64, qint64>>;

class TimelineCanvas : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEADER_WIDTH = timeline::HEADER_WIDTH;
    static constexpr int GUIDE_TRACK_HEIGHT = timeline::GUIDE_TRACK_HEIGHT;
    static constexpr int SUBTRACK_HEIGHT = timeline::SUBTRACK_HEIGHT;
    static constexpr int MARKER_HANDLE_SIZE = timeline::MARKER_HANDLE_SIZE;
    static constexpr int COMP_HANDLE_WIDTH = timeline::COMP_HANDLE_WIDTH;
    // Longest song fade-in or fade-out, copied from the song details at construction.
    const double MAX_FADE_S = qv::MAX_FADE_S;
    // Tick of the placeholder-lane animation.
    static constexpr int LOADING_TICK_MS = 60;
    // Bounded waits for peak workers.
    static constexpr int PEAK_WAIT_CLEAR_MS = 100;
    static constexpr int PEAK_WAIT_SHUTDOWN_MS = 200;
    static constexpr int RENDER_WAIT_SHUTDOWN_MS = 2000;
    // Scene rebuilds at least this slow are logged (at most once a second).
    static constexpr double SLOW_FRAME_MS = 24.0;

    explicit TimelineCanvas(QWidget *parent = nullptr);
    ~TimelineCanvas() override;

    // ---- exposed state ----
    CanvasState &state() { return synced(); }
    const CanvasState &state() const { return synced(); }
    TimeMapper mapper() const { return TimeMapper(synced()); }
    ViewGeometry geometry() const { return ViewGeometry(synced()); }

    // ---- lanes ----
    TrackData &add_track(const QString &track_id, const QString &name, const AudioSegment &audio,
                         const AddTrackOptions &options = {});
    TrackData &add_loading_track(const QString &track_id, const QString &name, int64_t duration_samples,
                                 std::optional<QColor> color = std::nullopt,
                                 const QString &role = QStringLiteral("Other"));
    void set_loading_progress(const QString &track_id, double frac, const QString &stage = QString());
    void finish_loading_track(const QString &track_id, const AudioSegment &audio);
    void remove_track(const QString &track_id);
    void move_track(int from_idx, int to_idx);
    void set_warp_ui_enabled(bool enabled);
    void set_track_stretch_ratio(const QString &track_id, double ratio);
    void set_track_warp_markers(const QString &track_id, const std::vector<WarpMarker> &markers);
    // Keeps the workbench's own list (not a copy); clear() empties it in place.
    void set_markers(MarkerList &markers);
    void clear();
    void shutdown();
    int _calc_reorder_drop_index(int mouse_y) const { return geometry()._calc_reorder_drop_index(mouse_y); }

    // ---- markers and guide clips ----
    std::vector<GuideRegion> &get_guide_regions() { return state_._guide_regions; }
    void set_guide_regions(std::vector<GuideRegion> regions);
    void add_guide_region(GuideRegion region);
    void update_guide_region(int marker_index, int64_t start_sample, int64_t duration_samples);
    void update_guide_region_position_only(int marker_index, int64_t ms);
    void remove_guide_region(int marker_index);

    // ---- editor modes ----
    void set_available_modes(std::vector<CanvasState::AvailableMode> modes);
    void set_show_other_markers(bool enabled);
    bool get_show_other_markers() const { return state_._show_other_markers; }
    void set_editor_mode(const QString &mode, const QString &profile = QString(),
                         const QSet<QString> &owned_types = {});
    QString get_editor_mode() const { return state_._editor_mode; }
    void set_top_track_mode(const QString &mode);
    QString get_top_track_mode() const { return state_._top_track_mode; }
    // Looks up a device profile's display name (tests replace it).
    void set_profile_name_lookup(std::function<QString(const QString &)> lookup) { profile_lookup_ = std::move(lookup); }

    // ---- tools (at most one on) ----
    void set_cut_mode(bool enabled);
    bool is_cut_mode() const { return state_._cut_mode; }
    void set_time_shift_mode(bool enabled);
    bool is_time_shift_mode() const { return state_._time_shift_mode; }
    void set_song_warp_mode(bool enabled);
    bool is_song_warp_mode() const { return state_._song_warp_mode; }
    void set_warp_group_mode(bool enabled, const std::optional<QStringList> &member_ids = std::nullopt,
                             const QString &reference_id = QString());
    bool is_warp_group_mode() const { return state_._warp_group_mode; }
    void set_trim_mode(bool enabled);
    bool is_trim_mode() const { return state_._trim_mode; }
    void set_time_shift_bar_ms(std::optional<double> bar_ms);

    // ---- cuts ----
    void set_song_cuts(const std::vector<SongCut> &cuts);
    const std::vector<SongCut> &get_song_cuts() const { return state_._song_cuts; }
    void set_cut_fade_display(double fade_out_ms, double fade_in_ms, double crossfade_ms);
    void set_cut_bake_pending(bool pending);
    void _tick_cut_spinner();
    bool cut_spinner_running() const { return cut_spinner_ && cut_spinner_->isActive(); }
    int _hit_test_cut(double x) const;

    // ---- song trim and fades (display seconds) ----
    void set_song_trim(std::optional<double> start_s, std::optional<double> end_s,
                       std::optional<double> fade_in_s = std::nullopt, std::optional<double> fade_out_s = std::nullopt);
    std::tuple<double, double, double, double> get_song_trim() const;
    double _song_duration_s() const;
    double _trim_effective_end_s() const;
    QString _trim_handle_at(double px, double py) const;
    void _trim_apply_drag(const QString &edge, double px);

    // ---- snapping and light cues ----
    void set_snap_targets(const std::optional<std::vector<double>> &transients_user_ms);
    void set_transient_snap(bool enabled) { state_._transient_snap = enabled; }
    void set_snap_enabled(bool enabled);
    void toggle_snap();
    void set_fades_enabled(bool enabled);
    int64_t snap_ms(int64_t ms, int exclude_marker_idx = -1) const;
    int64_t clamp_light_move(int marker_idx, int64_t proposed_ms, int64_t duration) const;
    int64_t clamp_light_resize_end(int marker_idx, int64_t time_ms, int64_t proposed_dur) const;

    // ---- marker selection and commands ----
    void register_shortcuts();
    void clear_marker_selection();
    QSet<int> get_selected_marker_indices() const { return state_._selected_marker_indices; }
    void set_nudge_transient_mode(bool enabled) { state_._nudge_transient_mode = enabled; }
    void _select_range_to(int idx);
    void _finalize_marquee();
    void _cmd_delete();
    void _cmd_deselect();
    void _cmd_select_all();
    void _cmd_copy();
    void _cmd_paste();
    void _cmd_duplicate();
    void _cmd_nudge(int direction, bool coarse);
    void _jump_playhead_to_marker(int direction);

    // ---- menus: each built by a function that returns it, then run ----
    std::unique_ptr<QMenu> build_track_stretch_menu_for(int track_idx);
    std::unique_ptr<QMenu> build_marker_menu_for(int idx);
    std::pair<std::unique_ptr<QMenu>, QLineEdit *> build_canvas_add_marker_menu();
    std::unique_ptr<QMenu> build_role_menu_for(int track_idx);
    std::unique_ptr<QMenu> build_regenerate_menu_for();
    void _show_track_stretch_menu(int track_idx, const QPoint &global_pos);
    void _show_marker_menu(int idx, const QPoint &global_pos);
    void _show_add_marker_menu(const QPoint &global_pos);
    void _show_role_menu(int track_idx, const QPoint &global_pos);
    void _set_track_role(int track_idx, const QString &role);
    void _show_snap_menu(const QPoint &global_pos);
    void _show_regenerate_menu(const QPoint &global_pos);

    // ---- hit tests ----
    std::optional<std::pair<int, QString>> _hit_test_controls(const QPointF &pos) const;
    int _hit_test_marker(double x) const;
    std::optional<hit::CompHandle> _hit_test_comp_handle(const QPointF &pos) const;
    std::optional<std::pair<int, QString>> _hit_test_light_clip(const QPointF &pos) const;

    // Ends every gesture in progress: one that already changed the canvas or
    // reported steps is finished as at its release, any other is dropped.
    void _end_gestures();
    // True while a press started gesture has not been released.
    bool gesture_running() const;

    // ---- repaint ----
    // The repaint for any change of state: the scene is rebuilt at the next
    // paint. (QWidget::update is not virtual, so it has a name of its own.)
    void update_scene();
    // Repaints over the scene, for the playhead and the marquee.
    void _update_overlay_only();
    // Repaints only the strips under the old and the new playhead.
    void _update_playhead_region();

    // ---- time mapping ----
    double _disp(double abs_sample) const { return mapper()._disp(abs_sample); }
    double _undisp(double disp_sample) const { return mapper()._undisp(disp_sample); }
    std::vector<double> _disp_array(std::span<const double> abs) const { return mapper()._disp_array(abs); }
    double abs_sample_to_x(double abs_sample) const { return mapper().abs_sample_to_x(abs_sample); }
    double x_to_abs_sample(double x) const { return mapper().x_to_abs_sample(x); }
    WarpMap _track_disp_map(const TrackData &track) const { return mapper()._track_disp_map(track); }
    double track_source_to_x(const TrackData &track, double src) const { return mapper().track_source_to_x(track, src); }
    double x_to_track_source(const TrackData &track, double x) const { return mapper().x_to_track_source(track, x); }
    int64_t _total_display_samples() const { return mapper()._total_display_samples(); }
    double _cut_ms_to_x(double ms) const { return mapper()._cut_ms_to_x(ms); }
    int64_t _x_to_cut_ms(double x) const { return mapper()._x_to_cut_ms(x); }

    // ---- song layer ----
    void set_song_warp_markers(const std::vector<WarpMarker> &markers);
    std::vector<WarpMarker> get_song_warp_markers() const { return state_._song_warp_markers; }
    void set_song_tempo(double ratio);
    void set_tempo_norm(const std::vector<NormalizedTick> &ticks, const QString &exempt_track_id = QString());
    void set_tempo_norm_view(bool enabled);
    bool is_tempo_norm_view() const { return state_._tempo_norm_view; }
    void _bump_disp_epoch();

    // ---- warp group ----
    void set_group_warp_markers(const std::vector<WarpMarker> &markers);
    void set_warp_group_members(const QStringList &member_ids, const QString &reference_id = QString());
    std::vector<WarpMarker> get_group_warp_markers() const { return state_._group_markers; }

    // ---- anchor editing (each edit repaints and reports the whole list) ----
    double _warp_marker_x(const TrackData &track, const WarpMarker &marker) const;
    std::optional<std::pair<int, int>> _warp_handle_at(double px, int py) const;
    void _warp_add_marker(int track_index, double px);
    void _warp_set_marker_dest(int track_index, int marker_index, double px);
    void _warp_remove_marker(int track_index, int marker_index);
    double _song_warp_x(const WarpMarker &marker) const;
    int _song_warp_handle_at(double px) const;
    void _song_warp_add(double px);
    void _song_warp_set_dest(int idx, double px);
    void _song_warp_remove(int idx);
    double _group_marker_x(const WarpMarker &marker) const;
    int _group_warp_handle_at(double px) const;
    void _group_warp_add(double px);
    void _group_warp_set_dest(int idx, double px);
    void _group_warp_remove(int idx);

    // ---- label tables of the top lane's device events (kept across songs) ----
    void set_block_labels(const QMap<int, QString> &labels);
    void set_footswitch_labels(const std::vector<std::pair<QString, QString>> &labels);
    void set_scene_labels(const std::vector<std::pair<QString, QString>> &labels);
    void set_device_profiles(const std::vector<std::pair<QString, QString>> &profiles);
    void set_device_colors(const QMap<QString, QMap<QString, QString>> &colors);
    void set_raw_device_names(const QMap<QString, QMap<QString, QString>> &names);

    // ---- view ----
    void set_guide_track_visible(bool visible);
    void set_guide_track_muted(bool muted);
    void set_negative_time_offset(qint64 offset_ms);
    qint64 get_negative_time_offset_ms() const;
    int get_guide_track_height() const { return geometry().get_guide_track_height(); }
    int get_guide_track_y() const { return geometry().get_guide_track_y(); }
    void set_samples_per_pixel(double spp);
    void set_zoom_around_playhead(double target_spp);
    void set_zoom_around_x(double target_spp, double anchor_x);
    void set_zoom_anchored(double target_spp);
    void set_scroll_samples(int64_t samples);
    ScrollMetrics get_scroll_metrics() const;
    int content_height() const { return geometry().content_height(); }
    ScrollMetrics get_scroll_y_metrics() const { return geometry().get_scroll_y_metrics(); }
    void set_scroll_y(int y);
    void set_track_height(int height);
    void set_playhead_ms(double ms);
    double get_playhead_ms() const;
    double sample_to_x(double sample) const { return geometry().sample_to_x(sample); }
    int64_t x_to_sample(double x) const { return geometry().x_to_sample(x); }
    int _get_track_slot_height(int index) const { return geometry()._get_track_slot_height(index); }
    int get_track_y(int index) const { return geometry().get_track_y(index); }
    int get_subtrack_y(int index) const { return geometry().get_subtrack_y(index); }
    int y_to_track_index(int y) const { return geometry().y_to_track_index(y); }
    static bool is_subtrack_index(int value) { return ViewGeometry::is_subtrack_index(value); }
    static std::pair<int, bool> decode_track_index(int value) { return ViewGeometry::decode_track_index(value); }

    // ---- peak workers ----
    // Peak results carry the generation they were started under; clear()
    // starts a new one, so nothing from before it lands on a later lane.
    quint64 load_generation() const { return load_generation_; }
    void _on_peaks_ready(const QString &track_id, quint64 generation, const PeaksPtr &peaks);
    void _on_peaks_error(const QString &track_id, quint64 generation, const QString &error);
    // Replaces the pyramid builder of the workers started from now on (tests).
    void set_peak_builder(PeakBuilder builder) {
        peak_builder_ = std::move(builder);
        stock_peak_builder_ = false;
    }
    // Workers started and not yet handed off by clear() or shutdown().
    const std::vector<PeakBuildWorker *> &peak_workers() const { return peak_workers_; }

    // ---- waveform rendering ----
    // Asks the render thread for the lane's window unless that window is
    // already on its way.
    void _request_track_render(TrackData &track, int waveform_height, int64_t vis_start, int64_t vis_end,
                               int wave_area_w);
    void _on_wave_image_ready(const WaveRenderResult &result);
    // A failed render frees the lane's window, so it is asked for again at
    // the next scene rebuild.
    void _on_wave_render_failed(const WaveRenderResult &result);
    // Null after shutdown().
    WaveRenderThread *render_thread() const { return render_thread_; }

    // ---- frame painting ----
    // Draws the whole scene into `painter` (the cached image).
    void _render_scene(QPainter &painter);
    // The playhead and the marquee over the cached scene.
    void _paint_dynamic_overlays(QPainter &painter);
    // Reports a scene rebuild that took `ms`.
    void _log_slow_frame(double ms);
    // The cached scene, in device pixels with its pixel ratio (null before the first paint).
    const QImage &scene_image() const { return _scene_pixmap; }
    // The image the next rebuild paints into (null while none is at hand).
    const QImage &scene_spare() const { return scene_spare_; }
    // The clock of the slow-frame log's rate limit (tests); null: the app clock.
    void set_frame_clock(std::shared_ptr<const Clock> clock) { frame_clock_ = std::move(clock); }
    // Every rebuild is logged while on; starts as VELK_FRAME_TRACE said at start-up.
    void set_frame_trace(bool on) { frame_trace_ = on; }
    // While on, a rebuild over a scene of the same size is painted in steps
    // of about `scene_step_ms()` between turns of the event loop, the scene
    // before it shown until the new one is whole (the workbench's canvas: a
    // big song's scene costs more than a frame). Paints on screen only: a
    // grab or render of the widget always gets the scene in one step.
    void set_stepped_scene(bool on);
    bool stepped_scene() const { return stepped_scene_; }
    void set_scene_step_ms(double ms) { scene_step_ms_ = ms; }
    double scene_step_ms() const { return scene_step_ms_; }
    // A stepped rebuild is under way (its image not shown yet).
    bool scene_build_running() const { return scene_build_ != nullptr; }
    // Steps taken by stepped rebuilds so far, and the longest of them in ms.
    int scene_steps_taken() const { return scene_steps_taken_; }
    double longest_scene_step_ms() const { return longest_scene_step_ms_; }
    // Runs after the scene's layers in every rebuild (tests: a layer that fails).
    void set_extra_scene_layer(std::function<void(QPainter &)> layer) { extra_scene_layer_ = std::move(layer); }

    // ---- placeholder animation ----
    bool loading_animation_active() const { return loading_timer_ && loading_timer_->isActive(); }
    double loading_phase() const { return loading_phase_; }
    void _tick_loading();

signals:
    void position_changed(qint64 display_ms);
    void zoom_changed(double samples_per_pixel);
    void scroll_changed(qint64 scroll_samples);
    void scroll_y_changed(int scroll_y);
    void marker_moved(int index, qint64 user_ms);
    void marker_released();
    void marker_action(const QString &action, int index);
    void track_state_changed(const QString &track_id, bool muted, bool solo);
    void track_role_changed(const QString &track_id, const QString &role);
    void track_keep_changed(const QString &track_id, bool keep);
    void track_warp_markers_changed(const QString &track_id, const std::vector<qv::WarpMarker> &markers);
    void song_warp_markers_changed(const std::vector<qv::WarpMarker> &markers);
    void warp_group_markers_changed(const std::vector<qv::WarpMarker> &markers);
    void track_stretch_requested(const QString &track_id);
    void add_marker_requested(const QString &text, const QString &type);
    void device_marker_requested(const QString &profile_id, const QVariantMap &fields);
    void guide_regions_changed();
    void extra_bar_requested(const QString &track_id);
    void remove_bar_requested(const QString &track_id);
    void track_time_shifted(const QString &track_id, qint64 delta_ms);
    void time_shift_reset_requested(const QString &track_id);
    void double_time_requested(const QString &track_id);
    void track_channel_edit_requested(const QString &track_id, const QPoint &global_pos);
    void track_comp_toggled(const QString &track_id, bool enabled, const QString &mode);
    void track_comp_regions_changed(const QString &track_id, const qv::CompRegionMsList &regions_ms);
    void track_bt_mute_toggled(const QString &track_id, bool muted);
    void track_bt_solo_toggled(const QString &track_id, bool solo);
    void clear_all_solos_requested();
    void markers_deleted(const QList<int> &indices);
    void markers_copied(const QList<int> &indices);
    void marker_action_multi(const QString &action, const QList<int> &indices);
    void markers_nudge(int delta_ms);
    void markers_nudge_transient(int direction);
    void markers_duplicate(qint64 display_ms);
    void markers_pasted(qint64 display_ms);
    void regenerate_guides_requested(const QString &scope);
    void top_track_mode_changed(const QString &mode);
    void add_count_sequence_requested(int n);
    void light_cue_moved(int index, qint64 user_ms);
    void light_cue_resized(int index, qint64 duration_ms);
    void light_cue_fade_changed(int index, qint64 fade_in_ms, qint64 fade_out_ms);
    void light_cue_released();
    void tracks_reordered(int from_idx, int to_idx);
    void cut_created(qint64 start_ms, qint64 end_ms);
    void cut_removed(int cut_index);
    void cuts_cleared();
    void cut_context_requested(int cut_index, const QPoint &global_pos);
    void song_trim_changed(double start_s, double end_s);
    void song_fade_changed(double fade_in_s, double fade_out_s);
    void song_trim_released();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // The state with the widget's current size (a hidden widget is resized
    // without a resize event, so the size is read, not tracked).
    CanvasState &synced() const;
    // With `frames` (and the stock builder) the pyramid is built from them.
    void start_peak_worker(const QString &track_id, const AudioSegment &audio, SharedFloatAudio frames = nullptr);
    // Hands every peak worker to the thread keeper after a bounded wait.
    void release_peak_workers(int wait_ms);
    void start_loading_animation();
    void stop_loading_animation_if_idle();
    void submit_render(WaveRenderJob job);
    // On screen, asks for the lane's waveform as the next paint would:
    // beneath the loading overlay no paint asks, and the first one after it
    // would show the lanes without their waveforms, then rebuild for each.
    void request_render_ahead(TrackData &lane);
    // Rebuilds the cached scene when it is dirty or no longer fits the
    // widget at `ratio`; a failed rebuild keeps the last good image. Stepped
    // only `on_screen`.
    void rebuild_scene_if_needed(qreal ratio, bool on_screen = false);
    // The size of spare the next rebuild wants: the scene's, unless one is at hand.
    QSize spare_wanted() const;
    // A fresh image of `size` for a rebuild: the spare when it fits.
    QImage take_scene_image(const QSize &size);
    // Marks the scene dirty without starting a stepped rebuild over again:
    // a waveform image that arrives changes what one lane shows, and a scene
    // built with or without it is whole either way.
    void update_scene_content();
    // Starts or carries on the stepped rebuild; false when it cannot run
    // (no scene of this size to show meanwhile).
    void step_scene(const QSize &size, qreal ratio);
    void run_scene_step();
    void start_scene_build(const QSize &size, qreal ratio);
    void drop_scene_build();
    struct SceneBuild;

    mutable CanvasState state_;
    std::vector<PeakBuildWorker *> peak_workers_;
    PeakBuilder peak_builder_ = build_lane_peaks;
    bool stock_peak_builder_ = true;
    quint64 load_generation_ = 0;
    QTimer *loading_timer_ = nullptr;
    double loading_phase_ = 0.0;
    bool shut_down_ = false;

    WaveRenderThread *render_thread_ = nullptr;
    QImage _scene_pixmap;
    QImage scene_spare_;  // the image before it, painted over at the next rebuild
    static constexpr QImage::Format SCENE_FORMAT = QImage::Format_ARGB32_Premultiplied;
    // Spares made and touched off the GUI thread, so that the next rebuild
    // paints into warm memory.
    WarmImageFeed spare_feed_{this, SCENE_FORMAT, [this] { return spare_wanted(); },
                              [this](QImage image) { scene_spare_ = std::move(image); }};
    std::optional<double> _last_slow_frame_log;  // monotonic s; none before the first
    std::shared_ptr<const Clock> frame_clock_;
    bool frame_trace_ = timeline::FRAME_TRACE;
    bool scene_failure_logged_ = false;  // until the next good rebuild
    std::function<void(QPainter &)> extra_scene_layer_;
    bool stepped_scene_ = false;
    double scene_step_ms_ = 4.0;
    // Raised by every change of the scene; the layout one not by a waveform
    // delivery (see update_scene_content).
    quint64 scene_generation_ = 0;
    quint64 scene_layout_generation_ = 0;
    std::unique_ptr<SceneBuild> scene_build_;
    QTimer *scene_step_timer_ = nullptr;
    int scene_steps_taken_ = 0;
    double longest_scene_step_ms_ = 0.0;

    // ---- editing ----
    void press(QMouseEvent *event);
    bool header_action(int lane, const QString &control, const QMouseEvent *event);
    void release_left(const QPointF &pos, Qt::KeyboardModifiers mods);
    void hover(const QPointF &pos);
    void pan_to(const QPointF &pos);
    void time_shift_move(const QPointF &pos, Qt::KeyboardModifiers mods);
    void commit_time_shift();
    void light_drag_move(double x);
    void marker_drag_move(const QPointF &pos);
    void end_cut_drag();
    void end_trim_drag(bool report);
    // Forgets every gesture without a report: its lanes and markers are gone.
    void drop_gestures();
    void after_tool_change(Qt::CursorShape cursor);
    QPoint global_at(const QPointF &pos) const;
    std::function<QString(const QString &)> profile_lookup_;
    QTimer *cut_spinner_ = nullptr;
    QPointF last_pos_;
};

} // namespace qv

Q_DECLARE_METATYPE(qv::CompRegionMsList)
Q_DECLARE_METATYPE(std::vector<qv::WarpMarker>)
