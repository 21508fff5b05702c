#include "core/ossicsync/engine_records.h"

#include "core/util/rounding.h"

#include <QStringList>
#include <algorithm>

namespace qv {

QString lrc_time_tag(int64_t ms) {
    // Rounded to whole hundredths first, so 59.996 s carries into the next
    // minute ("[01:00.00]") instead of reading "[00:60.00]".
    const int64_t cs = round_half_even_i64(static_cast<double>(std::max<int64_t>(0, ms)) / 10.0);
    const int64_t minutes = cs / 6000;
    const int64_t rest = cs % 6000;
    return QStringLiteral("[%1:%2.%3]")
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(rest / 100, 2, 10, QLatin1Char('0'))
        .arg(rest % 100, 2, 10, QLatin1Char('0'));
}

QString OssicSyncResult::to_lrc() const {
    QStringList out;
    for (const SyncedLine &line : lines) out << lrc_time_tag(line.timestamp_ms) + QLatin1Char(' ') + line.text;
    return out.join(QLatin1Char('\n'));
}

} // namespace qv
