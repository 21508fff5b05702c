#pragma once
// StageRizod 4 packages from rendered staging folders: a full backup
// (".st4b", "backup_data.json"), a song share (".st4s", "share_data.json")
// and a merge of new songs into an existing backup. Each compile assembles
// the package in a build folder of its own under "Exports" (so two compiles
// never touch each other's files), writes the archive under ".part" and
// renames it over the final name, and removes its build folder on every
// path. A song's staging folder is read under its StagingFolderLock, so a
// compile waits for a render of that song to finish.
//
// Runs to its end on the calling (worker) thread; reads the MIDI command
// slots from the settings store.
#include "core/export/package_archive.h"
#include "core/library/library_index.h"
#include "core/model/bus_routing.h"
#include "core/model/ordered_map.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace qv {

// Entries of a song folder that never ship, at any depth (shell wildcards;
// a matching folder is left out with everything in it). The project's own
// history goes nowhere either: its snapshots, ".bak" copies, the recovery
// file and the temp files of its writes.
inline const QStringList NON_SHIPPING_PATTERNS = {
    "raw_guides", "project_state.json", "song_manifest.json", "*_modified.wav",
    "*_extended.wav", "peaks", "metadata.json", ".velk_project.json",
    StateManager::BACKUPS_DIRNAME, StateManager::AUTOSAVE_FILENAME, "project_state.json.*", "*.bak"};
bool is_non_shipping(const QString &entry_name);

inline const QString BACKUP_DATA_FILENAME = QStringLiteral("backup_data.json");
inline const QString SHARE_DATA_FILENAME = QStringLiteral("share_data.json");
inline const QString ST4_PACKAGE_VERSION = QStringLiteral("4.0.5");
// Prefix of the per-compile build folders under "Exports".
inline const QString PACKAGE_BUILD_PREFIX = QStringLiteral("temp_build_");
// Prefix of the folder a base backup is unpacked into.
inline const QString MERGE_EXTRACT_PREFIX = QStringLiteral("st4b_merge_");

// The title a song folder's project state gives; the folder's name when it
// has none.
QString song_folder_title(const QString &song_folder);

// What the Library passes to every compile.
struct St4bConfig {
    // Bus by role, click bus, bus names and mutes; absent: the default
    // routing for new data, and a merge keeps its base's bus settings.
    std::optional<BusRoutingConfig> routing;
    std::vector<LibraryPlaylist> playlists;      // full backup and merge only
    OrderedMap<QString, QStringList> keywords;   // song folder path -> library keywords
    bool respect_track_mutes = true;
};

// (current, total, item, status); total is the number of paths passed.
using PackageProgress =
    std::function<void(int current, int total, const QString &item, const QString &status)>;

// A base backup unpacked for a merge: its parsed data file and the folder
// holding its content, which the caller owns and removes.
struct ExistingBackup {
    ojson data;
    QString extraction_dir;
};

class St4bCompiler {
public:
    explicit St4bCompiler(ProjectManager project_manager);

    ProjectManager pm;

    // Each returns the path of the written package (`output_filename` in the
    // project's "Exports" folder). Song folders without "song_manifest.json"
    // (never rendered) are left out and their titles put in `left_out`, once
    // each; a folder passed a second time is packed once.
    Result<QString> compile_backup(const QStringList &song_paths, const St4bConfig &version_config,
                                   const QString &output_filename = QStringLiteral("backup.st4b"),
                                   const PackageProgress &progress_callback = {},
                                   QStringList *left_out = nullptr) const;
    Result<QString> compile_song_share(const QStringList &song_paths,
                                       const St4bConfig &version_config,
                                       const QString &output_filename = QStringLiteral("songs.st4s"),
                                       const PackageProgress &progress_callback = {},
                                       QStringList *left_out = nullptr) const;
    // Keeps everything of the base backup (which stays unchanged), adds the
    // songs, and refreshes bus names and mutes and the MIDI command slots.
    Result<QString> compile_merge_backup(const QStringList &song_paths,
                                         const St4bConfig &version_config,
                                         const QString &base_backup_path,
                                         const QString &output_filename = QStringLiteral("backup.st4b"),
                                         const PackageProgress &progress_callback = {},
                                         QStringList *left_out = nullptr) const;

    // Unpacks a backup through the checked reader into a new folder
    // "st4b_merge_…" inside `parent_dir` (the system's temporary folder when
    // empty) and reads its "backup_data.json". On failure nothing is left.
    static Result<ExistingBackup> read_existing_backup(const QString &backup_path,
                                                       const QString &parent_dir = {},
                                                       const PackageArchiveLimits &limits = {});

    // Writes the build folder as a package at `final_path` (through
    // "<final_path>.part"); a failure leaves any earlier package there as it was.
    static Status _write_archive(const QString &build_dir, const QString &final_path,
                                 const QString &data_filename);

    // ---- data file ---------------------------------------------------------
    // A new data map: a backup's has the settings block made from `routing`
    // with the MIDI command slots laid over it; a share's has none.
    static ojson _new_data_map(bool with_settings, const std::optional<BusRoutingConfig> &routing);
    // Appends the song of one manifest, its tracks and its details' keyword
    // links. `folder_name` is the song's folder in the package,
    // `physical_path` that folder in the build folder (for a missing
    // duration). Returns the new song id; a manifest without "title" or
    // "tracks", or a track without "file" or "role", is a failure.
    static Result<QString> _generate_versions(const ojson &manifest, const QString &folder_name,
                                              const St4bConfig &config, ojson &data,
                                              const QString &physical_path);
    static void _add_song_keyword(ojson &data, const QString &song_id, const QString &keyword,
                                  const QString &timestamp);
    // `path_to_id`: every exported song folder path with its new song id.
    static void _generate_playlists(const St4bConfig &config, ojson &data,
                                    const OrderedMap<QString, QString> &path_to_id);
    static void _generate_keywords(const St4bConfig &config, ojson &data,
                                   const OrderedMap<QString, QString> &path_to_id);
    // Lays the non-blank MIDI command slots of the settings store over a
    // settings block, in place; a failure is only logged.
    static void _apply_st4_midi_settings(ojson &settings);
    static ojson _get_default_settings(const std::optional<BusRoutingConfig> &routing = std::nullopt);
    // A merge's changes to its base data: "created", bus names and mutes, the
    // MIDI command slots. Fails when the base has no "metadata" object or a
    // list the compile appends to is not a list.
    static Status _update_base_data(ojson &data, const St4bConfig &config);

private:
    enum class Kind { Backup, Share, Merge };
    Result<QString> compile(Kind kind, const QStringList &song_paths, const St4bConfig &config,
                            const QString &base_backup_path, const QString &output_filename,
                            const PackageProgress &progress, QStringList *left_out) const;
};

// Leftover build folders of compiles that ended without cleaning up (the
// program was killed) are removed by the next compile; folders of running
// compiles are kept. Returns the folders removed.
QStringList remove_stale_build_folders(const QString &exports_dir);

} // namespace qv
