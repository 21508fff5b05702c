/*
 * Keeps a song catalogue in a SQLite file, one table for the songs and a key-value table that
 * holds the time of the last refresh. Each query is a lambda given to run(), which supplies the
 * connection and the transaction and turns a thrown error into a failed result. The constructor
 * makes the folder and the tables and keeps the outcome in init_; the other methods do not consult
 * it, but report their own failure if the tables are absent.
 */
#include "core/acquisition/tracks_database.h"

#include "core/app/app_paths.h"
#include "core/util/clock.h"
#include "core/util/sqlite_db.h"

#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcTracksDb, "tracks_database")

namespace qv {

namespace {

// Opens a connection, runs `body` in one transaction and commits; any failure
// rolls back and becomes the result's error.
template <class F>
auto run(const QString &path, F &&body) {
    try {
        SqlConnection conn(path);
        // Another thread's save holds the file for one transaction at most.
        conn.wait_when_busy(std::chrono::milliseconds(5000));
        // A plain BEGIN takes no lock in SQLite until the first statement reads or writes, so
        // readers do not block each other.
        return sql_transaction(conn, "BEGIN", body);
    } catch (const std::exception &e) {
        // Both returns must have the same type for `auto` to be deduced, so the failure is wrapped
        // in the type the transaction yields for this body.
        return SqlOutcome<F>(fail(QString::fromUtf8(e.what())));
    }
}

// Runs each time a database object is made, so every statement has to tolerate what exists
// already. IF NOT EXISTS leaves an old table as it is: a column added here would not reach files
// made earlier. The UNIQUE on url is what the ON CONFLICT(url) in save_tracks() depends on.
const char *const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tracks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    song_id TEXT,
    title TEXT NOT NULL,
    artist TEXT,
    url TEXT NOT NULL UNIQUE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_tracks_url ON tracks(url);
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT
);
)sql";

// song_at() reads these columns by position, so a change of order here needs the same change
// there.
const char *const kSongColumns = "song_id, title, artist, url";

SongInfo song_at(const SqlStatement &st) {
    SongInfo s;
    s.id = st.text_at(0).toStdString();
    s.title = st.text_at(1).toStdString();
    s.artist = st.text_at(2).toStdString();
    s.url = st.text_at(3).toStdString();
    return s;
}

QString with_fraction(const QDateTime &t, const char *date_time_format) {
    QString text = t.toString(QString::fromLatin1(date_time_format));
    // Milliseconds are written as six digits of microseconds: 45 ms becomes 45000, padded to
    // ".045000".
    if (const int ms = t.time().msec(); ms != 0) text += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    return text;
}

} // namespace

TracksDatabase::TracksDatabase(const QString &db_path) : path_(db_path.isEmpty() ? get_database_path() : db_path) {
    qCDebug(lcTracksDb, "Tracks database: %s", qUtf8Printable(path_));
    // SQLite creates a missing file but not a missing folder, so the folder has to exist before
    // the connection is opened.
    QDir().mkpath(QFileInfo(path_).absolutePath());
    init_ = run(path_, [](SqlConnection &c) { c.exec(kSchema); });
    if (!init_) qCWarning(lcTracksDb, "Could not prepare %s: %s", qUtf8Printable(path_), qUtf8Printable(init_.error()));
}

QString TracksDatabase::get_database_path() { return QDir(get_app_data_dir()).filePath(QStringLiteral("tracks.db")); }

QString TracksDatabase::timestamp_text(const QDateTime &local) { return with_fraction(local, "yyyy-MM-dd HH:mm:ss"); }

QString TracksDatabase::iso_text(const QDateTime &local) { return with_fraction(local, "yyyy-MM-ddTHH:mm:ss"); }

