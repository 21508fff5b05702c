// "Add from Google Drive" offscreen against the fake Google: signing in
// moves to the pick page, a pick becomes songs or a message, the dialog stays
// open for another try, closing it stops the picker wait, and both pages
// drawn as the user sees them.
#include "gui/downloader/gdrive_picker_dialog.h"

#include "core/acquisition/gdrive.h"
#include "fakes/fake_browser.h"
#include "fakes/fake_google.h"
#include "fakes/memory_secret_store.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "support/pixels.h"
#include "support/loopback_http_server.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// Runs the event loop while waiting, so worker results queued for the GUI thread still arrive. It
// gives up after 30 seconds and returns false, which is why callers wrap it in an assertion.
bool wait_for(const std::function<bool()> &done) { return QTest::qWaitFor(done, 30000); }

// Where the page posts `what` ("picked", "cancel"), and the page's origin.
QString report_url(const QString &page_url, const QString &what) { return page_url + what; }
QByteArray origin_of(const QString &page_url) {
    const QUrl u(page_url);
    return QStringLiteral("http://%1").arg(u.authority()).toUtf8();
}

// Builds the body of a "picked" report from (id, name, mime type) triples, in the order given, as
// {"docs": [...]}. An empty list still gives a "docs" array.
QByteArray docs(const QList<std::tuple<QString, QString, QString>> &items) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[id, name, mime] : items)
        list.push_back({{"id", id.toStdString()}, {"name", name.toStdString()}, {"mimeType", mime.toStdString()}});
    return QByteArray::fromStdString(nlohmann::json{{"docs", list}}.dump());
}

} // namespace

class GDrivePickerDialogTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ASSERT_TRUE(google.install());
    }
    // The dialog goes first because its opener holds this fixture and may post through browser.
    // Only then is the browser joined and the fake Google removed, and the base class drops the
    // message box runner and task manager last.
    void TearDown() override {
        dialog.reset();
        browser.join();
        FakeGoogle::uninstall();
        GuiTest::TearDown();
    }
    // Stores the token and the email directly, which stands in for a finished sign-in. Call it
    // before make(): the dialog then starts on the pick page.
    void connect_account(const QString &email = "player@example.com") {
        secrets->put(gdrive::REFRESH_TOKEN_SECRET, google.refresh_token());
        QSettings().setValue(gdrive::EMAIL_KEY, email);
    }
    // A dialog whose browser answers the picker page with `body` at `what`
    // ("picked", "cancel"), or only records the address when `what` is empty.
    GDrivePickerDialog &make(const QString &what = {}, const QByteArray &body = {}) {
        dialog = std::make_unique<GDrivePickerDialog>();
        // The opener runs after make() has returned, so `what` and `body` are captured by value.
        // Returning true reports the page as opened.
        dialog->set_browser_opener([this, what, body](const QString &url) {
            opened = url;
            // With an empty `what` nothing is posted, and the picker goes on waiting until the
            // dialog is closed.
            if (!what.isEmpty()) browser.post(report_url(url, what), body, origin_of(url));
            return true;
        });
        gdrive::FlowOptions o;
        // The port is looked up for each dialog, so no fixed port has to be free on the machine.
        o.ports = {free_port()};
        o.step = std::chrono::milliseconds(2);
        dialog->set_flow_options(o);
        dialog->show();
        return *dialog;
    }
    // The end of a try that did not accept the dialog: the button is back and neither worker is
    // left. An accepted pick ends through result() instead, so waits that allow both outcomes test
    // both.
    bool idle() const {
        return dialog->choose_button()->isEnabled() && !dialog->picker_worker() && !dialog->build_worker();
    }

    ScopedMemorySecretStore secrets;
    FakeGoogle google;
    FakeBrowser browser;
    // Replaced by each make(), so a reference from an earlier make() must not be used after the
    // next one.
    std::unique_ptr<GDrivePickerDialog> dialog;
    // The last address passed to the opener from make(). It is empty until that opener has run,
    // which tells a test that the picker page was reached.
    QString opened;
};

TEST_F(GDrivePickerDialogTest, SignInLeadsToThePickPage) {
    auto &d = make();
    EXPECT_EQ(d.pages()->currentWidget(), d.connect_page());
    EXPECT_EQ(d.windowTitle(), "Add from Google Drive");
    EXPECT_TRUE(d.connect_status()->text().isEmpty());

    // Refused first: the reason shows and the button is back.
    google.set_consent(FakeGoogle::Consent::Deny, "access_denied");
    // The opener from make() would only record the address here, and the sign-in needs a browser
    // that answers.
    d.set_browser_opener(browser.opener());
    click(d.sign_in_button());
    // Checked before the event loop runs again, so the click itself must have disabled the button.
    EXPECT_FALSE(d.sign_in_button()->isEnabled());
    ASSERT_TRUE(wait_for([&] { return d.sign_in_button()->isEnabled(); }));
    EXPECT_EQ(d.connect_status()->text(), "access_denied");
    EXPECT_EQ(d.pages()->currentWidget(), d.connect_page());

    // The same dialog is used again: a refusal must not spoil the next sign-in.
    google.set_consent(FakeGoogle::Consent::Grant);
    click(d.sign_in_button());
    ASSERT_TRUE(wait_for([&] { return d.pages()->currentWidget() == d.pick_page(); }));
    browser.join();
    // connect_account() was not called, so the address in the title comes from the sign-in.
    EXPECT_EQ(d.windowTitle(), "Add from Google Drive - player@example.com");
    EXPECT_TRUE(d.choose_button()->isEnabled());
    EXPECT_TRUE(d.pick_status()->text().isEmpty());
    EXPECT_TRUE(gdrive::is_connected());
}

