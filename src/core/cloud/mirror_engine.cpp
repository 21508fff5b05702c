/*
 * Carries out the exchanges behind a cloud backup: it writes and reads the gzipped manifest, talks
 * to the account service, and moves file contents by hash. An upload first asks the service for
 * presigned addresses, then sends the blobs to storage through the shared storage client on a
 * small pool of threads. A download does the same in the other direction and checks the hash
 * before a file takes its final name. Failures travel as ready-made messages, and one cancel
 * event, shared by the threads of a phase, stops them all. Functions that answer in batches give
 * up at the first failed batch.
 */
#include "core/cloud/mirror_engine.h"

#include "core/acquisition/tracks_database.h"
#include "core/net/account_client.h"
#include "core/util/atomic_file.h"
#include "core/util/gzip.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace qv::cloud {

namespace {

// A lone "/" is kept, since stripping it would turn the root into an empty path: "/music//"
// becomes "/music", and "//" becomes "/".
QString rstrip_slashes(QString s) {
    while (s.size() > 1 && s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

// Only lowercase digits pass, matching what sha256_hex produces, so that hashes can be compared
// and used as map keys without folding case.
bool is_hex64(const QString &h) {
    if (h.size() != 64) return false;
    for (QChar c : h)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

QByteArray join_lines(const QStringList &lines) { return lines.join(QLatin1Char('\n')).toUtf8(); }

ApiOptions text_body(const QByteArray &body, int timeout_s) {
    ApiOptions o;
    o.body = body;
    o.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
    o.timeout_s = timeout_s;
    return o;
}

// An answer of a service route: the reply on 200, else the mapped message.
Result<HttpReply> call_service(const QByteArray &method, const QString &path, const ApiOptions &options,
                               const QString &failure_name, bool is_commit = false) {
    auto res = account_client()->api_request(method, path, options);
    // A failure to reach the service keeps its own message; only an answer that arrived goes
    // through status_message. Anything but 200 counts as a failure here, other 2xx codes included.
    if (!res) return res.failure();
    if (res->status != 200) return fail(status_message(res->status, res->body, failure_name, is_commit));
    return res;
}

Result<ojson> json_answer(const HttpReply &reply, const QString &failure_name) {
    auto doc = parse_json(reply.body);
    if (!doc || !doc->is_object())
        return fail(QStringLiteral("%1 failed (unreadable answer).").arg(failure_name));
    return *doc;
}

// A file read for upload: every block the transport asks for first tests the
// cancel flag, so a cancel stops the upload within one block.
class CancellableFile final : public QFile {
public:
    CancellableFile(const QString &path, ThreadEvent *cancel) : QFile(path), cancel_(cancel) {}

protected:
    qint64 readData(char *data, qint64 max) override {
        if (cancel_ && cancel_->is_set()) {
            setErrorString(MIRROR_CANCELLED);
            // A result of -1 is a read error to the transport, whereas 0 could pass for the end of
            // the file.
            return -1;
        }
        return QFile::readData(data, std::min<qint64>(max, HASH_CHUNK));
    }

private:
    // Borrowed: the event must outlive the file, which the transport may still be reading.
    ThreadEvent *cancel_;
};

// Runs `count` tasks on up to UPLOAD_WORKERS threads, in order; the first
// failure sets the cancel flag, so tasks not started are dropped and running
// ones stop at their next cancel test. The phase fails with that first
// failure, or with the cancel when nothing failed.
Status run_pool(size_t count, ThreadEvent *cancel, const std::function<Status(size_t)> &task) {
    // The shared counter hands each index to one thread only. Tasks therefore start in order but
    // may finish in another.
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::optional<QString> first_error;
    auto worker = [&] {
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= count || cancel->is_set()) return;
            // Holds a placeholder only so that the variable outlives the try block; the task or
            // one of the handlers replaces it.
            Status st(Failure{MIRROR_CANCELLED});
            // An exception that left a thread's function would end the whole program, so it is
            // turned into an ordinary failure of the task.
            try {
                st = task(i);
            } catch (const std::exception &e) {
                st = fail(QString::fromUtf8(e.what()));
            } catch (...) {
                st = fail(QStringLiteral("Unexpected transfer failure."));
            }
            if (!st) {
                std::lock_guard l(mutex);
                // Tasks stopped by the flag come back with the cancel message. Leaving that
                // message out keeps the real cause as the one reported.
                if (!first_error && !is_cancelled_error(st.error())) first_error = st.error();
                // When the caller gave an event, this is that event, so it stays set after a
                // failed phase and a later phase given the same event stops at once.
                cancel->set();
                return;
            }
        }
    };
    // Never more threads than tasks: with a count of 0 no thread starts, and the result depends on
    // the cancel flag alone.
    const int n = int(std::min<size_t>(count, UPLOAD_WORKERS));
    std::vector<QThread *> threads;
    for (int t = 0; t < n; ++t) {
        threads.push_back(QThread::create(worker));
        threads.back()->start();
    }
    // The threads use the counter, the mutex and the error of this call by reference, so every one
    // must have ended before the function returns.
    for (QThread *t : threads) {
        t->wait();
        delete t;
    }
    // Tested before the flag because a failure sets the flag too; the other way round, each
    // failure would be reported as a cancel.
    if (first_error) return fail(*first_error);
    if (cancel->is_set()) return fail(MIRROR_CANCELLED);
    return {};
}

// Takes the presigned address out of an error text before it reaches a message, since its query
// grants access. The whole address goes first, then its encoded and decoded spellings, the bare
// query, and the address without it.
QString scrub(QString text, const QString &url) {
    const QUrl u(url);
    for (const QString &secret : {url, u.toString(QUrl::FullyEncoded), u.toString(), u.query(QUrl::FullyEncoded),
                                  u.query(), u.toString(QUrl::RemoveQuery)}) {
        // An address without a query gives an empty string here, and replacing an empty string
        // would put the placeholder between all the characters of the text.
        if (secret.size() > 1) text.replace(secret, QStringLiteral("<address>"));
    }
    return text;
}

} // namespace

bool is_cancelled_error(const QString &error) { return error == MIRROR_CANCELLED; }

void cancel_all(ThreadEvent *cancel) {
    if (cancel) cancel->set();
}

void report(const MirrorProgress &progress, const QString &stage, qint64 done, qint64 total) {
    if (!progress) return;
    // Progress is for display only: an exception from the callback is dropped so that it cannot
    // fail a transfer that is going well.
    try {
        progress(stage, done, total);
    } catch (...) {
    }
}

// Divides by 1024 until the value is below 1024 or the unit is TB, with one decimal from MB
// upwards. 1572864 becomes 1536, then 1.5, and reads "1.5 MB"; 2048 TB stays "2048.0 TB". A
// missing number reads "0 B".
QString human_bytes(std::optional<qint64> n) {
    double v = double(n.value_or(0));
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (u < 4 && std::fabs(v) >= 1024.0) {
        v /= 1024.0;
        ++u;
    }
    return QStringLiteral("%1 %2").arg(QString::asprintf(u < 2 ? "%.0f" : "%.1f", v), QLatin1String(units[u]));
}

// Brings a path to one spelling by text alone, without looking at the disk, so links are not
// resolved. On Windows "C:\Music\..\Songs\" becomes "c:/songs". The result is meant for comparing,
// not for opening files, as the case may be lost.
QString comparison_form(const QString &path) {
    if (path.isEmpty()) return QStringLiteral(".");
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    p = QDir::cleanPath(p);
    if (p.isEmpty()) return QStringLiteral(".");
    p = rstrip_slashes(p);
#ifdef Q_OS_WIN
    p = p.toLower();
#endif
    return p;
}

bool is_under(const QString &path, const QString &root) {
    // An empty root contains nothing. The test has to come first, because comparison_form would
    // turn the empty root into ".".
    if (root.isEmpty()) return false;
    const QString p = comparison_form(path);
    const QString r = comparison_form(root);
    if (p == r) return true;
    // The slash after the root makes the match end at a folder boundary: "/a/bc" is not under
    // "/a/b", while "/a/b/c" is. The root "/" already ends in one and gets no second.
    return p.startsWith(r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/'));
}

QString tracks_db_path() { return TracksDatabase::get_database_path(); }

QString sha256_hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// ---- manifest ----

QString platform_name() {
#if defined(Q_OS_WIN)
    return QStringLiteral("win32");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("darwin");
#else
    return QStringLiteral("linux");
#endif
}

ojson manifest_to_json(const Manifest &m) {
    ojson entries = ojson::array();
    // Sorts pointers, so the entries are neither copied nor reordered in the caller's manifest.
    std::vector<const ManifestEntry *> sorted;
    for (const auto &e : m.entries) sorted.push_back(&e);
    // Code-point order: UTF-32 compare, not UTF-16.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ManifestEntry *a, const ManifestEntry *b) { return a->p.toUcs4() < b->p.toUcs4(); });
    for (const auto *e : sorted)
        entries.push_back({{"p", e->p.toStdString()}, {"h", e->h.toStdString()}, {"s", e->s}});
    return ojson{{"format", MANIFEST_FORMAT},
                 {"created", m.created},
                 {"device", m.device.toStdString()},
                 {"platform", m.platform.toStdString()},
                 {"roots", {{"project", m.project_root.toStdString()}, {"downloads", m.downloads_root.toStdString()}}},
                 {"entries", std::move(entries)}};
}

QByteArray manifest_gzip(const Manifest &m) { return gzip_compress(dump_json_bytes(manifest_to_json(m), -1)); }

// Reads the manifest strictly: one malformed entry refuses the whole of it, so that no backup is
// taken for complete with files left out. All refusals share one message. The limit on the
// inflated size keeps a small archive from unpacking into unlimited memory.
Result<Manifest> parse_manifest_gzip(const QByteArray &gz, qint64 max_inflated) {
    const QString bad = QStringLiteral("The backup manifest could not be read.");
    auto raw = gzip_decompress(gz, max_inflated);
    if (!raw) return fail(bad);
    auto doc = parse_json(*raw);
    if (!doc || !doc->is_object()) return fail(bad);
    Manifest m;
    // Missing or null roots are accepted and leave has_roots unset, which tells them apart from a
    // roots object whose two paths are absent.
    if (auto it = doc->find("roots"); it != doc->end() && !it->is_null()) {
        if (!it->is_object()) return fail(bad);
        for (const char *k : {"project", "downloads"}) {
            auto v = it->find(k);
            if (v == it->end() || v->is_null()) continue;
            if (!v->is_string()) return fail(bad);
            (std::string(k) == "project" ? m.project_root : m.downloads_root) = QString::fromStdString(v->get<std::string>());
        }
        m.has_roots = true;
    }
    m.device = json_str(*doc, "device");
    m.platform = json_str(*doc, "platform");
    m.created = json_int(*doc, "created");
    auto ents = doc->find("entries");
    if (ents == doc->end() || !ents->is_array()) return fail(bad);
    m.entries.reserve(ents->size());
    for (const ojson &e : *ents) {
        if (!e.is_object()) return fail(bad);
        // The size must be a JSON integer, so 12.0 is refused. An unsigned number too large for
        // int64 turns negative in the conversion and is refused by the same test as a negative
        // one.
        auto p = e.find("p"), h = e.find("h"), s = e.find("s");
        if (p == e.end() || !p->is_string() || h == e.end() || !h->is_string() || s == e.end() ||
            !s->is_number_integer() || s->get<int64_t>() < 0)
            return fail(bad);
        ManifestEntry me{QString::fromStdString(p->get<std::string>()), QString::fromStdString(h->get<std::string>()),
                         s->get<int64_t>()};
        if (me.p.isEmpty() || !is_hex64(me.h)) return fail(bad);
        m.entries.push_back(std::move(me));
    }
    return m;
}

// ---- service ----

QString status_message(int status, const QByteArray &body, const QString &failure_name, bool is_commit) {
    // The body is only a source of details. When it is not a JSON object, each status still gets a
    // message, without the support code or the figures.
    const auto doc = parse_json(body);
    const bool obj = doc && doc->is_object();
    if (status == 507) {
        QString msg = QStringLiteral("Quivolt's cloud storage is temporarily full - this is on our side, not yours, "
                                     "and your previous backups are safe. Please contact support (Help → Report a Problem)");
        const QString code = obj ? to_qstring(doc->value("support_code", ojson())) : QString();
        if (!code.isEmpty()) msg += QStringLiteral(" and quote code %1").arg(code);
        return msg + QStringLiteral(" so we can put it right.");
    }
    if (status == 413) {
        if (!obj) return QStringLiteral("Cloud storage quota exceeded.");
        // A figure that is absent or not a number counts as 0, and the clause about the incoming
        // size is left out at 0.
        auto amount = [&](const char *k) { return json_as_int(doc->value(k, ojson())).value_or(0); };
        QString msg = QStringLiteral("Cloud storage quota exceeded - using %1 of %2")
                          .arg(human_bytes(amount("used_bytes")), human_bytes(amount("quota_bytes")));
        if (amount("incoming_bytes") != 0)
            msg += QStringLiteral(", and this backup needs another %1").arg(human_bytes(amount("incoming_bytes")));
        return msg + QStringLiteral(". Free up room by turning off “Include the Exports folder”, removing songs you "
                                    "don't need backed up, or contact support to raise your limit.");
    }
    // Only a commit gives 409 this meaning; for other calls it falls through to the general
    // message with the status number.
    if (status == 409 && is_commit)
        return QStringLiteral("Backup could not be finalised (files changed mid-backup). Please retry.");
    return QStringLiteral("%1 failed (%2).").arg(failure_name).arg(status);
}

Result<Usage> get_usage() {
    const QString name = QStringLiteral("Usage check");
    auto r = call_service("GET", QStringLiteral("/sync/mirror/usage"), {}, name);
    if (!r) return r.failure();
    auto doc = json_answer(*r, name);
    if (!doc) return doc.failure();
    Usage u;
    u.used_bytes = json_as_int(doc->value("used_bytes", ojson()));
    u.quota_bytes = json_as_int(doc->value("quota_bytes", ojson()));
    return u;
}

Result<std::vector<VersionRecord>> list_mirrors() {
    const QString name = QStringLiteral("Listing backups");
    auto r = call_service("GET", QStringLiteral("/sync/mirror/list"), {}, name);
    if (!r) return r.failure();
    auto doc = json_answer(*r, name);
    if (!doc) return doc.failure();
    std::vector<VersionRecord> out;
    // An answer without a list reads as no backups, and an element that is not an object is
    // skipped, so one odd record does not hide the rest.
    auto it = doc->find("mirrors");
    if (it == doc->end() || !it->is_array()) return out;
    for (const ojson &v : *it) {
        if (!v.is_object()) continue;
        VersionRecord rec;
        rec.id = to_qstring(v.value("id", ojson()));
        rec.version = json_as_int(v.value("version", ojson())).value_or(0);
        rec.created_at = json_str(v, "created_at");
        rec.device = json_str(v, "device");
        rec.total_bytes = json_as_int(v.value("total_bytes", ojson())).value_or(0);
        rec.file_count = json_as_int(v.value("file_count", ojson())).value_or(0);
        out.push_back(rec);
    }
    return out;
}

Result<Manifest> fetch_manifest(const QString &mirror_id) {
    ApiOptions o;
    o.timeout_s = 120;
    // Bounds the compressed answer; parse_manifest_gzip bounds the inflated size separately.
    o.max_body_bytes = MAX_MANIFEST_GZIP_BYTES;
    // Percent-encoding keeps the id within one path segment, even if it holds "/" or "?".
    auto r = call_service("GET", QStringLiteral("/sync/mirror/%1/manifest").arg(QString::fromLatin1(QUrl::toPercentEncoding(mirror_id))),
                          o, QStringLiteral("Fetching the backup manifest"));
    if (!r) return r.failure();
    return parse_manifest_gzip(r->body);
}

// Asks in batches which hashes the service lacks and merges the answers. An empty list makes no
// request. A failed batch fails the whole check, since a partial set would make missing blobs look
// present.
Result<QSet<QString>> check_missing(const QStringList &hashes) {
    QSet<QString> missing;
    for (qsizetype i = 0; i < hashes.size(); i += CHECK_BATCH) {
        const QString name = QStringLiteral("Backup pre-check");
        auto r = call_service("POST", QStringLiteral("/sync/mirror/check"), text_body(join_lines(hashes.mid(i, CHECK_BATCH)), 120), name);
        if (!r) return r.failure();
        auto doc = json_answer(*r, name);
        if (!doc) return doc.failure();
        for (const QString &h : json_str_list(*doc, "missing")) missing.insert(h);
    }
    return missing;
}

// Sends one "hash size" line per blob, the same form presign uses. Batches before a failed one
// have already been confirmed by then.
Status confirm_blobs(const std::vector<std::pair<QString, qint64>> &blobs) {
    for (size_t i = 0; i < blobs.size(); i += PRESIGN_BATCH) {
        QStringList lines;
        for (size_t j = i; j < std::min(blobs.size(), i + PRESIGN_BATCH); ++j)
            lines << QStringLiteral("%1 %2").arg(blobs[j].first).arg(blobs[j].second);
        auto r = call_service("POST", QStringLiteral("/sync/mirror/blobs/confirm"), text_body(join_lines(lines), 120),
                              QStringLiteral("Finalising uploads"));
        if (!r) return r.failure();
    }
    return {};
}

Result<ojson> commit_manifest(const Manifest &manifest, const QString &device) {
    ApiOptions o;
    o.body = manifest_gzip(manifest);
    o.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    o.headers.append(qMakePair(QByteArray("x-device"), QByteArray(device.toUtf8())));
    o.timeout_s = 300;
    const QString name = QStringLiteral("Finalising the backup");
    // The last argument marks this as the commit, so that a 409 becomes the advice to retry.
    auto r = call_service("POST", QStringLiteral("/sync/mirror/commit"), o, name, true);
    if (!r) return r.failure();
    return json_answer(*r, name);
}

// Returns the whole blob in memory as received, so it suits small ones; download_blob is the one
// that streams to disk and compares the hash.
Result<QByteArray> fetch_service_blob(const QString &sha, const QString &failure_name, int timeout_s) {
    ApiOptions o;
    o.timeout_s = timeout_s;
    o.redirects_elsewhere = BLOB_REDIRECTS;
    auto r = call_service("GET", QStringLiteral("/sync/mirror/blobs/%1").arg(sha), o, failure_name);
    if (!r) return r.failure();
    return r->body;
}

namespace {

struct Presigned {
    QString url;
    QString checksum;
};

// Returns the upload targets by hash, with the name of the header that carries the checksum. A
// hash the service gives no target for is simply absent from the map, and both upload functions
// take that as nothing to send.
Result<std::pair<std::map<QString, Presigned>, QString>> presign(const std::vector<UploadItem> &items) {
    std::map<QString, Presigned> uploads;
    QString header = DEFAULT_CHECKSUM_HEADER;
    const QString name = QStringLiteral("Preparing upload");
    for (size_t i = 0; i < items.size(); i += PRESIGN_BATCH) {
        QStringList lines;
        for (size_t j = i; j < std::min(items.size(), i + PRESIGN_BATCH); ++j)
            lines << QStringLiteral("%1 %2").arg(items[j].hash).arg(items[j].size);
        auto r = call_service("POST", QStringLiteral("/sync/mirror/blobs/presign"), text_body(join_lines(lines), 120), name);
        if (!r) return r.failure();
        auto doc = json_answer(*r, name);
        if (!doc) return doc.failure();
        // One name serves all batches: the last one that names a header wins, and the default
        // stands when none does.
        if (const QString h = json_str(*doc, "checksum_header"); !h.isEmpty()) header = h;
        auto ups = doc->find("uploads");
        if (ups == doc->end() || !ups->is_array()) continue;
        for (const ojson &u : *ups) {
            if (!u.is_object()) continue;
            uploads[json_str(u, "h")] = Presigned{json_str(u, "url"), json_str(u, "checksum")};
        }
    }
    return std::make_pair(std::move(uploads), header);
}

Result<std::map<QString, QString>> presign_get(QStringList hashes) {
    // Files of equal content share a hash, so each hash is asked for once. The list is a copy, and
    // sorting it leaves the caller's order alone.
    hashes.sort();
    hashes.removeDuplicates();
    std::map<QString, QString> urls;
    const QString name = QStringLiteral("Preparing download");
    for (qsizetype i = 0; i < hashes.size(); i += PRESIGN_BATCH) {
        auto r = call_service("POST", QStringLiteral("/sync/mirror/blobs/presign-get"),
                              text_body(join_lines(hashes.mid(i, PRESIGN_BATCH)), 120), name);
        if (!r) return r.failure();
        auto doc = json_answer(*r, name);
        if (!doc) return doc.failure();
        auto it = doc->find("urls");
        if (it == doc->end() || !it->is_object()) continue;
        for (auto u = it->begin(); u != it->end(); ++u)
            if (u->is_string()) urls[QString::fromStdString(u.key())] = QString::fromStdString(u->get<std::string>());
    }
    return urls;
}

Status check_address(const QString &url) {
    // A presigned address carries its credential in the query: never over
    // plain http to another machine.
    if (!credentials_allowed(url)) return fail(QStringLiteral("Cloud storage gave an address that is not secure."));
    return {};
}

// One PUT of a blob; the retries of the storage client included.
Status put_blob(const UploadItem &item, const Presigned &target, const QString &header, ThreadEvent *cancel) {
    if (auto ok = check_address(target.url); !ok) return ok;
    HttpCall call;
    call.method = "PUT";
    call.url = target.url;
    call.carries_credentials = true;
    call.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    call.headers.append(qMakePair(QByteArray(header.toLatin1()), QByteArray(target.checksum.toLatin1())));
    call.max_body_bytes = 1024 * 1024;
    if (item.data) {
        call.body = *item.data;
    } else {
        // Opened afresh on each call, so a second PUT reads from the first byte. The pointer is
        // shared because the client works on its own copy of the call.
        auto file = std::make_shared<CancellableFile>(item.path, cancel);
        if (!file->open(QIODevice::ReadOnly)) return fail(QStringLiteral("%1: %2").arg(item.path, file->errorString()));
        call.body_device = file;
    }
    auto res = storage_client()->send(call, cancel);
    if (call.body_device) call.body_device->close();
    if (!res) return res.failure();
    if (res->status != 200 && res->status != 201) return fail(QStringLiteral("Upload failed (%1).").arg(res->status));
    return {};
}

// Failures of the engine's own (a status, a refused address) are final; a
// transport failure earns one more PUT.
bool is_transport_failure(const QString &e) { return e.startsWith(QStringLiteral("Could not reach cloud storage")); }

} // namespace

// ---- storage client ----

StorageClient::StorageClient(std::shared_ptr<IHttpClient> http) : http_(std::move(http)) {
    if (!http_) http_ = std::make_shared<CurlHttpClient>();
}

// Makes one request and repeats it after a transport error or a 500, 502, 503 or 504; any other
// status goes back to the caller at once. The call is taken by value, so the timeout and cancel
// hook set here do not reach the caller's copy.
HttpResult StorageClient::send(HttpCall call, ThreadEvent *cancel) {
    call.timeout_ms = STORAGE_TIMEOUT_S * 1000;
    if (cancel) call.cancelled = [cancel] { return cancel->is_set(); };
    const QString url = call.url;
    QString last;
    for (int attempt = 0;; ++attempt) {
        if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);
        auto res = http_->send(call);
        const bool retry_status = res && (res->status == 500 || res->status == 502 || res->status == 503 || res->status == 504);
        if (res && !retry_status) return res;
        if (!res) {
            // Tested before the error text, because a cancel can surface as any kind of transport
            // error and must not be retried.
            if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);
            if (res.error() == QLatin1String("cancelled")) return fail(MIRROR_CANCELLED);
            // The receiving callback refused the data, for example after a failed disk write.
            // Another attempt would not help, and the caller knows the reason.
            if (res.error() == QLatin1String("the receiver stopped the transfer")) return res;
            last = is_http_timeout(res.error()) ? QStringLiteral("the transfer timed out") : scrub(res.error(), url);
        }
        // Attempts count from 0, so there are STORAGE_RETRIES + 1 requests at most. The opening
        // words of the message below are what is_transport_failure looks for: changing them in one
        // place only would end the second PUT in upload_all.
        if (attempt >= STORAGE_RETRIES) {
            if (res) return res;  // the last status stands
            return fail(QStringLiteral("Could not reach cloud storage: %1 (retries exhausted).").arg(last));
        }
        // The pause doubles each time: one, two, then four times the base for attempts 0, 1 and 2.
        const auto wait = backoff_base_ * (1 << attempt);
        if (cancel) {
            // Waiting on the event instead of sleeping lets a cancel end the pause early.
            if (cancel->wait(wait)) return fail(MIRROR_CANCELLED);
        } else if (wait.count() > 0) {
            QThread::msleep(ulong(wait.count()));
        }
    }
}

