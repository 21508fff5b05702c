/*
 * Rewrites absolute paths inside JSON files after a root folder has moved. The library pass
 * gathers the index, the state files and their backups, sends each parsed document through a
 * recursive walk and writes back those that came out different. The walk hands strings and object
 * keys to a rebase that is pure text work; the accept rule then decides whether the new form is
 * taken.
 */
#include "core/library/path_relocation.h"

#include "core/util/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRelocation, "path_relocation")

namespace qv {

namespace {

QString without_trailing_slashes(QString text, const QString &slashes) {
    while (!text.isEmpty() && slashes.contains(text.back())) text.chop(1);
    return text;
}

// The remainder of a rebased path with this platform's separators, so a
// path from another system's backup names a real file here.
QString native_separators(QString rest) {
#ifdef Q_OS_WIN
    rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
#else
    rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    return rest;
}

std::string relocate_std(const std::string &text, const RootPairs &pairs, const RelocationRules &rules) {
    const QString in = QString::fromStdString(text);
    const QString out = relocate_string(in, pairs, rules.root_case);
    // Returning the original bytes for an unchanged or refused path keeps the trip through QString
    // from altering text that was not moved.
    if (out == in || (rules.accept && !rules.accept(in, out))) return text;
    return out.toStdString();
}

// Replaced whole or not at all; false leaves the target as it was.
bool replace_json(const QString &path, const ojson &doc, bool keep_bak) {
    AtomicWriteOptions opt;
    opt.keep_bak = keep_bak;
    const Status written = write_file_atomic(path, dump_json_bytes(doc, 2), opt);
    if (!written) qCWarning(lcRelocation, "Could not rewrite %s: %s", qUtf8Printable(path),
                            qUtf8Printable(written.error()));
    return bool(written);
}

} // namespace

QString light_path_form(const QString &path, Qt::CaseSensitivity cs) {
    QString out = path;
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return cs == Qt::CaseInsensitive ? out.toLower() : out;
}

Qt::CaseSensitivity file_system_case() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return Qt::CaseInsensitive;
#else
    return Qt::CaseSensitive;
#endif
}

RelocationRules strict_relocation_rules() {
    RelocationRules rules;
    rules.accept = [](const QString &stored, const QString &rebased) {
        const QFileInfo was(stored);
        // exists() follows links and is false for a dangling one, so the link test is needed to
        // count such a path as still present.
        return !was.exists() && !was.isSymLink() && QFileInfo::exists(rebased);
    };
    rules.keep_bak = true;
    return rules;
}

QString relocate_string(const QString &text, const RootPairs &pairs, Qt::CaseSensitivity root_case) {
    // A single character, such as a lone "/", is never treated as a path to move.
    if (text.size() < 2) return text;
    const QString light = light_path_form(text, root_case);
    const QString light_trimmed = without_trailing_slashes(light, QStringLiteral("/"));
    // The first matching pair wins, so a root nested inside another takes effect only when listed
    // before it.
    for (const auto &[old_root, new_root] : pairs) {
        const QString key = without_trailing_slashes(light_path_form(old_root, root_case), QStringLiteral("/"));
        // A root of "/" or an empty one trims to nothing; without this skip it would match any
        // path that starts with a slash.
        if (key.isEmpty()) continue;
        if (light_trimmed == key) return new_root;
        // The added "/" keeps the root "/music" from claiming "/music2/a.mp3". With "C:\Music"
        // moved to "/data/Songs", the text "c:\music\A\b.mp3" loses its first 8 characters and
        // becomes "/data/Songs/A/b.mp3" where "/" is the separator.
        if (light.startsWith(key + QLatin1Char('/')))
            return without_trailing_slashes(new_root, QStringLiteral("/\\")) + native_separators(text.mid(key.size()));
    }
    return text;
}

ojson relocate_json(const ojson &value, const RootPairs &pairs, const RelocationRules &rules) {
    if (value.is_string()) return relocate_std(value.get<std::string>(), pairs, rules);
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const ojson &v : value) out.push_back(relocate_json(v, pairs, rules));
        return out;
    }
    if (value.is_object()) {
        ojson out = ojson::object();
        // Keys may be paths too. Two keys that rebase to the same text share one entry, which
        // holds the later value.
        for (auto it = value.begin(); it != value.end(); ++it)
            out[relocate_std(it.key(), pairs, rules)] = relocate_json(it.value(), pairs, rules);
        return out;
    }
    return value;
}

int relocate_library(const QString &staging_db_path, const RootPairs &pairs, const RelocationRules &rules) {
    if (pairs.empty() || !QFileInfo(staging_db_path).isDir()) return 0;
    const QDir staging(staging_db_path);
    QStringList targets;
    if (QFileInfo(staging.filePath(QStringLiteral("library.json"))).isFile())
        targets << staging.filePath(QStringLiteral("library.json"));
    for (const QString &song : staging.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        const QDir dir(staging.filePath(song));
        for (const char *name : {"project_state.json", "project_state.autosave.json"})
            if (QFileInfo(dir.filePath(QLatin1String(name))).isFile()) targets << dir.filePath(QLatin1String(name));
        const QDir backups(dir.filePath(QStringLiteral("Backups")));
        for (const QString &b : backups.entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden, QDir::Name))
            targets << backups.filePath(b);
    }
    RelocationRules trusting = rules;
    // Drops the demand that the stored path be gone: for files this run wrote, it is enough that
    // the rebased path exists.
    trusting.accept = [](const QString &, const QString &rebased) { return QFileInfo::exists(rebased); };
    int rewritten = 0;
    for (const QString &path : targets) {
        const auto doc = read_json_file(path);
        if (!doc) continue;
        const ojson moved = relocate_json(*doc, pairs, rules.written_here && rules.written_here(path) ? trusting : rules);
        // An unchanged document is not written, so its modification time and any earlier ".bak"
        // stay as they were.
        if (moved == *doc) continue;
        if (replace_json(path, moved, rules.keep_bak)) ++rewritten;
    }
    return rewritten;
}

} // namespace qv
