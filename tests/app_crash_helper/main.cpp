// Usage: app_crash_helper <mode>
//   start         install the diagnostics (the "next start") and exit 0
//   segv          install, then write through a null pointer
//   abort         install, then abort()
//   throw         install, then let an exception escape main
//   thread-throw  install, then let an exception escape a worker thread
#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// A real fault, left alone by the undefined-behaviour sanitizer so that a
// sanitized build dies of the signal here as any other build does.
__attribute__((no_sanitize("undefined"))) static void write_through_null() {
    volatile int *p = nullptr;
    *p = 42;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *mode = argv[1];
    qv::set_audio_device_lister([] { return QStringList{"Test Output (0, 48000Hz)"}; });
    qv::install(false);
    qv::breadcrumb("test.helper", QString::fromLatin1(mode));
    if (std::strcmp(mode, "start") == 0) return 0;
    if (std::strcmp(mode, "segv") == 0) {
        write_through_null();
        return 3;
    }
    if (std::strcmp(mode, "abort") == 0) std::abort();
    if (std::strcmp(mode, "throw") == 0)
        throw std::runtime_error("loader failed for https://api.example.com/v1?access_token=abc123XYZ");
    if (std::strcmp(mode, "thread-throw") == 0) {
        std::thread t([] { throw std::logic_error("worker gave up"); });
        t.join();
        return 4;
    }
    return 2;
}
