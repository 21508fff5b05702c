/*
 * Builds chart file names from titles and gives chosen paths the chart ending, ignoring case when
 * checking the present one.
 */
#include "core/charts/chart_files.h"

#include "core/library/arrangement.h"
#include "core/library/library_export.h"

namespace qv {

QString chart_file_name(const QString &title) {
    return file_safe_title(title, QStringLiteral("arrangement")) + ARRANGEMENT_EXT;
}

QString with_chart_extension(const QString &path) {
    if (path.endsWith(ARRANGEMENT_EXT, Qt::CaseInsensitive)) return path;
    QString p = path;
    // "Song.json" becomes "Song.varr.json", not "Song.json.varr.json".
    if (p.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) p.chop(5);
    return p + ARRANGEMENT_EXT;
}

} // namespace qv
