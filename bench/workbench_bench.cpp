// Stem import in the workbench: 16 generated 5-minute stereo stems from the
// drop to the playable song (`tracks_finalised`: decode pool, model, engine,
// canvas lanes), against the ffmpeg program decoding the same files with the
// same parallelism, in one run:
//   ratio         the import's time over ffmpeg's
//   late_ms       the worst lateness of a 1 ms GUI timer during the import,
//                 beside idle_late_ms, the same probe on an idle loop
//   rss_before_mb / rss_after_mb   resident memory before the import and
//                 once the song is playable and its waveforms are built
//   growth_over_float   the growth over one float copy of the stems
//                 (float_mb; pcm16_mb is their decoded 16-bit size)
//   peak_mb       the growth of the peak resident memory during the import
//   touch_s       what this machine takes to write one float copy's worth of
//                 memory never used before from as many threads, once after
//                 the runs: the floor touches none, so beside ffmpeg_s it is
//                 what the machine charges an import for its floats alone
//
// Reopening that song once saved (BM_ReopenSixteenStems) in a workbench on
// screen, against an ffmpeg floor decoding with as many processes as the load
// runs decoders (`decoders`): ratio, late_ms (idle_late_ms on an idle loop
// beside it), stall_ms the longest the GUI thread was busy between two
// probes, import_s for the import that made it, and load1 the machine's
// highest one-minute load average as a reopen began.
//
// The same 16 stems with a 5-minute click on the engine the program chooses
// (BM_SixteenStemsWithClickChosenEngine: the native stream in pre-render
// mode, its sound card faked), as a user has the song: a title cue puts a
// pre-roll before the downbeat, which moves every stem. Its import
// and reopen until every stem plays (import_s / reopen_s) against the
// parallel ffmpeg floor of the same 17 files (ffmpeg_s, and
// reopen_ffmpeg_s with the load's decoders), import_ratio / reopen_ratio:
// each is timed five times, each run right after a run of its floor, so
// that other programs on the machine weigh on both alike; the ratios are the
// medians of the rounds' own, the times the medians of each side's (load1
// the highest one-minute load average as a round began);
// late_ms / stall_ms the worst GUI-timer lateness and GUI-thread stall of
// either (idle_late_ms on an idle loop); peak_over_float the growth of the
// peak resident memory during the import over one float copy of the 17
// stems (float_mb); preroll_marker_ms the GUI thread's time to add the
// title cue a voice would place before the downbeat (no voice is set up, so
// the import places none), which moves every stem by the pre-roll
// (pre_roll_ms) the reopen then has; marker_ms to add a marker that leaves
// the pre-roll as it was.
//
// That song at 90 % speed (BM_SixteenStemsWithClickAt90), which the engine
// renders every stem for: the speed change and the reopen of the song saved
// at 90 % until every stem plays, against the stems' offline stretches alone
// at that ratio on the same cores (see the benchmark for its counters).
//
// Cancelling the import a second in (BM_CancelSixteenStemImport): how long
// the cancel holds the GUI thread and how soon the loader's decoders stop.
//
// The import's final step with a 5-minute click stem against the same import
// without one (BM_ImportFinalStepWithClick, stems made in memory, so only the
// workbench is timed): final_click_ms / final_plain_ms the median time the
// GUI thread is busy from the call handing over the last lane to
// `tracks_finalised`, over eleven imports of each, ratio theirs; import_click_s / import_plain_s
// the median wall time of the whole imports; late_ms the worst GUI-timer
// lateness of one more import with the click.
//
// The reopen of a song with a 5-minute click and its first Cut
// (BM_ReopenClickFirstCut, stems made in memory): reopen_busy_ms the longest
// the GUI thread was busy between two probes from the reopen to its last stem
// and the click's ticks, first_cut_ms the GUI thread's time to switch Cut on,
// beside detect_ms, what finding that click's ticks takes on the thread that
// does it (the window's, where both did it before).
//
// An import's start with a 5,000-song Library (BM_ImportStartLargeLibrary):
// start_ms the GUI thread's time in the import call (the library lookup, the
// song folder, the loader started) with the lookup in the index the Library
// holds, beside disk_start_ms, the same with the lookup reading the library
// file and checking the song folders, as when the Library holds none.
//
// The window before two dialogs (BM_WindowBeforeTheDialogs): Detect Tempo on
// eight 5-minute stems without drums, kept as the engine's floats, and one of
// the 5-minute MP3s picked for a single-song import. detect_hold_ms /
// pick_hold_ms the time the call holds the GUI thread, detect_dialog_ms /
// pick_dialog_ms from the call until its dialog opens, detect_late_ms /
// pick_late_ms the worst GUI-timer lateness from the call to the dialog.
#include "core/app/ffmpeg_programs.h"
#include "core/audio/audio_codec.h"
#include "core/guidevoice/guide_voice.h"
#include "core/store/stem_ingest.h"
#include "gui/timeline/timeline_canvas.h"
#include "core/audio/segment_floats.h"
#include "core/model/guide_marker.h"
#include "core/model/song_model.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"
#include "support/sample_song.h"
#include "gui/workers/track_load_worker.h"
#include "core/app/task_manager.h"
#include "core/dsp/click_synth.h"
#include "core/engine/engine_choice.h"
#include "core/engine/native_warp_audio_engine.h"
#include "core/timing/stretcher.h"
#include "core/timing/time_stretch.h"
#include "fakes/fake_audio_backend.h"

#include "bench_probe.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <thread>

namespace {

constexpr int STEMS = 16;
constexpr int SECONDS = 300;
constexpr int RATE = 44100;

struct Stems {
    QTemporaryDir dir;
    QStringList files;
    bool ready = false;

