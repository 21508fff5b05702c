#include "core/acquisition/gdrive_source.h"

#include "core/acquisition/download_folders.h"
#include "core/acquisition/stem_file_names.h"
#include "core/acquisition/source_kit.h"
#include "core/model/track_role.h"
#include "core/naming/song_naming.h"
#include "core/naming/track_sanitizer.h"
#include "core/util/percent_decode.h"
#include "core/store/role_detector.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>
#include <QUrl>

#include <exception>

Q_LOGGING_CATEGORY(lcGDriveSource, "gdrive_source")

namespace qv {

namespace {

using acquisition::q;
using acquisition::run_source_hook;

// Title and artist of a song from its container and file names.
TitleArtist name_song(const QString &container, const QStringList &file_names, bool use_llm,
                      const std::function<void(const QString &)> &status) {
    if (use_llm) {
        if (status) status(QStringLiteral("Naming with AI…"));
        const QString hint = container.isEmpty() ? file_names.value(0) : container;
        if (const auto guess = llm_guess(hint, file_names); guess && !guess->first.trimmed().isEmpty()) return *guess;
    }
    return guess_from_names(container, file_names, ORDER_ARTIST_TITLE);
}

SongInfo song_of(const TitleArtist &names, const std::vector<gdrive::GDriveFile> &stems) {
    SongInfo song;
    song.title = names.first.toStdString();
    song.artist = names.second.toStdString();
    song.source = "gdrive";
    for (const auto &f : stems) song.stem_urls.push_back(encode_stem_ref(f.id, stem_name_for(f)).toStdString());
    return song;
}

std::vector<gdrive::GDriveFile> audio_of(const std::vector<gdrive::GDriveFile> &children) {
    std::vector<gdrive::GDriveFile> out;
    for (const auto &c : children)
        if (!c.is_folder() && c.is_audio()) out.push_back(c);
    return out;
}

} // namespace

QString encode_stem_ref(const QString &file_id, const QString &name) {
    return QLatin1String(GDRIVE_REF_PREFIX) + file_id + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(name));
}

Result<std::pair<QString, QString>> decode_stem_ref(const QString &ref) {
    if (!ref.startsWith(QLatin1String(GDRIVE_REF_PREFIX)))
        return fail(QStringLiteral("Not a Google Drive stem reference: %1").arg(ref));
    const QString rest = ref.mid(int(qstrlen(GDRIVE_REF_PREFIX)));
    const int slash = rest.indexOf(QLatin1Char('/'));
    const QString id = slash < 0 ? QString() : rest.left(slash);
    const QString encoded = slash < 0 ? QString() : rest.mid(slash + 1);
    if (id.isEmpty() || encoded.isEmpty())
        return fail(QStringLiteral("Malformed Google Drive stem reference: %1").arg(ref));
    return std::pair<QString, QString>{id, percent_decoded(encoded)};
}

QString audio_ext_for_mime(const QString &mime_type) {
    const QString m = mime_type.toLower();
    if (m == QLatin1String("audio/wav") || m == QLatin1String("audio/x-wav") || m == QLatin1String("audio/wave") ||
        m == QLatin1String("audio/vnd.wave"))
        return QStringLiteral(".wav");
    if (m == QLatin1String("audio/flac") || m == QLatin1String("audio/x-flac")) return QStringLiteral(".flac");
    if (m == QLatin1String("audio/aiff") || m == QLatin1String("audio/x-aiff")) return QStringLiteral(".aiff");
    if (m == QLatin1String("audio/mp4") || m == QLatin1String("audio/x-m4a") || m == QLatin1String("audio/m4a"))
        return QStringLiteral(".m4a");
    if (m == QLatin1String("audio/ogg") || m == QLatin1String("audio/vorbis")) return QStringLiteral(".ogg");
    if (m == QLatin1String("audio/opus")) return QStringLiteral(".opus");
    return QStringLiteral(".mp3");
}

QString stem_name_for(const gdrive::GDriveFile &file) {
    const int dot = stem_extension_dot(file.name.trimmed());
    const QString ext = dot < 0 ? QString() : file.name.trimmed().mid(dot).toLower();
    if (gdrive::audio_extensions().contains(ext)) return file.name;
    return file.name + audio_ext_for_mime(file.mime_type);
}

GDriveDownloadSource::GDriveDownloadSource(PickerFactory picker_factory) : picker_factory_(std::move(picker_factory)) {
    id = "gdrive";
    display_name = "Google Drive";
    supports_library = false;
    picker_label = "Browse Google Drive…";
}

std::pair<bool, std::string> GDriveDownloadSource::is_configured() const {
    if (gdrive::is_connected()) return {true, {}};
    return {false, "Google Drive is not connected. Connect your account in Settings → Google Drive."};
}

std::unique_ptr<SongPicker> GDriveDownloadSource::create_picker(void *parent) {
    return picker_factory_ ? picker_factory_(parent) : nullptr;
}

