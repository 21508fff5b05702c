#pragma once
// Window-free pieces of the Library's commands and exports: keyword text,
// package names and set titles.
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace qv {

// "a, , b " -> {"a", "b"}: split at commas, trimmed, empty pieces dropped.
QStringList parse_keywords(const QString &text);
// `existing` followed by `added`, each text once (the first kept; exact comparison).
QStringList merge_keywords(const QStringList &existing, const QStringList &added);

// "2026-03-01_18-05" for five past six in the evening of that day.
QString export_stamp(const QDateTime &local_time);
// "{stem}{ext}" in `dir`, or the first of "{stem}_2{ext}", "{stem}_3{ext}" …
// that does not exist there yet.
QString free_file_name(const QString &dir, const QString &stem, const QString &ext);

// Letters, digits, blanks, "-" and "_" of the title, trimmed; "Quivolt Set"
// when nothing is left.
QString file_safe_title(const QString &title, const QString &fallback = QStringLiteral("Quivolt Set"));
// "1 song", "3 songs".
QString song_count_text(int n);

} // namespace qv
