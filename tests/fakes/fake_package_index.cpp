/*
 * Serves package releases over HTTP from memory and puts a runnable test engine in place, either
 * as releases to download or directly on disk. Releases are zipped when they are added, and one
 * handler then answers both the JSON listing of a package and the download of its artefact from
 * that stored list, under one mutex because requests and test calls may come from different
 * threads. The listing tells the true checksum and size unless a test has set others, while the
 * bytes served stay the same. The two engine helpers at the end fill an index or the per-user
 * engine folder.
 */
#include "fakes/fake_package_index.h"
#include "support/build_paths.h"

#include "core/components/components.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

namespace qv::test {

FakePackageIndex::FakePackageIndex() {
    // The "/" prefix sends every GET to answer(), which does its own routing, so releases added
    // after the server has started are found too.
    server_.route_prefix("GET", "/", [this](const HttpRequest &req) { return answer(req); });
}

QByteArray FakePackageIndex::make_zip(const std::vector<ArtefactFile> &files) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QuaZip zip(&buffer);
    zip.open(QuaZip::mdCreate);
    for (const ArtefactFile &f : files) {
        QuaZipNewInfo info(f.path);
        QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        // The execute bits travel in the entry's stored permissions, so an installer has to
        // restore them for an unpacked program to run.
        if (f.executable) perms |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        info.setPermissions(perms);
        QuaZipFile out(&zip);
        out.open(QIODevice::WriteOnly, info);
        out.write(f.content);
        // QuaZip writes one entry at a time, so this one must be closed before the next is opened.
        out.close();
    }
    // Closing writes the ZIP's central directory, so the buffer holds a readable archive only
    // after this line.
    zip.close();
    return buffer.data();
}

void FakePackageIndex::add_release(const QString &index, const QString &name, const QString &version,
                                   const std::vector<ArtefactFile> &files, const QString &platform) {
    std::lock_guard l(mutex_);
    // The empty checksum and the size of -1 mean "list the true value". The values follow the
    // field order of Release.
    releases_.push_back({index, name, version, platform.isEmpty() ? current_platform_tag() : platform,
                         make_zip(files), {}, -1});
}

void FakePackageIndex::set_listed_sha256(const QString &name, const QString &version, const QByteArray &hex) {
    std::lock_guard l(mutex_);
    // This changes releases already added, so add_release must come first. With no match nothing
    // happens, and a match counts in whichever index it lies.
    for (Release &r : releases_)
        if (r.name == name && r.version == version) r.listed_sha256 = hex;
}

void FakePackageIndex::set_listed_size(const QString &name, const QString &version, qint64 size) {
    std::lock_guard l(mutex_);
    for (Release &r : releases_)
        if (r.name == name && r.version == version) r.listed_size = size;
}

void FakePackageIndex::stall_downloads_of(const QString &name) {
    std::lock_guard l(mutex_);
    stalled_.push_back(name);
}

std::vector<QString> FakePackageIndex::downloads() const {
    std::vector<QString> out;
    for (const HttpRequest &r : server_.requests())
        if (r.path.startsWith("/files/")) out.push_back(r.path);
    return out;
}

