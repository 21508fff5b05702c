#pragma once
// Word-level machinery of the lyric sync: a normal form and a similarity for
// sung words that forgive the usual speech-to-text slips on singing
// (contractions, slang, accents, partial words), the canonical word list of
// the reference lyrics, a banded global alignment of heard words against it,
// and the timed lines an alignment gives.
#include "core/lyrics/lyric_text.h"
#include "core/model/synced_lyrics.h"
#include "core/ossicsync/engine_records.h"
#include "core/ossicsync/lrclib_client.h"
#include "core/plugins/plugin_api.h"
#include "core/util/result.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

inline constexpr double ALIGNMENT_GAP_PENALTY = -0.3;
inline constexpr double ALIGNMENT_LOW_CONFIDENCE = 0.45;
inline constexpr double ALIGNMENT_HIGH_CONFIDENCE = 0.65;

// Spoken forms (keys in word normal form) and what they stand for.
extern const QHash<QString, QStringList> CONTRACTIONS;

// Python-style word character: a letter or number of any script, or "_".
bool is_word_char(char32_t c);

// Lower case, characters other than word characters, whitespace and (when
// kept) apostrophes removed, whitespace runs folded to one blank, trimmed.
QString line_normal_form(const QString &text, bool keep_apostrophes);

// Lower case, trimmed, accents dropped (NFD without combining marks), only
// word characters of any script and apostrophes kept, apostrophes trimmed
// from both ends. Blanks go too: a whole line becomes its words run together.
QString normalize_word(const QString &text);

// 0.0 to 1.0: 1 for equal normal forms, 0.95 when the contraction
// expansions meet, else the Indel ratio (or 0.9 × the partial ratio when
// both forms have 3 characters or more and that is higher).
double word_similarity(const QString &a, const QString &b);

// A word prepared once for many comparisons.
struct WordForm {
    QString norm;
    QStringList expansions;  // in normal form; the word itself without an entry
    int length = 0;          // code points of `norm`

    static WordForm of(const QString &text);
};
double word_similarity(const WordForm &a, const WordForm &b);

// Section header text to its label: the part before ":", no parenthesised
// groups, no trailing number, title case, and "Pre-Chorus"/"Post-Chorus"
// spelt one way ("Chorus 2" and "Chorus: Ann" give "Chorus").
QString normalize_section_name(const QString &name);

// The first lyric line of a provider section: at or after its start index,
// neither blank nor a bracketed header; -1 when there is none.
int provider_section_first_line(const QStringList &provider_lines, int start_line_index);
bool is_bracketed_header(const QString &trimmed_line);

struct CanonicalWords {
    std::vector<CanonicalWord> words;
    QStringList lines;
    std::vector<std::optional<QString>> sections;  // one per line
};

CanonicalWords build_canonical_words(const std::optional<LRCLIBResult> &lrclib_result,
                                     const std::optional<GeniusResult> &genius_result);

// The optional native aligner: word lists in normal form with their
// expansions; (stt index, canonical index, score) triples in forward order,
// -1 on a gap side. A failure falls back to the portable alignment.
struct AlignTriple {
    int stt_idx = -1;
    int canonical_idx = -1;
    double score = 0.0;
};
using NativeWordAligner = std::function<Result<std::vector<AlignTriple>>(
    const QStringList &stt_norms, const std::vector<QStringList> &stt_expansions,
    const QStringList &canonical_norms, const std::vector<QStringList> &canonical_expansions,
    double gap_penalty)>;
// Installs the native aligner (empty: none). No native module ships; the
// seam keeps the guard around one testable.
void set_native_word_aligner(NativeWordAligner aligner);

// Banded Needleman-Wunsch of the heard words against the canonical words.
std::vector<AlignmentPair> needleman_wunsch(const std::vector<WordTimestamp> &stt_words,
                                            const std::vector<CanonicalWord> &canonical_words,
                                            double gap_penalty = ALIGNMENT_GAP_PENALTY);
// The portable alignment alone, with the band width given; a band of n + m or
// more fills the whole matrix.
std::vector<AlignmentPair> portable_alignment(const std::vector<WordTimestamp> &stt_words,
                                              const std::vector<CanonicalWord> &canonical_words,
                                              double gap_penalty, int band);
int alignment_band(int n, int m);
// Matches that cover too little of the lyrics, or leave either end unmatched.
bool is_degenerate_alignment(const std::vector<AlignmentPair> &alignment, int canonical_count);

struct SyncedLinesResult {
    std::vector<SyncedLine> lines;
    std::vector<SectionMarker> markers;
};

SyncedLinesResult alignment_to_synced_lines(const std::vector<AlignmentPair> &alignment,
                                            const std::vector<CanonicalWord> &canonical_words,
                                            const QStringList &canonical_lines,
                                            const std::vector<std::optional<QString>> &line_sections,
                                            double min_gap_ms = MIN_LINE_GAP_MS);

} // namespace qv
