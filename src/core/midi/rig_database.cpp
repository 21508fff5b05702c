/*
 * Keeps rigs, song mappings, board rigs and metadata in SQLite, with nested lists stored as JSON
 * text. Nearly all methods hand a lambda to run(), which opens a connection, wraps the work in one
 * transaction and turns exceptions into a failed result; backup() manages its own connections.
 * Helpers ending in _in take an already open connection, so several of them can share a
 * transaction. The row readers go by column position and must stay in step with the SELECT lists.
 * The constructor creates the tables the other calls rely on.
 */
#include "core/midi/rig_database.h"

#include "core/util/clock.h"
#include "core/util/sqlite_db.h"

#include <QFile>
#include <QLoggingCategory>
#include <QDateTime>
#include <chrono>
#include <sqlite3.h>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcRigDb, "rig_database")

namespace qv {

namespace {

// Write starts with BEGIN IMMEDIATE and so takes the write lock before the first read. A plain
// BEGIN that reads and later writes can fail as busy at the upgrade, which would hit methods that
// read and then write, such as prune_board_rigs.
enum class Tx { Read, Write };

// Opens a connection, runs `body` in one transaction and commits; any failure
// rolls back and becomes the result's error.
template <class F>
auto run(const QString &path, Tx tx, F &&body) {
    // The connection is opened inside the try, so a failure to open also ends up in the result.
    try {
        SqlConnection conn(path);
        // Must come before the transaction starts, because BEGIN IMMEDIATE is itself where a
        // competing writer makes this call wait.
        conn.poll_when_busy(std::chrono::milliseconds(RigDatabase::BUSY_TIMEOUT_MS));
        return sql_transaction(conn, tx == Tx::Write ? "BEGIN IMMEDIATE" : "BEGIN", body);
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        qCWarning(lcRigDb, "Rig DB error: %s", qPrintable(error));
        // The return type is deduced, so this has to be the same type as the transaction's result;
        // SqlOutcome derives it from the body.
        return SqlOutcome<F>(fail(error));
    }
}

// IF NOT EXISTS lets this run on each construction, but it leaves an existing table as it is: a
// column added here does not appear in databases already created. No foreign key ties song_rigs to
// rigs, so a mapping can name a program number that has no rig.
const char *const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rigs (
    program_number INTEGER PRIMARY KEY,
    name TEXT,
    device_id TEXT DEFAULT 'headrush',
    channel INTEGER,
    sounds TEXT DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS song_rigs (
    song_name TEXT PRIMARY KEY,
    program_number INTEGER
);
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS board_rigs (
    rig_id TEXT PRIMARY KEY,
    name TEXT,
    color INTEGER,
    program_number INTEGER,
    blocks TEXT DEFAULT '[]',
    source TEXT DEFAULT 'board',
    synced_at TEXT,
    blocks_synced INTEGER DEFAULT 0,
    dirty INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0
);
)sql";

// A literal, so the statements below are joined at compile time.
#define BOARD_COLUMNS \
    "rig_id, name, color, program_number, blocks, source, synced_at, blocks_synced, dirty, " \
    "sort_order"

QString compact(const ojson &v) { return QString::fromStdString(dump_json(v, -1)); }

// Text that does not parse yields the fallback, so one damaged column reads as empty instead of
// failing the whole load. Metadata that was never stored arrives here as an empty string, which is
// not JSON either.
ojson parse_or(const QString &text, ojson fallback) {
    auto v = parse_json(text.toUtf8());
    return v ? *v : fallback;
}

template <class T>
std::vector<T> records_from_text(const QString &text) {
    return json_records<T>(parse_or(text, ojson::array()));
}

// Starts from an explicit array so that an empty vector is stored as [] and not as null. T needs a
// to_dict() that its from_dict() can read back.
template <class T>
QString records_to_text(const std::vector<T> &records) {
    ojson list = ojson::array();
    for (const auto &r : records) list.push_back(r.to_dict());
    return compact(list);
}

// The fallback is an object, not an array, since states are keyed by slot: {"3": true} becomes the
// entry 3 -> true.
std::map<int, bool> states_from_text(const QString &text) {
    return block_states_from_json(parse_or(text, ojson::object()));
}

// Expects the columns program_number, name, device_id, channel, sounds in that order, as load_rigs
// and get_rig select them.
Rig rig_from_row(const SqlStatement &s) {
    Rig r;
    r.program_number = static_cast<int>(s.int_at(0));
    r.name = s.text_at(1);
    // The column default applies only when an INSERT omits the column, so an explicit NULL has to
    // be mapped here.
    r.device_id = s.is_null(2) ? QStringLiteral("headrush") : s.text_at(2);
    // Stays absent on NULL, which keeps "no override" apart from a stored number.
    r.channel = s.opt_int_at(3);
    r.sounds = records_from_text<RigSound>(s.text_at(4));
    return r;
}

// Indexes follow BOARD_COLUMNS. Inserting a column anywhere but at its end shifts them, along with
// the bind numbers in upsert_board_rig.
BoardRig board_rig_from_row(const SqlStatement &s) {
    BoardRig r;
    r.rig_id = s.text_at(0);
    r.name = s.text_at(1);
    r.color = s.opt_int_at(2);
    r.program_number = s.opt_int_at(3);
    r.blocks = records_from_text<BlockToggle>(s.text_at(4));
    r.source = s.is_null(5) ? QStringLiteral("board") : s.text_at(5);
    r.synced_at = s.text_at(6);
    r.blocks_synced = s.int_at(7) != 0;
    r.dirty = s.int_at(8) != 0;
    r.sort_order = static_cast<int>(s.int_at(9));
    return r;
}

// A missing key and a stored NULL both come back as absent.
std::optional<QString> meta_in(SqlConnection &c, const QString &key) {
    SqlStatement s(c, "SELECT value FROM metadata WHERE key = ?");
    s.bind(1, key);
    if (s.step() && !s.is_null(0)) return s.text_at(0);
    return std::nullopt;
}

// Call it inside a Write transaction; the value then commits or rolls back together with the
// caller's other changes.
void set_meta_in(SqlConnection &c, const QString &key, const QString &value) {
    SqlStatement s(c, "INSERT INTO metadata (key, value) VALUES (?, ?) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    s.bind(1, key).bind(2, value).run();
}

std::vector<BoardRig> load_board_rigs_in(SqlConnection &c) {
    std::vector<BoardRig> out;
    // Equal sort_order values fall back to name, compared bytewise by SQLite's default collation,
    // so "Z" sorts before "a".
    SqlStatement s(c, "SELECT " BOARD_COLUMNS " FROM board_rigs ORDER BY sort_order, name");
    while (s.step()) out.push_back(board_rig_from_row(s));
    return out;
}

// The prefixes keep three records per rig apart in the shared metadata table: id "a1" gives
// "scenes:a1", "baseline:a1" and "footswitches:a1". Changing a prefix makes the stored values
// unreachable. prune_board_rigs does not touch these rows, so a rig that returns under the same id
// finds them again.
QString scenes_key(const QString &id) { return "scenes:" + id; }
QString baseline_key(const QString &id) { return "baseline:" + id; }
QString footswitches_key(const QString &id) { return "footswitches:" + id; }

} // namespace

QString RigDatabase::now_stamp() {
    // The app clock counts milliseconds; the stored form keeps six fraction digits.
    const QDateTime local = app_clock().now().toLocalTime();
    // Milliseconds .123 are written as .123000. No zone offset is included, so a reader has to
    // take the text as local time.
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000");
}

QString RigDatabase::get_default_path() { return get_rig_db_path(); }

// A failure does not throw; it is kept in init_ for init_status(), and the object remains usable
// for later calls, which report their own errors.
RigDatabase::RigDatabase(QString db_path) : path_(std::move(db_path)) {
    init_ = run(path_, Tx::Write, [](SqlConnection &c) { c.exec(kSchema); });
}

// ---- library ---------------------------------------------------------------

DbStatus RigDatabase::upsert_rig(const Rig &rig) const {
    // Capturing by reference is fine here and below because run() finishes the lambda before it
    // returns. On a conflict each other column is overwritten, so pass a complete rig, not just
    // the changed fields.
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        SqlStatement s(c, "INSERT INTO rigs (program_number, name, device_id, channel, sounds) "
                       "VALUES (?, ?, ?, ?, ?) ON CONFLICT(program_number) DO UPDATE SET "
                       "name = excluded.name, device_id = excluded.device_id, "
                       "channel = excluded.channel, sounds = excluded.sounds");
        s.bind(1, rig.program_number).bind(2, rig.name).bind(3, rig.device_id);
        s.bind(4, rig.channel).bind(5, records_to_text(rig.sounds)).run();
    });
}

