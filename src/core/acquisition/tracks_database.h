#pragma once
// The catalogue cache "tracks.db": the songs a library source last delivered,
// one row per song address, so the Downloader shows the catalogue at start
// without a slow fetch. It only grows or changes rows until cleared. Every
// operation opens its own connection and runs in one transaction, so any
// thread may use it; a failure (unreadable file, a song without a title)
// rolls that operation back whole and comes back as the result's error.
#include "core/plugins/plugin_api.h"
#include "core/util/result.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace qv {

class TracksDatabase {
public:
    // Empty: the default file in the per-user application folder. Creates
    // the tables when they are missing; see init_status().
    explicit TracksDatabase(const QString &db_path = QString());

    static QString get_database_path();

    const QString &path() const { return path_; }
    const Status &init_status() const { return init_; }

    // Upserts every song in order (a row keeps its id and created_at) and
    // stamps "last_refresh"; returns the number of songs given.
    Result<int> save_tracks(const std::vector<SongInfo> &songs) const;
    // Every row, by title in byte order ("Zebra" before "apple").
    Result<std::vector<SongInfo>> load_tracks() const;
    Result<int> get_track_count() const;
    Result<bool> has_tracks() const;
    // Nothing when the key is missing or does not parse.
    Result<std::optional<QDateTime>> get_last_refresh() const;
    Status clear_tracks() const;
    Result<std::optional<SongInfo>> get_track_by_url(const QString &url) const;

    // The two time texts the cache stores, from local time: "YYYY-MM-DD
    // HH:MM:SS.ffffff" and the ISO form with "T"; the fraction is left out
    // when it is zero.
    static QString timestamp_text(const QDateTime &local);
    static QString iso_text(const QDateTime &local);

private:
    QString path_;
    Status init_;
};

} // namespace qv
