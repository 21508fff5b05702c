// The real driver against pages on the loopback server: what the site
// sessions rely on beyond plain navigation (init scripts before the page's
// own, network idle, downloads that are whole when saved, all cookies,
// form controls, tabs driven from two threads) and that a closed context
// leaves neither its profile nor a browser process behind. One browser for
// the whole test: starting Chromium dominates its time.
#include "core/browser/webdriver_driver.h"
#include "support/browser_kit.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

using namespace qv;
using namespace qv::browser;
using qv::test::HttpRequest;
using qv::test::HttpResponse;

namespace {

HttpResponse page(const QString &body, const QString &title = QStringLiteral("page")) {
    return HttpResponse::text(
        200, QStringLiteral("<!doctype html><html><head><title>%1</title></head><body>%2</body></html>").arg(title, body).toUtf8(),
        "text/html; charset=utf-8");
}

TEST(BrowserSwitches, TheSandboxIsDroppedOnlyForRoot) {
    for (bool root : {false, true}) {
        const QStringList s = container_switches(root);
        EXPECT_EQ(s.contains(QStringLiteral("--no-sandbox")), root);
        for (const char *always : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--disable-quic", "--no-first-run", "--disable-gpu"})
            EXPECT_TRUE(s.contains(QLatin1String(always))) << always;
    }
}

class WebDriverTest : public test::ChromiumTest {
protected:
    void SetUp() override {
        test::ChromiumTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(server_.start());
    }

    test::LoopbackHttpServer server_;
};

TEST_F(WebDriverTest, ContextsPagesCookiesAndDownloads) {
    const QByteArray payload = QByteArray(256 * 1024, 'm') + "END";
    server_.route("GET", "/early.html", [](const HttpRequest &) {
        return page(QStringLiteral("<script>document.title = String(window.__seen);</script>"));
    });
    server_.route("GET", "/busy.html", [](const HttpRequest &) {
        // The answer's headers come at once, its body half a second later.
        return page(QStringLiteral("<script>fetch('/slow').then(r => { window.__headers = true; return r.text(); })"
                                   ".then(t => { window.__got = t.length; });</script>"));
    });
    server_.route("GET", "/slow", [](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(200, QByteArray(3000, 'x'));
        r.bytes_per_second = 2000;  // well after the 500 ms that idle needs
        return r;
    });
    server_.route("GET", "/cookie.html", [](const HttpRequest &req) {
        return page(QStringLiteral("<p id=\"c\">%1</p>").arg(QString::fromUtf8(req.header("cookie"))));
    });
    server_.route("GET", "/form.html", [](const HttpRequest &) {
        return page(QStringLiteral("<input id=\"name\" value=\"old\"><select name=\"kind\"><option value=\"0\">All</option>"
                                   "<option value=\"1\">Custom</option></select>"
                                   "<div class=\"box\"><span>Keep <b>No thank you</b></span></div>"
                                   "<a id=\"dl\" href=\"/mix\" data-x=\"7\">Get it</a><a id=\"cut\" href=\"/cut\">Cut</a>"
                                   "<input type=\"checkbox\" id=\"on\" checked><input type=\"checkbox\" id=\"off\">"));
    });
    server_.route("GET", "/cut", [](const HttpRequest &) {
        HttpResponse r;
        r.headers = {{"Content-Type", "application/octet-stream"},
                     {"Content-Disposition", "attachment; filename=\"cut.mp3\""}};
        r.body = QByteArray(64 * 1024, 'c');
        r.content_length = 1024 * 1024;  // the connection ends a sixteenth of the way in
        return r;
    });
    server_.route("GET", "/mix", [payload](const HttpRequest &) {
        HttpResponse r;
        r.headers = {{"Content-Type", "application/octet-stream"},
                     {"Content-Disposition", "attachment; filename=\"mix.mp3\""}};
        r.body = payload;
        r.bytes_per_second = 512 * 1024;  // still arriving when the save starts
        return r;
    });
    const QString base = server_.base_url();

    auto driver = make_webdriver_driver(*paths_);
    ASSERT_TRUE(driver->start().ok());
    auto browser = driver->launch({});
    ASSERT_TRUE(browser.ok()) << browser.error().toStdString();
    auto context = (*browser)->new_context({});
    ASSERT_TRUE(context.ok()) << context.error().toStdString();
    Context &ctx = **context;
    ASSERT_EQ(QDir(path("tmp")).entryList({"quivolt-browser-*"}, QDir::Dirs).size(), 1);

    ASSERT_TRUE(ctx.add_init_script(QStringLiteral("window.__seen = 'early';")).ok());
    auto opened = ctx.new_page();
    ASSERT_TRUE(opened.ok()) << opened.error().toStdString();
    Page &p = **opened;

    // An init script runs before the document's own scripts.
    ASSERT_TRUE(p.go_to(base + "/early.html").ok());
    EXPECT_EQ(p.title().value_or(QString()), QStringLiteral("early"));

    // Network idle waits for the request the page made after its load.
    ASSERT_TRUE(p.go_to(base + "/busy.html").ok());
    ASSERT_TRUE(p.wait_for_network_idle(10'000).ok());
    EXPECT_EQ(p.evaluate(QStringLiteral("return window.__got;")).value_or(nullptr), ojson(3000));

    // Cookies: added ones reach the site; all of them are read and cleared.
    ASSERT_TRUE(ctx.add_cookies({ojson{{"name", "cf_clearance"}, {"value", "ok"}, {"domain", "127.0.0.1"}, {"path", "/"}}}).ok());
    ASSERT_TRUE(p.go_to(base + "/cookie.html").ok());
    EXPECT_EQ(p.text(Locator::at("#c")).value_or(QString()), QStringLiteral("cf_clearance=ok"));
    auto jar = ctx.cookies();
    ASSERT_TRUE(jar.ok());
    ASSERT_EQ(jar->size(), 1u);
    EXPECT_EQ((*jar)[0]["name"], "cf_clearance");
    EXPECT_EQ((*jar)[0]["domain"], "127.0.0.1");
    ASSERT_TRUE(ctx.clear_cookies().ok());
    EXPECT_TRUE(ctx.cookies().value_or(CookieRecords{{}}).empty());

    // Form controls, the innermost element with a text, attributes, a bad selector.
    ASSERT_TRUE(p.go_to(base + "/form.html").ok());
    ASSERT_TRUE(p.fill(Locator::at("#name"), QStringLiteral("Zoë")).ok());
    ASSERT_TRUE(p.select_option(Locator::at("select[name='kind']"), QStringLiteral("1")).ok());
    EXPECT_FALSE(p.select_option(Locator::at("select[name='kind']"), QStringLiteral("9"), 500).ok());
    EXPECT_EQ(p.evaluate(QStringLiteral("return [document.querySelector('#name').value, document.querySelector('select').value];"))
                  .value_or(nullptr),
              ojson::array({"Zoë", "1"}));
    EXPECT_EQ(p.count(Locator::with_text(QStringLiteral("No thank you"))).value_or(-1), 1);
    EXPECT_EQ(p.text(Locator::with_text(QStringLiteral("No thank you"))).value_or(QString()), QStringLiteral("No thank you"));
    EXPECT_EQ(p.attribute(Locator::at("#dl"), QStringLiteral("data-x")).value_or(std::nullopt), QStringLiteral("7"));
    EXPECT_FALSE(p.attribute(Locator::at("#dl"), QStringLiteral("nope")).value_or(QStringLiteral("?")).has_value());
    EXPECT_FALSE(p.count(Locator::at("a[")).ok());
    EXPECT_EQ(p.is_checked(Locator::at("#on")).value_or(false), true);
    EXPECT_EQ(p.is_checked(Locator::at("#off")).value_or(true), false);
    Status gone = p.wait_for(Locator::at("#missing"), WaitState::Visible, 200);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(is_timeout(gone));

    // A download is saved only once it is whole.
    auto dl = p.expect_download([&] { return p.click(Locator::at("#dl")); }, 10'000);
    ASSERT_TRUE(dl.ok()) << dl.error().toStdString();
    EXPECT_EQ((*dl)->suggested_filename().section('.', -1), QStringLiteral("mp3"));
    const QString saved = path("saved/mix.mp3");
    QDir().mkpath(path("saved"));
    ASSERT_TRUE((*dl)->save_as(saved).ok());
    EXPECT_EQ(test::read_all(saved), payload);

    // A download the server cuts off fails instead of being saved.
    auto cut = p.expect_download([&] { return p.click(Locator::at("#cut")); }, 10'000);
    ASSERT_TRUE(cut.ok()) << cut.error().toStdString();
    EXPECT_FALSE((*cut)->save_as(path("saved/cut.mp3")).ok());
    EXPECT_FALSE(QFile::exists(path("saved/cut.mp3"))) << QFileInfo(path("saved/cut.mp3")).size();

    // Two tabs of one context, each driven from its own thread.
    auto second = ctx.new_page();
    ASSERT_TRUE(second.ok());
    QString t1, t2;
    std::thread a([&] {
        if (p.go_to(base + "/early.html").ok()) t1 = p.title().value_or(QString());
    });
    std::thread b([&] {
        if ((*second)->go_to(base + "/cookie.html").ok()) t2 = (*second)->title().value_or(QString());
    });
    a.join();
    b.join();
    EXPECT_EQ(t1, QStringLiteral("early"));
    EXPECT_EQ(t2, QStringLiteral("page"));
    (*second)->close();
    EXPECT_TRUE((*second)->is_closed());
    EXPECT_FALSE(p.is_closed());

    // Closing the context ends its browser and deletes its profile.
    EXPECT_GT(test::processes_mentioning(path("tmp")), 0);
    ctx.close();
    EXPECT_EQ(test::processes_mentioning(path("tmp")), 0);
    EXPECT_TRUE(QDir(path("tmp")).entryList({"quivolt-browser-*"}, QDir::Dirs).isEmpty());
    EXPECT_FALSE(p.title().ok());
    driver->stop();
    EXPECT_FALSE(driver->is_running());
}

} // namespace
