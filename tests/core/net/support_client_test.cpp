// The support client against the fake account service: bundle and crash
// uploads with their headers, and the usage batcher whose waits the tests
// drive (a long interval that never runs out, or the 25-event wake-up).
#include "core/net/support_client.h"

#include "core/app/app_paths.h"
#include "core/app/diagnostics.h"
#include "core/app/support_bundle.h"
#include "core/app/version.h"
#include "fakes/account_fixture.h"
#include "../app/log_capture.h"

#include <QMutex>
#include <gmock/gmock.h>
#include <QSet>
#include <QTest>
#include <QThread>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

namespace qv {
namespace {

using nlohmann::json;
using test::HttpRequest;
using test::HttpResponse;

// Passes calls to the real client and notes the name of each calling thread.
class ThreadNotingClient : public IHttpClient {
public:
    HttpResult send(const HttpCall &call) override {
        {
            QMutexLocker lock(&mutex_);
            threads_ << QThread::currentThread()->objectName();
        }
        return CurlHttpClient().send(call);
    }
    QStringList threads() const {
        QMutexLocker lock(&mutex_);
        return threads_;
    }

private:
    mutable QMutex mutex_;
    QStringList threads_;
};

QByteArray zip_entry(const QString &zip_path, const QString &name) {
    QuaZip zip(zip_path);
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(name)) return {};
    QuaZipFile f(&zip);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

json body_of(const HttpRequest &r) { return json::parse(r.body.toStdString(), nullptr, false); }

class SupportClientTest : public test::AccountFixture {
protected:
    void TearDown() override {
        set_http_client(nullptr);
        AccountFixture::TearDown();
    }

