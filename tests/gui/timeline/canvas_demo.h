#pragma once
// The canvas demo scene: generated stems (sine, noise and click, in turn),
// each a few minutes long and starting a little after the one before, laid
// on a canvas zoomed to fit, with the playhead placed. Used by the canvas
// screenshot tests and by the quivolt_canvas_demo program.
#include "core/audio/audio_segment.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "support/wav_synth.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <random>

namespace qv::test {

enum class DemoSignal { Sine, Noise, Click };

struct DemoOptions {
    int stems = 3;
    double minutes = 1.0;        // length of every stem
    double stem_step_s = 7.5;    // each stem starts this much after the one before
    int width = 1400;
    int height = 0;              // 0: tall enough for every lane
    double playhead_s = 20.0;    // display seconds
    qint64 preroll_ms = 0;       // negative time offset
    double tempo = 1.0;          // song tempo ratio
    bool placeholder = false;    // one more lane still being separated, at 40 %
};

struct DemoLane {
    QString id;
    DemoSignal kind;
    int64_t offset_samples;
    int64_t frames;
};

inline AudioSegment make_demo_stem(DemoSignal kind, double minutes, int rate = 44100) {
    const int ms = static_cast<int>(minutes * 60000.0);
    switch (kind) {
    case DemoSignal::Sine: {
        const SynthAudio a = make_tone(220.0, ms, rate, 1, 0.6f);
        return AudioSegment::from_float_interleaved(a.samples, rate, 1, 2);
    }
    case DemoSignal::Noise: {
        // Stereo, so the peak worker's mixdown has two channels to average.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
        std::vector<float> samples(static_cast<size_t>(ms / 1000.0 * rate) * 2);
        for (float &s : samples) s = noise(rng);
        return AudioSegment::from_float_interleaved(samples, rate, 2, 2);
    }
    case DemoSignal::Click:
        break;
    }
    const SynthAudio a = make_click_track(120.0, 4, ms, rate, 1);
    return AudioSegment::from_float_interleaved(a.samples, rate, 1, 2);
}

inline DemoSignal demo_signal(int i) { return static_cast<DemoSignal>(i % 3); }

inline const char *demo_signal_name(DemoSignal kind) {
    switch (kind) {
    case DemoSignal::Sine: return "sine";
    case DemoSignal::Noise: return "noise";
    case DemoSignal::Click: return "click";
    }
    return "";
}

// Lays the scene on `canvas` (resized to the options' size) and zooms it to fit.
inline std::vector<DemoLane> lay_demo_song(TimelineCanvas &canvas, const DemoOptions &o) {
    const int lane_count = o.stems + (o.placeholder ? 1 : 0);
    const int fit = TimelineCanvas::GUIDE_TRACK_HEIGHT + 2 + lane_count * 81 + 20;
    canvas.resize(o.width, o.height > 0 ? o.height : std::max(150, fit));
    std::vector<DemoLane> lanes;
    for (int i = 0; i < o.stems; ++i) {
        const AudioSegment audio = make_demo_stem(demo_signal(i), o.minutes);
        const int64_t offset = static_cast<int64_t>(i * o.stem_step_s * audio.frame_rate());
        const QString id = QStringLiteral("stem-%1").arg(i);
        canvas.add_track(id, QString::fromLatin1(demo_signal_name(demo_signal(i))), audio,
                         {.offset_samples = offset, .color = QColor(QString::fromLatin1(TRACK_COLORS[i % 8]))});
        lanes.push_back({id, demo_signal(i), offset, audio.frame_count()});
    }
    if (o.placeholder) {
        canvas.add_loading_track(QStringLiteral("separating"), QStringLiteral("Vocals"),
                                 static_cast<int64_t>(o.minutes * 60 * 44100),
                                 QColor(QString::fromLatin1(TRACK_COLORS[o.stems % 8])));
        canvas.set_loading_progress(QStringLiteral("separating"), 0.4);
    }
    canvas.set_negative_time_offset(o.preroll_ms);
    canvas.set_song_tempo(o.tempo);
    // Zoom to fit, as the workbench does.
    const int timeline_w = std::max(1, o.width - TimelineCanvas::HEADER_WIDTH);
    canvas.set_samples_per_pixel(std::max(1.0, static_cast<double>(canvas._total_display_samples()) / timeline_w));
    canvas.set_scroll_samples(0);
    canvas.set_playhead_ms(o.playhead_s * 1000.0);
    return lanes;
}

// The canvas once every real lane has its peaks, as drawn (a null image
// when the peaks did not come in time).
inline QImage render_demo(TimelineCanvas &canvas, int timeout_ms = 60000) {
    const bool ready = QTest::qWaitFor(
        [&] {
            for (const auto &t : canvas.state()._tracks)
                if (!t->loading && !t->peaks) return false;
            return true;
        },
        timeout_ms);
    if (!ready) return {};
    return canvas.grab().toImage();
}

} // namespace qv::test
