// The Library tab over 5,000 generated songs, each beside a reference run in
// the same process:
//  - BM_LibraryLoad: `load_songs` in a new tab from a cold index (no
//    "library.json"; "cold_s", target <= 1.5) against reading and parsing the
//    5,000 project states alone ("states_s"), and from the index the cold load
//    saved ("warm_s", target <= 1) against reading and parsing that file
//    ("index_s"); "cold_ratio" = cold / states, "warm_ratio" = warm / index.
//  - BM_LibrarySearch: one search keystroke over the 5,000 rows ("search_ms",
//    target <= 50) against a plain case-insensitive substring pass over the
//    same three texts per row ("substring_ms").
#include "core/util/json.h"
#include "gui/library/librarian_widget.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace {

using namespace qv;
using qv::bench::timed;

constexpr int SONGS = 5000;

struct LibraryFixture {
    QTemporaryDir dir;
    QStringList states;
    QStringList texts;  // three per song, as the table shows them

    LibraryFixture() {
        // Settings of this run stay inside the temp folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath("settings"));
        const QString db = dir.filePath("root/_StagingDB");
        for (int i = 0; i < SONGS; ++i) {
            const QString title = QStringLiteral("Song %1 of the night").arg(i);
            const QString artist = QStringLiteral("Artist %1").arg(i % 97);
            const QString folder = QStringLiteral("%1/Song_%2__%3").arg(db).arg(i).arg(i, 5, 10, QChar('0'));
            QDir().mkpath(folder);
            ojson state = ojson::object();
            state["id"] = QStringLiteral("id%1").arg(i).toStdString();
            state["title"] = title.toStdString();
            state["artist"] = artist.toStdString();
            state["project_name"] = (title + " - " + artist).toStdString();
            ojson stem = ojson::object();
            stem["filename"] = "drums.mp3";
            stem["filepath"] = (folder + "/drums.mp3").toStdString();
            stem["role"] = "Drums";
            state["source_tracks"] = ojson::array({stem});
            QFile f(folder + "/project_state.json");
            if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::fromStdString(state.dump()));
            QFile s(folder + "/drums.mp3");
            if (s.open(QIODevice::WriteOnly)) s.write("x");
            states << folder + "/project_state.json";
            texts << title + " - " + artist << title << artist;
        }
        QSettings().setValue("project_root", dir.filePath("root"));
    }
};

LibraryFixture &fixture() {
    static LibraryFixture f;
    return f;
}

void BM_LibraryLoad(benchmark::State &state) {
    LibraryFixture &f = fixture();
    const QString index_file = f.dir.filePath("root/_StagingDB/library.json");
    double cold = 0, warm = 0, states = 0, index = 0;
    for (auto _ : state) {
        QFile::remove(index_file);
        {
            LibrarianWidget tab;
            cold = timed([&] { tab.load_songs(); });
            if (tab.song_model->rowCount() != SONGS) state.SkipWithError("table not filled");
        }
        {
            LibrarianWidget tab;
            warm = timed([&] { tab.load_songs(); });
            if (tab.song_model->rowCount() != SONGS) state.SkipWithError("table not filled");
        }
        states = timed([&] {
            for (const QString &p : f.states) benchmark::DoNotOptimize(read_json_file(p));
        });
        index = timed([&] { benchmark::DoNotOptimize(read_json_file(index_file)); });
    }
    state.counters["cold_s"] = cold;
    state.counters["states_s"] = states;
    state.counters["cold_ratio"] = states > 0 ? cold / states : 0;
    state.counters["warm_s"] = warm;
    state.counters["index_s"] = index;
    state.counters["warm_ratio"] = index > 0 ? warm / index : 0;
}
BENCHMARK(BM_LibraryLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LibrarySearch(benchmark::State &state) {
    LibraryFixture &f = fixture();
    LibrarianWidget tab;
    tab.load_songs();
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