    bool wait_for_requests(const QString &route, size_t n) {
        return QTest::qWaitFor([&] { return fake.support_requests(route).size() >= n; }, 20000);
    }
};

// The whole road of a bundle: the four headers and the token, the note cut to
// 2000 characters in the query (with characters a query could garble) and
// whole inside the zip, the contact cut to 200, the id back, and no address
// in the log.
TEST_F(SupportClientTest, BundleArrivesWithHeadersAndTheNoteCutOnlyInTheQuery) {
    sign_in_with();
    const QString token = client->cached_access_token();
    const QString note = QStringLiteral("C++ & co = 100% #1 über ") + QString(2500, QLatin1Char('n'));
    const QString contact = QStringLiteral("me+tag@example.com") + QString(300, QLatin1Char('c'));
    const auto zip = build_bundle(path("bundle.zip"), note);
    ASSERT_TRUE(zip.ok()) << zip.error().toStdString();

    test::LogCapture log;
    const auto id = support_client::upload_bundle(*zip, note, contact);
    ASSERT_TRUE(id.ok()) << id.error().toStdString();
    EXPECT_EQ(*id, "QV-0001");

    const auto sent = fake.support_requests("diagnostics");
    ASSERT_EQ(sent.size(), 1u);
    const HttpRequest &r = sent[0];
    EXPECT_EQ(r.header("X-QV-Install"), install_id().toLatin1());
    EXPECT_EQ(r.header("X-QV-Install").size(), 32);
    EXPECT_EQ(r.header("X-QV-Session"), session_id().toLatin1());
    EXPECT_EQ(r.header("X-QV-Version"), APP_VERSION);
    EXPECT_EQ(r.header("X-QV-Platform"), support_client::platform_line().toUtf8());
    EXPECT_FALSE(r.header("X-QV-Platform").isEmpty());
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_EQ(r.header("Content-Type"), "application/zip");
    EXPECT_EQ(r.query.queryItemValue("note", QUrl::FullyDecoded), note.left(2000));
    EXPECT_EQ(r.query.queryItemValue("contact", QUrl::FullyDecoded), contact.left(200));
    EXPECT_FALSE(r.target.contains('+')) << "a + reaches a form-decoding service as a blank";
    EXPECT_EQ(r.body, test::read_all(*zip));
    EXPECT_EQ(QString::fromUtf8(zip_entry(*zip, "note.txt")), note);

    EXPECT_FALSE(log.text().contains("/support/v1/diagnostics")) << log.text().toStdString();
    EXPECT_FALSE(log.text().contains("nnnnnnnnnn"));
    EXPECT_THAT(crumbs(), ::testing::Contains(QString("support.upload")));
}

TEST_F(SupportClientTest, BundleFailuresComeBackAsMessages) {
    const QByteArray html = "<html><body>" + QByteArray(1000, 'x') + "</body></html>";
    const struct {
        const char *name;
        HttpResponse answer;
        QString error;
    } cases[] = {
        {"server error", HttpResponse::text(500, html, "text/html"),
         "Upload failed (500): " + QString::fromLatin1(html.left(200))},
        {"no id", HttpResponse::json(200, "{}"), "Upload did not return a report id."},
        {"empty id", HttpResponse::json(200, R"({"id":" "})"), "Upload did not return a report id."},
        {"not JSON", HttpResponse::text(200, "ok"), "Upload did not return a report id."},
    };
    const QString zip = write_file("b.zip", "PK-not-really");
    for (const auto &c : cases) {
        fake.queue_support_response("diagnostics", c.answer);
        const auto id = support_client::upload_bundle(zip);
        EXPECT_FALSE(id.ok()) << c.name;
        EXPECT_EQ(id.error(), c.error) << c.name;
    }
    EXPECT_FALSE(support_client::upload_bundle(path("missing.zip")).ok());
    EXPECT_EQ(fake.support_requests("diagnostics").size(), std::size(cases));
}

// A transport failure that quotes the address must not carry the note on to
// the status line or the log.
TEST_F(SupportClientTest, TransportErrorsDropTheQuery) {
    struct Quoting : IHttpClient {
        HttpResult send(const HttpCall &call) override {
            return fail("Error transferring " + call.url + " - server went away");
        }
    };
    set_http_client(std::make_shared<Quoting>());
    const auto id = support_client::upload_bundle(write_file("b.zip", "zip"), "my private note", "me@example.com");
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(id.error().contains("/support/v1/diagnostics")) << id.error().toStdString();
    EXPECT_FALSE(id.error().contains("private")) << id.error().toStdString();
    EXPECT_FALSE(id.error().contains("example.com")) << id.error().toStdString();
}

// Signed out there is no Authorization; signed in with an expired token the
// stale token goes unchanged and nothing asks for a refresh. All three routes.
TEST_F(SupportClientTest, TheStoredTokenIsSentAsItIsOrNotAtAll) {
    const QString report = *write_crash_report("Boom", "it broke", "trace");
    support_client::TelemetryBatcher batcher;
    const auto send_all = [&] {
        (void)support_client::upload_bundle(write_file("b.zip", "zip"));
        (void)support_client::upload_crash(report);
        batcher.enqueue(json{{"cat", "x"}, {"msg", "y"}});
        batcher.flush();
    };

    send_all();
    for (const char *route : {"diagnostics", "crash", "events"}) {
        const auto sent = fake.support_requests(route);
        ASSERT_EQ(sent.size(), 1u) << route;
        EXPECT_FALSE(sent[0].headers.contains("authorization")) << route;
        EXPECT_FALSE(sent[0].header("X-QV-Session").isEmpty()) << route;
    }

    const QString stale = expired_jwt();
    sign_in_with(stale);
    send_all();
    for (const char *route : {"diagnostics", "crash", "events"}) {
        const auto sent = fake.support_requests(route);
        ASSERT_EQ(sent.size(), 2u) << route;
        EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + stale.toUtf8()) << route;
    }
    EXPECT_TRUE(fake.server().requests_to("/auth/refresh").empty());
}

TEST_F(SupportClientTest, ACrashReportIsMarkedUploadedOnlyWhenAccepted) {
    const QString report = *write_crash_report("Boom", "it broke", "trace");
    const json written = json::parse(test::read_all(report).toStdString());

    fake.queue_support_response("crash", HttpResponse::json(503, R"({"error":"busy"})"));
    EXPECT_FALSE(support_client::upload_crash(report));
    EXPECT_EQ(pending_crash_reports(), QStringList{report});

    EXPECT_TRUE(support_client::upload_crash(report));
    EXPECT_TRUE(pending_crash_reports().isEmpty());
    const auto sent = fake.support_requests("crash");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(body_of(sent[1]), written);
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");

    // Unreadable reports send nothing.
    const QString garbage = write_file("garbage.json", "{not json");
    EXPECT_FALSE(support_client::upload_crash(garbage));
    EXPECT_FALSE(support_client::upload_crash(path("missing.json")));
    EXPECT_EQ(fake.support_requests("crash").size(), 2u);
}

// Pending reports go oldest first on the one "CrashUploader" thread; with
// none pending nothing starts.
TEST_F(SupportClientTest, PendingCrashReportsLeaveOnTheCrashUploaderThread) {
    auto noting = std::make_shared<ThreadNotingClient>();
    set_http_client(noting);
    support_client::upload_pending_crashes_async();
    EXPECT_TRUE(noting->threads().isEmpty());

    (void)write_crash_report("First", "one", "trace");
    (void)write_crash_report("Second", "two", "trace");
    const QStringList order = pending_crash_reports();
    ASSERT_EQ(order.size(), 2);
    const auto type_of = [](const QString &report) {
        return json::parse(test::read_all(report).toStdString())["exc_type"];
    };
    fake.queue_support_response("crash", HttpResponse::json(500, "{}"));
    support_client::upload_pending_crashes_async();
    ASSERT_TRUE(wait_for_requests("crash", 2));
    const auto sent = fake.support_requests("crash");
    EXPECT_EQ(body_of(sent[0])["exc_type"], type_of(order[0]));
    EXPECT_EQ(body_of(sent[1])["exc_type"], type_of(order[1]));
    ASSERT_TRUE(QTest::qWaitFor([] { return pending_crash_reports().size() == 1; }, 20000));
    EXPECT_EQ(pending_crash_reports(), QStringList{order[0]});  // the refused one waits for the next run
    EXPECT_EQ(noting->threads(), (QStringList{"CrashUploader", "CrashUploader"}));

    support_client::upload_pending_crashes_async();
    ASSERT_TRUE(QTest::qWaitFor([] { return pending_crash_reports().isEmpty(); }, 20000));
    EXPECT_EQ(fake.support_requests("crash").size(), 3u);
}

// Reports asked for by name leave in that order on the same thread, and only
// they: another pending report (one the user declined earlier) stays.
TEST_F(SupportClientTest, NamedCrashReportsLeaveAloneAndInOrder) {
    auto noting = std::make_shared<ThreadNotingClient>();
    set_http_client(noting);
    const QString declined = *write_crash_report("Declined", "kept here", "trace");
    ASSERT_TRUE(mark_crash_handled(declined));
    const QString a = *write_crash_report("A", "one", "trace");
    const QString b = *write_crash_report("B", "two", "trace");

    support_client::upload_crashes_async({b, a, b});
    ASSERT_TRUE(wait_for_requests("crash", 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending_crash_reports() == QStringList{declined}; }, 20000));
    const auto sent = fake.support_requests("crash");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(body_of(sent[0])["exc_type"], "B");
    EXPECT_EQ(body_of(sent[1])["exc_type"], "A");
    EXPECT_EQ(noting->threads(), (QStringList{"CrashUploader", "CrashUploader"}));

