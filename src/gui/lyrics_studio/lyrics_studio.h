#pragma once
// The Lyrics Studio: one non-modal window per workbench where the user checks
// and corrects the synced lyrics of the loaded song against its lead vocal:
// a Text tab (edit the words, times of unchanged lines kept), a StageRizod
// tab (the exact exported lyric block) and the sync map (drag chips, nudge,
// tap the lines in time with playback).
//
// The Studio owns no song. It edits the host's live song in place and hands
// every change to the host's recovery autosave; it reaches the host only
// through LyricsStudioHost and falls back for every operation the host
// leaves out. The bound song is told apart by the host's load generation,
// never by its address; the lyric list is fetched anew at every use.
#include "core/app/timer_scheduler.h"
#include "core/lyrics/lyric_text.h"
#include "core/lyrics/lyric_time_table.h"
#include "gui/lyrics_studio/lyrics_studio_host.h"
#include "gui/lyrics_studio/vocal_profile_worker.h"
#include "gui/theme/theme.h"

#include <QDialog>
#include <QHash>
#include <QPointer>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;
class QSlider;
class QTabWidget;

namespace qv {

class SyncMapView;

class LyricsStudio : public QDialog {
    Q_OBJECT
public:
    static constexpr int POLL_MS = 50;
    static constexpr int SAVED_IDLE_MS = 2500;
    static constexpr int MAX_UNDO = 100;
    // Quiet time after the last tap stamp before the run so far is autosaved.
    static constexpr int TAP_AUTOSAVE_MS = 1000;
    static constexpr int PROFILE_WAIT_MS = 3000;
    static constexpr int ZOOM_STEP = 4;
    static constexpr std::array<const char *, 4> RIBBON_COLOURS{Colors::WAVEFORM_FILL, Colors::BRAND_AMBER,
                                                                 Colors::ACCENT_TERTIARY, Colors::INFO};

    // Style of the two small zoom buttons.
    static QString zoom_button_qss();

    // Runs a modal dialog of the Studio (the vocal track picker); the default
    // is QDialog::exec. Tests answer the dialog instead.
    using DialogRunner = std::function<int(QDialog &)>;

    // `timers`: null takes Qt timers.
    explicit LyricsStudio(LyricsStudioHost &host, QWidget *parent = nullptr,
                          std::shared_ptr<TimerScheduler> timers = nullptr);
    ~LyricsStudio() override;

    // Rebinds every view to the host's current song and lyrics.
    void reload_from_song();
    // Re-reads whether AI sync can run.
    void refresh_sync_availability();

    void set_dialog_runner(DialogRunner runner) { dialog_runner_ = std::move(runner); }
    // How long closing waits for each running profile worker (tests shorten it).
    void set_profile_wait_ms(int ms) { profile_wait_ms_ = ms; }

    SyncMapView *map() const { return map_; }
    bool tap_armed() const { return tap_armed_; }
    int tap_target() const { return tap_target_; }
    size_t undo_depth() const { return undo_.size(); }
    size_t redo_depth() const { return redo_.size(); }
    const LyricTimeTable &time_table() const { return table_; }
    // Profile workers still remembered, by path.
    QStringList running_analyses() const;

    // Slider value <-> zoom (px per ms), logarithmic.
    static double zoom_for_slider(int value);
    static int slider_for_zoom(double px_per_ms);

    // Time conversions of the current table.
    double _raw_to_disp(double raw_ms) const { return table_.raw_to_disp(raw_ms); }
    double _disp_to_raw(double disp_ms) const { return table_.disp_to_raw(disp_ms); }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class SavedLook { Saved, Error, Unsaved };

    void build_layout();
    void build_shortcuts();

    // The bound song, or null when there is none or the host has moved on
    // to another song the poll has not rebound yet.
    SongModel *song() const;
    std::optional<SyncedLyrics> *lyrics() const;
    int line_count() const;
    const std::vector<LyricLine> *lines() const;

    double _padding() const;
    double _export_vocal_offset() const;
    double _playhead() const;
    bool is_playing() const;

    // Binding and views.
    void _refresh_views(bool reset_text);
    void _on_tick();
    void _sync_zoom_widgets();
    void _on_zoom_slider(int value);
    void zoom_step(int steps);
    void _zoom_to_selection();
    void _on_seek_requested(double disp_ms);
    void _on_line_double_clicked(int index);
    void toggle_playback();
    bool _handle_key(QKeyEvent *event);
    void _sync_lyrics();
    void _apply_section_markers();
    void set_now_next(int index, bool tap);

    // Edits, tap sync, undo and saving.
    void _apply_text();
    void _on_line_moved(int index, double raw_ms);
    void _nudge(double delta_ms);
    void _toggle_tap(bool armed);
    void _tap_stamp();
    void _disarm_tap(bool repair_and_save = true);
    void _undo_edit();
    void _redo_edit();
    void _snapshot();
    void _restore(std::optional<SyncedLyrics> state);
    void _after_mutation(bool reset_text);
    void request_save();
    void _set_saved_state(SavedLook look, const QString &detail = {});

    // Time mapping and vocal ribbons.
    std::vector<TrackModel> _vocal_tracks();
    std::optional<TrackModel> _vocal_track();
    static QString _track_label(const TrackModel &track);
    void _rebuild_mapping();
    void _refresh_profiles();
    void _push_profiles();
    void _on_profile_ready(VocalProfileWorker *worker, const QString &path, VocalProfilePtr profile);
    void _refresh_vocal_button();
    void _pick_vocal_tracks();
    void after_vocal_choice();
    void release_workers();

    LyricsStudioHost &host_;
    std::shared_ptr<TimerScheduler> timers_;
    DialogRunner dialog_runner_;
    int profile_wait_ms_ = PROFILE_WAIT_MS;

    std::optional<quint64> bound_generation_;
    quint64 bound_epoch_ = 0;

    std::deque<std::optional<SyncedLyrics>> undo_;
    std::deque<std::optional<SyncedLyrics>> redo_;

    bool tap_armed_ = false;
    int tap_target_ = 0;

    std::optional<QStringList> chosen_vocal_ids_;
    QHash<QString, QPointer<VocalProfileWorker>> workers_;
    QHash<QString, VocalProfilePtr> profiles_;
    LyricTimeTable table_;
    double table_vocal_offset_ = 0.0;

    TimerScheduler::TimerId poll_timer_ = 0;
    TimerScheduler::TimerId idle_timer_ = 0;
    TimerScheduler::TimerId tap_save_timer_ = 0;
    quint64 save_seq_ = 0;
    std::optional<bool> shown_playing_;

    QLabel *song_label_ = nullptr;
    QLabel *status_label_ = nullptr;
    QLabel *saved_label_ = nullptr;
    QPushButton *auto_sync_button_ = nullptr;
    QPushButton *section_button_ = nullptr;
    QTabWidget *tabs_ = nullptr;
    QPlainTextEdit *text_edit_ = nullptr;
    QPushButton *apply_button_ = nullptr;
    QLabel *preview_explanation_ = nullptr;
    QPlainTextEdit *preview_ = nullptr;
    QLabel *now_label_ = nullptr;
    QLabel *next_label_ = nullptr;
    SyncMapView *map_ = nullptr;
    QScrollBar *scroll_ = nullptr;
    QSlider *zoom_slider_ = nullptr;
    QLabel *resolution_label_ = nullptr;
    QPushButton *play_button_ = nullptr;
    QCheckBox *follow_check_ = nullptr;
    QPushButton *vocal_button_ = nullptr;
    QPushButton *tap_button_ = nullptr;
    QCheckBox *ripple_check_ = nullptr;
};

} // namespace qv