Result<int> TracksDatabase::save_tracks(const std::vector<SongInfo> &songs) const {
    // Read once, so that all rows of this save and "last_refresh" carry the same moment.
    const QDateTime now = app_clock().now().toLocalTime();
    auto saved = run(path_, [&](SqlConnection &c) {
        // `excluded` is the row the insert would have added. When two songs in the list share a
        // url, the later one overwrites the earlier.
        SqlStatement up(c, "INSERT INTO tracks (song_id, title, artist, url, updated_at) VALUES (?, ?, ?, ?, ?) "
                        "ON CONFLICT(url) DO UPDATE SET song_id = excluded.song_id, title = excluded.title, "
                        "artist = excluded.artist, updated_at = excluded.updated_at");
        const QString stamp = timestamp_text(now);
        for (const SongInfo &s : songs) {
            up.bind(1, QString::fromStdString(s.id));
            // A song without a title breaks the NOT NULL rule and fails the
            // whole save.
            if (s.title.empty()) up.bind_null(2);
            else up.bind(2, QString::fromStdString(s.title));
            up.bind(3, QString::fromStdString(s.artist));
            up.bind(4, QString::fromStdString(s.url));
            up.bind(5, stamp);
            // The one prepared statement serves all songs; each pass binds all five parameters
            // again, so no value carries over from the song before.
            up.run_once();
        }
        SqlStatement meta(c, "INSERT INTO metadata (key, value) VALUES ('last_refresh', ?) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        meta.bind(1, iso_text(now));
        meta.run_once();
        // Counts the songs given, not the rows: two songs with one url count as 2 but leave a
        // single row.
        return static_cast<int>(songs.size());
    });
    if (saved) qCInfo(lcTracksDb, "Saved %d tracks to database", *saved);
    return saved;
}

Result<std::vector<SongInfo>> TracksDatabase::load_tracks() const {
    auto songs = run(path_, [](SqlConnection &c) {
        std::vector<SongInfo> out;
        // The id settles the order of equal titles, so repeated loads list them alike.
        SqlStatement st(c, (QByteArray("SELECT ") + kSongColumns + " FROM tracks ORDER BY title ASC, id ASC").constData());
        while (st.step()) out.push_back(song_at(st));
        return out;
    });
    if (songs) qCInfo(lcTracksDb, "Loaded %d tracks from database", int(songs->size()));
    return songs;
}

Result<int> TracksDatabase::get_track_count() const {
    return run(path_, [](SqlConnection &c) {
        SqlStatement st(c, "SELECT COUNT(*) FROM tracks");
        return st.step() ? static_cast<int>(st.int_at(0)) : 0;
    });
}

Result<bool> TracksDatabase::has_tracks() const {
    const auto n = get_track_count();
    // A failed count is passed on as an error, so an unreadable file does not look like an empty
    // catalogue.
    if (!n) return n.failure();
    return *n > 0;
}

Result<std::optional<QDateTime>> TracksDatabase::get_last_refresh() const {
    auto text = run(path_, [](SqlConnection &c) {
        SqlStatement st(c, "SELECT value FROM metadata WHERE key = 'last_refresh'");
        return st.step() ? st.text_at(0) : QString();
    });
    if (!text) return text.failure();
    // Accepts both texts this class writes, with "T" or a blank in the middle, and a fraction of
    // one to six digits.
    static const QRegularExpression iso(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?$)"));
    const auto m = iso.match(text->trimmed());
    // A missing key arrives here as an empty text, fails the match and gives "nothing" rather than
    // an error.
    if (!m.hasMatch()) return std::optional<QDateTime>();
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Padded on the right, because the digits are a decimal fraction: ".5" becomes 500000 and then
    // 500 ms, ".045" becomes 45000 and then 45 ms.
    const int ms = m.captured(7).isEmpty() ? 0 : m.captured(7).leftJustified(6, QLatin1Char('0')).toInt() / 1000;
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    // The pattern checks only the digits' layout, so month 13 or hour 25 gets this far and is
    // turned away here.
    if (!date.isValid() || !time.isValid()) return std::optional<QDateTime>();
    // Read as local time because save_tracks() writes local time without an offset.
    return std::optional<QDateTime>(QDateTime(date, time, Qt::LocalTime));
}

Status TracksDatabase::clear_tracks() const {
    return run(path_, [](SqlConnection &c) {
        c.exec("DELETE FROM tracks");
        // Goes in the same transaction as the rows, so an emptied catalogue does not keep an old
        // refresh time. Other metadata keys stay.
        c.exec("DELETE FROM metadata WHERE key = 'last_refresh'");
    });
}

Result<std::optional<SongInfo>> TracksDatabase::get_track_by_url(const QString &url) const {
    return run(path_, [&](SqlConnection &c) {
        SqlStatement st(c, (QByteArray("SELECT ") + kSongColumns + " FROM tracks WHERE url = ?").constData());
        st.bind(1, url);
        // The url is compared exactly and is unique in the table, so one step is enough.
        return st.step() ? std::optional<SongInfo>(song_at(st)) : std::optional<SongInfo>();
    });
}

} // namespace qv