    Stems() {
        // Encoded side by side: the MP3 encoder is single-threaded.
        std::vector<QProcess *> jobs;
        for (int i = 0; i < STEMS; ++i) {
            const QString wav = dir.filePath(QStringLiteral("src%1.wav").arg(i));
            std::vector<float> samples(static_cast<size_t>(RATE) * SECONDS * 2);
            for (size_t f = 0; f < samples.size() / 2; ++f) {
                const float v = 0.3f * float(std::sin(2 * std::numbers::pi * (110.0 + 20 * i) * double(f) / RATE));
                samples[2 * f] = samples[2 * f + 1] = v;
            }
            if (!qv::write_wav_file(qv::AudioSegment::from_float_interleaved(samples, RATE, 2, 2), wav).ok()) return;
            const QString mp3 = dir.filePath(QStringLiteral("Song - Stem %1.mp3").arg(i));
            auto *p = new QProcess;
            p->start(qv::ffmpeg_programs().ffmpeg,
                     {"-nostdin", "-loglevel", "error", "-y", "-i", wav, "-b:a", "192k", mp3});
            jobs.push_back(p);
            files << mp3;
        }
        ready = true;
        for (QProcess *p : jobs) {
            p->waitForFinished(-1);
            ready = ready && p->exitCode() == 0;
            delete p;
        }
    }
};

Stems &stems() {
    static Stems s;
    return s;
}

// False, with the reason reported, when the stems could not be made.
bool stems_ready(benchmark::State &state) {
    if (stems().ready) return true;
    state.SkipWithError("could not prepare the stems (is ffmpeg installed?)");
    return false;
}

using qv::bench::read_status_kb;

double ffmpeg_decode_all(const QStringList &files, int parallel) {
    return qv::bench::timed([&] {
        int next = 0;
        std::vector<QProcess *> running;
        while (next < files.size() || !running.empty()) {
            while (next < files.size() && int(running.size()) < parallel) {
                auto *p = new QProcess;
                p->setStandardOutputFile(QProcess::nullDevice());
                p->start(qv::ffmpeg_programs().ffmpeg,
                         {"-nostdin", "-loglevel", "error", "-i", files[next++], "-f", "s16le", "-"});
                running.push_back(p);
            }
            running.front()->waitForFinished(-1);
            delete running.front();
            running.erase(running.begin());
        }
    });
}

qv::EngineCandidates plain_engine() {
    qv::EngineCandidates plain;
    plain.native_present = []() -> qv::Result<bool> { return false; };
    plain.build = [](qv::EngineKind, const qv::EngineConfig &c) -> qv::Result<std::unique_ptr<qv::PlaybackEngine>> {
        return std::unique_ptr<qv::PlaybackEngine>(std::make_unique<qv::AudioEngine>(c));
    };
    return plain;
}

// Until `tracks_finalised` (or the probe limit): the worst GUI-timer lateness, negative when it never came;
// `worst_busy` as probe_until gives it.
double until_finalised(qv::WorkbenchWidget &wb, const std::function<void()> &start,
                       const std::function<void(qint64)> &tick = {}, double *worst_busy = nullptr) {
    bool finalised = false;
    const QMetaObject::Connection c =
        QObject::connect(&wb, &qv::WorkbenchWidget::tracks_finalised, [&] { finalised = true; });
    start();
    const double late = qv::bench::probe_until([&] { return finalised; }, tick, worst_busy);
    QObject::disconnect(c);
    return late;
}

// A workbench on the plain engine, or null with the benchmark marked as skipped.
std::unique_ptr<qv::WorkbenchWidget> new_workbench(benchmark::State &state) {
    auto made = qv::WorkbenchWidget::create(nullptr, {plain_engine()});
    if (!made) {
        state.SkipWithError("no engine");
        return nullptr;
    }
    return std::unique_ptr<qv::WorkbenchWidget>(*made);
}

// Saves the song open in `wb` to the library and shuts `wb` down; the song's
// folder, empty when it was not saved.
QString save_and_close(qv::WorkbenchWidget &wb) {
    bool saved = false;
    QObject::connect(&wb, &qv::WorkbenchWidget::song_saved, [&] { saved = true; });
    wb._save_to_library();
    (void)qv::bench::probe_until([&] { return saved; });
    const QString folder = wb.current_song ? wb.current_song->staging_dir.value_or(QString()) : QString();
    (void)wb.wait_for_background(120000);
    wb.shutdown();
    return folder;
}

void BM_ImportSixteenStems(benchmark::State &state) {
    if (!stems_ready(state)) return;
    Stems &s = stems();
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    QTemporaryDir root;
    settings.setValue(QStringLiteral("project_root"), root.path());

    double import_s = 0, ffmpeg_s = 0, late_ms = 0, idle_late_ms = 0;
    long peak_kb = 0, before_kb = 0, after_kb = 0;
    const int parallel = std::min<int>(STEMS, QThread::idealThreadCount() > 0 ? QThread::idealThreadCount() : 4);
    for (auto _ : state) {
        {
            QElapsedTimer idle;
            idle.start();
            idle_late_ms = std::max(idle_late_ms, qv::bench::probe_until([&] { return idle.elapsed() >= 2000; }));
        }
        std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
        if (!wb) break;
        qv::bench::reset_peak_rss();
        const long before = read_status_kb("VmRSS:");
        bool playable = false;
        QObject::connect(wb.get(), &qv::WorkbenchWidget::tracks_finalised, [&] { playable = true; });
        double late = 0;
        import_s += qv::bench::timed([&] {
            wb->ingest_files(s.files);
            late = qv::bench::probe_until([&] { return playable; });
        });
        if (late < 0) {
            state.SkipWithError("the import never became playable");
            break;
        }
        late_ms = std::max(late_ms, late);
        (void)wb->wait_for_background(120000);
        (void)qv::bench::probe_until([&] {
            for (const auto &lane : wb->canvas->state()._tracks)
                if (!lane->peaks && lane->peaks_error.isEmpty()) return false;
            return true;
        });
        peak_kb = std::max(peak_kb, read_status_kb("VmHWM:") - before);
        before_kb = before;
        after_kb = read_status_kb("VmRSS:");
        wb->shutdown();
        wb.reset();
        ffmpeg_s += ffmpeg_decode_all(s.files, parallel);
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    const double n = double(state.iterations());
    const double pcm16_mb = double(STEMS) * SECONDS * RATE * 2 * 2 / (1024.0 * 1024.0);
    state.counters["import_s"] = import_s / n;
    state.counters["ffmpeg_s"] = ffmpeg_s / n;
    state.counters["ratio"] = ffmpeg_s > 0 ? import_s / ffmpeg_s : 0.0;
    state.counters["late_ms"] = late_ms;
    state.counters["idle_late_ms"] = idle_late_ms;
    state.counters["rss_before_mb"] = double(before_kb) / 1024.0;
    state.counters["rss_after_mb"] = double(after_kb) / 1024.0;
    state.counters["pcm16_mb"] = pcm16_mb;
    state.counters["float_mb"] = 2 * pcm16_mb;
    state.counters["growth_over_float"] = double(after_kb - before_kb) / 1024.0 / (2 * pcm16_mb);
    state.counters["peak_mb"] = double(peak_kb) / 1024.0;
    state.counters["touch_s"] = qv::bench::fresh_memory_touch_s(size_t(2 * pcm16_mb * 1024 * 1024), parallel);
}
BENCHMARK(BM_ImportSixteenStems)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ReopenSixteenStems(benchmark::State &state) {
    if (!stems_ready(state)) return;
    Stems &s = stems();
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    double reopen_s = 0, import_s = 0, ffmpeg_s = 0, late_ms = 0, stall_ms = 0, idle_late_ms = 0, load1 = 0;
    // The floor decodes with as many processes as the load runs decoders.
    const int parallel = qv::stem_decoder_count(QThread::idealThreadCount(), STEMS);
    for (auto _ : state) {
        idle_late_ms = std::max(idle_late_ms, qv::bench::idle_lateness_for(2.0));
        QTemporaryDir root;
        settings.setValue(QStringLiteral("project_root"), root.path());
        QString folder;
        {
            std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
            if (!wb) break;
            import_s += qv::bench::timed([&] { (void)until_finalised(*wb, [&] { wb->ingest_files(s.files); }); });
            folder = save_and_close(*wb);
        }
        if (folder.isEmpty()) {
            state.SkipWithError("the song was not saved");
            break;
        }
        std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
        if (!wb) break;
        // On screen, as a user reopens it: the timeline paints as the stems arrive.
        wb->resize(1440, 900);
        wb->show();
        {
            // Its first paint done before the reopen is timed.
            QElapsedTimer shown;
            shown.start();
            (void)qv::bench::probe_until([&] { return shown.elapsed() >= 1000; });
        }
        double late = 0, stall = 0;
        load1 = std::max(load1, qv::bench::load_average_1min());
        // Called from the probed loop, as a click would: the load's own first
        // step (the song cleared, the overlay shown) is measured too.
        reopen_s += qv::bench::timed([&] {
            late = until_finalised(
                *wb, [&] { QTimer::singleShot(0, wb.get(), [&] { wb->load_project(folder); }); }, {}, &stall);
        });
        if (late < 0 || !wb->current_song || int(wb->current_song->tracks.size()) != STEMS) {
            state.SkipWithError("the song did not reopen whole");
            break;
        }
        late_ms = std::max(late_ms, late);
        stall_ms = std::max(stall_ms, stall);
        (void)wb->wait_for_background(120000);
        wb->shutdown();
        wb.reset();
        ffmpeg_s += ffmpeg_decode_all(s.files, parallel);
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    const double n = double(state.iterations());
    state.counters["reopen_s"] = reopen_s / n;
    state.counters["import_s"] = import_s / n;
    state.counters["ffmpeg_s"] = ffmpeg_s / n;
    state.counters["ratio"] = ffmpeg_s > 0 ? reopen_s / ffmpeg_s : 0.0;
    state.counters["late_ms"] = late_ms;
    state.counters["stall_ms"] = stall_ms;
    state.counters["idle_late_ms"] = idle_late_ms;
    state.counters["decoders"] = parallel;
    state.counters["load1"] = load1;
}
BENCHMARK(BM_ReopenSixteenStems)->Iterations(2)->Unit(benchmark::kMillisecond);

// The program's choice of engine where no native stretch module ships: the
// native stream, pre-rendering; the sound card faked, so no device is needed.
qv::EngineCandidates chosen_engine() {
    qv::EngineCandidates c;
    c.native_present = []() -> qv::Result<bool> { return true; };
    c.build = [](qv::EngineKind kind, const qv::EngineConfig &config) -> qv::Result<std::unique_ptr<qv::PlaybackEngine>> {
        if (kind != qv::EngineKind::Native) return qv::fail(QStringLiteral("native only"));
        auto made = qv::NativeWarpAudioEngine::create(config, std::make_shared<qv::test::FakeAudioBackend>(),
                                                      qv::default_stretcher_factory());
        if (!made) return qv::fail(made.error());
        return std::unique_ptr<qv::PlaybackEngine>(std::move(*made));
    };
    c.stretch_backend = [] { return QStringLiteral("offline"); };
    return c;
}

// Whether every stem in the engine plays (none waits for its render).
bool every_stem_plays(qv::WorkbenchWidget &wb) {
    auto *engine = dynamic_cast<qv::AudioEngine *>(wb.mixer);
    if (!engine) return true;
    std::lock_guard l(engine->lock());
    for (const auto &t : engine->tracks())
        if (t->warp.render_pending || !t->data) return false;
    return true;
}

// Every stem plays its render at `speed`, nothing of it still to come.
bool plays_at(qv::WorkbenchWidget &wb, double speed) {
    const qv::WarpControls *warp = wb.warp_controls();
    return !wb.speed->tempo_timer_pending() && !wb.speed->render_busy() && warp &&
           std::abs(warp->clock_tempo_ratio() - 1.0 / speed) < 1e-9 && every_stem_plays(wb);
}

// The 16 stems and a 5-minute click as the chosen-engine benchmarks import
// them: no voice key (the title cue comes from the standard cues installed)
// and every message box declined. The settings it changes come back when it
// goes; `error` says why the song cannot be made, empty when it can.
// A song of three five-minute stems made in memory: a 110 Hz tone for the
// bass and keys, and a click at 120 bpm whose bars begin at `downbeat`.
struct FiveMinuteClickSong {
    explicit FiveMinuteClickSong(float downbeat) {
        std::vector<float> tone(static_cast<size_t>(RATE) * 300 * 2), beats(tone.size(), 0.0f);
        for (size_t f = 0; f < tone.size() / 2; ++f)
            tone[2 * f] = tone[2 * f + 1] = 0.3f * float(std::sin(2 * std::numbers::pi * 110.0 * double(f) / RATE));
        for (size_t beat = 0; beat < 600; ++beat) {
            const float level = beat % 4 == 0 ? downbeat : 0.5f;
            for (size_t i = 0; i < 200; ++i) beats[2 * (beat * RATE / 2 + i)] = beats[2 * (beat * RATE / 2 + i) + 1] = level;
        }
        this->tone = qv::AudioSegment::from_float_interleaved(tone, RATE, 2, 2);
        click = qv::AudioSegment::from_float_interleaved(beats, RATE, 2, 2);
        for (const char *name : {"Click.wav", "Bass.wav", "Keys.wav"}) {
            QFile f(src.filePath(QLatin1String(name)));
            (void)f.open(QIODevice::WriteOnly);
            files << f.fileName();
        }
    }
    std::function<qv::Result<qv::AudioSegment>(const QString &)> decoder() const {
        return [this](const QString &p) -> qv::Result<qv::AudioSegment> {
            return p.endsWith(QLatin1String("Click.wav")) ? click : tone;
        };
    }
    qv::AudioSegment tone, click;
    QTemporaryDir src;
    QStringList files;
};

struct ClickSong {
    QStringList files;
    QString error;
    QSettings settings;
    QVariant saved_root, saved_mode;

    ClickSong() {
        if (!stems().ready) {
            error = QStringLiteral("could not prepare the stems (is ffmpeg installed?)");
            return;
        }
        const QString click = stems().dir.filePath(QStringLiteral("Song - Click.wav"));
        if (!QFileInfo::exists(click) &&
            !qv::write_wav_file(qv::generate_click(120.0, int64_t(SECONDS) * 1000 - 2000, 1, 4), click).ok()) {
            error = QStringLiteral("could not write the click");
            return;
        }
        files = stems().files + QStringList{click};
        saved_root = settings.value(QStringLiteral("project_root"));
        saved_mode = settings.value(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING));
        qv::guide_voice::set_guide_voice_mode(QString::fromLatin1(qv::guide_voice::MODE_ELEVENLABS));
        qv::set_modal_runner([](QMessageBox &box) { box.reject(); });
    }
    ~ClickSong() {
        if (files.isEmpty()) return;
        settings.setValue(QStringLiteral("project_root"), saved_root);
        if (saved_mode.isValid()) settings.setValue(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING), saved_mode);
        else settings.remove(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING));
        qv::set_modal_runner(nullptr);
    }
    // False, with the reason reported, when the song cannot be made.
    bool usable(benchmark::State &state) const {
        if (error.isEmpty()) return true;
        state.SkipWithError(qPrintable(error));
        return false;
    }
    // A library of its own for one round.
    void use_library(const QTemporaryDir &root) { settings.setValue(QStringLiteral("project_root"), root.path()); }
    // A workbench on the chosen engine, or null when the native stream did not open.
    static std::unique_ptr<qv::WorkbenchWidget> workbench() {
        auto made = qv::WorkbenchWidget::create(nullptr, {chosen_engine()});
        if (!made) return nullptr;
        std::unique_ptr<qv::WorkbenchWidget> wb(*made);
        if (wb->mixer->engine_name() != QLatin1String("NativeWarpAudioEngine")) return nullptr;
        return wb;
    }
};

