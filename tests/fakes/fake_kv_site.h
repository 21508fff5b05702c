#pragma once
// A small stand-in for the Karaoke Version site on the loopback server, for
// tests that drive a real browser: the sign-in form, the cookie banner, the
// region pop-up, song pages in both mixer layouts, and human checks that
// clear once a browser carries the clearance cookie.
#include "core/util/thread_event.h"
#include "support/loopback_http_server.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <atomic>
#include <mutex>

namespace qv::test {

class FakeKvSite {
public:
    // Where a check is served: page paths or the pseudo-page "login".
    enum class Check { None, Title, Form, CloudflareFrame, VerifyFrame, RecaptchaShown };

    FakeKvSite();
    ~FakeKvSite();

    QString base_url() const { return server_.base_url(); }
    LoopbackHttpServer &server() { return server_; }

    void add_account(const QString &user, const QString &password);
    // The sign-in page shows the cookie banner and the region pop-up.
    void set_popups(bool on) { popups_ = on; }
    // The sign-in page is a check (title kind) until the browser has the
    // clearance cookie.
    void set_login_check(bool on) { login_check_ = on; }
    // From now on a check page hands out the clearance cookie, as the site
    // does once a person solved it.
    void set_solvable(bool on) { solvable_ = on; }
    // Set when a check page handed out the clearance cookie.
    ThreadEvent &clearance_given() { return clearance_given_; }

    // Song pages under "/custombackingtrack/<slug>.html": layout "legacy",
    // "redesign", "both" or "none"; `bought` false shows the add-to-cart link.
    void add_song(const QString &slug, const QString &layout, bool bought = true);

    int login_posts() const { return login_posts_; }
    int requests_to(const QString &path) const;

    static const QString CLEARANCE_COOKIE;  // "cf_clearance"
    static const QString SESSION_COOKIE;

    // Probe pages, one per kind of check ("/probe/<name>.html").
    static QString probe_path(const QString &name) { return QStringLiteral("/probe/%1.html").arg(name); }

private:
    HttpResponse login_page(const HttpRequest &req, const QString &alert);
    HttpResponse check_page(Check kind, bool hidden_recaptcha = false);
    HttpResponse song_page(const HttpRequest &req);
    QString popups_html() const;
    bool cleared(const HttpRequest &req) const;
    QString signed_in_user(const HttpRequest &req) const;

    LoopbackHttpServer server_;
    mutable std::mutex mutex_;
    QMap<QString, QString> accounts_;
    QMap<QString, QString> sessions_;  // token -> user
    struct Song {
        QString layout;
        bool bought;
    };
    QMap<QString, Song> songs_;
    std::atomic_bool popups_{false};
    std::atomic_bool login_check_{false};
    std::atomic_bool solvable_{false};
    std::atomic_int login_posts_{0};
    ThreadEvent clearance_given_;
};

} // namespace qv::test
