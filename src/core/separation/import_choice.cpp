/*
 * Words the texts that tell the user where a stem split can run, and picks the backend an import
 * choice needs. The functions keep no state and work from their arguments alone.
 */
#include "core/separation/import_choice.h"

#include "core/net/credits.h"

#include <cmath>

namespace qv {

namespace {

// Minutes with one decimal, rounded up: a song just over the cap never
// reads as the cap itself ("20.1 min", not "20.0 min", for 1201 s).
QString minutes_rounded_up(double seconds) {
    // Six seconds are a tenth of a minute. 1201 s gives 200.17, rounded up to 201 and shown as
    // "20.1"; 1200 s gives exactly 200, "20.0".
    const auto tenths = static_cast<qint64>(std::ceil(seconds / 6.0));
    return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

} // namespace

CloudBackendState cloud_backend_state(bool signed_in, double duration_s, int max_seconds,
                                      std::optional<qint64> est_credits, std::optional<qint64> balance) {
    if (!signed_in) return {QStringLiteral("sign in (Settings → Account) to use credits"), false};
    // The first obstacle found sets the text: sign-in, then length, then credits. A song exactly
    // at the cap passes, and so does an unmeasured one with duration 0.
    if (duration_s > 0 && duration_s > max_seconds)
        return {QStringLiteral("song is %1 min - over the %2-minute cloud cap")
                    .arg(minutes_rounded_up(duration_s))
                    .arg(max_seconds / 60),
                false};
    // A shortage needs both numbers known; without a balance the button stays enabled. A balance
    // equal to the estimate is enough.
    if (est_credits && balance && *est_credits > *balance)
        return {QStringLiteral("about %1 - you have %2").arg(credits_phrase(*est_credits)).arg(*balance), false};
    if (est_credits) {
        QString text = QStringLiteral("fast GPU, about ") + credits_phrase(*est_credits);
        if (balance) text += QStringLiteral(" - you have %1").arg(*balance);
        return {text, true};
    }
    return {QStringLiteral("fast GPU, uses Quivolt AI credits"), true};
}

QString local_backend_detail(bool engine_installed, const QString &download_size) {
    if (engine_installed) return QStringLiteral("engine installed - free, offline");
    return QStringLiteral("one-time %1 engine download, then free").arg(download_size);
}

QString click_hint_sentence(const QString &hint, double confidence) {
    if (hint.isEmpty()) return {};
    return QStringLiteral(" A click was detected in the %1 channel%2")
        .arg(hint, confidence < 0.75 ? QStringLiteral(" (likely).") : QStringLiteral("."));
}

std::optional<QString> import_stem_backend(const QString &choice, bool also_split_music, const QString &split_mode) {
    if (choice == QLatin1String(OPEN_ONLY) || choice.isEmpty()) return std::nullopt;
    // Any choice that passes both tests yields the split mode, not the choice itself.
    if (choice == QLatin1String(CLICK_SPLIT) && !also_split_music) return std::nullopt;
    return split_mode;
}

} // namespace qv
