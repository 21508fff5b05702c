/*
 * Builds diagnostic zip files from prepared logs, crash reports, breadcrumbs and settings, then
 * opens them again to check names, order, size limits and redaction. The fixture prepares the
 * environment, logging, the audio device list and the breadcrumbs, all of which build_bundle may
 * draw on as shared state. Sources must therefore be written before the bundle is built. Failures
 * come back as a result with an error text, and the tests also look for a leftover ".part" file.
 */
#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"
#include "core/app/logging.h"
#include "core/app/support_bundle.h"
#include "core/util/atomic_file.h"
#include "support/temp_env.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <map>

using namespace qv;

namespace {

// The method is the zip compression number, compared with Z_DEFLATED below.
struct Entry {
    QByteArray bytes;
    quint16 method = 0;
};

// Entry names in archive order, and their contents.
std::pair<QStringList, std::map<QString, Entry>> read_zip(const QString &path) {
    QuaZip zip(path);
    std::pair<QStringList, std::map<QString, Entry>> out;
    // An archive that cannot be opened gives an empty list and map. The list is needed beside the
    // map because the map sorts by name and loses the archive order.
    if (!zip.open(QuaZip::mdUnzip)) return out;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        zip.getCurrentFileInfo(&info);
        // Reads whichever entry the archive currently points at, so it has to be closed before the
        // loop moves on.
        QuaZipFile f(&zip);
        f.open(QIODevice::ReadOnly);
        out.first << info.name;
        out.second[info.name] = {f.readAll(), info.method};
        f.close();
    }
    return out;
}

class SupportBundleTest : public qv::test::TempEnvTest {
protected:
    // The base class goes first because it provides env. The log level is set before logging
    // starts, so that setup can already see it.
    void SetUp() override {
        TempEnvTest::SetUp();
        env.set("QUIVOLT_LOG_LEVEL", "CRITICAL");
        setup_console_logging();
        // An empty list stands in for the real audio devices, which keeps the result independent
        // of the machine.
        set_audio_device_lister([] { return QStringList{}; });
        clear_breadcrumbs();
    }
    void TearDown() override {
        set_audio_device_lister(nullptr);
        clear_breadcrumbs();
        shutdown_logging();
        TempEnvTest::TearDown();
    }
    QString app(const QString &rel) const { return path(".local/share/Quivolt/" + rel); }
};

TEST_F(SupportBundleTest, EntriesInOrderDeflatedAndCapped) {
    // A 5 MiB log of numbered lines, an older log copy, the native dump and 12 reports.
    QByteArray big;
    // Numbered lines make each part of the log different, so a tail cut at the wrong offset cannot
    // match by chance.
    for (int i = 0; big.size() < 5 * 1024 * 1024; ++i) big += "line " + QByteArray::number(i) + " of the log\n";
    write_file(".local/share/Quivolt/logs/quivolt.log", big);
    write_file(".local/share/Quivolt/logs/quivolt.log.1", "older\n");
    write_file(".local/share/Quivolt/logs/native_crash.log", "");
    for (int i = 0; i < 12; ++i)
        write_file(QString(".local/share/Quivolt/crashes/crash-20260101-0000%1-abcdef.json")
                       .arg(i, 2, 10, QChar('0')),
                   "{\"n\": " + QByteArray::number(i) + "}");
    breadcrumb("settings.save", "settings saved");
    QSettings().setValue("openrouter_key", "sk-x");
    // b_plain is stored before a_plain so that the sorted order checked below cannot come from
    // insertion order.
    QSettings().setValue("b_plain", "b");
    QSettings().setValue("a_plain", "a");

    // build_bundle does not create the destination folder. The same call succeeds once the folder
    // exists.
    const BundleResult r = build_bundle(path("out/bundle.zip"), "It crashed when exporting.");
    ASSERT_FALSE(r.ok()) << "the destination folder does not exist";
    EXPECT_FALSE(r.error().isEmpty());
    QDir().mkpath(path("out"));
    const BundleResult ok = build_bundle(path("out/bundle.zip"), "It crashed when exporting.");
    ASSERT_TRUE(ok.ok()) << ok.error().toStdString();
    EXPECT_EQ(ok.value(), path("out/bundle.zip"));
    EXPECT_FALSE(QFile::exists(path("out/bundle.zip.part")));

    const auto [names, entries] = read_zip(ok.value());
    QStringList expected{"logs/native_crash.log", "logs/quivolt.log", "logs/quivolt.log.1"};
    // Of the reports 0 to 11 the ten newest are kept, oldest first, so the list starts at 2. The
    // two-digit padding makes name order equal to number order.
    for (int i = 2; i < 12; ++i) expected << QString("crashes/crash-20260101-0000%1-abcdef.json").arg(i, 2, 10, QChar('0'));
    expected << "system_info.json" << "breadcrumbs.json" << "settings_redacted.json" << "note.txt";
    EXPECT_EQ(names, expected);
    for (const auto &[name, e] : entries) EXPECT_EQ(e.method, Z_DEFLATED) << name.toStdString();

    const QByteArray log = entries.at("logs/quivolt.log").bytes;
    // The log is plain ASCII, so no character is split at the cut and the tail has exactly the
    // capped length.
    EXPECT_EQ(log.size(), BUNDLE_LOG_CAP);
    EXPECT_EQ(log, big.right(BUNDLE_LOG_CAP));
    EXPECT_EQ(entries.at("note.txt").bytes, "It crashed when exporting.");
    const ojson settings = ojson::parse(entries.at("settings_redacted.json").bytes.toStdString());
    EXPECT_EQ(settings["openrouter_key"], "<redacted>");
    EXPECT_EQ(settings.begin().key(), "a_plain") << "keys sorted";
    const ojson crumbs = ojson::parse(entries.at("breadcrumbs.json").bytes.toStdString());
    EXPECT_EQ(crumbs.back()["cat"], "settings.save");
    EXPECT_TRUE(entries.at("system_info.json").bytes.startsWith("{\n \"app_version\": \"2.0.0\""));
}

