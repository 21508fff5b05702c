/*
 * Exercises RigDatabase against real SQLite files: the rig library with its song mappings, the
 * board rig catalogue, and JSON values kept under meta keys. Most calls return a result that
 * carries either a value or an error text, and for lookups the value is itself optional, so a
 * missing row differs from a failed query. Tests often open a second object on the same path, or
 * write through sqlite3 directly, to check what is really in the file. The clock and the
 * default-path redirect are process-wide, so the tests that change them put them back.
 */
#include "core/midi/rig_database.h"
#include "core/util/clock.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

using namespace qv;

namespace {

// Each test gets its own temporary folder, so it starts without a database file and leaves nothing
// for the next one.
class RigDatabaseTest : public qv::test::TempEnvTest {
protected:
    QTemporaryDir dir;
    QString db_path() const { return dir.filePath("rigs.db"); }

    // Writes a statement straight into the file, as an older or foreign writer would.
    void raw_exec(const char *sql) const {
        sqlite3 *db = nullptr;
        // A failed ASSERT here leaves just this helper; the calling test carries on and is still
        // marked as failed.
        ASSERT_EQ(sqlite3_open(db_path().toUtf8().constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    static Rig rig(int number, const QString &name) {
        Rig r;
        r.program_number = number;
        r.name = name;
        return r;
    }
    static BoardRig board(const QString &id, std::optional<int> number, int order = 0) {
        BoardRig r;
        r.rig_id = id;
        r.name = "Rig " + id;
        r.program_number = number;
        r.sort_order = order;
        return r;
    }
};

// Keeps the order of the input, so comparing id lists also checks how the query sorted or filtered
// its rows.
std::vector<QString> ids(const std::vector<BoardRig> &rigs) {
    std::vector<QString> out;
    for (const auto &r : rigs) out.push_back(r.rig_id);
    return out;
}

} // namespace

TEST_F(RigDatabaseTest, FreshDatabaseDefaults) {
    RigDatabase db(db_path());
    ASSERT_TRUE(db.init_status()) << db.init_status().error().toStdString();
    // The second argument is what an unset key reads as; without it the value is an empty
    // optional, not an error.
    EXPECT_EQ(db.get_meta("midi_channel", QString("7")).value(), QString("7"));
    EXPECT_FALSE(db.get_meta("midi_out_port").value().has_value());
    EXPECT_FALSE(db.has_rigs().value());
    EXPECT_FALSE(db.has_board_rigs().value());
    const auto pcs = db.available_pcs();
    ASSERT_TRUE(pcs);
    ASSERT_EQ(pcs.value().size(), 128u);
    EXPECT_EQ(pcs.value().front(), 1);
    EXPECT_EQ(pcs.value().back(), 128);

    // Numbers are stored as text, so 9 reads back as "9".
    ASSERT_TRUE(db.set_meta("midi_channel", 9));
    EXPECT_EQ(db.get_meta("midi_channel", QString("7")).value(), QString("9"));
    // A second object on the same file keeps what is there.
    EXPECT_EQ(RigDatabase(db_path()).get_meta("midi_channel").value(), QString("9"));
}

TEST_F(RigDatabaseTest, LibraryAndMappings) {
    RigDatabase db(db_path());
    Rig lead = rig(3, "Lead");
    lead.sounds = {RigSound{"Boost", 20, 127, 0}};
    lead.channel = 2;
    // Stored before number 3 but expected after it below: load_rigs returns the library by program
    // number, not by insertion.
    ASSERT_TRUE(db.upsert_rig(rig(10, "Clean")));
    ASSERT_TRUE(db.upsert_rig(lead));
    lead.name = "Lead 2";
    // The program number is the key, so this replaces the row from the call before and the library
    // stays at two rigs.
    ASSERT_TRUE(db.upsert_rig(lead));

    const auto rigs = db.load_rigs();
    ASSERT_TRUE(rigs);
    ASSERT_EQ(rigs.value().size(), 2u);
    EXPECT_EQ(rigs.value()[0], lead);
    EXPECT_EQ(rigs.value()[1].name, "Clean");
    EXPECT_EQ(db.get_rig(3).value(), lead);
    EXPECT_FALSE(db.get_rig(4).value());

    // Outside text goes in as data, never as SQL.
    const QString song = "Rock'n'Roll\"; DROP TABLE rigs; --";
    ASSERT_TRUE(db.set_mapping(song, 3));
    // A song has one mapping; setting it again moves it from 3 to 10.
    ASSERT_TRUE(db.set_mapping(song, 10));
    EXPECT_EQ(db.program_for_song(song).value(), 10);
    EXPECT_FALSE(db.program_for_song("Other").value());
    EXPECT_EQ(db.load_mappings().value(), (std::map<QString, int>{{song, 10}}));

    ASSERT_TRUE(db.delete_rig(10));
    EXPECT_EQ(db.load_rigs().value().size(), 1u);
}

TEST_F(RigDatabaseTest, ReplaceAllIsAllOrNothing) {
    RigDatabase db(db_path());
    ASSERT_TRUE(db.upsert_rig(rig(1, "Old")));
    ASSERT_TRUE(db.set_mapping("Old song", 1));

    // The third rig repeats number 2, so the call fails after two acceptable rigs. The old rig,
    // the old mapping and the unset last_sync show that nothing of it was kept.
    const auto bad = db.replace_all({rig(2, "A"), rig(5, "B"), rig(2, "C")},
                                    {SongRigMapping{"New song", 2}});
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().isEmpty());
    ASSERT_EQ(db.load_rigs().value().size(), 1u);
    EXPECT_EQ(db.load_rigs().value()[0].name, "Old");
    EXPECT_EQ(db.load_mappings().value(), (std::map<QString, int>{{"Old song", 1}}));
    EXPECT_FALSE(db.get_meta("last_sync").value());

    // Unlike a repeated rig number, a repeated song is accepted and the last entry wins, so "Song"
    // ends at 5.
    ASSERT_TRUE(db.replace_all({rig(2, "A"), rig(5, "B")},
                               {SongRigMapping{"Song", 2}, SongRigMapping{"Song", 5}}));
    EXPECT_EQ(db.load_rigs().value().size(), 2u);
    EXPECT_EQ(db.load_mappings().value(), (std::map<QString, int>{{"Song", 5}}));
    const auto stamp = db.get_meta("last_sync").value();
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}$)")
                    .match(*stamp)
                    .hasMatch())
        << stamp->toStdString();
}

