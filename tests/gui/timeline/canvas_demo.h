#pragma once
// The canvas demo scene: generated stems (sine, noise, click and a swelling
// tone, in turn), each starting a little after the one before, optionally one
// stretched, one warped by anchors and song cuts, laid on a canvas at a
// chosen zoom (or zoomed to fit) with the playhead placed. Used by the canvas
// screenshot tests and by the quivolt_canvas_demo program.
#include "core/audio/audio_segment.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "support/wav_synth.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace qv::test {

enum class DemoSignal { Sine, Noise, Click, Swell };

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
    double spp = 0.0;            // display samples per pixel; 0: the whole song fits
    double scroll_s = 0.0;       // display seconds at the timeline's left edge
    int stretched_lane = -1;     // this lane is stretched four times
    int anchored_lane = -1;      // this lane is warped by anchors
    std::vector<std::pair<qint64, qint64>> cuts;  // user ms
    bool cut_mode = false;
};

// Ten stems, one stretched 4x, one warped by anchors, two cuts (one narrow).
inline DemoOptions showcase_options(double minutes) {
    DemoOptions o;
    o.stems = 10;
    o.minutes = minutes;
    o.stretched_lane = 1;
    o.anchored_lane = 2;
    o.playhead_s = 25.0;
    o.cuts = {{40000, 52000}, {100000, 101000}};
    o.cut_mode = true;
    return o;
}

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
    case DemoSignal::Swell: {
        // A tone that swells and fades every 6 s: shape at every zoom. Both
        // repeat every 6 s (660 cycles of 110 Hz), so one period is computed.
        std::vector<float> samples(static_cast<size_t>(ms / 1000.0 * rate));
        const size_t period = std::min(samples.size(), static_cast<size_t>(6 * rate));
        for (size_t i = 0; i < period; ++i) {
            const double t = static_cast<double>(i) / rate;
            const double swell = std::sin(std::numbers::pi * t / 6.0);
            const double env = 0.08 + 0.82 * swell * swell;
            samples[i] = static_cast<float>(env * std::sin(2 * std::numbers::pi * 110.0 * t));
        }
        for (size_t i = period; i < samples.size(); ++i) samples[i] = samples[i - period];
        return AudioSegment::from_float_interleaved(samples, rate, 1, 2);
    }
    case DemoSignal::Click:
        break;
    }
    const SynthAudio a = make_click_track(120.0, 4, ms, rate, 1);
    return AudioSegment::from_float_interleaved(a.samples, rate, 1, 2);
}

inline DemoSignal demo_signal(int i) { return static_cast<DemoSignal>(i % 4); }

inline const char *demo_signal_name(DemoSignal kind) {
    switch (kind) {
    case DemoSignal::Sine: return "sine";
    case DemoSignal::Noise: return "noise";
    case DemoSignal::Click: return "click";
    case DemoSignal::Swell: return "swell";
    }
    return "";
}

// Lays the scene on `canvas` (resized to the options' size) and sets the view.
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
                         {.offset_samples = offset,
                          .color = QColor(QString::fromLatin1(TRACK_COLORS[i % 8])),
                          .stretch_ratio = i == o.stretched_lane ? 4.0 : 1.0});
        if (i == o.anchored_lane) {
            // The first third played in half its time, the rest stretched to fit.
            const double len_ms = audio.length_ms();
            canvas.set_track_warp_markers(id, {{0.0, 0.0}, {len_ms / 3, len_ms / 6}, {len_ms, len_ms}});
        }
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
    canvas.state()._song_cuts.clear();
    for (const auto &[a, b] : o.cuts) {
        SongCut cut;
        cut.start_ms = a;
        cut.end_ms = b;
        canvas.state()._song_cuts.push_back(cut);
    }
    canvas.state()._cut_mode = o.cut_mode;
    const int timeline_w = std::max(1, o.width - TimelineCanvas::HEADER_WIDTH);
    const double fit_spp = std::max(1.0, static_cast<double>(canvas._total_display_samples()) / timeline_w);
    canvas.set_samples_per_pixel(o.spp > 0 ? o.spp : fit_spp);
    canvas.set_scroll_samples(static_cast<int64_t>(o.scroll_s * 44100));
    canvas.set_playhead_ms(o.playhead_s * 1000.0);
    return lanes;
}

