/*
 * Checks the theme's colour helpers, its font family lists and the loading of the bundled fonts.
 * The colour and list tests are plain input and output. The font tests share two pieces of
 * process-wide state, Qt's application fonts and the loader's memory of an earlier success, so
 * their fixture clears both around each test. They run the loader on the shipped folder and on
 * temporary folders that are missing, empty or partly broken.
 */
#include "gui/theme/theme.h"

#include "log_capture.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QRawFont>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ThemeColors, AlphaReadsTheColourThroughQt) {
    EXPECT_EQ(Colors::alpha("#FFFFFF", 0.08), "rgba(255, 255, 255, 0.08)");
    // The opacity is written in its shortest form, so 1 stays "1" and not "1.0".
    EXPECT_EQ(Colors::alpha("#FFFFFF", 1), "rgba(255, 255, 255, 1)");
    EXPECT_EQ(Colors::alpha(Colors::ACCENT_PRIMARY, 0.14), "rgba(0, 212, 170, 0.14)");
    // Qt's parser also reads colour names.
    EXPECT_EQ(Colors::alpha("white", 0.5), "rgba(255, 255, 255, 0.5)");
}

TEST(ThemeColors, BrandColoursCarryOverAndRolesFallBack) {
    // These are C strings, so STREQ compares their text; EXPECT_EQ would compare addresses.
    EXPECT_STREQ(Colors::BG_DARK, brand::BG_DARK);
    EXPECT_STREQ(Colors::BORDER_FOCUS, Colors::ACCENT_PRIMARY);
    EXPECT_EQ(role_color("Drums"), "#4ECDC4");
    EXPECT_EQ(role_color("Backing Vocals"), "#E74C3C");
    EXPECT_EQ(role_color("Theremin"), Colors::DEFAULT_ROLE_COLOR);
    // An unknown role must look the same as the "Other" role, not merely get some default.
    EXPECT_EQ(role_color("Theremin"), role_color("Other"));
    EXPECT_EQ(track_color(0), "#00D4AA");
    EXPECT_EQ(track_color(9), "#6366F1");
    // A negative index must still give a colour rather than read before the table.
    EXPECT_EQ(track_color(-1), "#60A5FA");
}

TEST(ThemeFonts, FamilyListsSplitIntoQtFamilies) {
    // The order has to survive the split, since Qt tries families from first to last and the
    // bundled one must come first.
    EXPECT_EQ(Fonts::families(Fonts::FAMILY_PRIMARY),
              QStringList({"Quivolt Inter", "Inter", "Segoe UI Variable", "Segoe UI", "SF Pro Text", "-apple-system",
                           "sans-serif"}));
    EXPECT_EQ(Fonts::families(Fonts::FAMILY_MONO).first(), "Quivolt JetBrains Mono");
}

class BrandFontsTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // Without this, a load that succeeded in an earlier test would answer for this one without
        // touching the folder under test.
        detail::reset_brand_fonts_for_tests();
    }
    void TearDown() override {
        // The fonts registered here go again, so later tests in the process see
        // one registration of the brand fonts, as a program run does.
        QFontDatabase::removeAllApplicationFonts();
        // Goes with the removal above: otherwise the loader would keep reporting success for fonts
        // that Qt no longer holds.
        detail::reset_brand_fonts_for_tests();
        TempEnvTest::TearDown();
    }
};

TEST_F(BrandFontsTest, ShippedFontsRegisterAllThreeFamilies) {
    // Capture starts before the load, so the check below sees every "theme" message the load logs.
    test::LogCapture log("theme");
    ASSERT_TRUE(load_brand_fonts());
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('\n').toStdString();
    const QStringList families = QFontDatabase::families();
    for (const char *family : {brand::FONT_PRIMARY, brand::FONT_DISPLAY, brand::FONT_MONO}) {
        // The bundled families are registered under a prefixed name, which keeps them apart from a
        // system font of the plain name.
        EXPECT_TRUE(families.contains(Fonts::BUNDLED_PREFIX + QString::fromLatin1(family))) << family;
    }
    for (const char *file : BRAND_FONT_FILES) {
        EXPECT_TRUE(QFile::exists(QDir(fonts_dir()).filePath(file))) << file;
    }
    for (const char *licence : {"LICENSE-Inter.txt", "LICENSE-SpaceGrotesk.txt", "LICENSE-JetBrainsMono.txt"}) {
        EXPECT_TRUE(QFile::exists(QDir(fonts_dir()).filePath(licence))) << licence;
    }
}

