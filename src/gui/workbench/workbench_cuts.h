#pragma once
// Song cuts, the trim and fade envelope, and the cut preview. Cuts are user
// ms on the song; trim points are engine (export) seconds; the canvas draws
// display time. The preview bakes every stem through the export's per-stem
// path on background threads and swaps the baked buffers into the engine
// while the old ones keep playing. GUI thread only, except the bake.
#include "core/model/song_cut.h"
#include "core/model/st4_song_details.h"
#include "core/timing/time_domains.h"
#include "gui/workbench/cut_bake.h"

#include <QObject>
#include <QPoint>

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QThreadPool;

namespace qv {

class AudioProcessor;
class WorkbenchWidget;

// The four trim values: start and end in engine seconds (none: the song's
// own), fades in seconds.
struct TrimState {
    std::optional<double> start_s;
    std::optional<double> end_s;
    double fade_in_s = 0.0;
    double fade_out_s = 0.0;
    bool operator==(const TrimState &) const = default;
};

// The song-wide seam settings: crossfade, fade in, fade out (ms).
using CutSettings = std::tuple<qint64, qint64, qint64>;

class WorkbenchCuts : public QObject {
    Q_OBJECT
public:
    static constexpr int REBAKE_DEBOUNCE_MS = 250;
    static constexpr int BAKE_WAIT_MS = 5000;

    explicit WorkbenchCuts(WorkbenchWidget &wb);
    ~WorkbenchCuts() override;

    // ---- operations other areas call ----
    void _refresh_cut_ui();
    void _rebuild_cuts_in_mixer();
    void _debounce_cut_rebake();
    void _rebuild_guide_clips_for_cuts();
    void _sync_trim_to_canvas();
    void _push_trim_envelope();
    St4SongDetails &_ensure_st4_details();
    // A workbench clear: the preview, its cache and any pending bake are the old song's.
    void clear_for_new_song();
    // Waits (bounded) for a running bake; no bake starts after it.
    void shutdown();

    bool bake_busy() const { return _bake_busy; }
    bool bake_pending() const { return _bake_pending; }
    quint64 bake_sequence() const { return _bake_seq; }
    // Waits for the running bake to hand its result over (tests, bench).
    bool wait_for_bake(int ms);
    AudioProcessor &preview_processor();
    TrimState trim_state() const;
    // The song's timing the preview in the engine was baked on (none: no
    // bake swapped in since the preview was last loaded).
    const std::optional<TimeDomainState> &preview_timing() const { return preview_timing_; }

    // Decodes baked segments into the engine's samples (the engine's own by default).
    CutBakeDecode decode;

public slots:
    void _on_cut_mode_toggled(bool on);
    void _on_cut_created(qint64 start_ms, qint64 end_ms);
    void _on_cut_removed(int index);
    void _on_cuts_cleared();
    void _on_cut_context_requested(int index, const QPoint &global_pos);
    void _on_cut_crossfade_changed(int ms);
    void _on_cut_fade_in_changed(double seconds);
    void _on_cut_fade_out_changed(double seconds);
    void _on_trim_mode_toggled(bool on);
    void _on_song_trim_changed(double start_s, double end_s);
    void _on_song_fade_changed(double fade_in_s, double fade_out_s);
    void _on_song_trim_released();
    void _on_trim_spin_changed(double start_s, double end_s);
    void _on_trim_fade_spin_changed(double fade_in_s, double fade_out_s);
    void _on_trim_reset();

private:
    std::vector<SongCut> normalized_cuts() const;
    void store_cuts(const std::vector<SongCut> &cuts);
    void _apply_cuts_changed();
    void push_cut_step(const QString &description, const std::vector<SongCut> &before);
    void cut_settings_edit(const QString &description, const std::function<void()> &store);
    void _on_cut_bake_done(const std::shared_ptr<CutBakeResult> &result);
    void _load_prebaked_track(const TrackModel &track, const CutBakeSegment &segment);
    void _restore_mixer_no_cuts();
    void _apply_trim_state(const TrimState &state);
    void _sync_trim_controls();
    void take_trim_baseline();

    WorkbenchWidget &wb_;
    std::shared_ptr<AudioProcessor> processor_;
    QThreadPool *bake_runner_ = nullptr;
    quint64 _bake_seq = 0;
    bool _bake_busy = false;
    bool _bake_pending = false;
    bool shut_down_ = false;
    uint64_t rebake_timer_ = 0;
    std::optional<TrimState> _trim_baseline;
    std::optional<TimeDomainState> bake_timing_;  // the running bake's
    std::optional<TimeDomainState> preview_timing_;
};

} // namespace qv
