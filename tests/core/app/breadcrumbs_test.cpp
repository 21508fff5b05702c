/*
 * Checks the breadcrumb trail, a process-wide ring of short records with time, category, message
 * and optional data. A breadcrumb() call stores the record, writes it to the log and passes it to
 * the listeners; the tests look at each of these ends. As ring, log and clock are shared by the
 * whole process, the fixture clears the ring before and after each test and shuts logging down at
 * the end.
 */
#include "core/app/breadcrumbs.h"
#include "core/app/logging.h"
#include "core/util/clock.h"
#include "support/temp_env.h"

#include <QRegularExpression>
#include <thread>

using namespace qv;

namespace {

class BreadcrumbTest : public qv::test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        clear_breadcrumbs();
    }
    void TearDown() override {
        clear_breadcrumbs();
        shutdown_logging();
        TempEnvTest::TearDown();
    }
};

TEST_F(BreadcrumbTest, RingKeepsTheNewest400) {
    // Records "0" to "400" make 401, one more than fits, so "0" is dropped and "1" becomes the
    // oldest.
    for (int i = 0; i < 401; ++i) breadcrumb("test.n", QString::number(i));
    const ojson crumbs = recent_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 400u);
    EXPECT_EQ(crumbs.front()["msg"], "1");
    EXPECT_EQ(crumbs.back()["msg"], "400");
}

TEST_F(BreadcrumbTest, CrumbShapeAndLogLine) {
    ASSERT_TRUE(install_file_logging(path("logs"), false));
    // A fixed clock makes the time stamps below exact to the millisecond; it is taken away again
    // right after the two records.
    set_clock(std::make_shared<FakeClock>(QDateTime(QDate(2026, 1, 31), QTime(18, 4, 5, 123), Qt::UTC)));
    breadcrumb("settings.save", "settings saved");
    ojson data = ojson::object();
    data["tracks"] = 6;
    breadcrumb("export.start", "song export requested", data);
    set_clock(nullptr);

    const ojson crumbs = recent_breadcrumbs();
    ASSERT_EQ(crumbs.size(), 2u);
    // A record made without data has no "data" key at all, rather than an empty one.
    EXPECT_EQ(crumbs[0].dump(), R"({"ts":"2026-01-31T18:04:05.123+00:00","cat":"settings.save","msg":"settings saved"})");
    EXPECT_EQ(crumbs[1].dump(), R"({"ts":"2026-01-31T18:04:05.123+00:00","cat":"export.start","msg":"song export requested","data":{"tracks":6}})");

    // The log is flushed before it is read, so that both lines are in the file by then.
    flush_logs();
    const QString log = QString::fromUtf8(qv::test::read_all(path("logs/quivolt.log")));
    EXPECT_TRUE(log.contains(QRegularExpression(R"(\[INFO\] \[MainThread\] crumb: settings\.save \| settings saved\n)")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(R"(crumb: export.start | song export requested | {"tracks":6})"));
}

TEST_F(BreadcrumbTest, ListenersAreIsolatedAndRemovable) {
    std::vector<std::string> seen;
    // Registered before the recorder, so its exception would keep the recorder from being called,
    // or reach the breadcrumb() caller, if it were not contained.
    const int thrower = add_breadcrumb_listener([](const ojson &) { throw std::runtime_error("x"); });
    const int recorder = add_breadcrumb_listener([&](const ojson &c) { seen.push_back(c["cat"]); });
    breadcrumb("a.one", "first");
    remove_breadcrumb_listener(recorder);
    remove_breadcrumb_listener(9999);  // unknown: ignored
    breadcrumb("a.two", "second");
    remove_breadcrumb_listener(thrower);
    EXPECT_EQ(seen, std::vector<std::string>{"a.one"});
    // Listeners do not affect storing: both records are kept, although one listener threw each
    // time and the other was gone by the second.
    EXPECT_EQ(recent_breadcrumbs().size(), 2u);
}

TEST_F(BreadcrumbTest, RecordingFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) breadcrumb("thread.t" + QString::number(t), QString::number(i));
        });
    for (auto &th : threads) th.join();
    const ojson crumbs = recent_breadcrumbs();
    // Four threads record 200 each, 800 in all, so the ring must be exactly full, and each record
    // left in it must be whole.
    EXPECT_EQ(crumbs.size(), 400u);
    for (const auto &c : crumbs) EXPECT_TRUE(c.contains("ts") && c.contains("cat") && c.contains("msg"));
}

} // namespace
