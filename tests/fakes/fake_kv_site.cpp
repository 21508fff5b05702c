/*
 * Serves a small song shop from a loopback server: login, song pages with a mixer, stem downloads,
 * a paged library and several kinds of verification page. Two cookies carry the visitor's state: a
 * session token that sessions_ maps to a user, and a clearance mark that lets the visitor past the
 * checks. The script in the song page turns the soloed row and the pre-count box into a download
 * address, and stem_file() derives the bytes from those same values, so a test can tell which mix
 * it received. mutex_ guards the shop's data, and handlers look up the signed-in user before they
 * lock it.
 */
#include "fakes/fake_kv_site.h"

#include <QUrlQuery>
#include <QUuid>

namespace qv::test {

// check_page() sets this cookie and cleared() reads it, so both must use the same name.
const QString FakeKvSite::CLEARANCE_COOKIE = QStringLiteral("cf_clearance");
const QString FakeKvSite::SESSION_COOKIE = QStringLiteral("kv_session");

namespace {

// Splits at the first equals sign only, so a=b=c gives the value b=c. Parts without a name are
// dropped, and a repeated name keeps its last value.
QMap<QString, QString> cookies_of(const HttpRequest &req) {
    QMap<QString, QString> out;
    for (const QByteArray &part : req.header("cookie").split(';')) {
        const QByteArray p = part.trimmed();
        const qsizetype eq = p.indexOf('=');
        if (eq > 0) out.insert(QString::fromUtf8(p.left(eq)), QString::fromUtf8(p.mid(eq + 1)));
    }
    return out;
}

// Title and body go in as they are, so callers must escape text that comes from test data. Both
// are filled in by one arg() call, so a percent sign followed by a digit inside the title is not
// taken for a placeholder.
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
        // Signed-in visitors are sent on before the check is considered, so the check stands only
        // in front of the login form.
        if (!signed_in_user(req).isEmpty()) return redirect(QStringLiteral("/my/account.html"));
        if (login_check_ && !cleared(req)) return check_page(Check::Title);
        return login_page(req, {});
    });
    server_.route("POST", QStringLiteral("/my/login.html"), [this](const HttpRequest &req) {
        // Counts each attempt, including failed ones.
        ++login_posts_;
        const QUrlQuery form(QString::fromUtf8(req.body));
        const QString user = form.queryItemValue(QStringLiteral("frm_login"), QUrl::FullyDecoded);
        const QString pass = form.queryItemValue(QStringLiteral("frm_password"), QUrl::FullyDecoded);
        std::lock_guard lock(mutex_);
        // The contains() test matters: value() gives an empty string for an unknown user, which
        // would equal an empty password.
        if (accounts_.contains(user) && accounts_.value(user) == pass) {
            // Each login gets a new token, so a user can have several sessions at once. Id128
            // writes 32 hex digits without braces or hyphens.
            const QString token = QUuid::createUuid().toString(QUuid::Id128);
            sessions_.insert(token, user);
            // Path=/ makes the browser send the session to song and file pages too, not only to
            // those under /my/.
            return redirect(QStringLiteral("/my/account.html"),
                            (SESSION_COOKIE + QLatin1Char('=') + token + QStringLiteral("; Path=/")).toUtf8());
        }
        // The spaces around the message reach the page, so code reading the element's text has to
        // trim it. mutex_ is still held here, so login_page() must not take it.
        return login_page(req, QStringLiteral("  Wrong user name or password.  "));
    });
    server_.route("GET", QStringLiteral("/my/account.html"), [this](const HttpRequest &req) {
        const QString user = signed_in_user(req);
        if (user.isEmpty()) return redirect(QStringLiteral("/my/login.html"));
        return html(QStringLiteral("My account"), QStringLiteral("<h1 id=\"account\">Hello %1</h1>").arg(user.toHtmlEscaped()));
    });
    // Where the accept link of the region pop-up leads.
    server_.route("GET", QStringLiteral("/regional.html"), [](const HttpRequest &) {
        return html(QStringLiteral("Regional site"), QStringLiteral("<p>Another country</p>"));
    });
    server_.route_prefix("GET", QStringLiteral("/custombackingtrack/"), [this](const HttpRequest &req) { return song_page(req); });
    server_.route("GET", QStringLiteral("/files/mix.mp3"), [this](const HttpRequest &req) { return stem_file(req); });
    server_.route("GET", QStringLiteral("/my/download.html"), [this](const HttpRequest &req) { return library_page(req); });
    // A page that exists but has no mixer, for a visitor who follows a link to the wrong kind of
    // product.
    server_.route_prefix("GET", QStringLiteral("/mp3-backingtrack/"), [](const HttpRequest &) {
        return html(QStringLiteral("Product"), QStringLiteral("<h1>MP3 backing track</h1><p>No mixer here.</p>"));
    });
    // Gives the frames on the check pages something to load. The song page's script opens a frame
    // under this prefix as well.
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
        // The lambda needs its own copy, because kind refers to an element of the local list,
        // which is gone once the constructor returns.
        const Check k = kind;
        server_.route("GET", probe_path(name), [this, k](const HttpRequest &) { return check_page(k); });
    }
    // The frame has the same title and source as in the RecaptchaShown page, and only the
    // wrapper's style and position differ. A detector that looks just for the frame would report a
    // check here.
    server_.route("GET", probe_path(QStringLiteral("recaptcha-hidden")), [](const HttpRequest &) {
        // The challenge frame loaded ahead of time in a hidden, off-screen wrapper.
        return html(QStringLiteral("Checkout"),
                    QStringLiteral("<p>Shop</p><div style=\"visibility:hidden;position:absolute;top:-10000px;left:0;width:100%\">"
                                   "<iframe title=\"recaptcha challenge expires in two minutes\" "
                                   "src=\"/recaptcha/api2/bframe?k=1\" width=\"400\" height=\"580\"></iframe></div>"));
    });
    // The text contains the word verify although there is no check, so a plain word search would
    // be wrong on this page.
    server_.route("GET", probe_path(QStringLiteral("clear")), [](const HttpRequest &) {
        return html(QStringLiteral("Custom Backing Tracks"), QStringLiteral("<p>Nothing to verify here.</p>"));
    });
}

