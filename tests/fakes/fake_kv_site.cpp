#include "fakes/fake_kv_site.h"

#include <QUrlQuery>
#include <QUuid>

namespace qv::test {

const QString FakeKvSite::CLEARANCE_COOKIE = QStringLiteral("cf_clearance");
const QString FakeKvSite::SESSION_COOKIE = QStringLiteral("kv_session");

namespace {

QMap<QString, QString> cookies_of(const HttpRequest &req) {
    QMap<QString, QString> out;
    for (const QByteArray &part : req.header("cookie").split(';')) {
        const QByteArray p = part.trimmed();
        const qsizetype eq = p.indexOf('=');
        if (eq > 0) out.insert(QString::fromUtf8(p.left(eq)), QString::fromUtf8(p.mid(eq + 1)));
    }
    return out;
}

HttpResponse html(const QString &title, const QString &body, int status = 200) {
    const QString doc = QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>"
                                       "<style>body{font-family:sans-serif}</style></head><body>%2</body></html>")
                            .arg(title, body);
    return HttpResponse::text(status, doc.toUtf8(), "text/html; charset=utf-8");
}

HttpResponse redirect(const QString &to, const QByteArray &set_cookie = {}) {
    HttpResponse r;
    r.status = 302;
    r.headers.append({"Location", to.toUtf8()});
    if (!set_cookie.isEmpty()) r.headers.append({"Set-Cookie", set_cookie});
    return r;
}

} // namespace

FakeKvSite::FakeKvSite() {
    server_.start();
    server_.route("GET", QStringLiteral("/my/login.html"), [this](const HttpRequest &req) {
        if (!signed_in_user(req).isEmpty()) return redirect(QStringLiteral("/my/account.html"));
        if (login_check_ && !cleared(req)) return check_page(Check::Title);
        return login_page(req, {});
    });
    server_.route("POST", QStringLiteral("/my/login.html"), [this](const HttpRequest &req) {
        ++login_posts_;
        const QUrlQuery form(QString::fromUtf8(req.body));
        const QString user = form.queryItemValue(QStringLiteral("frm_login"), QUrl::FullyDecoded);
        const QString pass = form.queryItemValue(QStringLiteral("frm_password"), QUrl::FullyDecoded);
        std::lock_guard lock(mutex_);
        if (accounts_.contains(user) && accounts_.value(user) == pass) {
            const QString token = QUuid::createUuid().toString(QUuid::Id128);
            sessions_.insert(token, user);
            return redirect(QStringLiteral("/my/account.html"),
                            (SESSION_COOKIE + QLatin1Char('=') + token + QStringLiteral("; Path=/")).toUtf8());
        }
        return login_page(req, QStringLiteral("  Wrong user name or password.  "));
    });
    server_.route("GET", QStringLiteral("/my/account.html"), [this](const HttpRequest &req) {
        const QString user = signed_in_user(req);
        if (user.isEmpty()) return redirect(QStringLiteral("/my/login.html"));
        return html(QStringLiteral("My account"), QStringLiteral("<h1 id=\"account\">Hello %1</h1>").arg(user.toHtmlEscaped()));
    });
    server_.route("GET", QStringLiteral("/regional.html"), [](const HttpRequest &) {
        return html(QStringLiteral("Regional site"), QStringLiteral("<p>Another country</p>"));
    });
    server_.route_prefix("GET", QStringLiteral("/custombackingtrack/"), [this](const HttpRequest &req) { return song_page(req); });
    server_.route_prefix("GET", QStringLiteral("/mp3-backingtrack/"), [](const HttpRequest &) {
        return html(QStringLiteral("Product"), QStringLiteral("<h1>MP3 backing track</h1><p>No mixer here.</p>"));
    });
    server_.route_prefix("GET", QStringLiteral("/cdn-cgi/"), [](const HttpRequest &) {
        return html(QStringLiteral("frame"), QStringLiteral("<p>challenge frame</p>"));
    });
    server_.route_prefix("GET", QStringLiteral("/recaptcha/"), [](const HttpRequest &) {
        return html(QStringLiteral("frame"), QStringLiteral("<p>select all images with a bus</p>"));
    });
    // One probe page per kind of check, and clear pages.
    const QList<QPair<QString, Check>> probes = {
        {QStringLiteral("title"), Check::Title},
        {QStringLiteral("form"), Check::Form},
        {QStringLiteral("cloudflare-frame"), Check::CloudflareFrame},
        {QStringLiteral("verify-frame"), Check::VerifyFrame},
        {QStringLiteral("recaptcha-shown"), Check::RecaptchaShown},
    };
    for (const auto &[name, kind] : probes) {
        const Check k = kind;
        server_.route("GET", probe_path(name), [this, k](const HttpRequest &) { return check_page(k); });
    }
    server_.route("GET", probe_path(QStringLiteral("recaptcha-hidden")), [](const HttpRequest &) {
        // The challenge frame loaded ahead of time in a hidden, off-screen wrapper.
        return html(QStringLiteral("Checkout"),
                    QStringLiteral("<p>Shop</p><div style=\"visibility:hidden;position:absolute;top:-10000px;left:0;width:100%\">"
                                   "<iframe title=\"recaptcha challenge expires in two minutes\" "
                                   "src=\"/recaptcha/api2/bframe?k=1\" width=\"400\" height=\"580\"></iframe></div>"));
    });
    server_.route("GET", probe_path(QStringLiteral("clear")), [](const HttpRequest &) {
        return html(QStringLiteral("Custom Backing Tracks"), QStringLiteral("<p>Nothing to verify here.</p>"));
    });
}

