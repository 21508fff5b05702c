#pragma once
// The JACK server that scripts/headless starts is one device shared by every
// test process of the run, and its clients see each other: PortAudio lists
// each client's ports as a device, RtMidi opens a port by its index in a list
// that changes whenever a client comes or goes. Tests that play, record or
// send on it take turns through this lock.
#include <QDir>
#include <QLockFile>
#include <memory>

namespace qv::test {

// Held until the returned object goes; null when the turn did not come
// within `wait_ms` (a holder that died does not count).
inline std::unique_ptr<QLockFile> take_jack_server_turn(int wait_ms = 240'000) {
    QString server = qEnvironmentVariable("JACK_DEFAULT_SERVER");
    if (server.isEmpty()) server = QStringLiteral("default");
    auto lock = std::make_unique<QLockFile>(QDir::tempPath() + QStringLiteral("/quivolt-jack-") + server +
                                            QStringLiteral(".lock"));
    lock->setStaleLockTime(0);  // only a lock whose process is gone is stale
    if (!lock->tryLock(wait_ms)) return nullptr;
    return lock;
}

} // namespace qv::test
