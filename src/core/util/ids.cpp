/*
 * Makes random identifiers from Qt's UUIDs and the system random generator.
 */
#include "core/util/ids.h"

#include <QRandomGenerator>
#include <QUuid>

namespace qv {

QString new_uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The first group of a UUID's text is eight hex digits, so no hyphen gets in.
QString new_short_id() { return new_uuid().left(8); }

QString random_hex(int n) {
    static const char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(n);
    auto *rng = QRandomGenerator::system();
    for (int i = 0; i < n; ++i) out.append(QChar(digits[rng->bounded(16)]));
    return out;
}

} // namespace qv
