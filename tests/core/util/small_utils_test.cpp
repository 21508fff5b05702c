/*
 * Covers several small helpers, one test each: rounding, random identifiers, the replaceable
 * application clock, and calling Qt methods by name with a log entry when the call reaches
 * nothing.
 */
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/invoke_by_name.h"
#include "core/util/rounding.h"
#include "core/app/log_capture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QTimer>

using namespace qv;

TEST(Rounding, HalfToEven) {
    const std::pair<double, double> cases[] = {
        {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, -0.0}, {-1.5, -2.0}, {2.4999, 2.0}, {2.5001, 3.0}};
    for (auto [in, out] : cases) EXPECT_EQ(round_half_even(in), out) << in;
    // The argument is 22050.5, a tie between 22050 and 22051, and the even neighbour wins.
    EXPECT_EQ(round_half_even_i64(44100 * 0.5 + 0.5), 22050);
}

TEST(Ids, ShapesAndUniqueness) {
    const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString u = new_uuid();
        EXPECT_TRUE(uuid.match(u).hasMatch()) << u.toStdString();
        seen.insert(u);
    }
    // A set drops duplicates, so 200 entries mean that no identifier came up twice.
    EXPECT_EQ(seen.size(), 200);
    EXPECT_EQ(new_short_id().size(), 8);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{12}$").match(random_hex(12)).hasMatch());
}

TEST(Clock, FakeClockAdvancesBothTimes) {
    auto fake = std::make_shared<FakeClock>();
    set_clock(fake);
    const auto t0 = app_clock().now();
    fake->advance_ms(1500);
    EXPECT_EQ(t0.msecsTo(app_clock().now()), 1500);
    // The fake monotonic time starts at zero, so it equals the amount advanced.
    EXPECT_EQ(app_clock().monotonic_ms(), 1500);
    // Null brings back the real clock. Without this the fake would stay installed for later tests
    // in the same process.
    set_clock(nullptr);
    EXPECT_GT(app_clock().now().toSecsSinceEpoch(), 1'700'000'000);
}

TEST(InvokeByName, ACallThatReachesNoMethodIsReportedAndLogged) {
    QTimer timer;
    const struct {
        QObject *target;
        const char *method;
        bool with_number;
        bool reached;
    } cases[] = {
        {&timer, "start", false, true},       {&timer, "start", true, true},
        {&timer, "no_such_method", false, false}, {&timer, "stop", true, false},  // stop takes no number
        {nullptr, "start", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        // Stopped before each case so that a timer left running by an earlier one cannot pass for
        // a successful start.
        timer.stop();
        test::LogCapture log;
        const bool reached = c.with_number ? invoke_by_name(c.target, c.method, Q_ARG(int, 5000))
                                           : invoke_by_name(c.target, c.method);
        EXPECT_EQ(reached, c.reached);
        // The log line and the return value must agree: a message when the call failed, none when
        // it arrived.
        EXPECT_EQ(log.text().contains(QStringLiteral("quivolt.invoke: Call of %1 on ").arg(c.method)), !c.reached)
            << log.text().toStdString();
        if (c.reached) {
            EXPECT_TRUE(timer.isActive());
        }
    }
    EXPECT_TRUE(has_method(&timer, "start(int)"));
    // Spacing in the signature does not matter, while the parameter types do.
    EXPECT_TRUE(has_method(&timer, "start( int )"));
    EXPECT_FALSE(has_method(&timer, "start(QString)"));
    EXPECT_FALSE(has_method(nullptr, "start()"));
}
