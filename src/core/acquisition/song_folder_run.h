#pragma once
// One download's hold on its song folder, from the claim to its end, kept
// in the folder's marker: the stems it has still to fetch, those it saved or
// failed, and the ".part" files it writes. Its end records what the folder
// still lacks (this download's failures and those of earlier ones it did
// not fetch) and drops the record. A record left behind by a download that
// never ended (the program quit or was killed) makes the folder read as
// incomplete; the next claim of the folder deletes the ".part" files it
// names and keeps its stems as missing.
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace qv {

class SongFolderRun {
public:
    ~SongFolderRun();  // the end
    SongFolderRun(const SongFolderRun &) = delete;
    SongFolderRun &operator=(const SongFolderRun &) = delete;

    // Begins a download into `folder` (created): ends a run the program
    // left there, then records this one. Fails when a download of this
    // program writes into the folder already. Called by the folder claims.
    static Result<std::shared_ptr<SongFolderRun>> begin(const QString &folder);

    const QString &folder() const { return folder_; }

    // The stems this download fetches, by name without extension.
    void plan(const QStringList &stems);
    // A ".part" file of this download's (a file name in the folder):
    // recorded before it is made, forgotten once it is renamed or removed.
    void part_opened(const QString &file_name);
    void part_closed(const QString &file_name);
    void saved(const QString &stem);
    void failed(const QString &stem, const QString &why);

private:
    explicit SongFolderRun(QString folder) : folder_(std::move(folder)) {}
    void record();
    void record_into(ojson &marker) const;

    QString folder_;
    std::mutex mutex_;
    bool planned_ = false;
    QStringList pending_, saved_, failed_, parts_;
};

} // namespace qv
