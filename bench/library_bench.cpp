// The Library tab over 5,000 songs saved as real 16-stem songs (16 source
// stems with their mix fields, 40 guide markers, 60 lyric lines: 10-19 KB a
// state), each figure beside a reference run in the same process:
//  - BM_LibraryLoad: a new tab's first load from a cold index (no
//    "library.json") until the table is filled ("cold_s", target <= 1.2x)
//    against reading and parsing the 5,000 states one after the other
//    ("states_s"); a new tab over the index the cold load saved until its
//    rows show ("warm_s", target <= 0.5 s; "index_s" reads and parses that
//    file alone); and the worst lateness of a 1 ms
//    GUI timer through each ("cold_late_ms", "warm_late_ms", target <= 100)
//    beside the longest the GUI thread was busy between two probes
//    ("cold_busy_ms", "warm_busy_ms").
//    Each time is the least of four rounds, the cold load's beside the
//    reads of its own round, the two going first in turn; the lateness is
//    the worst.
//  - BM_LibraryCommands: on the loaded tab, shown, a Refresh that finds
//    the songs as they were ("refresh_ms"), one that finds a new song
//    ("refresh_new_ms"), Select All and Add to Playlist of one song: the
//    worst GUI-timer lateness through each, from the click until its reads
//    and writes are done (target <= 100 each), and beside it ("…_busy_ms")
//    the longest the GUI thread was busy between two probes, which tells the
//    program's own stalls from a busy machine's.
//  - BM_LibrarySearch: one search keystroke over the 5,000 rows ("search_ms",
//    target <= 50) against a plain case-insensitive substring pass over the
//    same three texts per row ("substring_ms").
#include "core/util/json.h"
#include "gui/library/librarian_widget.h"
#include "support/sample_song.h"

#include "bench_probe.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace {

using namespace qv;
using qv::bench::probe_until;
using qv::bench::timed;

constexpr int SONGS = 5000;

struct LibraryFixture {
    QTemporaryDir dir;
    QStringList states;
    QStringList texts;  // three per song, as the table shows them
    qint64 smallest = 0, largest = 0;

    LibraryFixture() {
        // Settings of this run stay inside the temp folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath("settings"));
        for (int i = 0; i < SONGS; ++i) {
            const QString title = add_song(i).first;
            const QString artist = QStringLiteral("Artist %1").arg(i % 97);
            texts << title + " - " + artist << title << artist;
        }
        QSettings().setValue("project_root", dir.filePath("root"));
    }

    // Song `i`'s folder with its state: its title and folder.
    std::pair<QString, QString> add_song(int i) {
        const QString title = QStringLiteral("Song %1 of the night").arg(i);
        const QString artist = QStringLiteral("Artist %1").arg(i % 97);
        const QString folder =
            QStringLiteral("%1/Song_%2__%3").arg(dir.filePath("root/_StagingDB")).arg(i).arg(i, 5, 10, QChar('0'));
        QDir().mkpath(folder);
        const QByteArray state = test::library_song_state(i, folder, title, artist);
        smallest = smallest == 0 ? state.size() : std::min<qint64>(smallest, state.size());
        largest = std::max<qint64>(largest, state.size());
        QFile f(folder + "/project_state.json");
        if (f.open(QIODevice::WriteOnly)) f.write(state);
        // One stem on disk; the others count as missing audio.
        QFile s(folder + QStringLiteral("/Stem 1 of %1.mp3").arg(title));
        if (s.open(QIODevice::WriteOnly)) s.write("x");
        if (i < SONGS) states << folder + "/project_state.json";
        return {title, folder};
    }
};

LibraryFixture &fixture() {
    static LibraryFixture f;
    return f;
}

// Seconds until `ready` holds, and the worst GUI-timer lateness (ms) on the
// way; `busy` keeps the longest the GUI thread was busy between two probes.
std::pair<double, double> until(const std::function<bool()> &ready, double &busy) {
    QElapsedTimer clock;
    clock.start();
    double busy_now = 0;
    const double late = probe_until(ready, {}, &busy_now);
    busy = std::max(busy, busy_now);
    return {clock.nsecsElapsed() / 1e9, late};
}

