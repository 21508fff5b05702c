#pragma once
// Cloud side of the mirror for tests: an object store on its own loopback
// port that keeps blobs as files in a temporary folder (the "cloud"), reached
// only through signed, expiring addresses; and the "/sync/mirror/" routes
// added to the fake account service (missing checks, presigning, confirms,
// versions with their gzip manifests kept as files in the same folder).
#include "fakes/fake_account_service.h"
#include "support/loopback_http_server.h"

#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <mutex>
#include <set>

namespace qv::test {

class FakeObjectStore {
public:
    FakeObjectStore();
    // Stops the server before the state its handlers read goes.
    ~FakeObjectStore();
    bool start();
    QString base_url() const { return server_.base_url(); }
    LoopbackHttpServer &server() { return server_; }
    // The folder standing in for the cloud: "blobs/<sha>", "manifests/<id>.gz".
    QString folder() const { return dir_.path(); }
    QString blob_path(const QString &sha) const { return folder() + "/blobs/" + sha; }
    bool has_blob(const QString &sha) const;

    // Signed addresses valid for `lifetime_s` from now (negative: already expired).
    QString presign_put(const QString &sha) const;
    QString presign_get(const QString &sha) const;
    void set_url_lifetime(int seconds) { std::lock_guard l(mutex_); lifetime_s_ = seconds; }

    // The header holding the base64 SHA-256 the store checks a PUT against.
    void set_checksum_header(const QByteArray &name) { std::lock_guard l(mutex_); checksum_header_ = name.toLower(); }
    static QString checksum_value(const QByteArray &body);

    // ---- faults, each counted down per request ----
    void fail_with_503(int times) { std::lock_guard l(mutex_); fail_503_ = times; }
    // The next PUTs close the connection instead of answering.
    void drop_puts(int times) { std::lock_guard l(mutex_); drop_puts_ = times; }
    // The next GETs of a blob cut the body off after `bytes`.
    void cut_gets_after(qint64 bytes, int times) { std::lock_guard l(mutex_); cut_after_ = bytes; cut_gets_ = times; }
    // The next GETs of a blob serve it with its first byte changed.
    void corrupt_gets(int times) { std::lock_guard l(mutex_); corrupt_gets_ = times; }
    // PUTs of this blob stall (never answered) until the client gives up.
    void stall_puts_of(const QString &sha) { std::lock_guard l(mutex_); stall_.insert(sha); }

    int put_count() const;
    int get_count() const;

private:
    QString sign(const QByteArray &method, const QString &sha, qint64 expires) const;
    HttpResponse handle(const HttpRequest &req);

    mutable std::mutex mutex_;
    QTemporaryDir dir_;
    LoopbackHttpServer server_;
    QByteArray secret_;
    int lifetime_s_ = 3600;
    QByteArray checksum_header_ = "x-amz-checksum-sha256";
    int fail_503_ = 0;
    int drop_puts_ = 0;
    qint64 cut_after_ = 0;
    int cut_gets_ = 0;
    int corrupt_gets_ = 0;
    std::set<QString> stall_;
};

class FakeMirrorService {
public:
    FakeMirrorService(FakeAccountService &account, FakeObjectStore &store);
    ~FakeMirrorService();
    FakeMirrorService(const FakeMirrorService &) = delete;
    FakeMirrorService &operator=(const FakeMirrorService &) = delete;

    // Hashes the service holds (confirmed), with their sizes.
    std::map<QString, qint64> held() const { std::lock_guard l(mutex_); return held_; }
    void set_quota(qint64 quota) { std::lock_guard l(mutex_); quota_ = quota; }
    // Counted as used on top of the held blobs.
    void set_extra_used(qint64 used) { std::lock_guard l(mutex_); extra_used_ = used; }
    // Scripted answer for the next call of a route ("usage", "list", "check",
    // "presign", "confirm", "presign-get", "commit", "manifest", "blob").
    void queue_response(const QString &route, HttpResponse r);
    // Presign answers leave these out (as if held); presign-get leaves these out.
    void omit_from_presign(const QString &sha) { std::lock_guard l(mutex_); omit_presign_.insert(sha); }
    void omit_from_presign_get(const QString &sha) { std::lock_guard l(mutex_); omit_presign_get_.insert(sha); }
    // Presign answers name this checksum header (empty: the field is left out).
    void set_checksum_header(const QString &name) { std::lock_guard l(mutex_); checksum_header_ = name; }

    int version_count() const { std::lock_guard l(mutex_); return int(versions_.size()); }
    QString latest_id() const;
    // The manifest of a version, inflated and parsed.
    nlohmann::json manifest(const QString &id) const;
    // Requests to "/sync/mirror/..." seen so far.
    int call_count() const;
    std::vector<HttpRequest> requests_to(const QString &route) const;

private:
    void install();
    std::optional<HttpResponse> scripted(const QString &route);

    FakeAccountService &account_;
    FakeObjectStore &store_;
    mutable std::mutex mutex_;
    std::map<QString, qint64> held_;
    qint64 quota_ = 0;
    qint64 extra_used_ = 0;
    std::map<QString, std::deque<HttpResponse>> queue_;
    QSet<QString> omit_presign_, omit_presign_get_;
    QString checksum_header_ = "x-amz-checksum-sha256";
    std::vector<nlohmann::json> versions_;
};

} // namespace qv::test