QStringList GDriveDownloadSource::_plan_file_names(const QStringList &drive_names, QSet<QString> used) {
    QStringList out;
    for (int i = 0; i < drive_names.size(); ++i) {
        const QString name = unique_stem_name(safe_stem_file_name(drive_names[i], i, QStringLiteral(".mp3")), used);
        used.insert(name.toLower());
        out << name;
    }
    return out;
}

DownloadResult GDriveDownloadSource::download_song(const SongInfo &song, const std::string &dest_dir,
                                                   const DownloadOptions &options, const Hooks &hooks) {
    (void)options;
    std::vector<std::pair<QString, QString>> stems;  // (file id, Drive name)
    for (const std::string &raw : song.stem_urls) {
        const QString ref = q(raw).trimmed();
        if (ref.isEmpty()) continue;
        const auto decoded = decode_stem_ref(ref);
        if (!decoded) return {{}, decoded.error().toStdString()};  // before anything is fetched
        stems.push_back(*decoded);
    }
    if (stems.empty()) return {{}, "No Google Drive files recorded for this song."};

    QString title = q(song.title).trimmed();
    if (title.isEmpty()) title = QStringLiteral("Untitled");
    const QString artist = q(song.artist).trimmed();
    const auto claimed = claim_song_folder(q(dest_dir), song);
    if (!claimed) return {{}, claimed.error().toStdString()};
    const std::shared_ptr<SongFolderRun> run = *claimed;
    const QString folder = run->folder();
    if (hooks.status) run_source_hook(lcGDriveSource, "status", [&] { hooks.status("Preparing…"); });

    QStringList drive_names;
    for (const auto &s : stems) drive_names << s.second;
    // What the folder holds already (an earlier download's stems) is never
    // written over: those names are taken, as are their ".part" names.
    QSet<QString> taken;
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        taken.insert(name.toLower());
        if (name.endsWith(QStringLiteral(".part"), Qt::CaseInsensitive)) taken.insert(name.chopped(5).toLower());
    }
    const QStringList planned = _plan_file_names(drive_names, taken);
    QStringList planned_bases;
    for (const QString &name : planned) planned_bases << stem_base_name(name);
    run->plan(planned_bases);

    std::vector<std::map<std::string, std::string>> records;
    for (int i = 0; i < planned.size(); ++i) records.push_back(stem_record(i, planned[i]));
    if (hooks.stems_found) {
        const ojson sanitized = sanitize_track(title, artist).to_dict();
        run_source_hook(lcGDriveSource, "on_tracks_discovered", [&] {
            hooks.stems_found(records, folder.toStdString(), title.toStdString(), artist.toStdString(), sanitized);
        });
    }

    const int total = int(stems.size());
    acquisition::StemTally tally(lcGDriveSource, hooks, total, run.get());
    for (int i = 0; i < total; ++i) {
        const QString base = stem_base_name(planned[i]);
        if (hooks.stem_progress)
            run_source_hook(lcGDriveSource, "stem progress", [&] { hooks.stem_progress(i + 1, total, base.toStdString()); });
        const QString path = QDir(folder).filePath(planned[i]);
        // The transfer writes "<name>.part": recorded while it may be there,
        // so the next download into the folder deletes it if this one never ends.
        const QString part = planned[i] + QStringLiteral(".part");
        run->part_opened(part);
        const Status s = gdrive::download_file(stems[i].first, path);
        if (!QFileInfo::exists(QDir(folder).filePath(part))) run->part_closed(part);
        if (!s) {
            qCCritical(lcGDriveSource, "Failed to download Drive file %s: %s", qUtf8Printable(stems[i].first),
                       qUtf8Printable(s.error()));
            tally.failed(base, s.error());
            continue;
        }
        tally.saved(base);
        if (hooks.stem_saved) {
            const QString role = role_value(RoleDetector::detect_role(base).first);
            run_source_hook(lcGDriveSource, "on_track_downloaded",
                            [&] { hooks.stem_saved(base.toStdString(), path.toStdString(), role.toStdString()); });
        }
    }
    return tally.result();
}

Result<std::vector<SongInfo>> build_songs_from_pick(const std::vector<PickedFolder> &folders,
                                                    const std::vector<gdrive::GDriveFile> &loose, bool use_llm,
                                                    const std::function<void(const QString &)> &status) {
    std::vector<SongInfo> songs;
    for (const PickedFolder &folder : folders) {
        const auto children = gdrive::list_folder(folder.id);
        if (!children) return children.failure();
        std::vector<gdrive::GDriveFile> stems = audio_of(*children);
        if (stems.empty()) {
            for (const auto &c : *children) {
                if (!c.is_folder() || c.name.trimmed().toLower() != QLatin1String("stems")) continue;
                const auto inner = gdrive::list_folder(c.id);
                if (!inner) return inner.failure();
                stems = audio_of(*inner);
                break;  // only the first such folder, one level down
            }
        }
        if (stems.empty()) continue;
        QStringList names;
        for (const auto &s : stems) names << s.name;
        songs.push_back(song_of(name_song(folder.name, names, use_llm, status), stems));
    }
    for (const auto &file : loose) songs.push_back(song_of(name_song({}, {file.name}, use_llm, status), {file}));
    return songs;
}

} // namespace qv
