// The About window's texts built from the component table and from the
// FFmpeg folder's files in a temp folder.
#include "core/app/about_licenses.h"

#include "support/temp_env.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Adds nothing to the temp-folder fixture; it only gives these tests a suite name, with path() and
// write_file() working inside the temp folder.
class AboutLicensesTest : public test::TempEnvTest {};

// Expected ruler of sixty equals signs, spelled out here so that a change of its length in the
// text shows up as a failure.
const QString RULE(60, QLatin1Char('='));

// The component list: two lead lines, then per component a bullet line, its
// note indented four blanks and an empty line; only components this build
// uses are named.
TEST_F(AboutLicensesTest, AcknowledgementsListEveryComponentInOrder) {
    // Nothing creates this folder, so the result must hold the component list alone.
    const QStringList lines = get_third_party_notices(path("no-ffmpeg")).split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "Quivolt includes and builds on the following third-party software.");
    EXPECT_EQ(lines[1], "Each remains under its own license; those licenses are acknowledged here.");
    EXPECT_EQ(lines[2], "");
    int at = 3;
    for (const ThirdPartyComponent &c : third_party_components()) {
        // Stops the test before the three lookups below could index past the end of the list.
        ASSERT_LT(at + 2, lines.size());
        EXPECT_EQ(lines[at], "• " + c.name + " - " + c.license);
        EXPECT_EQ(lines[at + 1], "    " + c.note);
        EXPECT_EQ(lines[at + 2], "");
        at += 3;
    }
    EXPECT_EQ(at, lines.size()) << "nothing follows the last component without FFmpeg texts";

    // The loop above compares the text with the table itself, so wrong table contents would pass
    // there; the names are therefore checked against literals too.
    QStringList names;
    for (const ThirdPartyComponent &c : third_party_components()) names << c.name;
    EXPECT_EQ(names.first(), "FFmpeg");
    EXPECT_EQ(third_party_components().front().license, "GPL/LGPL v2.1+ (see full text below)");
    for (const char *used : {"Qt 6", "PortAudio", "RtMidi", "QtKeychain", "QuaZip", "SQLite", "zlib", "KISS FFT",
                             "libsndfile", "Chromium and ChromeDriver", "Quivolt AI services", "Inter typeface",
                             "Space Grotesk typeface", "JetBrains Mono typeface"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(used))) << used;
    for (const QString &name : names) EXPECT_FALSE(name.contains("Signalsmith")) << "no native stretcher ships";
}

// Which FFmpeg files exist decides the banners: none, one, or both in the
// order build information, licence; empty files count as missing.
TEST_F(AboutLicensesTest, FfmpegTextsFollowOnlyWhenShipped) {
    struct Case {
        const char *name;
        QByteArray readme;  // empty: not written
        QByteArray license;
        QStringList banners;
    };
    // The blank README differs from the empty one: it is written to disk, and must still count as
    // missing because only white space is in it.
    const Case cases[] = {
        {"no files", {}, {}, {}},
        {"only LICENSE", {}, "  GNU LESSER GENERAL PUBLIC LICENSE\n", {"===== FFmpeg license (LICENSE) ====="}},
        {"both", "build 5.1\n", "GPL text",
         {"===== FFmpeg build information (README.txt) =====", "===== FFmpeg license (LICENSE) ====="}},
        {"blank README", " \n\t\n", "GPL text", {"===== FFmpeg license (LICENSE) ====="}},
    };
    for (const Case &c : cases) {
        const QString dir = path(QString("ffmpeg-") + c.name);
        QDir().mkpath(dir);
        // An empty array leaves the file out altogether, which is how the cases tell a missing
        // file from a blank one.
        if (!c.readme.isEmpty()) write_file(QString("ffmpeg-") + c.name + "/README.txt", c.readme);
        if (!c.license.isEmpty()) write_file(QString("ffmpeg-") + c.name + "/LICENSE", c.license);
        const QString text = get_third_party_notices(dir);
        QStringList banners;
        // The blank after five equals signs matters: the ruler has a sixth one there, so it is not
        // collected as a banner.
        for (const QString &line : text.split('\n'))
            if (line.startsWith("===== ")) banners << line;
        EXPECT_EQ(banners, c.banners) << c.name;
        // The ruler belongs to the FFmpeg part, so it must be present exactly when at least one
        // banner is.
        EXPECT_EQ(text.contains(RULE), !c.banners.isEmpty()) << c.name;
    }
    // Reads the folder the "both" case left behind, so this has to stay after the loop. Two empty
    // lines part the README text from the next banner, and nothing follows the licence.
    const QString both = get_third_party_notices(path("ffmpeg-both"));
    EXPECT_TRUE(both.endsWith(RULE + "\nFull FFmpeg license & build details (as shipped)\n" + RULE +
                              "\n\n===== FFmpeg build information (README.txt) =====\n\nbuild 5.1\n\n\n"
                              "===== FFmpeg license (LICENSE) =====\n\nGPL text"))
        << both.right(300).toStdString();
    // The two leading blanks and the final newline of the file written by that case are gone.
    EXPECT_TRUE(get_third_party_notices(path("ffmpeg-only LICENSE"))
                    .endsWith("(LICENSE) =====\n\nGNU LESSER GENERAL PUBLIC LICENSE"));
}

TEST_F(AboutLicensesTest, UndecodableBytesAreReplacedAndTheLicenceFileIsRead) {
    // A lone 0xE9 followed by a blank is not valid UTF-8; it must come out as U+FFFD, whose bytes
    // are EF BF BD, with the text around it kept.
    write_file("ff/LICENSE", QByteArray("caf\xe9 ok"));
    EXPECT_TRUE(get_third_party_notices(path("ff")).endsWith(QString::fromUtf8("caf\xEF\xBF\xBD ok")));

    // The newlines around the text are trimmed. The next check shows that a missing file gives a
    // built-in text instead of an empty one.
    write_file("LICENSE", "\nMy licence\n");
    EXPECT_EQ(get_app_license(path("LICENSE")), "My licence");
    EXPECT_TRUE(get_app_license(path("missing")).startsWith("Quivolt 2.0.0"));
}

} // namespace
} // namespace qv
