/*
 * Collects the output as raw bytes and converts them once at the end, so a character spread over
 * several escapes decodes whole.
 */
#include "core/util/percent_decode.h"
#include "core/util/hex_digit.h"

#include <QByteArray>

namespace qv {

QString percent_decoded(const QString &text) {
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, "A".
            out.append(char(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2])));
            i += 2;
        } else {
            out.append(in[i]);
        }
    }
    return QString::fromUtf8(out);
}

} // namespace qv