namespace {
std::mutex &storage_mutex() {
    static std::mutex m;
    return m;
}
// Returns a reference to the shared slot, so storage_mutex must be held while it is used.
std::shared_ptr<StorageClient> &storage_slot() {
    static std::shared_ptr<StorageClient> s;
    return s;
}
} // namespace

std::shared_ptr<StorageClient> storage_client() {
    std::lock_guard l(storage_mutex());
    if (!storage_slot()) storage_slot() = std::make_shared<StorageClient>();
    // The caller gets its own share of the client, so a transfer under way keeps the old one alive
    // if set_storage_client replaces it.
    return storage_slot();
}

void set_storage_client(std::shared_ptr<StorageClient> client) {
    std::lock_guard l(storage_mutex());
    // Setting null brings back the default client, which the next storage_client call creates.
    storage_slot() = std::move(client);
}

// ---- transfers ----

Result<qint64> upload_all(const std::vector<UploadItem> &to_upload, const MirrorProgress &progress, ThreadEvent *cancel) {
    qint64 total = 0;
    for (const auto &u : to_upload) total += u.size;
    // At least 1, so that a set of empty files does not give the progress display a total of zero.
    total = std::max<qint64>(total, 1);
    report(progress, QStringLiteral("upload"), 0, total);
    if (to_upload.empty()) return qint64(0);
    // The pool needs a flag to stop its other threads after a failure, even when the caller gave
    // none. It may live here because run_pool waits for its threads.
    ThreadEvent own;
    if (!cancel) cancel = &own;
    (void)storage_client();
    auto signed_ = presign(to_upload);
    if (!signed_) return signed_.failure();
    // Named references, not a structured binding: the lambda below captures them.
    const auto &uploads = signed_->first;
    const QString &header = signed_->second;
    std::mutex counter_mutex;
    qint64 sent = 0;
    Status st = run_pool(to_upload.size(), cancel, [&](size_t i) -> Status {
        if (cancel->is_set()) return fail(MIRROR_CANCELLED);
        const UploadItem &item = to_upload[i];
        // An item without a target is not sent but still counts below, so the bar reaches its end
        // and the result is the size of the set rather than the bytes transferred.
        if (auto it = uploads.find(item.hash); it != uploads.end()) {
            Status put = put_blob(item, it->second, header, cancel);
            // The storage client has already used up its retries by now; this starts one more full
            // round with the same address. A bad status does not come here, as its message has
            // another beginning.
            if (!put && is_transport_failure(put.error()) && !cancel->is_set())
                put = put_blob(item, it->second, header, cancel);
            if (!put) return put;
        }
        std::lock_guard l(counter_mutex);  // in order, as for downloads
        sent += item.size;
        report(progress, QStringLiteral("upload"), sent, total);
        return {};
    });
    if (!st) return st.failure();
    return sent;
}

