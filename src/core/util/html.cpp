/*
 * Two escapers for the same five characters, one over bytes and one over QString.
 */
#include "core/util/html.h"

namespace qv {

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte suits UTF-8, whose multi-byte characters hold no ASCII bytes.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

QString html_escape(const QString &text) {
    // toHtmlEscaped leaves the apostrophe alone, hence the second step.
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#x27;"));
}

} // namespace qv