// An unknown number deletes nothing and still counts as success. Song mappings to the deleted
// number stay.
DbStatus RigDatabase::delete_rig(int program_number) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        SqlStatement(c, "DELETE FROM rigs WHERE program_number = ?").bind(1, program_number).run();
    });
}

DbResult<std::vector<Rig>> RigDatabase::load_rigs() const {
    return run(path_, Tx::Read, [](SqlConnection &c) {
        std::vector<Rig> out;
        SqlStatement s(c, "SELECT program_number, name, device_id, channel, sounds FROM rigs "
                       "ORDER BY program_number");
        while (s.step()) out.push_back(rig_from_row(s));
        return out;
    });
}

DbResult<std::optional<Rig>> RigDatabase::get_rig(int program_number) const {
    // The return type is spelled out because the two returns, a Rig and nullopt, would otherwise
    // deduce different types.
    return run(path_, Tx::Read, [&](SqlConnection &c) -> std::optional<Rig> {
        SqlStatement s(c, "SELECT program_number, name, device_id, channel, sounds FROM rigs "
                       "WHERE program_number = ?");
        s.bind(1, program_number);
        if (s.step()) return rig_from_row(s);
        return std::nullopt;
    });
}

DbResult<bool> RigDatabase::has_rigs() const {
    return run(path_, Tx::Read, [](SqlConnection &c) {
        SqlStatement s(c, "SELECT 1 FROM rigs LIMIT 1");
        return s.step();
    });
}

