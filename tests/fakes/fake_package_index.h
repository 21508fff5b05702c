#pragma once
// A package index on 127.0.0.1 for the component installer: one JSON
// document per package and index ("/<index>/<name>.json") and the ZIP
// artefacts it points to. Artefacts are built from files given in the test.
#include "support/loopback_http_server.h"

#include <QString>
#include <map>
#include <mutex>
#include <vector>

namespace qv::test {

struct ArtefactFile {
    QString path;  // inside the package folder, "/" between folders
    QByteArray content;
    bool executable = false;
};

class FakePackageIndex {
public:
    FakePackageIndex();
    bool start() { return server_.start(0); }
    QString index_url(const QString &index = "simple") const { return server_.base_url() + "/" + index; }
    LoopbackHttpServer &server() { return server_; }

    // A release of `name` in `index` for this machine (or `platform`).
    void add_release(const QString &index, const QString &name, const QString &version,
                     const std::vector<ArtefactFile> &files, const QString &platform = {});
    // The index lists this SHA-256 (or size) for the release instead of the true one.
    void set_listed_sha256(const QString &name, const QString &version, const QByteArray &hex);
    void set_listed_size(const QString &name, const QString &version, qint64 size);
    // Artefact downloads of this package never answer (the connection stays open).
    void stall_downloads_of(const QString &name);

    // Artefact requests seen, by path.
    std::vector<QString> downloads() const;

    static QByteArray make_zip(const std::vector<ArtefactFile> &files);

private:
    struct Release {
        QString index, name, version, platform;
        QByteArray zip;
        QByteArray listed_sha256;
        qint64 listed_size = -1;
    };
    HttpResponse answer(const HttpRequest &req);

    mutable std::mutex mutex_;
    std::vector<Release> releases_;
    std::vector<QString> stalled_;
    LoopbackHttpServer server_;
};

// The test engine program built beside the test suites.
QString test_engine_program();
// The four engine packages in the per-user "ml-engine" folder, written
// directly, with the test engine as the engine program.
bool install_test_engine(const QString &runtime_version = "2.3.1+cpu");
// The engine packages as index releases (the test engine in the Demucs package).
void publish_test_engine(FakePackageIndex &index, const QString &general, const QString &runtime_index,
                         const QString &runtime_version);

} // namespace qv::test
