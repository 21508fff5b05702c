#pragma once
// The Library table's text search and its time column, without widgets.
#include <QDateTime>
#include <QString>
#include <QStringView>

namespace qv {

// Lower case, accents dropped (NFD without combining marks) and the ten
// characters ' " - , ! ? . ( ) & removed; other punctuation and blanks stay.
QString normalize_search_text(QStringView text);

// Both sides already normalised: a substring, or a partial ratio of at least
// 90 (one wrong letter in ten still matches).
bool search_matches(const QString &query, const QString &field);

// "-" for 0; "just now", "{m}m ago", "{h}h ago", "{d}d ago" below a week
// (a time ahead of `now` is "just now"); else the local date "Jan 05, 2026".
QString format_relative_time(qint64 timestamp, const QDateTime &now);

// Newest modification time (seconds since the epoch) of the folder's project
// state and its recovery file; 0 when neither is there.
qint64 project_mtime(const QString &staging_path);

} // namespace qv