TEST_F(RigDatabaseTest, UnreadableJsonValuesReadAsEmpty) {
    RigDatabase db(db_path());
    for (const char *key : {"scenes:r1", "baseline:r1", "footswitches:r1"})
        ASSERT_TRUE(db.set_meta(key, QString("{not json")));
    // Valid JSON of the wrong shape: scenes are kept as a list, so an object reads as empty just
    // like broken text.
    ASSERT_TRUE(db.set_meta("scenes:r2", QString(R"({"an":"object"})")));
    EXPECT_TRUE(db.get_rig_scenes("r1").value().empty());
    EXPECT_TRUE(db.get_rig_scenes("r2").value().empty());
    EXPECT_TRUE(db.get_rig_baseline("r1").value().empty());
    EXPECT_TRUE(db.get_rig_footswitches("r1").value().empty());

    // These NULLs can't be stored through the class, hence the direct insert. Reading must fill in
    // defaults: "headrush" for the device, "board" for the source and 0 for the sort order.
    raw_exec("INSERT INTO rigs (program_number, name, device_id, sounds) "
             "VALUES (4, NULL, NULL, 'garbage');"
             "INSERT INTO board_rigs (rig_id, name, blocks, source, synced_at, sort_order) "
             "VALUES ('b', NULL, '[{', NULL, NULL, NULL);");
    const auto r = db.get_rig(4).value();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->sounds.empty());
    EXPECT_EQ(r->name, "");
    EXPECT_EQ(r->device_id, "headrush");
    const auto b = db.get_board_rig("b").value();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->blocks.empty());
    EXPECT_EQ(b->source, "board");
    EXPECT_EQ(b->synced_at, "");
    EXPECT_EQ(b->sort_order, 0);
}

