#pragma once
// Shared start of the fuzz targets that link the core: an application object,
// a home of their own in a temp folder (nothing reaches the user's files) and
// a stand-in for the network that answers every call with the input.
#include "core/net/http_client.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qv::fuzz {

inline QByteArray bytes_of(const uint8_t *data, size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

// The temp home, made once per process.
inline const QString &home() {
    static QTemporaryDir *dir = [] {
        auto *d = new QTemporaryDir();
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            qputenv(name, d->path().toUtf8());
        static int argc = 1;
        static char arg0[] = "fuzz";
        static char *argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("QuivoltFuzz"));
        return d;
    }();
    static const QString path = dir->path();
    return path;
}

inline QString home_path(const QString &rel) {
    QDir().mkpath(QFileInfo(home() + QLatin1Char('/') + rel).absolutePath());
    return home() + QLatin1Char('/') + rel;
}

inline void write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) std::abort();
}

// An invariant that must hold for every input.
inline void require(bool ok) {
    if (!ok) std::abort();
}

// Answers every call with `body`; a streamed call gets it in pieces.
class ScriptedHttp : public IHttpClient {
public:
    HttpResult send(const HttpCall &call) override {
        if (call.on_data && status / 100 == 2) {
            for (qsizetype at = 0; at < body.size(); at += 7)
                if (!call.on_data(body.mid(at, 7))) return fail(QStringLiteral("stream stopped"));
            return HttpReply{status, {}, {}};
        }
        if (body.size() > call.max_body_bytes) return fail(QStringLiteral("body over the cap"));
        return HttpReply{status, {}, body};
    }
    int status = 200;
    QByteArray body;
};

inline ScriptedHttp &scripted_http() {
    static std::shared_ptr<ScriptedHttp> http = [] {
        auto h = std::make_shared<ScriptedHttp>();
        set_http_client(h);
        return h;
    }();
    return *http;
}

} // namespace qv::fuzz
