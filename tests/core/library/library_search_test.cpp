/*
 * Checks the text matching, the age labels and the modification time that serve searching and
 * listing songs. Query and field are both normalized first and then compared, so the match cases
 * run through the two functions in that order. The age labels are computed against a fixed moment
 * handed in by the test, which keeps the boundaries exact. The modification time is read from real
 * files in a temporary folder whose times are set by hand.
 */
#include "core/library/library_search.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>

using namespace qv;

// Dropped marks leave their surrounding spaces behind, and runs of spaces are not collapsed: "Mr.
// & Mrs." becomes "mr  mrs" with two spaces.
TEST(LibrarySearch, NormalFormDropsAccentsCaseAndTenMarks) {
    const std::pair<const char *, const char *> cases[] = {
        {"Café Nights", "cafe nights"},
        {"Won't Fade", "wont fade"},
        {"\"Rock\"-n-Roll, (Live)! Why? Mr. & Mrs.", "rocknroll live why mr  mrs"},
        {"AC/DC: 1979 #1", "ac/dc: 1979 #1"},  // other punctuation stays
        {"Ñandú  Blues", "nandu  blues"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_search_text(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(LibrarySearch, SubstringOrNinetyPercentPartialRatio) {
    struct Case {
        const char *query, *field;
        bool match;
    };
    // The limit of 90 is inclusive. One wrong letter in ten leaves 18 of 20 letters matched,
    // exactly 90, while one in nine leaves 16 of 18, about 88.9. Swapped words fail because order
    // counts here, and an empty query matches.
    const Case cases[] = {
        {"cafe", "Café Nights", true},
        {"wont fade", "Won't Fade", true},
        {"won't fade", "Won't Fade", true},
        {"strawbarry", "Strawberry Fields Forever", true},  // ten letters, one wrong: 90
        {"chocolute", "The Chocolate Song", false},         // nine letters, one wrong: about 89
        {"night cafe", "Café Nights", false},
        {"", "anything", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(search_matches(normalize_search_text(QString::fromUtf8(c.query)),
                                 normalize_search_text(QString::fromUtf8(c.field))),
                  c.match)
            << c.query << " / " << c.field;
}

TEST(LibrarySearch, RelativeTimeTable) {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    const qint64 t = now.toSecsSinceEpoch();
    // The pairs sit on both sides of each unit change: 59 and 60 seconds, 3599 and 3600, 86399 and
    // 86400. Zero means no time known, and a time slightly in the future reads as "just now"
    // instead of a negative age. At seven days, 604800 seconds, the label turns into a date.
    const std::pair<qint64, QString> cases[] = {
        {0, "-"},
        {t + 30, "just now"},
        {t - 59, "just now"},
        {t - 60, "1m ago"},
        {t - 3599, "59m ago"},
        {t - 3600, "1h ago"},
        {t - 86399, "23h ago"},
        {t - 86400, "1d ago"},
        {t - 604799, "6d ago"},
        {t - 604800, QLocale::c().toString(QDateTime::fromSecsSinceEpoch(t - 604800).toLocalTime(), "MMM dd, yyyy")},
    };
    for (const auto &[ts, text] : cases) EXPECT_EQ(format_relative_time(ts, now), text) << ts - t;
    // The date form: abbreviated English month, two-digit day, four-digit year.
    EXPECT_TRUE(QRegularExpression("^[A-Z][a-z]{2} \\d{2}, \\d{4}$")
                    .match(format_relative_time(t - 604800, now))
                    .hasMatch());
}

class ProjectMtime : public qv::test::TempEnvTest {};

TEST_F(ProjectMtime, NewestOfStateAndRecoveryFile) {
    QDir().mkpath(path("song"));
    EXPECT_EQ(project_mtime(path("song")), 0);
    // Writes the file first and sets its time afterwards, because writing would move the time
    // again. The file has to be open for its time to be set.
    auto stamp = [&](const QString &name, qint64 secs) {
        QFile f(write_file("song/" + name, "{}"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime));
    };
    stamp("project_state.json", 1'600'000'000);
    EXPECT_EQ(project_mtime(path("song")), 1'600'000'000);
    stamp("project_state.autosave.json", 1'650'000'000);
    EXPECT_EQ(project_mtime(path("song")), 1'650'000'000);
    // With the state file gone, the recovery file alone still gives the time.
    QFile::remove(path("song/project_state.json"));
    EXPECT_EQ(project_mtime(path("song")), 1'650'000'000);
    QDir().mkpath(path("dir/project_state.json"));  // a folder is no file
    EXPECT_EQ(project_mtime(path("dir")), 0);
}
