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

    // A song's mixer in full: one row per caption (an empty caption is a row
    // without one), solo buttons that toggle "is-active", the pre-count box,
    // and a download link that serves the soloed mix as a small MP3.
    struct SongSpec {
        QString layout = QStringLiteral("redesign");
        bool bought = true;
        QString heading = QStringLiteral("Song - Artist - Custom Backing Track MP3");
        QStringList tracks{QStringLiteral("Drums")};
        QString extra_html;  // e.g. a tempo line
        int cut_track = -1;  // downloads of this solo index are cut off...
        int cut_times = 0;   // ...this many times (the browser itself resumes a cut download a few times)
        QString cut_for_user;  // only for this signed-in user (empty: everyone)
        int check_after_track = -1;  // a check appears after this index's download, until cleared
    };
    void add_song(const QString &slug, const SongSpec &spec);
    // Bought only by these users (empty: by everyone signed in).
    void set_song_owners(const QString &slug, const QStringList &users);

    struct Download {
        QString slug;
        int solo = -1;     // the soloed row, -1 for none
        bool precount = false;
        bool whole = true;  // false: the transfer was cut off
    };
    std::vector<Download> downloads() const;
    // The bytes served for a whole stem.
    static QByteArray stem_bytes(const QString &slug, int solo, bool precount);

    // "My Files" of a user: pages of rows; no pages shows "No files".
    struct LibraryRow {
        QString title;
        QString artist;
        QString href;  // as the link carries it
    };
    struct Library {
        std::vector<std::vector<LibraryRow>> pages;
        int hidden_next_on = 0;         // the "next" link of this page is hidden
        QMap<int, int> next_overrides;  // page -> where its "next" leads
    };
    void set_library(const QString &user, const Library &library);
    // "My Files" is a check (title kind) until the browser has the clearance cookie.
    void set_library_check(bool on) { library_check_ = on; }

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
    HttpResponse stem_file(const HttpRequest &req);
    HttpResponse library_page(const HttpRequest &req);
    QString popups_html() const;
    bool cleared(const HttpRequest &req) const;
    QString signed_in_user(const HttpRequest &req) const;

    LoopbackHttpServer server_;
    mutable std::mutex mutex_;
    QMap<QString, QString> accounts_;
    QMap<QString, QString> sessions_;  // token -> user
    QMap<QString, SongSpec> songs_;
    QMap<QString, QStringList> owners_;
    QMap<QString, int> cuts_done_;
    std::vector<Download> downloads_;
    QMap<QString, Library> libraries_;
    std::atomic_bool popups_{false};
    std::atomic_bool login_check_{false};
    std::atomic_bool library_check_{false};
    std::atomic_bool solvable_{false};
    std::atomic_int login_posts_{0};
    ThreadEvent clearance_given_;
};

} // namespace qv::test
