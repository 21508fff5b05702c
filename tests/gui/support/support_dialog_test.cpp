// The support dialogs offscreen with real clicks, against the fake account
// service's support routes.
#include "gui/support/support_dialog.h"

#include "core/app/app_paths.h"
#include "core/app/diagnostics.h"
#include "fakes/account_fixture.h"
#include "gui/theme/theme.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/open_folder.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QRegularExpression>
#include <QTest>
#include <gmock/gmock.h>
#include <quazip/quazip.h>

namespace qv {
namespace {

using test::HttpRequest;
using test::HttpResponse;

// Lists the entries of a zip held in memory by writing it to scratch first. The file is closed
// before QuaZip opens it, so that all bytes are on disk. A failed write or an unreadable archive
// gives an empty list, so a check that an entry is absent means something only beside one that
// another entry is present.
QStringList zip_names(const QByteArray &bytes, const QString &scratch) {
    QFile f(scratch);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(bytes);
    f.close();
    QuaZip zip(scratch);
    return zip.open(QuaZip::mdUnzip) ? zip.getFileNameList() : QStringList();
}

// Replaces message boxes with a recorder for every test, and clears the file chooser and folder
// opener that single tests install.
class SupportDialogTest : public test::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        // Stands in for running a message box: it stores "title|text" and presses Ok, so no test
        // blocks on a modal loop. A box that comes through here must have an Ok button, since
        // button() gives null for a missing one.
        set_modal_runner([this](QMessageBox &box) {
            boxes << box.windowTitle() + "|" + box.text();
            box.button(QMessageBox::Ok)->click();
        });
    }
    // The chooser and opener lambdas hold references to locals of the test body, which are already
    // gone at this point, so they are removed before anything else runs.
    void TearDown() override {
        set_modal_runner(nullptr);
        set_file_chooser(nullptr);
        set_folder_opener(nullptr);
        AccountFixture::TearDown();
    }

    // A tick box is clicked on its indicator: a wide box's centre may lie
    // beyond its text, where a click does nothing.
    static void click_box(QCheckBox *box) {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    }
    // Keeps events running while it waits, so results from a worker thread can reach the dialog.
    // It returns as soon as the text appears, or false after 30 seconds.
    static bool wait_for_text(QLabel *label, const QString &part) {
        return QTest::qWaitFor([&] { return label->text().contains(part); }, 30000);
    }
    // Bundles left in the application folder.
    static QStringList built_bundles() {
        return QDir(get_app_data_dir()).entryList({"quivolt-diagnostics-*"}, QDir::Files);
    }

    QStringList boxes;
};

// "Send Report": the button waits, the id comes back and is copied, the
// button turns into a disabled "Sent ✓" and "Cancel" into "Close"; the zip
// built for the upload is gone.
TEST_F(SupportDialogTest, SendReportShowsTheIdCopiesItAndIsDone) {
    ReportProblemDialog d;
    d.show();
    // The blanks around the note and the contact are there to be trimmed; the request checked
    // below carries both without them.
    QTest::keyClicks(d.note_edit(), "  Click drifts after the chorus  ");
    QTest::keyClicks(d.contact_edit(), " me@example.com ");
    // The box starts ticked, so one click turns it off, and settings_redacted.json must then be
    // missing from the uploaded zip.
    click_box(d.settings_box());
    EXPECT_FALSE(d.settings_box()->isChecked());
    QTest::mouseClick(d.send_button(), Qt::LeftButton);
    EXPECT_FALSE(d.send_button()->isEnabled());
    EXPECT_EQ(d.status_label()->text(), "Building and sending the report…");

    ASSERT_TRUE(wait_for_text(d.status_label(), "Sent - "));
    EXPECT_EQ(d.status_label()->text(), "Sent - your report ID is QV-0001. Quote it in any follow-up email.");
    EXPECT_TRUE(d.status_label()->styleSheet().contains(QString(Colors::SUCCESS), Qt::CaseInsensitive));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "QV-0001");
    EXPECT_EQ(d.send_button()->text(), "Sent ✓");
    EXPECT_FALSE(d.send_button()->isEnabled());
    EXPECT_EQ(d.cancel_button()->text(), "Close");

    const auto sent = fake.support_requests("diagnostics");
    ASSERT_EQ(sent.size(), 1u);
    // The note and contact travel in the query, the zip in the body. Full decoding turns the
    // percent escapes back into the text that was typed.
    EXPECT_EQ(sent[0].query.queryItemValue("note", QUrl::FullyDecoded), "Click drifts after the chorus");
    EXPECT_EQ(sent[0].query.queryItemValue("contact", QUrl::FullyDecoded), "me@example.com");
    const QStringList names = zip_names(sent[0].body, path("sent.zip"));
    EXPECT_TRUE(names.contains("note.txt"));
    EXPECT_FALSE(names.contains("settings_redacted.json"));
    // The status text may appear before the temporary bundle is removed, so the folder is polled
    // instead of read once.
    EXPECT_TRUE(QTest::qWaitFor([] { return built_bundles().isEmpty(); }, 10000)) << built_bundles().join(",").toStdString();

    QTest::mouseClick(d.cancel_button(), Qt::LeftButton);
    // The button now says "Close" but still ends the dialog as a rejection, even after a
    // successful report.
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(d.isVisible());
}

