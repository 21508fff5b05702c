/*
 * Points a test's environment at a throwaway folder and puts the variables back afterwards. Each
 * override first records the variable's earlier state, and the ScopedEnv destructor replays those
 * records. SetUp needs the folder before it can set the variables and settings paths. TearDown
 * empties the settings while the folder still exists; the variables come back later, when the
 * fixture object is destroyed.
 */
#include "support/temp_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace qv::test {

ScopedEnv::~ScopedEnv() {
    for (auto &[name, value] : saved_) {
        if (value) qputenv(name.c_str(), *value);
        else qunsetenv(name.c_str());
    }
}

void ScopedEnv::remember(const char *name) {
    // The first record wins, so setting HOME twice still restores the value from before the first
    // call.
    if (saved_.count(name)) return;
    // nullopt marks a variable that was not set, so the destructor removes it instead of leaving
    // it set but empty.
    if (qEnvironmentVariableIsSet(name)) saved_[name] = qgetenv(name);
    else saved_[name] = std::nullopt;
}

void ScopedEnv::set(const char *name, const QString &value) {
    remember(name);
    qputenv(name, value.toUtf8());
}

void ScopedEnv::unset(const char *name) {
    remember(name);
    qunsetenv(name);
}

void TempEnvTest::SetUp() {
    dir_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir_->isValid());
    const QString h = dir_->path();
    for (const char *sub : {".local/share", ".config", ".cache", "runtime"})
        QDir(h).mkpath(QString::fromLatin1(sub));
    // An XDG runtime folder must be open to its owner only (0700).
    QFile::setPermissions(h + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
    env.set("HOME", h);
    env.set("XDG_DATA_HOME", h + "/.local/share");
    env.set("XDG_CONFIG_HOME", h + "/.config");
    env.set("XDG_CACHE_HOME", h + "/.cache");
    env.set("XDG_RUNTIME_DIR", h + "/runtime");
    env.set("APPDATA", h + "/AppData/Roaming");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, h + "/.config");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, h + "/.config");
    QSettings().clear();
}

void TempEnvTest::TearDown() {
    QSettings().clear();
    // Writes the cleared state out now, before the folder is deleted.
    QSettings().sync();
    dir_.reset();
}

QString TempEnvTest::write_file(const QString &rel, const QByteArray &bytes) const {
    const QString p = path(rel);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << p.toStdString();
    f.write(bytes);
    return p;
}

QByteArray read_all(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

std::map<std::string, std::string> files_with_bytes(const QString &root) {
    std::map<std::string, std::string> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        out[QDir(root).relativeFilePath(p).toStdString()] = read_all(p).toStdString();
    }
    return out;
}

} // namespace qv::test