// Paths are told apart by their number of parts: "/simple/foo.json" has two and is a listing,
// "/files/simple/foo-1.0.zip" has three and is a download.
HttpResponse FakePackageIndex::answer(const HttpRequest &req) {
    std::lock_guard l(mutex_);
    const QStringList parts = req.path.split('/', Qt::SkipEmptyParts);
    if (parts.size() == 2 && parts[1].endsWith(".json")) {
        const QString name = parts[1].chopped(5);
        nlohmann::json releases = nlohmann::json::array();
        for (const Release &r : releases_) {
            if (r.index != parts[0] || r.name != name) continue;
            const QByteArray sha = r.listed_sha256.isEmpty()
                                       ? QCryptographicHash::hash(r.zip, QCryptographicHash::Sha256).toHex()
                                       : r.listed_sha256;
            // The relative address is resolved against the listing's own: from "/simple/foo.json",
            // "../files/simple/foo-1.0.zip" leads to "/files/simple/foo-1.0.zip", the form the
            // download branch expects. A listed size of 0 counts as set, since only negative
            // values fall back to the real one.
            releases.push_back({{"version", r.version.toStdString()},
                                {"platform", r.platform.toStdString()},
                                {"url", QString("../files/%1/%2-%3.zip").arg(r.index, r.name, r.version).toStdString()},
                                {"sha256", sha.toStdString()},
                                {"size", r.listed_size >= 0 ? r.listed_size : r.zip.size()}});
        }
        // A package without releases in this index is answered as unknown, not with an empty list.
        if (releases.empty()) return HttpResponse::json(404, R"({"detail": "Not Found"})");
        return HttpResponse::json(200, QByteArray::fromStdString(
                                           nlohmann::json{{"name", name.toStdString()}, {"releases", releases}}.dump()));
    }
    if (parts.size() == 3 && parts[0] == "files") {
        for (const Release &r : releases_) {
            if (r.index != parts[1] || parts[2] != QString("%1-%2.zip").arg(r.name, r.version)) continue;
            if (std::find(stalled_.begin(), stalled_.end(), r.name) != stalled_.end()) {
                HttpResponse stall;
                stall.stall = true;
                return stall;
            }
            return HttpResponse::text(200, r.zip, "application/zip");
        }
    }
    return HttpResponse::json(404, R"({"detail": "Not Found"})");
}

QString test_engine_program() {
    return qv::test::binary_path("/separation_engine/quivolt_test_separation_engine");
}

namespace {

QByteArray record(const QString &name, const QString &version) {
    return QByteArray::fromStdString(
        nlohmann::json{{"name", name.toStdString()}, {"version", version.toStdString()}}.dump(2));
}

QByteArray engine_bytes() {
    QFile f(test_engine_program());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

bool install_test_engine(const QString &runtime_version) {
    const QDir root(ml_engine::engine_dir());
    for (const QString &p : ml_engine::packages()) {
        // Only the tensor runtime's version can be chosen, so a test can vary it while the other
        // packages stay at 1.0.
        const QString version = p == ml_engine::TENSOR_RUNTIME ? runtime_version : QStringLiteral("1.0");
        if (!root.mkpath(p)) return false;
        QFile rec(root.filePath(p + "/" + PACKAGE_RECORD_FILE));
        if (!rec.open(QIODevice::WriteOnly) || rec.write(record(p, version)) < 0) return false;
    }
    const QString program = root.filePath(QString(ml_engine::DEMUCS) + "/" + ml_engine::engine_program_relative_path());
    // QFile::copy creates no folders, and the program may lie deeper than the package folder made
    // above.
    QDir().mkpath(QFileInfo(program).absolutePath());
    // QFile::copy refuses to overwrite, so a program left by an earlier install must go first.
    QFile::remove(program);
    return QFile::copy(test_engine_program(), program) &&
           QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
}

void publish_test_engine(FakePackageIndex &index, const QString &general, const QString &runtime_index,
                         const QString &runtime_version) {
    // The packages are split over two indexes, the tensor ones in runtime_index. The runtime's
    // file holds its version as text, which shows after an install which release was unpacked.
    index.add_release(general, ml_engine::DEMUCS, "4.0.1",
                      {{ml_engine::engine_program_relative_path(), engine_bytes(), true},
                       {"models/htdemucs_6s.txt", "band-split stand-in", false}});
    index.add_release(general, ml_engine::SNDFILE_IO, "1.2.0", {{"lib/readme.txt", "sndfile io", false}});
    index.add_release(runtime_index, ml_engine::TENSOR_RUNTIME, runtime_version,
                      {{"lib/runtime.txt", runtime_version.toUtf8(), false}});
    index.add_release(runtime_index, ml_engine::TENSOR_AUDIO, "2.3.1", {{"lib/audio.txt", "audio", false}});
}

} // namespace qv::test