TEST_F(SupportDialogTest, AFailedSendSaysSoAndCanBeTriedAgain) {
    // Only one failure is queued, so the first send gets the 500 and the second gets the fake's
    // normal answer.
    fake.queue_support_response("diagnostics", HttpResponse::text(500, "boom"));
    ReportProblemDialog d;
    d.show();
    QTest::mouseClick(d.send_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_text(d.status_label(), "Could not send"));
    // The brackets hold the service's status code and body, here 500 and "boom", so the user can
    // see why the upload failed.
    EXPECT_EQ(d.status_label()->text(), "Could not send the report (Upload failed (500): boom). Use “Save to file "
                                        "instead…” and email it to support.");
    EXPECT_TRUE(d.status_label()->styleSheet().contains(QString(Colors::ERROR), Qt::CaseInsensitive));
    EXPECT_TRUE(d.send_button()->isEnabled());
    EXPECT_EQ(d.send_button()->text(), "Send Report");
    // A failed upload must clean up its bundle too, or every retry would leave another zip behind.
    EXPECT_TRUE(QTest::qWaitFor([] { return built_bundles().isEmpty(); }, 10000));

    QTest::mouseClick(d.send_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for_text(d.status_label(), "Sent - "));
    // The failed attempt counts as well: one request that got the 500 and one that was accepted.
    EXPECT_EQ(fake.support_requests("diagnostics").size(), 2u);
}

// Leaving while the service still holds the upload: the dialog goes at once,
// its worker ends later on its own and only then is deleted.
TEST_F(SupportDialogTest, LeavingDuringAnUploadNeverDestroysTheWorker) {
    // Both semaphores start at zero. The handler raises entered once the request has arrived and
    // then blocks on release, which keeps the upload open for as long as the test needs.
    QSemaphore entered, release;
    fake.server().route("POST", "/support/v1/diagnostics", [&](const HttpRequest &) {
        entered.release();
        release.acquire();
        return HttpResponse::json(200, R"({"id":"QV-LATE"})");
    });
    // Made on the heap because the test deletes it while its upload is still running.
    auto *d = new ReportProblemDialog;
    d->show();
    QTest::mouseClick(d->send_button(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return entered.available() == 1; }, 30000));
    const QList<QThread *> threads = d->findChildren<QThread *>();
    ASSERT_EQ(threads.size(), 1);
    // Taken while the worker is still a child of the dialog, since it cannot be looked up there
    // later. The QPointer then tells whether the thread object is alive.
    QPointer<QThread> worker = threads[0];

    QTest::keyClick(d, Qt::Key_Escape);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    delete d;
    // Deleting a QObject deletes its children, so a live pointer proves that the worker was
    // detached from the dialog first. Destroying a QThread that is still running would abort the
    // program.
    ASSERT_FALSE(worker.isNull());
    EXPECT_TRUE(worker->isRunning());
    // Lets the handler answer. The thread can now finish and delete itself, which turns the
    // QPointer null.
    release.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 30000));
    // The late answer has no dialog to report to, so its id must not overwrite what the user has
    // on the clipboard.
    EXPECT_NE(QGuiApplication::clipboard()->text(), "QV-LATE");
}

// "Save to file instead…": the same bundle with the redacted settings and
// without the note; a cancelled chooser does nothing; a failed build shows
// the error box.
TEST_F(SupportDialogTest, SaveToFileBuildsTheBundleWithSettingsAndWithoutTheNote) {
    QString proposed, title, filter;
    QString answer = path("saved.zip");
    // The chooser returns answer by reference to the local, so changing that string later changes
    // what the next click gets.
    set_file_chooser([&](const QString &t, const QString &start, const QString &f) {
        title = t;
        proposed = start;
        filter = f;
        return answer;
    });
    ReportProblemDialog d;
    d.show();
    QTest::keyClicks(d.note_edit(), "private note");
    QTest::mouseClick(d.save_button(), Qt::LeftButton);
    EXPECT_EQ(title, "Export Diagnostics Bundle");
    EXPECT_EQ(filter, "Zip archives (*.zip)");
    EXPECT_TRUE(QRegularExpression(R"(/quivolt-diagnostics-\d{8}-\d{6}\.zip$)").match(proposed).hasMatch())
        << proposed.toStdString();
    EXPECT_TRUE(proposed.startsWith(QDir::homePath()));
    // Read straight after the click without waiting: unlike sending, saving is finished when the
    // click returns.
    EXPECT_EQ(d.status_label()->text(), "Saved: " + answer);
    // The copy goes to another path because zip_names() overwrites its scratch file, and the saved
    // bundle should stay as it was written.
    const QStringList names = zip_names(test::read_all(answer), path("copy.zip"));
    EXPECT_TRUE(names.contains("settings_redacted.json"));
    EXPECT_FALSE(names.contains("note.txt"));
    EXPECT_THAT(crumbs(), ::testing::Contains(QString("support.export")));

    // An empty path is how a cancelled chooser answers. The label is cleared first, so that text
    // left from the first save cannot hide a wrong update.
    answer.clear();
    d.status_label()->clear();
    QTest::mouseClick(d.save_button(), Qt::LeftButton);
    EXPECT_TRUE(d.status_label()->text().isEmpty());
    EXPECT_TRUE(boxes.isEmpty());

    // The parent folders do not exist, so the zip cannot be created there. The function is called
    // directly to check its empty result as well as the one error box.
    answer = path("no/such/folder/x.zip");
    EXPECT_FALSE(export_bundle_interactive(&d).has_value());
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith("Export failed|Could not build the diagnostics bundle:\n")) << boxes[0].toStdString();
}