// Does not check that a rig with this number exists.
DbStatus RigDatabase::set_mapping(const QString &song_name, int program_number) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        SqlStatement(c, "INSERT INTO song_rigs (song_name, program_number) VALUES (?, ?) "
                     "ON CONFLICT(song_name) DO UPDATE SET program_number = "
                     "excluded.program_number")
            .bind(1, song_name)
            .bind(2, program_number)
            .run();
    });
}

DbResult<std::map<QString, int>> RigDatabase::load_mappings() const {
    return run(path_, Tx::Read, [](SqlConnection &c) {
        std::map<QString, int> out;
        SqlStatement s(c, "SELECT song_name, program_number FROM song_rigs");
        while (s.step()) out[s.text_at(0)] = static_cast<int>(s.int_at(1));
        return out;
    });
}

// Absent both for a song without a mapping and for a mapping whose number is NULL.
DbResult<std::optional<int>> RigDatabase::program_for_song(const QString &song_name) const {
    return run(path_, Tx::Read, [&](SqlConnection &c) -> std::optional<int> {
        SqlStatement s(c, "SELECT program_number FROM song_rigs WHERE song_name = ?");
        s.bind(1, song_name);
        if (s.step()) return s.opt_int_at(0);
        return std::nullopt;
    });
}

DbStatus RigDatabase::replace_all(const std::vector<Rig> &rigs,
                                  const std::vector<SongRigMapping> &mappings) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        // Empty arguments therefore leave empty tables. If a later step throws, the rollback
        // brings these rows back.
        c.exec("DELETE FROM rigs; DELETE FROM song_rigs;");
        // A plain INSERT on purpose of the key: two rigs numbered 5 violate the primary key on the
        // second run(), which aborts the whole replacement.
        SqlStatement ins(c, "INSERT INTO rigs (program_number, name, device_id, channel, sounds) "
                         "VALUES (?, ?, ?, ?, ?)");
        for (const Rig &rig : rigs) {
            ins.bind(1, rig.program_number).bind(2, rig.name).bind(3, rig.device_id);
            ins.bind(4, rig.channel).bind(5, records_to_text(rig.sounds));
            ins.run();
            // SQLite refuses new bindings on a statement that was stepped but not reset. Old
            // bindings survive a reset, so each pass has to bind all five again.
            ins.reset();
        }
        // Unlike the rigs above, a repeated song name is no error here; the last mapping wins.
        SqlStatement map(c, "INSERT OR REPLACE INTO song_rigs (song_name, program_number) "
                         "VALUES (?, ?)");
        for (const SongRigMapping &m : mappings) {
            map.bind(1, m.song_name).bind(2, m.program_number).run();
            map.reset();
        }
        // Written in the same transaction, so the stamp moves only when the new data is committed.
        set_meta_in(c, "last_sync", now_stamp());
    });
}

