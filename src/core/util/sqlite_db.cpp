/*
 * Turns failed SQLite opens, executes, prepares, binds and steps into thrown SqlFailure.
 * Statements keep the connection's raw handle for their error texts, so the connection must
 * outlive them. A statement is bound, stepped until no row is left, and reset before it is bound
 * again.
 */
#include "core/util/sqlite_db.h"

#include <QByteArray>

#include <sqlite3.h>

#include <string>

namespace qv {

SqlConnection::SqlConnection(const QString &path) {
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails. Its message is copied before the
        // close, and the close happens here because a throwing constructor never reaches the
        // destructor.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqlFailure("cannot open " + path.toStdString() + ": " + msg);
    }
}

SqlConnection::~SqlConnection() { sqlite3_close_v2(db_); }

void SqlConnection::wait_when_busy(std::chrono::milliseconds timeout) {
    sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

// A connection has one busy handler, so the later of this call and wait_when_busy() wins.
void SqlConnection::poll_when_busy(std::chrono::milliseconds timeout) {
    busy_timeout_ = timeout;
    sqlite3_busy_handler(db_, &SqlConnection::on_busy, this);
}

int SqlConnection::on_busy(void *self, int count) {
    auto *c = static_cast<SqlConnection *>(self);
    const auto now = std::chrono::steady_clock::now();
    // SQLite counts from 0 for each new wait, which restarts the clock. Returning 0 gives up: with
    // a 50 ms timeout, the first call at or after 50 ms ends the wait.
    if (count == 0) c->busy_since_ = now;
    if (now - c->busy_since_ >= c->busy_timeout_) return 0;
    sqlite3_sleep(2);
    return 1;
}

void SqlConnection::exec(const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw SqlFailure(msg);
    }
}

int SqlConnection::changes() const { return sqlite3_changes(db_); }

// The result is ignored because SQLite may already have rolled back by itself, and
// sql_transaction() is about to rethrow the original error.
void sql_rollback(SqlConnection &conn) noexcept {
    sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

SqlStatement::SqlStatement(SqlConnection &c, const char *sql) : db_(c.handle()) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw SqlFailure(sqlite3_errmsg(db_));
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

SqlStatement &SqlStatement::bind(int i, const QString &v) {
    const QByteArray utf8 = v.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the text, as `utf8` is gone on return.
    check(sqlite3_bind_text(stmt_, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
    return *this;
}

SqlStatement &SqlStatement::bind(int i, long long v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
}

SqlStatement &SqlStatement::bind(int i, const std::optional<int> &v) {
    if (v) return bind(i, *v);
    return bind_null(i);
}

SqlStatement &SqlStatement::bind_null(int i) {
    check(sqlite3_bind_null(stmt_, i));
    return *this;
}

bool SqlStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlFailure(sqlite3_errmsg(db_));
}

// sqlite3_reset() keeps the old bindings, so they are cleared separately; a parameter not bound
// again is then NULL.
void SqlStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool SqlStatement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

long long SqlStatement::int_at(int col) const { return sqlite3_column_int64(stmt_, col); }

QString SqlStatement::text_at(int col) const {
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    // A NULL column gives a null QString. The byte count is asked for after the text, so it
    // measures the UTF-8 form.
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(stmt_, col)) : QString();
}

void SqlStatement::check(int rc) {
    if (rc != SQLITE_OK) throw SqlFailure(sqlite3_errmsg(db_));
}

} // namespace qv
