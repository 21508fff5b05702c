/*
 * Answers each path query from a process-wide override if one is set, and otherwise derives the
 * default afresh from the application folders. One mutex guards both overrides, and it is released
 * before a default is worked out.
 */
#include "core/midi/midi_paths.h"

#include "core/app/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>

namespace qv {

namespace {

struct Overrides {
    QMutex mutex;
    QString rig_db;
    QString profile_dir;
};

// Built on first use, so it is ready even for calls made during static initialisation.
Overrides &overrides() {
    static Overrides o;
    return o;
}

} // namespace

QString get_rig_db_path() {
    {
        QMutexLocker lock(&overrides().mutex);
        if (!overrides().rig_db.isEmpty()) return overrides().rig_db;
    }
    return QDir(get_app_data_dir()).filePath(QStringLiteral("rigs.db"));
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
    // absoluteDir() is the folder containing the plugins folder: "/a/plugins" leads to
    // "/a/midi_profiles".
    return QFileInfo(get_plugins_dir()).absoluteDir().filePath(QStringLiteral("midi_profiles"));
}

void set_user_midi_profile_dir_override(const QString &dir) {
    QMutexLocker lock(&overrides().mutex);
    overrides().profile_dir = dir;
}

} // namespace qv
