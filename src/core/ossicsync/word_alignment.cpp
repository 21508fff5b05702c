/*
 * Turns heard words and reference lyrics into timed lyric lines. build_canonical_words splits the
 * lyrics into lines and words and pins section names to lines; needleman_wunsch pairs those words
 * with the heard ones by the similarity of their normal forms; alignment_to_synced_lines derives a
 * time, a confidence and a section per line from the pairs. Indices link these steps, so the last
 * two need the same canonical words. An installed native aligner is tried first, with the portable
 * one behind it; it is shared between threads under a mutex.
 */
#include "core/ossicsync/word_alignment.h"

#include "core/util/fuzzy_ratio.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcAlign, "ossicsync.align")

namespace qv {

// WordForm::of looks a word up by its normal form, so a key with capitals or outer apostrophes
// would never be found. The values are normalized when they are read. Entries such as "dont" also
// catch a typographic apostrophe, which normalize_word drops as punctuation.
const QHash<QString, QStringList> CONTRACTIONS = {
    {"gonna", {"going", "to"}},   {"gotta", {"got", "to"}},       {"wanna", {"want", "to"}},
    {"kinda", {"kind", "of"}},    {"shoulda", {"should", "have"}}, {"coulda", {"could", "have"}},
    {"woulda", {"would", "have"}}, {"aint", {"ain't"}},           {"cant", {"can't"}},
    {"dont", {"don't"}},          {"wont", {"won't"}},             {"im", {"i'm"}},
    {"ive", {"i've"}},            {"id", {"i'd"}},                 {"youre", {"you're"}},
    {"youve", {"you've"}},        {"theyre", {"they're"}},         {"theyve", {"they've"}},
    {"hes", {"he's"}},            {"shes", {"she's"}},             {"its", {"it's"}},
    {"lets", {"let's"}},          {"thats", {"that's"}},           {"whats", {"what's"}},
    {"whos", {"who's"}},          {"cause", {"because"}},          {"til", {"until"}},
    {"em", {"them"}},             {"ya", {"you"}},                 {"yeah", {"yes"}},
    {"yea", {"yes"}},             {"nah", {"no"}},                 {"ooh", {"oh"}},
    {"ohh", {"oh"}},              {"oooh", {"oh"}},                {"mmm", {"mm"}},
    {"na", {"na"}},               {"la", {"la"}},
};

bool is_word_char(char32_t c) { return c == U'_' || QChar::isLetter(c) || QChar::isNumber(c); }

// A blank is held back until the next kept character, so none is written at either end or twice in
// a row. In "Hey - you!" the dash is dropped between two spaces and the result is "hey you".
QString line_normal_form(const QString &text, bool keep_apostrophes) {
    QString out;
    bool blank = false;
    for (const char32_t c : text.toLower().toUcs4()) {
        if (QChar::isSpace(c)) {
            blank = !out.isEmpty();
            continue;
        }
        if (!is_word_char(c) && !(keep_apostrophes && c == U'\'')) continue;
        if (blank) out.append(QLatin1Char(' '));
        blank = false;
        out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

// Decomposing splits an accented letter into its base letter and a mark that can be dropped, so
// "Café" and "cafe" agree. Inner apostrophes stay and outer ones go: "'cause" becomes "cause",
// which is the spelling CONTRACTIONS uses.
QString normalize_word(const QString &text) {
    const QString decomposed = text.toLower().trimmed().normalized(QString::NormalizationForm_D);
    QString out;
    for (const char32_t c : decomposed.toUcs4()) {
        if (QChar::category(c) == QChar::Mark_NonSpacing) continue;
        if (is_word_char(c) || c == U'\'') out.append(QString::fromUcs4(&c, 1));
    }
    qsizetype a = 0, b = out.size();
    while (a < b && out[a] == QLatin1Char('\'')) ++a;
    while (b > a && out[b - 1] == QLatin1Char('\'')) --b;
    return out.mid(a, b - a);
}

WordForm WordForm::of(const QString &text) {
    WordForm f;
    f.norm = normalize_word(text);
    // Counted in code points, since QString::size would count a character outside the basic plane
    // twice.
    f.length = static_cast<int>(f.norm.toUcs4().size());
    const auto it = CONTRACTIONS.constFind(f.norm);
    if (it == CONTRACTIONS.cend()) {
        // A word without an entry stands for itself, which lets "going" meet the expansion of
        // "gonna" in word_similarity.
        f.expansions = {f.norm};
    } else {
        for (const QString &e : *it) f.expansions << normalize_word(e);
    }
    return f;
}

double word_similarity(const WordForm &a, const WordForm &b) {
    // Pure punctuation has an empty normal form. Without this test two such words would compare as
    // equal and score 1.0.
    if (a.norm.isEmpty() || b.norm.isEmpty()) return 0.0;
    if (a.norm == b.norm) return 1.0;
    // One shared word is enough: "gonna" scores 0.95 against "going" and also against "to".
    for (const QString &x : a.expansions)
        if (b.expansions.contains(x)) return 0.95;
    double sim = fuzzy::ratio(a.norm, b.norm) / 100.0;
    // Rewards a word that is part of the other. "sing" and "singing" have a ratio of 8/11, about
    // 0.73, but a full partial match, so they get 0.9. The factor keeps this below equal words and
    // contractions, and the length limit stops one- and two-letter words from matching inside
    // longer ones.
    if (a.length >= 3 && b.length >= 3) sim = std::max(sim, fuzzy::partial_ratio(a.norm, b.norm) / 100.0 * 0.9);
    return sim;
}

double word_similarity(const QString &a, const QString &b) {
    return word_similarity(WordForm::of(a), WordForm::of(b));
}

// The steps depend on their order. "Verse 2 (Ann): x" is cut at the colon, then loses "(Ann)", and
// only then is the 2 at the end where trailing_number can remove it, leaving "Verse". A name such
// as "(Ann)" comes out empty.
QString normalize_section_name(const QString &name) {
    static const QRegularExpression parens(QStringLiteral("\\s*\\([^)]*\\)"));
    static const QRegularExpression trailing_number(QStringLiteral("\\s*\\d+\\s*$"));
    QString s = name;
    const qsizetype colon = s.indexOf(QLatin1Char(':'));
    if (colon >= 0) s = s.left(colon);
    s = s.trimmed();
    s.remove(parens);
    s.remove(trailing_number);
    s = s.trimmed();
    QString titled;
    bool after_letter = false;
    for (const char32_t c : s.toUcs4()) {
        const QString ch = QString::fromUcs4(&c, 1);
        // A letter after anything but a letter becomes a capital, so "pre-chorus" already turns
        // into "Pre-Chorus" here; "pre chorus" needs the replacement below.
        titled += after_letter ? ch.toLower() : ch.toUpper();
        after_letter = QChar::isLetter(c);
    }
    if (titled == QLatin1String("Pre Chorus") || titled == QLatin1String("Pre-chorus")) return QStringLiteral("Pre-Chorus");
    if (titled == QLatin1String("Post Chorus") || titled == QLatin1String("Post-chorus")) return QStringLiteral("Post-Chorus");
    return titled;
}

bool is_bracketed_header(const QString &t) {
    return t.size() >= 2 && t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'));
}

int provider_section_first_line(const QStringList &provider_lines, int start_line_index) {
    // A negative start is read as 0, and a start past the end skips the loop and gives -1.
    for (qsizetype i = std::max(0, start_line_index); i < provider_lines.size(); ++i) {
        const QString t = provider_lines[i].trimmed();
        if (!t.isEmpty() && !is_bracketed_header(t)) return static_cast<int>(i);
    }
    return -1;
}

CanonicalWords build_canonical_words(const std::optional<LRCLIBResult> &lrclib_result,
                                     const std::optional<GeniusResult> &genius_result) {
    // The LRCLIB text is preferred for the words, and the provider text is used when that has
    // none. Sections come from the provider in both cases, so they have to be found again in
    // `out.lines` by similarity. With no lyrics at all, the three lists stay empty.
    CanonicalWords out;
    const QString provider_lyrics = genius_result ? QString::fromStdString(genius_result->lyrics) : QString();
    if (lrclib_result && has_plain_lyrics(*lrclib_result)) {
        for (const QString &line : lrclib_result->plain_lyrics->trimmed().split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            if (!t.isEmpty()) out.lines << t;
        }
    } else if (!provider_lyrics.trimmed().isEmpty()) {
        for (const QString &line : provider_lyrics.split(QLatin1Char('\n'))) {
            const QString t = line.trimmed();
            if (!t.isEmpty() && !is_bracketed_header(t)) out.lines << t;
        }
    } else {
        return out;
    }
    // Keeps `sections` parallel to `lines`; the code below indexes both with the same line number.
    out.sections.assign(static_cast<std::size_t>(out.lines.size()), std::nullopt);

    if (genius_result && !genius_result->sections.empty()) {
        // Blank lines and headers are kept in this split because start_line_index counts them.
        const QStringList provider_lines = provider_lyrics.split(QLatin1Char('\n'));
        QStringList line_norms;
        for (const QString &l : out.lines) line_norms << normalize_word(l);
        int cursor = 0;
        for (const GeniusSection &section : genius_result->sections) {
            const int first = provider_section_first_line(provider_lines, section.start_line_index);
            if (first < 0) continue;
            const QString target = normalize_word(provider_lines[first]);
            // A line must score above 0.5 to be taken, and the strict comparison below lets the
            // earliest of equal lines win.
            double best = 0.5;
            int best_line = -1;
            for (int i = cursor; i < out.lines.size(); ++i) {
                const double r = fuzzy::ratio(target, line_norms[i]) / 100.0;
                if (r > best) {
                    best = r;
                    best_line = i;
                }
            }
            if (best_line < 0) continue;
            out.sections[static_cast<std::size_t>(best_line)] =
                normalize_section_name(QString::fromStdString(section.name));
            cursor = best_line + 1;
        }
    }

    // With Unicode properties on, \s also splits at spaces such as the no-break space.
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    for (int li = 0; li < out.lines.size(); ++li) {
        const QStringList words = out.lines[li].split(blanks, Qt::SkipEmptyParts);
        for (int wi = 0; wi < words.size(); ++wi) {
            CanonicalWord w;
            w.text = words[wi];
            // Sections are set on their opening line alone, so words on the following lines carry
            // an empty name.
            w.section_name = out.sections[static_cast<std::size_t>(li)].value_or(QString());
            w.line_idx = li;
            w.word_in_line = wi;
            w.is_line_start = wi == 0;
            out.words.push_back(std::move(w));
        }
    }
    return out;
}

// ---- alignment ---------------------------------------------------------------

namespace {

std::mutex g_native_mutex;
NativeWordAligner g_native;

// Returns a copy, so the lock is not held while the aligner runs and another thread may install a
// new one meanwhile.
NativeWordAligner native_aligner() {
    std::lock_guard lock(g_native_mutex);
    return g_native;
}

int matched_count(const std::vector<AlignmentPair> &alignment) {
    return static_cast<int>(std::count_if(alignment.begin(), alignment.end(),
                                          [](const AlignmentPair &p) { return p.matched(); }));
}

// A negative index marks a gap and leaves that side of the pair unset.
AlignmentPair make_pair(const std::vector<WordTimestamp> &stt, const std::vector<CanonicalWord> &canon,
                        int i, int j, double score) {
    AlignmentPair p;
    if (i >= 0) {
        p.stt_idx = i;
        p.stt_word = stt[static_cast<std::size_t>(i)].text;
        p.timestamp_ms = stt[static_cast<std::size_t>(i)].start_ms;
    }
    if (j >= 0) {
        p.canonical_idx = j;
        p.canonical_word = canon[static_cast<std::size_t>(j)].text;
    }
    p.score = score;
    return p;
}

// Gives nullopt on any failure, which sends needleman_wunsch to the portable alignment. One
// invalid column discards the whole result, including a column with gaps on both sides or a score
// that is not finite, which would spoil the line averages later.
std::optional<std::vector<AlignmentPair>> run_native(const NativeWordAligner &native,
                                                     const std::vector<WordTimestamp> &stt,
                                                     const std::vector<CanonicalWord> &canon,
                                                     const std::vector<WordForm> &sf,
                                                     const std::vector<WordForm> &cf, double gap) {
    QStringList sn, cn;
    std::vector<QStringList> se, ce;
    for (const WordForm &f : sf) {
        sn << f.norm;
        se.push_back(f.expansions);
    }
    for (const WordForm &f : cf) {
        cn << f.norm;
        ce.push_back(f.expansions);
    }
    const auto triples = native(sn, se, cn, ce, gap);
    if (!triples) {
        qCWarning(lcAlign, "Native aligner failed (%s); using the portable alignment",
                  qUtf8Printable(triples.error()));
        return std::nullopt;
    }
    std::vector<AlignmentPair> out;
    const int n = static_cast<int>(stt.size()), m = static_cast<int>(canon.size());
    for (const AlignTriple &t : *triples) {
        // Indices from outside code are checked before they index anything.
        if (t.stt_idx < -1 || t.stt_idx >= n || t.canonical_idx < -1 || t.canonical_idx >= m ||
            (t.stt_idx < 0 && t.canonical_idx < 0) || !std::isfinite(t.score)) {
            qCWarning(lcAlign, "Native aligner returned an invalid column; using the portable alignment");
            return std::nullopt;
        }
        AlignmentPair p = make_pair(stt, canon, t.stt_idx, t.canonical_idx, t.score);
        if (t.stt_idx < 0) p.timestamp_ms = 0.0;
        out.push_back(std::move(p));
    }
    return out;
}

// Row i and column j of the matrix hold the best score for the first i heard words against the
// first j canonical words. The whole matrix is allocated even when the band is narrow, so memory
// grows with n times m.
std::vector<AlignmentPair> portable(const std::vector<WordTimestamp> &stt, const std::vector<CanonicalWord> &canon,
                                    const std::vector<WordForm> &sf, const std::vector<WordForm> &cf, double gap,
                                    int band) {
    const int n = static_cast<int>(stt.size()), m = static_cast<int>(canon.size());
    // Marks cells outside the band. It is so low that a move out of such a cell loses to one from
    // a filled cell.
    constexpr float NEG = -1e30f;
    const std::size_t cols = static_cast<std::size_t>(m) + 1;
    std::vector<float> score((static_cast<std::size_t>(n) + 1) * cols, NEG);
    auto cell = [&](int i, int j) -> float & { return score[static_cast<std::size_t>(i) * cols + static_cast<std::size_t>(j)]; };
    cell(0, 0) = 0.0f;
    // Both edges are filled in full, whatever the band, so leading gaps have real scores: three
    // skipped words cost -0.9 at a gap of -0.3.
    for (int i = 1; i <= n; ++i) cell(i, 0) = static_cast<float>(cell(i - 1, 0) + gap);
    for (int j = 1; j <= m; ++j) cell(0, j) = static_cast<float>(cell(0, j - 1) + gap);
    auto sim = [&](int i, int j) {
        return word_similarity(sf[static_cast<std::size_t>(i)], cf[static_cast<std::size_t>(j)]);
    };
    for (int i = 1; i <= n; ++i) {
        // Row i covers columns i - band to i + band - 1. The band must exceed the difference
        // between n and m, or the corner where the traceback starts is left unfilled.
        const int lo = std::max(1, i - band), hi = std::min(m, i + band - 1);
        for (int j = lo; j <= hi; ++j) {
            // Maps a similarity of 0 to 1 onto -1 to 1. At a gap of -0.3, leaving both words
            // unpaired costs -0.6, so a pair is the better choice once the similarity is above
            // 0.2. Weak pairs are therefore normal, and the score tells them apart later.
            const double match = cell(i - 1, j - 1) + (2.0 * sim(i - 1, j - 1) - 1.0);
            const double del = cell(i - 1, j) + gap;
            const double ins = cell(i, j - 1) + gap;
            cell(i, j) = static_cast<float>(std::max({match, del, ins}));
        }
    }
    std::vector<AlignmentPair> out;
    // Walks back from the last corner and works the moves out again instead of storing directions.
    // The moves are compared with each other, not with the stored cell, so rounding to float
    // cannot leave the walk without a move. Each turn lowers i, j or both. Ties go to the pair
    // first, then to the heard-only gap.
    int i = n, j = m;
    while (i > 0 || j > 0) {
        const double s = (i > 0 && j > 0) ? sim(i - 1, j - 1) : 0.0;
        const double match = (i > 0 && j > 0) ? cell(i - 1, j - 1) + (2.0 * s - 1.0) : double(NEG);
        const double del = i > 0 ? cell(i - 1, j) + gap : double(NEG);
        const double ins = j > 0 ? cell(i, j - 1) + gap : double(NEG);
        if (i > 0 && j > 0 && match >= del && match >= ins) {
            out.push_back(make_pair(stt, canon, i - 1, j - 1, s));
            --i;
            --j;
        } else if (i > 0 && del >= ins) {
            out.push_back(make_pair(stt, canon, i - 1, -1, 0.0));
            --i;
        } else {
            out.push_back(make_pair(stt, canon, -1, j - 1, 0.0));
            --j;
        }
    }
    // The walk collected the columns from last to first; later code expects them in lyric order.
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<WordForm> forms_of(const std::vector<WordTimestamp> &words) {
    std::vector<WordForm> out;
    out.reserve(words.size());
    for (const WordTimestamp &w : words) out.push_back(WordForm::of(w.text));
    return out;
}

std::vector<WordForm> forms_of(const std::vector<CanonicalWord> &words) {
    std::vector<WordForm> out;
    out.reserve(words.size());
    for (const CanonicalWord &w : words) out.push_back(WordForm::of(w.text));
    return out;
}

} // namespace

void set_native_word_aligner(NativeWordAligner aligner) {
    std::lock_guard lock(g_native_mutex);
    g_native = std::move(aligner);
}

// For 100 heard and 200 canonical words this gives 130, and row 100 then reaches column 200, the
// final corner. For 100 and 90 the minimum of 50 applies.
int alignment_band(int n, int m) { return std::max(50, std::abs(n - m) + 30); }

// Relies on pairs in forward order, since it takes the first and last matched index as the covered
// span. No match at all counts as degenerate.
bool is_degenerate_alignment(const std::vector<AlignmentPair> &alignment, int m) {
    std::vector<int> idx;
    for (const AlignmentPair &p : alignment)
        if (p.matched()) idx.push_back(*p.canonical_idx);
    if (idx.empty()) return true;
    // With m = 100 the edge is 12, so the first match may be at index 12 at most and the last at
    // 87 at least. Short lyrics still get an edge of 1.
    const int edge = std::max(1, static_cast<int>(m * 0.12));
    const int first = idx.front(), last = idx.back();
    if (first > edge || m - 1 - last > edge) return true;
    // Matters for very short lyrics. With m = 3, a lone match on the middle word passes both
    // edges, but its span and its count of 1 are below 1.5.
    return last - first + 1 < m * 0.5 && static_cast<double>(idx.size()) < m * 0.5;
}

std::vector<AlignmentPair> portable_alignment(const std::vector<WordTimestamp> &stt_words,
                                              const std::vector<CanonicalWord> &canonical_words,
                                              double gap_penalty, int band) {
    // Empty input on either side gives an empty alignment, not a list of gaps.
    if (stt_words.empty() || canonical_words.empty()) return {};
    return portable(stt_words, canonical_words, forms_of(stt_words), forms_of(canonical_words), gap_penalty, band);
}

std::vector<AlignmentPair> needleman_wunsch(const std::vector<WordTimestamp> &stt_words,
                                            const std::vector<CanonicalWord> &canonical_words,
                                            double gap_penalty) {
    const int n = static_cast<int>(stt_words.size()), m = static_cast<int>(canonical_words.size());
    if (n == 0 || m == 0) return {};
    // Prepared once here and used by both aligners, because the portable one compares each word
    // many times.
    const std::vector<WordForm> sf = forms_of(stt_words), cf = forms_of(canonical_words);
    const int band = alignment_band(n, m);
    std::vector<AlignmentPair> alignment;
    const NativeWordAligner native = native_aligner();
    std::optional<std::vector<AlignmentPair>> native_result;
    // Calling an empty std::function would throw, so it is tested first.
    if (native) native_result = run_native(native, stt_words, canonical_words, sf, cf, gap_penalty);
    if (native_result) {
        alignment = std::move(*native_result);
        if (is_degenerate_alignment(alignment, m)) {
            auto fallback = portable(stt_words, canonical_words, sf, cf, gap_penalty, band);
            // A tie keeps the native result; the portable one has to match strictly more words.
            if (matched_count(fallback) > matched_count(alignment)) {
                qCInfo(lcAlign, "Native alignment looked degenerate; the portable one matches more words");
                alignment = std::move(fallback);
            }
        }
    } else {
        alignment = portable(stt_words, canonical_words, sf, cf, gap_penalty, band);
    }

    // For the log line alone. A matched pair scoring between the two limits, such as 0.5, is
    // counted as neither high nor low.
    int matched = 0, high = 0, low = 0, stt_only = 0, canon_only = 0;
    for (const AlignmentPair &p : alignment) {
        if (p.matched()) {
            ++matched;
            if (p.score > ALIGNMENT_HIGH_CONFIDENCE) ++high;
            if (p.score > 0 && p.score <= ALIGNMENT_LOW_CONFIDENCE) ++low;
        } else if (p.stt_idx) {
            ++stt_only;
        } else {
            ++canon_only;
        }
    }
    qCInfo(lcAlign, "Alignment: %d matched (%d high, %d low confidence), %d heard-only, %d lyric-only", matched,
           high, low, stt_only, canon_only);
    return alignment;
}

// ---- lines from an alignment ---------------------------------------------------

SyncedLinesResult alignment_to_synced_lines(const std::vector<AlignmentPair> &alignment,
                                            const std::vector<CanonicalWord> &canonical_words,
                                            const QStringList &canonical_lines,
                                            const std::vector<std::optional<QString>> &line_sections,
                                            double min_gap_ms) {
    const int L = static_cast<int>(canonical_lines.size());
    const double g = min_gap_ms;
    // Looks up the pair of a canonical word by its index. Words without a pair stay null, and a
    // later pair for the same word replaces an earlier one.
    std::vector<const AlignmentPair *> pair_of(canonical_words.size(), nullptr);
    for (const AlignmentPair &p : alignment)
        if (p.canonical_idx && *p.canonical_idx >= 0 && std::size_t(*p.canonical_idx) < pair_of.size())
            pair_of[static_cast<std::size_t>(*p.canonical_idx)] = &p;

    std::vector<std::optional<double>> direct(static_cast<std::size_t>(L));
    std::vector<double> score_sum(static_cast<std::size_t>(L), 0.0);
    std::vector<int> word_count(static_cast<std::size_t>(L), 0);
    for (std::size_t k = 0; k < canonical_words.size(); ++k) {
        const CanonicalWord &w = canonical_words[k];
        if (w.line_idx < 0 || w.line_idx >= L) continue;
        const auto li = static_cast<std::size_t>(w.line_idx);
        const AlignmentPair *p = pair_of[k];
        // Unmatched words count too, so the confidence is an average over the whole line: scores
        // of 1.0 and 0.8 in a line of four words give 0.45.
        ++word_count[li];
        if (p) score_sum[li] += p->score;
        // The line's first word sets its time. If that word was not heard, the first later word
        // with a time stands in, so a line whose second word starts at 5200 ms starts there. A
        // timestamp of 0 counts as no time.
        if (p && p->stt_idx && p->timestamp_ms > 0 && (w.word_in_line == 0 || !direct[li]))
            direct[li] = p->timestamp_ms;
    }

    std::vector<double> confidence(static_cast<std::size_t>(L), 0.0);
    std::vector<bool> backing(static_cast<std::size_t>(L), false);
    for (int i = 0; i < L; ++i) {
        const auto li = static_cast<std::size_t>(i);
        confidence[li] = word_count[li] ? score_sum[li] / word_count[li] : 0.0;
        const QString t = canonical_lines[i].trimmed();
        const bool paren = t.startsWith(QLatin1Char('(')) && t.endsWith(QLatin1Char(')'));
        // A line in parentheses is backing when it has no time or a confidence below 0.3, so one
        // that was heard well stays a lead line. Any line with neither a time nor a score is
        // treated as backing too.
        backing[li] = (paren && !direct[li]) || (paren && confidence[li] < 0.3) ||
                      (!direct[li] && confidence[li] == 0.0);
    }

    std::vector<std::optional<double>> times = direct;
    for (int i = 0; i < L; ++i) {
        if (times[static_cast<std::size_t>(i)]) continue;
        int before = -1, after = -1;
        for (int b = i - 1; b >= 0; --b)
            if (times[static_cast<std::size_t>(b)]) { before = b; break; }
        for (int a = i + 1; a < L; ++a)
            if (times[static_cast<std::size_t>(a)]) { after = a; break; }
        double t;
        if (before >= 0 && after >= 0) {
            const double tb = *times[static_cast<std::size_t>(before)], ta = *times[static_cast<std::size_t>(after)];
            t = tb + (ta - tb) * (i - before) / double(after - before);
        } else if (before >= 0) {
            t = *times[static_cast<std::size_t>(before)] + g * (i - before);
        } else if (after >= 0) {
            t = std::max(0.0, *times[static_cast<std::size_t>(after)] - g * (after - i));
        } else {
            t = g * i;
        }
        times[static_cast<std::size_t>(i)] = t;
    }
    // Keeps the lines in order and at least the gap apart by moving times later, never earlier. It
    // has to run forward, because a moved line can push the next: 0, 500, 1000 with a gap of 600
    // becomes 0, 600, 1200.
    for (int i = 1; i < L; ++i) {
        const double prev = *times[static_cast<std::size_t>(i - 1)];
        if (*times[static_cast<std::size_t>(i)] < prev + g) times[static_cast<std::size_t>(i)] = prev + g;
    }

    SyncedLinesResult out;
    for (int i = 0; i < L; ++i) {
        const auto li = static_cast<std::size_t>(i);
        SyncedLine line;
        line.text = canonical_lines[i];
        line.timestamp_ms = static_cast<int64_t>(*times[li]);
        // Backing lines are expected to match poorly, so their confidence is raised to at least
        // 0.5.
        line.confidence = backing[li] ? std::max(confidence[li], 0.5) : confidence[li];
        // Accepts a section list shorter than the lines, and an empty name opens no section.
        if (li < line_sections.size() && line_sections[li] && !line_sections[li]->isEmpty())
            line.section = line_sections[li];
        line.is_section_start = line.section.has_value();
        line.is_backing_vocal = backing[li];
        // Uses the final, spaced time, so marker and line agree, and must come before `line` is
        // moved from.
        if (line.section) out.markers.push_back({*line.section, line.timestamp_ms, i});
        out.lines.push_back(std::move(line));
    }
    return out;
}

} // namespace qv
