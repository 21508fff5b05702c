// The loopback landing page and the "quivolt:" link parse.
#include "core/app/landing_page.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace qv {
namespace {

namespace lp = landing_page;

// The search restarts one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

// Gives each test its own temporary folder with three made-up font files and one icon, and points
// the landing page code at it. The contents are short plain strings, so a test can work out
// exactly what the page must contain.
class LandingPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QDir(dir_.path()).mkpath("assets/fonts");
        QDir(dir_.path()).mkpath("icons");
        put("assets/fonts/Inter-Regular.ttf", "inter-regular-bytes");
        put("assets/fonts/Inter-SemiBold.ttf", "inter-semibold-bytes");
        put("assets/fonts/SpaceGrotesk-Medium.ttf", "grotesk-medium-bytes");
        put("icons/app-icon.svg", SVG);
        use(dir_.path() + "/assets", dir_.path() + "/icons");
    }
    // The provider is set through a free function and would outlive the fixture, while dir_ is
    // deleted with it. Clearing it here keeps a later test from being sent to a folder that is
    // gone.
    void TearDown() override { lp::set_asset_dirs_provider(nullptr); }

    // The target folder must exist, since opening a QFile creates no folders. The QFile destructor
    // flushes and closes the file on return.
    void put(const QString &rel, const QByteArray &bytes) {
        QFile f(dir_.path() + "/" + rel);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The lambda holds its own copy of the converted paths, so it stays valid after the arguments
    // are destroyed.
    static void use(const QString &assets, const QString &icons) {
        const lp::AssetDirs dirs{assets.toStdString(), icons.toStdString()};
        lp::set_asset_dirs_provider([dirs] { return dirs; });
    }

    static constexpr const char *SVG =
        "<svg xmlns=\"http://www.w3.org/2000/svg\"><defs><linearGradient id=\"amber\"/>"
        "</defs></svg>";
    QTemporaryDir dir_;
};

// The pill's class follows the ok flag alone. Its text is the given status text or, when that is
// empty, a default for each outcome, so "Expired" changes the words and keeps the "bad" class.
TEST_F(LandingPageTest, StatusPillFollowsOutcome) {
    struct Case {
        bool ok;
        const char *status_text;
        const char *pill;
    };
    const Case cases[] = {
        {true, "", "<div class=\"status ok\"><span class=\"dot\"></span>Connected</div>"},
        {false, "", "<div class=\"status bad\"><span class=\"dot\"></span>Not connected</div>"},
        {false, "Expired", "<div class=\"status bad\"><span class=\"dot\"></span>Expired</div>"},
    };
    for (const Case &c : cases) {
        const std::string page = lp::render("Signed in", "Done", c.ok, c.status_text);
        EXPECT_NE(page.find(c.pill), std::string::npos) << c.pill;
    }
    const std::string css = lp::stylesheet();
    // The tinted background and border repeat the text colour in decimal: #EF4444 is 239, 68, 68.
    // A new colour changes all three expected values.
    EXPECT_NE(css.find(".status.bad{color:#EF4444;background:rgba(239, 68, 68, 0.11);"
                       "border:1px solid rgba(239, 68, 68, 0.28)}"),
              std::string::npos);
    EXPECT_NE(css.find(".status.ok{color:#00D4AA;background:rgba(0, 212, 170, 0.11)"),
              std::string::npos);
    EXPECT_NE(css.find("rgba(255, 181, 71, 0.06),transparent 70%"), std::string::npos);
}

