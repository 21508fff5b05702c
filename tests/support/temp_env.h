#pragma once
// Fixture that gives each test a fresh home: HOME, the XDG folders, the
// runtime folder and the Qt settings store all point into one temp folder,
// and everything is restored afterwards.
#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <optional>

namespace qv::test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    void set(const char *name, const QString &value);
    void unset(const char *name);

private:
    std::map<std::string, std::optional<QByteArray>> saved_;
    void remember(const char *name);
};

class TempEnvTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The temp folder that acts as the user's home.
    QString home() const { return dir_->path(); }
    // A path inside the temp home (parents not created).
    QString path(const QString &rel) const { return home() + "/" + rel; }
    // Writes bytes to a file inside the temp home, creating parents.
    QString write_file(const QString &rel, const QByteArray &bytes) const;

    ScopedEnv env;

private:
    std::unique_ptr<QTemporaryDir> dir_;
};

// Reads a whole file (empty when missing).
QByteArray read_all(const QString &path);

// Every file under a folder, hidden ones too, by its path relative to the
// folder (UTF-8), with its bytes: compared before and after to show what a
// step wrote, replaced or removed, and printed readably when they differ.
std::map<std::string, std::string> files_with_bytes(const QString &root);

} // namespace qv::test
