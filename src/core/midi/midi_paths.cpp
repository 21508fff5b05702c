#include "core/midi/midi_paths.h"

#include <QDir>
#include <QMutex>
#include <QStandardPaths>

namespace qv {

namespace {

struct Overrides {
    QMutex mutex;
    QString rig_db;
    QString profile_dir;
};

Overrides &overrides() {
    static Overrides o;
    return o;
}

// Per-user application folder.
QString app_data_dir() {
    const QString dir =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Quivolt";
    QDir().mkpath(dir);
    return dir;
}

} // namespace

QString get_rig_db_path() {
    {
        QMutexLocker lock(&overrides().mutex);
        if (!overrides().rig_db.isEmpty()) return overrides().rig_db;
    }
    return app_data_dir() + "/rigs.db";
}

void set_rig_db_path_override(const QString &path) {
    QMutexLocker lock(&overrides().mutex);
    overrides().rig_db = path;
}

QString user_midi_profile_dir() {
    {
        QMutexLocker lock(&overrides().mutex);
        if (!overrides().profile_dir.isEmpty()) return overrides().profile_dir;
    }
    // The plugins folder is "<app data>/plugins"; profiles sit beside it.
    return app_data_dir() + "/midi_profiles";
}

void set_user_midi_profile_dir_override(const QString &dir) {
    QMutexLocker lock(&overrides().mutex);
    overrides().profile_dir = dir;
}

} // namespace qv
