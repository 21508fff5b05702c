/*
 * Turns an alignment's weak matches into small word fragments, asks a chat model about each one
 * and writes the returned confidences back as scores; separately, it labels the lines where song
 * sections begin. Regions are found first, and their column numbers index the very alignment that
 * is later handed to the reconciling step, so columns must not be added or removed in between.
 * Replies are checked member by member before use, and a failed request leaves scores as they were
 * or sends section naming to the repeated-line search. Nothing is kept between calls.
 */
#include "core/ossicsync/reconciliation.h"

#include "core/net/llm_client.h"
#include "core/ossicsync/word_alignment.h"
#include "core/util/json.h"

#include <QLoggingCategory>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <map>

Q_LOGGING_CATEGORY(lcReconcile, "ossicsync.reconcile")

namespace qv {

namespace {

// Only an absent value falls back to the active provider; a string that is present is used as
// given, even an empty one.
QString api_root(const std::optional<QString> &base_url) { return base_url ? *base_url : active_base_url(); }

// Builds a conversation of one message: an array holding a single object with role and content.
// The explicit array call keeps the outer level an array.
ojson user_message(const QString &prompt) {
    return ojson::array({{{"role", "user"}, {"content", prompt.toStdString()}}});
}

ojson string_array(const QStringList &items) {
    // Starting from an explicit array makes an empty list print as [] in the prompt; a
    // default-constructed value would print as null.
    ojson out = ojson::array();
    for (const QString &s : items) out.push_back(s.toStdString());
    return out;
}

// A member that is absent, or of the JSON type the reply format asks for. A
// model that writes true for a confidence or 5 for a section name has not
// answered the question; its entry is passed over rather than read as a value.
bool absent_or(const ojson &entry, const char *key, bool (ojson::*is_type)() const noexcept) {
    // The type test is passed as a member function pointer, such as &ojson::is_string, so one
    // helper serves every member. A member that is present but null fails the test and counts as
    // malformed.
    const auto it = entry.find(key);
    return it == entry.end() || ((*it).*is_type)();
}

// 2.5 is no line index, though 2.0 may be written for 2.
bool is_whole_number(const ojson &v) {
    // An integer that json_as_int cannot represent is refused as well, so a caller that sees true
    // can convert the value.
    if (v.is_number_integer()) return json_as_int(v).has_value();
    if (!v.is_number_float()) return false;
    // The finite test comes before the floor comparison because infinity equals its own floor and
    // would otherwise pass as whole.
    const double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d && json_as_int(v).has_value();
}

} // namespace

// ---- regions --------------------------------------------------------------------

std::vector<LowConfidenceRegion> find_low_confidence_regions(const std::vector<AlignmentPair> &alignment,
                                                             const std::vector<CanonicalWord> &canonical_words,
                                                             const std::vector<WordTimestamp> &stt_words,
                                                             double threshold, int context_words) {
    // Works in three passes: collect runs of adjacent weak columns, join runs that lie close
    // together, then widen each result and gather its words. With context 3 and weak columns 5, 6
    // and 9, the runs are 5-6 and 9-9; 9 - 6 is 3, so they join as 5-9 and widen to 2-12 when the
    // alignment is long enough.
    const int cols = static_cast<int>(alignment.size());
    std::vector<LowConfidenceRegion> runs;
    for (int c = 0; c < cols; ++c) {
        const AlignmentPair &p = alignment[std::size_t(c)];
        // A column with a word on one side only has no match to judge, so it is skipped and ends
        // the current run. A score equal to the threshold is not weak.
        if (!p.matched() || p.score >= threshold) continue;
        if (!runs.empty() && runs.back().end == c - 1) {
            runs.back().end = c;
        } else {
            runs.push_back({c, c, {}, {}, {}});
        }
        runs.back().pairs.push_back(c);
    }
    // Joining happens before widening, so the distance is measured between the weak columns
    // themselves and not between their context.
    std::vector<LowConfidenceRegion> merged;
    for (LowConfidenceRegion &r : runs) {
        if (!merged.empty() && r.start - merged.back().end <= context_words) {
            merged.back().end = r.end;
            merged.back().pairs.insert(merged.back().pairs.end(), r.pairs.begin(), r.pairs.end());
        } else {
            merged.push_back(std::move(r));
        }
    }
    // Widening is cut off at both ends of the alignment. Two regions that stayed apart can share
    // context columns afterwards: weak columns 5 and 9 with context 3 become 2-8 and 6-12. The
    // pairs list still names just the weak columns.
    for (LowConfidenceRegion &r : merged) {
        r.start = std::max(0, r.start - context_words);
        r.end = std::min(cols - 1, r.end + context_words);
        // Each side is collected on its own, so a column missing one word adds to one fragment
        // only and the two fragments may differ in length. An index outside its word list falls
        // back to the text stored in the pair.
        for (int c = r.start; c <= r.end; ++c) {
            const AlignmentPair &p = alignment[std::size_t(c)];
            if (p.stt_idx)
                r.stt_fragment << (*p.stt_idx >= 0 && std::size_t(*p.stt_idx) < stt_words.size()
                                       ? stt_words[std::size_t(*p.stt_idx)].text
                                       : p.stt_word);
            if (p.canonical_idx)
                r.canonical_fragment << (*p.canonical_idx >= 0 && std::size_t(*p.canonical_idx) < canonical_words.size()
                                             ? canonical_words[std::size_t(*p.canonical_idx)].text
                                             : p.canonical_word);
        }
    }
    return merged;
}

// The fragments go in as JSON arrays, so quotes inside a lyric word arrive escaped.
// reconcile_regions reads the keys mappings, stt_word and confidence from the answer; renaming
// them here requires the same change there.
QString reconciliation_prompt(const QStringList &stt_fragment, const QStringList &canonical_fragment) {
    const QStringList lines = {
        QStringLiteral("You are matching transcribed audio words to canonical lyrics."),
        QString(),
        QStringLiteral("TRANSCRIBED WORDS (from audio, may have recognition errors):"),
        QString::fromStdString(dump_json_inline(string_array(stt_fragment))),
        QString(),
        QStringLiteral("CANONICAL WORDS (correct lyrics text):"),
        QString::fromStdString(dump_json_inline(string_array(canonical_fragment))),
        QString(),
        QStringLiteral("Match each STT word to the canonical word it corresponds to."),
        QStringLiteral("Common STT errors: \"gonna\" ↔ \"going to\", \"'cause\" ↔ \"because\", \"wanna\" ↔ \"want to\","),
        QStringLiteral("\"ya\" ↔ \"you\", \"gotta\" ↔ \"got to\", \"ain't\" ↔ \"isn't\", dropped articles."),
        QString(),
        QStringLiteral("Return JSON:"),
        QStringLiteral("{"),
        QStringLiteral("  \"mappings\": ["),
        QStringLiteral("    {\"stt_word\": \"gonna\", \"canonical_word\": \"going\", \"confidence\": 0.9},"),
        QStringLiteral("    {\"stt_word\": \"...\", \"canonical_word\": \"to\", \"confidence\": 0.9}"),
        QStringLiteral("  ],"),
        QStringLiteral("  \"unmatched_stt\": [\"word1\"],"),
        QStringLiteral("  \"unmatched_canonical\": [\"word2\"]"),
        QStringLiteral("}"),
    };
    return lines.join(QLatin1Char('\n'));
}

// Takes the alignment by value and returns it with the same columns in the same order; scores are
// all that can differ. Regions are asked about one after another, each with its own request, so
// the running time grows with their number.
std::vector<AlignmentPair> reconcile_regions(const std::vector<LowConfidenceRegion> &regions,
                                             std::vector<AlignmentPair> alignment,
                                             const std::vector<CanonicalWord> &, const std::vector<WordTimestamp> &,
                                             const QString &api_key, const QString &model,
                                             const std::optional<QString> &base_url) {
    if (regions.empty()) return alignment;
    if (api_key.isEmpty()) {
        qCInfo(lcReconcile, "No LLM API key - skipping LLM reconciliation");
        return alignment;
    }
    ChatOptions options;
    options.response_format = ojson{{"type", "json_object"}};
    options.temperature = 0.1;
    options.max_tokens = 10024;
    options.timeout_s = 30;
    options.base_url = api_root(base_url);
    const int cols = static_cast<int>(alignment.size());
    int raised = 0;
    for (std::size_t ri = 0; ri < regions.size(); ++ri) {
        const LowConfidenceRegion &region = regions[ri];
        // A fragment of fewer than two words on either side gives the model no context to match
        // by, so no request is spent on it.
        if (region.stt_fragment.size() < 2 || region.canonical_fragment.size() < 2) continue;
        const auto reply = chat_completion(api_key, model,
                                           user_message(reconciliation_prompt(region.stt_fragment,
                                                                              region.canonical_fragment)),
                                           options);
        // A failure concerns this region alone: its scores stay as they are and the next region is
        // still asked. The same holds for a reply that is no object or has no mappings array.
        if (!reply || reply->trimmed().isEmpty()) {
            qCWarning(lcReconcile, "Region %d: no answer (%s)", int(ri) + 1,
                      qUtf8Printable(reply ? QStringLiteral("empty reply") : reply.error()));
            continue;
        }
        const auto doc = parse_json(reply->toUtf8());
        if (!doc || !doc->is_object()) {
            qCWarning(lcReconcile, "Region %d: the reply is not a JSON object", int(ri) + 1);
            continue;
        }
        const auto mappings = doc->find("mappings");
        if (mappings == doc->end() || !mappings->is_array()) continue;
        // One bad entry does not discard the rest of the reply; it is counted for a single warning
        // per region.
        int malformed = 0;
        for (const ojson &m : *mappings) {
            if (!m.is_object() || !absent_or(m, "stt_word", &ojson::is_string) ||
                !absent_or(m, "confidence", &ojson::is_number)) {
                ++malformed;
                continue;
            }
            const QString heard = json_str(m, "stt_word").trimmed();
            // A score stays a similarity, whatever the model wrote.
            const double confidence = std::clamp(json_double(m, "confidence", 0.8), 0.0, 1.0);
            // The bounds are clamped again so that a region reaching past this alignment cannot
            // index outside it. Context columns are searched too, not just the weak ones.
            for (int c = std::max(0, region.start); c <= std::min(cols - 1, region.end); ++c) {
                AlignmentPair &p = alignment[std::size_t(c)];
                if (!p.matched() || p.stt_word.trimmed().compare(heard, Qt::CaseInsensitive) != 0) continue;
                // A strict comparison means a score can rise but never fall. A pair at 0.3 with
                // confidence 0.9 becomes 0.9, while one at 0.95 keeps its value; where regions
                // overlap, the higher answer stands.
                if (confidence > p.score) {
                    p.score = confidence;
                    ++raised;
                }
                // The search ends at the first column whose heard word matches, raised or not, so
                // one mapping changes at most one pair.
                break;
            }
        }
        if (malformed > 0)
            qCWarning(lcReconcile, "Region %d: %d malformed mapping(s) skipped", int(ri) + 1, malformed);
    }
    qCInfo(lcReconcile, "LLM reconciliation raised %d scores", raised);
    return alignment;
}

// ---- section inference ------------------------------------------------------------

QString section_inference_prompt(const QStringList &canonical_lines) {
    QStringList numbered;
    // Numbering starts at 0 because the returned line_index is used directly as an index into the
    // labels. The lyric is substituted last, so a line that itself contains something like %1 is
    // not altered by a later substitution.
    for (int i = 0; i < canonical_lines.size(); ++i) numbered << QStringLiteral("%1: %2").arg(i).arg(canonical_lines[i]);
    const QStringList lines = {
        QStringLiteral("Analyze these song lyrics and identify the section structure."),
        QString(),
        QStringLiteral("LYRICS (numbered lines):"),
        numbered.join(QLatin1Char('\n')),
        QString(),
        QStringLiteral("INSTRUCTIONS:"),
        QStringLiteral("1. Identify which lines form CHORUSES (repeated lyrics that appear multiple times)"),
        QStringLiteral("2. Identify VERSES (unique lyric blocks between choruses)"),
        QStringLiteral("3. Identify any BRIDGE, PRE-CHORUS, INTRO, or OUTRO sections"),
        QStringLiteral("4. Return ONLY the line numbers where each new section STARTS"),
        QString(),
        QStringLiteral("Use these section names ONLY: Verse, Chorus, Pre-Chorus, Bridge, Intro, Outro"),
        QString(),
        QStringLiteral("Return JSON:"),
        QStringLiteral("{"),
        QStringLiteral("  \"sections\": ["),
        QStringLiteral("    {\"line_index\": 0, \"section\": \"Intro\"},"),
        QStringLiteral("    {\"line_index\": 2, \"section\": \"Verse\"},"),
        QStringLiteral("    {\"line_index\": 10, \"section\": \"Chorus\"}"),
        QStringLiteral("  ]"),
        QStringLiteral("}"),
    };
    return lines.join(QLatin1Char('\n'));
}

// Returns one entry per input line, filled only where a section starts. Without a key no request
// is made and the algorithmic inference answers at once.
std::vector<std::optional<QString>> infer_sections_with_llm(const QStringList &canonical_lines, const QString &api_key,
                                                            const QString &model,
                                                            const std::optional<QString> &base_url,
                                                            const std::function<void(int)> &wait) {
    if (canonical_lines.isEmpty()) return {};
    if (!api_key.isEmpty()) {
        ChatOptions options;
        options.response_format = ojson{{"type", "json_object"}};
        options.temperature = 0.1;
        options.max_tokens = 1024;
        options.timeout_s = 30;
        options.base_url = api_root(base_url);
        // Models whose name ends in ":free" get a second try after a pause; others get one. The
        // default model has that ending.
        const int attempts = model.endsWith(QLatin1String(":free")) ? 2 : 1;
        const qsizetype n = canonical_lines.size();
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (attempt > 1) {
                if (wait) wait(SECTION_RETRY_WAIT_MS);
                else QThread::msleep(SECTION_RETRY_WAIT_MS);
            }
            const auto reply = chat_completion(api_key, model, user_message(section_inference_prompt(canonical_lines)),
                                               options);
            if (!reply || reply->trimmed().isEmpty()) {
                qCWarning(lcReconcile, "Section inference attempt %d: %s", attempt,
                          qUtf8Printable(reply ? QStringLiteral("empty reply") : reply.error()));
                continue;
            }
            // An unparsable or non-object reply uses up an attempt just as a failed request does.
            // Any JSON object ends the loop, even one from which no label could be taken.
            const auto doc = parse_json(reply->toUtf8());
            if (!doc || !doc->is_object()) {
                qCWarning(lcReconcile, "Section inference attempt %d: the reply is not a JSON object", attempt);
                continue;
            }
            // Created anew for each parsed reply, with every line unlabelled until an entry names
            // it.
            std::vector<std::optional<QString>> labels(static_cast<std::size_t>(n));
            int malformed = 0;
            const auto sections = doc->find("sections");
            if (sections != doc->end() && sections->is_array()) {
                for (const ojson &entry : *sections) {
                    if (!entry.is_object() || !absent_or(entry, "section", &ojson::is_string)) {
                        ++malformed;
                        continue;
                    }
                    const auto index = entry.find("line_index");
                    // A missing line_index is not counted as malformed here; it becomes -1 below
                    // and the range check drops it.
                    if (index != entry.end() && !is_whole_number(*index)) {
                        ++malformed;
                        continue;
                    }
                    // The model's index is checked before it picks a line.
                    const int64_t idx = index != entry.end() ? json_as_int(*index).value_or(-1) : -1;
                    const QString name = json_str(entry, "section");
                    // An index outside 0 to n - 1 or an empty name is ignored. When two entries
                    // name the same line, the later one wins.
                    if (idx >= 0 && idx < n && !name.isEmpty()) labels[std::size_t(idx)] = name;
                }
            }
            if (malformed > 0)
                qCWarning(lcReconcile, "Section inference attempt %d: %d malformed section(s) skipped", attempt,
                          malformed);
            return labels;
        }
    }
    qCInfo(lcReconcile, "Falling back to algorithmic section inference");
    return infer_sections_algorithmic(canonical_lines);
}

