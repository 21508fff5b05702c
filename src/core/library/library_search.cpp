/*
 * Matches a search query against a field and turns timestamps into short ages. The matcher folds
 * nothing itself, so query and field must both have gone through the normaliser first. A folder
 * without state files gets the time 0, which the formatter shows as a dash.
 */
#include "core/library/library_search.h"

#include "core/store/state_manager.h"
#include "core/util/fuzzy_ratio.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

namespace qv {

QString normalize_search_text(QStringView text) {
    QString folded = fold_for_search(text);
    folded.removeIf([](QChar c) {
        switch (c.unicode()) {
        case u'\'': case u'"': case u'-': case u',': case u'!':
        case u'?':  case u'.': case u'(': case u')': case u'&':
            return true;
        default:
            return false;
        }
    });
    return folded;
}

bool search_matches(const QString &query, const QString &field) {
    // The cheap substring test comes first; an empty query passes it for any field.
    if (field.contains(query)) return true;
    return fuzzy::partial_ratio(query, field) >= 90.0;
}

QString format_relative_time(qint64 timestamp, const QDateTime &now) {
    if (timestamp == 0) return QStringLiteral("-");
    // Integer division below rounds down, so 7199 seconds reads "1h ago"; a negative difference
    // falls into the first branch.
    const qint64 d = now.toSecsSinceEpoch() - timestamp;
    if (d < 60) return QStringLiteral("just now");
    if (d < 3600) return QStringLiteral("%1m ago").arg(d / 60);
    if (d < 86400) return QStringLiteral("%1h ago").arg(d / 3600);
    if (d < 604800) return QStringLiteral("%1d ago").arg(d / 86400);
    return QLocale::c().toString(QDateTime::fromSecsSinceEpoch(timestamp).toLocalTime(),
                                 QStringLiteral("MMM dd, yyyy"));
}

qint64 project_mtime(const QString &staging_path) {
    qint64 newest = 0;
    const QDir dir(staging_path);
    for (const char *name : {StateManager::WORKING_FILENAME, StateManager::AUTOSAVE_FILENAME}) {
        const QFileInfo info(dir.filePath(QString::fromLatin1(name)));
        if (!info.isFile()) continue;
        const QDateTime t = info.lastModified();
        if (t.isValid()) newest = std::max(newest, t.toSecsSinceEpoch());
    }
    return newest;
}

} // namespace qv
