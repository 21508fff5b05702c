#pragma once
// The library's folders, playlists and cached song entries ("library.json"
// in the "_StagingDB" folder). Each song's project state stays the truth for
// its names and keywords; setters write there first and mirror the result.
#include <QHash>
#include <QString>
#include <QStringList>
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

    bool is_loaded() const { return loaded_; }
    bool keywords_migrated() const { return keywords_migrated_; }

    // Cached songs in insertion order.
    std::vector<SongEntry> songs() const;
    std::optional<SongEntry> song(const QString &staging_path) const;

    void load();
    bool save();
    void sync_with_staging();

    LibraryFolder create_folder(const QString &name = {});
    bool rename_folder(const QString &folder_id, const QString &name);
    bool delete_folder(const QString &folder_id);
    void move_song_to_folder(const QString &staging_path, const std::optional<QString> &folder_id);
    std::optional<QString> get_folder_for_song(const QString &staging_path) const;

    LibraryPlaylist create_playlist(const QString &name = {});
    bool rename_playlist(const QString &playlist_id, const QString &name);
    bool delete_playlist(const QString &playlist_id);
    void add_song_to_playlist(const QString &playlist_id, const QString &staging_path);
    void remove_song_from_playlist(const QString &playlist_id, int position);
    void reorder_playlist(const QString &playlist_id, const QStringList &staging_paths);
    std::vector<SongEntry> get_songs_in_playlist(const QString &playlist_id) const;

    void set_song_keywords(const QString &staging_path, const QStringList &keywords);
    QStringList get_song_keywords(const QString &staging_path) const;
    QStringList get_all_keywords() const;

    std::vector<SongEntry> get_all_songs() const { return songs(); }
    std::vector<SongEntry> get_songs_in_folder(const QString &folder_id) const;
    std::vector<SongEntry> get_unsorted_songs() const;
    std::vector<SongEntry> get_songs_for_view(const QString &view_id) const;
    std::vector<SongEntry> find_projects_for_song(const QString &title, const QString &artist) const;

    bool rename_project(const QString &staging_path, const QString &name);
    bool set_song_title_artist(const QString &staging_path, const QString &title,
                               const QString &artist);
    bool delete_song(const QString &staging_path);

    // The one spelling of a song folder path used as a key: absolute, cleaned,
    // symlinks resolved when the folder exists, no trailing separator.
    static QString canonical_path(const QString &path);

private:
    bool apply_document(const QByteArray &bytes, QString *error);
    std::optional<SongEntry> read_song_folder(const QString &folder) const;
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
    bool keywords_migrated_ = false;
};

} // namespace qv
