#pragma once
// Fuzzy string similarity on Unicode code points, 0 to 100, with the scores of
// the common fuzzy-matching libraries:
//   ratio             Indel-normalised similarity: 100 × (1 − d ÷ (|a| + |b|)),
//                     d the fewest single-character insertions and deletions
//                     that turn one text into the other;
//   partial_ratio     the best ratio of the shorter text against a stretch of
//                     the longer one as long as itself (stretches cut short by
//                     either end of the longer text count too);
//   token_sort_ratio  ratio of both texts with their whitespace-separated
//                     words sorted and joined by single blanks.
// No case folding or other processing happens here: callers normalise first
// (`fold_for_search` is the fold the searches use).
#include <QString>
#include <QStringView>

#include <cstddef>

namespace qv {

// Lower case, Unicode canonical decomposition (NFD) and every combining mark
// (category Mn) dropped, so "Café" folds to "cafe".
QString fold_for_search(QStringView text);

namespace fuzzy {

// Length of the longest common subsequence, in code points.
std::size_t lcs_length(QStringView a, QStringView b);
// Fewest insertions and deletions turning `a` into `b`.
std::size_t indel_distance(QStringView a, QStringView b);

// Two empty texts score 100; one empty text against another scores 0.
double ratio(QStringView a, QStringView b);
double partial_ratio(QStringView a, QStringView b);
double token_sort_ratio(QStringView a, QStringView b);

} // namespace fuzzy
} // namespace qv
