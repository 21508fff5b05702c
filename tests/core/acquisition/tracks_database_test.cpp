// The catalogue cache: upserts keyed by address that keep a row's identity,
// byte-order loading, the refresh stamp, whole-save rollback, and a missing
// or unreadable file.
#include "core/acquisition/tracks_database.h"
#include "core/util/clock.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qv {
namespace {

// Checks the song cache against real SQLite files under the test environment's paths. Small
// helpers build songs with a fixed source and reduce loaded songs to their titles. The fixture
// installs a fake clock, so the stamps written by a save are known to the millisecond, and it can
// read the table over a second SQLite connection to see row numbers and stamps directly. The tests
// save songs, then compare what the database object returns with those raw rows. Time stands still
// unless a test moves the clock, so two saves need an advance between them to get different
// stamps.
SongInfo track(const char *title, const char *url, const char *artist = "", const char *id = "") {
    SongInfo s;
    s.title = title;
    s.url = url;
    s.artist = artist;
    s.id = id;
    s.source = "kv";
    return s;
}

// Keeps the order of the loaded songs, so one list comparison checks both which rows exist and how
// they are sorted.
QStringList titles(const std::vector<SongInfo> &songs) {
    QStringList out;
    for (const SongInfo &s : songs) out << QString::fromStdString(s.title);
    return out;
}

class TracksDatabaseTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // The 250 ms matter: with them the stamps carry a fraction, and the expected text after an
        // advance shows that milliseconds survive storage.
        clock = std::make_shared<FakeClock>(QDateTime(QDate(2026, 3, 1), QTime(20, 15, 30, 250), Qt::LocalTime));
        set_clock(clock);
    }
    void TearDown() override {
        // The fake clock is taken out before the base class cleans up, so it does not stay
        // installed for the next test.
        set_clock(nullptr);
        TempEnvTest::TearDown();
    }
    QString db_path() const { return path("cache/tracks.db"); }

    // Rows as the file holds them: "id|title|created_at|updated_at".
    QStringList raw_rows() const {
        QStringList out;
        sqlite3 *db = nullptr;
        sqlite3_open(db_path().toUtf8().constData(), &db);
        sqlite3_stmt *st = nullptr;
        // Column positions matter to the callers, which cut the joined text by index: 0 is id, 1
        // title, 2 url, 3 created_at and 4 updated_at. Ordering by id puts older rows first,
        // whatever their titles.
        sqlite3_prepare_v2(db, "SELECT id, title, url, created_at, updated_at FROM tracks ORDER BY id", -1, &st,
                           nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            QStringList cols;
            for (int i = 0; i < 5; ++i) cols << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, i)));
            out << cols.join('|');
        }
        // The statement is finalized before the connection is closed, because sqlite3_close
        // refuses to close while a statement is still open.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    std::shared_ptr<FakeClock> clock;
};

TEST_F(TracksDatabaseTest, MissingFileIsCreatedEmpty) {
    ASSERT_FALSE(QFileInfo::exists(db_path()));
    TracksDatabase db(db_path());
    ASSERT_TRUE(db.init_status().ok()) << db.init_status().error().toStdString();
    EXPECT_TRUE(QFileInfo(db_path()).isFile());
    // The fallbacks are the opposite of the expected values, so a failed read cannot pass for an
    // empty table.
    EXPECT_EQ(db.has_tracks().value_or(true), false);
    EXPECT_EQ(db.get_track_count().value_or(-1), 0);
    ASSERT_TRUE(db.load_tracks().ok());
    EXPECT_TRUE(db.load_tracks()->empty());
    // Two layers are checked here: the read itself succeeds, and the optional inside it is empty
    // because nothing has been saved yet.
    ASSERT_TRUE(db.get_last_refresh().ok());
    EXPECT_FALSE(db.get_last_refresh()->has_value());
}

