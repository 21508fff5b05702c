// Song downloads in parallel: 20 songs of 8 stems each, every stem paced by a
// throttled loopback server, run as the Downloader runs them (one pool task
// per song through the Direct Links source).
//  - BM_DownloadBatch: "ratio" is the batch's wall time against the slowest
//    of two songs downloaded alone in the same run; "waves" is the least the
//    ratio can be with the pool's thread count. "peak_growth_mb" is the rise
//    of resident memory while the batch streams, against "downloaded_mb":
//    stems go to disk in pieces, so it stays flat however much comes down.
#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "core/acquisition/direct_download_source.h"
#include "core/acquisition/song_download_worker.h"
#include "support/loopback_http_server.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>
#include <cmath>
#include <string>

namespace {

using namespace qv;

constexpr int SONGS = 20;
constexpr int STEMS = 8;
constexpr qint64 STEM_BYTES = 512 * 1024;
constexpr qint64 RATE = 4 * 1024 * 1024;  // per connection

SongInfo song_of(int i, quint16 port) {
    SongInfo s;
    s.title = "Song " + std::to_string(i);
    s.artist = "Bench";
    s.source = "direct";
    for (int k = 0; k < STEMS; ++k)
        s.stem_urls.push_back("http://127.0.0.1:" + std::to_string(port) + "/s" + std::to_string(i) + "/stem" +
                              std::to_string(k) + ".wav");
    return s;
}

// Runs the songs on a pool as the tab does; true when all finished.
bool download(const std::vector<SongInfo> &songs, const QString &dir) {
    QThreadPool pool;
    auto source = std::make_shared<DirectDownloadSource>();
    std::atomic_int ok{0};
    std::vector<std::shared_ptr<SongDownloadWorker>> workers;
    for (const SongInfo &s : songs) {
        auto w = std::make_shared<SongDownloadWorker>(source, s, dir, DownloadOptions{});
        QObject::connect(w->worker_signals, &WorkerSignals::finished, [&ok](const QString &, const QString &) { ++ok; });
        workers.push_back(w);
        pool.start(w.get());
    }
    pool.waitForDone();
    return ok == int(songs.size());
}

void BM_DownloadBatch(benchmark::State &state) {
    test::LoopbackHttpServer server;
    if (!server.start()) {
        state.SkipWithError("no loopback server");
        return;
    }
    const QByteArray body(STEM_BYTES, 'x');
    server.route_prefix("GET", "/s", [body](const test::HttpRequest &) {
        test::HttpResponse r;
        r.body = body;
        r.bytes_per_second = RATE;
        return r;
    });
    std::vector<SongInfo> songs;
    for (int i = 0; i < SONGS; ++i) songs.push_back(song_of(i, server.port()));

    double batch_s = 0, alone_s = 0;
    long growth_kb = 0;
    for (auto _ : state) {
        double slowest = 0;
        for (int i = 0; i < 2; ++i) {
            QTemporaryDir dir;
            slowest = std::max(slowest, bench::timed([&] { (void)download({songs[i]}, dir.path()); }));
        }
        alone_s += slowest;
        QTemporaryDir dir;
        bench::reset_peak_rss();
        const long before = bench::read_status_kb("VmRSS:");
        bool all = false;
        batch_s += bench::timed([&] { all = download(songs, dir.path()); });
        growth_kb = std::max(growth_kb, bench::read_status_kb("VmHWM:") - before);
        if (!all) state.SkipWithError("a song failed");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["batch_s"] = batch_s / n;
    state.counters["alone_s"] = alone_s / n;
    state.counters["ratio"] = alone_s > 0 ? batch_s / alone_s : 0.0;
    state.counters["waves"] = std::ceil(double(SONGS) / QThreadPool().maxThreadCount());
    state.counters["downloaded_mb"] = double(SONGS) * STEMS * STEM_BYTES / 1e6;
    state.counters["peak_growth_mb"] = double(growth_kb) / 1e3;
}
BENCHMARK(BM_DownloadBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