// The worst GUI-timer lateness and GUI-thread stall seen so far.
struct GuiWorst {
    double late_ms = 0, stall_ms = 0;
};

// From `start` until the song in `wb` is whole (`stems` stems, after
// `tracks_finalised`) and every stem plays: its wall time, its lateness and
// stall raised into `worst`; nullopt when it never came whole.
std::optional<double> until_every_stem_plays(qv::WorkbenchWidget &wb, const std::function<void()> &start, int stems,
                                             GuiWorst &worst) {
    bool finalised = false;
    const QMetaObject::Connection c =
        QObject::connect(&wb, &qv::WorkbenchWidget::tracks_finalised, [&] { finalised = true; });
    double late = 0, stall = 0;
    const double seconds = qv::bench::timed([&] {
        start();
        late = qv::bench::probe_until([&] { return finalised && every_stem_plays(wb); }, {}, &stall);
    });
    QObject::disconnect(c);
    if (late < 0 || !wb.current_song || wb.current_song->tracks.size() != size_t(stems)) return std::nullopt;
    worst.late_ms = std::max(worst.late_ms, late);
    worst.stall_ms = std::max(worst.stall_ms, stall);
    return seconds;
}

// Opens the saved song in `folder`, called from the probed loop as a click would.
std::function<void()> reopen_call(qv::WorkbenchWidget &wb, const QString &folder) {
    return [&wb, folder] { QTimer::singleShot(0, &wb, [&wb, folder] { wb.load_project(folder); }); };
}

