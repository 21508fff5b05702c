#include "core/charts/chart_files.h"

#include "core/library/arrangement.h"

namespace qv {

QString chart_file_name(const QString &title) {
    QString base = title.trimmed();
    if (base.isEmpty()) base = QStringLiteral("arrangement");
    QString kept;
    for (const QChar c : base)
        if (c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('_')) kept += c;
    kept = kept.trimmed();
    if (kept.isEmpty()) kept = QStringLiteral("arrangement");
    return kept + ARRANGEMENT_EXT;
}

QString with_chart_extension(const QString &path) {
    if (path.endsWith(ARRANGEMENT_EXT, Qt::CaseInsensitive)) return path;
    QString p = path;
    if (p.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) p.chop(5);
    return p + ARRANGEMENT_EXT;
}

} // namespace qv
