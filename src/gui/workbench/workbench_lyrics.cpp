/*
 * Works out from settings and keys whether a sync can run, splits a combined title, and turns
 * timed words into one line per phrase; nothing is kept between calls.
 */
#include "gui/workbench/workbench_lyrics.h"

#include "core/net/credits.h"
#include "core/net/llm_client.h"

#include <QSettings>
#include <QStringList>

#include <cmath>

namespace qv {

std::pair<bool, QString> lyric_sync_availability() {
    if (!QSettings().value(QStringLiteral("enable_lyric_sync"), false).toBool())
        return {false, QStringLiteral("Auto-sync is turned off.\nTurn it on in Settings > Lyrics.")};
    if (elevenlabs_worker_key().isEmpty())
        return {false,
                QStringLiteral("Auto-sync needs a voice/transcription key.\nSet it up in Settings > Guide Voice.")};
    if (active_api_key().isEmpty())
        return {false, QStringLiteral("Auto-sync needs an AI provider key.\nSet it up in Settings > AI.")};
    return {true, QString()};
}

std::pair<QString, QString> lookup_title_artist(const QString &title, const QString &artist) {
    const qsizetype at = title.indexOf(QStringLiteral(" - "));
    // A given artist prevents the split. "Blue - Band - Live" becomes "Blue" and "Band - Live";
    // the 3 skips the separator.
    if (!artist.isEmpty() || at < 0) return {title, artist};
    return {title.left(at).trimmed(), title.mid(at + 3).trimmed()};
}

QString format_transcription_phrases(const TranscriptionResult &transcription) {
    constexpr double GAP_MS = 300.0;
    constexpr int MAX_WORDS = 12;
    if (transcription.words.empty()) return transcription.text;
    QStringList lines;
    double start = 0.0, prev_end = 0.0;
    QStringList words;
    const auto close = [&] {
        lines << QStringLiteral("[%1ms] ").arg(qint64(std::llround(start))) + words.join(QLatin1Char(' '));
        words.clear();
    };
    for (const WordTimestamp &w : transcription.words) {
        // A gap of exactly 300 ms stays in the phrase, 301 ms breaks it, and word 13 starts a new
        // line. The check for words keeps the first one from closing a phrase that has not begun.
        if (!words.isEmpty() && (w.start_ms - prev_end > GAP_MS || words.size() >= MAX_WORDS)) close();
        if (words.isEmpty()) start = w.start_ms;
        words << w.text;
        prev_end = w.end_ms;
    }
    close();
    return lines.join(QLatin1Char('\n'));
}

} // namespace qv