// The title cue a voice places before the downbeat (none here: no voice is
// set up), a pre-roll that moves every stem: the GUI thread's time to add it.
double add_title_cue(qv::WorkbenchWidget &wb) {
    qv::GuideMarker title;
    title.text = QStringLiteral("Song");
    title.duration = 700;
    return 1000.0 * qv::bench::timed([&] {
        wb._edit_markers(QStringLiteral("Add guide marker 'Song'"), [&] {
            wb.markers.push_back(title.to_dict());
            wb.canvas->set_markers(wb.markers);
            wb.recalc_negative_time();
        });
    });
}

// Rounds of each step timed beside its floor (qv::bench::SideBySide).
constexpr int ROUNDS = 5;

void BM_SixteenStemsWithClickChosenEngine(benchmark::State &state) {
    ClickSong song;
    if (!song.usable(state)) return;
    const QStringList &files = song.files;
    const int stems = int(files.size());
    qv::bench::SideBySide imports, reopens;
    double idle_late_ms = 0, marker_ms = 0, preroll_marker_ms = 0, pre_roll_ms = 0, load1 = 0;
    GuiWorst worst;
    long peak_kb = 0;
    const int parallel = std::min<int>(int(files.size()), QThread::idealThreadCount() > 0 ? QThread::idealThreadCount() : 4);
    const int decoders = qv::stem_decoder_count(QThread::idealThreadCount(), int(files.size()));
    for (auto _ : state) {
        idle_late_ms = std::max(idle_late_ms, qv::bench::idle_lateness_for(2.0));
        QTemporaryDir root;  // the library of the song reopened
        QString folder;
        for (int round = 0; round < ROUNDS; ++round) {
            // The last import goes on to be edited and saved.
            const bool kept = round + 1 == ROUNDS;
            QTemporaryDir scratch;
            song.use_library(kept ? root : scratch);
            load1 = std::max(load1, qv::bench::load_average_1min());
            const double floor_s = ffmpeg_decode_all(files, parallel);
            std::unique_ptr<qv::WorkbenchWidget> wb = ClickSong::workbench();
            if (!wb) return state.SkipWithError("the native engine did not open");
            qv::bench::reset_peak_rss();
            const long before = read_status_kb("VmRSS:");
            const std::optional<double> imported =
                until_every_stem_plays(*wb, [&] { wb->ingest_files(files); }, stems, worst);
            if (!imported) return state.SkipWithError("the import never became playable");
            imports.add(*imported, floor_s);
            (void)wb->wait_for_background(120000);
            peak_kb = std::max(peak_kb, read_status_kb("VmHWM:") - before);
            if (!kept) {
                wb->shutdown();
                continue;
            }
            preroll_marker_ms = std::max(preroll_marker_ms, add_title_cue(*wb));
            pre_roll_ms = wb->calculated_negative_padding;
            (void)qv::bench::probe_until([&] { return every_stem_plays(*wb); });
            // A marker at the playhead: the pre-roll stays as it was.
            marker_ms = std::max(marker_ms, 1000.0 * qv::bench::timed([&] {
                wb->marker_edits->_create_marker(QStringLiteral("Scene"), QStringLiteral("scene"), 1);
            }));
            folder = save_and_close(*wb);
        }
        if (folder.isEmpty()) return state.SkipWithError("the song was not saved");
        for (int round = 0; round < ROUNDS; ++round) {
            load1 = std::max(load1, qv::bench::load_average_1min());
            const double floor_s = ffmpeg_decode_all(files, decoders);
            std::unique_ptr<qv::WorkbenchWidget> wb = ClickSong::workbench();
            if (!wb) return state.SkipWithError("the native engine did not open");
            const std::optional<double> reopened = until_every_stem_plays(*wb, reopen_call(*wb, folder), stems, worst);
            if (!reopened) return state.SkipWithError("the song did not reopen whole");
            reopens.add(*reopened, floor_s);
            (void)wb->wait_for_background(120000);
            wb->shutdown();
        }
    }
    const double float_mb = double(files.size()) * SECONDS * RATE * 2 * 4 / (1024.0 * 1024.0);
    state.counters["import_s"] = imports.median_ours();
    state.counters["reopen_s"] = reopens.median_ours();
    state.counters["ffmpeg_s"] = imports.median_reference();
    state.counters["reopen_ffmpeg_s"] = reopens.median_reference();
    state.counters["import_ratio"] = imports.ratio();
    state.counters["reopen_ratio"] = reopens.ratio();
    state.counters["load1"] = load1;
    state.counters["late_ms"] = worst.late_ms;
    state.counters["stall_ms"] = worst.stall_ms;
    state.counters["idle_late_ms"] = idle_late_ms;
    state.counters["float_mb"] = float_mb;
    state.counters["peak_over_float"] = double(peak_kb) / 1024.0 / float_mb;
    state.counters["marker_ms"] = marker_ms;
    state.counters["preroll_marker_ms"] = preroll_marker_ms;
    state.counters["pre_roll_ms"] = pre_roll_ms;
}
BENCHMARK(BM_SixteenStemsWithClickChosenEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

// The sources the engine renders its stems from, each with its preset.
struct StemSource {
    qv::SharedFloatAudio samples;
    bool percussive = false;
};

std::vector<StemSource> engine_sources(qv::WorkbenchWidget &wb) {
    std::vector<StemSource> out;
    auto *engine = dynamic_cast<qv::AudioEngine *>(wb.mixer);
    if (!engine) return out;
    std::lock_guard l(engine->lock());
    for (const auto &t : engine->tracks())
        if (t->warp.orig_data) out.push_back({t->warp.orig_data, t->warp.percussive});
    return out;
}

// Wall seconds the offline stretches of `sources` at `ratio` take alone,
// spread over as many threads as the engine renders on (a core left to
// playback, at most eight).
double stretch_alone_s(const std::vector<StemSource> &sources, double ratio) {
    const int cores = QThread::idealThreadCount() > 0 ? QThread::idealThreadCount() : 4;
    const int threads = std::min(int(sources.size()), std::clamp(cores - 1, 1, 8));
    std::atomic<size_t> next{0};
    return qv::bench::timed([&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (size_t i = next++; i < sources.size(); i = next++)
                    benchmark::DoNotOptimize(qv::stretch_offline(sources[i].samples->samples,
                                                                 sources[i].samples->channels, ratio, RATE,
                                                                 sources[i].percussive));
            });
        for (auto &t : pool) t.join();
    });
}

