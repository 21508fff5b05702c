// The Plugins page and the catalog window offscreen with real clicks, over
// real plugin libraries in temp user, built-in and development folders and the
// fake account service's catalog.
#include "gui/plugins/plugins_settings.h"
#include "support/build_paths.h"

#include "core/net/http_client.h"
#include "fakes/fake_account_service.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/open_folder.h"
#include "support/pixels.h"
#include "support/temp_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace qv {
namespace {

namespace pi = plugin_installer;
using test::FakeAccountService;

// Values are copied out while the message box is open, because the box has been answered and
// closed by the time a test looks at them.
struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon;
};

// Fixture that puts a plugin manager over three temp folders and answers every message box that
// passes through the modal runner. A test places plugin files, queues answers, clicks real buttons
// and then reads boxes, the manager and the folders to see what happened.
class PluginsPageTest : public test::TempEnvTest {
protected:
    // The manager gets its folders through a callback holding a copy, so changing the folders
    // member later in a test would not reach it. The modal runner takes the place of a blocking
    // dialog: it records the box, picks a button and returns, which lets a mouse click that asks a
    // question run to its end.
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(fake.start());
        folders = {path("user"), path("builtin"), path("dev")};
        const PluginFolders f = folders;
        set_plugin_manager(std::make_unique<PluginManager>([f] { return f; }));
        set_modal_runner([this](QMessageBox &box) {
            boxes.push_back({box.windowTitle(), box.text(), box.icon()});
            // One answer is used up per box. The empty check comes first, so takeFirst() is not
            // reached with an empty list, and a box without a queued answer is accepted.
            const bool accept = answers.isEmpty() || answers.takeFirst() != "cancel";
            for (QAbstractButton *b : box.buttons()) {
                const auto role = box.buttonRole(b);
                // Buttons are told apart by role and not by label, so OK and Yes both accept while
                // Cancel and No both count as rejecting.
                const bool accepting = role == QMessageBox::AcceptRole || role == QMessageBox::YesRole;
                if (accepting == accept) {
                    // One click answers the box, so the loop stops at the first button on the
                    // wanted side.
                    b->click();
                    break;
                }
            }
        });
    }
    // The modal runner captures this fixture and the choosers capture locals of a test, so none of
    // them may stay installed for the next test. The manager works on the temp folders and is
    // dropped before the base class finishes.
    void TearDown() override {
        set_modal_runner(nullptr);
        set_file_chooser(nullptr);
        set_folder_opener(nullptr);
        set_http_client(nullptr);
        set_plugin_manager(nullptr);
        TempEnvTest::TearDown();
    }

    // Copies a built test plugin into a folder, creating the folder if needed, and returns the new
    // path. Without a name, "good" becomes qvtest_good.so. QFile::copy does not overwrite, so
    // placing the same file twice fails the expectation.
    QString place(const QString &plugin, const QString &folder, const QString &name = {}) {
        QDir().mkpath(folder);
        const QString dest = folder + "/" + (name.isEmpty() ? "qvtest_" + plugin + ".so" : name);
        EXPECT_TRUE(QFile::copy(FakeAccountService::built_test_plugin(plugin), dest));
        return dest;
    }
    // Good (user), Lighting (built-in), noreg (development), api2 (user, cannot load).
    void place_all() {
        place("good", folders.user);
        place("api2", folders.user);
        place("feature", folders.builtin);
        place("noreg", folders.bundled);
    }
    // A missing card gives an empty string, so a text check on it fails as an expectation and does
    // not dereference null.
    static QString card_text(PluginCard *c) { return c ? c->name_label()->text() : QString(); }
    // Keeps the event loop running while it waits, so results from a worker can arrive. It returns
    // as soon as the condition holds and gives up after 30 seconds.
    static bool wait_until(const std::function<bool()> &f) { return QTest::qWaitFor(f, 30000); }
    // Rebuilt cards are shown and laid out on the next turns of the event loop.
    static void settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }

    FakeAccountService fake;
    // Filled in the order user, built-in, bundled; the "dev" folder is the bundled one.
    PluginFolders folders;
    // Grows over the whole test and is not cleared between steps, so sizes and indices in the
    // tests count from the start of the test.
    std::vector<Box> boxes;
    QStringList answers;  // "cancel" picks the rejecting button; anything else accepts
};

