#pragma once
// Tells the open editors of raw-message names that another editor stored a
// profile's names, so that none of them writes back a stale copy.
#include <QObject>
#include <QString>

namespace qv {

class RawNamesNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // `source` is the editor that stored them (it ignores its own notice).
    void raw_names_saved(const QString &profile_id, QObject *source);
};

// The one notifier of the process (GUI thread).
RawNamesNotifier &raw_names_notifier();

} // namespace qv
