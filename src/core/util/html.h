#pragma once
// Escaping text for HTML: &, <, >, " and ' (as &#x27;), so it is safe in
// element content and in quoted attribute values.

#include <QString>

#include <string>
#include <string_view>

namespace qv {

std::string html_escape(std::string_view text);
QString html_escape(const QString &text);

} // namespace qv