// The same song (16 stems, the click, the title cue's pre-roll) at 90 %
// speed on the chosen engine, which renders every stem for it, against the
// stems' offline stretches alone at that ratio on the same cores
// (stretch_alone_s, from the very floats the engine rendered from) and
// against the parallel ffmpeg floor of the 17 files (floor_s, with the
// load's decoders). Each is timed three times, in turns with its references
// (qv::bench::SideBySide): the ratios are the medians of the rounds' own, the
// times the medians of each side's:
//   change90_s   from setting the speed to 90 % on the song open at 100 %
//                until every stem plays its render (the 250 ms debounce
//                included), change90_over_stretch
//   open90_s     from opening the song saved at 90 % until every stem plays,
//                open90_over_stretch; it decodes and then renders, so beside it
//                open90_over_floor_plus_stretch, over the decode floor and
//                the stretches one after the other
//   load1        the highest one-minute load average as a round began
void BM_SixteenStemsWithClickAt90(benchmark::State &state) {
    ClickSong song;
    if (!song.usable(state)) return;
    const QStringList &files = song.files;
    const int stems = int(files.size());
    constexpr double SPEED = 0.9;
    constexpr int ROUNDS_AT_90 = 3;  // each round takes a reopen and a render
    const int decoders = qv::stem_decoder_count(QThread::idealThreadCount(), stems);
    // The reopens beside the stretches alone, and beside the decode floor
    // and those stretches one after the other.
    qv::bench::SideBySide changes, opens, opens_after_floor;
    std::vector<double> floors;
    double load1 = 0;
    GuiWorst worst;
    const auto note_load = [&] { load1 = std::max(load1, qv::bench::load_average_1min()); };
    // From setting `speed` until every stem plays its render at it: its wall
    // time, nullopt when that never came.
    const auto change_speed = [&](qv::WorkbenchWidget &wb, double speed) -> std::optional<double> {
        double late = 0;
        const double seconds = qv::bench::timed([&] {
            wb.speed->_on_song_speed_changed(speed);
            late = qv::bench::probe_until([&] { return plays_at(wb, speed); });
        });
        if (late < 0) return std::nullopt;
        worst.late_ms = std::max(worst.late_ms, late);
        return seconds;
    };
    for (auto _ : state) {
        QTemporaryDir root;
        song.use_library(root);
        QString folder;
        {
            std::unique_ptr<qv::WorkbenchWidget> wb = ClickSong::workbench();
            if (!wb) return state.SkipWithError("the native engine did not open");
            if (!until_every_stem_plays(*wb, [&] { wb->ingest_files(files); }, stems, worst))
                return state.SkipWithError("the import never became playable");
            (void)wb->wait_for_background(120000);
            (void)add_title_cue(*wb);
            (void)qv::bench::probe_until([&] { return every_stem_plays(*wb); });
            folder = save_and_close(*wb);
        }
        if (folder.isEmpty()) return state.SkipWithError("the song was not saved");
        // The speed changes, back to 100 % between them; the stretches alone
        // they are set beside come from the reopens below.
        std::vector<double> change_runs;
        {
            std::unique_ptr<qv::WorkbenchWidget> wb = ClickSong::workbench();
            if (!wb) return state.SkipWithError("the native engine did not open");
            if (!until_every_stem_plays(*wb, reopen_call(*wb, folder), stems, worst))
                return state.SkipWithError("the song did not reopen whole");
            (void)wb->wait_for_background(120000);
            for (int round = 0; round < ROUNDS_AT_90; ++round) {
                if (round > 0 && !change_speed(*wb, 1.0)) return state.SkipWithError("the speed change never played");
                note_load();
                const std::optional<double> changed = change_speed(*wb, SPEED);
                if (!changed) return state.SkipWithError("the speed change never played");
                change_runs.push_back(*changed);
            }
            if (save_and_close(*wb) != folder) return state.SkipWithError("the song at 90 % was not saved");
        }
        for (int round = 0; round < ROUNDS_AT_90; ++round) {
            note_load();
            const double floor_s = ffmpeg_decode_all(files, decoders);
            floors.push_back(floor_s);
            std::unique_ptr<qv::WorkbenchWidget> wb = ClickSong::workbench();
            if (!wb) return state.SkipWithError("the native engine did not open");
            const std::optional<double> opened = until_every_stem_plays(*wb, reopen_call(*wb, folder), stems, worst);
            if (!opened) return state.SkipWithError("the song at 90 % did not reopen whole");
            const qv::WarpControls *warp = wb->warp_controls();
            if (std::abs(wb->current_song->st4_details.speed - SPEED) > 1e-9 || !warp ||
                std::abs(warp->clock_tempo_ratio() - 1.0 / SPEED) > 1e-9)
                return state.SkipWithError("the song did not reopen at 90 %");
            std::vector<StemSource> sources = engine_sources(*wb);
            (void)wb->wait_for_background(120000);
            wb->shutdown();
            wb.reset();
            if (int(sources.size()) != stems) return state.SkipWithError("the engine does not hold every stem");
            const double stretch_s = stretch_alone_s(sources, 1.0 / SPEED);
            opens.add(*opened, stretch_s);
            opens_after_floor.add(*opened, floor_s + stretch_s);
            changes.add(change_runs[size_t(round)], stretch_s);
        }
    }
    state.counters["change90_s"] = changes.median_ours();
    state.counters["open90_s"] = opens.median_ours();
    state.counters["floor_s"] = qv::bench::median(floors);
    state.counters["stretch_alone_s"] = opens.median_reference();
    state.counters["change90_over_stretch"] = changes.ratio();
    state.counters["open90_over_stretch"] = opens.ratio();
    state.counters["open90_over_floor_plus_stretch"] = opens_after_floor.ratio();
    state.counters["late_ms"] = worst.late_ms;
    state.counters["stall_ms"] = worst.stall_ms;
    state.counters["load1"] = load1;
}
BENCHMARK(BM_SixteenStemsWithClickAt90)->Iterations(1)->Unit(benchmark::kMillisecond);

