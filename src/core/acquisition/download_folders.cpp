#include "core/acquisition/download_folders.h"

#include "core/acquisition/stem_file_names.h"
#include "core/acquisition/source_kit.h"
#include "core/naming/song_naming.h"
#include "core/util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

namespace qv {

namespace {

using acquisition::q;

const QString UNSAFE = QStringLiteral("<>:\"/\\|?*");

QString replace_unsafe(QString name) {
    for (QChar c : UNSAFE) name.replace(c, QLatin1Char('_'));
    return name;
}

} // namespace

QString get_download_dir(const QSettings &settings) {
    for (const char *key : {"download_path", "kv_download_path"}) {
        const QString v = settings.value(QLatin1String(key), QString()).toString();
        if (!v.isEmpty()) return v;
    }
    return QDir(QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"))).filePath(QStringLiteral("Quivolt"));
}

QString get_download_dir() { return get_download_dir(QSettings()); }

bool is_song_audio_name(const QString &name) {
    static const QStringList exts{".mp3", ".wav", ".flac", ".aiff", ".aif", ".m4a", ".ogg", ".opus"};
    for (const QString &e : exts)
        if (name.endsWith(e, Qt::CaseInsensitive)) return true;
    return false;
}

QString clean_song_title(const QString &title) {
    QString t = title;
    t.remove(KV_TITLE_SUFFIX);
    return t.trimmed();
}

QString song_folder_name(const QString &title, const QString &artist) {
    return folder_name(clean_song_title(title), artist);
}

QString title_only_folder_name(const QString &title) {
    QString name = replace_unsafe(clean_song_title(title));
    // No folder name may end in a dot or blank: trimmed, so "Wait..." keeps
    // its letters and "." or ".." is left with none.
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) name.chop(1);
    if (name.isEmpty() || is_device_name(name)) return {};
    return name;
}

QString kv_slug_of(const QString &url) {
    static const QString marker = QStringLiteral("/custombackingtrack/");
    const qsizetype at = url.indexOf(marker);
    if (url.isEmpty() || at < 0) return {};
    QString slug = url.mid(at + marker.size());
    slug = slug.section(QLatin1Char('?'), 0, 0);
    slug = slug.section(QLatin1Char('#'), 0, 0);
    if (slug.endsWith(QLatin1String(".html"))) slug.chop(5);
    while (slug.startsWith(QLatin1Char('/'))) slug.remove(0, 1);
    while (slug.endsWith(QLatin1Char('/'))) slug.chop(1);
    return slug;
}

QString kv_song_folder_name(const QString &downloads_dir, const QString &title, const QString &slug) {
    QString name = title_only_folder_name(title);
    if (name.isEmpty()) name = QStringLiteral("Untitled");
    if (slug.isEmpty()) return name;
    QFile meta(QDir(QDir(downloads_dir).filePath(name)).filePath(QStringLiteral("metadata.json")));
    if (!meta.open(QIODevice::ReadOnly)) return name;
    const auto doc = parse_json(meta.readAll());
    const QString other = doc && doc->is_object() ? json_str(*doc, "kv_slug") : QString();
    if (other.isEmpty() || other == slug) return name;
    return name + QStringLiteral(" (") + replace_unsafe(slug) + QLatin1Char(')');
}

namespace {
// Where a song's title-only folder is: for a Karaoke Version song the one
// its own download would use.
QString title_only_for(const QString &downloads_dir, const SongInfo &song) {
    const QString slug = kv_slug_of(q(song.url));
    if (!slug.isEmpty()) return kv_song_folder_name(downloads_dir, q(song.title), slug);
    return title_only_folder_name(q(song.title));
}
} // namespace

QString resolve_song_folder(const QString &downloads_dir, const SongInfo &song) {
    const QDir d(downloads_dir);
    const QString canonical = d.filePath(song_folder_name(q(song.title), q(song.artist)));
    if (QFileInfo(canonical).isDir()) return canonical;
    const QString title_only = title_only_for(downloads_dir, song);
    if (!title_only.isEmpty() && QFileInfo(d.filePath(title_only)).isDir()) return d.filePath(title_only);
    return canonical;
}

bool folder_holds_audio(const QString &folder) {
    for (const QString &dir : {folder, QDir(folder).filePath(QStringLiteral("STEMS"))}) {
        const QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QString &n : names)
            if (is_song_audio_name(n)) return true;
    }
    return false;
}

bool is_downloaded(const QString &downloads_dir, const SongInfo &song) {
    if (downloads_dir.isEmpty()) return false;
    const QDir d(downloads_dir);
    const QString canonical = d.filePath(song_folder_name(q(song.title), q(song.artist)));
    if (QFileInfo(canonical).isDir() && folder_holds_audio(canonical)) return true;
    const QString title_only = title_only_for(downloads_dir, song);
    if (title_only.isEmpty()) return false;
    const QString path = d.filePath(title_only);
    return QFileInfo(path).isDir() && folder_holds_audio(path);
}

QString url_key(const SongInfo &song) { return q(song.url).trimmed().toLower(); }

// The names as the user sees them, not the folder name: the folder name's
// trimming would make "Choir." and "Choir" one row.
QString name_key(const SongInfo &song) {
    return project_name(clean_song_title(q(song.title)), q(song.artist)).trimmed().toLower();
}

QString song_key(const SongInfo &song) {
    const QString u = url_key(song);
    return u.isEmpty() ? name_key(song) : u;
}

} // namespace qv