// Only a dot followed by a space or by the end closes a sentence, so the dot inside "v1.2" does
// not cut the text. The result ends in exactly one dot: a missing one is added and "dots..."
// shrinks to "dots.".
TEST(LegalNotice, FirstSentenceAndTooltip) {
    const std::pair<const char *, const char *> cases[] = {
        {"Provided by Acme. Not affiliated with Quivolt.", "Provided by Acme."},
        {"One sentence only", "One sentence only."},
        {"Ends with dots...", "Ends with dots."},
        {"v1.2 is stable. More text", "v1.2 is stable."},
    };
    for (const auto &[notice, first] : cases) EXPECT_EQ(legal_notice_first_sentence(notice), first) << notice;
    // The caller owns the returned label, hence the unique_ptr. The visible text is shortened to
    // the first sentence, while the tooltip keeps the full notice.
    std::unique_ptr<QLabel> label(_legal_notice_label("Provided by Acme. Not affiliated."));
    EXPECT_EQ(label->toolTip(), "Provided by Acme. Not affiliated.");
    EXPECT_TRUE(label->text().contains("<img")) << "the info icon";
    EXPECT_TRUE(label->text().endsWith("Provided by Acme.")) << label->text().toStdString();
}

// One card per discovered plugin in the host's order, with the marks of the
// built-in and device plugins, uninstall only for the user folder, and the
// load error of a plugin that needs a newer interface.
TEST_F(PluginsPageTest, CardsShowEveryDiscoveredPlugin) {
    {
        // This page lives in its own scope, so it is gone before any plugin is placed and cannot
        // react to the reload below.
        PluginsSettingsWidget empty;
        ASSERT_NE(empty.empty_label(), nullptr);
        EXPECT_EQ(empty.empty_label()->text(), "No plugins installed. Browse the database or install from a file.");
        // Nothing has been stored in the settings yet, so the field starts with the default
        // address.
        EXPECT_EQ(empty.url_edit()->text(), pi::DEFAULT_INDEX_URL);
    }
    place_all();
    // The files were copied in after the first page had been built, so the manager has to look
    // through the folders again.
    get_plugin_manager().reload();
    PluginsSettingsWidget page;
    EXPECT_EQ(page.empty_label(), nullptr);
    std::vector<std::string> ids;
    for (PluginCard *c : page.cards()) ids.push_back(c->plugin_id());
    // The user folder comes first, then the built-in and the bundled one. api2 is listed although
    // it cannot load, because its card is where the user learns why.
    EXPECT_EQ(ids, (std::vector<std::string>{"api2", "good", "feature", "noreg"}));

    PluginCard *good = page.card("good");
    EXPECT_TRUE(card_text(good).contains("Good Plugin"));
    EXPECT_TRUE(card_text(good).contains("v1.2.3"));
    EXPECT_TRUE(card_text(good).contains("• Device (Rig tab)"));
    // The label holds rich text, so the colour code of the device mark can be looked for in the
    // markup itself.
    EXPECT_TRUE(card_text(good).contains(QString(Colors::ACCENT_PRIMARY)));
    EXPECT_FALSE(card_text(good).contains("Built-in"));
    EXPECT_TRUE(good->enabled_box()->isChecked());
    EXPECT_TRUE(good->uninstall_button()->isEnabled());
    // A plugin without a load error has no error label at all, not an empty one. Callers must
    // check the pointer first, as the api2 case below does.
    EXPECT_EQ(good->error_label(), nullptr);

    PluginCard *builtin = page.card("feature");
    EXPECT_TRUE(card_text(builtin).contains("• Built-in"));
    EXPECT_FALSE(builtin->uninstall_button()->isEnabled());
    EXPECT_EQ(builtin->uninstall_button()->toolTip(),
              "Built-in plugin - bundled with the app; disable it instead of uninstalling.");
    PluginCard *dev = page.card("noreg");
    EXPECT_FALSE(dev->uninstall_button()->isEnabled());
    EXPECT_EQ(dev->uninstall_button()->toolTip(), "Bundled plugin (dev) - cannot uninstall");
    PluginCard *api2 = page.card("api2");
    ASSERT_NE(api2->error_label(), nullptr);
    EXPECT_TRUE(api2->error_label()->text().contains("Requires plugin API v2; this build supports v1."));
}