FakeKvSite::~FakeKvSite() { server_.stop(); }

void FakeKvSite::add_account(const QString &user, const QString &password) {
    std::lock_guard lock(mutex_);
    accounts_.insert(user, password);
}

void FakeKvSite::add_song(const QString &slug, const QString &layout, bool bought) {
    std::lock_guard lock(mutex_);
    songs_.insert(slug, Song{layout, bought});
}

int FakeKvSite::requests_to(const QString &path) const { return int(server_.requests_to(path).size()); }

bool FakeKvSite::cleared(const HttpRequest &req) const {
    return cookies_of(req).value(CLEARANCE_COOKIE) == QLatin1String("passed");
}

QString FakeKvSite::signed_in_user(const HttpRequest &req) const {
    std::lock_guard lock(mutex_);
    return sessions_.value(cookies_of(req).value(SESSION_COOKIE));
}

QString FakeKvSite::popups_html() const {
    if (!popups_) return {};
    // The region pop-up covers the whole page until it is closed; its accept
    // link leads to another host.
    const QString region_link = base_url().replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost")) +
                                QStringLiteral("/regional.html");
    return QStringLiteral(
               "<div id=\"onetrust-banner-sdk\" style=\"position:fixed;bottom:0;left:0;right:0;background:#eee;z-index:20\">"
               "We use cookies. <button id=\"onetrust-accept-btn-handler\" "
               "onclick=\"document.getElementById('onetrust-banner-sdk').style.display='none'\">Accept all</button></div>"
               "<div id=\"region\" style=\"position:fixed;top:0;left:0;right:0;bottom:0;background:rgba(0,0,0,.6);z-index:10\">"
               "<div style=\"background:#fff;margin:100px auto;width:400px;padding:20px\">"
               "<p>You seem to be in another country.</p>"
               "<a id=\"region-accept\" href=\"%1\">Go to the site for my country</a> "
               "<button type=\"button\" onclick=\"document.getElementById('region').remove()\">No thank you, stay here</button>"
               "</div></div>")
        .arg(region_link);
}

