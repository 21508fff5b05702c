#include "core/util/safe_name.h"

namespace qv {

QString safe_name(const QString &name, const QString &fallback) {
    QString out;
    // By code point, so letters outside the BMP survive as whole surrogate pairs.
    for (const char32_t cp : name.toUcs4()) {
        const bool keep = QChar::isLetter(cp) || QChar::isDigit(cp) || cp == U' ' || cp == U'-' || cp == U'_';
        if (keep) out += QString::fromUcs4(&cp, 1);
    }
    out = out.trimmed();
    return out.isEmpty() ? fallback : out;
}

} // namespace qv