    // An uploaded report asked for again is not sent twice.
    support_client::upload_crashes_async({a});
    support_client::upload_crashes_async({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !support_client::crash_uploads_running(); }, 20000));
    EXPECT_EQ(fake.support_requests("crash").size(), 2u);
}

// ---- usage batcher ------------------------------------------------------------------

class TelemetryTest : public SupportClientTest {
protected:
    static support_client::TelemetryBatcher::Options never_times_out() {
        support_client::TelemetryBatcher::Options o;
        o.flush_interval = std::chrono::hours(1);
        return o;
    }
    static void crumbs_n(int from, int to) {
        for (int i = from; i < to; ++i) breadcrumb("test.event", QStringLiteral("e%1").arg(i));
    }
    json events_of(size_t request) {
        const auto sent = fake.support_requests("events");
        return request < sent.size() ? body_of(sent[request])["events"] : json();
    }
};

// 24 events wait for the interval (here one that never runs out); the 25th
// wakes the sender at once, which posts them from its "Telemetry" thread,
// redacted, with the support headers.
TEST_F(TelemetryTest, TheTwentyFifthEventWakesTheSender) {
    auto noting = std::make_shared<ThreadNotingClient>();
    set_http_client(noting);
    support_client::TelemetryBatcher batcher(never_times_out());
    batcher.set_enabled(true);
    breadcrumb("test.secret", "calling with Bearer abcdefghijklmnop0123456789", {{"n", 1}});
    crumbs_n(1, 24);
    EXPECT_EQ(batcher.queued(), 24);
    EXPECT_FALSE(batcher.wake_pending());
    EXPECT_TRUE(fake.support_requests("events").empty());

    crumbs_n(24, 25);
    ASSERT_TRUE(wait_for_requests("events", 1));
    const json events = events_of(0);
    ASSERT_EQ(events.size(), 25u);
    EXPECT_EQ(events[0]["cat"], "test.secret");
    EXPECT_EQ(events[0]["data"], json({{"n", 1}}));
    EXPECT_FALSE(events[0]["msg"].get<std::string>().find("abcdefghijklmnop") != std::string::npos);
    EXPECT_EQ(events[24]["msg"], "e24");
    EXPECT_TRUE(events[1].contains("ts"));
    EXPECT_FALSE(events[1].contains("data"));
    EXPECT_FALSE(fake.support_requests("events")[0].header("X-QV-Install").isEmpty());
    EXPECT_EQ(noting->threads(), QStringList{"Telemetry"});
}