TEST_F(LandingPageTest, TextIsEscapedInTitleHeadingAndMessage) {
    const std::string page = lp::render("Tom & \"Jerry's\" <b>",
                                        "error=<script>alert('x')</script>&x=1", false);
    // Each character is escaped once, so the ampersand that opens the entity for a quote is not
    // escaped again. The title and the heading must both carry this same string.
    const std::string escaped = "Tom &amp; &quot;Jerry&#x27;s&quot; &lt;b&gt;";
    EXPECT_NE(page.find("<title>" + escaped + " - Quivolt</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + escaped + "</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>error=&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;&amp;x=1</p>"),
              std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST_F(LandingPageTest, PageIsSelfContained) {
    const std::string page = lp::render("Signed in", "You can go back now.");
    // With position 0, rfind can match only at the very start, so this is a prefix test.
    EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);
    // Every url() is a data address.
    EXPECT_EQ(count(page, "url("), count(page, "url(data:font/ttf;base64,"));
    // The one mark sits inline.
    EXPECT_EQ(count(page, "id=\"amber\""), 1u);
    EXPECT_NE(page.find(std::string("<div class=\"mark\">") + SVG + "</div>"), std::string::npos);
}

TEST_F(LandingPageTest, FontsAreEmbeddedInOrder) {
    const std::string css = lp::stylesheet();
    // The expected base64 comes from the bytes SetUp wrote, which ties weight 600 to the SemiBold
    // file and not just to some font.
    const std::string b64 = QByteArray("inter-semibold-bytes").toBase64().toStdString();
    EXPECT_NE(css.find("@font-face{font-family:'Inter';font-weight:600;font-style:normal;"
                       "font-display:block;src:url(data:font/ttf;base64," + b64 +
                       ") format('truetype');}"),
              std::string::npos);
    std::regex face("@font-face\\{font-family:'([^']+)';font-weight:(\\d+);");
    std::vector<std::string> seen;
    for (auto it = std::sregex_iterator(css.begin(), css.end(), face); it != std::sregex_iterator();
         ++it)
        seen.push_back((*it)[1].str() + " " + (*it)[2].str());
    EXPECT_EQ(seen, (std::vector<std::string>{"Inter 400", "Inter 600", "Space Grotesk 500"}));
}

TEST_F(LandingPageTest, MissingAssetsLeaveSystemFontsAndNoMark) {
    QTemporaryDir empty;
    // Neither folder exists below the fresh temporary one, so this covers missing folders and not
    // just missing files.
    use(empty.path() + "/assets", empty.path() + "/icons");
    const std::string page = lp::render("Signed in", "Done");
    EXPECT_EQ(page.find("@font-face"), std::string::npos);
    EXPECT_NE(page.find("font-family:\"Inter\", -apple-system, BlinkMacSystemFont, \"Segoe UI\", "
                        "system-ui, sans-serif"),
              std::string::npos);
    EXPECT_NE(page.find("<div class=\"mark\"></div>"), std::string::npos);
    EXPECT_EQ(lp::mark_svg(), "");

    // One font missing: the other two are still embedded.
    QFile::remove(dir_.path() + "/assets/fonts/Inter-Regular.ttf");
    use(dir_.path() + "/assets", dir_.path() + "/icons");
    EXPECT_EQ(count(lp::stylesheet(), "@font-face"), 2u);
}

TEST_F(LandingPageTest, ReturnButtonOrClosingHint) {
    const std::string with = lp::render("Signed in", "Done");
    EXPECT_NE(with.find("<div class=\"actions\"><a class=\"btn\" href=\"quivolt://focus\">"
                        "Back to Quivolt</a></div>\n<p class=\"hint\">You can close this tab "
                        "either way.</p>"),
              std::string::npos);
    // The last argument turns the button off, and the hint must change with it because there is no
    // other way back to mention.
    const std::string without = lp::render("Drive connected", "Done", true, {}, false);
    EXPECT_EQ(without.find("class=\"btn\""), std::string::npos);
    EXPECT_NE(without.find("<p class=\"hint\">You can close this tab and return to Quivolt.</p>"),
              std::string::npos);
}

// Logs the calls in order in one list, so a test can compare the whole exchange at once. The
// body's bytes are kept apart and just the word "body" is logged, which still shows how often
// write_body ran.
class RecordingWriter : public lp::ResponseWriter {
public:
    void send_status(int s) override { calls.push_back("status " + std::to_string(s)); }
    void send_header(const std::string &n, const std::string &v) override {
        calls.push_back(n + ": " + v);
    }
    void end_headers() override { calls.push_back("end"); }
    void write_body(const std::string &b) override {
        calls.push_back("body");
        body += b;
    }
    std::vector<std::string> calls;
    std::string body;
};

TEST_F(LandingPageTest, WriteSendsOneCompleteAnswer) {
    RecordingWriter w;
    lp::write(w, "Sign-in failed", "access_denied", false, 400);
    const std::string page = lp::render("Sign-in failed", "access_denied", false);
    EXPECT_EQ(w.body, page);
    // Comparing the whole list fixes the order and fails on a missing, extra or repeated call.
    // Content-Length has to be the byte size of the same page, since a client uses it to tell
    // where the body stops.
    EXPECT_EQ(w.calls, (std::vector<std::string>{
                           "status 400", "Content-Type: text/html; charset=utf-8",
                           "Content-Length: " + std::to_string(page.size()),
                           "Cache-Control: no-store", "Referrer-Policy: no-referrer", "end",
                           "body"}));
}

TEST_F(LandingPageTest, ConcurrentRendersAgree) {
    const std::string expected = lp::render("Signed in", "Done");
    // The vector gets its full size before any thread starts, so the references stay valid. Each
    // thread writes its own element, which needs no lock, and the joins come before the reads.
    std::vector<std::string> pages(4);
    std::vector<std::thread> threads;
    for (auto &p : pages) threads.emplace_back([&p] { p = lp::render("Signed in", "Done"); });
    for (auto &t : threads) t.join();
    for (const auto &p : pages) EXPECT_EQ(p, expected);
}

TEST(DeepLinkTest, ParseAcceptsOnlyTheFocusAction) {
    struct Case {
        const char *url;
        std::optional<std::string> action;
    };
    // Letter case and surrounding whitespace are ignored, and a trailing slash or a query is
    // dropped. Without an authority the path names the action, which is why the forms with no
    // slashes and with three slashes pass. A user part before the host is refused.
    const Case cases[] = {
        {"quivolt://focus", "focus"},
        {"QUIVOLT://FOCUS", "focus"},
        {"  quivolt:focus \n", "focus"},
        {"quivolt:///focus", "focus"},
        {"quivolt://focus/", "focus"},
        {"quivolt://focus?x=1", "focus"},
        {"quivolt://open", std::nullopt},
        {"quivolt://focus/extra", "focus"},  // the authority names the action
        {"quivolt://open/focus", std::nullopt},
        {"https://focus", std::nullopt},
        {"file://focus", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"quivolt:", std::nullopt},
        {"focus", std::nullopt},
        {"/home/me/song.wav", std::nullopt},
        {"quivolt://user@focus", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(lp::parse(c.url), c.action) << "'" << c.url << "'";
    EXPECT_EQ(lp::focus_url(), "quivolt://focus");
    // The page's button links to this same address, so parse has to accept it.
    EXPECT_EQ(lp::parse(lp::focus_url()), "focus");
}

// Looks at the scheme alone: the bare scheme with its colon counts as a link here, although parse
// finds no action in it. Scheme text further inside a path does not count, nor does a drive
// letter.
TEST(DeepLinkTest, IsDeeplinkTellsLinksFromPaths) {
    for (const char *yes : {"quivolt://focus", "Quivolt:anything", " QUIVOLT:x", "quivolt:"})
        EXPECT_TRUE(lp::is_deeplink(yes)) << yes;
    for (const char *no : {"", "/home/me/quivolt:song.wav", "C:\\songs\\a.wav", "quivolt",
                           "https://quivolt.example"})
        EXPECT_FALSE(lp::is_deeplink(no)) << no;
}

} // namespace
} // namespace qv