// ---- metadata --------------------------------------------------------------

DbResult<std::optional<QString>> RigDatabase::get_meta(const QString &key,
                                                       std::optional<QString> def) const {
    // The default stands in for a missing or NULL value only; a database error is still returned
    // as a failure.
    return run(path_, Tx::Read, [&](SqlConnection &c) {
        auto v = meta_in(c, key);
        return v ? v : def;
    });
}

DbStatus RigDatabase::set_meta(const QString &key, const QString &value) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) { set_meta_in(c, key, value); });
}

// Numbers are stored as decimal text, so 7 reads back through get_meta as "7".
DbStatus RigDatabase::set_meta(const QString &key, long long value) const {
    return set_meta(key, QString::number(value));
}

DbResult<std::vector<Scene>> RigDatabase::get_rig_scenes(const QString &rig_id) const {
    return run(path_, Tx::Read, [&](SqlConnection &c) {
        return records_from_text<Scene>(meta_in(c, scenes_key(rig_id)).value_or(QString()));
    });
}

DbStatus RigDatabase::set_rig_scenes(const QString &rig_id,
                                     const std::vector<Scene> &scenes) const {
    // Replaces the whole list. An empty vector stores an empty array and keeps the row.
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        set_meta_in(c, scenes_key(rig_id), records_to_text(scenes));
    });
}

DbResult<std::map<int, bool>> RigDatabase::get_rig_baseline(const QString &rig_id) const {
    return run(path_, Tx::Read, [&](SqlConnection &c) {
        return states_from_text(meta_in(c, baseline_key(rig_id)).value_or(QString()));
    });
}

DbStatus RigDatabase::set_rig_baseline(const QString &rig_id,
                                       const std::map<int, bool> &states) const {
    // Serialised before run(), so the write lock is not held meanwhile.
    const QString text = compact(block_states_to_json(states));
    return run(path_, Tx::Write,
               [&](SqlConnection &c) { set_meta_in(c, baseline_key(rig_id), text); });
}

DbResult<std::vector<FootswitchAssign>> RigDatabase::get_rig_footswitches(
    const QString &rig_id) const {
    return run(path_, Tx::Read, [&](SqlConnection &c) {
        return records_from_text<FootswitchAssign>(
            meta_in(c, footswitches_key(rig_id)).value_or(QString()));
    });
}

DbStatus RigDatabase::set_rig_footswitches(const QString &rig_id,
                                           const std::vector<FootswitchAssign> &switches) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        set_meta_in(c, footswitches_key(rig_id), records_to_text(switches));
    });
}

