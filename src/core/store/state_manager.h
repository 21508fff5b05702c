#pragma once
// The project state file of a song folder, with its recovery file, ".bak"
// copy, timestamped snapshots and the rule that a song without stems never
// replaces one with stems.
#include "core/model/song_model.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <functional>
#include <optional>

namespace qv {

struct LoadedProject {
    SongModel song;
    qint64 padding_ms = 0;            // "padding_setting_ms": the workbench pre-roll
    qint64 extra_bar_padding_ms = 0;  // the least pre-roll the click's extra bars need
};

struct SavedState {
    QString path;
    bool skipped = false;  // a stale autosave that an explicit save overtook
};
// Fails with the reason; a stem-less save over a file with stems is refused.
using StateSaveResult = Result<SavedState>;

// A change to a stored state document (the library's names and keywords).
using StateChange = std::function<void(ojson &state)>;

class StateManager {
public:
    static constexpr const char *WORKING_FILENAME = "project_state.json";
    static constexpr const char *AUTOSAVE_FILENAME = "project_state.autosave.json";
    static constexpr const char *BACKUPS_DIRNAME = "Backups";
    static constexpr int MAX_BACKUPS = 10;
    static constexpr int SCHEMA_VERSION = 1;

    // The state document (no file is touched).
    static ojson build_state_dict(const SongModel &song, qint64 padding_ms,
                                  const std::optional<QString> &source_folder = std::nullopt,
                                  qint64 extra_bar_padding_ms = 0);

    // Writes the state atomically and reports whether it did; never throws.
    static StateSaveResult save_project_state(const SongModel &song, const QString &staging_dir,
                                              qint64 padding_ms,
                                              const std::optional<QString> &source_folder = std::nullopt,
                                              qint64 extra_bar_padding_ms = 0,
                                              const QString &filename = WORKING_FILENAME);

    // Autosave protocol: take a ticket when the song is copied for the
    // autosave, then write with it. An explicit save of the committed file in
    // between makes the ticket stale and the autosave is skipped, so a late
    // autosave never leaves a recovery file newer than the save. A recovery
    // file there that holds no state goes into Backups first, with its
    // ".bak", as "unreadable.<time>.json" and "unreadable.<time>.bak.json".
    static quint64 autosave_ticket(const QString &staging_dir);
    static StateSaveResult save_recovery(const SongModel &song, const QString &staging_dir,
                                         qint64 padding_ms, quint64 ticket,
                                         const std::optional<QString> &source_folder = std::nullopt,
                                         qint64 extra_bar_padding_ms = 0);

    // Read-modify-write of the committed file, the one way other code changes
    // a stored project (no ".bak" copy). It takes turns with saves and
    // autosaves of the folder: a recovery file on offer gets the change too,
    // and an autosave copied before it applies it when written, so neither
    // the change nor the unsaved edits are lost. The change is kept for
    // such autosaves and may run again later: it must own what it captures.
    static Status update_project_state(const QString &staging_dir, const StateChange &change);

    static QString working_path(const QString &staging_dir);
    static QString autosave_path(const QString &staging_dir);
    static QString backups_path(const QString &staging_dir);

    // The recovery file exists and is strictly newer than the committed file
    // (or the committed file is missing, or the times cannot be read).
    static bool has_recovery(const QString &staging_dir);
    // Moves an existing recovery file's time past the committed file's, so
    // it stays on offer over a committed file written after it.
    static void keep_recovery_newer(const QString &staging_dir);
    // Deletes the recovery file and its ".bak"; one that does not read as a
    // state is kept, with its ".bak".
    static void clear_recovery(const QString &staging_dir);
    static void discard_recovery(const QString &staging_dir);
    static void snapshot_backup(const QString &staging_dir);

    // Nothing, with the reason in `error`, when the file is missing, is not
    // JSON or lacks a required key.
    static std::optional<LoadedProject> load_project_state(const QString &staging_dir,
                                                           bool prefer_recovery = false,
                                                           QString *error = nullptr);

private:
    static void prune_backups(const QString &backups_dir);
};

} // namespace qv