// Everything the editing overlays draw, laid over a demo song: markers of
// every kind, guide clips with waveforms, light cues with fades, block,
// scene and device events, per-stem, song and group anchors, click drift
// ticks, trim and fades, and comp regions on two lanes (keep and mute).
struct OverlayOptions {
    int markers = 8;       // guide and device markers spread over the song
    int guide_clips = 6;
    int light_cues = 4;
    int ticks = 60;        // click ticks of the drift view, one per beat
};

// The marker list lives here; the canvas holds it by reference.
struct OverlaySong {
    MarkerList markers;
};

inline void lay_overlays(TimelineCanvas &canvas, OverlaySong &song, const DemoOptions &demo, const OverlayOptions &o) {
    CanvasState &s = canvas.state();
    const double song_ms = demo.minutes * 60000.0;
    const int rate = 44100;
    // Markers: guide cues, then a block toggle, a scene, a device event with
    // extra commands and one of another profile, then the light cues.
    MarkerList &m = song.markers;
    m.clear();
    for (int i = 0; i < o.markers; ++i) {
        ojson mk;
        mk["time_ms"] = 3000.0 + i * (song_ms - 6000.0) / std::max(1, o.markers);
        switch (i % 4) {
        case 0: mk["text"] = "Verse"; break;
        case 1: mk["text"] = "Chorus"; mk["_fallback"] = true; break;
        case 2: mk["type"] = "pedal"; mk["value"] = 3; mk["text"] = "Block"; break;
        default:
            mk["type"] = "device"; mk["profile"] = "xair"; mk["control"] = "ch05_fader";
            mk["text"] = "Fader"; mk["commands"] = ojson::array({1, 2, 3});
        }
        m.push_back(mk);
    }
    // Placed between the others' labels (fractions of the song).
    ojson scene_marker{{"type", "scene"}, {"time_ms", song_ms * 0.55}, {"text", "Lead"}};
    m.push_back(scene_marker);
    ojson other{{"type", "device"}, {"profile", "other"}, {"time_ms", song_ms * 0.45}, {"text", "Other"}};
    m.push_back(other);
    ojson raw{{"type", "device"}, {"profile", "xair"}, {"time_ms", song_ms * 0.93}, {"raw_kind", "cc"},
              {"raw_channel", 1}, {"raw_number", 20}, {"value", 63.6}, {"text", "stored"}};
    m.push_back(raw);
    for (int i = 0; i < o.light_cues; ++i) {
        ojson cue{{"type", "light"}, {"time_ms", 4000.0 + i * song_ms / std::max(1, o.light_cues + 1)},
                  {"duration", 6000}, {"text", QStringLiteral("Wash %1").arg(i + 1).toStdString()},
                  {"fade_in_ms", 1500}, {"fade_out_ms", i % 2 ? 2500 : 0}};
        m.push_back(cue);
    }
    canvas.set_markers(m);
    canvas.set_block_labels({{3, QStringLiteral("Drive")}});
    canvas.set_device_colors({{QStringLiteral("xair"), {{QStringLiteral("ch05"), QStringLiteral("#34D399")}}}});
    canvas.set_raw_device_names({{QStringLiteral("xair"), {}}});
    s._active_device_profile = QStringLiteral("xair");
    s._active_device_label = QStringLiteral("X Air");
    s._active_owned_types = {QStringLiteral("pedal"), QStringLiteral("scene")};
    s._fades_enabled = true;

    // Guide clips with their own waveforms.
    s._guide_regions.clear();
    const AudioSegment voice = make_demo_stem(DemoSignal::Swell, 0.04);
    const PeaksPtr voice_peaks = std::make_shared<const MultiResPeaks>(MultiResPeaks::from_audio(voice));
    for (int i = 0; i < o.guide_clips; ++i) {
        const int64_t start = static_cast<int64_t>((2000.0 + i * (song_ms - 4000.0) / std::max(1, o.guide_clips)) / 1000.0 * rate);
        GuideRegion g(i, QStringLiteral("Verse"), start, voice.frame_count(), QString());
        g.peaks = voice_peaks;
        s._guide_regions.push_back(std::move(g));
    }

    // Anchors of the three kinds.
    if (s.track_count() > 0) {
        const QString id = s._tracks[0]->track_id;
        canvas.set_track_warp_markers(id, {{0.0, 0.0}, {song_ms / 4, song_ms / 4 + 800}, {song_ms / 2, song_ms / 2}});
        canvas.set_warp_ui_enabled(true);
    }
    canvas.set_song_warp_markers({{song_ms * 0.35, song_ms * 0.35}, {song_ms * 0.7, song_ms * 0.7}});
    canvas.set_group_warp_markers({{song_ms * 0.55, song_ms * 0.55}});
    if (s.track_count() > 3)
        canvas.set_warp_group_members({s._tracks[2]->track_id}, s._tracks[3]->track_id);

    // Click ticks drifting up to 20 ms either way.
    std::vector<NormalizedTick> ticks;
    for (int i = 0; i < o.ticks; ++i) {
        const double ideal = 1000.0 + i * (song_ms - 2000.0) / std::max(1, o.ticks);
        const double drift = 20.0 * std::sin(i * 0.45);
        ticks.push_back({ideal + drift, ideal, i % 4 == 0});
    }
    canvas.set_tempo_norm(ticks);

    // Trim and fades (display seconds).
    s._trim_start_s = song_ms / 1000.0 * 0.03;
    s._trim_end_s = song_ms / 1000.0 * 0.95;
    s._trim_fade_in_s = 4.0;
    s._trim_fade_out_s = 6.0;

    // Comp: lane 1 keeps two regions (its backing sub-lane shows), lane 2 mutes one.
    auto comp = [&](int lane, const QString &mode, std::vector<std::pair<double, double>> spans_ms) {
        if (lane >= s.track_count()) return;
        TrackData &t = *s._tracks[lane];
        t.comp_enabled = true;
        t.comp_mode = mode;
        for (const auto &[a, b] : spans_ms)
            t.add_comp_region(static_cast<int64_t>(a / 1000.0 * rate), static_cast<int64_t>(b / 1000.0 * rate));
    };
    comp(1, QStringLiteral("keep"), {{song_ms * 0.1, song_ms * 0.25}, {song_ms * 0.5, song_ms * 0.6}});
    comp(2, QStringLiteral("mute"), {{song_ms * 0.3, song_ms * 0.45}});
    canvas.update_scene();
}

