// What an autosave and a Save cost the GUI thread (the song's copy and the
// hand-off to the writer thread) for a song of 16 stems and 300 markers,
// beside the full write the writer then does for the same song in the same
// run. "gui_ms" is the GUI thread's share per call, "write_ms" the writer's
// full write, "ratio" gui / write; the target is gui_ms <= 2. The File menu's
// Save Project is measured beside the action bar's Save button in the same
// window: "ratio" menu / button, the target about 1.
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "fakes/fake_timer_scheduler.h"
#include "gui/main_window/main_window.h"
#include "gui/main_window/workbench_page.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_widget.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QAction>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

namespace {

constexpr int STEMS = 16;
constexpr int MARKERS = 300;

// A song of STEMS stems and MARKERS markers, staged in `dir`.
void bind_bench_song(qv::WorkbenchWidget &wb, const QString &dir) {
    qv::SongModel song(QStringLiteral("Bench Song"));
    song.staging_dir = dir;
    for (int i = 0; i < STEMS; ++i) {
        qv::TrackModel t(dir + QStringLiteral("/Stem %1.wav").arg(i), QStringLiteral("Stem %1").arg(i),
                         qv::TrackRole::KEYS, i);
        t.duration_ms = 300000;
        for (int w = 0; w < 8; ++w) t.warp_markers.push_back({w * 30000.0, w * 30000.0 + 15.0});
        t.comp_regions.push_back({1000, 5000});
        song.tracks.push_back(t);
    }
    wb.current_song = song;
    for (int m = 0; m < MARKERS; ++m)
        wb.markers.push_back(qv::ojson{{"time_ms", m * 1000},
                                       {"text", "Marker " + std::to_string(m)},
                                       {"type", m % 3 ? "guide" : "midi"},
                                       {"color", "#66aaff"},
                                       {"midi_commands", qv::ojson::array({qv::ojson{{"pc", m % 128}}})}});
}

struct SaveSetup {
    QTemporaryDir dir;
    std::unique_ptr<qv::WorkbenchWidget> wb;

    SaveSetup() {
        auto made = qv::WorkbenchWidget::create(nullptr, {qv::test::fake_engine_candidates()});
        if (!made) return;
        wb.reset(*made);
        bind_bench_song(*wb, dir.path());
    }
};

void BM_AutosaveGuiThreadCost(benchmark::State &state) {
    SaveSetup s;
    if (!s.wb) {
        state.SkipWithError("no workbench");
        return;
    }
    double gui_s = 0, write_s = 0;
    for (auto _ : state) {
        gui_s += qv::bench::timed([&] { s.wb->_do_background_save(); });
        s.wb->wait_for_writes(60000);
        // The reference: the same write done in full, here.
        const qv::SongModel copy = *s.wb->current_song;
        write_s += qv::bench::timed([&] {
            const quint64 ticket = qv::StateManager::autosave_ticket(s.dir.path());
            (void)qv::StateManager::save_recovery(copy, s.dir.path(), 0, ticket);
        });
    }
    const double n = double(state.iterations());
    state.counters["gui_ms"] = gui_s / n * 1000.0;
    state.counters["write_ms"] = write_s / n * 1000.0;
    state.counters["ratio"] = write_s > 0 ? gui_s / write_s : 0.0;
}
BENCHMARK(BM_AutosaveGuiThreadCost)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_SaveGuiThreadCost(benchmark::State &state) {
    SaveSetup s;
    if (!s.wb) {
        state.SkipWithError("no workbench");
        return;
    }
    double gui_s = 0, write_s = 0;
    for (auto _ : state) {
        QEventLoop loop;
        gui_s += qv::bench::timed([&] { s.wb->_save_to_library([&](bool) { loop.quit(); }); });
        loop.exec();  // the writer's result comes back queued
        const qv::SongModel copy = *s.wb->current_song;
        write_s += qv::bench::timed([&] {
            (void)qv::StateManager::save_project_state(copy, s.dir.path(), 0);
            qv::StateManager::snapshot_backup(s.dir.path());
            qv::StateManager::clear_recovery(s.dir.path());
        });
    }
    const double n = double(state.iterations());
    state.counters["gui_ms"] = gui_s / n * 1000.0;
    state.counters["write_ms"] = write_s / n * 1000.0;
    state.counters["ratio"] = write_s > 0 ? gui_s / write_s : 0.0;
}
BENCHMARK(BM_SaveGuiThreadCost)->Iterations(50)->Unit(benchmark::kMillisecond);

// Time the GUI thread spends in one save asked for by `ask`, until the writer reports.
double save_gui_seconds(qv::WorkbenchWidget &wb, const std::function<void()> &ask) {
    QEventLoop loop;
    const QMetaObject::Connection done =
        QObject::connect(&wb, &qv::WorkbenchWidget::song_saved, &loop, &QEventLoop::quit);
    const double s = qv::bench::timed(ask);
    loop.exec();  // the writer's result comes back queued
    QObject::disconnect(done);
    return s;
}

void BM_MenuSaveGuiThreadCost(benchmark::State &state) {
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    QTemporaryDir root;
    settings.setValue(QStringLiteral("project_root"), root.path());  // no first-start welcome
    qv::set_workbench_page_deps(qv::WorkbenchDeps{qv::test::fake_engine_candidates()});
    {
        auto clock = std::make_shared<qv::FakeClock>();
        qv::MainWindow window(nullptr, std::make_shared<qv::test::FakeTimerScheduler>(clock));
        auto *wb = window.findChild<qv::WorkbenchWidget *>();
        QAction *menu = window.menu_action(QStringLiteral("Save Project"));
        if (!wb || !menu) {
            state.SkipWithError("no workbench in the window");
        } else {
            QTemporaryDir song;
            bind_bench_song(*wb, song.path());
            double menu_s = 0, button_s = 0;
            for (auto _ : state) {
                menu_s += save_gui_seconds(*wb, [menu] { menu->trigger(); });
                // The reference: the action bar's Save, which hands the write over.
                button_s += save_gui_seconds(*wb, [wb] { wb->action_bar->btn_save->click(); });
            }
            const double n = double(state.iterations());
            state.counters["menu_gui_ms"] = menu_s / n * 1000.0;
            state.counters["button_gui_ms"] = button_s / n * 1000.0;
            state.counters["ratio"] = button_s > 0 ? menu_s / button_s : 0.0;
        }
    }
    qv::set_workbench_page_deps(std::nullopt);
    settings.setValue(QStringLiteral("project_root"), saved_root);
}
BENCHMARK(BM_MenuSaveGuiThreadCost)->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace
