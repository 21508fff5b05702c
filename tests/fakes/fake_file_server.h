#pragma once
// A web server of files on 127.0.0.1 for direct stem links: each path (as
// sent, percent-encoded, without the query) answers with its scripted
// response; any other path is 404. Bodies may be streamed in chunks, declare
// a length they never send, or redirect.
#include "support/loopback_http_server.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace qv::test {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

class FakeFileServer {
public:
    FakeFileServer();

    bool ok() const { return started_; }
    // "http://127.0.0.1:<port>" followed by `target`.
    QString url(const QString &target) const;

    // A plain file: the body with its length, and extra headers.
    void file(const QString &path, const QByteArray &body, const HeaderList &headers = {});
    // A body sent with chunked encoding (no declared length).
    void streamed(const QString &path, std::vector<QByteArray> chunks, const HeaderList &headers = {});
    // Declares `length` bytes and sends only `body`, then closes.
    void cut_off(const QString &path, qint64 length, const QByteArray &body);
    void redirect(const QString &path, const QString &location, int status = 302);
    void respond(const QString &path, HttpResponse response);

    // Requests received for `path` (as sent).
    int hits(const QString &path) const;

private:
    struct Files {
        mutable std::mutex mutex;
        std::map<QString, HttpResponse> responses;
        std::map<QString, int> hits;
    };
    std::shared_ptr<Files> files_ = std::make_shared<Files>();
    LoopbackHttpServer server_;
    bool started_ = false;
};

} // namespace qv::test
