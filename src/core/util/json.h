#pragma once
// Ordered JSON for every file the program writes. Qt's JSON objects sort their
// keys, so documents are built on nlohmann::ordered_json, which keeps the
// insertion order. Written text is indent 2, ASCII only (non-ASCII as \u
// escapes) and floats keep their fraction ("1.0").
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <vector>

namespace qv {

using ojson = nlohmann::ordered_json;

// Text form with the project's conventions (indent < 0 gives compact text).
std::string dump_json(const ojson &value, int indent = 2);
QByteArray dump_json_bytes(const ojson &value, int indent = 2);

// One-line form with ", " between members and ": " after keys (the default
// separators of Python's json module), ASCII only.
std::string dump_json_inline(const ojson &value);

// Parses text; on failure returns nullopt and, when asked, the parser's message.
std::optional<ojson> parse_json(const QByteArray &text, QString *error = nullptr);

// Reads and parses a file; nullopt when it is missing, unreadable or not JSON.
std::optional<ojson> read_json_file(const QString &path, QString *error = nullptr);

inline ojson to_json(const QString &s) { return s.toStdString(); }
ojson to_json(const QStringList &list);
QString to_qstring(const ojson &value);  // strings as they are, numbers/bools as text, else ""

// Lenient readers for dictionary forms: a missing key or a value of the wrong
// kind gives the default; numbers stored as text are read as numbers. Whole
// numbers saturate at the int64 range (reals are truncated first); a value
// that is no finite number is no number. Narrow further with saturate_cast.
QString json_str(const ojson &obj, const char *key, const QString &def = {});
double json_double(const ojson &obj, const char *key, double def = 0.0);
int64_t json_int(const ojson &obj, const char *key, int64_t def = 0);
bool json_bool(const ojson &obj, const char *key, bool def = false);
QStringList json_str_list(const ojson &obj, const char *key);

// Optional forms of the readers above: a missing key, null or a value that
// does not convert is absent.
std::optional<QString> json_opt_str(const ojson &obj, const char *key);
std::optional<double> json_opt_double(const ojson &obj, const char *key);
std::optional<int64_t> json_opt_int(const ojson &obj, const char *key);
std::optional<bool> json_opt_bool(const ojson &obj, const char *key);

// Same conversions on a bare value.
std::optional<double> json_as_double(const ojson &v);
std::optional<bool> json_as_bool(const ojson &v);
// Stricter integer reading: integers, finite numbers truncated, booleans as
// 0/1 and integer text ("12", not "1.5"); anything else is absent.
std::optional<int64_t> json_as_int(const ojson &v);

// An optional as its value, or null when absent.
template <class T>
ojson to_json(const std::optional<T> &v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, QString>)
        return to_json(*v);
    else
        return ojson(*v);
}

// The objects of the list at `key` (or of a bare list) read with T::from_dict;
// other entries are skipped, and anything but a list gives nothing.
template <class T>
std::vector<T> json_records(const ojson &list) {
    std::vector<T> out;
    if (!list.is_array()) return out;
    for (const auto &item : list)
        if (item.is_object()) out.push_back(T::from_dict(item));
    return out;
}
template <class T>
std::vector<T> json_records(const ojson &obj, const char *key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    return it == obj.end() ? std::vector<T>{} : json_records<T>(*it);
}

} // namespace qv
