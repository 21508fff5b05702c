// The GUI thread's cost of work that reads saved keys, with a credential store
// that never answers (a keyring waiting on its unlock prompt, a stopped
// daemon) beside one that answers, in one run. Both stores answer through the
// program's background path; only whether they answer differs.
//  - BM_SettingsOpenSilentStore: the Settings window from construction until
//    it is shown and its Account, AI and Google Drive pages have been picked,
//    then the 500 ms in which the keys arrive.
//  - BM_ClickImportSilentStore: an import of three stems with a 5-minute
//    click stem, whose automatic guide markers ask whether a voice is set up,
//    from the drop until the song is playable. No voice key in either store.
//  - BM_ClickImportVoiceKeySilentStore: the same import with a voice key in
//    both stores and the voice service unreachable. The answering side
//    places the generated cues and fails to speak the title; the silent one
//    cannot read the key, so it places none and says a voice is missing: the
//    sides do different work, and this case watches the stall and lateness.
//  - BM_SettingsOpen: the Settings window from construction until it is
//    shown and its first events handled ("open_ms", target <= 100 ms),
//    beside a bare dialog of the same size and frame shown the same way
//    ("floor_ms"); then each other page picked in turn: the slowest first
//    showing ("page_ms") and the slowest second ("page_again_ms"), and the
//    Audio page's first showing with the system's sound devices
//    ("audio_page_ms"). The store answers at once: only the window's own
//    work is timed.
//  - BM_KeySaveStoppedStore: a new ElevenLabs key typed into Settings and
//    saved, with a store that answered at start and then stopped (a keyring
//    locked while the program runs, stuck on its prompt) beside one that
//    still answers, from "Save Settings" until the store's answer is known.
//    The stopped store gives up after 2 s, standing in for the OS store's
//    20 s. The click's own stretch on the window thread ("silent_ms", which a
//    save waiting on the store makes as long as the time-out) must stay under
//    100 ms, as must the stall while the answer comes ("silent_stall_ms").
// The two stores take turns, each first in every other round. Per side, the
// median over the rounds of:
//  - "*_ms": GUI-thread wall time inside the work and its events, target
//    ratio ("ratio") <= 1.2;
//  - "*_cpu_ms": the GUI thread's CPU time over the same span, target ratio
//    ("cpu_ratio") <= 1.2. A wait on the store adds wall time but no CPU;
//    load on the machine adds wall time to both sides alike;
// and, over all rounds, the worst lateness of a 10 ms GUI timer
// ("*_late_ms") and the longest the GUI thread was busy between two of its
// ticks ("*_stall_ms"): a stall of the program's own, which a busy machine
// does not add to, and which a median over the rounds would hide. The timer
// is not finer so that its own ticks stay a small part of the CPU time.
#include "core/app/secrets.h"
#include "fakes/memory_secret_store.h"
#include "gui/main_window/settings_dialog.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/window_frame.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/tts_worker.h"

#include "bench_probe.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <numbers>

