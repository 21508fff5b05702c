#pragma once
// Longest-matching-block sequence comparison (Ratcliff/Obershelp), with the
// block, opcode and ratio semantics of Python's difflib.SequenceMatcher so that
// similarity scores and line diffs agree with the stored data they are
// compared against. Works on any random-access sequence of hashable items
// (characters of a string, lines of a text).
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace qv {

struct MatchBlock {
    std::size_t a = 0, b = 0, size = 0;
    bool operator==(const MatchBlock &) const = default;
};

struct Opcode {
    enum Tag { Equal, Replace, Delete, Insert } tag;
    std::size_t a1, a2, b1, b2;
    bool operator==(const Opcode &) const = default;
};

template <typename T, typename Hash = std::hash<T>>
class SequenceMatcherT {
public:
    // `autojunk`: like difflib, items of b that make up more than 1% of a b of
    // at least 200 items are ignored when looking for matches.
    SequenceMatcherT(std::vector<T> a, std::vector<T> b, bool autojunk = true)
        : a_(std::move(a)), b_(std::move(b)) {
        build_index(autojunk);
    }

    // Longest block a[i:i+k] == b[j:j+k] inside the given ranges; ties go to
    // the smallest i, then the smallest j.
    MatchBlock find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                  std::size_t bhi) const {
        std::size_t besti = alo, bestj = blo, bestsize = 0;
        std::unordered_map<std::size_t, std::size_t> j2len, newj2len;
        for (std::size_t i = alo; i < ahi; ++i) {
            newj2len.clear();
            auto it = b2j_.find(a_[i]);
            if (it != b2j_.end()) {
                for (std::size_t j : it->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    auto prev = j > 0 ? j2len.find(j - 1) : j2len.end();
                    const std::size_t k = (prev != j2len.end() ? prev->second : 0) + 1;
                    newj2len[j] = k;
                    if (k > bestsize) {
                        besti = i + 1 - k;
                        bestj = j + 1 - k;
                        bestsize = k;
                    }
                }
            }
            std::swap(j2len, newj2len);
        }
        // Items dropped from the index as too popular can still sit next to the
        // best block; difflib absorbs equal neighbours on both sides.
        while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
            --besti; --bestj; ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi &&
               a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    // Non-overlapping matching blocks in increasing order, adjacent blocks
    // merged, ending with the sentinel {len(a), len(b), 0}.
    const std::vector<MatchBlock> &get_matching_blocks() const {
        if (!blocks_computed_) {
            std::vector<MatchBlock> found;
            std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{
                {0, a_.size(), 0, b_.size()}};
            while (!queue.empty()) {
                auto [alo, ahi, blo, bhi] = queue.back();
                queue.pop_back();
                const MatchBlock m = find_longest_match(alo, ahi, blo, bhi);
                if (m.size) {
                    found.push_back(m);
                    if (alo < m.a && blo < m.b) queue.emplace_back(alo, m.a, blo, m.b);
                    if (m.a + m.size < ahi && m.b + m.size < bhi)
                        queue.emplace_back(m.a + m.size, ahi, m.b + m.size, bhi);
                }
            }
            std::sort(found.begin(), found.end(), [](const MatchBlock &x, const MatchBlock &y) {
                return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
            });
            std::vector<MatchBlock> merged;
            for (const MatchBlock &m : found) {
                if (!merged.empty() && merged.back().a + merged.back().size == m.a &&
                    merged.back().b + merged.back().size == m.b)
                    merged.back().size += m.size;
                else
                    merged.push_back(m);
            }
            merged.push_back({a_.size(), b_.size(), 0});
            blocks_ = std::move(merged);
            blocks_computed_ = true;
        }
        return blocks_;
    }

    std::vector<Opcode> get_opcodes() const {
        std::vector<Opcode> out;
        std::size_t i = 0, j = 0;
        for (const MatchBlock &m : get_matching_blocks()) {
            if (i < m.a && j < m.b) out.push_back({Opcode::Replace, i, m.a, j, m.b});
            else if (i < m.a) out.push_back({Opcode::Delete, i, m.a, j, m.b});
            else if (j < m.b) out.push_back({Opcode::Insert, i, m.a, j, m.b});
            i = m.a + m.size;
            j = m.b + m.size;
            if (m.size) out.push_back({Opcode::Equal, m.a, i, m.b, j});
        }
        return out;
    }

    // 2*M / (len(a) + len(b)); 1.0 when both are empty.
    double ratio() const {
        std::size_t matches = 0;
        for (const MatchBlock &m : get_matching_blocks()) matches += m.size;
        const std::size_t total = a_.size() + b_.size();
        return total ? 2.0 * static_cast<double>(matches) / static_cast<double>(total) : 1.0;
    }

private:
    void build_index(bool autojunk) {
        for (std::size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(j);
        const std::size_t n = b_.size();
        if (autojunk && n >= 200) {
            const std::size_t ntest = n / 100 + 1;
            for (auto it = b2j_.begin(); it != b2j_.end();) {
                if (it->second.size() > ntest) {
                    it = b2j_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    std::vector<T> a_, b_;
    std::unordered_map<T, std::vector<std::size_t>, Hash> b2j_;
    mutable std::vector<MatchBlock> blocks_;
    mutable bool blocks_computed_ = false;
};

struct QCharHash {
    std::size_t operator()(QChar c) const noexcept { return c.unicode(); }
};
struct QStringHash {
    std::size_t operator()(const QString &s) const noexcept { return qHash(s); }
};

using CharMatcher = SequenceMatcherT<QChar, QCharHash>;
using LineMatcher = SequenceMatcherT<QString, QStringHash>;

inline std::vector<QChar> to_chars(const QString &s) { return {s.begin(), s.end()}; }

// Similarity of two texts by characters, difflib's SequenceMatcher(None, a, b).ratio().
inline double similarity_ratio(const QString &a, const QString &b, bool autojunk = true) {
    return CharMatcher(to_chars(a), to_chars(b), autojunk).ratio();
}

inline LineMatcher line_matcher(const QStringList &a, const QStringList &b, bool autojunk = true) {
    return LineMatcher({a.begin(), a.end()}, {b.begin(), b.end()}, autojunk);
}

} // namespace qv
