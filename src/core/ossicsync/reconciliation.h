#pragma once
// The language model's two narrow roles on the alignment path, never timing:
// judging which heard words stand for which lyric words in the ambiguous
// stretches of an alignment (raising scores only), and naming the sections of
// lyrics that came without headers (by the model, else by repeated lines).
#include "core/model/synced_lyrics.h"
#include "core/ossicsync/engine_records.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

inline constexpr const char *RECONCILE_DEFAULT_MODEL = "stepfun/step-3.5-flash:free";
inline constexpr int SECTION_RETRY_WAIT_MS = 2000;

struct LowConfidenceRegion {
    int start = 0;  // first and last alignment column, after widening
    int end = 0;
    std::vector<int> pairs;  // its low-confidence columns
    QStringList stt_fragment;
    QStringList canonical_fragment;
};

std::vector<LowConfidenceRegion> find_low_confidence_regions(const std::vector<AlignmentPair> &alignment,
                                                             const std::vector<CanonicalWord> &canonical_words,
                                                             const std::vector<WordTimestamp> &stt_words,
                                                             double threshold = 0.45, int context_words = 3);

// The alignment with the scores the model confirmed raised. `base_url`
// absent: the active provider's API root.
std::vector<AlignmentPair> reconcile_regions(const std::vector<LowConfidenceRegion> &regions,
                                             std::vector<AlignmentPair> alignment,
                                             const std::vector<CanonicalWord> &canonical_words,
                                             const std::vector<WordTimestamp> &stt_words, const QString &api_key,
                                             const QString &model = QString::fromLatin1(RECONCILE_DEFAULT_MODEL),
                                             const std::optional<QString> &base_url = std::nullopt);

// One label or none per line. Without a key, or when the model fails, the
// algorithmic inference answers. `wait` pauses before a retry (empty: sleeps).
std::vector<std::optional<QString>> infer_sections_with_llm(
    const QStringList &canonical_lines, const QString &api_key,
    const QString &model = QString::fromLatin1(RECONCILE_DEFAULT_MODEL),
    const std::optional<QString> &base_url = std::nullopt, const std::function<void(int ms)> &wait = {});

std::vector<std::optional<QString>> infer_sections_algorithmic(const QStringList &canonical_lines);

// The prompts as sent.
QString reconciliation_prompt(const QStringList &stt_fragment, const QStringList &canonical_fragment);
QString section_inference_prompt(const QStringList &canonical_lines);

} // namespace qv
