/*
 * Works out the names stems get in a staging folder and clears away what earlier renders left
 * there. Taken names sit in one lower-case set, so a fixed name has to be reserved before stem
 * names are allocated around it. The clean-up goes by the exact names a render reports as produced
 * and deletes other top-level files of a kind renders write.
 */
#include "core/export/staging_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

namespace qv {

Q_LOGGING_CATEGORY(lcStagingFiles, "staging_files")

QString stem_output_base_name(const QString &source_path) {
    // Only the last extension goes: "a.b_modified.wav" gives "a.b_modified", then "a.b".
    QString base = QFileInfo(source_path).completeBaseName();
    // The order counts: "x_extended_modified" ends as "x", while "x_modified_extended" ends as
    // "x_modified".
    static const QString modified = QStringLiteral("_modified");
    static const QString extended = QStringLiteral("_extended");
    while (base.endsWith(modified)) base.chop(modified.size());
    while (base.endsWith(extended)) base.chop(extended.size());
    return base;
}

void StagingFileNames::reserve(const QString &file_name) { taken_.insert(file_name.toLower()); }

bool StagingFileNames::is_taken(const QString &file_name) const {
    return taken_.contains(file_name.toLower());
}

QString StagingFileNames::allocate(const QString &base, const QStringList &suffixes,
                                   const QString &extension) {
    // Every suffixed name must be free, so a stem and its "_bt" file share one number.
    const auto all_free = [&](const QString &candidate) {
        for (const QString &suffix : suffixes)
            if (is_taken(candidate + suffix + extension)) return false;
        return true;
    };
    QString chosen = base;
    // The number goes on the original base: with "Bass.mp3" and "Bass_2.mp3" taken, "Bass" becomes
    // "Bass_3".
    for (int n = 2; !all_free(chosen); ++n) chosen = QStringLiteral("%1_%2").arg(base).arg(n);
    for (const QString &suffix : suffixes) reserve(chosen + suffix + extension);
    return chosen;
}

bool is_render_output_name(const QString &file_name) {
    if (file_name.endsWith(STEM_EXTENSION, Qt::CaseInsensitive)) return true;
    return file_name == MIDI_TRACK_FILENAME || file_name == LIGHTING_MIDI_FILENAME ||
           file_name == QXW_FILENAME || file_name == VIDEO_CUES_FILENAME;
}

Result<QStringList> remove_stale_render_files(const QString &staging_dir,
                                              const QSet<QString> &produced,
                                              const QStringList &keep_paths) {
    QSet<QString> keep;
    for (const QString &p : keep_paths) {
        const QFileInfo info(p);
        // A missing path has an empty canonical form, so it stays out of the set.
        if (info.exists()) keep.insert(info.canonicalFilePath());
    }
    QStringList removed;
    const QFileInfoList files =
        QDir(staging_dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : files) {
        const QString name = info.fileName();
        if (!is_render_output_name(name) || produced.contains(name)) continue;
        if (keep.contains(info.canonicalFilePath())) continue;
        // The first failure ends the run; files removed before it stay removed.
        if (!QFile::remove(info.absoluteFilePath()))
            return fail(QStringLiteral("Could not remove the stale file %1").arg(name));
        qCInfo(lcStagingFiles, "Removed stale render file %s", qUtf8Printable(name));
        removed << name;
    }
    return removed;
}

} // namespace qv