// The window at the end of the big loads, with the timeline's scene painted
// in steps (as the workbench has it) beside the scene painted in one go on
// the window's thread (as before), in turns within one run
// (BM_BigLoadEndStall): the same 16 stems and click imported until every
// stem plays, and the song saved at 90 % reopened until every stem plays its
// render. Each is run three times on each side; the counters are the longest
// GUI-thread stall of each side (import_stall_ms / reopen90_stall_ms, with
// `_one_step` for the scene in one go) and their medians (`_median`).
void BM_BigLoadEndStall(benchmark::State &state) {
    ClickSong song;
    if (!song.usable(state)) return;
    const QStringList &files = song.files;
    const int stems = int(files.size());
    constexpr int ROUNDS_EACH = 3;
    constexpr double SPEED = 0.9;
    // Index 0: the scene in one go; 1: in steps.
    std::vector<double> import_stalls[2], reopen_stalls[2];
    double load1 = 0;
    const auto workbench = [](bool stepped) {
        std::unique_ptr<qv::WorkbenchWidget> wb = ClickSong::workbench();
        if (wb) wb->canvas->set_stepped_scene(stepped);
        return wb;
    };
    const auto stall_of = [&](qv::WorkbenchWidget &wb, const std::function<void()> &start) -> std::optional<double> {
        GuiWorst worst;
        if (!until_every_stem_plays(wb, start, stems, worst)) return std::nullopt;
        return worst.stall_ms;
    };
    for (auto _ : state) {
        QTemporaryDir root;
        QString folder;
        for (int round = 0; round < ROUNDS_EACH; ++round) {
            for (const bool stepped : {false, true}) {
                // The last import is set to 90 % and saved for the reopens.
                const bool kept = round + 1 == ROUNDS_EACH && stepped;
                QTemporaryDir scratch;
                song.use_library(kept ? root : scratch);
                load1 = std::max(load1, qv::bench::load_average_1min());
                std::unique_ptr<qv::WorkbenchWidget> wb = workbench(stepped);
                if (!wb) return state.SkipWithError("the native engine did not open");
                const std::optional<double> stall = stall_of(*wb, [&] { wb->ingest_files(files); });
                if (!stall) return state.SkipWithError("the import never became playable");
                import_stalls[stepped].push_back(*stall);
                (void)wb->wait_for_background(120000);
                if (!kept) {
                    wb->shutdown();
                    continue;
                }
                (void)add_title_cue(*wb);
                wb->speed->_on_song_speed_changed(SPEED);
                (void)qv::bench::probe_until([&] { return plays_at(*wb, SPEED); });
                folder = save_and_close(*wb);
            }
        }
        if (folder.isEmpty()) return state.SkipWithError("the song at 90 % was not saved");
        song.use_library(root);
        for (int round = 0; round < ROUNDS_EACH; ++round) {
            for (const bool stepped : {false, true}) {
                load1 = std::max(load1, qv::bench::load_average_1min());
                std::unique_ptr<qv::WorkbenchWidget> wb = workbench(stepped);
                if (!wb) return state.SkipWithError("the native engine did not open");
                const std::optional<double> stall = stall_of(*wb, reopen_call(*wb, folder));
                if (!stall) return state.SkipWithError("the song at 90 % did not reopen whole");
                if (std::abs(wb->current_song->st4_details.speed - SPEED) > 1e-9)
                    return state.SkipWithError("the song did not reopen at 90 %");
                reopen_stalls[stepped].push_back(*stall);
                (void)wb->wait_for_background(120000);
                wb->shutdown();
            }
        }
    }
    const auto worst = [](const std::vector<double> &v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    state.counters["import_stall_ms"] = worst(import_stalls[1]);
    state.counters["import_stall_ms_one_step"] = worst(import_stalls[0]);
    state.counters["reopen90_stall_ms"] = worst(reopen_stalls[1]);
    state.counters["reopen90_stall_ms_one_step"] = worst(reopen_stalls[0]);
    state.counters["import_stall_ms_median"] = qv::bench::median(import_stalls[1]);
    state.counters["import_stall_ms_one_step_median"] = qv::bench::median(import_stalls[0]);
    state.counters["reopen90_stall_ms_median"] = qv::bench::median(reopen_stalls[1]);
    state.counters["reopen90_stall_ms_one_step_median"] = qv::bench::median(reopen_stalls[0]);
    state.counters["load1"] = load1;
}
BENCHMARK(BM_BigLoadEndStall)->Iterations(1)->Unit(benchmark::kMillisecond);

// Cancelling that import a second in, as from the task list: cancel_ms the
// time the cancel holds the GUI thread, stop_ms from the cancel until the
// loader has ended (its decoders and their FFmpeg children stopped), late_ms
// the worst GUI-timer lateness meanwhile.
void BM_CancelSixteenStemImport(benchmark::State &state) {
    if (!stems_ready(state)) return;
    Stems &s = stems();
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    QTemporaryDir root;
    settings.setValue(QStringLiteral("project_root"), root.path());
    double cancel_ms = 0, stop_ms = 0, late_ms = 0;
    for (auto _ : state) {
        std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
        if (!wb) break;
        wb->ingest_files(s.files);
        QPointer<qv::TrackLoadWorker> worker = wb->track_load_worker();
        (void)qv::bench::idle_lateness_for(1.0);  // decoding
        QElapsedTimer clock;
        clock.start();
        for (const auto &t : qv::get_task_manager().get_active_tasks())
            if (t->type == qv::TaskType::SongLoad) qv::get_task_manager().cancel_task(t->id);
        cancel_ms = std::max(cancel_ms, double(clock.nsecsElapsed()) / 1e6);
        const double late = qv::bench::probe_until([&] { return worker.isNull() || !worker->isRunning(); });
        if (late < 0) {
            state.SkipWithError("the loader did not end");
            break;
        }
        stop_ms = std::max(stop_ms, double(clock.nsecsElapsed()) / 1e6);
        late_ms = std::max(late_ms, late);
        wb->shutdown();
        wb.reset();
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    state.counters["cancel_ms"] = cancel_ms;
    state.counters["stop_ms"] = stop_ms;
    state.counters["late_ms"] = late_ms;
}
BENCHMARK(BM_CancelSixteenStemImport)->Iterations(3)->Unit(benchmark::kMillisecond);

// GUI-thread time of an import's final step: the time the thread spends
// delivering events from the start of the queued call that hands the
// workbench its last lane to `tracks_finalised`. Its idle waits (for the work
// done off this thread) are not counted; a wait inside an event (a program,
// the disk) is.
class FinalStepMeter : public QObject {
public:
    FinalStepMeter(const qv::WorkbenchWidget &wb, size_t lanes) : wb_(wb), lanes_(lanes) {
        qApp->installEventFilter(this);
    }
    ~FinalStepMeter() override { qApp->removeEventFilter(this); }
    void finalised() {
        mark();
        end_ = qv::bench::BusyApplication::busy_ms();
    }
    // Negative until the step has ended.
    double ms() const { return start_ >= 0 && end_ >= 0 ? end_ - start_ : -1.0; }
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::MetaCall) {
            mark();
            last_call_ = qv::bench::BusyApplication::busy_ms();
        }
        return false;
    }

private:
    // The lanes are all in: the previous call handed over the last.
    void mark() {
        if (start_ < 0 && wb_.canvas->state()._tracks.size() >= lanes_) start_ = last_call_;
    }
    const qv::WorkbenchWidget &wb_;
    size_t lanes_;
    double last_call_ = -1, start_ = -1, end_ = -1;
};

