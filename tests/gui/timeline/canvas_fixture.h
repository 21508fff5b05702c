#pragma once
// Small helpers for the timeline canvas tests: silent stems of a given
// length, a canvas state with lanes and no widget, and a log of every signal
// a canvas emits.
#include "core/audio/audio_segment.h"
#include "gui/timeline/lane_ops.h"
#include "gui/timeline/timeline_canvas.h"

#include <QMetaMethod>
#include <QSignalSpy>

#include <memory>
#include <vector>

namespace qv::test {

inline AudioSegment frames_of_silence(int64_t frames, int rate = 44100, int channels = 1) {
    return AudioSegment::silent_frames(frames, rate, channels, 2);
}

inline int64_t ms_to_samples(double ms, int rate = 44100) { return static_cast<int64_t>(ms / 1000.0 * rate); }

// Lanes of the given lengths (frames) and offsets (samples) on a bare state.
struct StateWithLanes {
    CanvasState state;
    StateWithLanes(std::vector<std::pair<int64_t, int64_t>> lengths_and_offsets, int width = 1200, int height = 600) {
        state.widget_width = width;
        state.widget_height = height;
        int i = 0;
        for (const auto &[frames, offset] : lengths_and_offsets)
            lanes::append_track(state, QStringLiteral("lane%1").arg(i++), QStringLiteral("Lane"),
                                frames_of_silence(frames), AddTrackOptions{.offset_samples = offset});
    }
    TrackData &lane(int i) { return *state._tracks[i]; }
};

// Every signal of the canvas, by name, in the order they were emitted.
class SignalLog {
public:
    explicit SignalLog(TimelineCanvas &canvas) {
        const QMetaObject *mo = canvas.metaObject();
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() != QMetaMethod::Signal) continue;
            names_.push_back(QString::fromLatin1(m.name()));
            spies_.push_back(std::make_unique<QSignalSpy>(&canvas, m));
        }
    }
    // Names of the signals that fired, each once per emission.
    QStringList fired() const {
        QStringList out;
        for (size_t i = 0; i < spies_.size(); ++i)
            for (int k = 0; k < spies_[i]->count(); ++k) out << names_[i];
        return out;
    }
    QSignalSpy &spy(const QString &name) {
        for (qsizetype i = 0; i < names_.size(); ++i)
            if (names_[i] == name) return *spies_[i];
        throw std::out_of_range(name.toStdString());
    }
    const QStringList &names() const { return names_; }

private:
    QStringList names_;
    std::vector<std::unique_ptr<QSignalSpy>> spies_;
};

} // namespace qv::test
