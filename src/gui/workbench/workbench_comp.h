#pragma once
// Comp regions of a track and the engine stems they make: in mode "keep" the
// regions play from a backing sub-track ("<id>_bt") while the main stem is
// held silent; in mode "mute" the main stem plays with the regions silenced.
// Also the one way a stem's buffer is swapped in the engine, keeping its live
// state. GUI thread only; stems enter and leave the engine only through its
// add and remove.
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"
#include "core/model/song_cut.h"
#include "core/model/track_model.h"

#include <QObject>

#include <utility>
#include <vector>

namespace qv {

class WorkbenchWidget;
using CompRegionMsList = std::vector<std::pair<qint64, qint64>>;  // as the canvas signals them

class WorkbenchComp : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 BACKING_FADE_MS = 20;
    static constexpr qint64 BACKING_FADE_MIN_MS = 40;  // regions this long or shorter get no fades

    explicit WorkbenchComp(WorkbenchWidget &wb);

    // The regions cut from `source` onto silence of its length; regions are
    // clamped, empty ones skipped, those over 40 ms faded 20 ms each way.
    static AudioSegment build_backing_audio(const AudioSegment &source, const std::vector<CompRegion> &regions);
    static QString backing_id(const QString &track_id) { return track_id + QStringLiteral("_bt"); }

    void _resync_comp_playback(const QString &track_id);
    void _update_backing_track_audio(const QString &track_id, const std::vector<CompRegion> &regions);
    void _update_muted_track_audio(const QString &track_id, const std::vector<CompRegion> &regions);
    // `prepared`: `audio` already in the engine's float form (shared, not copied).
    void _replace_track_in_mixer(const QString &track_id, const AudioSegment &audio, const TrackModel &track,
                                 bool apply_click_edits = true, SharedFloatAudio prepared = nullptr);
    void _update_track_audio(const QString &track_id, const AudioSegment &audio);
    void _remove_backing_track(const QString &track_id);
    void _restore_original_track_audio(const QString &track_id);

public slots:
    void _on_track_comp_toggled(const QString &track_id, bool enabled, const QString &mode);
    void _on_track_comp_regions_changed(const QString &track_id, const qv::CompRegionMsList &regions);
    void _on_track_bt_mute_toggled(const QString &track_id, bool muted);
    void _on_track_bt_solo_toggled(const QString &track_id, bool solo);

private:
    TrackModel *track(const QString &track_id);
    bool engine_has(const QString &id) const;
    double engine_offset(const TrackModel &track) const;
    // With the cut preview loaded the engine holds baked stems: the swap is
    // left to the re-bake, which reads the model and the audio caches.
    bool defer_to_rebake();

    WorkbenchWidget &wb_;
};

} // namespace qv
