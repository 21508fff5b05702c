#pragma once
// Parsing documents from outside that may hold arrays of any length.
#include "core/util/json.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace qv {

// Every array keeps at most `max_items` elements and the rest is never
// stored, so a small file cannot make the parse take gigabytes.
std::optional<ojson> parse_json_capped(const QByteArray &text, size_t max_items, QString *error = nullptr);

} // namespace qv
