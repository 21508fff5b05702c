/*
 * Picks the stems for a lyric sync from file names, compared in lower case, and track roles.
 * find_vocal_tracks drops backing and harmony names, keeps candidates by role or name, and has
 * classify put each one in a group, partly through _extract_artist_suffix. Two or more named
 * singers win as a duet; otherwise the first stem of the best non-empty group is returned alone.
 * find_all_vocal_candidates skips the exclusion and the grouping and is a plain filter.
 */
#include "core/ossicsync/vocal_tracks.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <array>

Q_LOGGING_CATEGORY(lcVocals, "ossicsync.vocals")

namespace qv {

namespace {

constexpr std::array<const char *, 5> EXCLUDED = {"backing", "bgv", "bg vox", "harmony", "harmonies"};

constexpr std::array<const char *, 8> EXACT_LEAD = {"lead vocals", "lead vocal", "vocals",     "vocal",
                                                    "lead vox",    "main vocals", "main vocal", "vox"};

// Plural before singular: the first one a name starts with is the longest.
constexpr std::array<const char *, 9> SUFFIX_PREFIXES = {"lead vocals", "lead vocal", "main vocals",
                                                         "main vocal",  "lead vox",   "main vox",
                                                         "vocals",      "vocal",      "vox"};

// Compared with the whole remainder after the prefix: "vocal dry" names no singer, but "vocal dry
// anna" still gives "dry anna".
constexpr std::array<const char *, 13> NOT_A_SINGER = {"alt",  "dry",  "dub",  "mix",  "raw",   "wet",  "comp",
                                                       "edit", "lead", "main", "stem", "final", "track"};

// Looks for case-sensitive substrings, so `text` must already be lower case.
bool contains_any(const QString &text, const auto &words) {
    for (const char *w : words)
        if (text.contains(QLatin1String(w))) return true;
    return false;
}

QString trim_separators(const QString &text) {
    auto is_sep = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('_'); };
    qsizetype a = 0, b = text.size();
    while (a < b && is_sep(text[a])) ++a;
    while (b > a && is_sep(text[b - 1])) --b;
    return text.mid(a, b - a);
}

// The name without its last extension; a name without a dot is used whole.
QString without_extension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at index 0 starts no extension: ".wav" stays whole instead of becoming an empty name.
    return dot > 0 ? name.left(dot) : name;
}

enum class VocalClass { AdLib, Vocalist, ExactLead, Other };

// A parenthesised part decides first, so "Vocals (Anna).wav" is a Vocalist. Without one, "song
// lead vocals.wav" ends in a lead form and is ExactLead, "lead vocal anna.wav" is a Vocalist
// through its suffix, and "lead vocals dry.wav" is Other.
VocalClass classify(const TrackModel &track) {
    static const QRegularExpression paren(QStringLiteral(R"(\(([^)]+)\))"));
    if (const auto m = paren.match(track.filename); m.hasMatch()) {
        const QString part = m.captured(1).toLower();
        if (part.contains(QLatin1String("ad lib")) || part.contains(QLatin1String("adlib"))) return VocalClass::AdLib;
        return VocalClass::Vocalist;
    }
    const QString base = without_extension(track.filename).toLower().trimmed();
    for (const char *lead : EXACT_LEAD)
        if (base.endsWith(QLatin1String(lead))) return VocalClass::ExactLead;  // equal is a case of ending with
    return _extract_artist_suffix(base) ? VocalClass::Vocalist : VocalClass::Other;
}

} // namespace

std::optional<QString> _extract_artist_suffix(const QString &name) {
    for (const char *prefix : SUFFIX_PREFIXES) {
        if (!name.startsWith(QLatin1String(prefix))) continue;
        const QString rest = trim_separators(name.mid(qsizetype(qstrlen(prefix))));
        for (const char *word : NOT_A_SINGER)
            if (rest == QLatin1String(word)) return std::nullopt;
        // "vocal 2" leaves "2", too short for a name, and a bare "vocals" leaves nothing.
        if (rest.size() < 2) return std::nullopt;
        return rest;
    }
    return std::nullopt;
}

std::vector<TrackModel> find_vocal_tracks(const std::vector<TrackModel> &tracks) {
    // These point into `tracks`, which outlives them; stems are copied only on return.
    std::vector<const TrackModel *> adlib, vocalists, exact, other;
    for (const TrackModel &t : tracks) {
        const QString name = t.filename.toLower();
        // Runs before the role test, so a stem with the VOCALS role is still dropped when its name
        // contains "harmony".
        if (contains_any(name, EXCLUDED)) continue;
        const bool candidate = t.role == TrackRole::VOCALS || name.contains(QLatin1String("vocal")) ||
                               name.contains(QLatin1String("vox")) ||
                               (name.contains(QLatin1String("lead")) &&
                                (name.contains(QLatin1String("sing")) || name.contains(QLatin1String("voc"))));
        if (!candidate) continue;
        switch (classify(t)) {
        case VocalClass::AdLib: adlib.push_back(&t); break;
        case VocalClass::Vocalist: vocalists.push_back(&t); break;
        case VocalClass::ExactLead: exact.push_back(&t); break;
        case VocalClass::Other: other.push_back(&t); break;
        }
    }

    // Tested before the exact leads, so two named singers win even over a plain "vocals" stem.
    if (vocalists.size() >= 2) {
        std::vector<TrackModel> out;
        for (const TrackModel *t : vocalists) out.push_back(*t);
        qCInfo(lcVocals, "Duet mode: %d vocalists, first %s", int(out.size()), qUtf8Printable(out.front().filename));
        return out;
    }
    // The list order is the priority: a single named singer ranks behind an exact lead, and an
    // ad-lib stem is used only when the other groups are empty.
    for (const auto *group : {&exact, &vocalists, &other, &adlib}) {
        if (group->empty()) continue;
        qCInfo(lcVocals, "Vocal track for lyric sync: %s", qUtf8Printable(group->front()->filename));
        return {*group->front()};
    }
    return {};
}

std::vector<TrackModel> find_all_vocal_candidates(const std::vector<TrackModel> &tracks) {
    std::vector<TrackModel> out;
    for (const TrackModel &t : tracks) {
        const QString name = t.filename.toLower();
        // "sing" is enough here, while find_vocal_tracks also wants "lead" beside it.
        if (t.role == TrackRole::VOCALS || t.role == TrackRole::BACKING_VOCALS || name.contains(QLatin1String("vocal")) ||
            name.contains(QLatin1String("vox")) || name.contains(QLatin1String("sing")))
            out.push_back(t);
    }
    return out;
}

} // namespace qv