// ---- crash dialog -------------------------------------------------------------------------

TEST_F(SupportDialogTest, CrashDialogSendsOnlyWhenAskedAndRecordsAlwaysSend) {
    // One report on disk serves all the cases. Only the third case uploads it, so it is still
    // pending for the cases before.
    const QString report = *write_crash_report("ValueError", "bad value", "trace");
    // The first flags say how the dialog is built and clicked, the rest what must come out. The
    // last case shows that a ticked "always" box counts only when the dialog is closed with its
    // button: Escape neither sends nor records it.
    const struct {
        const char *name;
        bool with_report;
        bool untick_send;
        bool tick_always;
        int key;  // 0: "Close"; else the key that leaves the dialog
        bool sends;
        bool always_send;
        QDialog::DialogCode result;
    } cases[] = {
        {"no report: nothing can be sent", false, false, false, 0, false, false, QDialog::Accepted},
        {"send unticked, always ticked", true, true, true, 0, false, true, QDialog::Accepted},
        {"send ticked", true, false, false, 0, true, false, QDialog::Accepted},
        {"escape with always ticked", true, false, true, Qt::Key_Escape, false, false, QDialog::Rejected},
    };
    // The fake keeps its requests across the loop, so this is a running total: 0, 0, 1 and 1 after
    // the four cases.
    size_t sent = 0;
    for (const auto &c : cases) {
        CrashReportDialog d(c.with_report ? std::optional<QString>(report) : std::nullopt, "ValueError", "bad value");
        d.show();
        EXPECT_EQ(d.details()->toPlainText(), "ValueError: bad value") << c.name;
        EXPECT_TRUE(d.send_box()->isChecked()) << c.name;
        // Without a report the send box stays ticked but is disabled, so closing the dialog still
        // sends nothing.
        EXPECT_EQ(d.send_box()->isEnabled(), c.with_report) << c.name;
        EXPECT_FALSE(d.always_box()->isChecked()) << c.name;
        if (c.untick_send) click_box(d.send_box());
        if (c.tick_always) click_box(d.always_box());
        if (c.key) {
            QTest::keyClick(&d, Qt::Key(c.key));
        } else {
            QTest::mouseClick(d.close_button(), Qt::LeftButton);
            // When a report is to be sent, the dialog stays open with its button disabled until
            // the upload ends, so a second click cannot start another.
            if (c.sends) {
                EXPECT_FALSE(d.close_button()->isEnabled()) << c.name;
                EXPECT_EQ(d.status_label()->text(), "Sending crash report…") << c.name;
            }
        }
        // Covers both ways out: at once when nothing is sent, or after the upload has finished.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !d.isVisible(); }, 30000)) << c.name;
        EXPECT_EQ(d.result(), c.result) << c.name;
        EXPECT_EQ(d.always_send, c.always_send) << c.name;
        if (c.sends) ++sent;
        EXPECT_EQ(fake.support_requests("crash").size(), sent) << c.name;
    }
    EXPECT_TRUE(pending_crash_reports().isEmpty());  // the one accepted upload marked it
}

TEST_F(SupportDialogTest, CrashDialogOpensTheLogFolder) {
    QStringList opened;
    set_folder_opener([&](const QString &p) {
        opened << p;
        return Status{};
    });
    CrashReportDialog d(std::nullopt, "E", "x");
    d.show();
    QTest::mouseClick(d.log_button(), Qt::LeftButton);
    // One click opens exactly one folder, the log directory, and must not close the dialog.
    EXPECT_EQ(opened, QStringList{log_dir()});
    EXPECT_TRUE(d.isVisible());
}

} // namespace
} // namespace qv
