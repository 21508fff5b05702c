// Start-up prompts in a temp home: the crash callback per crash mode, the
// offer of crash reports left by runs that died, and the FFmpeg warning.
// Uploads go to the fake account service.
#include "gui/main_window/startup.h"

#include "core/app/diagnostics.h"
#include "core/net/account_client.h"
#include "core/net/support_client.h"
#include "fakes/fake_account_service.h"
#include "gui/gui_test_kit.h"
#include "gui/support/support_dialog.h"

#include <QCheckBox>
#include <QPushButton>
#include <QSettings>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Each test gets its own fake account service, and the process-wide account client is pointed at
// it, so a crash upload shows up as a request that can be counted. The tests call the start-up
// functions directly and then check four traces: the boxes shown, the report file's handled flag,
// the stored crash mode and the upload count.
class StartupTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Crash reports survey the audio devices; libjack can deadlock closing a
        // client of a server other tests keep busy, so these reports see none.
        had_jack_server_ = qEnvironmentVariableIsSet("JACK_DEFAULT_SERVER");
        jack_server_ = qgetenv("JACK_DEFAULT_SERVER");
        qputenv("JACK_DEFAULT_SERVER", "quivolt-startup-test-none");
        ASSERT_TRUE(fake.start());
        // The client is built only after the fake has started, because the fake's address is
        // copied into the deps here.
        AccountClient::Deps deps;
        deps.api_url = fake.base_url();
        deps.session_dir = path("session");
        set_account_client(std::make_shared<AccountClient>(deps));
    }
    void TearDown() override {
        // The global client is released while the fake still exists; the fake is a member and is
        // destroyed only after TearDown.
        set_account_client(nullptr);
        if (had_jack_server_) qputenv("JACK_DEFAULT_SERVER", jack_server_);
        else qunsetenv("JACK_DEFAULT_SERVER");
        GuiTest::TearDown();
    }
    // Kept apart from the value because qgetenv gives an empty array both for an unset variable
    // and for one set to nothing; TearDown must unset the first and restore the second.
    bool had_jack_server_ = false;
    QByteArray jack_server_;

    // Searches the raw text of the report, so it depends on the exact spacing of the JSON. A
    // report without the flag counts as not handled.
    static bool handled(const QString &report) {
        return QString::fromUtf8(test::read_all(report)).contains("\"handled\": true");
    }
    // The count runs from the start of the test and is never reset, so a test with several steps
    // has to compare totals.
    size_t uploads() { return fake.support_requests("crash").size(); }
    // Passes at n or more, so callers check the exact count afterwards. It also waits for running
    // uploads to end, which makes n = 0 useful: an unexpected upload already under way is finished
    // and counted before the caller looks.
    bool wait_for_uploads(size_t n) {
        return QTest::qWaitFor([&] { return uploads() >= n && !support_client::crash_uploads_running(); }, 20000);
    }

    test::FakeAccountService fake;
};

TEST_F(StartupTest, TheCrashCallbackFollowsTheCrashMode) {
    struct Case {
        const char *mode;
        bool consent_dialog;
        bool tick_always;
        size_t uploads;
        bool error_box;
        const char *mode_after;
    };
    // The empty mode is expected to ask, just as "ask" does, and ticking the always box there
    // stores "always". The error box is expected only in the rows without a consent dialog.
    const Case cases[] = {
        {"ask", true, false, 0, false, "ask"},
        {"", true, true, 0, false, "always"},
        {"always", false, false, 1, true, "always"},
        {"never", false, false, 0, true, "never"},
    };
    // Running total to match uploads(): after the four rows it is 0, 0, 1 and 1.
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // Set again for every row, since the dialog in the second row changes the stored mode.
        QSettings().setValue("crash_report_mode", c.mode);
        const QString report = *write_crash_report("ValueError", "bad value", "trace");
        boxes.clear();
        if (c.consent_dialog)
            dialog_handlers.push_back([&](QDialog &d) {
                // The cast is to a reference, so a dialog of another type throws instead of being
                // clicked through.
                auto &dialog = dynamic_cast<CrashReportDialog &>(d);
                dialog.send_box()->setChecked(false);  // no upload from the dialog itself
                dialog.always_box()->setChecked(c.tick_always);
                click(dialog.close_button());
            });
        _crash_ui_callback(report, "ValueError", "bad value");
        // An entry still queued here would mean that the expected consent dialog never opened.
        EXPECT_TRUE(dialog_handlers.empty());
        // Only the consent dialog marks the report handled. In the "always" row the report is
        // uploaded, yet the callback leaves it unhandled.
        EXPECT_EQ(handled(report), c.consent_dialog);
        EXPECT_EQ(QSettings().value("crash_report_mode").toString(), c.mode_after);
        sent += c.uploads;
        ASSERT_TRUE(wait_for_uploads(sent));
        EXPECT_EQ(uploads(), sent);
        ASSERT_EQ(boxes.size(), c.error_box ? 1u : 0u);
        if (c.error_box) {
            EXPECT_EQ(boxes[0].title, "Quivolt - Unexpected Error");
            EXPECT_EQ(boxes[0].text, "An unexpected error occurred:\n\nValueError: bad value\n\n"
                                     "Details were written to the log folder:\n" + log_dir());
            EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        }
    }
    // Without a report there is nothing to consent to: the box alone.
    QSettings().setValue("crash_report_mode", "ask");
    boxes.clear();
    _crash_ui_callback(std::nullopt, "RuntimeError", "no report");
    ASSERT_EQ(boxes.size(), 1u);
}

