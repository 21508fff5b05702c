#pragma once
// The main timing path of the lyric sync. Structure comes from the reference
// text alone (stanza breaks, instrumental gaps between synced reference
// times, repeated blocks, provider headers); timing from rare words alone:
// words found at most twice in the lyrics and heard at most three times are
// anchors, and the longest chain of anchors running forward in both the
// lyrics and the audio warps the reference time line onto this audio. Unique
// anchors cannot be confused between repeats of a chorus, and a forward-only
// chain cannot drift.
#include "core/model/synced_lyrics.h"
#include "core/ossicsync/engine_records.h"
#include "core/ossicsync/lrclib_client.h"
#include "core/ossicsync/stt_engine.h"
#include "core/plugins/plugin_api.h"

#include <QString>
#include <optional>
#include <vector>

namespace qv {

inline constexpr double ANCHOR_MIN_SIMILARITY = 0.86;
inline constexpr int ANCHOR_MAX_FREQ = 2;
inline constexpr int ANCHOR_MIN_LEN = 3;
inline constexpr double GAP_BOUNDARY_FACTOR = 1.8;
inline constexpr int GAP_BOUNDARY_MIN_MS = 2500;
inline constexpr int MARKER_DEDUP_MS = 600;
inline constexpr int MIN_SECTION_GAP_MS = 1500;

// Never anchors.
bool is_anchor_stopword(const QString &normal_form);

struct CanonicalLine {
    QString text;
    std::optional<int64_t> ref_ms;  // on the reference recording; absent for plain lyrics
    bool stanza_break = false;
};

struct Anchor {
    int line_idx = 0;
    int word_idx = 0;
    int words_in_line = 0;
    int64_t audio_ms = 0;
    std::optional<int64_t> ref_ms;
};

struct SectionSyncOutcome {
    std::vector<SyncedLine> lines;       // lyric order
    std::vector<SectionMarker> markers;  // time order
    QString confidence;                  // "high", "medium" or "low"
    QString notes;
};

SectionSyncOutcome run_section_sync(const std::optional<TranscriptionResult> &transcription,
                                    const std::optional<LRCLIBResult> &lrclib_result,
                                    const std::optional<GeniusResult> &genius_result, int duration_seconds = 0);

// The stages on their own.
std::vector<CanonicalLine> parse_canonical(const std::optional<LRCLIBResult> &lrclib_result,
                                           const std::optional<GeniusResult> &genius_result);
std::vector<CanonicalLine> parse_lrc_lines(const QString &lrc);
std::vector<CanonicalLine> parse_plain_lines(const QString &text);
std::vector<int> detect_boundaries(const std::vector<CanonicalLine> &lines);
std::vector<std::optional<QString>> label_sections(const std::vector<CanonicalLine> &lines,
                                                   const std::vector<int> &boundaries,
                                                   const std::optional<GeniusResult> &genius_result);
std::vector<Anchor> extract_anchors(const std::vector<CanonicalLine> &lines, const std::vector<WordTimestamp> &words);
// In time order, none more than 1 s past the song's end (when its length is
// known), merged when under 600 ms apart (the higher-ranking label kept),
// else at least 1500 ms apart.
std::vector<SectionMarker> validate_section_markers(std::vector<SectionMarker> candidates, int64_t audio_length_ms);
std::vector<int64_t> compute_line_times(const std::vector<CanonicalLine> &lines, const std::vector<Anchor> &anchors,
                                        const std::vector<WordTimestamp> &words, int duration_seconds);

} // namespace qv