DbResult<RigMidiSetup> RigDatabase::get_rig_midi_setup(const QString &rig_id) const {
    // One transaction for all three keys: a concurrent migration, which rewrites scenes and
    // footswitches together, is seen either entirely or not at all. Three separate getter calls
    // would not give that.
    return run(path_, Tx::Read, [&](SqlConnection &c) {
        RigMidiSetup out;
        out.scenes = records_from_text<Scene>(meta_in(c, scenes_key(rig_id)).value_or(QString()));
        out.baseline = states_from_text(meta_in(c, baseline_key(rig_id)).value_or(QString()));
        out.footswitches = records_from_text<FootswitchAssign>(
            meta_in(c, footswitches_key(rig_id)).value_or(QString()));
        return out;
    });
}

// Example: smart scene A, native B on switch 3 and native C without a switch. If switch 3 has no
// label yet, it becomes a momentary switch labelled B, only A stays in the scene list, and the
// result is 2. A second call finds no native scenes and returns 0.
DbResult<int> RigDatabase::migrate_native_scenes_to_footswitches(const QString &rig_id) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        const auto scenes =
            records_from_text<Scene>(meta_in(c, scenes_key(rig_id)).value_or(QString()));
        int natives = 0;
        for (const Scene &s : scenes) natives += s.kind == QLatin1String("native");
        // Leaves both stored lists untouched when there is nothing to fold.
        if (natives == 0) return 0;

        // Keyed by switch number, so the list written back is sorted and, where a number occurred
        // twice, keeps the last entry.
        std::map<int, FootswitchAssign> by_number;
        for (const auto &f : records_from_text<FootswitchAssign>(
                 meta_in(c, footswitches_key(rig_id)).value_or(QString())))
            by_number[f.number] = f;

        std::vector<Scene> kept;
        for (const Scene &s : scenes) {
            if (s.kind != QLatin1String("native")) {
                kept.push_back(s);
                continue;
            }
            const int n = s.footswitch.value_or(0);
            // A native scene without a positive switch number has nowhere to go: it is counted and
            // dropped from the scene list.
            if (n <= 0) continue;
            auto it = by_number.find(n);
            // An assignment that already has a label wins. One with a blank label is replaced
            // whole, including its cc, mode and scene. When two native scenes name the same
            // switch, the first with a non-blank name keeps it.
            if (it == by_number.end() || it->second.label.trimmed().isEmpty()) {
                FootswitchAssign f;
                f.number = n;
                f.label = s.name;
                f.cc = s.cc;
                f.mode = QStringLiteral("momentary");
                by_number[n] = f;
            }
        }
        std::vector<FootswitchAssign> switches;
        for (const auto &[n, f] : by_number) switches.push_back(f);
        // Both lists must change in the same transaction; otherwise a failure between the two
        // writes would leave native scenes converted but still listed.
        set_meta_in(c, footswitches_key(rig_id), records_to_text(switches));
        set_meta_in(c, scenes_key(rig_id), records_to_text(kept));
        return natives;
    });
}

// ---- board rigs ------------------------------------------------------------

DbStatus RigDatabase::upsert_board_rig_meta(const BoardRig &rig) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        // On an existing row, blocks, blocks_synced, dirty and synced_at keep their values; a new
        // row gets the schema defaults for the first three. COALESCE keeps a known program number
        // when none is supplied: stored 12 with an absent one stays 12, while 5 replaces it.
        SqlStatement s(c, "INSERT INTO board_rigs (rig_id, name, color, program_number, source, "
                       "synced_at, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(rig_id) DO UPDATE SET name = excluded.name, "
                       "color = excluded.color, source = excluded.source, "
                       "sort_order = excluded.sort_order, program_number = "
                       "COALESCE(excluded.program_number, board_rigs.program_number)");
        s.bind(1, rig.rig_id).bind(2, rig.name).bind(3, rig.color).bind(4, rig.program_number);
        s.bind(5, rig.source).bind(6, rig.synced_at.isEmpty() ? now_stamp() : rig.synced_at);
        s.bind(7, rig.sort_order).run();
    });
}