// The whole path for a single blob: presign, PUT when a target came back, then confirm. upload_all
// leaves the confirming to its caller.
Status upload_blob(const QString &sha, const UploadItem &item, ThreadEvent *cancel) {
    UploadItem it = item;
    it.hash = sha;
    // The service is told the size both when presigning and when confirming, so a size of 0 for a
    // file on disk is looked up first.
    if (!it.data && it.size == 0) it.size = QFileInfo(it.path).size();
    auto signed_ = presign({it});
    if (!signed_) return signed_.failure();
    if (auto u = signed_->first.find(sha); u != signed_->first.end())
        if (auto put = put_blob(it, u->second, signed_->second, cancel); !put) return put;
    return confirm_blobs({{sha, it.size}});
}

QString free_bak_path(const QString &path) {
    // exists() follows links and reports a dangling one as absent, so the link itself is tested as
    // well.
    const auto taken = [](const QString &p) { return QFileInfo::exists(p) || QFileInfo(p).isSymLink(); };
    // The program's JSON documents have a ".bak" of their own, which their
    // next save replaces or clears: a copy kept there would not outlive it.
    const bool own_bak = path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
    QString bak = path + QStringLiteral(".bak");
    // For "a.json" the first round always moves on to "a.json.bak.1", then to ".bak.2" and so on
    // while names are taken. For "a.wav" the plain "a.wav.bak" is used when free, and ".bak.1" is
    // tried next.
    for (int n = 1; own_bak ? n == 1 || taken(bak) : taken(bak); ++n) bak = path + QStringLiteral(".bak.%1").arg(n);
    return bak;
}