namespace {

using namespace qv;
using qv::bench::BusyApplication;
using qv::bench::median;
using qv::bench::probe_until;
using qv::bench::thread_cpu_ms;
using qv::bench::timed;

constexpr int RATE = 44100;
constexpr int SECONDS = 300;
constexpr int ROUNDS = 15;
constexpr int PROBE_MS = 10;

// The stores the runs compare: index 0 never answers, index 1 answers.
constexpr int SILENT = 0, ANSWERING = 1;

std::unique_ptr<test::ScopedSilentSecretStore> install_store(int kind, bool voice_key, int timeout_ms = -1) {
    auto store = std::make_unique<test::ScopedSilentSecretStore>(timeout_ms);
    (*store)->entries.put(QStringLiteral("openrouter_key"), QStringLiteral("or-key"));
    (*store)->entries.put(QStringLiteral("gdrive_refresh_token"), QStringLiteral("1//drive"));
    if (voice_key) (*store)->entries.put(QStringLiteral("elevenlabs_key"), QStringLiteral("el-key"));
    if (kind == ANSWERING) (*store)->answer();
    return store;
}

struct Round {
    double ms = 0, cpu_ms = 0, late = 0, stall = 0;
    bool ok = true;
};

// Runs `direct` (work called straight from here), then probes the GUI timer
// until `settled`; the round's wall time is the direct work plus the events
// delivered while settling.
Round measure(const std::function<void()> &direct, const std::function<bool()> &settled) {
    Round r;
    const double cpu_before = thread_cpu_ms();
    const double direct_ms = 1000 * timed(direct);
    const double busy_before = BusyApplication::busy_ms();
    r.late = probe_until(settled, {}, &r.stall, PROBE_MS);
    r.ms = direct_ms + BusyApplication::busy_ms() - busy_before;
    r.cpu_ms = thread_cpu_ms() - cpu_before;
    r.ok = r.late >= 0;
    return r;
}

// A first round for each store pays for what later ones share (styles, fonts,
// the workbench's first song).
void compare(benchmark::State &state, const std::function<Round(int kind)> &once) {
    for (int kind : {ANSWERING, SILENT})
        if (!once(kind).ok) return state.SkipWithError("the work did not finish");
    std::vector<double> ms[2], cpu[2];
    double late[2] = {0, 0}, stall[2] = {0, 0};
    int round = 0;
    for (auto _ : state) {
        const bool silent_first = round++ % 2 == 0;
        for (int kind : {silent_first ? SILENT : ANSWERING, silent_first ? ANSWERING : SILENT}) {
            const Round r = once(kind);
            if (!r.ok) return state.SkipWithError("the work did not finish");
            ms[kind].push_back(r.ms);
            cpu[kind].push_back(r.cpu_ms);
            late[kind] = std::max(late[kind], r.late);
            stall[kind] = std::max(stall[kind], r.stall);
        }
    }
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double ms_s = median(ms[SILENT]), ms_a = median(ms[ANSWERING]);
    const double cpu_s = median(cpu[SILENT]), cpu_a = median(cpu[ANSWERING]);
    state.counters["silent_ms"] = ms_s;
    state.counters["answering_ms"] = ms_a;
    state.counters["ratio"] = ratio(ms_s, ms_a);
    state.counters["silent_cpu_ms"] = cpu_s;
    state.counters["answering_cpu_ms"] = cpu_a;
    state.counters["cpu_ratio"] = ratio(cpu_s, cpu_a);
    state.counters["silent_late_ms"] = late[SILENT];
    state.counters["answering_late_ms"] = late[ANSWERING];
    state.counters["silent_stall_ms"] = stall[SILENT];
    state.counters["answering_stall_ms"] = stall[ANSWERING];
}

void BM_SettingsOpenSilentStore(benchmark::State &state) {
    compare(state, [](int kind) {
        const auto store = install_store(kind, false);
        std::unique_ptr<SettingsDialog> dialog;
        bool picked = true;
        Round r = measure(
            [&] {
                dialog = std::make_unique<SettingsDialog>();
                dialog->show();
                for (const char *page : {"Account", "AI", "Google Drive"})
                    picked = dialog->select_section(QString::fromLatin1(page)) && picked;
                QCoreApplication::processEvents();
            },
            [clock = QElapsedTimer()]() mutable {
                if (!clock.isValid()) clock.start();
                return clock.elapsed() >= 500;
            });
        r.ok = r.ok && picked;
        dialog->reject();
        return r;
    });
}
BENCHMARK(BM_SettingsOpenSilentStore)->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);

void BM_KeySaveStoppedStore(benchmark::State &state) {
    QTemporaryDir root;
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    settings.setValue(QStringLiteral("project_root"), root.path());
    // A refusal the window shows is answered at once: nobody is there to click.
    set_modal_runner([](QMessageBox &box) { box.reject(); });
    SettingsDialog::set_save_hooks({[](bool) {}, [](bool) {}, [] {}});
    int round = 0;
    compare(state, [&](int kind) {
        const auto store = install_store(ANSWERING, false, 2000);
        start_secret_warmup();
        if (!wait_for_secret_tasks(10000)) {
            Round failed;
            failed.ok = false;
            return failed;
        }
        auto dialog = std::make_unique<SettingsDialog>();
        dialog->show();
        Round r;
        r.ok = dialog->select_section(QStringLiteral("AI"));
        QCoreApplication::processEvents();
        dialog->elevenlabs_key_edit->setText(QStringLiteral("el-typed-%1").arg(++round));
        if (kind == SILENT) (*store)->stop();
        const bool shown = r.ok;
        r = measure(
            [&] {
                dialog->save_settings();
                QCoreApplication::processEvents();
            },
            [] { return wait_for_secret_tasks(0); });
        r.ok = r.ok && shown;
        if (dialog->isVisible()) dialog->reject();
        return r;
    });
    SettingsDialog::set_save_hooks({});
    set_modal_runner(nullptr);
    settings.setValue(QStringLiteral("project_root"), saved_root);
}
BENCHMARK(BM_KeySaveStoppedStore)->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);