DbStatus RigDatabase::upsert_board_rig(const BoardRig &rig) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        // REPLACE swaps out the whole row, so in contrast to upsert_board_rig_meta an absent
        // program number clears the stored one. The binds follow the order of BOARD_COLUMNS.
        SqlStatement s(c, "INSERT OR REPLACE INTO board_rigs (" BOARD_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, rig.rig_id).bind(2, rig.name).bind(3, rig.color).bind(4, rig.program_number);
        s.bind(5, records_to_text(rig.blocks)).bind(6, rig.source);
        s.bind(7, rig.synced_at.isEmpty() ? now_stamp() : rig.synced_at);
        s.bind(8, rig.blocks_synced).bind(9, rig.dirty).bind(10, rig.sort_order).run();
    });
}

DbStatus RigDatabase::set_board_rig_blocks(const QString &rig_id,
                                           const std::vector<BlockToggle> &blocks,
                                           std::optional<int> program_number, bool dirty) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        // Two statements, because an absent number means "leave the stored one"; binding NULL in
        // the longer form would erase it. An unknown rig_id matches no row and still succeeds.
        const char *sql = program_number
                              ? "UPDATE board_rigs SET blocks = ?, blocks_synced = 1, "
                                "synced_at = ?, dirty = ?, program_number = ? WHERE rig_id = ?"
                              : "UPDATE board_rigs SET blocks = ?, blocks_synced = 1, "
                                "synced_at = ?, dirty = ? WHERE rig_id = ?";
        SqlStatement s(c, sql);
        s.bind(1, records_to_text(blocks)).bind(2, now_stamp()).bind(3, dirty);
        // Parameter 4 is the program number in the longer statement but the rig id in the shorter
        // one.
        if (program_number)
            s.bind(4, *program_number).bind(5, rig_id);
        else
            s.bind(4, rig_id);
        s.run();
    });
}

DbStatus RigDatabase::set_board_rig_pc(const QString &rig_id, std::optional<int> program_number,
                                       bool dirty) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        // Here an absent number is written as NULL and does unassign the rig. The dirty flag is
        // overwritten too, so leaving out the argument clears it.
        SqlStatement(c, "UPDATE board_rigs SET program_number = ?, dirty = ? WHERE rig_id = ?")
            .bind(1, program_number)
            .bind(2, dirty)
            .bind(3, rig_id)
            .run();
    });
}

// Changes the flag alone; setting it is what makes pending_board_pushes consider the rig.
DbStatus RigDatabase::mark_board_rig_dirty(const QString &rig_id, bool dirty) const {
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        SqlStatement(c, "UPDATE board_rigs SET dirty = ? WHERE rig_id = ?")
            .bind(1, dirty)
            .bind(2, rig_id)
            .run();
    });
}

DbResult<std::vector<BoardRig>> RigDatabase::load_board_rigs() const {
    return run(path_, Tx::Read, [](SqlConnection &c) { return load_board_rigs_in(c); });
}

DbResult<std::optional<BoardRig>> RigDatabase::get_board_rig(const QString &rig_id) const {
    return run(path_, Tx::Read, [&](SqlConnection &c) -> std::optional<BoardRig> {
        SqlStatement s(c, "SELECT " BOARD_COLUMNS " FROM board_rigs WHERE rig_id = ?");
        s.bind(1, rig_id);
        if (s.step()) return board_rig_from_row(s);
        return std::nullopt;
    });
}

DbResult<bool> RigDatabase::has_board_rigs() const {
    return run(path_, Tx::Read, [](SqlConnection &c) {
        SqlStatement s(c, "SELECT 1 FROM board_rigs LIMIT 1");
        return s.step();
    });
}

DbResult<std::vector<BoardRig>> RigDatabase::pending_board_pushes() const {
    return run(path_, Tx::Read, [](SqlConnection &c) {
        std::vector<BoardRig> out;
        // A dirty rig numbered 4 is returned; one with no number or with 0 is skipped but stays
        // dirty, so it turns up once it gets a number. The order is that of load_board_rigs.
        for (auto &r : load_board_rigs_in(c))
            if (r.dirty && r.program_number && *r.program_number != 0) out.push_back(r);
        return out;
    });
}