Status download_blob(const QString &sha, const QString &dest, const std::function<void(qint64)> &progress_bytes,
                     ThreadEvent *cancel, const QString &url) {
    // Placed beside the destination, so the final step is a rename within one folder rather than a
    // copy.
    const QString part = dest + QStringLiteral(".part");
    // Removes the partial file on every early return. It is declared before the file object and so
    // destroyed after it, when the file is closed, which Windows needs for the removal. After the
    // final rename there is nothing left to remove.
    struct PartGuard {
        QString path;
        ~PartGuard() {
            if (QFileInfo::exists(path)) QFile::remove(path);
        }
    } guard{part};
    if (!QDir().mkpath(QFileInfo(dest).absolutePath()))
        return fail(QStringLiteral("Could not create the folder of %1.").arg(dest));
    QFile out(part);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("%1: %2").arg(part, out.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The sink can only answer true or false, so the reason for a failed write is kept here for
    // use after the transfer.
    QString write_error;
    auto sink = [&](const QByteArray &chunk) {
        if (cancel && cancel->is_set()) return false;
        for (qsizetype off = 0; off < chunk.size(); off += HASH_CHUNK) {
            const QByteArray piece = chunk.mid(off, HASH_CHUNK);
            if (out.write(piece) != piece.size()) {
                write_error = QStringLiteral("%1: %2").arg(part, out.errorString());
                return false;
            }
            hash.addData(piece);
            if (progress_bytes) progress_bytes(piece.size());
        }
        return true;
    };
    if (!url.isEmpty()) {
        if (auto ok = check_address(url); !ok) return ok;
        HttpCall call;
        call.url = url;
        call.carries_credentials = true;
        call.on_data = sink;
        call.unbounded_stream = true;  // written to disk as it comes
        // A retried GET starts the file over.
        call.on_headers = [&](int, const HttpHeaderList &, qint64) {
            // The hash and the file must start over together; otherwise the digest would cover the
            // bytes of both attempts and the check would fail.
            hash.reset();
            return out.seek(0) && out.resize(0);
        };
        call.max_body_bytes = 1024 * 1024;
        auto res = storage_client()->send(call, cancel);
        // A failed write and a cancel both make the sink stop the transfer, which comes back as a
        // general transport error. Testing them first gives the real reason.
        if (!write_error.isEmpty()) return fail(write_error);
        if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);
        if (!res) return res.failure();
        if (res->status != 200) return fail(QStringLiteral("Download failed (%1).").arg(res->status));
    } else {
        // Without an address the blob comes through the account service, with the same sink and
        // the same checks afterwards.
        ApiOptions o;
        o.timeout_s = STORAGE_TIMEOUT_S;
        o.on_data = sink;
        o.unbounded_stream = true;
        o.redirects_elsewhere = BLOB_REDIRECTS;
        auto res = account_client()->api_request("GET", QStringLiteral("/sync/mirror/blobs/%1").arg(sha), o);
        if (!write_error.isEmpty()) return fail(write_error);
        if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);
        if (!res) return res.failure();
        if (res->status != 200) return fail(status_message(res->status, res->body, QStringLiteral("Download")));
    }
    // Writes are buffered, so a full disk may only show here, before the content is accepted.
    if (!out.flush()) return fail(QStringLiteral("%1: %2").arg(part, out.errorString()));
    out.close();
    if (QString::fromLatin1(hash.result().toHex()) != sha.toLower())
        return fail(QStringLiteral("Downloaded file failed verification."));
    // Reached only once the hash has matched. The old file is moved aside first and the new one
    // then takes its name, so the destination never holds a partial download.
    const QFileInfo existing(dest);
    if (existing.exists() || existing.isSymLink()) {
        // The old content is kept beside it; when it cannot be moved aside,
        // the file is left as it was rather than lost.
        const QString bak = free_bak_path(dest);
        QString why;
        if (!file_ops().rename(dest, bak, &why))
            return fail(QStringLiteral("Could not keep the existing %1 as %2 (%3); it was left unchanged.").arg(dest, bak, why));
    }
    if (QString why; !file_ops().rename(part, dest, &why)) return fail(QStringLiteral("Could not write %1: %2").arg(dest, why));
    return {};
}