void BM_SettingsOpen(benchmark::State &state) {
    const test::ScopedMemorySecretStore store;
    std::vector<double> open_ms, floor_ms, page_ms, again_ms, audio_ms;
    for (auto _ : state) {
        floor_ms.push_back(1000 * timed([] {
            QDialog bare;
            bare.resize(SettingsDialog::DEFAULT_WIDTH, SettingsDialog::DEFAULT_HEIGHT);
            apply_dialog_chrome(&bare);
            bare.show();
            QCoreApplication::processEvents();
        }));
        std::unique_ptr<SettingsDialog> dialog;
        open_ms.push_back(1000 * timed([&] {
            dialog = std::make_unique<SettingsDialog>();
            dialog->show();
            QCoreApplication::processEvents();
        }));
        double first = 0, again = 0, audio = 0;
        for (double *worst : {&first, &again})
            for (const QString &name : dialog->_section_names) {
                const double ms = 1000 * timed([&] {
                    (void)dialog->select_section(name);
                    QCoreApplication::processEvents();
                });
                *worst = std::max(*worst, ms);
                if (worst == &first && name == QLatin1String("Audio")) audio = ms;
            }
        page_ms.push_back(first);
        again_ms.push_back(again);
        audio_ms.push_back(audio);
        dialog->reject();
    }
    state.counters["open_ms"] = median(open_ms);
    state.counters["floor_ms"] = median(floor_ms);
    state.counters["ratio"] = median(floor_ms) > 0 ? median(open_ms) / median(floor_ms) : 0.0;
    state.counters["page_ms"] = median(page_ms);
    state.counters["page_again_ms"] = median(again_ms);
    state.counters["audio_page_ms"] = median(audio_ms);
}
BENCHMARK(BM_SettingsOpen)->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);

EngineCandidates plain_engine() {
    EngineCandidates plain;
    plain.native_present = []() -> Result<bool> { return false; };
    plain.build = [](EngineKind, const EngineConfig &c) -> Result<std::unique_ptr<PlaybackEngine>> {
        return std::unique_ptr<PlaybackEngine>(std::make_unique<AudioEngine>(c));
    };
    return plain;
}

void click_import(benchmark::State &state, bool voice_key) {
    std::vector<float> tone(size_t(RATE) * SECONDS * 2), click(tone.size(), 0.0f);
    for (size_t f = 0; f < tone.size() / 2; ++f)
        tone[2 * f] = tone[2 * f + 1] = 0.3f * float(std::sin(2 * std::numbers::pi * 110.0 * double(f) / RATE));
    for (size_t beat = 0; beat < size_t(SECONDS) * 2; ++beat)  // 120 bpm
        for (size_t i = 0; i < 200; ++i) click[2 * (beat * RATE / 2 + i)] = click[2 * (beat * RATE / 2 + i) + 1] = 0.5f;
    const AudioSegment tone_stem = AudioSegment::from_float_interleaved(tone, RATE, 2, 2);
    const AudioSegment click_stem = AudioSegment::from_float_interleaved(click, RATE, 2, 2);
    QTemporaryDir src;
    QStringList files;
    for (const char *name : {"Click.wav", "Bass.wav", "Keys.wav"}) {
        QFile f(src.filePath(QString::fromLatin1(name)));
        (void)f.open(QIODevice::WriteOnly);
        files << f.fileName();
    }

    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    // The offer to record the intro cues is answered "Later": nobody is there to click.
    set_modal_runner([](QMessageBox &box) { box.reject(); });
    compare(state, [&](int kind) {
        const auto store = install_store(kind, voice_key);
        QTemporaryDir root;
        settings.setValue(QStringLiteral("project_root"), root.path());
        auto made = WorkbenchWidget::create(nullptr, {plain_engine()});
        if (!made) {
            Round failed;
            failed.ok = false;
            return failed;
        }
        std::unique_ptr<WorkbenchWidget> wb(*made);
        wb->loader_decoder = [&](const QString &p) -> Result<AudioSegment> {
            return p.endsWith(QLatin1String("Click.wav")) ? click_stem : tone_stem;
        };
        // Nothing listens on the voice service's port: each cue it is asked
        // for fails as it would without a network.
        wb->guides->prepare_tts = [](TTSWorker &w) {
            w.set_speech([](const TTSJob &job, const QString &write_to) -> Status {
                TTSEngine engine(job.api_key, QStringLiteral("https://127.0.0.1:9"));
                if (!engine.generate_guide_cue(job.text, write_to, job.model_id, job.voice_id,
                                               TTS_TARGET_SAMPLE_RATE, job.speed, job.use_credits))
                    return fail(engine.last_error());
                return {};
            });
        };
        bool finalised = false;
        QObject::connect(wb.get(), &WorkbenchWidget::tracks_finalised, [&] { finalised = true; });
        Round r = measure([&] { wb->ingest_files(files); }, [&] { return finalised; });
        r.ok = r.ok && wb->current_song && wb->current_song->intro_markers_placed;
        (void)wb->wait_for_background(120000);
        wb->shutdown();
        return r;
    });
    settings.setValue(QStringLiteral("project_root"), saved_root);
    set_modal_runner(nullptr);
}

void BM_ClickImportSilentStore(benchmark::State &state) { click_import(state, false); }
BENCHMARK(BM_ClickImportSilentStore)->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);

void BM_ClickImportVoiceKeySilentStore(benchmark::State &state) { click_import(state, true); }
BENCHMARK(BM_ClickImportVoiceKeySilentStore)->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);

} // namespace
