/*
 * Answers requests from a table of responses keyed by path. The helpers build a response and store
 * it through respond(), and a single catch-all handler looks it up. Table and hit counts sit in
 * one shared block under one mutex.
 */
#include "fakes/fake_file_server.h"

namespace qv::test {

FakeFileServer::FakeFileServer() {
    // Captures the shared block instead of this object, so the handler keeps the table alive for
    // as long as it exists itself.
    server_.route_prefix("*", QStringLiteral("/"), [files = files_](const HttpRequest &req) {
        QByteArray target = req.target;
        if (const int q = target.indexOf('?'); q >= 0) target.truncate(q);
        const QString path = QString::fromLatin1(target);
        std::lock_guard lock(files->mutex);
        // Counted before the lookup, so a 404 is a hit too; "/a%20b.wav?x=1" counts under
        // "/a%20b.wav".
        ++files->hits[path];
        const auto it = files->responses.find(path);
        return it == files->responses.end() ? HttpResponse::text(404, "no such file") : it->second;
    });
    started_ = server_.start();
}

QString FakeFileServer::url(const QString &target) const { return server_.base_url() + target; }

void FakeFileServer::respond(const QString &path, HttpResponse response) {
    std::lock_guard lock(files_->mutex);
    // Replaces any earlier response for the path. Requests copy it without using it up, so it
    // serves repeatedly.
    files_->responses[path] = std::move(response);
}

void FakeFileServer::file(const QString &path, const QByteArray &body, const HeaderList &headers) {
    HttpResponse r;
    r.body = body;
    r.headers = headers;
    respond(path, std::move(r));
}

void FakeFileServer::streamed(const QString &path, std::vector<QByteArray> chunks, const HeaderList &headers) {
    HttpResponse r;
    r.chunks = std::move(chunks);
    r.headers = headers;
    respond(path, std::move(r));
}

void FakeFileServer::cut_off(const QString &path, qint64 length, const QByteArray &body) {
    HttpResponse r;
    r.body = body;
    r.content_length = length;
    respond(path, std::move(r));
}

void FakeFileServer::redirect(const QString &path, const QString &location, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.append({"Location", location.toUtf8()});
    respond(path, std::move(r));
}

int FakeFileServer::hits(const QString &path) const {
    std::lock_guard lock(files_->mutex);
    const auto it = files_->hits.find(path);
    return it == files_->hits.end() ? 0 : it->second;
}

} // namespace qv::test
