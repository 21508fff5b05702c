/*
 * Small text helpers for keyword lists and export names; they keep no state, and only the search
 * for a free file name looks at the disk.
 */
#include "core/library/library_export.h"
#include "core/util/safe_name.h"

#include <QDir>
#include <QFileInfo>

namespace qv {

QStringList parse_keywords(const QString &text) {
    QStringList out;
    for (const QString &piece : text.split(u',')) {
        const QString k = piece.trimmed();
        if (!k.isEmpty()) out << k;
    }
    return out;
}

QStringList merge_keywords(const QStringList &existing, const QStringList &added) {
    QStringList out;
    for (const QStringList *list : {&existing, &added})
        for (const QString &k : *list)
            if (!out.contains(k)) out << k;
    return out;
}

QString export_stamp(const QDateTime &local_time) {
    // HH is the 24-hour clock. The text has no colon, which Windows does not allow in file names.
    return local_time.toString(QStringLiteral("yyyy-MM-dd_HH-mm"));
}

QString free_file_name(const QString &dir, const QString &stem, const QString &ext) {
    const QDir d(dir);
    QString name = stem + ext;
    // With "Set.zip" and "Set_2.zip" present, n stops at 3 and gives "Set_3.zip". Nothing is
    // created, so the name is free only as of this check.
    for (int n = 2; QFileInfo::exists(d.filePath(name)); ++n) name = QStringLiteral("%1_%2%3").arg(stem).arg(n).arg(ext);
    return name;
}

QString file_safe_title(const QString &title, const QString &fallback) { return safe_name(title, fallback); }

QString song_count_text(int n) {
    return QStringLiteral("%1 song%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

} // namespace qv