TEST_F(TracksDatabaseTest, SecondSaveUpdatesRowsInPlaceAndStampsANewerRefresh) {
    TracksDatabase db(db_path());
    const auto first = db.save_tracks({track("Harbour Lights", "https://kv/1", "The Ports", "11"),
                                       track("Noël", "https://kv/2", "", "12")});
    ASSERT_TRUE(first.ok()) << first.error().toStdString();
    EXPECT_EQ(*first, 2);
    // Taken before the second save, as the reference for which columns an upsert leaves alone.
    const QStringList rows_before = raw_rows();
    ASSERT_EQ(rows_before.size(), 2);
    const auto refresh1 = db.get_last_refresh();
    ASSERT_TRUE(refresh1.ok() && refresh1->has_value());
    EXPECT_EQ(**refresh1, clock->now().toLocalTime());

    // 90.5 seconds after 20:15:30.250 is 20:17:00.750, the updated_at text expected further down.
    clock->advance_ms(90'500);
    // The known songs come in reverse order and one has a new title, artist and id, so the address
    // alone can tie them to their rows. The last two share an address that is new to the table.
    const auto second = db.save_tracks({track("Noel (Live)", "https://kv/2", "Choir", "22"),
                                        track("Harbour Lights", "https://kv/1", "The Ports", "11"),
                                        track("Dup A", "https://kv/3"), track("Dup B", "https://kv/3")});
    ASSERT_TRUE(second.ok()) << second.error().toStdString();
    // The result counts the songs handed in, not the rows: four songs go in, but the table ends up
    // with three rows.
    EXPECT_EQ(*second, 4);

    const QStringList rows = raw_rows();
    ASSERT_EQ(rows.size(), 3);
    // Same row numbers and creation stamps; the later title of the second save.
    EXPECT_EQ(rows[0].section('|', 0, 3), rows_before[0].section('|', 0, 3));
    // The row number stays although the song's own id went from 12 to 22; the two are separate
    // values.
    EXPECT_EQ(rows[1].section('|', 0, 0), rows_before[1].section('|', 0, 0));
    EXPECT_EQ(rows[1].section('|', 1, 1), "Noel (Live)");
    EXPECT_EQ(rows[1].section('|', 3, 3), rows_before[1].section('|', 3, 3));
    EXPECT_EQ(rows[1].section('|', 4, 4), "2026-03-01 20:17:00.750000");
    // Two songs of one save with one address: the later one's values.
    EXPECT_EQ(rows[2].section('|', 1, 2), "Dup B|https://kv/3");

    const auto refresh2 = db.get_last_refresh();
    ASSERT_TRUE(refresh2.ok() && refresh2->has_value());
    EXPECT_GT(**refresh2, **refresh1);

    const auto by_url = db.get_track_by_url(QStringLiteral("https://kv/2"));
    ASSERT_TRUE(by_url.ok() && by_url->has_value());
    EXPECT_EQ((*by_url)->title, "Noel (Live)");
    EXPECT_EQ((*by_url)->artist, "Choir");
    EXPECT_EQ((*by_url)->id, "22");
    EXPECT_TRUE((*by_url)->source.empty());  // the reader gives loaded songs their source
    // Addresses are compared with their case, so the upper-case spelling finds no row; the read
    // still succeeds.
    EXPECT_FALSE(db.get_track_by_url(QStringLiteral("HTTPS://KV/2"))->has_value());
}

TEST_F(TracksDatabaseTest, LoadsInByteOrderAndKeepsSongsMissingFromALaterSave) {
    TracksDatabase db(db_path());
    ASSERT_TRUE(db.save_tracks({track("apple", "u1"), track("Zebra", "u2"), track("Éclair", "u3"), track("banana", "u4")}).ok());
    // A save adds and updates but does not delete: the three songs left out here are still loaded
    // below.
    ASSERT_TRUE(db.save_tracks({track("apple", "u1")}).ok());
    const auto loaded = db.load_tracks();
    ASSERT_TRUE(loaded.ok());
    // The order follows the UTF-8 bytes: "Z" is 0x5A, "a" 0x61, "b" 0x62, and "É" starts with
    // 0xC3. A sort that ignores case or knows the locale would put "apple" first.
    EXPECT_EQ(titles(*loaded), (QStringList{"Zebra", "apple", "banana", "Éclair"}));
    EXPECT_EQ(db.get_track_count().value_or(0), 4);
}

TEST_F(TracksDatabaseTest, ASaveWithATitlelessSongRollsBackWhole) {
    TracksDatabase db(db_path());
    ASSERT_TRUE(db.save_tracks({track("Kept", "u1")}).ok());
    const auto refresh = *db.get_last_refresh();
    // Without this step a stamp written by the failed save would equal the old one, and the last
    // check could not notice it.
    clock->advance_ms(5000);
    // The song without a title comes last, after an update and an insert that are valid on their
    // own. Neither may remain: "Kept" keeps its title and "New" does not appear.
    const auto failed = db.save_tracks({track("Changed", "u1"), track("New", "u2"), track("", "u3")});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().contains("NOT NULL")) << failed.error().toStdString();
    EXPECT_EQ(titles(*db.load_tracks()), (QStringList{"Kept"}));
    EXPECT_EQ(*db.get_last_refresh(), refresh);
}

