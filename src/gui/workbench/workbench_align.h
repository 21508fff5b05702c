#pragma once
// Align Click: shifts the click (or the tracks the user picks) onto a
// reference stem by the best lag of their onset envelopes within half a
// beat, as one undo step, and reports what became of each track. The run is
// synchronous on the GUI thread.
#include "core/audio/audio_segment.h"
#include "core/model/track_model.h"

#include <QObject>
#include <QPoint>
#include <QStringList>

#include <utility>
#include <vector>

namespace qv {

class WorkbenchWidget;

class WorkbenchAlign : public QObject {
    Q_OBJECT
public:
    static constexpr int ALIGN_ENV_RATE = 44100;
    static constexpr double ALIGN_ENV_HOP_MS = 2.0;

    explicit WorkbenchAlign(WorkbenchWidget &wb);

    // Rises of the frame RMS at 44.1 kHz mono, 0 to 1, and the true frame step in ms.
    static std::pair<std::vector<double>, double> _onset_envelope(const AudioSegment &audio,
                                                                  double hop_ms = ALIGN_ENV_HOP_MS);
    // The track's beat read from its own ticks, else from the song's click; 0 when unreadable.
    double _align_beat_ms(const TrackModel &track) const;
    void _run_alignment(const QStringList &track_ids, const QString &reference_id);
    // Name of a track in the report: file name, else role, else id.
    static QString report_name(const TrackModel &track);

public slots:
    void _on_align_click_pressed();
    void _show_align_click_menu(const QPoint &pos);
    void _align_click_to_drums();
    void _open_align_picker();

private:
    const TrackModel *track(const QString &track_id) const;
    WorkbenchWidget &wb_;
};

} // namespace qv