TEST_F(SupportBundleTest, OptionalEntriesAndDefaultName) {
    // An empty path selects a generated name, an empty note leaves out note.txt, and false leaves
    // out the settings.
    const BundleResult r = build_bundle({}, {}, false);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_TRUE(QRegularExpression(R"(/Quivolt/quivolt-diagnostics-\d{8}-\d{6}\.zip$)").match(r.value()).hasMatch())
        << r.value().toStdString();
    const QStringList names = read_zip(r.value()).first;
    EXPECT_FALSE(names.contains("note.txt"));
    EXPECT_FALSE(names.contains("settings_redacted.json"));
    EXPECT_TRUE(names.contains("system_info.json"));
    EXPECT_TRUE(names.contains("breadcrumbs.json"));
}

TEST_F(SupportBundleTest, SecretsAndHomeFolderAreRedactedEverywhere) {
    write_file(".local/share/Quivolt/logs/quivolt.log",
               ("2026-01-01 10:00:00,000 [INFO] [MainThread] net: GET https://x.test/a?api_key=abc123def\n"
                "loading " + home() + "/Music/song.wav\n").toUtf8());
    write_crash_report("std::runtime_error", "auth failed: Bearer eyJabc.def123.ghi", "trace");
    ojson data = ojson::object();
    data["msg"] = "token=zz9900aa";
    breadcrumb("toast.error", "Upload failed", data);

    const BundleResult r = build_bundle(path("b.zip"), {}, true);
    ASSERT_TRUE(r.ok());
    const auto entries = read_zip(r.value()).second;
    QByteArray all;
    // The search runs over the unpacked bytes, since deflated data would hide a leaked string.
    for (const auto &[name, e] : entries) all += e.bytes;
    for (const char *leak : {"abc123def", "eyJabc.def123", "zz9900aa"})
        EXPECT_FALSE(all.contains(leak)) << leak;
    EXPECT_FALSE(all.contains(home().toUtf8()));
    // The rest of the line must survive, which also shows that the log was really included and not
    // just dropped.
    EXPECT_TRUE(entries.at("logs/quivolt.log").bytes.contains("loading ~/Music/song.wav"));
}

TEST_F(SupportBundleTest, FailedRenameIsReportedAndLeavesNothing) {
    // Only the rename is replaced, so the archive is written normally and the last step fails.
    FileOps ops = default_file_ops();
    ops.rename = [](const QString &, const QString &, QString *e) {
        *e = "device busy";
        return false;
    };
    ScopedFileOps scoped(ops);
    const BundleResult r = build_bundle(path("b.zip"));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error().contains("device busy"));
    EXPECT_FALSE(QFile::exists(path("b.zip")));
    EXPECT_FALSE(QFile::exists(path("b.zip.part")));
}

TEST(LogTail, StartsAtACharacterBoundary) {
    QTemporaryDir dir;
    QFile f(dir.filePath("x.log"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QString(20, QChar(0x00e9)).toUtf8());  // 40 bytes of two-byte characters
    f.close();
    const auto tail = read_log_tail(f.fileName(), 5);  // cut inside a character
    ASSERT_TRUE(tail.has_value());
    // The last 5 of 40 bytes start at offset 35, the second byte of a character. That byte is
    // skipped, which leaves 4 bytes or two whole characters.
    EXPECT_EQ(*tail, QString(2, QChar(0x00e9)).toUtf8());
    EXPECT_FALSE(read_log_tail(dir.filePath("missing.log")).has_value());
}

} // namespace