// Stopped in the destructor body, while the members that the handlers use still exist.
FakeKvSite::~FakeKvSite() { server_.stop(); }

void FakeKvSite::add_account(const QString &user, const QString &password) {
    std::lock_guard lock(mutex_);
    accounts_.insert(user, password);
}

// Shorthand for the common case; the other fields keep the defaults of SongSpec.
void FakeKvSite::add_song(const QString &slug, const QString &layout, bool bought) {
    SongSpec spec;
    spec.layout = layout;
    spec.bought = bought;
    add_song(slug, spec);
}

void FakeKvSite::add_song(const QString &slug, const SongSpec &spec) {
    std::lock_guard lock(mutex_);
    songs_.insert(slug, spec);
}

// Once a song has an owner list, only the users on it see the song as bought, and an empty list
// means nobody does. Without a list, the song's own bought flag decides.
void FakeKvSite::set_song_owners(const QString &slug, const QStringList &users) {
    std::lock_guard lock(mutex_);
    owners_.insert(slug, users);
}

std::vector<FakeKvSite::Download> FakeKvSite::downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}

void FakeKvSite::set_library(const QString &user, const Library &library) {
    std::lock_guard lock(mutex_);
    libraries_.insert(user, library);
}

// The same slug, solo index and pre-count give the same bytes, so a test can call this to get the
// content it should find in a download.
QByteArray FakeKvSite::stem_bytes(const QString &slug, int solo, bool precount) {
    QByteArray b = "ID3\x03\x00\x00\x00\x00\x00\x00";
    b += QStringLiteral("stem %1 #%2 precount=%3;").arg(slug).arg(solo).arg(precount ? 1 : 0).toUtf8();
    return b.repeated(64);
}

