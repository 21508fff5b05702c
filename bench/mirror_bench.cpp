// The cloud mirror's local side, each beside a reference run in the same
// process:
//  - BM_MirrorColdHash: scan and hash 2,000 files of 64 KiB with an empty hash
//    cache ("mirror_MBps") against reading and hashing the same files in a
//    plain loop ("plain_MBps"); "ratio" = mirror time / plain time.
//  - BM_MirrorWarmScan: scan and hash 50,000 small files whose hashes are all
//    cached ("mirror_s") against a bare directory walk that stats every file
//    ("walk_s"); "ratio" = mirror / walk.
#include "core/cloud/mirror_backup.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

using namespace qv;
using qv::bench::timed;

struct MirrorTree {
    QTemporaryDir dir;
    QString root;
    qint64 bytes = 0;

    MirrorTree(int files, int size, int per_folder) {
        // The hash cache lives in the per-user folder: keep it in the temp folder.
        qputenv("HOME", dir.path().toUtf8());
        qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
        root = dir.filePath("proj");
        QByteArray body(size, 'x');
        for (int i = 0; i < files; ++i) {
            const QString folder = QStringLiteral("%1/_StagingDB/Song %2").arg(root).arg(i / per_folder);
            if (i % per_folder == 0) QDir().mkpath(folder);
            body[0] = char(i);
            body[size / 2] = char(i >> 8);
            QFile f(QStringLiteral("%1/stem_%2.wav").arg(folder).arg(i));
            if (f.open(QIODevice::WriteOnly)) f.write(body);
            bytes += size;
        }
    }
};

qint64 plain_hash(const QString &root) {
    qint64 n = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly)) continue;
        QCryptographicHash h(QCryptographicHash::Sha256);
        h.addData(&f);
        n += h.result().size();
    }
    return n;
}

void BM_MirrorColdHash(benchmark::State &state) {
    MirrorTree tree(2000, 64 * 1024, 50);
    double mirror_s = 0, plain_s = 0;
    for (auto _ : state) {
        QFile::remove(cloud::hash_cache_path());
        mirror_s = timed([&] {
            auto scan = cloud::scan_local(tree.root, {});
            (void)cloud::compute_hashes(scan.entries, {}, nullptr);
            benchmark::DoNotOptimize(scan.entries.size());
        });
        plain_s = timed([&] { benchmark::DoNotOptimize(plain_hash(tree.root)); });
    }
    const double mb = double(tree.bytes) / (1024.0 * 1024.0);
    state.counters["mirror_MBps"] = mb / mirror_s;
    state.counters["plain_MBps"] = mb / plain_s;
    state.counters["ratio"] = mirror_s / plain_s;
}
BENCHMARK(BM_MirrorColdHash)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_MirrorWarmScan(benchmark::State &state) {
    MirrorTree tree(50000, 16, 100);
    {
        auto scan = cloud::scan_local(tree.root, {});
        (void)cloud::compute_hashes(scan.entries, {}, nullptr);  // warms the cache
    }
    double mirror_s = 0, walk_s = 0;
    for (auto _ : state) {
        mirror_s = timed([&] {
            auto scan = cloud::scan_local(tree.root, {});
            (void)cloud::compute_hashes(scan.entries, {}, nullptr);
            benchmark::DoNotOptimize(cloud::manifest_fingerprint(scan.entries));
        });
        walk_s = timed([&] {
            qint64 total = 0;
            QDirIterator it(tree.root, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) total += QFileInfo(it.next()).size();
            benchmark::DoNotOptimize(total);
        });
    }
    state.counters["mirror_s"] = mirror_s;
    state.counters["walk_s"] = walk_s;
    state.counters["ratio"] = mirror_s / walk_s;
}
BENCHMARK(BM_MirrorWarmScan)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