// Same-named families installed on the system (fonts-inter, fonts-jetbrains-mono)
// must never draw the program's text: each weight the theme asks for comes
// from one bundled file. The file is told by its 'head' table (revision,
// dates and checksum), which no other build of the family shares.
TEST_F(BrandFontsTest, EveryThemeTextStyleResolvesToItsBundledFile) {
    ASSERT_TRUE(load_brand_fonts());
    struct Style {
        const char *family_list;
        QFont::Weight weight;
        bool italic;
        const char *file;
    };
    const Style styles[] = {
        {Fonts::FAMILY_PRIMARY, QFont::Normal, false, "Inter-Regular.ttf"},
        {Fonts::FAMILY_PRIMARY, QFont::Normal, true, "Inter-Italic.ttf"},
        {Fonts::FAMILY_PRIMARY, QFont::Medium, false, "Inter-Medium.ttf"},
        {Fonts::FAMILY_PRIMARY, QFont::DemiBold, false, "Inter-SemiBold.ttf"},
        {Fonts::FAMILY_PRIMARY, QFont::Bold, false, "Inter-Bold.ttf"},
        {Fonts::FAMILY_DISPLAY, QFont::Medium, false, "SpaceGrotesk-Medium.ttf"},
        {Fonts::FAMILY_DISPLAY, QFont::Bold, false, "SpaceGrotesk-Bold.ttf"},
        {Fonts::FAMILY_MONO, QFont::Normal, false, "JetBrainsMono-Regular.ttf"},
        {Fonts::FAMILY_MONO, QFont::Medium, false, "JetBrainsMono-Medium.ttf"},
        {Fonts::FAMILY_MONO, QFont::Bold, false, "JetBrainsMono-Bold.ttf"},
    };
    for (const Style &style : styles) {
        QFont font;
        // The whole fallback list is set, as the theme's text would have it. If the bundled family
        // were not found, Qt would move on to another one and the table comparison below would
        // fail.
        font.setFamilies(Fonts::families(style.family_list));
        font.setWeight(style.weight);
        font.setItalic(style.italic);
        font.setPixelSize(Fonts::SIZE_BODY);
        const QRawFont drawn = QRawFont::fromFont(font);
        // Read straight from the file, without the font database, so it serves as the reference
        // for what the database chose.
        const QRawFont bundled(QDir(fonts_dir()).filePath(style.file), Fonts::SIZE_BODY);
        // Both fonts must be valid before comparing: an invalid QRawFont gives an empty table, and
        // two empty tables would count as equal.
        ASSERT_TRUE(bundled.isValid()) << style.file;
        ASSERT_TRUE(drawn.isValid()) << style.file;
        EXPECT_TRUE(drawn.fontTable("head") == bundled.fontTable("head"))
            << style.file << " drawn with " << drawn.familyName().toStdString() << " "
            << drawn.styleName().toStdString();
    }
}

TEST_F(BrandFontsTest, MissingFolderWarnsOnEveryCall) {
    test::LogCapture log("theme");
    const QString dir = path("no-fonts");
    EXPECT_FALSE(detail::load_brand_fonts_from(dir));
    EXPECT_FALSE(detail::load_brand_fonts_from(dir));
    // Two calls give two warnings, so a failure is neither remembered nor silenced.
    EXPECT_EQ(log.count_containing("Brand fonts directory missing (" + dir + "); using system fallbacks"), 2);
}

TEST_F(BrandFontsTest, MissingAndBrokenFilesWarnEachAndTheRestRegister) {
    QDir().mkpath(path("fonts"));
    QFile::copy(QDir(fonts_dir()).filePath("JetBrainsMono-Bold.ttf"), path("fonts/JetBrainsMono-Bold.ttf"));
    // Exists but cannot be parsed, so it takes the "Failed to register" path instead of the
    // "missing" one.
    write_file("fonts/Inter-Regular.ttf", "not a font");
    test::LogCapture log("theme");
    EXPECT_TRUE(detail::load_brand_fonts_from(path("fonts")));
    // One good copy and one broken file are present, so of the ten brand files eight are missing.
    EXPECT_EQ(log.count_containing("Brand font missing: "), 8);
    EXPECT_EQ(log.count_containing("Failed to register font: " + path("fonts/Inter-Regular.ttf")), 1);
    // Once one registered, later calls answer at once.
    EXPECT_TRUE(detail::load_brand_fonts_from(path("nowhere")));
    // Eight missing plus one broken makes nine. The call on "nowhere" added no warning, which
    // shows that it never looked at that folder.
    EXPECT_EQ(log.messages().size(), 9);
}

TEST_F(BrandFontsTest, ACallThatRegisteredNothingIsRetriedInFull) {
    QDir().mkpath(path("fonts"));
    // The folder exists but is empty, so this fails without the missing-folder case. Success must
    // not be recorded here, or the font copied in next would never be registered.
    EXPECT_FALSE(detail::load_brand_fonts_from(path("fonts")));
    QFile::copy(QDir(fonts_dir()).filePath("Inter-Bold.ttf"), path("fonts/Inter-Bold.ttf"));
    EXPECT_TRUE(detail::load_brand_fonts_from(path("fonts")));
}

} // namespace
} // namespace qv
