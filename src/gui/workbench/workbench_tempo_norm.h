#pragma once
// Tempo normalisation: the click's ticks are fitted to the song BPM's exact
// grid, the fit plays as a song-level warp layer under every stem, and the
// click itself is swapped for one synthesised on the grid (a stretched click
// would carry artefacts). Removing it brings the pre-normalisation click
// back. Needs a warp engine. GUI thread only.
#include "core/audio/audio_segment.h"
#include "core/model/track_model.h"
#include "core/timing/tempo_normalization_fit.h"
#include "core/util/json.h"

#include <QObject>

#include <functional>
#include <optional>

namespace qv {

class WorkbenchWidget;

// The click track as apply, remove, undo and redo swap it.
struct TempoNormState {
    QString track_id;
    std::optional<ojson> norm;  // the normalisation in record form
    QString filepath;
    QString filename;
    std::optional<ExtraBarEdit> extra_bar;
    bool double_time = false;
    AudioSegment loaded;
    std::optional<AudioSegment> unprocessed;
    // The whole-ms pre-roll the ticks were placed for.
    double pre_roll_ms = 0.0;
};

class WorkbenchTempoNorm : public QObject {
    Q_OBJECT
public:
    using Fit = std::function<NormalizationResult(const std::vector<ClickTick> &, std::optional<double>)>;

    explicit WorkbenchTempoNorm(WorkbenchWidget &wb);

    // The fit (the song logic's own; tests count its calls).
    Fit fit;

    // "Click {bpm}bpm (normalised).wav" with the tempo in its shortest form.
    static QString normalised_click_name(double bpm);

    bool _apply_tempo_normalisation();
    bool _remove_tempo_normalisation();
    void _restore_tempo_norm_state(const TempoNormState &state);
    // The layer to canvas and engine, and the click buttons.
    void _push_tempo_norm_state();
    TempoNormState _capture_tempo_norm_state(const QString &track_id) const;

public slots:
    void _on_tempo_norm_clicked(bool checked);
    void _on_show_tempo_norm_toggled(bool checked);

private:
    TrackModel *track(const QString &track_id);

    WorkbenchWidget &wb_;
};

} // namespace qv