HttpResponse FakeKvSite::stem_file(const HttpRequest &req) {
    Download d;
    d.slug = req.query.queryItemValue(QStringLiteral("slug"), QUrl::FullyDecoded);
    // The page sends -1 when no row is soloed, while a request without this parameter reads as 0,
    // the first track.
    d.solo = req.query.queryItemValue(QStringLiteral("solo")).toInt();
    d.precount = req.query.queryItemValue(QStringLiteral("precount")) == QLatin1String("1");
    HttpResponse r;
    r.headers.append({QByteArray("Content-Type"), QByteArray("audio/mpeg")});
    // Marked as an attachment so the browser saves the file and stays on the song page. The name
    // is the same for each stem, so it does not tell them apart.
    r.headers.append({QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"mix.mp3\"")});
    r.body = stem_bytes(d.slug, d.solo, d.precount);
    // Done before the lock below, because signed_in_user() locks mutex_ itself.
    const QString user = signed_in_user(req);
    std::lock_guard lock(mutex_);
    const SongSpec spec = songs_.value(d.slug);
    // Cuts are counted per song and track, for example "song#3", so the mixes with and without
    // pre-count share one count.
    const QString key = d.slug + QLatin1Char('#') + QString::number(d.solo);
    // With cut_times 2, the first two matching downloads break off and the third is whole. An
    // empty cut_for_user matches any visitor; otherwise only that user's downloads are cut.
    if (spec.cut_track == d.solo && cuts_done_.value(key) < spec.cut_times &&
        (spec.cut_for_user.isEmpty() || spec.cut_for_user == user)) {
        cuts_done_[key] += 1;
        d.whole = false;
        // A megabyte announced, a little sent, then the connection closes.
        r.content_length = r.body.size() + 1024 * 1024;
    }
    // Cut downloads are recorded too, with whole set to false.
    downloads_.push_back(d);
    return r;
}

HttpResponse FakeKvSite::library_page(const HttpRequest &req) {
    const QString user = signed_in_user(req);
    // Signing in comes first, so an anonymous visitor is sent to the login page and does not see
    // the library's check.
    if (user.isEmpty()) return redirect(QStringLiteral("/my/login.html"));
    if (library_check_ && !cleared(req)) return check_page(Check::Title);
    Library lib;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock so that the page can be built without holding it.
        lib = libraries_.value(user);
    }
    const int last = int(lib.pages.size());
    // Pages count from 1. A missing, non-numeric or negative page number ends up as page 1.
    int p = req.query.queryItemValue(QStringLiteral("page")).toInt();
    if (p < 1) p = 1;
    QString rows;
    // A page past the end is still a normal 200 reply with a message row in the table. An empty
    // library takes this path too, since last is 0 and p is at least 1.
    if (p > last) {
        rows = QStringLiteral("<tr><td colspan=\"2\">No FILES found.</td></tr>");
    } else {
        for (const LibraryRow &row : lib.pages[size_t(p - 1)])
            rows += QStringLiteral("<tr><td class=\"my-downloaded-files__song\"><a href=\"%1\">  %2 </a></td>"
                                   "<td class=\"my-downloaded-files__artist\"><a href=\"/artist.html\"> %3 </a></td></tr>")
                        .arg(row.href.toHtmlEscaped(), row.title.toHtmlEscaped(), row.artist.toHtmlEscaped());
    }
    // The pagination shows numbers up to four past the current page (at least ten).
    QString pagination;
    // With 30 pages, page 1 shows numbers up to 10, page 12 up to 16 and page 28 up to 30, so the
    // highest number shown is not always the last page.
    const int window_end = std::min(last, std::max(10, p + 4));
    // The ampersand is already written as an entity because the link goes straight into an
    // attribute.
    auto link = [](int n) { return QStringLiteral("/my/download.html?file_type=1&amp;page=%1").arg(n); };
    for (int n = 1; n <= window_end && last > 1; ++n)
        pagination += QStringLiteral("<a href=\"%1\">%2</a> ").arg(link(n)).arg(n);
    // Normally page 3 of 5 leads to 4, and page 5 gives 0, which means no link. An override can
    // replace either, so a test can make the list loop, skip or stop early.
    const int next = lib.next_overrides.value(p, p < last ? p + 1 : 0);
    // On the hidden_next_on page the link is in the markup but not displayed, so finding the
    // element does not prove that a visitor could click it.
    if (next > 0)
        pagination += QStringLiteral("<a class=\"next\" href=\"%1\"%2>Next</a>")
                          .arg(link(next), lib.hidden_next_on == p ? QStringLiteral(" style=\"display:none\"") : QString());
    // Changing the file type only rewrites the address in the browser. The table stays as it was
    // until the page is loaded again.
    const QString body =
        QStringLiteral("<h1>My Files</h1><select name=\"file_type\" "
                       "onchange=\"history.replaceState(null, '', '?file_type=' + this.value)\">"
                       "<option value=\"0\">All</option><option value=\"1\">Custom Backing Tracks</option></select>"
                       "<table id=\"tab_files\"><tbody>%1</tbody></table><div class=\"pagination\">%2</div>")
            .arg(rows, pagination);
    return html(QStringLiteral("My Files"), body);
}