void BM_ImportFinalStepWithClick(benchmark::State &state) {
    constexpr int REPEATS = 11;
    const FiveMinuteClickSong song(0.5f);
    const auto placeholder = [&](const QString &name) {
        QFile f(song.src.filePath(name));
        (void)f.open(QIODevice::WriteOnly);
        return f.fileName();
    };
    const QStringList with_click{placeholder("Click.wav"), placeholder("Bass.wav"), placeholder("Keys.wav")};
    const QStringList without{placeholder("Guitar.wav"), placeholder("Bass.wav"), placeholder("Keys.wav")};

    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    const QVariant saved_mode = settings.value(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING));
    // The text-to-speech voice with no key: the count cues come from the
    // standard cues the workbench installs, the title is skipped.
    qv::guide_voice::set_guide_voice_mode(QString::fromLatin1(qv::guide_voice::MODE_ELEVENLABS));
    qv::set_modal_runner([](QMessageBox &box) { box.reject(); });
    // One import; `probe`: with the GUI-timer probe, giving its worst lateness.
    bool failed = false;
    const auto import = [&](bool with, bool probe, double *final_ms, double *wall_s, double *late) {
        QTemporaryDir root;
        settings.setValue(QStringLiteral("project_root"), root.path());
        std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
        if (!wb) {
            failed = true;
            return;
        }
        wb->loader_decoder = song.decoder();
        const QStringList &files = with ? with_click : without;
        if (probe) {
            *late = until_finalised(*wb, [&] { wb->ingest_files(files); });
        } else {
            FinalStepMeter meter(*wb, size_t(files.size()));
            QEventLoop loop;
            QObject::connect(wb.get(), &qv::WorkbenchWidget::tracks_finalised, &loop, [&] {
                meter.finalised();
                loop.quit();
            });
            QTimer::singleShot(qv::bench::PROBE_LIMIT_MS, &loop, &QEventLoop::quit);
            *wall_s = qv::bench::timed([&] {
                wb->ingest_files(files);
                loop.exec();
            });
            *final_ms = meter.ms();
        }
        if (with && !wb->current_song->intro_markers_placed) {
            state.SkipWithError("no count read from the click");
            failed = true;
        } else if (!probe && *final_ms < 0) {
            state.SkipWithError("the import never finished");
            failed = true;
        }
        (void)wb->wait_for_background(120000);
        wb->shutdown();
    };
    std::vector<double> final_ms[2], import_s[2];
    double late_ms = 0;
    for (auto _ : state) {
        // Side by side, so a change in the machine's load meets both.
        for (int r = 0; r < REPEATS && !failed; ++r)
            for (int k = 0; k < 2 && !failed; ++k) {
                double ms = -1, s = 0;
                import(k == 0, false, &ms, &s, nullptr);
                final_ms[k].push_back(ms);
                import_s[k].push_back(s);
            }
        double late = 0;
        if (!failed) import(true, true, nullptr, nullptr, &late);
        late_ms = std::max(late_ms, late);
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    if (saved_mode.isValid()) settings.setValue(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING), saved_mode);
    else settings.remove(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING));
    qv::set_modal_runner(nullptr);
    if (failed) return;
    const double click_ms = qv::bench::median(final_ms[0]), plain_ms = qv::bench::median(final_ms[1]);
    state.counters["final_click_ms"] = click_ms;
    state.counters["final_plain_ms"] = plain_ms;
    state.counters["ratio"] = plain_ms > 0 ? click_ms / plain_ms : 0.0;
    state.counters["import_click_s"] = qv::bench::median(import_s[0]);
    state.counters["import_plain_s"] = qv::bench::median(import_s[1]);
    state.counters["late_ms"] = late_ms;
}
BENCHMARK(BM_ImportFinalStepWithClick)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reopen's ticks and first Cut, against finding the ticks themselves.
void BM_ReopenClickFirstCut(benchmark::State &state) {
    const FiveMinuteClickSong song(0.5f);
    const qv::AudioSegment &click_stem = song.click;
    const QStringList &files = song.files;
    const auto decoder = song.decoder();
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    const QVariant saved_mode = settings.value(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING));
    qv::guide_voice::set_guide_voice_mode(QString::fromLatin1(qv::guide_voice::MODE_ELEVENLABS));
    qv::set_modal_runner([](QMessageBox &box) { box.reject(); });
    double busy_ms = 0, cut_ms = 0, detect_ms = 0;
    for (auto _ : state) {
        QTemporaryDir root;
        settings.setValue(QStringLiteral("project_root"), root.path());
        QString folder;
        {
            std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
            if (!wb) break;
            wb->loader_decoder = decoder;
            (void)until_finalised(*wb, [&] { wb->ingest_files(files); });
            folder = save_and_close(*wb);
        }
        if (folder.isEmpty()) {
            state.SkipWithError("the song was not saved");
            break;
        }
        std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
        if (!wb) break;
        wb->loader_decoder = decoder;
        double busy = 0, ticks_busy = 0;
        const double late = until_finalised(
            *wb, [&] { QTimer::singleShot(0, wb.get(), [&] { wb->load_project(folder); }); }, {}, &busy);
        (void)qv::bench::probe_until([&] { return wb->marker_edits->_kept_click_transients().has_value(); }, {},
                                     &ticks_busy);
        if (late < 0 || !wb->current_song) {
            state.SkipWithError("the song did not reopen");
            break;
        }
        busy_ms = std::max({busy_ms, busy, ticks_busy});
        cut_ms = std::max(cut_ms, 1000.0 * qv::bench::timed([&] { emit wb->marker_bar->cut_mode_toggled(true); }));
        detect_ms = std::max(detect_ms, 1000.0 * qv::bench::timed([&] { (void)wb->marker_edits->click_detector(click_stem); }));
        (void)wb->wait_for_background(120000);
        wb->shutdown();
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    if (saved_mode.isValid()) settings.setValue(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING), saved_mode);
    else settings.remove(QString::fromLatin1(qv::guide_voice::GUIDE_VOICE_MODE_SETTING));
    qv::set_modal_runner(nullptr);
    state.counters["reopen_busy_ms"] = busy_ms;
    state.counters["first_cut_ms"] = cut_ms;
    state.counters["detect_ms"] = detect_ms;
}
BENCHMARK(BM_ReopenClickFirstCut)->Iterations(2)->Unit(benchmark::kMillisecond);

