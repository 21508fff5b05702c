/*
 * Answers, from the JSON stored in a song's folder, which source audio files can still be found
 * and which video address belongs to the song. Stem checks flow one way: the project state yields
 * stem records, each record is resolved to a file on disk, and those that resolve to nothing are
 * reported by filename. The address comes from the metadata first and from a caller's resolver
 * second, while the fuzzy matcher works purely on the candidates it is handed. Nothing here writes
 * to disk or keeps state between calls.
 */
#include "core/library/library_repair.h"

#include "core/store/state_manager.h"
#include "core/util/fuzzy_ratio.h"

#include <QDir>
#include <QFileInfo>

namespace qv {
namespace {

// An absent file returns nullopt and leaves `error` untouched, unlike a document that parses but
// is not an object. Callers can look up keys in the result without checking its type again.
std::optional<ojson> read_object(const QString &path, QString *error = nullptr) {
    if (!QFileInfo::exists(path)) return std::nullopt;
    auto doc = read_json_file(path, error);
    if (!doc) return std::nullopt;
    if (!doc->is_object()) {
        if (error) *error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return doc;
}

// Last component of a stored path, splitting at either separator since the
// state may come from another system; "." and ".." count as no name.
QString last_component(const QString &path) {
    QString p = path;
    while (p.endsWith(u'/') || p.endsWith(u'\\')) p.chop(1);
    // With no separator both searches give -1, so the cut at 0 below keeps the whole string.
    // "D:\dl\Song A\" loses its trailing separator first and gives "Song A".
    const qsizetype cut = std::max(p.lastIndexOf(u'/'), p.lastIndexOf(u'\\'));
    const QString name = p.mid(cut + 1);
    return (name == u"." || name == u"..") ? QString() : name;
}

// Name of the folder that held a stored path.
QString parent_component(const QString &path) {
    QString p = path;
    while (p.endsWith(u'/') || p.endsWith(u'\\')) p.chop(1);
    const qsizetype cut = std::max(p.lastIndexOf(u'/'), p.lastIndexOf(u'\\'));
    // "D:\dl\Song A\bass.wav" is cut to "D:\dl\Song A" and gives "Song A"; a bare filename has no
    // parent and gives an empty string.
    return cut < 0 ? QString() : last_component(p.left(cut));
}

bool is_file(const QString &path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

} // namespace

// No error is passed on, so an unreadable state looks the same to callers as an absent one.
std::optional<ojson> read_project_state(const QString &staging_path) {
    return read_object(StateManager::working_path(staging_path));
}

std::optional<ojson> read_metadata(const QString &staging_path, QString *error) {
    return read_object(QDir(staging_path).filePath(QString::fromLatin1(SONG_METADATA_FILENAME)), error);
}

std::vector<SourceStem> source_stems(const QString &staging_path) {
    const auto state = read_project_state(staging_path);
    return state ? source_stems(*state) : std::vector<SourceStem>{};
}

std::vector<SourceStem> source_stems(const ojson &state) {
    std::vector<SourceStem> out;
    const auto it = state.find("source_tracks");
    if (it == state.end() || !it->is_array()) return out;
    for (const ojson &t : *it) {
        if (!t.is_object()) continue;
        SourceStem s;
        s.filepath = json_str(t, "filepath");
        s.role = json_str(t, "role");
        s.filename = json_str(t, "filename");
        // The filename is what missing stems are reported by, so it falls back to the path's last
        // part, and an entry with neither is dropped.
        if (s.filename.isEmpty()) s.filename = last_component(s.filepath);
        if (s.filename.isEmpty()) continue;
        out.push_back(std::move(s));
    }
    return out;
}

// Tries the stored path, then the song folder, then the stem's old parent folder under the
// download root; the first existing file wins.
std::optional<QString> resolve_stem_path(const SourceStem &stem, const QString &staging_path,
                                         const std::optional<QString> &download_root) {
    if (is_file(stem.filepath)) return stem.filepath;
    // Cut to one component, so a stored "../x/bass.wav" is looked for as "bass.wav" directly in
    // the folder.
    const QString name = last_component(stem.filename);
    if (!name.isEmpty()) {
        const QString local = QDir(staging_path).filePath(name);
        if (is_file(local)) return local;
    }
    if (!download_root || download_root->isEmpty() || stem.filepath.isEmpty()) return std::nullopt;
    const QString folder = parent_component(stem.filepath);
    if (folder.isEmpty()) return std::nullopt;
    const QDir dir(QDir(*download_root).filePath(folder));
    // The recorded filename and the one in the path can differ, so both are tried.
    for (const QString &n : {name, last_component(stem.filepath)}) {
        if (n.isEmpty()) continue;
        const QString candidate = dir.filePath(n);
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

QStringList missing_source_stems(const QString &staging_path,
                                 const std::optional<QString> &download_root) {
    QStringList out;
    for (const SourceStem &s : source_stems(staging_path))
        if (!resolve_stem_path(s, staging_path, download_root)) out << s.filename;
    return out;
}

// A song without a readable state lists no stems and so counts as having nothing missing.
bool has_missing_audio(const QString &staging_path, const std::optional<QString> &download_root) {
    return !missing_source_stems(staging_path, download_root).isEmpty();
}

bool guide_needs_regen(const QString &staging_path) {
    const auto state = read_project_state(staging_path);
    if (!state) return false;
    const auto it = state->find("guide_markers");
    if (it == state->end() || !it->is_array() || it->empty()) return false;
    // Only existence is checked, so a guide file older than its markers does not count as needing
    // regeneration.
    return !QFileInfo::exists(QDir(staging_path).filePath(QString::fromLatin1(GUIDE_TRACK_FILENAME)));
}

std::optional<QString> stored_kv_url(const QString &staging_path) {
    const auto meta = read_metadata(staging_path);
    if (!meta) return std::nullopt;
    const QString url = json_str(*meta, "kv_source_url");
    if (url.isEmpty()) return std::nullopt;
    return url;
}

std::optional<QString> resolve_kv_url(const QString &staging_path, const KvUrlResolver &resolver) {
    if (auto url = stored_kv_url(staging_path)) return url;
    // Calling an empty std::function would throw.
    if (!resolver) return std::nullopt;
    const auto state = read_project_state(staging_path);
    const QString title = state ? json_str(*state, "title") : QString();
    const QString artist = state ? json_str(*state, "artist") : QString();
    return resolver(title, artist);
}

std::optional<UrlMatch> fuzzy_match_url(const QString &title, const QString &artist,
                                        const std::vector<UrlCandidate> &candidates,
                                        double threshold) {
    const QString target = (title + u' ' + artist).trimmed().toLower();
    if (target.isEmpty()) return std::nullopt;
    std::optional<UrlMatch> best;
    for (const UrlCandidate &c : candidates) {
        if (c.url.isEmpty()) continue;
        const QString text = (c.title + u' ' + c.artist).trimmed().toLower();
        const double score = fuzzy::token_sort_ratio(target, text);
        if (score < threshold) continue;
        // The strict comparison keeps the earliest of equal scores: with a threshold of 80, scores
        // of 80, 91 and 91 pick the second candidate.
        if (!best || score > best->score) best = UrlMatch{c.url, score};
    }
    return best;
}

} // namespace qv