// Treats the longest block of lines that occurs at least twice without overlap as the chorus and
// names the stretches around it by position and length. If nothing repeats, it falls back to
// evenly spaced verses.
std::vector<std::optional<QString>> infer_sections_algorithmic(const QStringList &canonical_lines) {
    const int n = static_cast<int>(canonical_lines.size());
    std::vector<std::optional<QString>> labels(static_cast<std::size_t>(n));
    // The short-lyrics branch near the end writes to the first label, so empty input has to leave
    // before it.
    if (n == 0) return labels;
    QStringList norms;
    for (const QString &l : canonical_lines) norms << line_normal_form(l, false);

    std::vector<int> starts;
    int chorus_len = 0;
    // Block lengths are tried from longest to shortest, and the first length with a repeat ends
    // the search. Two separate copies need twice the block's lines, hence the n / 2 limit: 10
    // lines allow blocks of at most 5. Single lines never count as a chorus.
    for (int w = std::min(12, n / 2); w >= 2 && starts.empty(); --w) {
        // The map sorts by text, so this list keeps the blocks in order of first appearance; among
        // repeats of equal length, the one that starts earliest is chosen.
        std::vector<QString> order;
        std::map<QString, std::vector<int>> positions;
        for (int s = 0; s + w <= n; ++s) {
            bool ok = true;
            // A line whose normal form is under three characters, such as a blank one,
            // disqualifies every block containing it.
            for (int k = s; k < s + w && ok; ++k) ok = norms[k].size() >= 3;
            if (!ok) continue;
            // The separator keeps line boundaries in the key, so "abcd" then "efg" does not equal
            // "abc" then "defg".
            const QString key = norms.mid(s, w).join(QStringLiteral("|||"));
            auto &pos = positions[key];
            if (pos.empty()) order.push_back(key);
            pos.push_back(s);
        }
        for (const QString &key : order) {
            const std::vector<int> &pos = positions[key];
            if (pos.size() < 2) continue;
            // Copies are picked greedily from the top, each starting at or after the end of the
            // previous one. Four identical lines give blocks of two at 0, 1 and 2; 0 and 2 are
            // taken, and 1 is skipped because it overlaps.
            std::vector<int> taken{pos.front()};
            for (std::size_t k = 1; k < pos.size(); ++k)
                if (pos[k] >= taken.back() + w) taken.push_back(pos[k]);
            if (taken.size() >= 2) {
                starts = taken;
                chorus_len = w;
                break;
            }
        }
    }

    if (!starts.empty()) {
        // Labels mark only where a chorus starts, so a separate flag per line is needed to tell
        // the chorus body from the gaps.
        std::vector<bool> chorus(static_cast<std::size_t>(n), false);
        for (int s : starts) {
            labels[std::size_t(s)] = QStringLiteral("Chorus");
            for (int i = s; i < std::min(n, s + chorus_len); ++i) chorus[std::size_t(i)] = true;
        }
        int verse = 0;
        for (int i = 0; i < n;) {
            if (chorus[std::size_t(i)]) {
                ++i;
                continue;
            }
            int j = i;
            while (j < n && !chorus[std::size_t(j)]) ++j;
            // Up to two lines before the first chorus or after the last count as Intro or Outro;
            // longer gaps there are verses. A single line between two choruses gets no label and
            // uses no verse number.
            const int len = j - i;
            if (len <= 2 && i < starts.front()) labels[std::size_t(i)] = QStringLiteral("Intro");
            else if (len <= 2 && i > starts.back()) labels[std::size_t(i)] = QStringLiteral("Outro");
            else if (len >= 2) labels[std::size_t(i)] = QStringLiteral("Verse %1").arg(++verse);
            i = j;
        }
        return labels;
    }
    // Up to eight lines without a repeat are treated as one block, labelled without a number.
    if (n <= 8) {
        labels[0] = QStringLiteral("Verse");
        return labels;
    }
    // Longer lyrics are cut into steps of a quarter of their length, but at least four lines. Nine
    // lines give steps of 4 and verses at 0, 4 and 8; 22 lines give steps of 5 and, through
    // rounding down, a fifth verse at 20.
    const int step = std::max(4, n / 4);
    int verse = 0;
    for (int i = 0; i < n; i += step) labels[std::size_t(i)] = QStringLiteral("Verse %1").arg(++verse);
    return labels;
}

} // namespace qv
