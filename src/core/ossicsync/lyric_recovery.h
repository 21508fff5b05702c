#pragma once
// Puts lyric text back after a community chart was applied: a chart carries
// line timings, section labels and a lookup key but never the words, so they
// are fetched from LRCLIB and paired with the chart's timings. Blocks on the
// network: worker threads only.
#include "core/ossicsync/lrclib_client.h"
#include "core/util/json.h"

#include <QString>
#include <optional>

namespace qv {

struct LyricRecovery {
    std::optional<ojson> synced_lyrics;  // dictionary form of SyncedLyrics
    QString method = QStringLiteral("none");  // "contributor_sync", "lrclib_sync" or "none"
    QString message;

    bool recovered() const { return synced_lyrics.has_value(); }
    bool kept_contributor_sync() const { return method == QLatin1String("contributor_sync"); }
};

// `lrclib_key`: the chart's {"title", "artist"}; `lyric_timings`: its list of
// {"timestamp_ms", "section"}; `client`: the LRCLIB client to use (a new one
// when null).
LyricRecovery recover_lyrics(const ojson &lrclib_key, const ojson &lyric_timings,
                             const ojson &section_breaks = ojson::array(), int64_t duration_ms = 0,
                             LRCLIBClient *client = nullptr);

} // namespace qv