TEST_F(StartupTest, ReportsLeftByDeadRunsAreOfferedOnceTogether) {
    QStringList reports;
    for (const char *msg : {"first", "second", "third"}) reports << *write_crash_report("KeyError", msg, "trace");
    // Stands in for the timer: calls are stored with their delay, so the test can see that no box
    // appears until the stored function is run.
    std::vector<std::pair<int, std::function<void()>>> scheduled;
    const DelayedCall later = [&](int ms, std::function<void()> fn) { scheduled.emplace_back(ms, std::move(fn)); };

    answer = QMessageBox::No;
    _check_recovered_crashes(nullptr, later);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, 800);
    EXPECT_TRUE(boxes.empty());
    scheduled[0].second();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Send a crash report?");
    EXPECT_EQ(boxes[0].text, "Quivolt didn't close normally on 3 recent runs.\n\nSend a crash report so this can be fixed?");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    // Answering No still marks all three reports handled, and that keeps the next check from
    // scheduling another offer.
    for (const QString &r : reports) EXPECT_TRUE(handled(r)) << r.toStdString();
    EXPECT_EQ(uploads(), 0u);

    // The next start is quiet.
    scheduled.clear();
    _check_recovered_crashes(nullptr, later);
    EXPECT_TRUE(scheduled.empty());

    // One report, answered Yes: it leaves and the user is thanked.
    const QString one = *write_crash_report("ZeroDivisionError", QString(200, 'x'), "trace");
    answer = QMessageBox::Yes;
    boxes.clear();
    _check_recovered_crashes(nullptr, later);
    ASSERT_EQ(scheduled.size(), 1u);
    scheduled[0].second();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith("Quivolt didn't close normally the last time it ran.\n\n"));
    ASSERT_TRUE(wait_for_uploads(1));
    EXPECT_EQ(uploads(), 1u);  // the declined three stay home
    EXPECT_EQ(toasts(), QStringList{"Sending crash report | Thanks - this helps us fix it."});
    // Pending means not uploaded, whether handled or not: four reports were written and one was
    // sent, which leaves the three declined ones.
    EXPECT_EQ(pending_crash_reports().size(), 3);
}

TEST_F(StartupTest, TheOfferShowsTheNewestReportsSummaryAndFollowsTheMode) {
    // Named like a report of an earlier day: reports are ordered by name.
    const QString old = *write_crash_report("OldError", "older", "trace");
    ASSERT_TRUE(QFile::rename(old, QFileInfo(old).dir().filePath("crash-20200101-000000-000000.json")));
    const QString newest = *write_crash_report("ZeroDivisionError", QString(200, 'x'), "trace");
    QString informative;
    // The informative text is read from the live box before No is clicked to close it.
    set_modal_runner([&](QMessageBox &box) {
        informative = box.informativeText();
        box.button(QMessageBox::No)->click();
    });
    // This scheduler ignores the delay and runs the prompt at once, so the text is filled in when
    // the call returns.
    _check_recovered_crashes(nullptr, [](int, std::function<void()> fn) { fn(); });
    // The summary is cut to 160 characters: 19 for "ZeroDivisionError: " and then 141 of the 200
    // x's.
    EXPECT_EQ(informative, ("ZeroDivisionError: " + QString(200, 'x')).left(160));
    EXPECT_TRUE(handled(newest));

    // "always": handled without a prompt (their upload started at start-up); "never": untouched.
    const QString a = *write_crash_report("A", "a", "trace");
    // "never" has to come before "always": it leaves the report unhandled, so the second check
    // still has something to mark.
    QSettings().setValue("crash_report_mode", "never");
    _check_recovered_crashes(nullptr, [](int, std::function<void()>) { ADD_FAILURE() << "no prompt expected"; });
    EXPECT_FALSE(handled(a));
    QSettings().setValue("crash_report_mode", "always");
    _check_recovered_crashes(nullptr, [](int, std::function<void()>) { ADD_FAILURE() << "no prompt expected"; });
    EXPECT_TRUE(handled(a));
}

TEST_F(StartupTest, FfmpegIsMissingUnlessBothProgramsAreOnThePath) {
    const auto tool = [this](const QString &dir, const QString &name) {
        const QString p = write_file(dir + "/" + name, "#!/bin/sh\n");
        // The owner's execute bit is set because a plain file of the right name is not a runnable
        // program.
        QFile::setPermissions(p, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    tool("both", "ffmpeg");
    tool("both", "ffprobe");
    tool("half", "ffmpeg");
    QDir().mkpath(path("none"));
    const std::pair<const char *, bool> cases[] = {{"none", true}, {"half", true}, {"both", false}};
    for (const auto &[dir, warned] : cases) {
        SCOPED_TRACE(dir);
        // PATH is replaced by this one folder, so a copy of FFmpeg installed on the test machine
        // cannot affect the result.
        env.set("PATH", path(dir));
        boxes.clear();
        // The return value tells whether the warning was shown, so it has to agree with the box
        // count below.
        EXPECT_EQ(_warn_if_no_ffmpeg(nullptr), warned);
        ASSERT_EQ(boxes.size(), warned ? 1u : 0u);
        if (warned) {
            EXPECT_EQ(boxes[0].title, "FFmpeg Not Found");
            EXPECT_TRUE(boxes[0].text.startsWith(
                "Quivolt needs FFmpeg to read and write MP3 files, and it isn't on your system PATH.\n\n"
                "WAV files still work, but MP3 import/export will fail until FFmpeg is installed."));
            EXPECT_TRUE(boxes[0].text.endsWith(", then restart Quivolt."));
            EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
        }
    }
}

} // namespace
} // namespace qv
