#pragma once
// Fetches a library source's catalogue on a thread of its own. The result
// signal is `fetched`: `finished` is the thread's own end-of-run signal.
#include "core/plugins/plugin_api.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <memory>
#include <vector>

Q_DECLARE_METATYPE(std::vector<qv::SongInfo>)

namespace qv {

class LibraryFetchThread : public QThread {
    Q_OBJECT
public:
    explicit LibraryFetchThread(std::shared_ptr<DownloadSource> source, QObject *parent = nullptr);

    const std::shared_ptr<DownloadSource> &source() const { return source_; }

signals:
    void progress(int percent, const QString &message);
    void fetched(const std::vector<qv::SongInfo> &songs);
    void error(const QString &text);

protected:
    void run() override;

private:
    std::shared_ptr<DownloadSource> source_;
};

} // namespace qv
