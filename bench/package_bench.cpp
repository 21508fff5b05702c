// Packing a song share from a staging folder of generated stems (2 GB by
// default; the argument is the size in MB), against `zip -r` of the same
// folder at the same compression level. Stems are random bytes, as
// incompressible as MP3 audio. "ratio" is the compile's time over zip's; the
// compile also copies the folder into its build folder first, as it always does.
#include "core/export/st4b_compiler.h"
#include "core/util/json.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

namespace {

constexpr int kStems = 16;

// The constructor returns early on the first failed folder, open or stem write and leaves `ready`
// false, so a caller must test `ready` before using `song`. The tree lives as long as `root`,
// which deletes it on destruction.
struct PackageFixture {
    QTemporaryDir root;
    QString song;
    int64_t bytes = 0;
    bool ready = false;

    explicit PackageFixture(int64_t megabytes) {
        qv::ProjectManager pm(root.path());
        song = pm.staging_db_path + "/Bench Song__00000001";
        if (!QDir().mkpath(song)) return;
        // With the default 2048 MB, each of the 16 stems gets 134,217,728 bytes (128 MiB), written
        // as 128 full blocks.
        const int64_t per_stem = megabytes * 1024 * 1024 / kStems;
        std::vector<uint64_t> block(1 << 17);  // 1 MiB
        // The seed must not be zero: xorshift maps zero to zero, and the stems would then compress
        // to almost nothing. The state runs on from one stem to the next, so the stems differ from
        // each other.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        qv::ojson tracks = qv::ojson::array();
        for (int i = 0; i < kStems; ++i) {
            const QString name = QStringLiteral("stem_%1.mp3").arg(i);
            QFile f(song + "/" + name);
            if (!f.open(QIODevice::WriteOnly)) return;
            for (int64_t written = 0; written < per_stem;) {
                for (auto &w : block) {  // xorshift64
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    w = state;
                }
                // The last write is cut to what remains, for sizes that are not whole blocks: 1 MB
                // in all gives 65,536 bytes per stem, one short write.
                const int64_t n = std::min<int64_t>(per_stem - written, int64_t(block.size() * 8));
                if (f.write(reinterpret_cast<const char *>(block.data()), n) != n) return;
                written += n;
            }
            bytes += per_stem;
            tracks.push_back({{"file", name.toStdString()}, {"role", "Other"}});
        }
        qv::ojson manifest = {{"title", "Bench Song"}, {"duration", 240.0}, {"tracks", tracks}};
        QFile m(song + "/song_manifest.json");
        if (!m.open(QIODevice::WriteOnly)) return;
        m.write(qv::dump_json_bytes(manifest));
        ready = true;
    }
};

void BM_PackSongShareAgainstZip(benchmark::State &state) {
    // Looked up before the fixture is built, so a machine without zip skips at once instead of
    // first writing gigabytes.
    const QString zip = QStandardPaths::findExecutable(QStringLiteral("zip"));
    if (zip.isEmpty()) {
        state.SkipWithError("the zip program is not installed");
        return;
    }
    PackageFixture fx(state.range(0));
    if (!fx.ready) {
        state.SkipWithError("could not write the stems");
        return;
    }
    // Built on the same root as the fixture's own manager, so both work in one project tree.
    const qv::St4bCompiler compiler{qv::ProjectManager(fx.root.path())};
    double compile_s = 0, zip_s = 0;
    for (auto _ : state) {
        // A new folder each round: zip given an existing archive would update it instead of
        // packing from nothing.
        QTemporaryDir out;
        zip_s += qv::bench::timed([&] {
            QProcess p;
            // Run from the song's parent folder, so the archive's entries start at the song
            // folder's name.
            p.setWorkingDirectory(QFileInfo(fx.song).absolutePath());
            p.setStandardOutputFile(QProcess::nullDevice());
            p.start(zip, {"-q", "-r", "-6", out.filePath("ref.zip"), QFileInfo(fx.song).fileName()});
            // -1 lifts the default 30 s limit, which a large folder could exceed.
            p.waitForFinished(-1);
        });
        bool ok = false;
        compile_s += qv::bench::timed([&] { ok = compiler.compile_song_share({fx.song}, {}, "bench.st4s").ok(); });
        QFile::remove(compiler.pm.exports_path + "/bench.st4s");
        if (!ok) {
            state.SkipWithError("compile failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["compile_s"] = compile_s / n;
    state.counters["zip_s"] = zip_s / n;
    state.counters["ratio"] = zip_s > 0 ? compile_s / zip_s : 0.0;
    state.counters["mb"] = static_cast<double>(fx.bytes) / (1024.0 * 1024.0);
}
// Real time, because zip works in a child process whose CPU time this thread's clock does not
// count.
BENCHMARK(BM_PackSongShareAgainstZip)->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