HttpResponse FakeKvSite::login_page(const HttpRequest &, const QString &alert) {
    QString body = QStringLiteral("<h1>Log in</h1>");
    if (!alert.isEmpty()) body += QStringLiteral("<div class=\"alert alert-danger\">%1</div>").arg(alert.toHtmlEscaped());
    body += QStringLiteral(
        "<form method=\"post\" action=\"/my/login.html\">"
        "<input id=\"frm_login\" name=\"frm_login\" type=\"text\">"
        "<input id=\"frm_password\" name=\"frm_password\" type=\"password\">"
        "<button id=\"sbm\" type=\"submit\">Log in</button></form>");
    body += popups_html();
    return html(QStringLiteral("Log in - Custom Backing Tracks"), body);
}

HttpResponse FakeKvSite::check_page(Check kind, bool) {
    QString title = QStringLiteral("Custom Backing Tracks");
    QString body;
    switch (kind) {
    case Check::None: break;
    case Check::Title:
        title = QStringLiteral("Just a moment...");
        body = QStringLiteral("<p>Checking the connection.</p>");
        break;
    case Check::Form:
        body = QStringLiteral("<form id=\"challenge-form\" action=\"/\"><input type=\"hidden\" name=\"r\"></form>");
        break;
    case Check::CloudflareFrame:
        body = QStringLiteral("<iframe src=\"/cdn-cgi/challenges.cloudflare.com/turnstile/v0\" width=\"300\" height=\"65\"></iframe>");
        break;
    case Check::VerifyFrame:
        body = QStringLiteral("<iframe title=\"Please VERIFY you are human\" src=\"/cdn-cgi/x\" width=\"300\" height=\"65\"></iframe>");
        break;
    case Check::RecaptchaShown:
        body = QStringLiteral("<div style=\"visibility:visible;position:absolute;top:10px;left:0;width:100%\">"
                              "<iframe title=\"recaptcha challenge expires in two minutes\" "
                              "src=\"/recaptcha/api2/bframe?k=1\" width=\"400\" height=\"580\"></iframe></div>");
        break;
    }
    HttpResponse r = html(title, body);
    if (solvable_) {
        r.headers.append({"Set-Cookie", (CLEARANCE_COOKIE + QStringLiteral("=passed; Path=/")).toUtf8()});
        clearance_given_.set();
    }
    return r;
}

HttpResponse FakeKvSite::song_page(const HttpRequest &req) {
    QString slug = req.path.mid(QStringLiteral("/custombackingtrack/").size());
    if (slug.endsWith(QLatin1String(".html"))) slug.chop(5);
    Song song;
    {
        std::lock_guard lock(mutex_);
        if (!songs_.contains(slug)) return html(QStringLiteral("Not found"), QStringLiteral("<p>No such song</p>"), 404);
        song = songs_.value(slug);
    }
    const QString cart = song.bought ? QString() : QStringLiteral(" addtocart");
    QString body;
    if (song.layout == QLatin1String("legacy") || song.layout == QLatin1String("both"))
        body += QStringLiteral(
                    "<h1 class=\"song-details__title\">Song - Artist - Custom Backing Track MP3</h1>"
                    "<div class=\"mixer\"><div class=\"track\"><span class=\"track__caption\">Drums</span>"
                    "<button class=\"track__controls track__solo\">S</button></div></div>"
                    "<a class=\"download%1\" href=\"/files/mix.mp3\">Download</a>")
                    .arg(cart);
    if (song.layout == QLatin1String("redesign") || song.layout == QLatin1String("both"))
        body += QStringLiteral(
                    "<h1 class=\"custom__song-details-title\">Song - Artist - Custom Backing Track MP3</h1>"
                    "<div class=\"custom__mixer-container\"><div class=\"custom__mixer-track\">"
                    "<span class=\"custom__mixer-track-caption\">Drums</span>"
                    "<button class=\"custom__mixer-track-solo-btn\">S</button></div></div>"
                    "<a class=\"custom__song-download%1\" href=\"/files/mix.mp3\">Download</a>")
                    .arg(cart);
    if (body.isEmpty()) body = QStringLiteral("<p>The mixer is loading…</p>");
    return html(QStringLiteral("Song - Custom Backing Track"), body);
}

} // namespace qv::test
