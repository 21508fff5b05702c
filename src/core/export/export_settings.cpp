/*
 * Reads the export options from QSettings. Each function opens the store anew, so a changed option
 * is seen by the next call, and a missing key gives a default.
 */
#include "core/export/export_settings.h"

#include <QSettings>

namespace qv {

std::optional<int> plausible_bitrate_kbps(const QString &text) {
    QString digits = text.trimmed();
    if (digits.endsWith(QLatin1Char('k'), Qt::CaseInsensitive)) digits.chop(1);
    bool ok = false;
    const int kbps = digits.toInt(&ok);
    // "320K" gives 320, while "7k" falls below the range and "192kk" fails in toInt, as only one k
    // is dropped.
    if (!ok || kbps < 8 || kbps > 512) return std::nullopt;
    return kbps;
}

ExportSettings ExportSettings::from_settings() {
    const QSettings settings;
    ExportSettings s;
    s.export_mono = settings.value(EXPORT_MONO_KEY, false).toBool();
    const QString bitrate = settings.value(EXPORT_BITRATE_KEY).toString().trimmed();
    // A blank or missing value keeps the struct's "192k".
    if (!bitrate.isEmpty()) s.export_bitrate = bitrate;
    return s;
}

bool combine_intro_click_setting() {
    return QSettings().value(COMBINE_INTRO_CLICK_KEY, true).toBool();
}

QString qlc_template_path_setting() {
    return QSettings().value(QLC_TEMPLATE_PATH_KEY).toString();
}

bool qlc_enable_fades_setting() { return QSettings().value(QLC_ENABLE_FADES_KEY, false).toBool(); }

} // namespace qv
