#pragma once
// Brings back the downloaded stems of library songs whose audio is missing:
// each song is downloaded again with the user's Karaoke Version accounts into
// a temporary folder, the missing stems are copied into the song's folder and
// its guide track is rebuilt. One thread for the whole run, cancelled between
// songs.
#include "core/kv/kv_source.h"
#include "core/library/library_repair.h"
#include "core/util/result.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace qv {

struct RepairResult {
    QString name;
    QString status;  // "ok", "partial", "skipped" or "error"
    QString detail;
    bool operator==(const RepairResult &) const = default;
};

class LibraryRepairWorker : public QThread {
    Q_OBJECT
public:
    LibraryRepairWorker(QStringList staging_paths, std::vector<kv::KVAccount> accounts,
                        DownloadOptions download_options = {}, bool regenerate_guides = true,
                        KvUrlResolver url_resolver = {}, QString kv_download_root = {}, QObject *parent = nullptr);

    // Read before each song; a download under way is not interrupted.
    Q_INVOKABLE void cancel() { cancelled_ = true; }

    // The source songs are downloaded from (default: the Karaoke Version source).
    std::shared_ptr<DownloadSource> source;
    // Rebuilds a song's guide track for the project root (default: the audio processor).
    std::function<Result<bool>(const QString &project_root, const QString &staging_path)> guide_rebuilder;

    // The whole run on the calling thread (run() calls it).
    QList<RepairResult> repair_all();

signals:
    void progress(int index, int total, const QString &song_name, const QString &status);
    void finished_summary(const QList<qv::RepairResult> &results);

protected:
    void run() override;

private:
    RepairResult repair_one(int index, int total, const QString &staging_path);
    // How many missing stems the new download gave back.
    Result<int> download_again(const QString &staging_path, const QString &url, const QStringList &missing);

    const QStringList staging_paths_;
    const std::vector<kv::KVAccount> accounts_;
    const DownloadOptions options_;
    const bool regenerate_guides_;
    const KvUrlResolver resolver_;
    const QString download_root_;
    std::atomic_bool cancelled_{false};
};

} // namespace qv

Q_DECLARE_METATYPE(qv::RepairResult)
