#pragma once
// Shared set-up of the package tests: a temp project root with staging
// folders written directly (manifest and files, no render), a fixed clock,
// and a codec that reads the duration of WAV files on disk.
#include "core/audio/audio_codec.h"
#include "core/export/st4b_compiler.h"
#include "core/util/clock.h"
#include "core/util/json.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <map>
#include <memory>

namespace qv::test {

// Durations of WAV files on disk; nothing else is readable.
class WavProbeCodec : public IAudioCodec {
public:
    AudioResult<AudioSegment> decode(const QString &path) override { return read_wav_file(path); }
    Status encode(const AudioSegment &, const QString &, const EncodeOptions &) override {
        return fail(QStringLiteral("no encoder in this test"));
    }
    AudioResult<double> probe_duration(const QString &path) override {
        auto audio = read_wav_file(path);
        if (!audio) return audio.failure();
        return audio->duration_seconds();
    }
};

// One entry of an archive, read with QuaZip (empty when missing).
inline QByteArray zip_entry(const QString &archive, const QString &name) {
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(name)) return {};
    QuaZipFile f(&zip);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Writes an archive with exactly these entry names and contents (names are
// not checked: hostile archives are made this way). `attrs` sets the
// external attributes of named entries.
inline bool write_raw_zip(const QString &archive, const std::vector<std::pair<QString, QByteArray>> &entries,
                          const std::map<QString, quint32> &attrs = {}) {
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdCreate)) return false;
    for (const auto &[name, bytes] : entries) {
        QuaZipNewInfo info(name);
        if (auto it = attrs.find(name); it != attrs.end()) info.externalAttr = it->second;
        QuaZipFile f(&zip);
        if (!f.open(QIODevice::WriteOnly, info)) return false;
        f.write(bytes);
        f.close();
        if (f.getZipError() != ZIP_OK) return false;
    }
    zip.close();
    return zip.getZipError() == ZIP_OK;
}

// Ids are random; the data file's ids become "ID-1", "ID-2" … in order of
// first appearance, so references between objects still show.
inline QByteArray with_stable_ids(const QByteArray &json) {
    static const QRegularExpression uuid(
        QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    QString text = QString::fromUtf8(json);
    std::map<QString, int> seen;
    QString out;
    qsizetype pos = 0;
    for (auto it = uuid.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out += text.mid(pos, m.capturedStart() - pos);
        auto [entry, added] = seen.emplace(m.captured(), static_cast<int>(seen.size()) + 1);
        out += QStringLiteral("ID-%1").arg(entry->second);
        pos = m.capturedEnd();
    }
    out += text.mid(pos);
    return out.toUtf8();
}

class PackageTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        set_clock(std::make_shared<FakeClock>());  // 2023-11-14T22:13:20Z
        set_audio_codec(std::make_shared<WavProbeCodec>());
    }
    void TearDown() override {
        set_audio_codec(nullptr);
        set_clock(nullptr);
        TempEnvTest::TearDown();
    }

    ProjectManager project() const { return ProjectManager(path("root")); }
    St4bCompiler compiler() const { return St4bCompiler(project()); }
    QString staging(const QString &folder) const { return project().staging_db_path + "/" + folder; }
    QString exports(const QString &name = {}) const {
        return name.isEmpty() ? project().exports_path : project().exports_path + "/" + name;
    }

    // A staging folder with these files and, unless `manifest` is null, its manifest.
    QString song_folder(const QString &folder, const ojson &manifest,
                        const std::map<QString, QByteArray> &files = {}) const {
        const QString dir = staging(folder);
        QDir().mkpath(dir);
        for (const auto &[rel, bytes] : files) {
            const QString p = dir + "/" + rel;
            QDir().mkpath(QFileInfo(p).absolutePath());
            QFile f(p);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << p.toStdString();
            f.write(bytes);
        }
        if (!manifest.is_null()) {
            QFile f(dir + "/song_manifest.json");
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(dump_json_bytes(manifest));
        }
        return dir;
    }

    // Build folders left in "Exports" (none once a compile has ended).
    QStringList build_folders() const {
        return QDir(exports()).entryList({PACKAGE_BUILD_PREFIX + "*"},
                                         QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

// A manifest track entry.
inline ojson track(const char *file, const char *role, ojson extra = ojson::object()) {
    ojson e = ojson::object();
    e["file"] = file;
    e["role"] = role;
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e;
}

inline ojson manifest(const QString &title, std::vector<ojson> tracks, ojson extra = ojson::object()) {
    ojson m = ojson::object();
    m["title"] = to_json(title);
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    m["tracks"] = ojson(std::move(tracks));
    return m;
}

} // namespace qv::test
