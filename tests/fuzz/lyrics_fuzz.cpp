// libFuzzer entry for lyrics: LRC text, stored synced-lyrics records and
// LRCLIB records. Every time read must be a finite, non-negative time.
#include "core/lyrics/lyric_text.h"
#include "core/ossicsync/lrclib_client.h"
#include "core/ossicsync/section_sync.h"
#include "fuzz_support.h"

#include <cmath>

using namespace qv;

// The finite test is needed besides the comparison, because positive infinity would pass as
// non-negative.
static void check(const SyncedLyrics &lyrics) {
    for (const LyricLine &line : lyrics.lines) fuzz::require(std::isfinite(line.timestamp_ms) && line.timestamp_ms >= 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes = fuzz::bytes_of(data, size);
    const QString text = QString::fromUtf8(bytes);
    const SyncedLyrics lyrics = SyncedLyrics::from_lrc_string(text);
    check(lyrics);
    // Times are checked again after a trip through the written form, where formatting could turn a
    // good time into a bad one.
    check(SyncedLyrics::from_lrc_string(lyrics.to_lrc_string()));
    check(text_to_synced(text, lyrics, 180000));
    (void)lrc_to_plain_text(text);
    (void)parse_lrc_lines(text);
    // Input that is not JSON exercises only the text readers above. A parsed document goes to both
    // record readers without a check of its shape, so they must cope with unexpected ones.
    if (const auto doc = parse_json(bytes)) {
        check(SyncedLyrics::from_dict(*doc));
        const LRCLIBResult record = LRCLIBResult::from_json(*doc);
        (void)record.has_non_latin_lyrics();
        (void)LRCLIBClient::_score_result(record, QStringLiteral("Song"), QStringLiteral("Artist"), 200.0, true);
    }
    return 0;
}