void BM_LibraryLoad(benchmark::State &state) {
    LibraryFixture &f = fixture();
    const QString index_file = f.dir.filePath("root/_StagingDB/library.json");
    // Times are the least of the rounds (each cold load beside the reads of
    // its own round, the two taking turns to go first), since other load on
    // the machine only ever adds to a round; the lateness is the worst.
    double cold = 0, cold_late = 0, warm = 0, warm_late = 0, states = 0, index = 0, cold_busy = 0, warm_busy = 0;
    auto least = [](double &kept, double now) { kept = kept > 0 ? std::min(kept, now) : now; };
    int round = 0;
    for (auto _ : state) {
        double cold_now = 0, warm_now = 0, late = 0, states_now = 0;
        auto read_states = [&] {
            states_now = timed([&] {
                for (const QString &p : f.states) benchmark::DoNotOptimize(read_json_file(p));
            });
        };
        const bool reads_first = round++ % 2 == 1;
        if (reads_first) read_states();
        QFile::remove(index_file);
        {
            LibrarianWidget tab;
            tab.load_songs();
            std::tie(cold_now, late) = until([&] { return tab.song_model->rowCount() == SONGS; }, cold_busy);
            cold_late = std::max(cold_late, late);
            if (tab.song_model->rowCount() != SONGS) state.SkipWithError("table not filled");
            tab._wait_for_library_io();
        }
        {
            LibrarianWidget tab;
            tab.load_songs();
            std::tie(warm_now, late) = until([&] { return tab.song_model->rowCount() == SONGS; }, warm_busy);
            warm_late = std::max(warm_late, late);
            least(warm, warm_now);
            tab._wait_for_library_io();
        }
        if (!reads_first) read_states();
        least(index, timed([&] { benchmark::DoNotOptimize(read_json_file(index_file)); }));
        if (cold == 0 || cold_now / states_now < cold / states) {
            cold = cold_now;
            states = states_now;
        }
    }
    state.counters["state_kb_min"] = f.smallest / 1024.0;
    state.counters["state_kb_max"] = f.largest / 1024.0;
    state.counters["cold_s"] = cold;
    state.counters["states_s"] = states;
    state.counters["cold_ratio"] = states > 0 ? cold / states : 0;
    state.counters["cold_late_ms"] = cold_late;
    state.counters["warm_s"] = warm;
    state.counters["warm_late_ms"] = warm_late;
    state.counters["index_s"] = index;
    state.counters["cold_busy_ms"] = cold_busy;
    state.counters["warm_busy_ms"] = warm_busy;
}
BENCHMARK(BM_LibraryLoad)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_LibraryCommands(benchmark::State &state) {
    LibraryFixture &f = fixture();
    // On screen, as a user meets it: the table's painting counts.
    LibrarianWidget tab;
    tab.resize(1280, 900);
    tab.show();
    tab.load_songs();
    tab._wait_for_library_io();
    // Shown and painted before the first command.
    QElapsedTimer shown;
    shown.start();
    probe_until([&] { return shown.elapsed() > 300; });
    const auto playlist = tab._get_library_index()->create_playlist(QStringLiteral("Tonight"));
    tab._wait_for_library_io();
    QStringList added_folders;
    double refresh = 0, added = 0, select = 0, add = 0;
    double refresh_busy = 0, added_busy = 0, select_busy = 0, add_busy = 0;
    int round = 0;
    for (auto _ : state) {
        // Each command is asked for from a timer, as a click would be, and
        // the probe runs until its background work is applied.
        auto command = [&](double &late, double &busy, const std::function<void()> &fn) {
            QTimer::singleShot(2, &tab, fn);
            bool fired = false;
            QTimer::singleShot(2, &tab, [&] { fired = true; });
            double busy_now = 0;
            late = std::max(late, probe_until([&] { return fired && !tab.loading() && tab._wait_for_library_io(0); },
                                              {}, &busy_now));
            busy = std::max(busy, busy_now);
        };
        command(refresh, refresh_busy, [&] { tab.refresh_button->click(); });
        // A Refresh that finds a new song fills the table anew.
        added_folders << f.add_song(SONGS + round).second;
        command(added, added_busy, [&] { tab.refresh_button->click(); });
        command(select, select_busy, [&] { tab.select_all_button->click(); });
        const QString one = tab._get_song_path_for_row(round++ % SONGS);
        command(add, add_busy, [&] { tab._add_songs_to_playlist({one}, playlist ? playlist->id : QString()); });
    }
    // The library as the other benchmarks expect it.
    for (const QString &folder : added_folders) QDir(folder).removeRecursively();
    tab.load_songs();
    tab._wait_for_library_io();
    state.counters["refresh_ms"] = refresh;
    state.counters["refresh_new_ms"] = added;
    state.counters["select_ms"] = select;
    state.counters["add_ms"] = add;
    state.counters["refresh_busy_ms"] = refresh_busy;
    state.counters["refresh_new_busy_ms"] = added_busy;
    state.counters["select_busy_ms"] = select_busy;
    state.counters["add_busy_ms"] = add_busy;
}
BENCHMARK(BM_LibraryCommands)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LibrarySearch(benchmark::State &state) {
    LibraryFixture &f = fixture();
    LibrarianWidget tab;
    tab.load_songs();
    tab._wait_for_library_io();
    double search = 0, plain = 0;
    int flip = 0;
    for (auto _ : state) {
        // Alternate two queries so every round changes the text.
        const QString query = (flip++ % 2) ? QStringLiteral("nihgt") : QStringLiteral("night");
        search = timed([&] { tab.search_input->setText(query); });
        plain = timed([&] {
            int hits = 0;
            for (const QString &t : f.texts) hits += t.contains(query, Qt::CaseInsensitive) ? 1 : 0;
            benchmark::DoNotOptimize(hits);
        });
    }
    state.counters["search_ms"] = search * 1000;
    state.counters["substring_ms"] = plain * 1000;
    state.counters["ratio"] = plain > 0 ? search / plain : 0;
}
BENCHMARK(BM_LibrarySearch)->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace
