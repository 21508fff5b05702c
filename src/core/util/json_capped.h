#pragma once
// Parsing documents from outside that may hold arrays of any length.
#include "core/util/json.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace qv {

// Lists and objects nested deeper than this are refused by both readers
// (this one and parse_json): copying or writing a tree recurses once per
// level, and no real document comes near it.
inline constexpr int MAX_JSON_DEPTH = 256;
QString json_too_deep_text();

// Every array keeps at most `max_items` elements and the rest is never
// stored, so a small file cannot make the parse take gigabytes.
std::optional<ojson> parse_json_capped(const QByteArray &text, size_t max_items, QString *error = nullptr);

} // namespace qv