int FakeKvSite::requests_to(const QString &path) const { return int(server_.requests_to(path).size()); }

// Only the cookie's value counts; no record of issued clearances is consulted.
bool FakeKvSite::cleared(const HttpRequest &req) const {
    return cookies_of(req).value(CLEARANCE_COOKIE) == QLatin1String("passed");
}

QString FakeKvSite::signed_in_user(const HttpRequest &req) const {
    std::lock_guard lock(mutex_);
    // A missing or unknown token gives an empty name, which callers treat as signed out.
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
    // The alert element is present only after a failed login, so its presence alone signals the
    // failure.
    if (!alert.isEmpty()) body += QStringLiteral("<div class=\"alert alert-danger\">%1</div>").arg(alert.toHtmlEscaped());
    body += QStringLiteral(
        "<form method=\"post\" action=\"/my/login.html\">"
        "<input id=\"frm_login\" name=\"frm_login\" type=\"text\">"
        "<input id=\"frm_password\" name=\"frm_password\" type=\"password\">"
        "<button id=\"sbm\" type=\"submit\">Log in</button></form>");
    // With pop-ups on, the region layer covers the form, so a real click on the login button does
    // not reach it until the layer is closed.
    body += popups_html();
    return html(QStringLiteral("Log in - Custom Backing Tracks"), body);
}

// Each kind shows one sign of a check and leaves out the others. The status stays 200, so a check
// has to be recognised by the page's content.
HttpResponse FakeKvSite::check_page(Check kind, bool) {
    QString title = QStringLiteral("Custom Backing Tracks");
    QString body;
    switch (kind) {
    case Check::None: break;
    case Check::Title:
        // The only kind that changes the title; the others keep the shop's usual one.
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
        // The capitals mean that a match on the title has to ignore case, and the frame's address
        // gives no other hint.
        body = QStringLiteral("<iframe title=\"Please VERIFY you are human\" src=\"/cdn-cgi/x\" width=\"300\" height=\"65\"></iframe>");
        break;
    case Check::RecaptchaShown:
        body = QStringLiteral("<div style=\"visibility:visible;position:absolute;top:10px;left:0;width:100%\">"
                              "<iframe title=\"recaptcha challenge expires in two minutes\" "
                              "src=\"/recaptcha/api2/bframe?k=1\" width=\"400\" height=\"580\"></iframe></div>");
        break;
    }
    HttpResponse r = html(title, body);
    // The clearance cookie comes with the check page itself, so the next request passes without
    // further action. When solvable_ is off, the visitor meets the same check again.
    if (solvable_) {
        r.headers.append({"Set-Cookie", (CLEARANCE_COOKIE + QStringLiteral("=passed; Path=/")).toUtf8()});
        clearance_given_.set();
    }
    return r;
}