TEST_F(GDrivePickerDialogTest, APickBecomesSongsOrAMessage) {
    const QString folder = gdrive::FOLDER_MIME;
    // The blanks around the name must not keep this folder from being taken as the stems
    // subfolder; the first case expects one song from it.
    google.set_children("only-stems", {{"st", " Stems ", folder}});
    google.set_children("st", {{"d1", "Drums.wav", "audio/wav"}, {"b1", "Bass.wav", "audio/wav"}});
    // The audio file lies one level down in "Mixes", and the case that picks this folder still
    // expects "No Audio Found".
    google.set_children("mixes-only", {{"doc", "notes.txt", "text/plain"}, {"mx", "Mixes", folder}});
    google.set_children("mx", {{"m1", "Full.wav", "audio/wav"}});
    google.set_children("song2", {{"k1", "Keys.wav", "audio/wav"}});
    // An empty `songs` means the dialog must stay open. Then either the message box or the status
    // text and its colour are checked, depending on `no_audio_box`.
    struct Case {
        const char *name;
        QString what;
        QByteArray body;
        QStringList songs;     // titles when accepted
        QString status;        // else the status text
        const char *colour;    // of the status text
        bool no_audio_box = false;
    };
    // In "folders first" the pick order is One, Band - Song, Two, Second, Three. The two folders
    // move to the front and both groups keep their order, giving Song, Keys, One, Two, Three. The
    // folder "Second" holds a single file and is titled Keys after it.
    const QList<Case> cases = {
        {"stems subfolder", "picked", docs({{"only-stems", "Band - Song", folder}}), {"Song"}, "", nullptr},
        {"folders first", "picked",
         docs({{"l1", "One.wav", "audio/wav"}, {"only-stems", "Band - Song", folder}, {"l2", "Two.mp3", "audio/mpeg"},
               {"song2", "Second", folder}, {"l3", "Three.flac", "audio/flac"}}),
         {"Song", "Keys", "One", "Two", "Three"}, "", nullptr},
        {"no audio anywhere", "picked", docs({{"mixes-only", "Mixes Only", folder}}), {}, "", Colors::TEXT_TERTIARY, true},
        {"not audio", "picked", docs({{"t1", "lyrics.txt", "text/plain"}}), {},
         "Those aren't audio files. Pick a folder of stems or audio files (mp3, wav, flac, …).", Colors::WARNING},
        {"cancelled in the picker", "cancel", "{}", {}, "Nothing was picked. Try again when ready.", Colors::TEXT_TERTIARY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connect_account();
        // A box seen in an earlier case would otherwise be counted in this one.
        boxes.clear();
        auto &d = make(c.what, c.body);
        ASSERT_EQ(d.pages()->currentWidget(), d.pick_page());
        click(d.choose_button());
        EXPECT_TRUE(d.busy_bar()->isVisible());
        // Either outcome ends the wait, so a case that goes the wrong way fails at the checks
        // below and not by running into the timeout.
        ASSERT_TRUE(wait_for([&] { return d.result() == QDialog::Accepted || idle(); }));
        browser.join();
        EXPECT_EQ(browser.pages().back().status, 200);  // the page's own report is taken
        if (!c.songs.isEmpty()) {
            EXPECT_EQ(d.result(), QDialog::Accepted);
            QStringList titles;
            for (const SongInfo &s : d.selected_songs()) titles << QString::fromStdString(s.title);
            EXPECT_EQ(titles, c.songs);
            continue;
        }
        // A QDialog's result is Rejected from the start, so this alone does not show that the
        // dialog is still open; the visibility check does.
        EXPECT_NE(d.result(), QDialog::Accepted);
        EXPECT_TRUE(d.isVisible());  // the dialog stays for another try
        EXPECT_FALSE(d.busy_bar()->isVisible());
        EXPECT_TRUE(d.selected_songs().empty());
        if (c.no_audio_box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].title, "No Audio Found");
            EXPECT_EQ(boxes[0].text, "The selection contains no audio files. Pick folders that hold stem files (mp3, "
                                     "wav, flac, …) or the audio files themselves.");
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(d.pick_status()->text(), c.status);
            EXPECT_TRUE(d.pick_status()->styleSheet().contains(css(c.colour), Qt::CaseInsensitive));
        }
    }
}

