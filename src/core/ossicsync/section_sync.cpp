/*
 * Turns reference lyrics and a word-level transcription into lyric lines with start times,
 * confidences and section labels, plus a list of section markers. run_section_sync drives the
 * stages in order: parse the text into lines, find block boundaries, label the blocks, match rare
 * words to heard words, then work out a time for each line. The stages hand each other vectors
 * indexed by lyric line, so labels, times and Anchor::line_idx all refer to positions in the same
 * parsed list. Labels depend on the text and reference times, while the transcription affects
 * times and confidence.
 */
#include "core/ossicsync/section_sync.h"

#include "core/ossicsync/word_alignment.h"
#include "core/util/rounding.h"

#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

Q_LOGGING_CATEGORY(lcSectionSync, "ossicsync.section_sync")

namespace qv {

namespace {

// Unicode properties let \s match spaces outside ASCII, such as the no-break space, so words
// parted by them are still split in extract_anchors.
const QRegularExpression &blank_runs() {
    static const QRegularExpression re(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

QString line_norm(const QString &text) { return line_normal_form(text, true); }

// Longest runs of `w` lines repeated elsewhere give a boundary at each
// repeat's start and end.
std::vector<int> repeated_block_boundaries(const std::vector<CanonicalLine> &lines) {
    const int n = static_cast<int>(lines.size());
    QStringList norms;
    for (const CanonicalLine &l : lines) norms << line_norm(l.text);
    std::set<int> out;
    // Widest window first, stopping at the first width that has a repeat, so a long repeated block
    // is not cut up by the shorter repeats inside it. Under four lines n / 2 is below 2 and the
    // loop does not run.
    for (int w = std::min(8, n / 2); w >= 2; --w) {
        std::map<QString, std::vector<int>> positions;
        for (int s = 0; s + w <= n; ++s) {
            bool ok = true;
            // One line with a normal form under 3 characters rules out the whole window, so
            // near-empty lines cannot make a repeat.
            for (int k = s; k < s + w && ok; ++k) ok = norms[k].size() >= 3;
            if (!ok) continue;
            positions[norms.mid(s, w).join(QLatin1Char('|'))].push_back(s);
        }
        bool found = false;
        for (const auto &[key, pos] : positions) {
            if (pos.size() < 2) continue;
            found = true;
            // Starting at -w lets position 0 pass the test below. Occurrences that overlap an
            // accepted one are skipped: with w = 2 and starts 0, 1 and 4, the accepted ones are 0
            // and 4, giving boundaries 0, 2, 4 and 6.
            int last = -w;
            for (int p : pos) {
                if (p >= last + w) {
                    out.insert(p);
                    out.insert(p + w);
                    last = p;
                }
            }
        }
        if (found) break;
    }
    std::vector<int> result;
    // The two ends of the song are not inner boundaries; detect_boundaries puts in 0 itself.
    for (int b : out)
        if (b > 0 && b < n) result.push_back(b);
    return result;
}

// Decides which name survives when validate_section_markers merges two markers. A label not listed
// here, such as one taken from a provider, ranks level with Pre-Chorus: above a verse and below a
// bridge.
int label_rank(const QString &label) {
    if (label == QLatin1String("Verse") || label == QLatin1String("Intro") || label == QLatin1String("Outro")) return 1;
    if (label == QLatin1String("Pre-Chorus")) return 2;
    if (label == QLatin1String("Bridge")) return 3;
    if (label == QLatin1String("Chorus")) return 4;
    return 2;
}

struct WarpPair {
    double ref = 0;
    double audio = 0;
};

// Piecewise linear map from reference time to audio time. One pair gives a plain shift, and times
// outside the pairs extend the nearest end segment. Pairs must rise strictly in ref, or along
// divides by zero. With (1000, 2000) and (3000, 5000), 2000 maps to 3500 and 5000 to 8000.
double warp(double x, const std::vector<WarpPair> &pairs) {
    if (pairs.empty()) return x;
    if (pairs.size() == 1) return pairs[0].audio + (x - pairs[0].ref);
    auto along = [x](const WarpPair &a, const WarpPair &b) {
        return a.audio + (x - a.ref) * (b.audio - a.audio) / (b.ref - a.ref);
    };
    if (x <= pairs.front().ref) return along(pairs[0], pairs[1]);
    if (x >= pairs.back().ref) return along(pairs[pairs.size() - 2], pairs.back());
    for (std::size_t k = 0; k + 1 < pairs.size(); ++k)
        if (pairs[k + 1].ref >= x) return along(pairs[k], pairs[k + 1]);
    return along(pairs[pairs.size() - 2], pairs.back());
}

// A given duration wins over the latest word end. The result 0 means the length is unknown, and
// callers test for that before they clamp or scale. Non-finite ends are skipped because converting
// them to an integer is undefined.
int64_t audio_length_ms(const std::vector<WordTimestamp> &words, int duration_seconds) {
    if (duration_seconds > 0) return int64_t(duration_seconds) * 1000;
    double end = 0;
    for (const WordTimestamp &w : words)
        if (std::isfinite(w.end_ms)) end = std::max(end, w.end_ms);
    return static_cast<int64_t>(end);
}

bool any_reference_times(const std::vector<CanonicalLine> &lines) {
    return std::any_of(lines.begin(), lines.end(), [](const CanonicalLine &l) { return l.ref_ms.has_value(); });
}

} // namespace

// The comparison is exact and the entries are lower case, so the argument has to be a normal form,
// as extract_anchors passes it.
bool is_anchor_stopword(const QString &w) {
    static const QSet<QString> stop = {
        "a",   "i",   "an",  "be",  "do",  "he",  "in",  "is",  "it",   "la",   "me",   "mm",
        "my",  "na",  "no",  "of",  "oh",  "on",  "or",  "so",  "to",   "uh",   "we",   "and",
        "but", "hey", "mmm", "ooh", "she", "the", "you", "they", "whoa", "woah", "yeah"};
    return stop.contains(w);
}

// ---- canonical lines ---------------------------------------------------------------

std::vector<CanonicalLine> parse_lrc_lines(const QString &lrc) {
    // Group 1 takes the whole run of leading time tags and group 2 the text after it. A metadata
    // tag such as [ar:Name] does not match, since digits must follow the bracket.
    static const QRegularExpression tagged(
        QStringLiteral("^\\s*((?:\\[\\d+:\\d+(?:[.:]\\d+)?\\]\\s*)+)(.*)$"));
    // Reads the numbers from the first tag of that run, so a line with several tags gives one
    // entry, at its first time.
    static const QRegularExpression first_tag(QStringLiteral("\\[(\\d+):(\\d+)(?:[.:](\\d+))?\\]"));
    std::vector<CanonicalLine> out;
    bool blank_seen = true;
    for (const QString &raw : lrc.split(QLatin1Char('\n'))) {
        const auto m = tagged.match(raw);
        if (!m.hasMatch()) {
            if (raw.trimmed().isEmpty()) blank_seen = true;
            continue;  // metadata tags and stray text leave the flag alone
        }
        const QString text = m.captured(2).trimmed();
        if (text.isEmpty()) {
            blank_seen = true;  // a tag-only line separates stanzas
            continue;
        }
        const auto t = first_tag.match(m.captured(1));
        bool ok_min = false, ok_sec = false;
        // The ok flags catch digit runs too long for 64 bits, which the pattern itself lets
        // through.
        const qint64 minutes = t.captured(1).toLongLong(&ok_min);
        const qint64 seconds = t.captured(2).toLongLong(&ok_sec);
        // Absurd figures never reach the arithmetic.
        if (!ok_min || !ok_sec || minutes > 10'000'000 || seconds > 10'000'000) continue;
        const QString frac = t.captured(3);
        qint64 ms = 0;
        // The digits are a decimal fraction, so their weight depends on how many there are: 5
        // means 500 ms, 05 means 50 ms, and 0501 is cut to 050, also 50 ms.
        if (frac.size() >= 3) ms = frac.left(3).toLongLong();
        else if (frac.size() == 2) ms = frac.toLongLong() * 10;
        else if (frac.size() == 1) ms = frac.toLongLong() * 100;
        out.push_back({text, minutes * 60000 + seconds * 1000 + ms, blank_seen && !out.empty()});
        blank_seen = false;
    }
    return out;
}

std::vector<CanonicalLine> parse_plain_lines(const QString &text) {
    std::vector<CanonicalLine> out;
    bool blank_seen = true;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString t = raw.trimmed();
        // A header is left out of the lyrics but still ends the stanza, so the next lyric line
        // opens a block even without a blank line between.
        if (t.isEmpty() || is_bracketed_header(t)) {
            blank_seen = true;
            continue;
        }
        out.push_back({t, std::nullopt, blank_seen && !out.empty()});
        blank_seen = false;
    }
    return out;
}

std::vector<CanonicalLine> parse_canonical(const std::optional<LRCLIBResult> &lrclib_result,
                                           const std::optional<GeniusResult> &genius_result) {
    // Sources are tried from most to least useful for timing: synced lines carry reference times,
    // the other two do not. A source that parses to no lines gives way to the next, so text made
    // up of tags alone does not end the search.
    if (lrclib_result && has_synced_lyrics(*lrclib_result)) {
        auto lines = parse_lrc_lines(*lrclib_result->synced_lyrics);
        if (!lines.empty()) return lines;
    }
    if (lrclib_result && has_plain_lyrics(*lrclib_result)) {
        auto lines = parse_plain_lines(*lrclib_result->plain_lyrics);
        if (!lines.empty()) return lines;
    }
    if (genius_result && !genius_result->lyrics.empty())
        return parse_plain_lines(QString::fromStdString(genius_result->lyrics));
    return {};
}

// ---- structure ---------------------------------------------------------------------

std::vector<int> detect_boundaries(const std::vector<CanonicalLine> &lines) {
    const int n = static_cast<int>(lines.size());
    if (n == 0) return {};
    std::set<int> b{0};
    for (int i = 1; i < n; ++i)
        if (lines[static_cast<std::size_t>(i)].stanza_break) b.insert(i);
    const bool all_timed =
        std::all_of(lines.begin(), lines.end(), [](const CanonicalLine &l) { return l.ref_ms.has_value(); });
    // Gaps are judged only when every line has a time, which also makes the dereferences below
    // valid.
    if (all_timed && n >= 3) {
        std::vector<int64_t> positive;
        for (int i = 1; i < n; ++i) {
            const int64_t gap = *lines[std::size_t(i)].ref_ms - *lines[std::size_t(i - 1)].ref_ms;
            // Equal or backward times are left out so that they do not drag the median down.
            if (gap > 0) positive.push_back(gap);
        }
        std::sort(positive.begin(), positive.end());
        // With an even count this is the upper of the two middle gaps. For gaps of 2000, 2000,
        // 3000 and 9000 the median is 3000 and the threshold 5400, so only the 9000 gap splits. A
        // median of 1000 would give 1800, and the 2500 floor applies instead.
        const int64_t median = positive.empty() ? 0 : positive[positive.size() / 2];
        const int64_t threshold =
            std::max<int64_t>(GAP_BOUNDARY_MIN_MS, static_cast<int64_t>(double(median) * GAP_BOUNDARY_FACTOR));
        for (int i = 1; i < n; ++i)
            if (*lines[std::size_t(i)].ref_ms - *lines[std::size_t(i - 1)].ref_ms >= threshold) b.insert(i);
    }
    // Repeats are a fallback for text where neither stanza breaks nor gaps gave a second block.
    if (b.size() < 2)
        for (int r : repeated_block_boundaries(lines)) b.insert(r);
    return {b.begin(), b.end()};
}

std::vector<std::optional<QString>> label_sections(const std::vector<CanonicalLine> &lines,
                                                   const std::vector<int> &boundaries,
                                                   const std::optional<GeniusResult> &genius_result) {
    const int n = static_cast<int>(lines.size());
    // One slot per lyric line, filled only at the first line of a block. run_section_sync reads a
    // filled slot as a section start.
    std::vector<std::optional<QString>> out(static_cast<std::size_t>(n));
    if (n == 0 || boundaries.empty()) return out;
    struct Block {
        int start, end;  // [start, end)
        QString sig;
        QString label;
    };
    std::vector<Block> blocks;
    for (std::size_t k = 0; k < boundaries.size(); ++k) {
        const int start = boundaries[k];
        const int end = k + 1 < boundaries.size() ? boundaries[k + 1] : n;
        // Out-of-range or empty blocks are dropped, so the start of each stored block is a valid
        // line index.
        if (start < 0 || start >= n || end <= start) continue;
        QStringList norms;
        for (int i = start; i < end; ++i) norms << line_norm(lines[std::size_t(i)].text);
        blocks.push_back({start, end, norms.join(QLatin1Char('\n')), {}});
    }
    // Counts blocks by their full normalised text, so two blocks are the same only when all their
    // lines agree.
    QHash<QString, int> counts;
    for (const Block &b : blocks) ++counts[b.sig];
    const int nb = static_cast<int>(blocks.size());
    for (Block &b : blocks)
        if (counts[b.sig] >= 2 && b.sig.size() >= 6) b.label = QStringLiteral("Chorus");
    // Has to follow the chorus pass, because it looks at the label of the block that comes next.
    for (int k = 0; k < nb; ++k) {
        Block &b = blocks[std::size_t(k)];
        if (b.label.isEmpty() && b.end - b.start <= 2 && counts[b.sig] >= 2 && k + 1 < nb &&
            blocks[std::size_t(k + 1)].label == QLatin1String("Chorus"))
            b.label = QStringLiteral("Pre-Chorus");
    }
    int first_chorus = -1, last_chorus = -1;
    for (int k = 0; k < nb; ++k) {
        if (blocks[std::size_t(k)].label != QLatin1String("Chorus")) continue;
        if (first_chorus < 0) first_chorus = k;
        last_chorus = k;
    }
    // The Intro, Outro and Bridge rules place a block relative to the choruses. If no block was
    // labelled Chorus, each block still without a label becomes a Verse.
    const bool chorus = first_chorus >= 0;
    for (int k = 0; k < nb; ++k) {
        Block &b = blocks[std::size_t(k)];
        if (!b.label.isEmpty()) continue;
        // A bridge must come after the first chorus, past 55% of the blocks, and not be the last
        // one. With 8 blocks the limit is 4.4, so only blocks 5 and 6 qualify, and then only if
        // their text occurs once and has at most 4 lines.
        const int size = b.end - b.start;
        if (chorus && k == 0 && k < first_chorus && size <= 1) b.label = QStringLiteral("Intro");
        else if (chorus && k == nb - 1 && k > last_chorus && size <= 1) b.label = QStringLiteral("Outro");
        else if (chorus && first_chorus < k && k < nb - 1 && k > 0.55 * nb && counts[b.sig] == 1 && size <= 4)
            b.label = QStringLiteral("Bridge");
        else b.label = QStringLiteral("Verse");
    }

    if (genius_result && !genius_result->sections.empty()) {
        const QStringList provider_lines = QString::fromStdString(genius_result->lyrics).split(QLatin1Char('\n'));
        // Provider sections are matched in order, and each match moves the cursor past its block.
        // Repeated headers with the same opening line therefore land on successive blocks instead
        // of all on the first.
        int cursor = 0;
        for (const GeniusSection &section : genius_result->sections) {
            const int first = provider_section_first_line(provider_lines, section.start_line_index);
            if (first < 0) continue;
            const WordForm target = WordForm::of(line_norm(provider_lines[first]));
            double best = 0.0;
            int best_block = -1;
            for (int k = cursor; k < nb; ++k) {
                // Only opening lines are compared: that of the block against the first lyric line
                // of the provider section.
                const double s = word_similarity(
                    WordForm::of(line_norm(lines[std::size_t(blocks[std::size_t(k)].start)].text)), target);
                // The strict comparison keeps the earliest block when scores tie.
                if (s > best) {
                    best = s;
                    best_block = k;
                }
            }
            // A section without a good enough match leaves the cursor alone, so one missing from
            // these lyrics does not use up a block.
            if (best_block < 0 || best < 0.6) continue;
            const QString name = normalize_section_name(QString::fromStdString(section.name));
            // An empty name keeps the guessed label, but the block still counts as matched.
            if (!name.isEmpty()) blocks[std::size_t(best_block)].label = name;
            cursor = best_block + 1;
        }
    }
    for (const Block &b : blocks) out[std::size_t(b.start)] = b.label;
    return out;
}

// ---- timing --------------------------------------------------------------------------

std::vector<Anchor> extract_anchors(const std::vector<CanonicalLine> &lines, const std::vector<WordTimestamp> &words) {
    if (words.empty()) return {};
    struct Token {
        int line, word, words_in_line;
        WordForm form;
    };
    std::vector<Token> tokens;
    // Both counts use normal forms over the whole song, so they must be complete before the
    // candidate loop applies its rarity test.
    QHash<QString, int> lyric_freq, stt_freq;
    for (std::size_t li = 0; li < lines.size(); ++li) {
        const QStringList parts = lines[li].text.split(blank_runs(), Qt::SkipEmptyParts);
        for (int wi = 0; wi < parts.size(); ++wi) {
            tokens.push_back({int(li), wi, int(parts.size()), WordForm::of(parts[wi])});
            if (!tokens.back().form.norm.isEmpty()) ++lyric_freq[tokens.back().form.norm];
        }
    }
    std::vector<WordForm> heard;
    // Stays parallel to words: best_k is found in heard and then used to read the start time from
    // words.
    heard.reserve(words.size());
    for (const WordTimestamp &w : words) {
        heard.push_back(WordForm::of(w.text));
        if (!heard.back().norm.isEmpty()) ++stt_freq[heard.back().norm];
    }

    // Points into tokens, which must not grow once candidates exist, or the pointers would dangle.
    struct Candidate {
        const Token *token;
        int64_t audio_ms;
    };
    std::vector<Candidate> cands;
    for (const Token &t : tokens) {
        const QString &norm = t.form.norm;
        if (norm.isEmpty() || t.form.length < ANCHOR_MIN_LEN || is_anchor_stopword(norm)) continue;
        // The count needs the exact normal form to have been heard at least once, though the
        // search below also scores words that are merely similar.
        const int heard_count = stt_freq.value(norm);
        if (lyric_freq.value(norm) > ANCHOR_MAX_FREQ || heard_count < 1 || heard_count > ANCHOR_MAX_FREQ + 1) continue;
        double best = -1.0;
        std::size_t best_k = 0;
        for (std::size_t k = 0; k < heard.size(); ++k) {
            const double s = word_similarity(t.form, heard[k]);
            // Ties keep the earliest heard word. Two candidates can thus get the same time, and
            // the strict test in the chain below lets in at most one of them.
            if (s > best) {
                best = s;
                best_k = k;
            }
        }
        if (best >= ANCHOR_MIN_SIMILARITY) cands.push_back({&t, static_cast<int64_t>(words[best_k].start_ms)});
    }

    // Longest chain forward in both the lyrics (candidate order) and the audio.
    const std::size_t c = cands.size();
    // len[i] is the longest chain ending at candidate i and prev[i] the one before it, -1 at the
    // start. For audio times 1000, 9000, 2000, 3000 the lengths are 1, 2, 2, 3, so the chain is
    // 1000, 2000, 3000 and the stray 9000 falls out. The work grows with the square of the
    // candidate count.
    std::vector<int> len(c, 1), prev(c, -1);
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (cands[j].audio_ms < cands[i].audio_ms && len[j] + 1 > len[i]) {
                len[i] = len[j] + 1;
                prev[i] = int(j);
            }
    std::vector<Anchor> chain;
    if (c == 0) return chain;
    int end = 0;
    for (std::size_t i = 1; i < c; ++i)
        if (len[i] > len[std::size_t(end)]) end = int(i);
    // Follows prev from the last link to the first, which is why the chain is reversed afterwards.
    for (int k = end; k >= 0; k = prev[std::size_t(k)]) {
        const Token &t = *cands[std::size_t(k)].token;
        chain.push_back({t.line, t.word, t.words_in_line, cands[std::size_t(k)].audio_ms,
                         lines[std::size_t(t.line)].ref_ms});
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::vector<int64_t> compute_line_times(const std::vector<CanonicalLine> &lines, const std::vector<Anchor> &anchors,
                                        const std::vector<WordTimestamp> &words, int duration_seconds) {
    const int n = static_cast<int>(lines.size());
    const int64_t audio_len = audio_length_ms(words, duration_seconds);
    // An empty slot means no direct time; the second half of the function fills it from the timed
    // lines around it.
    std::vector<std::optional<int64_t>> t(static_cast<std::size_t>(n));
    if (any_reference_times(lines)) {
        std::vector<WarpPair> raw;
        for (const Anchor &a : anchors)
            if (a.ref_ms) raw.push_back({double(*a.ref_ms), double(a.audio_ms)});
        // Sorting and the filter below leave pairs that rise strictly in both times, as warp
        // needs. Anchors on one line share a reference time, so only the earliest heard can stay.
        // From (1000, 1400), (1000, 1900), (2000, 1200) and (3000, 3500), the first and last
        // remain.
        std::sort(raw.begin(), raw.end(),
                  [](const WarpPair &x, const WarpPair &y) { return std::tie(x.ref, x.audio) < std::tie(y.ref, y.audio); });
        std::vector<WarpPair> pairs;
        for (const WarpPair &p : raw)
            if (pairs.empty() || (p.ref > pairs.back().ref && p.audio > pairs.back().audio)) pairs.push_back(p);
        int64_t max_ref = 0;
        for (const CanonicalLine &l : lines)
            if (l.ref_ms) max_ref = std::max(max_ref, *l.ref_ms);
        // Used only when no pair is left: reference times are scaled so that the latest falls on
        // the audio length. With 200000 ms of audio and a latest time of 160000, 80000 becomes
        // 100000. If either figure is unknown, times stay as they are.
        const double ratio = (audio_len > 0 && max_ref > 0) ? double(audio_len) / double(max_ref) : 1.0;
        for (int i = 0; i < n; ++i) {
            const auto &ref = lines[std::size_t(i)].ref_ms;
            if (!ref) continue;
            if (pairs.size() >= 2) t[std::size_t(i)] = round_half_even_i64(warp(double(*ref), pairs));
            else if (pairs.size() == 1) t[std::size_t(i)] = *ref + int64_t(pairs[0].audio - pairs[0].ref);
            else t[std::size_t(i)] = static_cast<int64_t>(double(*ref) * ratio);
        }
    } else {
        // Without reference times, the line start is estimated by going back 350 ms for each word
        // before the anchor: a third word heard at 10000 puts the line at 9300. The first anchor
        // on a line decides.
        for (const Anchor &a : anchors) {
            auto &slot = t[std::size_t(a.line_idx)];
            if (!slot) slot = std::max<int64_t>(0, a.audio_ms - int64_t(a.word_idx) * 350);
        }
    }

    std::vector<int> timed;
    for (int i = 0; i < n; ++i)
        if (t[std::size_t(i)]) timed.push_back(i);
    std::vector<int64_t> out(static_cast<std::size_t>(n), 0);
    if (timed.empty()) {
        // With nothing to go on, lines are spread evenly over the audio, or 3 seconds apart when
        // its length is unknown. Four lines over 200000 ms start at 0, 50000, 100000 and 150000.
        const double span = audio_len > 0 ? double(audio_len) : double(n) * 3000.0;
        for (int i = 0; i < n; ++i) out[std::size_t(i)] = static_cast<int64_t>(span * i / n);
    } else {
        const int first = timed.front(), last = timed.back();
        for (int i : timed) out[std::size_t(i)] = *t[std::size_t(i)];
        for (int i = 0; i < first; ++i) out[std::size_t(i)] = std::max<int64_t>(0, out[std::size_t(first)] - int64_t(first - i) * 1500);
        for (int i = last + 1; i < n; ++i) {
            int64_t v = out[std::size_t(last)] + int64_t(i - last) * 1500;
            if (audio_len > 0) v = std::min(v, audio_len);
            out[std::size_t(i)] = v;
        }
        for (std::size_t k = 0; k + 1 < timed.size(); ++k) {
            const int a = timed[k], b = timed[k + 1];
            const double ta = double(out[std::size_t(a)]), tb = double(out[std::size_t(b)]);
            for (int i = a + 1; i < b; ++i) out[std::size_t(i)] = static_cast<int64_t>(ta + (tb - ta) * (i - a) / (b - a));
        }
    }
    // Runs last, since the steps above can leave equal or backward times. Each fix feeds the next
    // comparison: 1000, 1000, 1020 becomes 1000, 1050, 1100. This can run past the end of the
    // audio, so run_section_sync clamps afterwards.
    for (int i = 1; i < n; ++i)
        if (out[std::size_t(i)] <= out[std::size_t(i - 1)]) out[std::size_t(i)] = out[std::size_t(i - 1)] + 50;
    return out;
}

// ---- the whole sync ------------------------------------------------------------------

std::vector<SectionMarker> validate_section_markers(std::vector<SectionMarker> candidates, int64_t audio_length_ms) {
    // Stable, so markers with equal times stay in lyric order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SectionMarker &x, const SectionMarker &y) { return x.timestamp_ms < y.timestamp_ms; });
    const auto past_end = [&](int64_t t) { return audio_length_ms > 0 && t > audio_length_ms + 1000; };
    std::vector<SectionMarker> out;
    for (SectionMarker m : candidates) {
        if (past_end(m.timestamp_ms)) continue;
        if (!out.empty()) {
            SectionMarker &last = out.back();
            const int64_t delta = m.timestamp_ms - last.timestamp_ms;
            // A merge keeps the earlier time and changes only the name: Verse at 10000 and Chorus
            // at 10400 become Chorus at 10000. Delta can be negative when the previous marker was
            // pushed later, and that also counts as a merge.
            if (delta < MARKER_DEDUP_MS) {
                if (label_rank(m.name) > label_rank(last.name)) last.name = m.name;
                continue;
            }
            if (delta < MIN_SECTION_GAP_MS) {
                // Pushed later rather than dropped: after a marker at 10000, one at 11000 moves to
                // 11500.
                m.timestamp_ms = last.timestamp_ms + MIN_SECTION_GAP_MS;
                // Moved later, so checked against the song's end again.
                if (past_end(m.timestamp_ms)) continue;
            }
        }
        out.push_back(m);
    }
    return out;
}

SectionSyncOutcome run_section_sync(const std::optional<TranscriptionResult> &transcription,
                                    const std::optional<LRCLIBResult> &lrclib_result,
                                    const std::optional<GeniusResult> &genius_result, int duration_seconds) {
    const std::vector<CanonicalLine> lines = parse_canonical(lrclib_result, genius_result);
    if (lines.empty()) return {{}, {}, QStringLiteral("low"), QStringLiteral("No canonical lyrics available for section sync.")};
    const int n = static_cast<int>(lines.size());
    // No transcription is treated like one without words: there are no anchors, and times come
    // from the references or an even spread.
    const std::vector<WordTimestamp> words = transcription ? transcription->words : std::vector<WordTimestamp>{};
    const std::vector<int> boundaries = detect_boundaries(lines);
    const auto labels = label_sections(lines, boundaries, genius_result);
    const std::vector<Anchor> anchors = extract_anchors(lines, words);
    const std::vector<int64_t> times = compute_line_times(lines, anchors, words, duration_seconds);
    const int64_t audio_len = audio_length_ms(words, duration_seconds);
    const bool has_ref = any_reference_times(lines);

    std::vector<int> anchor_lines;
    for (const Anchor &a : anchors) anchor_lines.push_back(a.line_idx);
    SectionSyncOutcome out;
    for (int i = 0; i < n; ++i) {
        SyncedLine line;
        line.text = lines[std::size_t(i)].text;
        int64_t time = times[std::size_t(i)];
        // Lines near the end may share one time after this, so the strict rise from
        // compute_line_times no longer holds here.
        if (audio_len > 0) time = std::clamp<int64_t>(time, 0, audio_len);
        line.timestamp_ms = time;
        if (anchor_lines.empty()) {
            line.confidence = has_ref ? 0.5 : 0.3;
        } else {
            int d = n;
            for (int al : anchor_lines) d = std::min(d, std::abs(al - i));
            line.confidence = d == 0 ? 0.99 : d <= 2 ? 0.9 : d <= 5 ? 0.8 : (has_ref ? 0.7 : 0.55);
        }
        line.section = labels[std::size_t(i)];
        line.is_section_start = line.section.has_value();
        out.lines.push_back(std::move(line));
    }

    // High needs reference times, at least 4 anchors and at least one per 20 lines. A song of 100
    // lines with 4 anchors is therefore only medium.
    const int a = static_cast<int>(anchors.size());
    if (a == 0) out.confidence = QStringLiteral("low");
    else if (has_ref && a >= 4 && double(a) / n >= 0.05) out.confidence = QStringLiteral("high");
    else if (a >= 3) out.confidence = QStringLiteral("medium");
    else out.confidence = QStringLiteral("low");

    std::vector<SectionMarker> candidates;
    for (int i = 0; i < n; ++i)
        if (out.lines[std::size_t(i)].section)
            candidates.push_back({*out.lines[std::size_t(i)].section, out.lines[std::size_t(i)].timestamp_ms, i});
    // Markers may be moved, merged or dropped here while the lines keep their own times and
    // section flags, so the two lists need not agree exactly.
    out.markers = validate_section_markers(std::move(candidates), audio_len);

    out.notes = QStringLiteral("Section sync: %1 lines, %2 rare-word anchors, %3 section markers (%4).")
                    .arg(n)
                    .arg(a)
                    .arg(out.markers.size())
                    .arg(has_ref ? QStringLiteral("synced LRC warp") : QStringLiteral("anchor interpolation"));
    qCInfo(lcSectionSync, "%s", qUtf8Printable(out.notes));
    return out;
}

} // namespace qv