// The Enabled box and Uninstall act at once, mark the page changed and bring
// a fresh list; "No" and a refused uninstall change nothing.
TEST_F(PluginsPageTest, TogglingAndUninstallingActAndEmitPluginsChanged) {
    // Neither file is named after its plugin id. That does not matter for loading or toggling, but
    // it decides below whether an uninstall can find the file.
    place("good", folders.user);
    place("feature", folders.user, "lights.so");  // not under its safe name
    PluginsSettingsWidget page;
    page.show();
    QSignalSpy changed(&page, &PluginsSettingsWidget::plugins_changed);
    EXPECT_FALSE(page.changed());

    settle();
    // The card is looked up again for each click. A change rebuilds the list and replaces the
    // cards, so a pointer kept from before the click must not be used.
    QTest::mouseClick(page.card("good")->enabled_box(), Qt::LeftButton);
    EXPECT_FALSE(get_plugin_manager().is_enabled("good"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(page.changed());
    settle();
    EXPECT_FALSE(page.card("good")->enabled_box()->isChecked());
    QTest::mouseClick(page.card("good")->enabled_box(), Qt::LeftButton);
    EXPECT_TRUE(get_plugin_manager().is_enabled("good"));
    EXPECT_EQ(changed.count(), 2);

    settle();
    // One "cancel" is queued for the next question only. The list is empty after that, so the
    // later boxes in this test are accepted.
    answers = {"cancel"};
    QTest::mouseClick(page.card("good")->uninstall_button(), Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Uninstall Plugin");
    EXPECT_EQ(boxes[0].text, "Remove 'Good Plugin'?");
    EXPECT_TRUE(QFile::exists(folders.user + "/qvtest_good.so"));

    // Placed under a file name of its own: not removable here.
    QTest::mouseClick(page.card("feature")->uninstall_button(), Qt::LeftButton);
    // The count covers the cancelled question for good, the accepted question for feature and the
    // refusal that followed it.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].title, "Uninstall");
    EXPECT_EQ(boxes[2].text, "Plugin is not installed in the user plugins folder.");
    // Still two, from the two toggles: a cancelled and a refused uninstall must not report a
    // change.
    EXPECT_EQ(changed.count(), 2);

    // Under its safe name it goes.
    ASSERT_TRUE(QFile::rename(folders.user + "/qvtest_good.so", folders.user + "/good.so"));
    // The manager still knows the file under its old name and the page still shows the old card.
    // The manager is reloaded first, since the page builds its list from it.
    get_plugin_manager().reload();
    page.rebuild_list();
    settle();
    QTest::mouseClick(page.card("good")->uninstall_button(), Qt::LeftButton);
    EXPECT_FALSE(QFile::exists(folders.user + "/good.so"));
    EXPECT_EQ(changed.count(), 3);
    settle();
    EXPECT_EQ(page.card("good"), nullptr);
    EXPECT_NE(page.card("feature"), nullptr);
}

// The same file is offered twice: the first warning is cancelled and must leave no trace, the
// second is accepted and must install, report the result and signal once.
TEST_F(PluginsPageTest, InstallFromFileAsksFirst) {
    const QString file = FakeAccountService::built_test_plugin("feature");
    QString title, filter;
    // Stands in for the file dialog. It keeps the title and filter it was called with for checking
    // and returns the plugin's path at once.
    set_file_chooser([&](const QString &t, const QString &, const QString &f) {
        title = t;
        filter = f;
        return file;
    });
    PluginsSettingsWidget page;
    page.show();
    QSignalSpy changed(&page, &PluginsSettingsWidget::plugins_changed);

    answers = {"cancel"};
    QTest::mouseClick(page.install_file_button(), Qt::LeftButton);
    EXPECT_EQ(title, "Select Plugin File");
    EXPECT_EQ(filter, "Quivolt plugins (*.so)");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].text, "Plugins run with the same access as Quivolt and are not part of, or covered by, the "
                             "Quivolt license. Only install plugins you trust.\n\nInstall from:\n" + file);
    EXPECT_EQ(page.card("feature"), nullptr);

    QTest::mouseClick(page.install_file_button(), Qt::LeftButton);
    // One cancelled warning, one accepted warning and the message with the result.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].title, "Install Plugin");
    EXPECT_EQ(boxes[2].icon, QMessageBox::Information);
    EXPECT_EQ(boxes[2].text, "Installed Lighting 0.0.0.");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_NE(page.card("feature"), nullptr);
    // The file is stored under the plugin's id, which is the name an uninstall needs in order to
    // find it again.
    EXPECT_TRUE(QFile::exists(folders.user + "/feature.so"));
}

TEST_F(PluginsPageTest, OpenPluginsFolderFallsBackToShowingThePath) {
    QStringList opened;
    Status outcome;
    // The opener returns outcome by reference, so assigning a failure to it further down changes
    // the answer for the second click. A default Status counts as success.
    set_folder_opener([&](const QString &p) {
        opened << p;
        return outcome;
    });
    PluginsSettingsWidget page;
    page.show();
    QTest::mouseClick(page.open_folder_button(), Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{folders.user});
    // No plugin was placed in this test, so place() has not made the user folder. It must exist by
    // the time the click has been handled, or there would be nothing to open.
    EXPECT_TRUE(QFileInfo(folders.user).isDir());
    EXPECT_TRUE(boxes.empty());

    outcome = fail("no file manager");
    QTest::mouseClick(page.open_folder_button(), Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Plugins Folder");
    EXPECT_EQ(boxes[0].text, folders.user + "\n\n(Could not open automatically: no file manager)");
}

// Browse: the field is stored, the button waits, the catalog window lists the
// readable entries; an install runs on the window's worker, enables and loads
// the plugin, and the page then shows it. A failing install can be tried
// again. Pictures of the page and the window, probed.
TEST_F(PluginsPageTest, BrowseOpensTheCatalogWindowAndInstallsFromIt) {
    // apply_theme works on the whole application, so palette and font are kept here and put back
    // at the end for the tests that follow.
    const QPalette palette = QApplication::palette();
    const QFont font = QApplication::font();
    apply_theme(*qApp);
    const QString gallery = qv::test::binary_path("/gallery");
    QDir().mkpath(gallery);
    // feature is already there as a built-in, which makes the catalog show it as installed. api2
    // cannot load and supplies the error line that is probed in the page's picture.
    place("feature", folders.builtin);
    place("api2", folders.user);
    {
        PluginsSettingsWidget page;
        page.resize(720, 600);
        page.show();
        QSignalSpy changed(&page, &PluginsSettingsWidget::plugins_changed);
        // The blanks around the address must be trimmed before it is stored and fetched.
        page.url_edit()->setText("  " + fake.catalog_url() + " ");

        // The runner's checks would be skipped without a sound if the window never opened, so the
        // wait further down insists on this flag.
        bool ran = false;
        page.set_catalog_runner([&](BrowseDatabaseDialog &d) {
            ran = true;
            EXPECT_EQ(d.windowTitle(), "Plugin Database");
            EXPECT_GE(d.minimumWidth(), 560);
            EXPECT_GE(d.minimumHeight(), 440);
            d.resize(600, 520);
            d.show();
            for (const char *id : {"good", "feature", "noreg", "impostor"}) EXPECT_NE(d.card(id), nullptr) << id;
            EXPECT_EQ(d.card("future"), nullptr);
            QPushButton *good = d.install_button("good");
            EXPECT_EQ(good->text(), "Install");
            // Lets pending layout and paint work finish before the picture is taken.
            QApplication::processEvents();

            // The window as it opens: primary Install buttons, cards on the surface colour.
            const QImage shot = d.grab().toImage();
            EXPECT_TRUE(shot.save(gallery + "/plugin_catalog.png"));
            const double dpr = shot.devicePixelRatio();
            // Maps a widget to pixels of the picture, which are device pixels, while widget
            // geometry is logical. At a ratio of 2, a widget at (10, 20) with an inset of 4 starts
            // at (28, 48). The inset keeps borders and corners out of the count.
            const auto rect_of = [&](const QWidget *w, int inset) {
                const QPoint at = w->mapTo(&d, QPoint(0, 0));
                return QRect(int((at.x() + inset) * dpr), int((at.y() + inset) * dpr),
                             int((w->width() - 2 * inset) * dpr), int((w->height() - 2 * inset) * dpr));
            };
            const QRect button = rect_of(good, 4);
            // A third is enough because the label covers part of the fill. A 100 by 30 button at
            // ratio 1 is probed as 92 by 22, or 2024 pixels, so more than 674 must be near the
            // accent colour.
            EXPECT_GT(test::count_near(shot, button, QColor(Colors::ACCENT_PRIMARY), 30),
                      button.width() * button.height() / 3);
            const QRect card = rect_of(d.card("noreg"), 8);
            EXPECT_GT(test::count_near(shot, card, QColor(Colors::SURFACE), 6), card.width() * card.height() / 2);
            EXPECT_TRUE(d.rect().contains(QRect(d.card("impostor")->mapTo(&d, QPoint(0, 0)), d.card("impostor")->size())));

            // One answer for the question before the install and one for the message with its
            // result.
            answers = {"ok", "ok"};
            QTest::mouseClick(good, Qt::LeftButton);
            // The question is answered inside the click, but the result comes later through the
            // event loop. The last box is therefore still the question, and the button can be seen
            // in its "Installing…" state.
            ASSERT_FALSE(boxes.empty());
            EXPECT_EQ(boxes.back().title, "Install Plugin");
            EXPECT_EQ(boxes.back().text,
                      "Install 'Good Plugin'?\n\nProvided by an independent developer. Not affiliated with Quivolt."
                      "\n\nPlugins are not part of, or covered by, the Quivolt license and run with the same access "
                      "as the app. Only install plugins you trust.");
            EXPECT_EQ(good->text(), "Installing…");
            EXPECT_FALSE(good->isEnabled());
            ASSERT_TRUE(wait_until([&] { return good->text() == "Installed"; }));
            EXPECT_FALSE(good->isEnabled());
            EXPECT_EQ(boxes.back().text, "Installed Good Plugin 1.2.3.");
            EXPECT_TRUE(d.changed());
            // Being listed is not enough, since a plugin that cannot load is listed too; the
            // loaded flag has to be set as well.
            const auto loaded = get_plugin_manager().installed_plugins();
            EXPECT_TRUE(std::any_of(loaded.begin(), loaded.end(),
                                    [](const LoadedPluginInfo &p) { return p.manifest.id == "good" && p.loaded; }));

            answers = {"ok", "ok"};
            QPushButton *feature = d.install_button("feature");
            EXPECT_EQ(feature->text(), "Installed");  // built-in: installed, no update offered
            EXPECT_FALSE(feature->isEnabled());
            QPushButton *noreg = d.install_button("noreg");
            QTest::mouseClick(noreg, Qt::LeftButton);
            // The button is enabled again after a failure, in contrast to a successful install,
            // which leaves it disabled as "Installed".
            ASSERT_TRUE(wait_until([&] { return noreg->isEnabled(); }));
            EXPECT_EQ(noreg->text(), "Install");
            EXPECT_TRUE(boxes.back().text.startsWith("Integrity check failed")) << boxes.back().text.toStdString();

            QTest::mouseClick(d.close_button(), Qt::LeftButton);
        });
        // The click only starts the fetch. The button state and the stored address are checked
        // before the event loop runs again, so both must be set within the click.
        QTest::mouseClick(page.browse_button(), Qt::LeftButton);
        EXPECT_EQ(page.browse_button()->text(), "Fetching…");
        EXPECT_FALSE(page.browse_button()->isEnabled());
        EXPECT_EQ(QSettings().value("plugins.index_url").toString(), fake.catalog_url());
        // Both conditions are needed: a fetch that ended without opening the window would also
        // clear the fetching state.
        ASSERT_TRUE(wait_until([&] { return ran && !page.is_fetching(); }));
        EXPECT_EQ(page.browse_button()->text(), "Browse Plugin Database…");
        EXPECT_TRUE(page.browse_button()->isEnabled());
        // One signal for the whole visit, in which one install succeeded and one failed.
        EXPECT_EQ(changed.count(), 1);
        EXPECT_TRUE(page.changed());
        settle();
        ASSERT_NE(page.card("good"), nullptr);

        // The page: the warning banner, the cards, the accent mark of a device
        // plugin and the error line of one that cannot load.
        const QImage shot = page.grab().toImage();
        ASSERT_TRUE(shot.save(gallery + "/plugins_page.png"));
        const double dpr = shot.devicePixelRatio();
        const auto rect_of = [&](const QWidget *w) {
            const QPoint at = w->mapTo(&page, QPoint(0, 0));
            return QRect(int(at.x() * dpr), int(at.y() * dpr), int(w->width() * dpr), int(w->height() * dpr));
        };
        // Found by object name, so renaming the banner's object breaks this lookup.
        const QWidget *banner = page.findChild<QWidget *>("pluginBanner");
        ASSERT_NE(banner, nullptr);
        const QRect b = rect_of(banner);
        // The middle of the top edge lies on the banner's border, away from the corners.
        EXPECT_TRUE(test::near_colour(shot.pixelColor(b.center().x(), b.top()), QColor(Colors::WARNING), 40))
            << shot.pixelColor(b.center().x(), b.top()).name().toStdString();
        // More pixels than the banner is wide, so a top border one pixel high would not be enough
        // by itself.
        EXPECT_GT(test::count_near(shot, b, QColor(Colors::WARNING), 40), b.width());
        PluginCard *good = page.card("good");
        const QRect g = rect_of(good->name_label());
        // The accent here is only the small device mark in the text, so the bound is a plain pixel
        // count and not a share of the area.
        EXPECT_GT(test::count_near(shot, g, QColor(Colors::ACCENT_PRIMARY), 40), 20);
        const QRect inner = rect_of(good).adjusted(int(8 * dpr), int(8 * dpr), int(-8 * dpr), int(-8 * dpr));
        EXPECT_GT(test::count_near(shot, inner, QColor(Colors::SURFACE), 6), inner.width() * inner.height() / 3);
        const QRect e = rect_of(page.card("api2")->error_label());
        EXPECT_GT(test::count_near(shot, e, QColor(Colors::ERROR), 40), 20);
        // Cards stay inside the page.
        for (PluginCard *c : page.cards())
            EXPECT_TRUE(page.rect().contains(QRect(c->mapTo(&page, QPoint(0, 0)), c->size())));
    }
    // The page has been destroyed with its scope, so the restyling touches no widget of this test.
    qApp->setStyleSheet(QString());
    QApplication::setPalette(palette);
    QApplication::setFont(font);
}

// Goes through three ways a fetch can end without a list: no usable entry, a refused connection
// and a failing client. Each has to end in a message, and the catalog window must not open.
TEST_F(PluginsPageTest, BrowseReportsAnEmptyCatalogAndFetchFailures) {
    PluginsSettingsWidget page;
    page.show();
    bool ran = false;
    page.set_catalog_runner([&](BrowseDatabaseDialog &) { ran = true; });
    // Remembers how many boxes there were, so the wait ends on a new one and not on one left from
    // an earlier call. Waiting for the fetch to end as well means the button can be clicked again.
    const auto browse = [&] {
        const size_t before = boxes.size();
        QTest::mouseClick(page.browse_button(), Qt::LeftButton);
        return wait_until([&] { return boxes.size() > before && !page.is_fetching(); });
    };

    // The catalog is valid JSON, but its only entry has nothing except an id and is skipped. That
    // counts as an empty database and not as a failure, hence the information icon.
    fake.set_catalog_bytes(R"([{"id": "good"}])");
    page.url_edit()->setText(fake.catalog_url());
    ASSERT_TRUE(browse());
    EXPECT_EQ(boxes.back().title, "Plugin Database");
    EXPECT_EQ(boxes.back().icon, QMessageBox::Information);
    EXPECT_EQ(boxes.back().text, "No plugins available in the database.");

    quint16 closed;
    {
        // Port 0 lets the system pick a free port. The server closes at the end of the scope, so a
        // connection to that port is refused.
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        closed = s.serverPort();
    }
    page.url_edit()->setText(QStringLiteral("http://127.0.0.1:%1/index.json").arg(closed));
    ASSERT_TRUE(browse());
    EXPECT_EQ(boxes.back().icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes.back().text.startsWith("Could not reach the plugin database:\n")) << boxes.back().text.toStdString();

    // A cleared field fetches the default address (answered here without the network).
    struct Recording : IHttpClient {
        QStringList urls;
        // Notes the address and fails at once, which is enough to see what would have been
        // fetched.
        HttpResult send(const HttpCall &call) override {
            urls << call.url;
            return fail("offline");
        }
    };
    // Shared ownership lets the test read the recorded addresses while the client is installed.
    auto recording = std::make_shared<Recording>();
    set_http_client(recording);
    page.url_edit()->clear();
    ASSERT_TRUE(browse());
    // Comparing the whole list also proves that there was one request and no retry.
    EXPECT_EQ(recording->urls, QStringList{pi::DEFAULT_INDEX_URL});
    EXPECT_EQ(boxes.back().text, "Could not reach the plugin database:\noffline");
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace qv
