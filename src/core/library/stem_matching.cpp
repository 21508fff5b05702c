/*
 * Pairs each track reference with at most one audio file of a folder, and each file with at most
 * one reference. match_tracks indexes the folder's files by lower-case name, normalised name and
 * hash, then goes over the references twice: sure matches first, similarity for what is left. One
 * set of bound paths, shared by both passes, keeps a file from being given out twice. The report
 * has one entry per reference in the order given, matched or not, and its methods filter those
 * entries.
 */
#include "core/library/stem_matching.h"

#include "core/util/sequence_matcher.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace qv {

const QStringList &stem_audio_exts() {
    static const QStringList exts{".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".wav"};
    return exts;
}

namespace {

// A dot at position 0 starts a hidden name, not an extension: "Bass.WAV" gives ".wav", but a file
// named just ".wav" gives an empty string and is not listed.
QString lower_ext(const QString &name) {
    const int dot = name.lastIndexOf('.');
    return dot > 0 ? name.mid(dot).toLower() : QString();
}

} // namespace

// Only ASCII letters and digits survive: "stems/Drum Kit_modified.mp3" gives "drumkit". A name
// written wholly in other characters gives an empty key.
QString normalize_stem_name(const QString &name) {
    QString base = name;
    const int slash = std::max(base.lastIndexOf('/'), base.lastIndexOf('\\'));
    if (slash >= 0) base = base.mid(slash + 1);
    // Drop the extension unless the name only begins with dots.
    int first_non_dot = 0;
    while (first_non_dot < base.size() && base[first_non_dot] == '.') ++first_non_dot;
    const int dot = base.lastIndexOf('.');
    if (dot > first_non_dot) base = base.left(dot);
    for (const char *suffix : {"_modified", "_extended"}) {
        if (base.endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) {
            base.chop(static_cast<int>(qstrlen(suffix)));
            // One suffix at most is removed: "Bass_extended_modified" becomes "bassextended".
            break;
        }
    }
    QString out;
    for (QChar c : base.toLower())
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.append(c);
    return out;
}

QStringList list_audio_files(const QString &folder) {
    QStringList out;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return out;
    QDir dir(folder);
    QStringList names = dir.entryList(QDir::Files | QDir::Hidden);
    std::sort(names.begin(), names.end());  // code point order
    for (const QString &n : names) {
        const QFileInfo fi(dir.filePath(n));
        if (fi.isFile() && stem_audio_exts().contains(lower_ext(n))) out << dir.filePath(n);
    }
    return out;
}

std::vector<TrackMatch> MatchReport::matched() const {
    std::vector<TrackMatch> out;
    for (const auto &m : matches)
        if (m.filepath) out.push_back(m);
    return out;
}

std::vector<TrackMatch> MatchReport::unmatched() const {
    std::vector<TrackMatch> out;
    for (const auto &m : matches)
        if (!m.filepath) out.push_back(m);
    return out;
}

// A report without tracks counts as not matched, although it has no unmatched entry either.
bool MatchReport::all_matched() const { return !matches.empty() && unmatched().empty(); }

QString MatchReport::summary() const {
    if (matches.empty()) return QStringLiteral("No tracks in arrangement.");
    const auto missing = unmatched();
    QString s = QStringLiteral("%1 of %2 tracks matched.")
                    .arg(matches.size() - missing.size())
                    .arg(matches.size());
    if (!missing.empty()) {
        QStringList names;
        for (const auto &m : missing) names << m.ref_name;
        s += QStringLiteral(" Unmatched: ") + names.join(QStringLiteral(", "));
    }
    return s;
}

MatchReport match_tracks(const std::vector<TrackRef> &refs, const QString &user_folder,
                         double fuzzy_threshold, const QMap<QString, QString> &folder_hashes) {
    const QStringList files = list_audio_files(user_folder);
    QHash<QString, QString> by_lower;              // later name wins on case clashes
    QHash<QString, QStringList> by_norm;
    QHash<QString, QString> by_hash;               // first file carrying a hash
    QStringList norms;                             // normalised name of files[i]
    for (const QString &path : files) {
        const QString name = QFileInfo(path).fileName();
        norms << normalize_stem_name(name);
        by_lower.insert(name.toLower(), path);
        // Names that differ only in case or extension share a key, and all stay in its list. With
        // "Bass.wav" and "bass.wav", by_lower keeps the second; another reference of that name
        // still gets the first from here.
        by_norm[norms.back()].append(path);
        if (!folder_hashes.isEmpty()) {
            const QString h = folder_hashes.value(name);
            if (!h.isEmpty() && !by_hash.contains(h)) by_hash.insert(h, path);
        }
    }

    QSet<QString> bound;
    MatchReport report;
    std::vector<size_t> waiting;
    auto bind = [&](TrackMatch &m, const QString &path, const char *method, double score) {
        m.filepath = path;
        m.method = QString::fromLatin1(method);
        m.score = score;
        bound.insert(path);
    };
    for (size_t i = 0; i < refs.size(); ++i) {
        const TrackRef &ref = refs[i];
        TrackMatch m{ref.filename, ref.role, std::nullopt, QStringLiteral("unmatched"), 0.0};
        // The hash is tried first, so a renamed file is still found. When its file is already
        // taken, the names decide.
        if (!ref.content_sha256.isEmpty() && by_hash.contains(ref.content_sha256) &&
            !bound.contains(by_hash.value(ref.content_sha256))) {
            bind(m, by_hash.value(ref.content_sha256), "content", 1.0);
        } else if (by_lower.contains(ref.filename.toLower()) &&
                   !bound.contains(by_lower.value(ref.filename.toLower()))) {
            bind(m, by_lower.value(ref.filename.toLower()), "exact", 1.0);
        } else {
            for (const QString &path : by_norm.value(normalize_stem_name(ref.filename))) {
                if (!bound.contains(path)) {
                    bind(m, path, "normalized", 1.0);
                    break;
                }
            }
        }
        // Each reference adds one entry to report.matches, so i indexes both lists in the second
        // pass.
        if (!m.filepath) waiting.push_back(i);
        report.matches.push_back(std::move(m));
    }

    // Runs once every reference has had its sure match, so a merely similar name cannot take a
    // file that a later reference names outright.
    for (size_t i : waiting) {
        TrackMatch &m = report.matches[i];
        const QString key = normalize_stem_name(refs[i].filename);
        double best = 0.0;
        QString best_path;
        for (qsizetype f = 0; f < files.size(); ++f) {
            if (bound.contains(files[f])) continue;
            const double score = similarity_ratio(key, norms[f], false);
            // On a tie the earlier file stays. The first free file is taken even at 0.0, which the
            // check below refuses whatever the threshold.
            if (best_path.isEmpty() || score > best) {
                best = score;
                best_path = files[f];
            }
        }
        if (!best_path.isEmpty() && best > 0.0 && best >= fuzzy_threshold)
            bind(m, best_path, "fuzzy", best);
    }
    return report;
}

} // namespace qv
