// The one way buffers are let go of off the calling thread: one long-lived
// thread holds each release until its other owners go (nudging them) or its
// patience runs out, and never holds the program at its exit.
#include "core/util/background_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Which threads freed the buffers made by buffer().
struct FreedLog {
    std::mutex mutex;
    std::vector<std::thread::id> by;

    size_t count() {
        std::lock_guard l(mutex);
        return by.size();
    }
    std::set<std::thread::id> threads() {
        std::lock_guard l(mutex);
        return {by.begin(), by.end()};
    }
};

std::shared_ptr<const void> buffer(const std::shared_ptr<FreedLog> &log) {
    return std::shared_ptr<const void>(new int(0), [log](const void *p) {
        delete static_cast<const int *>(p);
        std::lock_guard l(log->mutex);
        log->by.push_back(std::this_thread::get_id());
    });
}

bool eventually(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return done();
}

int threads_running() {
    const std::filesystem::path tasks("/proc/self/task");
    return int(std::distance(std::filesystem::directory_iterator(tasks), std::filesystem::directory_iterator()));
}

// A fader moved again and again: each release waits for the stream to let go
// of its state; all of them wait on one thread, which frees them all.
TEST(BackgroundRelease, ManyReleasesShareOneThreadAndFreeOffTheCaller) {
    if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc";
    auto log = std::make_shared<FreedLog>();
    constexpr int kReleases = 64;
    std::vector<std::shared_ptr<const void>> still_playing;
    const int before = threads_running();
    for (int i = 0; i < kReleases; ++i) {
        still_playing.push_back(buffer(log));
        release_in_background({still_playing.back()}, {}, 1min);
    }
    EXPECT_LE(threads_running() - before, 1) << "threads started for the releases";
    still_playing.clear();
    ASSERT_TRUE(eventually([&] { return log->count() == kReleases; }));
    const std::set<std::thread::id> freed_by = log->threads();
    EXPECT_EQ(freed_by.size(), 1u);
    EXPECT_FALSE(freed_by.contains(std::this_thread::get_id()));
}

// What a release waits for, and what it does when that never comes.
TEST(BackgroundRelease, WaitsForTheOtherOwnersNudgingThemForItsPatience) {
    struct Case {
        const char *name;
        bool nudge_lets_go;                  // the nudge frees the other owner's share
        std::chrono::milliseconds patience;  // the other owner keeps its share past it otherwise
        bool freed;                          // the buffer goes with the release
    };
    const Case cases[] = {
        {"a nudge lets the other owner go", true, 1min, true},
        {"the other owner keeps it past the patience", false, 50ms, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<FreedLog>();
        std::shared_ptr<const void> other = buffer(log);
        std::weak_ptr<const void> watch = other;
        std::mutex other_mutex;
        std::atomic<int> nudges{0};
        release_in_background({other}, [&, lets_go = c.nudge_lets_go] {
            ++nudges;
            std::lock_guard l(other_mutex);
            if (lets_go) other.reset();
        }, c.patience);
        // Another release meanwhile is not held behind this one.
        auto quick = std::make_shared<FreedLog>();
        release_in_background({buffer(quick)});
        EXPECT_TRUE(eventually([&] { return quick->count() == 1; })) << "a release held behind another";
        // The release's own share goes either way.
        EXPECT_TRUE(eventually([&] { return watch.use_count() <= (c.freed ? 0 : 1); }));
        EXPECT_GT(nudges.load(), 0);
        std::lock_guard l(other_mutex);
        EXPECT_EQ(log->count(), c.freed ? 1u : 0u);
        if (c.freed) {
            EXPECT_NE(*log->threads().begin(), std::this_thread::get_id());
        }
    }
}

// The program ends while a release still waits for an owner that stays: the
// exit neither waits out the patience nor loses a release asked for by what
// is torn down after the release thread.
TEST(BackgroundReleaseExit, TheProgramEndsWithoutWaitingAndLaterReleasesStillFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Built before the release thread, so torn down after it.
            struct TornDownLate {
                ~TornDownLate() {
                    release_in_background({std::shared_ptr<const void>(new int(0), [](const void *p) {
                        delete static_cast<const int *>(p);
                        std::fputs("freed after the release thread\n", stderr);
                    })});
                }
            };
            static TornDownLate late;
            static std::shared_ptr<const void> owner_that_stays = std::make_shared<int>(0);
            release_in_background({owner_that_stays}, {}, std::chrono::hours(1));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "freed after the release thread");
}

} // namespace
} // namespace qv
