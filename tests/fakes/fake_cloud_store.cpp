/*
 * Implements a blob store behind signed, expiring URLs and the mirror routes that hand those URLs
 * out. An upload runs through check, presign, a PUT to the store, confirm and commit: confirm
 * records a hash when its file exists, and commit refuses a manifest naming a hash that was not
 * recorded. A download reads a manifest, then fetches blobs through presigned GETs or the mirror's
 * own blob route. Each class guards its settings and counters with its own mutex, and the mirror
 * refers to the store and the account service, which must both outlive it.
 */
#include "fakes/fake_cloud_store.h"

#include "core/util/gzip.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QUuid>

using nlohmann::json;

namespace qv::test {

namespace {

// Gives an empty array both for an empty file and for one that cannot be opened, so callers that
// care must tell the two apart.
QByteArray read_file_bytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folder first, which is how "blobs" and "manifests" come to exist. A short
// write counts as failure.
bool write_file_bytes(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// One entry per non-empty line; trimming also removes the carriage return of a CRLF ending.
QStringList body_lines(const QByteArray &body) {
    QStringList out;
    for (const QString &l : QString::fromUtf8(body).split('\n', Qt::SkipEmptyParts)) out << l.trimmed();
    return out;
}

HttpResponse json_ok(const json &doc) { return HttpResponse::json(200, QByteArray::fromStdString(doc.dump())); }

} // namespace

// ---- object store ----

FakeObjectStore::~FakeObjectStore() { server_.stop(); }

// The random secret differs per instance, so a URL signed by one store is refused by another.
FakeObjectStore::FakeObjectStore() {
    secret_ = QUuid::createUuid().toByteArray();
    server_.route_prefix("*", "/blobs/", [this](const HttpRequest &r) { return handle(r); });
}

bool FakeObjectStore::start() {
    server_.set_keep_alive(true);
    return dir_.isValid() && server_.start();
}

bool FakeObjectStore::has_blob(const QString &sha) const { return QFileInfo::exists(blob_path(sha)); }

// Base64 of the raw digest bytes, not of their hex text; the presign route has to produce the same
// form.
QString FakeObjectStore::checksum_value(const QByteArray &body) {
    return QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toBase64());
}

// The method, hash and expiry all enter the digest, so a GET URL does not work for a PUT and
// altering "expires" breaks the signature. Callers already hold the mutex, so this must not lock
// it.
QString FakeObjectStore::sign(const QByteArray &method, const QString &sha, qint64 expires) const {
    return QString::fromLatin1(QCryptographicHash::hash(secret_ + method + sha.toUtf8() + QByteArray::number(expires),
                                                        QCryptographicHash::Sha256).toHex());
}

QString FakeObjectStore::presign_put(const QString &sha) const {
    std::lock_guard l(mutex_);
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + lifetime_s_;
    return QStringLiteral("%1/blobs/%2?expires=%3&sig=%4").arg(base_url(), sha).arg(exp).arg(sign("PUT", sha, exp));
}

QString FakeObjectStore::presign_get(const QString &sha) const {
    std::lock_guard l(mutex_);
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + lifetime_s_;
    return QStringLiteral("%1/blobs/%2?expires=%3&sig=%4").arg(base_url(), sha).arg(exp).arg(sign("GET", sha, exp));
}

int FakeObjectStore::put_count() const {
    int n = 0;
    for (const auto &r : server_.requests()) n += r.method == "PUT";
    return n;
}

int FakeObjectStore::get_count() const {
    int n = 0;
    for (const auto &r : server_.requests()) n += r.method == "GET";
    return n;
}

// The signature and expiry are checked first, so a refused request uses up none of the armed
// faults. A 503 comes next, ahead of the faults specific to PUT or GET.
HttpResponse FakeObjectStore::handle(const HttpRequest &req) {
    const QString sha = req.path.mid(QStringLiteral("/blobs/").size());
    const qint64 exp = req.query.queryItemValue("expires").toLongLong();
    std::unique_lock l(mutex_);
    // A URL is still good during the second it expires in, as the expiry must be below the current
    // time to be refused.
    if (req.query.queryItemValue("sig") != sign(req.method, sha, exp) || exp < QDateTime::currentSecsSinceEpoch())
        return HttpResponse::text(403, "<Error>AccessDenied</Error>", "application/xml");
    if (fail_503_ > 0) {
        --fail_503_;
        return HttpResponse::text(503, "SlowDown");
    }
    if (req.method == "PUT") {
        // Stalling is tested before dropping, so a stalled PUT leaves the drop count alone. The
        // hash stays in the set, and retries stall too.
        if (stall_.count(sha)) {
            HttpResponse r;
            r.stall = true;
            return r;
        }
        if (drop_puts_ > 0) {
            --drop_puts_;
            HttpResponse r;
            r.drop = true;
            return r;
        }
        if (QString::fromLatin1(req.header(checksum_header_)) != checksum_value(req.body))
            return HttpResponse::text(400, "<Error>BadDigest</Error>", "application/xml");
        // Released before the disk write, which uses nothing the mutex guards, so other requests
        // need not wait for it.
        l.unlock();
        if (!write_file_bytes(blob_path(sha), req.body)) return HttpResponse::text(500, "disk");
        return HttpResponse::text(200, "");
    }
    if (req.method == "GET") {
        QByteArray body = read_file_bytes(blob_path(sha));
        // An empty read may be a genuine empty blob, so the file's existence decides the 404.
        if (!has_blob(sha)) return HttpResponse::text(404, "NoSuchKey");
        HttpResponse r = HttpResponse::text(200, body, "application/octet-stream");
        // Corruption wins when both faults are armed, and the cut waits for a later GET. An empty
        // blob has no byte to change and does not use up a corruption.
        if (corrupt_gets_ > 0 && !r.body.isEmpty()) {
            --corrupt_gets_;
            // XOR with a non-zero value always changes the byte while the length stays right, so a
            // client has to compare hashes to notice.
            r.body[0] = char(r.body[0] ^ 0x5a);
        } else if (cut_gets_ > 0) {
            --cut_gets_;
            // The full size must be taken before the body is shortened: a 1000-byte blob cut after
            // 300 declares 1000 and sends 300.
            r.content_length = r.body.size();
            r.body = r.body.left(cut_after_);
        }
        return r;
    }
    return HttpResponse::text(405, "");
}

// ---- mirror routes of the account service ----

FakeMirrorService::FakeMirrorService(FakeAccountService &account, FakeObjectStore &store)
    : account_(account), store_(store) {
    install();
}

void FakeMirrorService::queue_response(const QString &route, HttpResponse r) {
    std::lock_guard l(mutex_);
    queue_[route].push_back(std::move(r));
}

// Locks on its own, so route handlers must not hold the mutex when it runs. A route with nothing
// queued gives nullopt and falls through to its normal logic.
std::optional<HttpResponse> FakeMirrorService::scripted(const QString &route) {
    std::lock_guard l(mutex_);
    auto &q = queue_[route];
    if (q.empty()) return std::nullopt;
    HttpResponse r = q.front();
    q.pop_front();
    return r;
}

QString FakeMirrorService::latest_id() const {
    std::lock_guard l(mutex_);
    return versions_.empty() ? QString() : QString::fromStdString(versions_.back()["id"].get<std::string>());
}

// A failed inflate gives a null value; content that inflates but is not JSON gives a discarded
// one, as exceptions are off.
json FakeMirrorService::manifest(const QString &id) const {
    auto raw = gzip_decompress(read_file_bytes(store_.folder() + "/manifests/" + id + ".gz"), 1 << 28);
    return raw ? json::parse(raw->toStdString(), nullptr, false) : json();
}

int FakeMirrorService::call_count() const {
    int n = 0;
    for (const auto &r : account_.server().requests()) n += r.path.startsWith("/sync/mirror/");
    return n;
}

std::vector<HttpRequest> FakeMirrorService::requests_to(const QString &route) const {
    return account_.server().requests_to("/sync/mirror/" + route);
}

// The route handlers capture this object, so they are removed while its members still exist.
FakeMirrorService::~FakeMirrorService() { account_.server().remove_routes_under(QStringLiteral("/sync/mirror/")); }

void FakeMirrorService::install() {
    auto &srv = account_.server();
    // Every route checks the token first, then takes a scripted answer.
    auto guarded = [this](const QString &route, std::function<HttpResponse(const HttpRequest &)> fn) {
        // Copies the route name and function, since the returned handler outlives this call. A
        // request refused with 401 leaves the scripted answer queued for the next authorised one.
        return [this, route, fn](const HttpRequest &r) {
            if (!account_.authorized(r)) return HttpResponse::json(401, R"({"error":"unauthorized"})");
            if (auto s = scripted(route)) return *s;
            return fn(r);
        };
    };
    srv.route("GET", "/sync/mirror/usage", guarded("usage", [this](const HttpRequest &) {
        std::lock_guard l(mutex_);
        // Summed afresh on each call: 100 extra with held blobs of 30 and 20 reports 150.
        qint64 used = extra_used_;
        for (const auto &[h, s] : held_) used += s;
        return json_ok({{"used_bytes", used}, {"quota_bytes", quota_}});
    }));
    srv.route("GET", "/sync/mirror/list", guarded("list", [this](const HttpRequest &) {
        std::lock_guard l(mutex_);
        json list = json::array();
        // Commits append, so walking backwards lists the newest version first.
        for (auto it = versions_.rbegin(); it != versions_.rend(); ++it) list.push_back(*it);
        return json_ok({{"mirrors", list}});
    }));
    srv.route("POST", "/sync/mirror/check", guarded("check", [this](const HttpRequest &r) {
        std::lock_guard l(mutex_);
        json missing = json::array();
        // Here a line is the hash alone. A blob that was uploaded but not confirmed still counts
        // as missing, because held_ is consulted and not the store's files.
        for (const QString &h : body_lines(r.body))
            if (!held_.count(h)) missing.push_back(h.toStdString());
        return json_ok({{"missing", missing}});
    }));
    srv.route("POST", "/sync/mirror/blobs/presign", guarded("presign", [this](const HttpRequest &r) {
        json uploads = json::array();
        QString header;
        QSet<QString> omit;
        {
            // Settings are copied out so that presign_put(), which takes the store's mutex, runs
            // without this one held.
            std::lock_guard l(mutex_);
            header = checksum_header_;
            omit = omit_presign_;
        }
        for (const QString &line : body_lines(r.body)) {
            const QString h = line.section(' ', 0, 0);
            if (omit.contains(h)) continue;
            // The service knows the digest from the hash it was given.
            const QByteArray digest = QByteArray::fromHex(h.toLatin1());
            uploads.push_back({{"h", h.toStdString()},
                               {"url", store_.presign_put(h).toStdString()},
                               {"checksum", digest.toBase64().toStdString()}});
        }
        json doc{{"uploads", uploads}};
        if (!header.isEmpty()) doc["checksum_header"] = header.toStdString();
        return json_ok(doc);
    }));
    srv.route("POST", "/sync/mirror/blobs/confirm", guarded("confirm", [this](const HttpRequest &r) {
        std::lock_guard l(mutex_);
        for (const QString &line : body_lines(r.body)) {
            const QString h = line.section(' ', 0, 0);
            // A line "<hash> 120" records 120 as the size, taken from the request and not from the
            // file. Confirming again overwrites the entry, so nothing is counted twice. A hash
            // without a stored file is passed over, and the answer is still 200.
            if (store_.has_blob(h)) held_[h] = line.section(' ', 1, 1).toLongLong();
        }
        return json_ok(json::object());
    }));
    srv.route("POST", "/sync/mirror/blobs/presign-get", guarded("presign-get", [this](const HttpRequest &r) {
        QSet<QString> omit;
        {
            std::lock_guard l(mutex_);
            omit = omit_presign_get_;
        }
        json urls = json::object();
        for (const QString &h : body_lines(r.body))
            if (!omit.contains(h)) urls[h.toStdString()] = store_.presign_get(h).toStdString();
        return json_ok({{"urls", urls}});
    }));
    srv.route("POST", "/sync/mirror/commit", guarded("commit", [this](const HttpRequest &r) {
        auto raw = gzip_decompress(r.body, 1 << 28);
        if (!raw) return HttpResponse::json(400, R"({"error":"bad gzip"})");
        const json doc = json::parse(raw->toStdString(), nullptr, false);
        if (!doc.is_object() || !doc.contains("entries")) return HttpResponse::json(400, R"({"error":"bad manifest"})");
        std::lock_guard l(mutex_);
        qint64 total = 0;
        // All entries are checked before anything is written, so a refused commit leaves neither a
        // manifest file nor a version.
        for (const auto &e : doc["entries"]) {
            if (!held_.count(QString::fromStdString(e["h"].get<std::string>())))
                return HttpResponse::json(409, R"({"error":"unconfirmed blob"})");
            // Added per entry, so two entries sharing one 50-byte blob make total_bytes 100, while
            // used_bytes counts that blob once.
            total += e["s"].get<qint64>();
        }
        // Versions are not removed, so count plus one stays unique: "m1", "m2" and so on.
        const int version = int(versions_.size()) + 1;
        const QString id = QStringLiteral("m%1").arg(version);
        // The compressed body is stored as received, so the manifest route returns the very bytes
        // that were committed.
        write_file_bytes(store_.folder() + "/manifests/" + id + ".gz", r.body);
        versions_.push_back({{"id", id.toStdString()},
                             {"version", version},
                             {"created_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()},
                             {"device", QString::fromUtf8(r.header("x-device")).toStdString()},
                             {"total_bytes", total},
                             {"file_count", doc["entries"].size()}});
        qint64 used = extra_used_;
        for (const auto &[h, s] : held_) used += s;
        return json_ok({{"version", version}, {"used_bytes", used}, {"quota_bytes", quota_}});
    }));
    // "{id}/manifest" and "blobs/{sha}".
    srv.route_prefix("GET", "/sync/mirror/", [this](const HttpRequest &r) {
        // The script key depends on the path here, so this handler repeats the token check and
        // script lookup itself instead of using guarded().
        if (!account_.authorized(r)) return HttpResponse::json(401, R"({"error":"unauthorized"})");
        const QString rest = r.path.mid(QStringLiteral("/sync/mirror/").size());
        if (rest.startsWith("blobs/")) {
            if (auto s = scripted("blob")) return *s;
            const QString sha = rest.mid(6);
            if (!store_.has_blob(sha)) return HttpResponse::json(404, R"({"error":"not found"})");
            // Reads the store's file directly, so signatures, expiry and the store's armed faults
            // play no part on this route.
            return HttpResponse::text(200, read_file_bytes(store_.blob_path(sha)), "application/octet-stream");
        }
        if (rest.endsWith("/manifest")) {
            if (auto s = scripted("manifest")) return *s;
            // The first segment names the version: "m2/manifest" reads "manifests/m2.gz".
            const QByteArray gz = read_file_bytes(store_.folder() + "/manifests/" + rest.section('/', 0, 0) + ".gz");
            // A gzip stream has at least a header, so empty bytes can stand for a manifest that
            // does not exist.
            if (gz.isEmpty()) return HttpResponse::json(404, R"({"error":"not found"})");
            return HttpResponse::text(200, gz, "application/gzip");
        }
        return HttpResponse::json(404, R"({"error":"not found"})");
    });
}

} // namespace qv::test
