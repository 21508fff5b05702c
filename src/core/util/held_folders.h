#pragma once
// Folders this process holds for one kind of work, known by their clean
// absolute path: a folder is held by one holder at a time.
#include <QMutex>
#include <QSet>
#include <QString>

namespace qv {

class HeldFolders {
public:
    // False when the folder is held already.
    bool hold(const QString &folder);
    void release(const QString &folder);
    bool holds(const QString &folder) const;

private:
    mutable QMutex mutex_;
    QSet<QString> folders_;
};

} // namespace qv
