#pragma once
// A thin layer over SQLite for the program's small databases: a connection,
// prepared statements and one transaction per call. Failures are thrown as
// SqlFailure inside the layer; each database's own calls catch them and
// return them as results.
#include "core/util/result.h"

#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

// Internal control flow only: thrown by the helpers below and always caught
// by the database's own call, which turns it into the call's error.
struct SqlFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SqlConnection {
public:
    // Opens or creates the file.
    explicit SqlConnection(const QString &path);
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    // Waits up to `timeout` for another connection's lock with SQLite's own
    // back-off.
    void wait_when_busy(std::chrono::milliseconds timeout);
    // Waits up to `timeout`, polling every 2 ms. SQLite's own timeout backs
    // off to 100 ms sleeps, which lets a busy writer on another thread keep
    // taking the lock until the waiter gives up.
    void poll_when_busy(std::chrono::milliseconds timeout);

    sqlite3 *handle() const { return db_; }
    void exec(const char *sql);
    int changes() const;

private:
    static int on_busy(void *self, int count);

    sqlite3 *db_ = nullptr;
    std::chrono::milliseconds busy_timeout_{0};
    std::chrono::steady_clock::time_point busy_since_;
};

class SqlStatement {
public:
    SqlStatement(SqlConnection &c, const char *sql);
    ~SqlStatement();
    SqlStatement(const SqlStatement &) = delete;
    SqlStatement &operator=(const SqlStatement &) = delete;

    SqlStatement &bind(int i, const QString &v);
    SqlStatement &bind(int i, long long v);
    SqlStatement &bind(int i, int v) { return bind(i, static_cast<long long>(v)); }
    SqlStatement &bind(int i, bool v) { return bind(i, v ? 1LL : 0LL); }
    SqlStatement &bind(int i, const std::optional<int> &v);
    SqlStatement &bind_null(int i);

    // True for a row, false when done.
    bool step();
    void run() {
        while (step()) {
        }
    }
    void reset();
    // Runs to the end and makes the statement ready for new bindings.
    void run_once() {
        run();
        reset();
    }

    bool is_null(int col) const;
    long long int_at(int col) const;
    std::optional<int> opt_int_at(int col) const {
        if (is_null(col)) return std::nullopt;
        return static_cast<int>(int_at(col));
    }
    QString text_at(int col) const;

private:
    void check(int rc);
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

// What a transaction of `F` returns: Status for a body returning nothing,
// else a Result of the body's value.
template <class F>
using SqlOutcome = std::conditional_t<std::is_void_v<decltype(std::declval<F>()(std::declval<SqlConnection &>()))>,
                                      Status,
                                      Result<decltype(std::declval<F>()(std::declval<SqlConnection &>()))>>;

void sql_rollback(SqlConnection &conn) noexcept;

// Runs `body` between `begin` ("BEGIN" or "BEGIN IMMEDIATE") and COMMIT; a
// failure in the body rolls back and is thrown on.
template <class F>
SqlOutcome<F> sql_transaction(SqlConnection &conn, const char *begin, F &&body) {
    using R = decltype(body(conn));
    conn.exec(begin);
    try {
        if constexpr (std::is_void_v<R>) {
            body(conn);
            conn.exec("COMMIT");
            return SqlOutcome<F>{};
        } else {
            R value = body(conn);
            conn.exec("COMMIT");
            return SqlOutcome<F>(std::move(value));
        }
    } catch (...) {
        sql_rollback(conn);
        throw;
    }
}

} // namespace qv
