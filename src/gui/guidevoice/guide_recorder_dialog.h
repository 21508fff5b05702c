#pragma once
// "Record Guide Cues": the user speaks each guide cue once; the window trims
// it to the word, runs it through the voice cue chain and saves it into the
// self-record store. Every cue, standard or custom, is a row of the list and
// the selected row is the cue being recorded. A take belongs to the cue it
// was recorded for: switching rows parks it, coming back restores it, and
// closing asks before parked takes (or a cue a marker waits on) are dropped.
// Rows and parked takes are keyed by kind and slug, so a custom "Stop!"
// never lands on the standard "Stop".
//
// Built for one modal run; the caller reads saved_any() afterwards.
#include "core/app/timer_scheduler.h"
#include "core/engine/audio_backend.h"
#include "core/engine/audio_input.h"

#include <QDialog>
#include <QHash>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSlider;

namespace qv {

class BufferPlayer;
class LevelMeter;
class MicRecorder;
class TakeView;

// The 27 standard cue texts in the order the list shows them.
QStringList ordered_standard_cues();

// The devices and timers the window uses; null members take the real ones
// (PortAudio, Qt timers).
struct RecorderDevices {
    std::shared_ptr<IAudioInputBackend> input;
    std::shared_ptr<IAudioBackend> output;
    std::shared_ptr<TimerScheduler> timers;
};

class GuideRecorderDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int POLL_MS = 33;
    static constexpr int DEBOUNCE_MS = 180;

    // `store_dir`: the self-record store (empty: no project root).
    // `song_raw_guides_dir`: the open song's "raw_guides" folder, or empty.
    // `focus_text`: the cue a marker is waiting on.
    GuideRecorderDialog(QWidget *parent = nullptr, const QString &store_dir = {},
                        const QString &song_raw_guides_dir = {}, std::optional<QString> focus_text = std::nullopt,
                        std::optional<QStringList> known_custom_texts = std::nullopt, RecorderDevices devices = {});
    ~GuideRecorderDialog() override;

    bool saved_any() const { return saved_any_; }
    // Off when the focused cue belongs to a marker that already exists (a
    // re-record): the focus stays, but no marker is said to be waiting on it.
    void set_marker_waiting(bool waiting);
    // The one way out: stops a running capture, asks the close guard, tears
    // down once, then ends the modal run.
    void done(int result) override;

    MicRecorder *recorder() const { return recorder_.get(); }

private:
    enum class Kind { Standard, Custom };
    struct Cue {
        QString text;
        Kind kind = Kind::Standard;
        bool valid() const { return !text.isEmpty(); }
    };
    using Trim = std::pair<int64_t, int64_t>;
    struct Parked {
        std::vector<float> take;
        Trim trim;
        QString text;
    };

    static QString key_of(const Cue &cue);
    static Cue cue_for_text(const QString &text);

    void build_layout();
    void restore_settings();
    void write_settings() const;
    void fill_channels();

    void open_monitor();
    void close_recorder();
    void poll();
    void set_recording_ui(bool recording);

    void rebuild_list();
    std::vector<std::pair<QString, QString>> custom_names() const;  // (slug, name), sorted by name
    QListWidgetItem *find_row(const Cue &cue) const;
    Cue cue_of(const QListWidgetItem *item) const;
    bool recorded(const Cue &cue) const;
    void refresh_row_looks();
    void refresh_title();
    void refresh_badge();
    void focus_text(const QString &text);
    void select_next_unrecorded(int from_row);

    void on_selection_changed();
    void park_live();
    void on_add_custom();
    void on_record();
    void on_take(const std::vector<float> &take);
    void on_trim_changed(qint64 start, qint64 end);
    void on_processing_changed();
    void restart_debounce();
    void refresh_processed();
    void on_preview();
    void on_save();
    bool close_guard();
    void tear_down();

    const QString store_dir_;
    const QString raw_guides_dir_;
    const QString requested_;
    bool marker_waiting_ = true;
    bool request_waiting() const;
    QStringList known_custom_;

    std::shared_ptr<IAudioInputBackend> input_;
    std::shared_ptr<TimerScheduler> timers_;
    std::unique_ptr<BufferPlayer> player_;
    std::unique_ptr<MicRecorder> recorder_;

    Cue live_cue_;
    std::vector<float> live_take_;
    Trim live_trim_{0, 0};
    QHash<QString, Parked> parked_;  // by key_of
    Cue recording_for_;

    TimerScheduler::TimerId poll_timer_ = 0;
    TimerScheduler::TimerId debounce_timer_ = 0;
    bool torn_down_ = false;
    bool saved_any_ = false;

    QListWidget *cue_list_ = nullptr;
    QLineEdit *custom_edit_ = nullptr;
    QPushButton *add_button_ = nullptr;
    QComboBox *device_choice_ = nullptr;
    QComboBox *channel_choice_ = nullptr;
    LevelMeter *meter_ = nullptr;
    QLabel *badge_ = nullptr;
    QLabel *cue_title_ = nullptr;
    QLabel *cue_subtitle_ = nullptr;
    TakeView *take_view_ = nullptr;
    QCheckBox *low_cut_ = nullptr;
    QSlider *tone_ = nullptr;
    QSlider *comp_ = nullptr;
    QPushButton *record_button_ = nullptr;
    QPushButton *preview_button_ = nullptr;
    QPushButton *save_button_ = nullptr;
    QPushButton *done_button_ = nullptr;
};

} // namespace qv
