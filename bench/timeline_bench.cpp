// The timeline canvas's waveforms and frames, each beside a reference run in
// the same process:
//  - BM_PeakPyramid: building the pyramid of a 5-minute stereo stem against
//    the ffmpeg program decoding the same stem ("ratio" = pyramid / ffmpeg;
//    the peaks should cost a small fraction of the decode).
//  - BM_GuiWhilePeaksBuild: the worst lateness of a 1 ms timer on the GUI
//    thread while 16 pyramids build on their workers, against the same timer
//    on an idle event loop ("late_ms" and "idle_late_ms").
//  - BM_SceneRebuild/<spp>/<ratio x 10>: rebuilding the cached scene of a
//    16-stem, 5-minute song at 1920x1080 ("frame_ms", target <= 16), beside a
//    plain fill and blit of an image of the same size ("blit_ms").
//  - BM_SteppedScene/<spp>/<busy>: the scene of a 17-lane, 5-minute song at
//    1920x1080 rebuilt on the window thread in one step ("one_step_ms" and
//    its longest, "one_step_max_ms", as before) beside the same rebuild in
//    steps between events: the longest step ("step_max_ms", target <= 16),
//    the steps per scene ("steps") and the time until the new scene is shown
//    ("whole_ms"); busy 1 runs a spinning thread per core meanwhile, as the
//    decoders of a big load at its end.
//  - BM_PlayheadRepaint: a playhead strip repaint over the cached scene
//    against a full repaint that rebuilds it ("ratio" = strip / full).
//  - BM_OverlayScene/<spp>/<ratio x 10>/<drift view>: the same song with every
//    overlay (200 markers, 60 guide clips, 20 light cues, 5 cuts, 2 comp
//    lanes, 600 drift ticks, anchors, trim and fades) at 1920x1080
//    ("frame_ms", target <= 16), beside the same fill and blit ("blit_ms").
#include "core/app/ffmpeg_programs.h"
#include "core/audio/audio_codec.h"
#include "core/dsp/multi_res_peaks.h"
#include "gui/timeline/canvas_demo.h"
#include "gui/timeline/peak_build_worker.h"
#include "gui/theme/stylesheet.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <atomic>

namespace {

using namespace qv;
using qv::bench::timed;

constexpr int RATE = 44100;
constexpr int SECONDS = 300;

struct StemFixture {
    QTemporaryDir dir;
    QString mp3;
    AudioSegment stem;
    bool ready = false;

    StemFixture() {
        std::vector<float> samples(static_cast<size_t>(RATE) * SECONDS * 2);
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (size_t f = 0; f < samples.size() / 2; ++f) {
            const double t = static_cast<double>(f) / RATE;
            const float v = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * t));
            samples[2 * f] = v + noise(rng);
            samples[2 * f + 1] = v + noise(rng);
        }
        stem = AudioSegment::from_float_interleaved(samples, RATE, 2, 2);
        mp3 = dir.filePath("stem.mp3");
        ready = encode_audio_file(stem, mp3, {AudioFileFormat::Mp3, "192k"}).ok();
    }
};

StemFixture &stem_fixture() {
    static StemFixture f;
    return f;
}

double run_ffmpeg_decode(const QString &file) {
    const auto start = std::chrono::steady_clock::now();
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(ffmpeg_programs().ffmpeg,
            {"-nostdin", "-loglevel", "error", "-i", "file:" + file, "-f", "s16le", "-ac", "2", "-"});
    p.waitForFinished(-1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PeakPyramid(benchmark::State &state) {
    StemFixture &fx = stem_fixture();
    if (!fx.ready) {
        state.SkipWithError("could not prepare the stem (is ffmpeg installed?)");
        return;
    }
    double peaks_s = 0, ffmpeg_s = 0;
    for (auto _ : state) {
        peaks_s += timed([&] { benchmark::DoNotOptimize(MultiResPeaks::from_audio(fx.stem)); });
        ffmpeg_s += run_ffmpeg_decode(fx.mp3);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["peaks_ms"] = peaks_s / n * 1000;
    state.counters["ffmpeg_ms"] = ffmpeg_s / n * 1000;
    state.counters["ratio"] = ffmpeg_s > 0 ? peaks_s / ffmpeg_s : 0.0;
}
BENCHMARK(BM_PeakPyramid)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Worst lateness (ms) of a 1 ms timer over the time `busy` says work goes on.
double worst_timer_lateness(const std::function<bool()> &busy, int min_ms) {
    QEventLoop loop;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    double worst = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, (now - last) / 1e6 - 1.0);
        last = now;
        if (clock.elapsed() >= min_ms && !busy()) loop.quit();
    });
    probe.start();
    loop.exec();
    return worst;
}