Status download_all(const std::vector<std::pair<ManifestEntry, QString>> &items, const MirrorProgress &progress,
                    ThreadEvent *cancel) {
    qint64 total = 0;
    for (const auto &[e, d] : items) total += e.s;
    total = std::max<qint64>(total, 1);
    report(progress, QStringLiteral("download"), 0, total);
    if (items.empty()) return {};
    ThreadEvent own;
    if (!cancel) cancel = &own;
    (void)storage_client();
    // May hold duplicates, which presign_get removes; each item then finds its address by hash, so
    // two files of equal content use the same one.
    QStringList hashes;
    for (const auto &[e, d] : items) hashes << e.h;
    auto urls = presign_get(hashes);
    if (!urls) return urls.failure();
    std::mutex counter_mutex;
    qint64 done = 0;
    return run_pool(items.size(), cancel, [&](size_t i) -> Status {
        if (cancel->is_set()) return fail(MIRROR_CANCELLED);
        const auto &[entry, dest] = items[i];
        auto it = urls->find(entry.h);
        // Unlike an upload, where no target means nothing to send, a download without an address
        // cannot be completed and fails the phase.
        if (it == urls->end()) return fail(QStringLiteral("A backed-up file is missing from cloud storage."));
        return download_blob(entry.h, dest, [&](qint64 n) {
            // Reported under the lock: two downloads reporting out of order
            // would step the bar back.
            std::lock_guard l(counter_mutex);
            done += n;
            // A download that starts over counts its first bytes again, so the sum can pass the
            // total; the cap keeps the bar within its range.
            report(progress, QStringLiteral("download"), std::min(done, total), total);
        }, cancel, it->second);
    });
}

} // namespace qv::cloud