TEST_F(RigDatabaseTest, SceneBaselineAndFootswitchRoundTrip) {
    RigDatabase db(db_path());
    Scene verse;
    verse.name = "Verse";
    verse.block_states = {{2, true}, {10, false}};
    ASSERT_TRUE(db.set_rig_scenes("r1", {verse}));
    EXPECT_EQ(db.get_rig_scenes("r1").value(), std::vector<Scene>{verse});
    ASSERT_TRUE(db.set_rig_baseline("r1", {{3, true}, {12, false}}));
    // The keys are text but follow integer order, 3 before 12; sorting them as text would put "12"
    // first.
    EXPECT_EQ(db.get_meta("baseline:r1").value(), QString(R"({"3":true,"12":false})"));
    EXPECT_EQ(db.get_rig_baseline("r1").value(), (std::map<int, bool>{{3, true}, {12, false}}));
    FootswitchAssign fs;
    fs.number = 5;
    fs.label = "Solo";
    fs.mode = "toggle";
    ASSERT_TRUE(db.set_rig_footswitches("r1", {fs}));
    EXPECT_EQ(db.get_rig_footswitches("r1").value(), std::vector<FootswitchAssign>{fs});
    EXPECT_TRUE(db.get_rig_scenes("r2").value().empty());
}

TEST_F(RigDatabaseTest, NativeScenesFoldIntoFootswitches) {
    RigDatabase db(db_path());
    Scene smart;
    smart.name = "Chorus";
    smart.block_states = {{1, true}};
    // Covers the three outcomes for a native scene: switch 4 has no entry yet, switch 5 already
    // has one, and the last scene names no switch at all.
    Scene native4{"Lead scene", "native", {}, 4, 53};
    Scene native5{"Other", "native", {}, 5, 54};
    Scene orphan{"No switch", "native", {}, std::nullopt, std::nullopt};
    FootswitchAssign labelled{5, "My label", 99, "toggle", ""};
    FootswitchAssign blank{2, "  ", std::nullopt, "on", ""};
    ASSERT_TRUE(db.set_rig_scenes("r1", {native4, smart, native5, orphan}));
    ASSERT_TRUE(db.set_rig_footswitches("r1", {labelled, blank}));

    const auto first = db.migrate_native_scenes_to_footswitches("r1");
    ASSERT_TRUE(first);
    // Counts the native scenes taken out of the list, not the switches created: the one without a
    // switch is counted and dropped, and only switch 4 is new.
    EXPECT_EQ(first.value(), 3);
    EXPECT_EQ(db.get_rig_scenes("r1").value(), std::vector<Scene>{smart});
    const auto switches = db.get_rig_footswitches("r1").value();
    // The result is ordered by switch number: 2, 4, 5. An existing entry wins as a whole, so
    // switch 5 keeps controller 99 and toggle mode rather than taking 54 from the scene.
    ASSERT_EQ(switches.size(), 3u);
    EXPECT_EQ(switches[0], blank);  // no native scene on switch 2
    EXPECT_EQ(switches[1], (FootswitchAssign{4, "Lead scene", 53, "momentary", ""}));
    EXPECT_EQ(switches[2], labelled);  // the user's label stays

    const QString stored = *db.get_meta("footswitches:r1").value();
    const auto second = db.migrate_native_scenes_to_footswitches("r1");
    ASSERT_TRUE(second);
    // A second run finds no native scenes left and must leave the stored text exactly as it was,
    // so the migration can be repeated freely.
    EXPECT_EQ(second.value(), 0);
    EXPECT_EQ(*db.get_meta("footswitches:r1").value(), stored);
}

