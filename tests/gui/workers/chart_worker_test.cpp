// The charts worker reports each job exactly once, on the GUI thread, and
// runs the charts calls that refuse the GUI thread.
#include "gui/workers/chart_worker.h"

#include "core/charts/charts_client.h"
#include "fakes/account_fixture.h"
#include "fakes/fake_charts_service.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::test {
namespace {

// Gathers the reports of one job. Either kind of report adds one entry to threads, so its size
// counts done and failed together.
struct ChartOutcome {
    QStringList done;
    QStringList failed;
    QList<QThread *> threads;
};

ChartOutcome run_job(ChartWorker::Job job) {
    ChartOutcome out;
    // As the context object of both connections, this ties the handlers to the thread that created
    // it. Signals sent from the worker thread are queued for that thread instead of running in the
    // worker.
    QObject receiver;
    // Declared after out and receiver and so destroyed before them, which keeps both alive for as
    // long as the worker can emit.
    ChartWorker worker(std::move(job));
    QObject::connect(&worker, &ChartWorker::done, &receiver, [&](const QVariant &v) {
        out.done << v.toString();
        out.threads << QThread::currentThread();
    });
    QObject::connect(&worker, &ChartWorker::failed, &receiver, [&](const QString &m) {
        out.failed << m;
        out.threads << QThread::currentThread();
    });
    worker.start();
    // The wait blocks this thread, so the queued reports stay undelivered until events are
    // processed. Processing events before the wait could miss them.
    EXPECT_TRUE(worker.wait(30000));
    QCoreApplication::processEvents();  // the queued reports
    return out;
}

TEST(ChartWorker, ReportsEachJobExactlyOnceOnTheGuiThread) {
    struct Case {
        const char *name;
        ChartWorker::Job job;
        // Exactly one of the two lists has an entry in each case. A thrown int carries no message,
        // so it gets a fixed text, and an empty job must still end in a report.
        QStringList done, failed;
    } cases[] = {
        {"value", [] { return Result<QVariant>(QVariant(QStringLiteral("rows"))); }, {"rows"}, {}},
        {"failure", []() -> Result<QVariant> { return fail("Chart not found."); }, {}, {"Chart not found."}},
        {"thrown error", []() -> Result<QVariant> { throw std::runtime_error("disk full"); }, {}, {"disk full"}},
        {"thrown other", []() -> Result<QVariant> { throw 7; }, {}, {"Unexpected error."}},
        {"no job", ChartWorker::Job{}, {}, {"Nothing to do."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ChartOutcome out = run_job(c.job);
        EXPECT_EQ(out.done, c.done);
        EXPECT_EQ(out.failed, c.failed);
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(out.threads.size(), 1);
        EXPECT_EQ(out.threads[0], QCoreApplication::instance()->thread());
    }
}

class ChartWorkerCharts : public AccountFixture {};

TEST_F(ChartWorkerCharts, RunsTheChartsCallsTheGuiThreadMayNot) {
    FakeChartsService charts(fake);
    charts.add_chart({{"id", "c1"}, {"title", "One"}}, nlohmann::json::object());
    // The same call is tried here on the GUI thread, where it must be refused, and then inside a
    // job, where it must succeed.
    EXPECT_FALSE(search_charts().ok());
    const ChartOutcome out = run_job([]() -> Result<QVariant> {
        const auto rows = search_charts();
        if (!rows) return rows.failure();
        return QVariant(rows->empty() ? QString() : rows->front().title);
    });
    EXPECT_EQ(out.done, QStringList{"One"});
    EXPECT_TRUE(out.failed.isEmpty());
    // One request in total shows that the refused call never reached the service.
    EXPECT_EQ(charts.requests().size(), 1u);
}

} // namespace
} // namespace qv::test
