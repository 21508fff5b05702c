#pragma once
#include <QString>

namespace qv {

// Decodes "%XX" escapes as bytes of UTF-8. A "%" not followed by two hex
// digits is kept as written ("50%", "na%ZZme"), never turned into U+FFFD.
QString percent_decoded(const QString &text);

} // namespace qv