TEST_F(RigDatabaseTest, BoardRigCatalogueAndNumbers) {
    RigDatabase db(db_path());
    BoardRig full = board("a", 12, 2);
    full.blocks = {BlockToggle{1, "Amp", 75}};
    full.blocks_synced = true;
    full.color = 7;
    ASSERT_TRUE(db.upsert_board_rig(full));
    auto stored = db.get_board_rig("a").value();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->synced_at.isEmpty());
    // The stamp was filled in on saving because none was given; copying it over lets the whole
    // record be compared.
    full.synced_at = stored->synced_at;
    EXPECT_EQ(*stored, full);

    // Catalogue sync: names and order change, the chain and number survive.
    BoardRig meta = board("a", std::nullopt, 0);
    meta.name = "Renamed";
    ASSERT_TRUE(db.upsert_board_rig_meta(meta));
    stored = db.get_board_rig("a").value();
    EXPECT_EQ(stored->program_number, 12);
    EXPECT_EQ(stored->name, "Renamed");
    EXPECT_EQ(stored->blocks, full.blocks);
    EXPECT_TRUE(stored->blocks_synced);
    // The colour belongs to the catalogue part, so an unset one overwrites the stored 7, whereas
    // an unset number leaves the stored 12 alone.
    EXPECT_FALSE(stored->color);
    meta.program_number = 3;
    ASSERT_TRUE(db.upsert_board_rig_meta(meta));
    EXPECT_EQ(db.get_board_rig("a").value()->program_number, 3);

    ASSERT_TRUE(db.upsert_board_rig_meta(board("b", 1, 1)));
    ASSERT_TRUE(db.upsert_board_rig_meta(board("c", 5, 1)));
    ASSERT_TRUE(db.upsert_board_rig_meta(board("d", std::nullopt, 3)));
    EXPECT_EQ(ids(db.load_board_rigs().value()), (std::vector<QString>{"a", "b", "c", "d"}));
    ASSERT_TRUE(db.set_board_rig_pc("a", std::nullopt));
    EXPECT_FALSE(db.get_board_rig("a").value()->has_pc());
    // Only b (1) and c (5) still hold a number, so the free ones from 1 to 8 are the other six.
    EXPECT_EQ(db.available_pcs(8).value(), (std::vector<int>{2, 3, 4, 6, 7, 8}));
    EXPECT_EQ(db.assigned_pcs().value(), (std::set<int>{1, 5}));

    ASSERT_TRUE(db.set_board_rig_blocks("d", {BlockToggle{2, "Delay", 76}}, 9, true));
    const auto d = db.get_board_rig("d").value();
    EXPECT_EQ(d->program_number, 9);
    EXPECT_TRUE(d->dirty);
    EXPECT_TRUE(d->blocks_synced);
    ASSERT_TRUE(db.mark_board_rig_dirty("a"));  // dirty without a number
    // A push needs both the dirty mark and a usable number. Rig a is dirty without one, b is dirty
    // with 0, and c has 5 but is not dirty, which leaves d with 9.
    ASSERT_TRUE(db.set_board_rig_pc("b", 0, true));
    EXPECT_EQ(ids(db.pending_board_pushes().value()), (std::vector<QString>{"d"}));

    // Single-column updates of an unknown rig change nothing.
    ASSERT_TRUE(db.set_board_rig_pc("zzz", 4));
    ASSERT_TRUE(db.mark_board_rig_dirty("zzz"));
    EXPECT_FALSE(db.get_board_rig("zzz").value());

    // The argument lists the rigs to keep, and the result is how many were removed: here b and d.
    const auto pruned = db.prune_board_rigs({"a", "c"});
    EXPECT_EQ(pruned.value(), 2);
    EXPECT_EQ(ids(db.load_board_rigs().value()), (std::vector<QString>{"a", "c"}));
    // An empty keep list removes the whole catalogue, so a caller whose listing failed must not
    // pass its empty result on.
    EXPECT_EQ(db.prune_board_rigs({}).value(), 2);
    EXPECT_FALSE(db.has_board_rigs().value());
}