// Lanes and guide clips waiting for a waveform image they asked for.
inline bool renders_pending(TimelineCanvas &canvas) {
    for (const auto &t : canvas.state()._tracks)
        if (t->_pending_key) return true;
    for (const auto &g : canvas.state()._guide_regions)
        if (g._pending_key) return true;
    return false;
}

// The canvas drawn at `dpr` once every real lane has its peaks and every
// visible lane its waveform image (a null image when they did not come in time).
inline QImage render_demo(TimelineCanvas &canvas, double dpr = 1.0, int timeout_ms = 60000) {
    const bool ready = QTest::qWaitFor(
        [&] {
            for (const auto &t : canvas.state()._tracks)
                if (!t->loading && !t->peaks && t->peaks_error.isEmpty()) return false;
            return true;
        },
        timeout_ms);
    if (!ready) return {};
    auto draw = [&] {
        QImage img((QSizeF(canvas.size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::transparent);
        canvas.render(&img);
        return img;
    };
    // A paint asks for the images; their delivery repaints.
    for (int round = 0; round < 4; ++round) {
        QImage img = draw();
        if (!renders_pending(canvas)) return img;
        if (!QTest::qWaitFor([&] { return !renders_pending(canvas); }, timeout_ms)) return {};
    }
    return {};
}

} // namespace qv::test