TEST_F(TracksDatabaseTest, EmptyAddressesShareOneRowAndClearEmptiesTheCache) {
    TracksDatabase db(db_path());
    ASSERT_TRUE(db.save_tracks({track("One", ""), track("Two", "")}).ok());
    // The empty address is a key like any other, so the second song overwrites the first.
    EXPECT_EQ(titles(*db.load_tracks()), (QStringList{"Two"}));
    ASSERT_TRUE(db.clear_tracks().ok());
    EXPECT_FALSE(db.has_tracks().value_or(true));
    // Clearing removes the refresh stamp along with the songs, which leaves the same state as a
    // new file.
    EXPECT_FALSE(db.get_last_refresh()->has_value());
}

TEST_F(TracksDatabaseTest, TimeTextsAndUnreadableStamps) {
    const QDateTime whole(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
    // A whole second is written without a fraction. As soon as there are milliseconds, six digits
    // follow, so 7 ms becomes ".007000".
    EXPECT_EQ(TracksDatabase::timestamp_text(whole), "2026-01-02 03:04:05");
    EXPECT_EQ(TracksDatabase::iso_text(whole), "2026-01-02T03:04:05");
    EXPECT_EQ(TracksDatabase::iso_text(whole.addMSecs(7)), "2026-01-02T03:04:05.007000");

    TracksDatabase db(db_path());
    // Plain words, a thirteenth month and an empty text. Each one reads back as "no refresh yet"
    // and not as an error.
    for (const char *stored : {"yesterday", "2026-13-01T00:00:00", ""}) {
        sqlite3 *raw = nullptr;
        sqlite3_open(db_path().toUtf8().constData(), &raw);
        // Replacing the row lets every pass write the same key again, in the table that the
        // constructor above has already created.
        const QByteArray sql = QByteArray("INSERT OR REPLACE INTO metadata (key, value) VALUES ('last_refresh', '") +
                               stored + "')";
        ASSERT_EQ(sqlite3_exec(raw, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
        const auto r = db.get_last_refresh();
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value()) << stored;
    }
}

TEST_F(TracksDatabaseTest, UnreadableFileFailsEveryOperation) {
    // QFile does not create missing folders, so the folder has to exist before the junk file can
    // be opened.
    ASSERT_TRUE(QDir().mkpath(path("cache")));
    QFile junk(db_path());
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // A file of 4096 "x" bytes lacks the SQLite header, so SQLite rejects it as not being a
    // database.
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    TracksDatabase db(db_path());
    // The constructor does not throw; the failure is kept in init_status() and the later calls
    // report errors of their own.
    EXPECT_FALSE(db.init_status().ok());
    EXPECT_FALSE(db.load_tracks().ok());
    EXPECT_FALSE(db.has_tracks().ok());
    EXPECT_FALSE(db.save_tracks({track("A", "u")}).ok());
}

TEST_F(TracksDatabaseTest, DefaultPathIsInTheApplicationFolder) {
    EXPECT_TRUE(TracksDatabase::get_database_path().endsWith("/tracks.db"));
    TracksDatabase db;
    EXPECT_EQ(db.path(), TracksDatabase::get_database_path());
    EXPECT_TRUE(db.init_status().ok());
    // Opening the default database creates a real file, so the path must lie under the test's home
    // folder.
    EXPECT_TRUE(db.path().startsWith(home())) << db.path().toStdString();
}

} // namespace
} // namespace qv
