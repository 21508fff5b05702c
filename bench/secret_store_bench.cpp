// The GUI thread's cost of work that reads saved keys, with a credential store
// that never answers (a keyring waiting on its unlock prompt, a stopped
// daemon) beside one that answers at once, in one run. Both stores answer
// through the program's background path; only whether they answer differs.
//  - BM_SettingsOpenSilentStore: the Settings window from construction until
//    it is shown and its Account, AI and Google Drive pages have been picked
//    ("silent_ms" / "answering_ms", the least of the rounds, target ratio
//    <= 1.2), and the worst
//    lateness of a 1 ms GUI timer from then until 500 ms later
//    ("silent_late_ms" / "answering_late_ms").
//  - BM_ClickImportSilentStore: an import of three stems with a click stem,
//    whose automatic guide markers ask whether a voice is set up, from the
//    drop until the song is playable ("silent_ms" / "answering_ms", the least
//    of the rounds, target ratio <= 1.2), with the worst GUI-timer lateness
//    on the way. Neither store holds a voice key, so both place the same cues.
// "cost_ratio" adds each run's worst lateness to its time.
#include "fakes/memory_secret_store.h"
#include "gui/main_window/settings_dialog.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/workbench_widget.h"

#include "bench_probe.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <numbers>

namespace {

using namespace qv;
using qv::bench::probe_until;
using qv::bench::timed;

constexpr int RATE = 44100;
constexpr int SECONDS = 300;

// The stores the runs compare: index 0 never answers, index 1 answers.
constexpr int SILENT = 0, ANSWERING = 1;

std::unique_ptr<test::ScopedSilentSecretStore> install_store(int kind) {
    auto store = std::make_unique<test::ScopedSilentSecretStore>();
    // No voice key: with one, an answering store would send the import's
    // cues to the voice service, which is not what is compared here.
    (*store)->entries.put(QStringLiteral("openrouter_key"), QStringLiteral("or-key"));
    (*store)->entries.put(QStringLiteral("gdrive_refresh_token"), QStringLiteral("1//drive"));
    if (kind == ANSWERING) (*store)->answer();
    return store;
}

// Worst GUI-timer lateness (ms) over the next `ms` milliseconds.
double late_over(qint64 ms) {
    QElapsedTimer clock;
    clock.start();
    return probe_until([&] { return clock.elapsed() >= ms; });
}

struct Round {
    double ms = 0, late = 0;
    bool ok = true;
};

// A first round for each store pays for what later ones share (styles, fonts,
// the workbench's first song); then each round runs both, taken first in
// turn. Each time is the least of the rounds, since other load on the machine
// only ever adds to a round; the lateness is the worst.
void compare(benchmark::State &state, const std::function<Round(int kind)> &once) {
    for (int kind : {ANSWERING, SILENT})
        if (!once(kind).ok) return state.SkipWithError("the work did not finish");
    double ms[2] = {0, 0}, late[2] = {0, 0};
    int round = 0;
    for (auto _ : state) {
        const bool silent_first = round++ % 2 == 0;
        for (int kind : {silent_first ? SILENT : ANSWERING, silent_first ? ANSWERING : SILENT}) {
            const Round r = once(kind);
            if (!r.ok) return state.SkipWithError("the work did not finish");
            ms[kind] = ms[kind] > 0 ? std::min(ms[kind], r.ms) : r.ms;
            late[kind] = std::max(late[kind], r.late);
        }
    }
    state.counters["silent_ms"] = ms[SILENT];
    state.counters["answering_ms"] = ms[ANSWERING];
    state.counters["ratio"] = ms[ANSWERING] > 0 ? ms[SILENT] / ms[ANSWERING] : 0.0;
    state.counters["silent_late_ms"] = late[SILENT];
    state.counters["answering_late_ms"] = late[ANSWERING];
    const double silent_cost = ms[SILENT] + late[SILENT], answering_cost = ms[ANSWERING] + late[ANSWERING];
    state.counters["cost_ratio"] = answering_cost > 0 ? silent_cost / answering_cost : 0.0;
}

void BM_SettingsOpenSilentStore(benchmark::State &state) {
    compare(state, [](int kind) {
        const auto store = install_store(kind);
        std::unique_ptr<SettingsDialog> dialog;
        Round r;
        r.ms = 1000 * timed([&] {
            dialog = std::make_unique<SettingsDialog>();
            dialog->show();
            for (const char *page : {"Account", "AI", "Google Drive"})
                r.ok = dialog->select_section(QString::fromLatin1(page)) && r.ok;
            QCoreApplication::processEvents();
        });
        r.late = late_over(500);
        dialog->reject();
        return r;
    });
}
BENCHMARK(BM_SettingsOpenSilentStore)->Iterations(10)->Unit(benchmark::kMillisecond);

EngineCandidates plain_engine() {
    EngineCandidates plain;
    plain.native_present = []() -> Result<bool> { return false; };
    plain.build = [](EngineKind, const EngineConfig &c) -> Result<std::unique_ptr<PlaybackEngine>> {
        return std::unique_ptr<PlaybackEngine>(std::make_unique<AudioEngine>(c));
    };
    return plain;
}

void BM_ClickImportSilentStore(benchmark::State &state) {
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
        const auto store = install_store(kind);
        QTemporaryDir root;
        settings.setValue(QStringLiteral("project_root"), root.path());
        auto made = WorkbenchWidget::create(nullptr, {plain_engine()});
        if (!made) return Round{0, 0, false};
        std::unique_ptr<WorkbenchWidget> wb(*made);
        wb->loader_decoder = [&](const QString &p) -> Result<AudioSegment> {
            return p.endsWith(QLatin1String("Click.wav")) ? click_stem : tone_stem;
        };
        bool finalised = false;
        QObject::connect(wb.get(), &WorkbenchWidget::tracks_finalised, [&] { finalised = true; });
        Round r;
        r.ms = 1000 * timed([&] {
            wb->ingest_files(files);
            r.late = probe_until([&] { return finalised; });
        });
        r.ok = r.late >= 0 && wb->current_song && wb->current_song->intro_markers_placed;
        (void)wb->wait_for_background(120000);
        wb->shutdown();
        return r;
    });
    settings.setValue(QStringLiteral("project_root"), saved_root);
    set_modal_runner(nullptr);
}
BENCHMARK(BM_ClickImportSilentStore)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
