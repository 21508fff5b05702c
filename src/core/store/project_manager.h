#pragma once
// Layout of the project root and the song folders inside it.
#include "core/model/song_model.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

class ProjectManager {
public:
    static constexpr const char *STAGING_DIRNAME = "_StagingDB";
    static constexpr const char *GLOBAL_CACHE_DIRNAME = "_GlobalCache";
    static constexpr const char *EXPORTS_DIRNAME = "Exports";
    static constexpr const char *SEPARATED_DIRNAME = "_Separated";
    static constexpr const char *RAW_GUIDES_DIRNAME = "raw_guides";
    static constexpr const char *MANIFEST_FILENAME = "song_manifest.json";

    explicit ProjectManager(const QString &root);
    // The root named by the setting "project_root"; nothing while the user
    // has not chosen one (no folder is made anywhere before that).
    static std::optional<ProjectManager> from_settings();

    QString project_root;
    QString staging_db_path;
    QString global_cache_path;
    QString exports_path;
    QString separated_path;  // stems of single-song imports; made by the importer

    // Creates "_StagingDB", "_GlobalCache" and "Exports" when missing.
    bool ensure_directories(QString *error = nullptr) const;
    // The song's folder under "_StagingDB" (reused when the song already has
    // one there), with its "raw_guides"; stored in the song's staging_dir.
    // `made` tells whether the folder was made now rather than found.
    std::optional<QString> create_song_staging(SongModel &song, QString *error = nullptr,
                                               bool *made = nullptr) const;
    std::optional<QString> get_local_cache_path(SongModel &song, QString *error = nullptr) const;
    // Song folders ("__" in the name, holding a state file) in file-system order.
    QStringList list_processed_songs() const;
    // A copy with a new id, "(Copy N)" names and its own folder; nothing on
    // failure, and then no partial copy is left behind.
    // The new song folder, or nothing with the reason in `error`.
    std::optional<QString> duplicate_project(const QString &song_folder, QString *error = nullptr) const;

    // "Intro" -> "Intro (Copy)" -> "Intro (Copy 2)" -> "Intro (Copy 3)".
    static QString copy_name(const QString &name);
};

// Song folders directly in `staging_db` ("__" in the name, holding a state
// file), in file-system order.
QStringList list_song_folders(const QString &staging_db);

// The first existing of: the stored path, raw_guides / its base name, the
// global cache / its base name.
std::optional<QString> resolve_guide_path(const QString &stored_path, const QString &raw_guides_dir,
                                          const QString &global_cache_dir);

} // namespace qv
