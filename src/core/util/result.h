#pragma once
// The one result type for expected failures: a value, or an error text fit for
// the user. [[nodiscard]] so an ignored failure does not compile quietly.
//
//   Result<int> parse(...) { if (bad) return fail("Not a number"); return 42; }
//   Status save(...)       { if (!ok) return fail(why); return {}; }
#include <QString>

#include <optional>
#include <type_traits>
#include <utility>

namespace qv {

// Converts to any Result<T>; `return fail("…")` reads naturally at call sites.
// `kind` names the few failures callers must tell apart (a wait that timed
// out, a sign-in the site refused): a static text, carried wherever the
// failure is passed on unchanged. See failure_kind.h.
struct [[nodiscard]] Failure {
    QString error;
    const char *kind = nullptr;
};

inline Failure fail(QString error) {
    // An empty text would read as success; keep failures recognisable.
    if (error.isEmpty()) error = QStringLiteral("Unknown error");
    return Failure{std::move(error)};
}

template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_reference_v<T>, "Result holds values");

public:
    Result(const T &value) : value_(value) {}
    Result(T &&value) : value_(std::move(value)) {}
    template <class U,
              std::enable_if_t<std::is_constructible_v<T, U &&> &&
                                   !std::is_same_v<std::decay_t<U>, T> &&
                                   !std::is_same_v<std::decay_t<U>, Failure> &&
                                   !std::is_same_v<std::decay_t<U>, Result>,
                               int> = 0>
    Result(U &&value) : value_(T(std::forward<U>(value))) {}
    Result(Failure failure) : error_(std::move(failure.error)), kind_(failure.kind) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    // Only valid when ok().
    const T &value() const & { return *value_; }
    T &value() & { return *value_; }
    T &&value() && { return std::move(*value_); }
    const T &operator*() const & { return *value_; }
    T &operator*() & { return *value_; }
    const T *operator->() const { return &*value_; }
    T *operator->() { return &*value_; }

    template <class U>
    T value_or(U &&fallback) const & {
        return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

    // Empty when ok().
    const QString &error() const { return error_; }

    // The failure's kind, or null (also when ok()).
    const char *kind() const { return kind_; }

    // Passes this failure on as another result type.
    Failure failure() const { return Failure{error_, kind_}; }

private:
    std::optional<T> value_;
    QString error_;
    const char *kind_ = nullptr;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : error_(std::move(failure.error)), kind_(failure.kind), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const QString &error() const { return error_; }
    const char *kind() const { return kind_; }
    Failure failure() const { return Failure{error_, kind_}; }

private:
    QString error_;
    const char *kind_ = nullptr;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qv