TEST_F(GDrivePickerDialogTest, FailuresShowInTheStatusLine) {
    connect_account();
    auto &d = make("picked", docs({{"only-stems", "Band - Song", gdrive::FOLDER_MIME}}));
    google.set_children("only-stems", {{"d1", "Drums.wav", "audio/wav"}});
    // The folder listing is refused twice (its retry included); the picker
    // itself makes no Drive call.
    google.fail_next_with_401(2);
    click(d.choose_button());
    ASSERT_TRUE(wait_for([&] { return d.result() == QDialog::Accepted || idle(); }));
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.pick_status()->text(), "Could not read your selection: Google Drive request failed: Invalid Credentials");
    EXPECT_TRUE(d.pick_status()->styleSheet().contains(css(Colors::ERROR), Qt::CaseInsensitive));

    // Disconnected meanwhile: the not-connected text, in the error colour.
    secrets->put(gdrive::REFRESH_TOKEN_SECRET, "");
    // Emptying the stored secret is not enough while a token from the earlier try may still be
    // cached.
    gdrive::clear_cached_token();
    click(d.choose_button());
    // qWaitFor tests the condition before it waits, so a failure that was already reported within
    // the click passes too.
    ASSERT_TRUE(wait_for([&] { return idle(); }));
    EXPECT_EQ(d.pick_status()->text(), gdrive::NOT_CONNECTED_TEXT);
    EXPECT_TRUE(d.pick_status()->styleSheet().contains(css(Colors::ERROR), Qt::CaseInsensitive));
}

TEST_F(GDrivePickerDialogTest, ClosingStopsThePickerWait) {
    connect_account();
    auto &d = make();
    click(d.choose_button());
    ASSERT_TRUE(wait_for([&] { return !opened.isEmpty(); }));
    ASSERT_TRUE(d.picker_worker());
    // The thread object may be deleted once it ends. QPointer turns null in that case, so the
    // check below accepts a deleted worker as well as a stopped one.
    QPointer<QThread> worker = d.picker_worker();
    click(d.cancel_button());
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_TRUE(!worker || !worker->isRunning());
    // The page's late report finds no server.
    browser.post(report_url(opened, "picked"), docs({{"x", "x.wav", "audio/wav"}}), origin_of(opened));
    browser.join();
    // make() was given no answer to post, so the late report is the only page. Its status 0 means
    // that no HTTP reply came back.
    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages()[0].status, 0);
}

TEST_F(GDrivePickerDialogTest, BothPagesAsDrawn) {
    struct Page {
        const char *file;
        bool connected;
        QString button;
    };
    // The connect page has to come first, because the account stored for the second round stays
    // for the rest of the test.
    for (const Page &p : {Page{"gdrive_picker_connect.png", false, "Sign in with Google"},
                          Page{"gdrive_picker_pick.png", true, "Choose from Google Drive"}}) {
        SCOPED_TRACE(p.file);
        if (p.connected) connect_account();
        auto &d = make();
        QApplication::processEvents();
        QPushButton *button = p.connected ? d.choose_button() : d.sign_in_button();
        EXPECT_EQ(button->text(), p.button);
        EXPECT_TRUE(clipped_controls(&d).isEmpty()) << clipped_controls(&d).join(", ").toStdString();
        const QImage img = grab_window(&d, p.file);
        // Widget positions are in logical pixels and the image is in device pixels. At a ratio of
        // 2, a button at x 10 with width 100 is looked up at x 20 with width 200.
        const qreal dpr = img.devicePixelRatio();
        auto rect_of = [&](QWidget *w) {
            const QRect r(w->mapTo(&d, QPoint(0, 0)), w->size());
            return QRect(int(r.x() * dpr), int(r.y() * dpr), int(r.width() * dpr), int(r.height() * dpr));
        };
        // The primary button is drawn in the accent colour.
        const QRect b = rect_of(button);
        // A third of the area is enough, which leaves room for the label and the corners.
        EXPECT_GT(count_near(img, b, QColor(Colors::ACCENT_PRIMARY)), b.width() * b.height() / 3);
        // The page icon is tinted with the accent and sits above the button.
        auto *icon = d.pages()->currentWidget()->findChild<QLabel *>("page_icon");
        ASSERT_NE(icon, nullptr);
        const QRect i = rect_of(icon);
        EXPECT_GT(count_near(img, i, QColor(Colors::ACCENT_PRIMARY), 40), 40);
        EXPECT_LT(i.bottom(), b.top());
        // Nothing accent-coloured outside the icon and the button.
        QImage masked = img;
        // The icon and the button are painted black so that the count below sees the rest of the
        // window only. The bounds check skips pixels of a rectangle that reaches past the image.
        for (const QRect &r : {i, b})
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (masked.rect().contains(x, y)) masked.setPixelColor(x, y, Qt::black);
        // Fewer than 20 stray pixels are tolerated, not strictly none.
        EXPECT_LT(count_near(masked, masked.rect(), QColor(Colors::ACCENT_PRIMARY), 30), 20);
        // The cancel button sits at the bottom right.
        const QRect c = rect_of(d.cancel_button());
        EXPECT_GT(c.left(), img.width() / 2);
        EXPECT_GT(c.top(), b.bottom());
        // make() builds the new dialog before it drops the old one, so without this reset two
        // dialogs would exist for a moment.
        dialog.reset();
    }
}