DbResult<int> RigDatabase::prune_board_rigs(const std::vector<QString> &keep_ids) const {
    // An empty keep list deletes all board rigs. The write lock is held from the SELECT on, so no
    // other connection can change the set of ids before the deletes.
    return run(path_, Tx::Write, [&](SqlConnection &c) {
        const std::set<QString> keep(keep_ids.begin(), keep_ids.end());
        std::vector<QString> drop;
        {
            // Ids are collected first and the inner scope ends the SELECT before any delete, since
            // SQLite does not define which rows a running query still returns once its table is
            // modified.
            SqlStatement s(c, "SELECT rig_id FROM board_rigs");
            while (s.step())
                if (!keep.count(s.text_at(0))) drop.push_back(s.text_at(0));
        }
        SqlStatement del(c, "DELETE FROM board_rigs WHERE rig_id = ?");
        for (const QString &id : drop) {
            del.bind(1, id).run();
            del.reset();
        }
        return static_cast<int>(drop.size());
    });
}

// Covers board rigs only; library rigs do not reserve numbers. Rigs sharing a number collapse into
// one entry.
DbResult<std::set<int>> RigDatabase::assigned_pcs() const {
    return run(path_, Tx::Read, [](SqlConnection &c) {
        std::set<int> out;
        SqlStatement s(c, "SELECT program_number FROM board_rigs WHERE program_number IS NOT NULL");
        while (s.step()) out.insert(static_cast<int>(s.int_at(0)));
        return out;
    });
}

DbResult<std::vector<int>> RigDatabase::available_pcs(int max_pc) const {
    const auto taken = assigned_pcs();
    // Passed on as a failure, so that an unreadable database is not mistaken for one with all
    // numbers free.
    if (!taken.ok()) return taken.failure();
    std::vector<int> out;
    // Numbers are 1-based: with max_pc 5 and 1 and 3 taken, the result is 2, 4, 5. A max_pc below
    // 1 gives an empty list. The read has already ended, so nothing is reserved and another writer
    // may take a number before the caller does.
    for (int pc = 1; pc <= max_pc; ++pc)
        if (!taken->count(pc)) out.push_back(pc);
    return out;
}

// ---- backup ----------------------------------------------------------------

std::optional<QString> RigDatabase::backup() const {
    // Opening a connection creates a missing file, as the destination below relies on, so without
    // this check a missing database would yield a backup of an empty one.
    if (!QFile::exists(path_)) return std::nullopt;
    const QString dest = path_ + "." +
                         app_clock().now().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                         ".bak";
    try {
        SqlConnection src(path_);
        src.poll_when_busy(std::chrono::milliseconds(BUSY_TIMEOUT_MS));
        SqlConnection dst(dest);
        dst.poll_when_busy(std::chrono::milliseconds(BUSY_TIMEOUT_MS));
        // SQLite's backup interface gives a consistent copy even while other connections use the
        // database, which a plain file copy does not ensure.
        sqlite3_backup *b = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
        // Errors from the init call are recorded on the destination connection, not on the source.
        if (!b) throw SqlFailure(sqlite3_errmsg(dst.handle()));
        // The source connection's busy timeout covers a locked database.
        int rc;
        do {
            // A count of -1 asks for all remaining pages at once. SQLITE_OK would mean pages are
            // left; SQLITE_DONE or an error ends the loop.
            rc = sqlite3_backup_step(b, -1);
        } while (rc == SQLITE_OK);
        // Comes before the check, so the backup handle is released on failure too; rc still holds
        // the result of the last step.
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) throw SqlFailure(sqlite3_errstr(rc));
    } catch (const std::exception &e) {
        qCWarning(lcRigDb, "Rig DB backup failed: %s", e.what());
        // Both connections were closed when the exception left the try block, so the incomplete
        // copy is no longer held open by them when it is deleted.
        QFile::remove(dest);
        return std::nullopt;
    }
    qCInfo(lcRigDb, "Backed up rig DB to %s", qPrintable(dest));
    return dest;
}

} // namespace qv

#undef BOARD_COLUMNS
