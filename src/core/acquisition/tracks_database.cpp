#include "core/acquisition/tracks_database.h"

#include "core/app/app_paths.h"
#include "core/util/clock.h"

#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <sqlite3.h>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcTracksDb, "tracks_database")

namespace qv {

namespace {

// Internal control flow only: thrown by the helpers below and always caught
// in run(), which turns it into the call's error.
struct SqlFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    explicit Connection(const QString &path) {
        const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       nullptr);
        if (rc != SQLITE_OK) {
            const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw SqlFailure("cannot open " + path.toStdString() + ": " + msg);
        }
        // Another thread's save holds the file for one transaction at most.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *handle() const { return db_; }
    void exec(const char *sql) {
        char *err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw SqlFailure(msg);
        }
    }

private:
    sqlite3 *db_ = nullptr;
};

class Statement {
public:
    Statement(Connection &c, const char *sql) : db_(c.handle()) {
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw SqlFailure(sqlite3_errmsg(db_));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int i, const QString &v) {
        const QByteArray utf8 = v.toUtf8();
        check(sqlite3_bind_text(stmt_, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bind_null(int i) {
        check(sqlite3_bind_null(stmt_, i));
        return *this;
    }
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SqlFailure(sqlite3_errmsg(db_));
    }
    void run_once() {
        while (step()) {
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    long long int_at(int col) const { return sqlite3_column_int64(stmt_, col); }
    QString text_at(int col) const {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(stmt_, col)) : QString();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw SqlFailure(sqlite3_errmsg(db_));
    }
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

// Opens a connection, runs `body` in one transaction and commits; any failure
// rolls back and becomes the result's error.
template <class F>
auto run(const QString &path, F &&body) {
    using R = decltype(body(std::declval<Connection &>()));
    using Out = std::conditional_t<std::is_void_v<R>, Status, Result<R>>;
    try {
        Connection conn(path);
        conn.exec("BEGIN");
        try {
            if constexpr (std::is_void_v<R>) {
                body(conn);
                conn.exec("COMMIT");
                return Out{};
            } else {
                R value = body(conn);
                conn.exec("COMMIT");
                return Out(std::move(value));
            }
        } catch (...) {
            sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception &e) {
        return Out(fail(QString::fromUtf8(e.what())));
    }
}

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

const char *const kSongColumns = "song_id, title, artist, url";

SongInfo song_at(const Statement &st) {
    SongInfo s;
    s.id = st.text_at(0).toStdString();
    s.title = st.text_at(1).toStdString();
    s.artist = st.text_at(2).toStdString();
    s.url = st.text_at(3).toStdString();
    return s;
}

QString with_fraction(const QDateTime &t, const char *date_time_format) {
    QString text = t.toString(QString::fromLatin1(date_time_format));
    if (const int ms = t.time().msec(); ms != 0) text += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    return text;
}

} // namespace

TracksDatabase::TracksDatabase(const QString &db_path) : path_(db_path.isEmpty() ? get_database_path() : db_path) {
    qCDebug(lcTracksDb, "Tracks database: %s", qUtf8Printable(path_));
    QDir().mkpath(QFileInfo(path_).absolutePath());
    init_ = run(path_, [](Connection &c) { c.exec(kSchema); });
    if (!init_) qCWarning(lcTracksDb, "Could not prepare %s: %s", qUtf8Printable(path_), qUtf8Printable(init_.error()));
}

QString TracksDatabase::get_database_path() { return QDir(get_app_data_dir()).filePath(QStringLiteral("tracks.db")); }

QString TracksDatabase::timestamp_text(const QDateTime &local) { return with_fraction(local, "yyyy-MM-dd HH:mm:ss"); }

QString TracksDatabase::iso_text(const QDateTime &local) { return with_fraction(local, "yyyy-MM-ddTHH:mm:ss"); }

Result<int> TracksDatabase::save_tracks(const std::vector<SongInfo> &songs) const {
    const QDateTime now = app_clock().now().toLocalTime();
    auto saved = run(path_, [&](Connection &c) {
        Statement up(c, "INSERT INTO tracks (song_id, title, artist, url, updated_at) VALUES (?, ?, ?, ?, ?) "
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
            up.run_once();
        }
        Statement meta(c, "INSERT INTO metadata (key, value) VALUES ('last_refresh', ?) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        meta.bind(1, iso_text(now));
        meta.run_once();
        return static_cast<int>(songs.size());
    });
    if (saved) qCInfo(lcTracksDb, "Saved %d tracks to database", *saved);
    return saved;
}

Result<std::vector<SongInfo>> TracksDatabase::load_tracks() const {
    auto songs = run(path_, [](Connection &c) {
        std::vector<SongInfo> out;
        Statement st(c, (QByteArray("SELECT ") + kSongColumns + " FROM tracks ORDER BY title ASC, id ASC").constData());
        while (st.step()) out.push_back(song_at(st));
        return out;
    });
    if (songs) qCInfo(lcTracksDb, "Loaded %d tracks from database", int(songs->size()));
    return songs;
}

Result<int> TracksDatabase::get_track_count() const {
    return run(path_, [](Connection &c) {
        Statement st(c, "SELECT COUNT(*) FROM tracks");
        return st.step() ? static_cast<int>(st.int_at(0)) : 0;
    });
}

Result<bool> TracksDatabase::has_tracks() const {
    const auto n = get_track_count();
    if (!n) return n.failure();
    return *n > 0;
}

Result<std::optional<QDateTime>> TracksDatabase::get_last_refresh() const {
    auto text = run(path_, [](Connection &c) {
        Statement st(c, "SELECT value FROM metadata WHERE key = 'last_refresh'");
        return st.step() ? st.text_at(0) : QString();
    });
    if (!text) return text.failure();
    static const QRegularExpression iso(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?$)"));
    const auto m = iso.match(text->trimmed());
    if (!m.hasMatch()) return std::optional<QDateTime>();
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int ms = m.captured(7).isEmpty() ? 0 : m.captured(7).leftJustified(6, QLatin1Char('0')).toInt() / 1000;
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    if (!date.isValid() || !time.isValid()) return std::optional<QDateTime>();
    return std::optional<QDateTime>(QDateTime(date, time, Qt::LocalTime));
}

Status TracksDatabase::clear_tracks() const {
    return run(path_, [](Connection &c) {
        c.exec("DELETE FROM tracks");
        c.exec("DELETE FROM metadata WHERE key = 'last_refresh'");
    });
}

Result<std::optional<SongInfo>> TracksDatabase::get_track_by_url(const QString &url) const {
    return run(path_, [&](Connection &c) {
        Statement st(c, (QByteArray("SELECT ") + kSongColumns + " FROM tracks WHERE url = ?").constData());
        st.bind(1, url);
        return st.step() ? std::optional<SongInfo>(song_at(st)) : std::optional<SongInfo>();
    });
}

} // namespace qv