TEST_F(RigDatabaseTest, TwoThreadsWritingAtOnce) {
    // Creates the file before the threads start, so they compete over writes and not over the
    // first setup.
    ASSERT_TRUE(RigDatabase(db_path()).init_status());
    constexpr int kPerThread = 40;
    // The threads only count failures; the checks are made on the main thread after both have
    // joined.
    std::atomic<int> failures{0};
    auto writer = [&](int base) {
        RigDatabase db(db_path());  // each thread its own object, as the board sync does
        if (!db.init_status()) ++failures;
        for (int i = 0; i < kPerThread; ++i) {
            // Row ids differ per thread (t1-0, t2-0), as do the meta keys, so the expected end
            // state does not depend on how the writes interleave: 80 rows, and 39 as the last
            // value under both keys.
            if (!db.upsert_board_rig_meta(board(QString("t%1-%2").arg(base).arg(i), std::nullopt)))
                ++failures;
            if (!db.set_meta(QString("k%1").arg(base), i)) ++failures;
            if (!db.migrate_native_scenes_to_footswitches("x")) ++failures;
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    RigDatabase db(db_path());
    EXPECT_EQ(db.load_board_rigs().value().size(), 2u * kPerThread);
    EXPECT_EQ(db.get_meta("k1").value(), QString::number(kPerThread - 1));
    EXPECT_EQ(db.get_meta("k2").value(), QString::number(kPerThread - 1));
}

TEST_F(RigDatabaseTest, StampsAndBackupNamesFollowTheAppClock) {
    const QDateTime at(QDate(2031, 5, 6), QTime(7, 8, 9, 123), Qt::LocalTime);
    set_clock(std::make_shared<FakeClock>(at));
    RigDatabase db(db_path());
    const QString stamp = RigDatabase::now_stamp();
    const auto copy = db.backup();
    // The real clock goes back before the first check, because a failed ASSERT would otherwise
    // return with the fake one still installed for later tests.
    set_clock(nullptr);
    // The clock supplies milliseconds; 123 is padded to six digits to match the format of
    // last_sync.
    EXPECT_EQ(stamp, "2031-05-06T07:08:09.123000");
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, db_path() + ".20310506-070809.bak");
}

TEST_F(RigDatabaseTest, BackupCopiesTheFile) {
    // The parent folders don't exist, so there is no file to copy and the result is empty.
    EXPECT_FALSE(RigDatabase(dir.filePath("missing/dir/rigs.db")).backup());

    RigDatabase db(db_path());
    ASSERT_TRUE(db.upsert_rig(rig(4, "Kept")));
    const auto copy = db.backup();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(QRegularExpression(R"(/rigs\.db\.\d{8}-\d{6}\.bak$)").match(*copy).hasMatch())
        << copy->toStdString();
    // Opening the copy as a database shows that it holds the saved row, not merely that a file
    // with the right name exists.
    const auto rigs = RigDatabase(*copy).load_rigs();
    ASSERT_TRUE(rigs);
    ASSERT_EQ(rigs.value().size(), 1u);
    EXPECT_EQ(rigs.value()[0].name, "Kept");
}

TEST_F(RigDatabaseTest, ErrorsReachTheCaller) {
    QDir(dir.path()).mkpath("adir");
    RigDatabase db(dir.filePath("adir"));  // a folder cannot be opened as a database
    // Construction itself does not report the failure. It shows in init_status, and later reads
    // and writes return errors instead of empty results.
    EXPECT_FALSE(db.init_status());
    const auto rigs = db.load_rigs();
    EXPECT_FALSE(rigs.ok());
    EXPECT_FALSE(rigs.error().isEmpty());
    EXPECT_FALSE(db.set_meta("midi_channel", 3));
}

TEST_F(RigDatabaseTest, DefaultPathCanBeRedirected) {
    set_rig_db_path_override(db_path());
    EXPECT_EQ(RigDatabase().path(), db_path());
    // Ends the redirect, after which the default path lies under the home folder that the fixture
    // provides. Left set, it would send later default-path databases to a deleted folder.
    set_rig_db_path_override({});
    EXPECT_TRUE(RigDatabase::get_default_path().startsWith(home()));
    EXPECT_TRUE(RigDatabase::get_default_path().endsWith("/Quivolt/rigs.db"));
}