TEST_F(TelemetryTest, WhatWaitsLeavesWhenTheIntervalRunsOut) {
    support_client::TelemetryBatcher::Options o;
    o.flush_interval = std::chrono::milliseconds(20);
    support_client::TelemetryBatcher batcher(o);
    batcher.set_enabled(true);
    crumbs_n(0, 3);
    // An interval may run out between two of them: they leave in one batch or more.
    std::vector<std::string> sent;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sent.clear();
            for (size_t i = 0; i < fake.support_requests("events").size(); ++i)
                for (const json &e : events_of(i)) sent.push_back(e["msg"].get<std::string>());
            return sent.size() >= 3;
        },
        20000));
    EXPECT_EQ(sent, (std::vector<std::string>{"e0", "e1", "e2"}));
}

// While the sender waits on a slow upload, only the newest 500 stay queued;
// the next batch takes them all.
TEST_F(TelemetryTest, OnlyTheNewestFiveHundredAreKept) {
    support_client::TelemetryBatcher batcher(never_times_out());
    batcher.set_enabled(true);
    fake.hold_events(true);
    crumbs_n(0, 25);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.events_waiting() == 1; }, 20000));
    crumbs_n(25, 625);
    EXPECT_EQ(batcher.queued(), 500);
    fake.hold_events(false);
    ASSERT_TRUE(wait_for_requests("events", 2));
    const json second = events_of(1);
    ASSERT_EQ(second.size(), 500u);
    EXPECT_EQ(second.front()["msg"], "e125");
    EXPECT_EQ(second.back()["msg"], "e624");
}

TEST_F(TelemetryTest, SwitchingOffEmptiesTheQueueAndOnAgainReusesTheSender) {
    support_client::TelemetryBatcher batcher(never_times_out());
    batcher.set_enabled(true);
    crumbs_n(0, 10);
    EXPECT_EQ(batcher.queued(), 10);
    batcher.set_enabled(false);
    EXPECT_EQ(batcher.queued(), 0);
    crumbs_n(10, 20);
    EXPECT_EQ(batcher.queued(), 0);

    batcher.set_enabled(true);
    batcher.set_enabled(true);
    EXPECT_EQ(batcher.senders_started(), 1);
    crumbs_n(20, 45);
    ASSERT_TRUE(wait_for_requests("events", 1));
    const json events = events_of(0);
    ASSERT_EQ(events.size(), 25u);
    EXPECT_EQ(events.front()["msg"], "e20");
}

// Quit: the sender ends even in the middle of an upload the service holds,
// and the final flush on the quitting thread gives up at its limit; the
// batch is dropped either way.
TEST_F(TelemetryTest, QuitEndsTheSenderAndTheFinalFlushIsBounded) {
    support_client::TelemetryBatcher::Options patient = never_times_out();
    patient.timeout_ms = 600'000;
    support_client::TelemetryBatcher batcher(patient);
    batcher.set_enabled(true);
    fake.hold_events(true);
    crumbs_n(0, 25);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.events_waiting() == 1; }, 20000));
    crumbs_n(25, 30);
    batcher.shutdown();  // would wait ten minutes if the upload were not cut short
    EXPECT_EQ(batcher.queued(), 5);

    support_client::TelemetryBatcher::Options brief = never_times_out();
    brief.timeout_ms = 300;
    support_client::TelemetryBatcher at_quit(brief);
    at_quit.enqueue(json{{"cat", "app.quit"}, {"msg", "bye"}});
    at_quit.flush();  // the service still holds: ends at the limit
    EXPECT_EQ(at_quit.queued(), 0);
    fake.hold_events(false);
}

} // namespace
} // namespace qv
