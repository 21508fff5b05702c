// Writes the package fuzz target's seed corpus: small valid packages made by
// the program's own writer. The archive is read inside the ZIP library, which
// is not instrumented, so a fuzzer started empty never gets past the ZIP
// signature; from these it mutates real entries, names and folders.
//   package_fuzz_seeds <dir>
#include "core/export/package_archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace qv;

namespace {

struct Seed {
    const char *name;
    std::vector<std::pair<QString, QByteArray>> files;  // the first is the data file
    bool zip64;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: package_fuzz_seeds <dir>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) return 1;
    QTemporaryDir sources;
    const QByteArray state = R"({"version": 3, "name": "Song", "tracks": [{"filename": "Drums.wav"}]})";
    const QByteArray wav = QByteArray("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + QByteArray(28, '\x01');
    const Seed seeds[] = {
        {"one_song.zip", {{"data.json", state}, {"Song/Drums.wav", wav}, {"Song/Click.wav", wav}}, false},
        {"data_only.zip", {{"data.json", state}}, false},
        {"nested_unicode.zip",
         {{"data.json", state}, {"Set 1/Caf\u00e9 Song/Bass.mp3", "ID3\x03"}, {"Set 1/Caf\u00e9 Song/lyrics.txt", "la la"}},
         false},
        {"zip64.zip", {{"data.json", state}, {"Song/Keys.wav", wav}}, true},
    };
    int n = 0;
    for (const Seed &seed : seeds) {
        std::vector<PackageFile> files;
        for (const auto &[entry, bytes] : seed.files) {
            const QString source = sources.filePath(QString::number(n++));
            QFile f(source);
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return 1;
            files.push_back({entry, source});
        }
        const PackageFile data = files.front();
        files.erase(files.begin());
        const Status s = write_package_zip(out.filePath(QString::fromLatin1(seed.name)), data, files, seed.zip64);
        if (!s) {
            std::fprintf(stderr, "%s: %s\n", seed.name, qUtf8Printable(s.error()));
            return 1;
        }
    }
    return 0;
}
