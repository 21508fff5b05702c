/*
 * Turns JSON trees into text and back, and reads single values out of them with lenient
 * conversions. Text is parsed in parse_json, which measures the nesting before the parser builds a
 * tree; read_json_file puts file access in front of it. The readers by key look up a member and
 * hand it to a few shared conversions, so a value mostly converts alike whether the caller wants a
 * default or an optional. Failures come back as nullopt or the default, with a message where the
 * caller passed a place for one.
 */
#include "core/util/json.h"

#include "core/util/checked.h"
#include "core/util/json_capped.h"

#include <QFile>
#include <cmath>

namespace qv {

std::string dump_json(const ojson &value, int indent) {
    // Invalid UTF-8 in a string becomes a replacement character; the library's default handler
    // would throw instead.
    return value.dump(indent, ' ', /*ensure_ascii=*/true,
                      nlohmann::json::error_handler_t::replace);
}

QByteArray dump_json_bytes(const ojson &value, int indent) {
    return QByteArray::fromStdString(dump_json(value, indent));
}

// Walks the containers itself, because dump() offers compact text without blanks or indented
// lines, but not one line with blanks. Keys and scalars still go through dump() for quoting and
// escaping. An object with a list of 1 and 2 under "a" comes out as {"a": [1, 2]}.
std::string dump_json_inline(const ojson &value) {
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += ojson(it.key()).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
            out += ": ";
            out += dump_json_inline(it.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto &v : value) {
            if (!first) out += ", ";
            first = false;
            out += dump_json_inline(v);
        }
        return out + "]";
    }
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

namespace {

// Whether lists and objects nest deeper than `limit` anywhere (text inside
// strings aside); the text need not be valid.
bool nested_deeper_than(const QByteArray &text, int limit) {
    // Single bytes are enough to go by: quotes, backslashes and brackets are ASCII and do not
    // occur inside a multi-byte UTF-8 character. With a limit of 2, the third open bracket in [[[
    // returns true.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string, and the second of two backslashes does not escape the quote that follows.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            // Stray closing brackets can take the count below zero; the parser rejects such text
            // afterwards.
            --depth;
        }
    }
    return false;
}

} // namespace

QString json_too_deep_text() {
    return QStringLiteral("The JSON document is nested too deeply (more than %1 levels).").arg(MAX_JSON_DEPTH);
}

std::optional<ojson> parse_json(const QByteArray &text, QString *error) {
    // Must come before the parse, so that a tree too deep to be copied or written by recursion is
    // never built.
    if (nested_deeper_than(text, MAX_JSON_DEPTH)) {
        if (error) *error = json_too_deep_text();
        return std::nullopt;
    }
    try {
        return ojson::parse(text.constBegin(), text.constEnd());
    } catch (const std::exception &e) {
        if (error) *error = QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

std::optional<ojson> read_json_file(const QString &path, QString *error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = f.errorString();
        return std::nullopt;
    }
    // An empty file fails here too, since empty text is not a JSON document.
    return parse_json(f.readAll(), error);
}

ojson to_json(const QStringList &list) {
    ojson arr = ojson::array();
    for (const auto &s : list) arr.push_back(s.toStdString());
    return arr;
}

QString to_qstring(const ojson &v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Unsigned comes before integer because is_number_integer is true for unsigned values as well,
    // and reading those past the int64 range as signed would make them negative.
    if (v.is_number_unsigned()) return QString::number(v.get<uint64_t>());
    if (v.is_number_integer()) return QString::number(v.get<int64_t>());
    // 17 significant digits bring a double back exactly when read again, though 0.1 is written as
    // 0.10000000000000001.
    if (v.is_number()) return QString::number(v.get<double>(), 'g', 17);
    return {};
}

namespace {

// A JSON number as a whole number: integers as they are (an unsigned one past
// the range saturates), finite reals truncated and saturated; NaN and
// infinities are no number.
std::optional<int64_t> whole_number(const ojson &v) {
    // For example, 18446744073709551615 becomes 9223372036854775807.
    if (v.is_number_unsigned()) return saturate_cast<int64_t>(v.get<uint64_t>());
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return saturate_cast<int64_t>(d);
    }
    return std::nullopt;
}

} // namespace

std::optional<double> json_as_double(const ojson &v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
        if (ok && std::isfinite(d)) return d;
    }
    return std::nullopt;
}

std::optional<bool> json_as_bool(const ojson &v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const QString s = QString::fromStdString(v.get<std::string>()).trimmed().toLower();
        if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
        // Blank text counts as false, while an unknown word such as "maybe" is absent, which lets
        // json_bool fall back to its default.
        if (s == "false" || s == "0" || s == "no" || s == "off" || s.isEmpty()) return false;
    }
    return std::nullopt;
}

QString json_str(const ojson &obj, const char *key, const QString &def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    // Null and containers are caught here because to_qstring would turn them into empty text
    // instead of the default.
    if (it == obj.end() || it->is_null() || it->is_object() || it->is_array()) return def;
    return to_qstring(*it);
}

double json_double(const ojson &obj, const char *key, double def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    return json_as_double(*it).value_or(def);
}

int64_t json_int(const ojson &obj, const char *key, int64_t def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    // Numbers avoid the way through double, which is exact for whole numbers only up to 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    if (it->is_number()) return whole_number(*it).value_or(def);
    // Text and booleans do go through double, so "12.7" gives 12 and true gives 1.
    if (auto d = json_as_double(*it)) return saturate_cast<int64_t>(*d);
    return def;
}

bool json_bool(const ojson &obj, const char *key, bool def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return def;
    return json_as_bool(*it).value_or(def);
}

QStringList json_str_list(const ojson &obj, const char *key) {
    QStringList out;
    if (!obj.is_object()) return out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    // Entries other than text and numbers are left out, so positions in the result need not match
    // those in the array.
    for (const auto &v : *it)
        if (v.is_string() || v.is_number()) out << to_qstring(v);
    return out;
}

// ---- optional readers ----------------------------------------------------------

std::optional<int64_t> json_as_int(const ojson &v) {
    if (v.is_number()) return whole_number(v);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        bool ok = false;
        // Read as an integer directly, so long digit strings stay exact; text past the int64 range
        // is absent here, whereas json_opt_int saturates it.
        const qlonglong n =
            QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok, 10);
        if (ok) return n;
    }
    return std::nullopt;
}

namespace {

// The value at `key`; nullptr when `obj` is not an object or the key is missing or null.
const ojson *present_member(const ojson &obj, const char *key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    // The pointer leads into obj itself, so it is good only while obj lives and is not changed.
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

} // namespace

std::optional<QString> json_opt_str(const ojson &obj, const char *key) {
    const ojson *v = present_member(obj, key);
    if (!v || v->is_object() || v->is_array()) return std::nullopt;
    return to_qstring(*v);
}

std::optional<double> json_opt_double(const ojson &obj, const char *key) {
    const ojson *v = present_member(obj, key);
    return v ? json_as_double(*v) : std::nullopt;
}

std::optional<int64_t> json_opt_int(const ojson &obj, const char *key) {
    const ojson *v = present_member(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number()) return whole_number(*v);
    // Looser than json_as_int: the text "1.5" gives 1 here and nothing there.
    if (auto d = json_as_double(*v)) return saturate_cast<int64_t>(*d);
    return std::nullopt;
}

std::optional<bool> json_opt_bool(const ojson &obj, const char *key) {
    const ojson *v = present_member(obj, key);
    return v ? json_as_bool(*v) : std::nullopt;
}

} // namespace qv
