#pragma once
// The click stem and track placement: which track is the click and which the
// drums, reading click ticks, the end-alignment of the click with its manual
// correction, the pre-roll it needs, and the Time Shift tool's offsets with
// their undo steps (shared with the click alignment). GUI thread only.
#include "core/audio/audio_segment.h"
#include "core/audio/stem_audio_map.h"
#include "gui/timeline/peak_build_worker.h"
#include "core/model/track_model.h"
#include "core/util/json.h"

#include <map>

#include <QObject>

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

class WorkbenchWidget;
struct StoredCues;

// One track's move: offset and, for the click, its correction, before and after.
struct OffsetEntry {
    QString track_id;
    qint64 offset_before = 0;
    std::optional<qint64> adjust_before;
    qint64 offset_after = 0;
    std::optional<qint64> adjust_after;
};

// Where the intro cues go: the spoken title's end and the count "2", "3", "4".
struct IntroCuePlan {
    qint64 title_ms = 0;
    std::array<qint64, 3> counts{};
    bool operator==(const IntroCuePlan &) const = default;
};

// The undo state of a click edit: the click's audio and parameters, every
// track's offset, the lane offsets, the markers and the pre-roll.
struct ExtraBarSnapshot {
    QString track_id;
    StemAudioMap audio;  // the click alone, as the window kept it
    std::optional<AudioSegment> original_audio;
    std::optional<ExtraBarEdit> extra_bar;
    bool double_time = false;
    QString filepath;
    QString filename;
    qint64 duration_ms = 0;
    std::map<QString, qint64> offsets;
    std::map<QString, int64_t> canvas_offsets;
    std::vector<ojson> markers;
    double padding = 0.0;
    int extra_bar_padding = 0;
};

class WorkbenchClick : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchClick(WorkbenchWidget &wb);

    // ---- finding the click and the drums ----
    std::optional<QString> _find_click_track_id() const;
    const TrackModel *_find_drums_track() const;
    // Tick times in whole ms of the buffer's own time: samples above 0.15 of
    // the loudest, more than 100 ms apart. With a limit the first tick past
    // it ends the scan.
    // Only the span up to the limit and DETECTION_TAIL_MS past it is read,
    // and its loudest sample sets the threshold.
    static std::vector<qint64> _detect_clicks(const AudioSegment &audio, std::optional<qint64> max_ms = 10000);
    // How far past the limit the tick that ends the scan is looked for: one
    // beat at 30 BPM, the slowest click.
    static constexpr qint64 DETECTION_TAIL_MS = 2000;
    static qint64 detection_span_ms(qint64 max_ms);
    // The intro count is read from this much of the timing stem.
    static constexpr qint64 INTRO_SCAN_MS = 10000;

    // ---- intro cues ----
    // From at least four ticks in user ms; none with fewer.
    static std::optional<IntroCuePlan> intro_cue_plan(const std::vector<qint64> &ticks_user_ms);
    // Title and count-in markers read from the intro count or click stem.
    // In self-record mode, cues without a recording are offered for recording
    // on the next event-loop turn (`prompt_missing`).
    void _generate_auto_markers(const QString &meta_title = QString(), bool prompt_missing = true);
    // The same after an import: the ticks are read on a background thread and
    // the cues placed in one step on this one, then `then` runs. Dropped when
    // the song is replaced meanwhile.
    void _generate_auto_markers_in_background(std::function<void()> then);
    // Takes the remembered (missing texts, metadata title) and asks to record
    // the texts still missing; after recording, the intro cues run again.
    void _offer_default_cue_recording();
    // The record offer's (missing texts, metadata title), consumed on the next turn.
    std::optional<std::pair<QStringList, QString>> _pending_default_cue_prompt;
    void _place_intro_cues();
    void _update_align_click_visibility();
    // The stem the count is read from and the span of it that is read.
    struct IntroTiming {
        QString track_id;
        StemAudioMap stem;  // that stem alone, readable off this thread
        AudioSegment span() const { return stem.first_ms(track_id, detection_span_ms(INTRO_SCAN_MS)); }
    };
    // Which intro cues the settings ask for (read on any thread).
    struct IntroChoice {
        bool title = true;
        bool count = true;
        bool any() const { return title || count; }
        static IntroChoice from_settings();
    };
    // The cue texts the intro of a song titled `title` places: the title, then the counts.
    static QStringList intro_cue_texts(const QString &title, IntroChoice choice);
    QString intro_title(const QString &meta_title) const;
    std::optional<IntroTiming> _intro_timing() const;
    // Places the intro cues from the ticks (in the stem's own time) of
    // `track_id`, and redraws and saves them.
    void _apply_intro_ticks(const QString &track_id, std::vector<qint64> ticks, const QString &meta_title,
                            bool prompt_missing, IntroChoice choice);
    // The markers' part of it: whether the song changed, left for the caller
    // to redraw and save.
    bool _place_intro_markers(const QString &track_id, std::vector<qint64> ticks, const QString &meta_title,
                              bool prompt_missing, const StoredCues *found, IntroChoice choice);
    bool _is_generated_click(const QString &track_id) const;

    // ---- generated click ----
    // "Click {bpm}bpm (generated).wav" with the tempo in its shortest form.
    static QString generated_click_name(double bpm);
    // Whether regenerating may delete the old click file: only one inside the
    // song's folder whose name says it was generated.
    static bool may_delete_generated(const QString &path, const QString &song_folder);
    void _add_generated_click_track();
    // Old generated click files waiting until no committed project state names them.
    QStringList pending_click_deletes() const { return pending_deletes_; }
    // After a save (and now): deletes the waiting files the committed state no longer names.
    void _delete_replaced_clicks();

    // ---- offsets ----
    // One bar of four beats at the song's tempo (120 without one, at least 20,
    // so a negative tempo gives the longest bar).
    static double time_shift_bar_ms(double bpm);
    qint64 _track_offset_ms(const QString &track_id) const;
    void _apply_track_offset(const QString &track_id, qint64 offset_ms, std::optional<qint64> adjust_ms);
    void _push_offset_command(const QString &description, const QString &track_id, qint64 offset_before,
                              std::optional<qint64> adjust_before, qint64 offset_after,
                              std::optional<qint64> adjust_after);
    void _push_offset_batch(const QString &description, const std::vector<OffsetEntry> &entries);
    void _enforce_click_alignment(const QString &click_id);
    void _resync_click_offset(const QString &click_id);
    void _recalculate_canvas_total_samples();
    // The length the placement rule uses: the loaded audio, else the stored duration.
    qint64 track_length_ms(const TrackModel &track) const;
    // File name, else the role's display name.
    static QString track_name(const TrackModel &track);

    // ---- click edits ----
    // The unedited stem with double time, then the extra bars.
    static AudioSegment edited_click(const AudioSegment &unedited, const TrackModel &track);
    ExtraBarSnapshot _capture_extra_bar_state(const QString &track_id) const;
    void _restore_extra_bar_state(const ExtraBarSnapshot &snapshot);
    void _rebuild_extra_bar_track(const QString &track_id);
    void _sync_canvas_double_time(const QString &track_id, bool on);
    void _refresh_track_waveform(const QString &track_id, const AudioSegment &audio);
    void _show_track_waveform(const QString &track_id, const AudioSegment &audio, const PeaksPtr &peaks);
    // A click edit ("+", "-", double time, a click made) asked for and not yet in.
    bool edits_pending() const { return edit_running_ || !queued_edits_.empty() || click_making_; }

