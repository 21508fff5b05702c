/*
 * Joins the texts of the set status bits with commas in a fixed order, input before output and
 * priming last; unknown bits add nothing and zero gives an empty string.
 */
#include "core/engine/audio_backend.h"

#include <QStringList>

namespace qv {

QString callback_status_text(unsigned flags) {
    QStringList parts;
    if (flags & STATUS_INPUT_UNDERFLOW) parts << QStringLiteral("input underflow");
    if (flags & STATUS_INPUT_OVERFLOW) parts << QStringLiteral("input overflow");
    if (flags & STATUS_OUTPUT_UNDERFLOW) parts << QStringLiteral("output underflow");
    if (flags & STATUS_OUTPUT_OVERFLOW) parts << QStringLiteral("output overflow");
    if (flags & STATUS_PRIMING_OUTPUT) parts << QStringLiteral("priming output");
    return parts.join(QStringLiteral(", "));
}

} // namespace qv
