/*
 * Works out, from plain paths, lengths, tracks and JSON, what an import needs to know about its
 * stems; no audio is read and nothing is kept between calls. Naming takes the longest path:
 * simplify_filenames sets generated files aside, simplify_user_names cuts the others into tokens
 * and strips what they share, and the results go back to their original places. Names and offsets
 * match their input by index, whereas ingest_order returns indices into the tracks and
 * precomputed_section_markers may return fewer entries than it reads.
 */
#include "core/store/stem_ingest.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace qv {

// Digits and punctuation also end a word, so "2nd verse" gives "2Nd Verse".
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

// Composed (NFC), so an accent stored as a separate mark stays in its letter.
QString stem_base(const QString &path) {
    // completeBaseName drops just the last extension: "Lead_Vox.v2.wav" gives "Lead Vox.v2".
    return QFileInfo(path).completeBaseName().normalized(QString::NormalizationForm_C).replace(QLatin1Char('_'),
                                                                                             QLatin1Char(' '));
}

// Runs of letters, digits (of any script) and apostrophes; "(" and ")" alone.
QStringList tokens_of(const QString &base) {
    QStringList out;
    QString run;
    const auto flush = [&] {
        // The exchange leaves run empty for the next token, and the check keeps neighbouring
        // separators from producing empty tokens.
        if (!run.isEmpty()) out << std::exchange(run, QString());
    };
    // Whole code points, because a letter stored as a surrogate pair would not be recognised from
    // its halves.
    for (const char32_t cp : base.toUcs4()) {
        // Combining marks count as part of a run, since some have no composed form and would
        // otherwise split a word.
        if (QChar::isLetterOrNumber(cp) || QChar::category(cp) == QChar::Mark_NonSpacing ||
            QChar::category(cp) == QChar::Mark_SpacingCombining || cp == U'\'') {
            run += QString::fromUcs4(&cp, 1);
            continue;
        }
        flush();
        if (cp == U'(' || cp == U')') out << QString::fromUcs4(&cp, 1);
    }
    flush();
    return out;
}

// Strips the leading and trailing tokens that the names share, ignoring case. "Song_Bass_Mix.wav"
// and "Song_Lead Gtr_Mix.wav" have prefix 1 and suffix 1, which leaves "Bass" and "Lead Gtr".
QStringList simplify_user_names(const QStringList &paths) {
    if (paths.isEmpty()) return {};
    // A lone name would share all its tokens with itself and end up empty, so it is kept whole.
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
    // Limited to what the prefix left of the shortest name, so no token is counted at both ends.
    // The length passed to mid below would otherwise drop to -1, which means "up to the end".
    while (suffix < shortest - prefix &&
           same_at([&](const QStringList &t) { return t[t.size() - 1 - qsizetype(suffix)]; }))
        ++suffix;
    QStringList names;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const QStringList &t = tokens[i];
        QString joined = t.mid(qsizetype(prefix), t.size() - qsizetype(prefix) - qsizetype(suffix)).join(QLatin1Char(' '));
        // Parentheses are tokens of their own, so joining gives "( L )"; this turns it back into
        // "(L)".
        joined.replace(QStringLiteral("( "), QStringLiteral("(")).replace(QStringLiteral(" )"), QStringLiteral(")"));
        joined = title_case(joined).trimmed();
        // A name made up of shared tokens alone has nothing left: "Song.wav" beside "Song
        // Bass.wav" falls back to its base name "Song".
        names << (joined.isEmpty() ? QFileInfo(paths[qsizetype(i)]).completeBaseName() : joined);
    }
    return names;
}

} // namespace

bool is_generated_stem_name(const QString &file_name) {
    for (const QString &tag : GENERATED_NAME_TAGS)
        if (file_name.contains(tag, Qt::CaseInsensitive)) return true;
    return false;
}

QStringList simplify_filenames(const QStringList &all_paths) {
    // The program's own files keep the name it gave them and take no part
    // in the shared prefix, so adding one never renames the other lanes.
    QStringList names(all_paths.size());
    QStringList paths;
    // places[k] is the index in all_paths of paths[k]; the two lists must grow together.
    std::vector<qsizetype> places;
    for (qsizetype i = 0; i < all_paths.size(); ++i) {
        if (is_generated_stem_name(QFileInfo(all_paths[i]).fileName())) {
            names[i] = QFileInfo(all_paths[i]).completeBaseName();
        } else {
            paths << all_paths[i];
            places.push_back(i);
        }
    }
    const QStringList simplified = simplify_user_names(paths);
    for (size_t k = 0; k < places.size(); ++k) names[places[k]] = simplified[qsizetype(k)];
    return names;
}

std::vector<StemOffset> end_align_offsets(const std::vector<StemLength> &stems) {
    std::vector<StemOffset> out(stems.size());
    // The longest in time: a/b > c/d  <=>  a*d > c*b (rates are positive).
    size_t longest = 0;
    // Cross-multiplying in integers avoids rounding, and the strict comparison keeps the first of
    // equally long stems.
    for (size_t i = 1; i < stems.size(); ++i)
        if (stems[i].frames * int64_t(stems[longest].sample_rate) >
            stems[longest].frames * int64_t(stems[i].sample_rate))
            longest = i;
    for (size_t i = 0; i < stems.size(); ++i) {
        const int rate = stems[i].sample_rate > 0 ? stems[i].sample_rate : 44100;
        const int ref_rate = stems[longest].sample_rate > 0 ? stems[longest].sample_rate : 44100;
        // The longest length expressed in this stem's rate. With 480000 frames at 48000 Hz as the
        // longest, a stem of 220500 frames at 44100 Hz gets 441000 - 220500 = 220500 frames, or
        // 5000 ms.
        const int64_t longest_here = stems[longest].frames * rate / ref_rate;
        out[i].frames = std::max<int64_t>(0, longest_here - stems[i].frames);
        out[i].ms = out[i].frames * 1000 / rate;
    }
    return out;
}

bool is_click_first(const TrackModel &track) {
    return track.filename.contains(QStringLiteral("click"), Qt::CaseInsensitive) || track.role == TrackRole::CLICK;
}

// Two passes keep the given order within each group: bass, click, vocals gives 1, 0, 2.
std::vector<size_t> ingest_order(const std::vector<TrackModel> &tracks) {
    std::vector<size_t> order;
    for (size_t i = 0; i < tracks.size(); ++i)
        if (is_click_first(tracks[i])) order.push_back(i);
    for (size_t i = 0; i < tracks.size(); ++i)
        if (!is_click_first(tracks[i])) order.push_back(i);
    return order;
}

int stem_decoder_count(int processors, int stems) {
    const int cores = processors > 0 ? processors : 4;
    return std::max(1, std::min(stems, cores));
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
        // The type checks come before the get calls below, which throw on a mismatched type; one
        // malformed entry is skipped without losing the others.
        if (ts == s.end() || !ts->is_number() || name == s.end() || !name->is_string()) continue;
        const double t = ts->get<double>();
        // Tested before the shift, so a marker at 900 ms is dropped whatever the offset. The
        // bounds also keep the cast to qint64 below defined, which it would not be for NaN or huge
        // values.
        if (!std::isfinite(t) || t < 1000.0 || t > 1e12) continue;
        out.push_back({QString::fromStdString(name->get<std::string>()), qint64(t) + vocal_offset_ms});
    }
    return out;
}

} // namespace qv
