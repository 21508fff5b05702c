#include "core/acquisition/download_folders.h"

#include "core/acquisition/stem_file_names.h"
#include "core/acquisition/source_kit.h"
#include "core/library/song_folder_marker.h"
#include "core/naming/song_naming.h"
#include "core/util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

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

namespace {

// The song a folder records: its identity marker, else the "metadata.json"
// of a Karaoke Version download, with that song's slug when it has one.
struct Recorded {
    SongInfo song;
    QString slug;
    bool marked = false;  // by the identity marker
};

std::optional<Recorded> recorded_song(const QString &folder) {
    Recorded r;
    bool any = false;
    if (const auto marker = read_marker(folder);
        marker && (marker->contains("title") || marker->contains("url"))) {
        r.song.title = json_str(*marker, "title").trimmed().toStdString();
        r.song.artist = json_str(*marker, "artist").trimmed().toStdString();
        r.song.url = json_str(*marker, "url").trimmed().toStdString();
        r.song.source = json_str(*marker, "source").trimmed().toStdString();
        r.marked = any = true;
    }
    const auto meta = read_json_file(QDir(folder).filePath(QStringLiteral("metadata.json")));
    if (meta && meta->is_object()) {
        r.slug = json_str(*meta, "kv_slug");
        const QString url = json_str(*meta, "kv_source_url").trimmed();
        if (!any && (meta->contains("title") || !url.isEmpty() || !r.slug.isEmpty())) {
            r.song.title = json_str(*meta, "title").trimmed().toStdString();
            r.song.artist = json_str(*meta, "artist").trimmed().toStdString();
            r.song.source = json_str(*meta, "source").trimmed().toStdString();
            any = true;
        }
        if (r.song.url.empty()) r.song.url = url.toStdString();  // an older marker recorded none
    }
    if (!any) return std::nullopt;
    if (r.slug.isEmpty()) r.slug = kv_slug_of(q(r.song.url));
    return r;
}

// One song by what identifies it best: the Karaoke Version slug, else the
// url, else the names as the user sees them.
bool same_song(const Recorded &recorded, const SongInfo &song) {
    const QString slug = kv_slug_of(q(song.url));
    if (!recorded.slug.isEmpty() && !slug.isEmpty()) return recorded.slug == slug;
    const QString a = url_key(recorded.song), b = url_key(song);
    if (!a.isEmpty() && !b.isEmpty()) return a == b;
    return name_key(recorded.song) == name_key(song);
}

enum class Claim { Free, Own, Other };

// Whose a folder is: the song's or another's by what it records. An
// unmarked folder is the song's only when it carries the song's name
// exactly (`exact_name`): where folder naming trimmed dots off a name, the
// folder is taken for the song whose name it is without them.
Claim claim_of(const QString &folder, const SongInfo &song, bool exact_name) {
    const QFileInfo fi(folder);
    if (!fi.exists() && !fi.isSymLink()) return Claim::Free;
    if (!fi.isDir()) return Claim::Other;
    if (const auto recorded = recorded_song(folder)) return same_song(*recorded, song) ? Claim::Own : Claim::Other;
    return exact_name ? Claim::Own : Claim::Other;
}

bool ends_in_dot(const QString &name) { return name.trimmed().endsWith(QLatin1Char('.')); }

QString canonical_of(const SongInfo &song) { return song_folder_name(q(song.title), q(song.artist)); }

Claim canonical_claim(const QDir &d, const SongInfo &song) {
    return claim_of(d.filePath(canonical_of(song)), song,
                    !ends_in_dot(project_name(clean_song_title(q(song.title)), q(song.artist))));
}

// "<canonical> (<n>)": where a song goes when its canonical folder is
// another song's, as "<title> (<slug>)" is for a Karaoke Version song.
QString distinct_name(const QString &name, const QString &id) {
    return name + QStringLiteral(" (") + id + QLatin1Char(')');
}

// The song's own distinct folders. The downloads folder is listed only
// when the canonical folder is another song's or a first distinct folder
// exists, so a table fill stays a few file-system calls per row.
QStringList own_distinct_folders(const QDir &d, const SongInfo &song, Claim canonical) {
    const QString name = canonical_of(song);
    if (canonical != Claim::Other && !QFileInfo::exists(d.filePath(distinct_name(name, QStringLiteral("2")))))
        return {};
    const QString prefix = name + QStringLiteral(" (");
    QStringList out;
    for (const QString &n : d.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
        if (n.startsWith(prefix) && n.endsWith(QLatin1Char(')')) && claim_of(d.filePath(n), song, false) == Claim::Own)
            out << d.filePath(n);
    return out;
}

QString first_free_distinct(const QDir &d, const SongInfo &song) {
    for (int n = 2;; ++n)
        if (const QString p = d.filePath(distinct_name(canonical_of(song), QString::number(n))); !QFileInfo::exists(p))
            return p;
}

// Where a song's title-only folder is: for a Karaoke Version song the one
// its own download would use.
QString title_only_for(const QString &downloads_dir, const SongInfo &song) {
    const QString slug = kv_slug_of(q(song.url));
    if (!slug.isEmpty()) return kv_song_folder_name(downloads_dir, q(song.title), slug);
    return title_only_folder_name(q(song.title));
}

// The song's folders in the order they are looked up: the canonical one,
// the title-only one, then its distinct ones.
QStringList own_folders(const QString &downloads_dir, const SongInfo &song, Claim *canonical_out = nullptr) {
    const QDir d(downloads_dir);
    QStringList out;
    const Claim canonical = canonical_claim(d, song);
    if (canonical_out) *canonical_out = canonical;
    if (canonical == Claim::Own) out << d.filePath(canonical_of(song));
    if (const QString name = title_only_for(downloads_dir, song); !name.isEmpty()) {
        const QString path = d.filePath(name);
        // A Karaoke Version song's title-only name already steers clear of
        // other songs' folders.
        const bool own = kv_slug_of(q(song.url)).isEmpty()
                             ? claim_of(path, song, !ends_in_dot(clean_song_title(q(song.title)))) == Claim::Own
                             : QFileInfo(path).isDir();
        if (own && !out.contains(path)) out << path;
    }
    out << own_distinct_folders(d, song, canonical);
    return out;
}

// Made by the program: only its own marker says so. A "metadata.json" of
// the song's name may be the user's own file in the user's own folder.
bool marked(const QString &folder) {
    const auto recorded = recorded_song(folder);
    return recorded && recorded->marked;
}

QMutex &claim_mutex() {
    static QMutex m;
    return m;
}

// Creates the folder and records the song in it unless it records one:
// a song whose name meets this one's then finds it taken while the stems
// still come down, not only once the download is done.
Result<std::shared_ptr<SongFolderRun>> take_folder(const QString &folder, const SongInfo &song) {
    if (!QDir().mkpath(folder)) return fail(QStringLiteral("Could not create the song folder %1.").arg(folder));
    if (!recorded_song(folder)) write_marker(folder, song);
    return SongFolderRun::begin(folder);
}

} // namespace

QString kv_song_folder_name(const QString &downloads_dir, const QString &title, const QString &slug) {
    QString name = title_only_folder_name(title);
    if (name.isEmpty()) name = QStringLiteral("Untitled");
    if (slug.isEmpty()) return name;
    const QString folder = QDir(downloads_dir).filePath(name);
    const auto recorded = recorded_song(folder);
    if (!recorded) return name;
    bool mine = true;
    if (!recorded->slug.isEmpty()) mine = recorded->slug == slug;
    // Marked without a slug: another source's song, or another title.
    else if (recorded->marked)
        mine = (recorded->song.source.empty() || is_kv_folder(folder)) &&
               clean_song_title(q(recorded->song.title)).compare(clean_song_title(title), Qt::CaseInsensitive) == 0;
    return mine ? name : distinct_name(name, replace_unsafe(slug));
}

QString resolve_song_folder(const QString &downloads_dir, const SongInfo &song) {
    Claim canonical = Claim::Free;
    QStringList own = own_folders(downloads_dir, song, &canonical);
    // A folder that records the song comes before one taken by its name
    // alone, and one the program marked before both: beside the user's
    // folder of that name, the download is the song's.
    std::stable_partition(own.begin(), own.end(), [](const QString &f) { return recorded_song(f).has_value(); });
    std::stable_partition(own.begin(), own.end(), marked);
    if (!own.isEmpty()) return own.first();
    const QDir d(downloads_dir);
    return canonical == Claim::Free ? d.filePath(canonical_of(song)) : first_free_distinct(d, song);
}

Result<std::shared_ptr<SongFolderRun>> claim_song_folder(const QString &downloads_dir, const SongInfo &song) {
    // Two downloads that start together must not both take one free folder.
    const QMutexLocker lock(&claim_mutex());
    const QDir d(downloads_dir);
    Claim canonical = canonical_claim(d, song);
    QString folder = d.filePath(canonical_of(song));
    // A folder of the song's name the program did not mark is the user's,
    // whatever it holds: the download never writes into it, but into a
    // numbered one of its own.
    if (canonical == Claim::Own && !marked(folder)) canonical = Claim::Other;
    if (canonical != Claim::Own) {
        QStringList own = own_distinct_folders(d, song, canonical);
        own.removeIf([](const QString &f) { return !marked(f); });
        if (!own.isEmpty()) folder = own.first();
        else if (canonical == Claim::Other) folder = first_free_distinct(d, song);
    }
    return take_folder(folder, song);
}

Result<std::shared_ptr<SongFolderRun>> claim_kv_song_folder(const QString &downloads_dir, const SongInfo &song) {
    const QMutexLocker lock(&claim_mutex());
    return take_folder(QDir(downloads_dir).filePath(kv_song_folder_name(downloads_dir, q(song.title),
                                                                        kv_slug_of(q(song.url)))),
                       song);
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
    const QStringList own = own_folders(downloads_dir, song);
    return std::any_of(own.begin(), own.end(), folder_holds_audio);
}

bool holds_whole_download(const QString &folder) {
    const std::optional<ojson> marker = read_marker(folder);
    return marker && folder_holds_audio(folder) && missing_stems_of(*marker).isEmpty();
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
