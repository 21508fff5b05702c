/*
 * Looks up a song's words and returns them in timed form, preferring the chart's own line timings.
 * The record's plain lines are first merged with those timings; if that isn't possible, LRCLIB's
 * synced text is parsed instead. Each exit sets a message for the user, while synced_lyrics and
 * method change only when one of the two ways worked.
 */
#include "core/ossicsync/lyric_recovery.h"

#include "core/library/arrangement.h"
#include "core/model/synced_lyrics.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRecovery, "ossicsync.recovery")

namespace qv {

LyricRecovery recover_lyrics(const ojson &lrclib_key, const ojson &lyric_timings, const ojson &section_breaks,
                             int64_t duration_ms, LRCLIBClient *client) {
    LyricRecovery out;
    const QString title = json_str(lrclib_key, "title").trimmed();
    const QString artist = json_str(lrclib_key, "artist").trimmed();
    if (title.isEmpty()) {
        out.message = QStringLiteral("This chart didn't carry a lyrics lookup key, so the words can't be fetched "
                                     "automatically.");
        return out;
    }
    // Fractions of a second are cut off, so 185900 ms becomes 185. A length below one second
    // becomes 0, which the lookup treats as unknown.
    const std::optional<int> duration =
        duration_ms > 0 ? std::optional<int>(static_cast<int>(duration_ms / 1000)) : std::nullopt;

    LRCLIBClient own;
    LRCLIBClient &lrclib = client ? *client : own;
    const auto found = lrclib.get_best_match(title, artist, duration, true);
    if (!found) {
        out.message = QStringLiteral("Could not reach LRCLIB: %1").arg(found.error());
        return out;
    }
    if (!*found) {
        out.message = QStringLiteral("No lyrics found on LRCLIB for “%1”.").arg(title);
        return out;
    }
    // Refers into `found`, which must stay alive and unchanged while the record is in use.
    const LRCLIBResult &record = **found;

    if (lyric_timings.is_array() && !lyric_timings.empty() && has_plain_lyrics(record)) {
        // A merge without a result is not an error: control falls through to LRCLIB's own timings.
        const auto merged = merge_lyric_timings(lyric_timings, record.plain_lyrics->split(QLatin1Char('\n')),
                                                section_breaks.is_array() ? section_breaks : ojson::array());
        if (merged) {
            const auto n = (*merged)["lines"].size();
            out.synced_lyrics = *merged;
            out.method = QStringLiteral("contributor_sync");
            out.message =
                QStringLiteral("Lyrics fetched from LRCLIB and matched to this chart's sync (%1 lines).").arg(n);
            return out;
        }
    }
    if (has_synced_lyrics(record)) {
        SyncedLyrics lyrics = SyncedLyrics::from_lrc_string(*record.synced_lyrics);
        // Synced text that parses to no lines at all falls through to the final message.
        if (!lyrics.lines.empty()) {
            lyrics.source_lrclib = true;
            out.synced_lyrics = lyrics.to_dict();
            out.method = QStringLiteral("lrclib_sync");
            out.message = QStringLiteral(
                "Lyrics fetched from LRCLIB, but they didn't line up with this chart's sync, so LRCLIB's own "
                "timings were used. Re-run Sync Lyrics for a tighter fit.");
            return out;
        }
    }
    // A record with plain words alone also ends here when there were no chart timings to merge or
    // the merge gave nothing.
    qCInfo(lcRecovery, "LRCLIB record %lld has no usable lyrics", static_cast<long long>(record.id));
    out.message = QStringLiteral("LRCLIB has an entry for “%1” but no usable lyrics.").arg(title);
    return out;
}

} // namespace qv