void BM_GuiWhilePeaksBuild(benchmark::State &state) {
    StemFixture &fx = stem_fixture();
    double late = 0, idle = 0, build_ms = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<PeakBuildWorker>> workers;
        int done = 0;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 16; ++i) {
            workers.push_back(std::make_unique<PeakBuildWorker>(QString::number(i), fx.stem, 0));
            QObject::connect(workers.back().get(), &QThread::finished, [&] { ++done; });
            workers.back()->start();
        }
        late = std::max(late, worst_timer_lateness([&] { return done < 16; }, 0));
        build_ms = t.elapsed();
        for (auto &w : workers) w->wait();
        idle = std::max(idle, worst_timer_lateness([] { return false; }, static_cast<int>(build_ms)));
    }
    state.counters["late_ms"] = late;
    state.counters["idle_late_ms"] = idle;
    state.counters["build_ms"] = build_ms;
}
BENCHMARK(BM_GuiWhilePeaksBuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Five-minute stems at 1920x1080, scrolled a minute in, as a big song is seen.
test::DemoOptions big_song(double spp, int stems = 16) {
    test::DemoOptions o;
    o.stems = stems;
    o.minutes = 5.0;
    o.width = 1920;
    o.height = 1080;
    o.spp = spp;
    o.scroll_s = 60.0;
    o.playhead_s = 61.0;
    return o;
}

// A 16-stem, 5-minute song at 1920x1080 with every visible waveform delivered.
struct SongCanvas {
    TimelineCanvas canvas;
    explicit SongCanvas(double spp) {
        test::DemoOptions o = big_song(spp);
        o.cuts = {{90000, 100000}};
        test::lay_demo_song(canvas, o);
    }
    ~SongCanvas() { canvas.shutdown(); }
};

QImage target_image(const QSize &size, double ratio) {
    QImage img((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(ratio);
    return img;
}

// The song of the zoom being measured, kept for its runs at both ratios.
// Widgets must be gone before the application object: released by the
// benchmark's teardown, never left to static destruction.
std::unique_ptr<SongCanvas> &scene_song() {
    static std::unique_ptr<SongCanvas> song;
    return song;
}
double scene_song_spp = 0;

void release_scene_song(const benchmark::State &state) {
    if (state.range(1) == 20) scene_song().reset();  // the last ratio of this zoom
}

// Times a scene rebuild and render of `canvas` against a full-frame blit of
// the same size, side by side in each iteration.
void measure_scene_rebuild(benchmark::State &state, TimelineCanvas &canvas, double ratio) {
    if (test::render_demo(canvas, ratio).isNull()) {
        state.SkipWithError("the waveforms did not come");
        return;
    }
    QImage out = target_image(canvas.size(), ratio);
    QImage scene = target_image(canvas.size(), ratio);
    double frame_s = 0, blit_s = 0;
    for (auto _ : state) {
        canvas.update_scene();
        frame_s += timed([&] { canvas.render(&out); });
        blit_s += timed([&] {
            scene.fill(Qt::black);
            QPainter p(&out);
            p.drawImage(QPointF(0, 0), scene);
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["frame_ms"] = frame_s / n * 1000;
    state.counters["blit_ms"] = blit_s / n * 1000;
    state.counters["ratio"] = blit_s > 0 ? frame_s / blit_s : 0.0;
}

void BM_SceneRebuild(benchmark::State &state) {
    const double spp = static_cast<double>(state.range(0));
    const double ratio = static_cast<double>(state.range(1)) / 10.0;
    auto &song = scene_song();
    if (!song || scene_song_spp != spp) {
        song.reset();
        song = std::make_unique<SongCanvas>(spp);
        scene_song_spp = spp;
    }
    TimelineCanvas &canvas = song->canvas;
    measure_scene_rebuild(state, canvas, ratio);
}
BENCHMARK(BM_SceneRebuild)
    ->Apply([](benchmark::internal::Benchmark *b) {
        for (int64_t spp : {1, 32, 2000, 20000})  // both ratios of one zoom in a row
            for (int64_t ratio : {10, 20}) b->Args({spp, ratio});
    })
    ->Teardown(release_scene_song)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

// A 17-lane song (16 stems and a click, as a 16-stem import with its click),
// shown, so that scene rebuilds run in its paint events as on screen.
void BM_SteppedScene(benchmark::State &state) {
    const double spp = static_cast<double>(state.range(0));
    TimelineCanvas canvas;
    test::lay_demo_song(canvas, big_song(spp, 17));
    canvas.show();
    if (!QTest::qWaitForWindowExposed(&canvas) || test::render_demo(canvas).isNull()) {
        canvas.shutdown();
        state.SkipWithError("the canvas was not shown or the waveforms did not come");
        return;
    }
    std::atomic<bool> spin{state.range(1) == 1};
    std::vector<std::thread> busy;
    if (spin)
        for (int i = 0; i < std::max(1, QThread::idealThreadCount()); ++i)
            busy.emplace_back([&spin] {
                volatile unsigned x = 0;
                while (spin.load(std::memory_order_relaxed)) x = x + 1;
            });
    double one_step_s = 0, one_step_max_s = 0, whole_s = 0;
    int steps = 0;
    for (auto _ : state) {
        // Today's rebuild: the whole scene inside one paint.
        canvas.set_stepped_scene(false);
        canvas.update_scene();
        const double one = timed([&] { canvas.repaint(); });
        one_step_s += one;
        one_step_max_s = std::max(one_step_max_s, one);
        // The stepped one: paints and steps as the event loop runs them.
        canvas.set_stepped_scene(true);
        const int steps_before = canvas.scene_steps_taken();
        canvas.update_scene();
        whole_s += timed([&] {
            canvas.repaint();
            while (canvas.scene_build_running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        });
        steps += canvas.scene_steps_taken() - steps_before;
    }
    spin = false;
    for (auto &t : busy) t.join();
    canvas.shutdown();
    const double n = static_cast<double>(state.iterations());
    state.counters["one_step_ms"] = one_step_s / n * 1000;
    state.counters["one_step_max_ms"] = one_step_max_s * 1000;
    state.counters["step_max_ms"] = canvas.longest_scene_step_ms();
    state.counters["steps"] = steps / n;
    state.counters["whole_ms"] = whole_s / n * 1000;
}
BENCHMARK(BM_SteppedScene)
    ->ArgsProduct({{2000, 20000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

// The 16-stem song with every overlay of the editing tools.
struct OverlaySongCanvas {
    TimelineCanvas canvas;
    test::OverlaySong song;
    explicit OverlaySongCanvas(double spp) {
        test::DemoOptions o = big_song(spp);
        o.cuts = {{30000, 32000}, {62000, 64000}, {90000, 100000}, {150000, 151000}, {200000, 210000}};
        test::lay_demo_song(canvas, o);
        test::OverlayOptions ov;
        ov.markers = 200 - 3 - 20;  // with the scene, other-profile and raw device markers and the cues
        ov.guide_clips = 60;
        ov.light_cues = 20;
        ov.ticks = 600;
        test::lay_overlays(canvas, song, o, ov);
    }
    ~OverlaySongCanvas() { canvas.shutdown(); }
};

std::unique_ptr<OverlaySongCanvas> &overlay_song() {
    static std::unique_ptr<OverlaySongCanvas> song;
    return song;
}
double overlay_song_spp = 0;

void release_overlay_song(const benchmark::State &state) {
    if (state.range(1) == 20 && state.range(2) == 1) overlay_song().reset();  // the last run of this zoom
}

void BM_OverlayScene(benchmark::State &state) {
    const double spp = static_cast<double>(state.range(0));
    const double ratio = static_cast<double>(state.range(1)) / 10.0;
    auto &song = overlay_song();
    if (!song || overlay_song_spp != spp) {
        song.reset();
        song = std::make_unique<OverlaySongCanvas>(spp);
        overlay_song_spp = spp;
    }
    TimelineCanvas &canvas = song->canvas;
    canvas.set_tempo_norm_view(state.range(2) == 1);
    measure_scene_rebuild(state, canvas, ratio);
}
BENCHMARK(BM_OverlayScene)
    ->Apply([](benchmark::internal::Benchmark *b) {
        for (int64_t spp : {1, 32, 2000, 20000})
            for (int64_t ratio : {10, 20})
                for (int64_t view : {0, 1}) b->Args({spp, ratio, view});
    })
    ->Teardown(release_overlay_song)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

void BM_PlayheadRepaint(benchmark::State &state) {
    SongCanvas song(2000.0);
    TimelineCanvas &canvas = song.canvas;
    if (test::render_demo(canvas).isNull()) {
        state.SkipWithError("the waveforms did not come");
        return;
    }
    QImage out = target_image(canvas.size(), 1.0);
    double strip_s = 0, full_s = 0;
    int64_t ms = 61000;
    for (auto _ : state) {
        canvas.set_playhead_ms(static_cast<double>(ms += 30));
        const int x = canvas.geometry().playhead_x();
        strip_s += timed([&] { canvas.render(&out, QPoint(), QRegion(x - 40, 0, 80, canvas.height())); });
        canvas.update_scene();
        full_s += timed([&] { canvas.render(&out); });
    }
    state.counters["strip_ms"] = strip_s / static_cast<double>(state.iterations()) * 1000;
    state.counters["full_ms"] = full_s / static_cast<double>(state.iterations()) * 1000;
    state.counters["ratio"] = full_s > 0 ? strip_s / full_s : 0.0;
}
BENCHMARK(BM_PlayheadRepaint)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

} // namespace
