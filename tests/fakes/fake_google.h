#pragma once
// Fake of Google's OAuth, Drive v3 and picker addresses on 127.0.0.1: the
// authorisation page (which sends the browser back to the redirect address
// with a code, an error, neither, or a wrong state), the token endpoint for
// both grants (checking the PKCE verifier and counting refreshes), the
// revocation endpoint, paged folder listings with shortcuts, file media with
// and without a declared length or cut off mid-body, and "about".
#include "core/acquisition/gdrive.h"
#include "support/loopback_http_server.h"

#include <QString>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace qv::test {

class FakeGoogle {
public:
    FakeGoogle();
    // Stops the server before the state its handlers read goes.
    ~FakeGoogle();

    bool start() { return server_.start(); }
    // Starts the server and points the Drive connector at it, with the test
    // credentials and no cached token. False when the server cannot start.
    [[nodiscard]] bool install();
    // Gives the connector Google's addresses and the build's credentials back.
    static void uninstall();
    LoopbackHttpServer &server() { return server_; }
    // The connector's addresses, all on this server.
    gdrive::Endpoints endpoints() const;
    // Credentials for a test build; the fake checks the client id.
    static gdrive::BuildCredentials credentials() {
        return {"fake-client.apps", "fake-secret", "fake-api-key", "123456"};
    }

    // ---- authorisation ----
    enum class Consent { Grant, Deny, Bare, WrongState };
    void set_consent(Consent c, const QString &error = "access_denied");
    // The token exchange answers this instead of checking anything.
    void set_exchange_override(std::optional<HttpResponse> r);

    // ---- tokens ----
    // The refresh token the exchange hands out (and the only one refreshes accept).
    QString refresh_token() const { return "1//fake-refresh-token"; }
    // Lifetime given to each minted access token.
    void set_expires_in(int seconds);
    // Refreshes answer "invalid_grant" from now on.
    void revoke_grant();
    int refresh_count() const { return refreshes_.load(); }
    // Every access token issued so far.
    std::set<QString> issued_tokens() const;
    // The next `n` Drive calls answer 401 whatever their token.
    void fail_next_with_401(int n) { unauthorized_.store(n); }

    // ---- drive ----
    struct Entry {
        QString id;
        QString name;
        QString mime;
        qint64 size = 0;
        QString target_id;    // shortcuts
        QString target_mime;  // shortcuts
    };
    void set_children(const QString &folder_id, std::vector<Entry> children);
    // The folder ids of every listing request, as Drive's query names them.
    std::vector<QString> listed_queries() const;
    enum class Media { Declared, Undeclared, DropMidBody };
    void set_media(const QString &file_id, QByteArray bytes, Media how = Media::Declared,
                   std::optional<qint64> declared = std::nullopt);
    void set_email(const QString &email) { std::lock_guard l(mutex_); email_ = email; }
    void set_about_status(int status) { std::lock_guard l(mutex_); about_status_ = status; }
    std::vector<QString> revoked() const;

private:
    HttpResponse auth(const HttpRequest &req);
    HttpResponse token(const HttpRequest &req);
    HttpResponse drive(const HttpRequest &req);
    QString mint();
    bool authorised(const HttpRequest &req);

    mutable std::mutex mutex_;
    LoopbackHttpServer server_;
    Consent consent_ = Consent::Grant;
    QString deny_error_;
    QString challenge_;
    QString code_;
    int codes_ = 0;
    std::optional<HttpResponse> exchange_override_;
    int expires_in_ = 3600;
    bool revoked_grant_ = false;
    std::atomic<int> refreshes_{0};
    std::atomic<int> unauthorized_{0};
    std::set<QString> tokens_;
    std::map<QString, std::vector<Entry>> children_;
    std::vector<QString> queries_;
    struct MediaEntry {
        QByteArray bytes;
        Media how;
        std::optional<qint64> declared;
    };
    std::map<QString, MediaEntry> media_;
    QString email_ = "player@example.com";
    int about_status_ = 200;
    std::vector<QString> revoked_;
};

} // namespace qv::test
