// Downloads one song's direct links into a downloads folder through the
// Direct Links source, printing each stem as it begins. The download tests
// kill it with SIGKILL while a stem comes down.
#include "core/acquisition/direct_download_source.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <downloads folder> <title> <artist> <link>...\n", argv[0]);
        return 2;
    }
    qv::SongInfo song;
    song.title = argv[2];
    song.artist = argv[3];
    song.source = "direct";
    for (int i = 4; i < argc; ++i) song.stem_urls.push_back(argv[i]);
    qv::DownloadSource::Hooks hooks;
    hooks.stem_progress = [](int current, int total, const std::string &name) {
        std::printf("stem %d/%d %s\n", current, total, name.c_str());
        std::fflush(stdout);
    };
    qv::DirectDownloadSource source;
    const qv::DownloadResult result = source.download_song(song, argv[1], {}, hooks);
    std::printf("%s\n", (result.ok() ? result.message : result.error).c_str());
    return result.ok() ? 0 : 1;
}