HttpResponse FakeKvSite::song_page(const HttpRequest &req) {
    QString slug = req.path.mid(QStringLiteral("/custombackingtrack/").size());
    // Removes the five characters of .html, so /custombackingtrack/abc.html looks up abc.
    if (slug.endsWith(QLatin1String(".html"))) slug.chop(5);
    SongSpec song;
    const QString user = signed_in_user(req);
    {
        std::lock_guard lock(mutex_);
        if (!songs_.contains(slug)) return html(QStringLiteral("Not found"), QStringLiteral("<p>No such song</p>"), 404);
        song = songs_.value(slug);
        // Changes only this reply's copy; the stored song keeps its flag for other visitors.
        if (owners_.contains(slug) && !owners_.value(slug).contains(user)) song.bought = false;
    }
    // The value "both" sets both flags and puts two mixers on one page. An unknown layout sets
    // neither and leads to the loading text further down.
    const bool legacy = song.layout == QLatin1String("legacy") || song.layout == QLatin1String("both");
    const bool redesign = song.layout == QLatin1String("redesign") || song.layout == QLatin1String("both");
    // The leading space is needed because this is appended to the download link's class list. The
    // class marks a song the visitor has not bought.
    const QString cart = song.bought ? QString() : QStringLiteral(" addtocart");
    // Both layouts share this structure and differ only in class names. The solo class is also
    // handed to the download script, which uses it to find the rows of its own mixer.
    auto mixer = [&](const QString &title_cls, const QString &mixer_cls, const QString &track_cls, const QString &caption_cls,
                     const QString &solo_cls, const QString &download_cls, const QString &reset_cls) {
        QString rows;
        for (const QString &caption : song.tracks) {
            rows += QStringLiteral("<div class=\"%1\">").arg(track_cls);
            // A track with an empty caption still gets a row and a solo button, so it keeps its
            // place in the solo numbering.
            if (!caption.isEmpty())
                rows += QStringLiteral("<span class=\"%1\">  %2 </span>").arg(caption_cls, caption.toHtmlEscaped());
            rows += QStringLiteral("<button class=\"%1\" onclick=\"this.classList.toggle('is-active')\">S</button></div>")
                        .arg(solo_cls);
        }
        // Reset clears the active buttons of the whole page, including those of the other layout
        // when both are shown.
        return QStringLiteral("<h1 class=\"%1\"> %2 </h1><div class=\"%3\">%4</div>"
                              "<button class=\"%5\" onclick=\"document.querySelectorAll('.is-active')"
                              ".forEach(b => b.classList.remove('is-active'))\">Reset</button>"
                              "<a class=\"%6%7\" href=\"#\" onclick=\"return kvDownload(this, '%8')\">Download</a>")
            .arg(title_cls, song.heading.toHtmlEscaped(), mixer_cls, rows, reset_cls, download_cls, cart, solo_cls);
    };
    QString body;
    // The solo buttons have two classes here, and the script takes the last one, track__solo, to
    // collect the buttons.
    if (legacy)
        body += mixer(QStringLiteral("song-details__title"), QStringLiteral("mixer"), QStringLiteral("track"),
                      QStringLiteral("track__caption"), QStringLiteral("track__controls track__solo"),
                      QStringLiteral("download"), QStringLiteral("mixer__reset"));
    if (redesign)
        body += mixer(QStringLiteral("custom__song-details-title"), QStringLiteral("custom__mixer-container"),
                      QStringLiteral("custom__mixer-track"), QStringLiteral("custom__mixer-track-caption"),
                      QStringLiteral("custom__mixer-track-solo-btn"), QStringLiteral("custom__song-download"),
                      QStringLiteral("custom__mixer-reset"));
    if (body.isEmpty()) {
        body = QStringLiteral("<p>The mixer is loading…</p>");
    } else {
        // The check frame appears after the download of the track with this index, unless the
        // visitor is already cleared. Negative values are passed to the script as -99, because -1
        // is what findIndex returns when no row is soloed and would trigger the check.
        const int check_after = cleared(req) ? -1 : song.check_after_track;
        // extra_html goes in unescaped, so a test can add any markup it needs.
        body += QStringLiteral("<label><input type=\"checkbox\" id=\"precount\"> Pre-count</label>") + song.extra_html;
        body += QStringLiteral("<div id=\"dl-modal\" style=\"display:none\"><p>Your download starts</p>"
                               "<button class=\"js-modal-close\" onclick=\"this.parentNode.style.display='none'\">Close</button></div>");
        // The soloed row and the pre-count box decide the mix that is served.
        body += QStringLiteral(
                    "<script>function kvDownload(a, soloCls) {"
                    "const solos = Array.from(document.getElementsByClassName(soloCls.split(' ').pop()));"
                    "const solo = solos.findIndex(b => b.classList.contains('is-active'));"
                    "const pre = document.getElementById('precount').checked ? 1 : 0;"
                    "const f = document.createElement('a');"
                    "f.href = '/files/mix.mp3?slug=' + encodeURIComponent('%1') + '&solo=' + solo + '&precount=' + pre;"
                    "document.body.appendChild(f); f.click(); f.remove();"
                    "document.getElementById('dl-modal').style.display = 'block';"
                    "if (solo === %2) { const c = document.createElement('iframe');"
                    " c.src = '/cdn-cgi/challenges.cloudflare.com/turnstile/v0'; document.body.appendChild(c); }"
                    "return false; }</script>")
                    .arg(slug)
                    .arg(check_after < 0 ? -99 : check_after);
    }
    return html(QStringLiteral("Song - Custom Backing Track"), body);
}

} // namespace qv::test