// "+", "-" and double time on the 5-minute click of a song of three stems
// (BM_ClickEditsFiveMinutes, stems made in memory) on the engine the program
// chooses: plus_ms, minus_ms and double_ms the longest the GUI thread is held
// from the press until the edit is in (the call itself, or one delivery of
// events while its audio is made and put in).
void BM_ClickEditsFiveMinutes(benchmark::State &state) {
    const FiveMinuteClickSong song(0.9f);  // the bar's first beat louder
    const QStringList &files = song.files;
    const auto decoder = song.decoder();
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    qv::set_modal_runner([](QMessageBox &box) { box.reject(); });
    double plus_ms = 0, minus_ms = 0, double_ms = 0;
    for (auto _ : state) {
        QTemporaryDir root;
        settings.setValue(QStringLiteral("project_root"), root.path());
        std::unique_ptr<qv::WorkbenchWidget> wb = ClickSong::workbench();
        if (!wb) {
            state.SkipWithError("the native engine did not open");
            break;
        }
        wb->loader_decoder = decoder;
        if (until_finalised(*wb, [&] { wb->ingest_files(files); }) < 0 || !wb->current_song) {
            state.SkipWithError("the song did not open");
            break;
        }
        (void)wb->wait_for_background(120000);
        const std::optional<QString> id = wb->click_edits->_find_click_track_id();
        if (!id) {
            state.SkipWithError("no click stem");
            break;
        }
        wb->toggle_playback();  // as a user edits it, playing
        const auto held = [&](void (qv::WorkbenchClick::*edit)(const QString &)) {
            double busy = 0;
            const double call = 1000.0 * qv::bench::timed([&] { (wb->click_edits->*edit)(*id); });
            (void)qv::bench::probe_until([&] { return !wb->click_edits->edits_pending(); }, {}, &busy);
            return std::max(call, busy);
        };
        plus_ms = std::max(plus_ms, held(&qv::WorkbenchClick::_add_extra_bar));
        minus_ms = std::max(minus_ms, held(&qv::WorkbenchClick::_remove_extra_bar));
        double_ms = std::max(double_ms, held(&qv::WorkbenchClick::_toggle_double_time));
        wb->pause_playback();
        (void)wb->wait_for_background(120000);
        wb->shutdown();
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    qv::set_modal_runner(nullptr);
    state.counters["plus_ms"] = plus_ms;
    state.counters["minus_ms"] = minus_ms;
    state.counters["double_ms"] = double_ms;
}
BENCHMARK(BM_ClickEditsFiveMinutes)->Iterations(2)->Unit(benchmark::kMillisecond);

// The import's start with the Library's index in memory, and with it read from disk.
void BM_ImportStartLargeLibrary(benchmark::State &state) {
    constexpr int SONGS = 5000, REPEATS = 5;
    QTemporaryDir dir;
    const QString staging = dir.filePath(QStringLiteral("root/_StagingDB"));
    for (int i = 0; i < SONGS; ++i) {
        const QString title = QStringLiteral("Song %1 of the night").arg(i);
        const QString folder = QStringLiteral("%1/Song_%2__%3").arg(staging).arg(i).arg(i, 5, 10, QChar('0'));
        QDir().mkpath(folder);
        QFile f(folder + QStringLiteral("/project_state.json"));
        if (f.open(QIODevice::WriteOnly))
            f.write(qv::test::library_song_state(i, folder, title, QStringLiteral("Artist %1").arg(i % 97)));
    }
    {
        qv::LibraryIndex index(staging);
        index.load();
        (void)index.sync_with_staging();
        if (!index.save()) {
            state.SkipWithError("could not write the library file");
            return;
        }
    }
    qv::LibraryIndex held(staging);
    held.load();
    (void)held.sync_with_staging();
    QStringList files;
    for (const char *name : {"Bass.wav", "Keys.wav"}) {
        QFile f(dir.filePath(QStringLiteral("Fresh Import/") + QLatin1String(name)));
        QDir().mkpath(QFileInfo(f).absolutePath());
        (void)f.open(QIODevice::WriteOnly);
        files << f.fileName();
    }
    const qv::AudioSegment tone = qv::AudioSegment::from_float_interleaved(std::vector<float>(RATE, 0.1f), RATE, 1, 2);
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    settings.setValue(QStringLiteral("project_root"), dir.filePath(QStringLiteral("root")));
    std::vector<double> start_ms[2];
    bool failed = false;
    for (auto _ : state) {
        for (int r = 0; r < REPEATS && !failed; ++r)
            for (int k = 0; k < 2 && !failed; ++k) {
                std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
                if (!wb) {
                    failed = true;
                    break;
                }
                wb->loader_decoder = [&](const QString &) -> qv::Result<qv::AudioSegment> { return tone; };
                if (k == 0)
                    wb->library_projects = [&](const QString &title, const QString &artist) {
                        return std::optional(held.find_projects_for_song(title, artist));
                    };
                double late = 0;
                late = until_finalised(*wb, [&] {
                    start_ms[k].push_back(1000.0 * qv::bench::timed([&] { wb->ingest_files(files); }));
                });
                if (late < 0) {
                    state.SkipWithError("the import never finished");
                    failed = true;
                }
                (void)wb->wait_for_background(120000);
                wb->shutdown();
            }
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    if (failed) return;
    const double held_ms = qv::bench::median(start_ms[0]), disk_ms = qv::bench::median(start_ms[1]);
    state.counters["start_ms"] = held_ms;
    state.counters["disk_start_ms"] = disk_ms;
    state.counters["ratio"] = disk_ms > 0 ? held_ms / disk_ms : 0.0;
}
BENCHMARK(BM_ImportStartLargeLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

// The call is made from the probed loop, as a click would make it.
struct DialogTiming {
    double hold_ms = 0, dialog_ms = -1, late_ms = 0;
};
DialogTiming time_until_dialog(const std::function<void()> &call) {
    DialogTiming t;
    QElapsedTimer clock;
    bool opened = false;
    qv::set_dialog_runner([&](QDialog &) {
        t.dialog_ms = double(clock.nsecsElapsed()) / 1e6;
        opened = true;
        return int(QDialog::Rejected);
    });
    QTimer::singleShot(0, [&] {
        clock.start();
        call();
        t.hold_ms = double(clock.nsecsElapsed()) / 1e6;
    });
    t.late_ms = qv::bench::probe_until([&] { return opened; });
    qv::set_dialog_runner(nullptr);
    return t;
}

void BM_WindowBeforeTheDialogs(benchmark::State &state) {
    if (!stems_ready(state)) return;
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    QTemporaryDir root;
    settings.setValue(QStringLiteral("project_root"), root.path());
    // Eight tonal stems whose notes start on a 120 bpm beat.
    std::vector<qv::AudioSegment> keys;
    for (int k = 0; k < 8; ++k) {
        std::vector<float> samples(static_cast<size_t>(RATE) * SECONDS * 2);
        for (size_t f = 0; f < samples.size() / 2; ++f) {
            const double t = double(f) / RATE, since_beat = std::fmod(t, 0.5);
            const float v = float(0.3 * std::exp(-8.0 * since_beat) * std::sin(2 * std::numbers::pi * (220.0 + 30 * k) * t));
            samples[2 * f] = samples[2 * f + 1] = v;
        }
        keys.push_back(qv::AudioSegment::from_float_interleaved(samples, RATE, 2, 2));
    }
    DialogTiming detect, pick;
    for (auto _ : state) {
        std::unique_ptr<qv::WorkbenchWidget> wb = new_workbench(state);
        if (!wb) break;
        qv::SongModel song(QStringLiteral("Tempo"));
        for (int k = 0; k < 8; ++k) {
            qv::TrackModel t(QStringLiteral("/nowhere/Keys %1.wav").arg(k), QStringLiteral("Keys %1.wav").arg(k),
                             qv::TrackRole::KEYS, 0);
            t.id = QStringLiteral("keys%1").arg(k);
            wb->_loaded_audio.insert(t.id, keys[size_t(k)], qv::to_float_audio(keys[size_t(k)], 2));
            song.tracks.push_back(t);
        }
        wb->current_song = song;
        const DialogTiming d = time_until_dialog([&] { wb->speed->_detect_song_bpm(); });
        const DialogTiming p = time_until_dialog([&] { wb->separate_song(stems().files.front()); });
        if (d.dialog_ms < 0 || p.dialog_ms < 0) {
            state.SkipWithError("a dialog never opened");
            break;
        }
        detect.hold_ms = std::max(detect.hold_ms, d.hold_ms);
        detect.dialog_ms = std::max(detect.dialog_ms, d.dialog_ms);
        detect.late_ms = std::max(detect.late_ms, d.late_ms);
        pick.hold_ms = std::max(pick.hold_ms, p.hold_ms);
        pick.dialog_ms = std::max(pick.dialog_ms, p.dialog_ms);
        pick.late_ms = std::max(pick.late_ms, p.late_ms);
        (void)wb->wait_for_background(120000);
        wb->shutdown();
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    state.counters["detect_hold_ms"] = detect.hold_ms;
    state.counters["detect_dialog_ms"] = detect.dialog_ms;
    state.counters["detect_late_ms"] = detect.late_ms;
    state.counters["pick_hold_ms"] = pick.hold_ms;
    state.counters["pick_dialog_ms"] = pick.dialog_ms;
    state.counters["pick_late_ms"] = pick.late_ms;
}
BENCHMARK(BM_WindowBeforeTheDialogs)->Iterations(2)->Unit(benchmark::kMillisecond);


} // namespace
