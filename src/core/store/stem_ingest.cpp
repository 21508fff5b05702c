#include "core/store/stem_ingest.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace qv {

QString title_case(const QString &text) {
    QString out;
    out.reserve(text.size());
    bool after_letter = false;
    for (QChar ch : text) {
        if (ch.isLetter()) {
            out += after_letter ? ch.toLower() : ch.toUpper();
            after_letter = true;
        } else {
            out += ch;
            after_letter = false;
        }
    }
    return out;
}

namespace {

QString stem_base(const QString &path) {
    return QFileInfo(path).completeBaseName().replace(QLatin1Char('_'), QLatin1Char(' '));
}

QStringList tokens_of(const QString &base) {
    static const QRegularExpression token(QStringLiteral("[A-Za-z0-9']+|[()]"));
    QStringList out;
    auto it = token.globalMatch(base);
    while (it.hasNext()) out << it.next().captured(0);
    return out;
}

} // namespace

QStringList simplify_filenames(const QStringList &paths) {
    if (paths.isEmpty()) return {};
    if (paths.size() == 1) return {title_case(stem_base(paths.front()))};
    std::vector<QStringList> tokens;
    size_t shortest = SIZE_MAX;
    for (const QString &p : paths) {
        tokens.push_back(tokens_of(stem_base(p)));
        shortest = std::min<size_t>(shortest, tokens.back().size());
    }
    const auto same_at = [&](auto index_of) {
        const QString first = index_of(tokens.front());
        for (const QStringList &t : tokens)
            if (index_of(t).compare(first, Qt::CaseInsensitive) != 0) return false;
        return true;
    };
    size_t prefix = 0;
    while (prefix < shortest && same_at([&](const QStringList &t) { return t[qsizetype(prefix)]; })) ++prefix;
    size_t suffix = 0;
    while (suffix < shortest - prefix &&
           same_at([&](const QStringList &t) { return t[t.size() - 1 - qsizetype(suffix)]; }))
        ++suffix;
    QStringList names;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const QStringList &t = tokens[i];
        QString joined = t.mid(qsizetype(prefix), t.size() - qsizetype(prefix) - qsizetype(suffix)).join(QLatin1Char(' '));
        joined.replace(QStringLiteral("( "), QStringLiteral("(")).replace(QStringLiteral(" )"), QStringLiteral(")"));
        joined = title_case(joined).trimmed();
        names << (joined.isEmpty() ? QFileInfo(paths[qsizetype(i)]).completeBaseName() : joined);
    }
    return names;
}

std::vector<StemOffset> end_align_offsets(const std::vector<StemLength> &stems) {
    std::vector<StemOffset> out(stems.size());
    // The longest in time: a/b > c/d  <=>  a*d > c*b (rates are positive).
    size_t longest = 0;
    for (size_t i = 1; i < stems.size(); ++i)
        if (stems[i].frames * int64_t(stems[longest].sample_rate) >
            stems[longest].frames * int64_t(stems[i].sample_rate))
            longest = i;
    for (size_t i = 0; i < stems.size(); ++i) {
        const int rate = stems[i].sample_rate > 0 ? stems[i].sample_rate : 44100;
        const int ref_rate = stems[longest].sample_rate > 0 ? stems[longest].sample_rate : 44100;
        const int64_t longest_here = stems[longest].frames * rate / ref_rate;
        out[i].frames = std::max<int64_t>(0, longest_here - stems[i].frames);
        out[i].ms = out[i].frames * 1000 / rate;
    }
    return out;
}

bool is_click_first(const TrackModel &track) {
    return track.filename.contains(QStringLiteral("click"), Qt::CaseInsensitive) || track.role == TrackRole::CLICK;
}

std::vector<size_t> ingest_order(const std::vector<TrackModel> &tracks) {
    std::vector<size_t> order;
    for (size_t i = 0; i < tracks.size(); ++i)
        if (is_click_first(tracks[i])) order.push_back(i);
    for (size_t i = 0; i < tracks.size(); ++i)
        if (!is_click_first(tracks[i])) order.push_back(i);
    return order;
}

std::vector<PrecomputedSection> precomputed_section_markers(const ojson &precompute, qint64 vocal_offset_ms) {
    std::vector<PrecomputedSection> out;
    if (!precompute.is_object()) return out;
    const auto it = precompute.find("section_markers");
    if (it == precompute.end() || !it->is_array()) return out;
    for (const ojson &s : *it) {
        if (!s.is_object()) continue;
        const auto ts = s.find("timestamp_ms");
        const auto name = s.find("name");
        if (ts == s.end() || !ts->is_number() || name == s.end() || !name->is_string()) continue;
        const double t = ts->get<double>();
        if (!std::isfinite(t) || t < 1000.0 || t > 1e12) continue;
        out.push_back({QString::fromStdString(name->get<std::string>()), qint64(t) + vocal_offset_ms});
    }
    return out;
}

} // namespace qv
