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
// kind gives the default; numbers stored as text are read as numbers.
QString json_str(const ojson &obj, const char *key, const QString &def = {});
double json_double(const ojson &obj, const char *key, double def = 0.0);
int64_t json_int(const ojson &obj, const char *key, int64_t def = 0);
bool json_bool(const ojson &obj, const char *key, bool def = false);
QStringList json_str_list(const ojson &obj, const char *key);

// Same conversions on a bare value.
std::optional<double> json_as_double(const ojson &v);
std::optional<bool> json_as_bool(const ojson &v);

} // namespace qv
