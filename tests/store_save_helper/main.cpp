// Saves the project state of a song folder over and over, alternating
// between two different songs, and prints the number of each finished save.
// The crash test kills it with SIGKILL at arbitrary points.
#include "core/store/state_manager.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <song folder>\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    qv::SongModel song("Crash test");
    for (int i = 0; i < 24; ++i)
        song.tracks.emplace_back(QStringLiteral("/stems/t%1.wav").arg(i), QStringLiteral("t%1.wav").arg(i),
                                 qv::TrackRole::KEYS, 4);
    for (long n = 1;; ++n) {
        song.project_name = QStringLiteral("save %1").arg(n);
        // Alternate document sizes so that a torn write would show.
        song.tracks.resize(n % 2 ? 24 : 12, song.tracks.front());
        if (!qv::StateManager::save_project_state(song, dir, 0).ok()) return 1;
        std::printf("%ld\n", n);
        std::fflush(stdout);
    }
}
