#pragma once
// Records of the lyric sync engine: canonical words, alignment columns, timed
// lines, section markers and the engine's result.
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qv {

inline constexpr const char *GAP_TEXT = "---GAP---";

struct CanonicalWord {
    QString text;  // as written in the lyrics
    QString section_name;
    int section_idx = 0;
    int line_idx = 0;
    int word_in_line = 0;
    bool is_line_start = false;
};

// One column of a word alignment; an absent index marks the gap side.
struct AlignmentPair {
    std::optional<int> stt_idx;
    std::optional<int> canonical_idx;
    QString stt_word = QString::fromLatin1(GAP_TEXT);
    QString canonical_word = QString::fromLatin1(GAP_TEXT);
    double score = 0.0;         // word similarity of a matched pair, 0 on a gap
    double timestamp_ms = 0.0;  // start of the heard word, 0 without one

    bool matched() const { return stt_idx.has_value() && canonical_idx.has_value(); }
};

struct SyncedLine {
    QString text;
    int64_t timestamp_ms = 0;  // raw vocal ms
    double confidence = 1.0;
    std::optional<QString> section;
    bool is_section_start = false;
    bool is_backing_vocal = false;
};

struct SectionMarker {
    QString name;
    int64_t timestamp_ms = 0;
    int line_idx = 0;
};

struct OssicSyncResult {
    std::vector<SyncedLine> lines;
    std::vector<SectionMarker> markers;
    std::vector<AlignmentPair> alignment_details;  // empty after a section sync
    QString confidence = QStringLiteral("medium");
    QString notes;
    std::map<QString, double> phase_times;  // seconds

    // "[mm:ss.xx] text" per line, joined by line feeds.
    QString to_lrc() const;
};

// "[mm:ss.xx]" of a time in ms; negative times count as 0.
QString lrc_time_tag(int64_t ms);

} // namespace qv
