#include "core/util/fuzzy_ratio.h"

#include <QChar>
#include <QList>
#include <QRegularExpression>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv {

QString fold_for_search(QStringView text) {
    const QString decomposed = text.toString().toLower().normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    for (const char32_t c : decomposed.toUcs4())
        // Appended as code units: a one-character UTF-32 decode would take a
        // lone U+FEFF for a byte-order mark and drop it.
        if (QChar::category(c) != QChar::Mark_NonSpacing) out.append(QStringView(QChar::fromUcs4(c)));
    return out;
}

namespace fuzzy {
namespace {

using Codes = std::vector<char32_t>;

Codes codes(QStringView s) {
    const QList<uint> u = s.toUcs4();
    return Codes(u.begin(), u.end());
}

// Bit-parallel LCS (Hyyrö): one bit per code point of the pattern, one pass
// over the other text. Patterns longer than 64 code points span several words
// joined by the carry of the addition.
class Pattern {
public:
    explicit Pattern(const char32_t *s, std::size_t n) : len_(n), words_((n + 63) / 64) {
        for (std::size_t i = 0; i < n; ++i) {
            auto it = std::lower_bound(chars_.begin(), chars_.end(), s[i]);
            std::size_t row;
            if (it == chars_.end() || *it != s[i]) {
                row = static_cast<std::size_t>(it - chars_.begin());
                chars_.insert(it, s[i]);
                masks_.insert(masks_.begin() + static_cast<std::ptrdiff_t>(row * words_), words_, 0);
            } else {
                row = static_cast<std::size_t>(it - chars_.begin());
            }
            masks_[row * words_ + i / 64] |= std::uint64_t{1} << (i % 64);
        }
    }

    std::size_t size() const { return len_; }

    bool contains(char32_t c) const { return std::binary_search(chars_.begin(), chars_.end(), c); }

    std::size_t lcs(const char32_t *b, std::size_t n) const {
        if (len_ == 0 || n == 0) return 0;
        if (words_ == 1) {
            std::uint64_t s = ~std::uint64_t{0};
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint64_t *m = row(b[k]);
                if (!m) continue;
                const std::uint64_t u = s & *m;
                s = (s + u) | (s - u);
            }
            const std::uint64_t low = len_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len_) - 1;
            return static_cast<std::size_t>(std::popcount(~s & low));
        }
        std::vector<std::uint64_t> s(words_, ~std::uint64_t{0});
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t *m = row(b[k]);
            if (!m) continue;
            std::uint64_t carry = 0;
            for (std::size_t w = 0; w < words_; ++w) {
                const std::uint64_t u = s[w] & m[w];
                const std::uint64_t x = s[w] + u;
                const std::uint64_t y = x + carry;
                carry = (x < s[w]) | (y < x);
                s[w] = y | (s[w] & ~m[w]);
            }
        }
        std::size_t count = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            std::uint64_t v = ~s[w];
            const std::size_t bits = (w + 1 == words_) ? len_ - w * 64 : 64;
            if (bits < 64) v &= (std::uint64_t{1} << bits) - 1;
            count += static_cast<std::size_t>(std::popcount(v));
        }
        return count;
    }

    // Normalised Indel similarity (0..1) of the pattern against b.
    double similarity(const char32_t *b, std::size_t n) const {
        const std::size_t total = len_ + n;
        if (total == 0) return 1.0;
        const std::size_t dist = total - 2 * lcs(b, n);
        return 1.0 - static_cast<double>(dist) / static_cast<double>(total);
    }

private:
    const std::uint64_t *row(char32_t c) const {
        auto it = std::lower_bound(chars_.begin(), chars_.end(), c);
        if (it == chars_.end() || *it != c) return nullptr;
        return masks_.data() + static_cast<std::size_t>(it - chars_.begin()) * words_;
    }

    std::size_t len_;
    std::size_t words_;
    std::vector<char32_t> chars_;       // sorted distinct code points
    std::vector<std::uint64_t> masks_;  // one row of words_ per entry of chars_
};

// Best similarity (0..1) of `needle` against every stretch of `hay` as long
// as the needle, plus the stretches cut short at either end. A stretch that
// ends (or, at the tail, starts) with a code point the needle lacks is
// skipped: dropping that code point gives a stretch that scores higher.
double partial_needle(const Codes &needle, const Codes &hay) {
    const Pattern p(needle.data(), needle.size());
    const std::size_t len1 = needle.size();
    const std::size_t len2 = hay.size();
    double best = 0.0;
    auto consider = [&](std::size_t start, std::size_t n) {
        best = std::max(best, p.similarity(hay.data() + start, n));
        return best >= 1.0;
    };
    for (std::size_t i = 1; i < len1; ++i)
        if (p.contains(hay[i - 1]) && consider(0, i)) return 1.0;
    for (std::size_t i = 0; i + len1 < len2; ++i)
        if (p.contains(hay[i + len1 - 1]) && consider(i, len1)) return 1.0;
    for (std::size_t i = len2 - len1; i < len2; ++i)
        if (p.contains(hay[i]) && consider(i, len2 - i)) return 1.0;
    return best;
}

} // namespace

std::size_t lcs_length(QStringView a, QStringView b) {
    const Codes ca = codes(a), cb = codes(b);
    return Pattern(ca.data(), ca.size()).lcs(cb.data(), cb.size());
}

std::size_t indel_distance(QStringView a, QStringView b) {
    const Codes ca = codes(a), cb = codes(b);
    const std::size_t lcs = Pattern(ca.data(), ca.size()).lcs(cb.data(), cb.size());
    return ca.size() + cb.size() - 2 * lcs;
}

double ratio(QStringView a, QStringView b) {
    const Codes ca = codes(a), cb = codes(b);
    return Pattern(ca.data(), ca.size()).similarity(cb.data(), cb.size()) * 100.0;
}

double partial_ratio(QStringView a, QStringView b) {
    const Codes ca = codes(a), cb = codes(b);
    if (ca.empty() && cb.empty()) return 100.0;
    if (ca.empty() || cb.empty()) return 0.0;
    const bool a_shorter = ca.size() <= cb.size();
    const Codes &shorter = a_shorter ? ca : cb;
    const Codes &longer = a_shorter ? cb : ca;
    double best = partial_needle(shorter, longer);
    // Equal lengths: either text may be the one slid along the other.
    if (best < 1.0 && ca.size() == cb.size()) best = std::max(best, partial_needle(longer, shorter));
    return best * 100.0;
}

double token_sort_ratio(QStringView a, QStringView b) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    auto sorted = [](QStringView s) {
        std::vector<Codes> words;
        for (const QString &w : s.toString().split(blanks, Qt::SkipEmptyParts)) words.push_back(codes(w));
        std::sort(words.begin(), words.end());
        Codes joined;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i) joined.push_back(U' ');
            joined.insert(joined.end(), words[i].begin(), words[i].end());
        }
        return joined;
    };
    const Codes ca = sorted(a), cb = sorted(b);
    return Pattern(ca.data(), ca.size()).similarity(cb.data(), cb.size()) * 100.0;
}

} // namespace fuzzy
} // namespace qv
