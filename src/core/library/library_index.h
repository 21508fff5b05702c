#pragma once
// The library's folders, playlists and cached song entries ("library.json"
// in the "_StagingDB" folder). Each song's project state stays the truth for
// its names and keywords; setters write there first and mirror the result.
// Every mutator reports its outcome; when the index cannot be saved the edit
// is undone in memory too, so nothing shows as done that was not written.
#include "core/library/source_stem.h"
#include "core/util/result.h"

#include <QFileInfo>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

inline const QString ALL_SONGS_FOLDER_ID = QStringLiteral("__all__");
inline const QString UNSORTED_FOLDER_ID = QStringLiteral("__unsorted__");
inline const QString LIBRARY_INDEX_FILENAME = QStringLiteral("library.json");

struct SongEntry {
    QString staging_path;
    QString project_name;
    QString song_title;
    QString artist;
    QString song_id;
    bool exported = false;
    QStringList keywords;
    // The state's source stems, so the missing-audio mark needs no second read
    // (shared between copies: a large library's entries are copied whole).
    QList<SourceStem> source_stems;
    // Size, modification and change times (ms) and inode of
    // "project_state.json" when the entry was last read from it, and the
    // moment it was read; -1 / 0 when never read.
    qint64 state_size = -1;
    qint64 state_mtime_ms = 0;
    qint64 state_ctime_ms = 0;
    qint64 state_inode = 0;
    qint64 state_indexed_ms = 0;
    bool operator==(const SongEntry &) const = default;
};

struct LibraryFolder {
    QString id;
    QString name;
    QStringList song_paths;
};

struct LibraryPlaylist {
    QString id;
    QString name;
    int color = 0;
    QStringList song_paths;
};

class LibraryIndex {
public:
    explicit LibraryIndex(const QString &staging_db_path);

    QString staging_db_path;
    QString index_path;
    std::vector<LibraryFolder> folders;
    std::vector<LibraryPlaylist> playlists;

    // From this size on "library.json" is read in pieces side by side.
    static constexpr qsizetype PIECEWISE_READ_BYTES = 256 * 1024;

    bool is_loaded() const { return loaded_; }
    // Whether "library.json" holds what the last load or save had: false
    // when there was no file, when it came from the backup or when reading
    // it had to fill in a missing id.
    bool file_current() const { return file_current_; }
    bool keywords_migrated() const { return keywords_migrated_; }

    // Cached songs in insertion order.
    std::vector<SongEntry> songs() const;
    std::optional<SongEntry> song(const QString &staging_path) const;
    int song_count() const { return int(order_.size()); }
    // Whether a song is known by its key (a path as canonical_path gives it).
    bool knows(const QString &key) const { return entries_.contains(key); }
    int unsorted_count() const;

    void load();
    Status save();
    // A save that runs later, on the writer's thread: it writes the library
    // as it was when handed over.
    using DeferredSave = std::function<Status()>;
    // Hands every later save to `writer` instead of writing at once; the save
    // then counts as done and the writer reports a failure itself. The writer
    // must run what it is given in the order given.
    void set_writer(std::function<void(DeferredSave)> writer) { writer_ = std::move(writer); }
    // Brings the entries in line with the song folders. A state is read only
    // when its size, modification or change time or inode differs from what
    // the entry last saw, or when its modification time lies within the time
    // stamps' step of the moment it was read; the states to read are read
    // side by side. Returns whether any
    // entry changed (and so wants saving).
    bool sync_with_staging();

    Result<LibraryFolder> create_folder(const QString &name = {});
    Status rename_folder(const QString &folder_id, const QString &name);
    Status delete_folder(const QString &folder_id);
    Status move_song_to_folder(const QString &staging_path, const std::optional<QString> &folder_id);
    // The same for several songs in turn, saved once.
    Status move_songs_to_folder(const QStringList &staging_paths, const std::optional<QString> &folder_id);
    std::optional<QString> get_folder_for_song(const QString &staging_path) const;

    Result<LibraryPlaylist> create_playlist(const QString &name = {});
    Status rename_playlist(const QString &playlist_id, const QString &name);
    Status delete_playlist(const QString &playlist_id);
    Status add_song_to_playlist(const QString &playlist_id, const QString &staging_path);
    Status remove_song_from_playlist(const QString &playlist_id, int position);
    Status add_songs_to_playlist(const QString &playlist_id, const QStringList &staging_paths);
    Status reorder_playlist(const QString &playlist_id, const QStringList &staging_paths);
    // Row commands of the playlist view, whose rows are the entries whose song
    // the index knows. Entries of songs it does not know right now (a folder
    // gone for a moment) keep their places. A move whose other row lies
    // outside the rows changes nothing.
    Status move_playlist_row(const QString &playlist_id, int row, int delta);
    Status remove_playlist_rows(const QString &playlist_id, const QList<int> &rows);
    std::vector<SongEntry> get_songs_in_playlist(const QString &playlist_id) const;

    Status set_song_keywords(const QString &staging_path, const QStringList &keywords);
    QStringList get_song_keywords(const QString &staging_path) const;
    QStringList get_all_keywords() const;

    std::vector<SongEntry> get_all_songs() const { return songs(); }
    std::vector<SongEntry> get_songs_in_folder(const QString &folder_id) const;
    std::vector<SongEntry> get_unsorted_songs() const;
    std::vector<SongEntry> get_songs_for_view(const QString &view_id) const;
    std::vector<SongEntry> find_projects_for_song(const QString &title, const QString &artist) const;

    Status rename_project(const QString &staging_path, const QString &name);
    Status set_song_title_artist(const QString &staging_path, const QString &title,
                                 const QString &artist);
    Status delete_song(const QString &staging_path);

    // The one spelling of a song folder path used as a key: absolute, cleaned,
    // symlinks resolved when the folder exists, no trailing separator.
    static QString canonical_path(const QString &path);

private:
    struct Snapshot {
        std::vector<LibraryFolder> folders;
        std::vector<LibraryPlaylist> playlists;
        QStringList order;
        QHash<QString, SongEntry> entries;
        bool keywords_migrated = false;
    };
    Snapshot snapshot() const;
    static Status write_snapshot(const QString &index_path, const QString &staging_db_path, const Snapshot &data);
    // Saves; when that fails, puts `before` back and passes the failure on.
    Status commit(Snapshot before);

    bool apply_document(const QByteArray &bytes, QString *error);
    std::optional<SongEntry> read_song_folder(const QString &folder, const QFileInfo &state_file) const;
    bool inside_staging(const QString &song_path) const;
    void upsert(const SongEntry &e);
    void remove_entry(const QString &key);
    LibraryFolder *find_folder(const QString &id);
    LibraryPlaylist *find_playlist(const QString &id);
    const LibraryFolder *find_folder(const QString &id) const;
    const LibraryPlaylist *find_playlist(const QString &id) const;

    QStringList order_;
    QHash<QString, SongEntry> entries_;
    bool loaded_ = false;
    bool file_current_ = false;
    bool ids_filled_ = false;  // by the last apply_document
    bool keywords_migrated_ = false;
    std::function<void(DeferredSave)> writer_;
};

} // namespace qv
