// The package ZIP writer and the checked reader on their own: entry names
// that could escape, ZIP64 archives, names outside ASCII.
#include "core/export/package_archive.h"
#include "package_fixture.h"
#include "python_zip.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// A name counts as safe when the reason comes back empty. Only a whole ".." component is refused,
// so "Song..Live/a..b.mp3" passes although it holds two dots in a row. Backslashes count as
// separators and a drive letter is refused even without a slash after it, so the answer does not
// depend on the system that runs the check.
TEST(PackageEntryNameTest, NamesThatCouldLeaveTheFolderAreRefused) {
    const struct {
        const char *name;
        bool safe;
    } cases[] = {
        {"Song/Bass.mp3", true},
        {"backup_data.json", true},
        {"Song/sub/", true},
        {"Song..Live/a..b.mp3", true},
        {"./Song/a.mp3", true},
        {"..", false},
        {"../evil", false},
        {"Song/../../evil", false},
        {"Song\\..\\..\\evil", false},
        {"Song/..", false},
        {"/etc/passwd", false},
        {"\\\\server\\share\\x", false},
        {"C:/Windows/x", false},
        {"c:evil", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(unsafe_entry_name_reason(QString::fromLatin1(c.name)).isEmpty(), c.safe) << c.name;
}

// Either limit is enough on its own. 65535 is the largest value of the 16-bit entry count in a
// plain ZIP and doubles there as the ZIP64 marker, so 65534 entries are the last that fit. By size
// the switch comes somewhat before 4 GiB: 3.9 GiB still stays plain.
TEST(PackageZip64Test, NeededFromFourGibibytesOrSoManyEntries) {
    const quint64 gib = quint64(1) << 30;
    const struct {
        quint64 total;
        qsizetype entries;
        bool zip64;
    } cases[] = {
        {2 * gib, 500, false},
        {0, 65534, false},
        {0, 65535, true},
        {4 * gib, 1, true},
        {4 * gib - 4096, 1, true},  // deflate may grow it past the limit
        {quint64(3.9 * double(gib)), 100, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(package_needs_zip64(c.total, c.entries), c.zip64) << c.total << " bytes, " << c.entries;
}

class PackageZipTest : public test::TempEnvTest {};

// Python reads the archive first, so that the writer is not checked by its own reader alone. The
// same contents are then listed through read_package_entries, once per format.
TEST_F(PackageZipTest, Zip64AndNonAsciiArchivesReadBack) {
    QV_REQUIRE_PYTHON3();
    const QString data = write_file("build/backup_data.json", R"({"songs": []})");
    // One byte repeated 100000 times deflates to well under 1000 bytes, which the last check of
    // the loop relies on.
    const QString stem = write_file("build/Caf\u00e9 Zo\u00eb/B\u00e4ss.mp3", QByteArray(100000, 'x'));
    for (const bool zip64 : {false, true}) {
        const QString zip = path(zip64 ? "big.st4b" : "small.st4b");
        // The format is passed in and not derived from the size here, so a ZIP64 archive can be
        // tested without gigabytes of data.
        ASSERT_TRUE(write_package_zip(zip, {"backup_data.json", data},
                                      {{"Caf\u00e9 Zo\u00eb/B\u00e4ss.mp3", stem}}, zip64)
                        .ok());
        QString error;
        const auto listing = test::python_zip_listing(zip, &error);
        ASSERT_TRUE(listing) << error.toStdString();
        EXPECT_TRUE((*listing)["bad"].is_null());
        EXPECT_EQ(test::entry_names(*listing),
                  (QStringList{"backup_data.json", "Caf\u00e9 Zo\u00eb/B\u00e4ss.mp3"}));
        // ZIP method 0 is stored and 8 is deflated: the data file goes in uncompressed and first,
        // the stems compressed after it.
        EXPECT_EQ((*listing)["entries"][0]["method"], 0);
        EXPECT_TRUE((*listing)["entries"][0]["local_sizes"].get<bool>());
        EXPECT_EQ((*listing)["entries"][1]["method"], 8);
        EXPECT_EQ((*listing)["entries"][1]["size"], 100000);

        const auto entries = read_package_entries(zip);
        ASSERT_TRUE(entries.ok()) << entries.error().toStdString();
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_EQ((*entries)[1].name, "Caf\u00e9 Zo\u00eb/B\u00e4ss.mp3");
        EXPECT_EQ((*entries)[1].size, 100000u);
        EXPECT_LT((*entries)[1].compressed_size, 1000u);
    }
}

// The data file exists, so the failure can only come from the stem, and the message has to name
// the file that is gone.
TEST_F(PackageZipTest, AMissingSourceFailsTheWrite) {
    const QString data = write_file("d.json", "{}");
    const Status st = write_package_zip(path("x.zip"), {"d.json", data}, {{"a/b.mp3", path("gone.mp3")}}, false);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().contains("gone.mp3")) << st.error().toStdString();
}

TEST_F(PackageZipTest, ADamagedEntryFailsTheExtraction) {
    const QString zip = path("damaged.zip");
    ASSERT_TRUE(test::write_raw_zip(zip, {{"a.txt", QByteArray(5000, 'a')}}));
    // Flip bytes inside the compressed data of the only entry.
    QFile f(zip);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // ZIP numbers are little-endian. The uchar casts keep a byte above 127 from turning negative
    // and spoiling the sum.
    const auto u16 = [&](int at) { return uchar(bytes[at]) | (uchar(bytes[at + 1]) << 8); };
    // The fixed header takes 30 bytes, with the name length at 26 and the extra length at 28. For
    // "a.txt" without extra data this gives 30 + 5 + 0 + 2 = 37, two bytes into the compressed
    // stream.
    const qsizetype data_at = 30 + u16(26) + u16(28) + 2;  // past the local header, name and extra
    for (qsizetype i = data_at; i < data_at + 4; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    // Reading left the position at the end, so without the seek the bytes would be appended. The
    // length is unchanged, which keeps the offsets in the central directory right.
    f.seek(0);
    f.write(bytes);
    f.close();
    // The target folder exists, so the refusal cannot be blamed on a missing one.
    QDir().mkpath(path("out"));
    EXPECT_FALSE(extract_package(zip, path("out")).ok());
}

TEST_F(PackageZipTest, EntriesThatWouldLandOnOneFileAreRefusedBeforeUnpacking) {
    using Entries = std::vector<std::pair<QString, QByteArray>>;
    // Names clash when they match after case, separators, a leading "./" and Unicode composition
    // are evened out. The "Band" pair needs two of these at once: a plus U+0301 composes to the
    // small form of U+00C1.
    const struct {
        const char *what;
        Entries entries;
        bool refused;
    } cases[] = {
        {"distinct names", {{"a.txt", "first"}, {"b.txt", "second"}}, false},
        {"a folder and its file", {{"Song/", ""}, {"Song/a.mp3", "x"}}, false},
        {"one name twice", {{"a.txt", "first"}, {"a.txt", "second"}}, true},
        {"names equal ignoring case", {{"a.txt", "first"}, {"A.txt", "second"}}, true},
        {"folders equal ignoring case", {{"Song/Bass.mp3", "first"}, {"SONG/bass.MP3", "second"}}, true},
        {"the same place spelt two ways", {{"Song/a.mp3", "first"}, {"./Song\\a.mp3", "second"}}, true},
        {"composed and decomposed accents", {{"caf\u00e9.txt", "first"}, {"cafe\u0301.txt", "second"}}, true},
        {"decomposed and composed folders", {{"Ba\u0301nd/a.mp3", "first"}, {"B\u00c1ND/A.mp3", "second"}}, true},
        {"different accents", {{"caf\u00e9.txt", "first"}, {"caf\u00e8.txt", "second"}}, false},
        {"a file where a folder goes", {{"Song", "file"}, {"song/a.mp3", "x"}}, true},
    };
    // The counter gives each case its own archive and output folder, so files unpacked by one case
    // cannot affect the emptiness check of another.
    int n = 0;
    for (const auto &c : cases) {
        const QString zip = path(QStringLiteral("dup%1.zip").arg(++n));
        ASSERT_TRUE(test::write_raw_zip(zip, c.entries)) << c.what;
        const QString out = path(QStringLiteral("out%1").arg(n));
        QDir().mkpath(out);
        const auto listed = read_package_entries(zip);
        const Status unpacked = extract_package(zip, out);
        EXPECT_EQ(!listed.ok(), c.refused) << c.what;
        EXPECT_EQ(!unpacked.ok(), c.refused) << c.what;
        if (!c.refused) continue;
        EXPECT_TRUE(unpacked.error().contains("damaged or unsafe package")) << c.what << ": "
                                                                            << unpacked.error().toStdString();
        // An empty folder shows that the names are compared before the first entry is written, not
        // when the second one hits an existing file.
        EXPECT_TRUE(QDir(out).isEmpty()) << c.what;
    }
}

} // namespace
} // namespace qv