public slots:
    void _add_extra_bar(const QString &track_id);
    void _remove_extra_bar(const QString &track_id);
    void _toggle_double_time(const QString &track_id);
    void _on_time_shift_mode_toggled(bool enabled);
    void _on_track_time_shifted(const QString &track_id, qint64 delta_ms);
    void _reset_time_shift(const QString &track_id);

private:
    TrackModel *track(const QString &track_id);
    void set_lane_offset(const QString &track_id, qint64 offset_ms);
    // The click's audio is loaded; else the "not loaded" toast and false.
    bool click_loaded(const QString &track_id);
    void after_click_edit(const QString &description, const ExtraBarSnapshot &before);

    // The click's lane edits, made one at a time in the order asked.
    enum class ClickEdit { AddBar, RemoveBar, DoubleTime };
    struct QueuedEdit {
        ClickEdit kind;
        QString track_id;
        quint64 song;  // the song it was asked for
    };
    // What the pool made for one: the edit's parameters, the audio and
    // waveform they give, or why it was refused; the message it ends with.
    struct MadeEdit {
        AudioSegment original;
        std::optional<ExtraBarEdit> extra_bar;
        bool double_time = false;
        AudioSegment edited;
        SharedFloatAudio samples;  // the engine's, at its rate; null: left to it
        int samples_rate = 0;
        PeaksPtr peaks;
        QString description;
        std::optional<std::pair<QString, QString>> refused, told;
    };
    // A generated click as the pool made it: its audio, whether its file was
    // written, the engine's samples (null: left to it) and its waveform.
    struct MadeClick {
        AudioSegment audio;
        Status written;
        SharedFloatAudio samples;
        int samples_rate = 0;
        PeaksPtr peaks;
    };
    void _put_generated_click(double bpm, int bars, const QString &name, const QString &path,
                              const std::optional<QString> &existing, MadeClick &made);
    void request_edit(ClickEdit kind, const QString &track_id);
    void start_next_edit();
    void begin_edit(const QueuedEdit &edit);
    // Any thread.
    static MadeEdit make_edit(ClickEdit kind, TrackModel model, AudioSegment original, bool engine, int rate,
                              int channels);
    // Takes what it keeps out of `made`.
    void finish_edit(const QueuedEdit &edit, MadeEdit &made);
    // Drops the edit being made and those asked after it.
    void drop_click_edits();

    WorkbenchWidget &wb_;
    QStringList pending_deletes_;
    std::deque<QueuedEdit> queued_edits_;
    bool edit_running_ = false;
    bool click_making_ = false;
    quint64 edit_serial_ = 0;
};

} // namespace qv
