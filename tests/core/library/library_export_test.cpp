/*
 * Checks the small text helpers behind a library export: splitting and merging keywords, forming
 * time stamps and titles for file names, and finding a name not yet taken. The helpers take plain
 * values and are tested directly, except the free name search, which looks at real files and so
 * runs in a temporary folder.
 */
#include "core/library/library_export.h"

#include "support/temp_env.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(LibraryKeywords, TextSplitsAndMergesKeepingFirstOccurrences) {
    EXPECT_EQ(parse_keywords(" live, , acoustic "), (QStringList{"live", "acoustic"}));
    EXPECT_EQ(parse_keywords(""), QStringList());
    EXPECT_EQ(parse_keywords(" , ,"), QStringList());
    EXPECT_EQ(merge_keywords({"live"}, parse_keywords(" live, , acoustic ")), (QStringList{"live", "acoustic"}));
    EXPECT_EQ(merge_keywords({"b", "a"}, {"a", "c", "c"}), (QStringList{"b", "a", "c"}));
    EXPECT_EQ(merge_keywords({"Live"}, {"live"}), (QStringList{"Live", "live"}));  // exact comparison
}

TEST(LibraryExportNames, StampAndSetTitles) {
    // Seconds are cut off, not rounded: 18:05:59 gives 18-05.
    EXPECT_EQ(export_stamp(QDateTime(QDate(2026, 3, 1), QTime(18, 5, 59))), "2026-03-01_18-05");
    EXPECT_EQ(export_stamp(QDateTime(QDate(2026, 12, 31), QTime(0, 0))), "2026-12-31_00-00");
    const struct {
        const char *title, *safe;
    } cases[] = {{"Gig / Live?", "Gig  Live"},  {"?/", "Quivolt Set"},      {"", "Quivolt Set"},
                 {"Set_1-a", "Set_1-a"},         {"  Café Nuit ", "Café Nuit"}, {"a.b:c", "abc"}};
    // Refused characters are removed, not replaced, so "Gig / Live?" keeps both spaces around the
    // slash. A title with nothing left gets the fallback name.
    for (const auto &c : cases) EXPECT_EQ(file_safe_title(QString::fromUtf8(c.title)), QString::fromUtf8(c.safe)) << c.title;
    EXPECT_EQ(song_count_text(1), "1 song");
    EXPECT_EQ(song_count_text(0), "0 songs");
    EXPECT_EQ(song_count_text(3), "3 songs");
}

class FreeNameTest : public test::TempEnvTest {};

TEST_F(FreeNameTest, TakenNamesGetTheNextNumber) {
    const QString dir = path("Exports");
    QDir().mkpath(dir);
    EXPECT_EQ(free_file_name(dir, "songs_x", ".st4s"), "songs_x.st4s");
    write_file("Exports/songs_x.st4s", "1");
    // The plain name counts as the first, so numbering starts at 2.
    EXPECT_EQ(free_file_name(dir, "songs_x", ".st4s"), "songs_x_2.st4s");
    write_file("Exports/songs_x_2.st4s", "2");
    EXPECT_EQ(free_file_name(dir, "songs_x", ".st4s"), "songs_x_3.st4s");
    // Other names in the folder do not matter, so this one needs no number.
    EXPECT_EQ(free_file_name(dir, "backup_x", ".st4b"), "backup_x.st4b");
}

} // namespace
} // namespace qv
