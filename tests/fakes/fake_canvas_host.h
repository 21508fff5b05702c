#pragma once
// A small stand-in for the workbench around a timeline canvas: it owns the
// marker list, cuts and lane offsets, applies the canvas's edit signals the
// way the workbench does and hands the data back, so gesture tests see the
// whole edit loop.
#include "gui/timeline/marker_selection.h"
#include "gui/timeline/timeline_canvas.h"

#include <QObject>

#include <algorithm>
#include <vector>

namespace qv::test {

class FakeCanvasHost : public QObject {
public:
    explicit FakeCanvasHost(TimelineCanvas &canvas) : canvas_(canvas) {
        canvas.set_markers(markers);
        connect(&canvas, &TimelineCanvas::marker_moved, this, [this](int idx, qint64 ms) { on_marker_moved(idx, ms); });
        connect(&canvas, &TimelineCanvas::marker_released, this, [this] { ++drags_released; });
        connect(&canvas, &TimelineCanvas::markers_deleted, this, [this](const QList<int> &indices) {
            // Highest first, so each index still names its marker.
            for (int i : indices) markers.erase(markers.begin() + i);
            canvas_.set_markers(markers);
        });
        connect(&canvas, &TimelineCanvas::add_marker_requested, this, [this](const QString &text, const QString &type) {
            ojson m = {{"text", text.toStdString()}, {"type", type.toStdString()}, {"time_ms", add_at_ms}};
            if (type == QLatin1String("light")) m["time_ms"] = text.toLongLong();
            markers.push_back(m);
            canvas_.set_markers(markers);
        });
        connect(&canvas, &TimelineCanvas::light_cue_moved, this, [this](int i, qint64 ms) {
            markers[static_cast<size_t>(i)]["time_ms"] = ms;
            canvas_.set_markers(markers);
        });
        connect(&canvas, &TimelineCanvas::light_cue_resized, this, [this](int i, qint64 dur) {
            markers[static_cast<size_t>(i)]["duration"] = dur;
            canvas_.set_markers(markers);
        });
        connect(&canvas, &TimelineCanvas::light_cue_fade_changed, this, [this](int i, qint64 fin, qint64 fout) {
            if (fin >= 0) markers[static_cast<size_t>(i)]["fade_in_ms"] = fin;
            if (fout >= 0) markers[static_cast<size_t>(i)]["fade_out_ms"] = fout;
            canvas_.set_markers(markers);
        });
        connect(&canvas, &TimelineCanvas::track_time_shifted, this, [this](const QString &id, qint64 delta_ms) {
            // The track's offset moves by whole ms; the lane follows it.
            TrackData *lane = canvas_.state().find_track(id);
            const int64_t base = song_offsets.contains(id) ? song_offsets[id] : 0;
            song_offsets[id] = base + static_cast<int64_t>(delta_ms / 1000.0 * canvas_.state()._sample_rate);
            if (lane) lane->offset_samples = song_offsets[id];
        });
        connect(&canvas, &TimelineCanvas::cut_created, this, [this](qint64 a, qint64 b) {
            SongCut c;
            c.start_ms = a;
            c.end_ms = b;
            cuts.push_back(c);
            canvas_.set_song_cuts(cuts);
        });
        connect(&canvas, &TimelineCanvas::cut_removed, this, [this](int i) {
            cuts.erase(cuts.begin() + i);
            canvas_.set_song_cuts(cuts);
        });
    }

    // Moves the dragged marker, or the whole selection when it is one of
    // several selected, by the same amount.
    void on_marker_moved(int idx, qint64 ms) {
        const qint64 delta = ms - json_int(markers[static_cast<size_t>(idx)], "time_ms");
        QList<int> moved = selection::selected_ascending(canvas_.state());
        if (!moved.contains(idx)) moved = {idx};
        for (int i : moved) markers[static_cast<size_t>(i)]["time_ms"] = json_int(markers[static_cast<size_t>(i)], "time_ms") + delta;
        canvas_.set_markers(markers);
        for (int i : moved) canvas_.update_guide_region_position_only(i, json_int(markers[static_cast<size_t>(i)], "time_ms"));
    }

    void add(ojson marker) {
        markers.push_back(std::move(marker));
        canvas_.set_markers(markers);
    }

    MarkerList markers;
    std::vector<SongCut> cuts;
    QHash<QString, int64_t> song_offsets;
    qint64 add_at_ms = 0;
    int drags_released = 0;

private:
    TimelineCanvas &canvas_;
};

} // namespace qv::test
