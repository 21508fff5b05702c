/*
 * Finds the shipped clips of the standard guide texts and copies those the global cue cache lacks.
 * The pack is probed file by file from the list of standard texts, so a stray file in the folder
 * is ignored. Source and target names come from the same function, which builds on the slug rule
 * of guide_voice, so a copied clip sits where cue lookups in the cache expect it.
 */
#include "core/guidevoice/guide_pack.h"

#include "core/app/app_paths.h"
#include "core/guidevoice/guide_resolution.h"
#include "core/guidevoice/guide_voice.h"
#include "core/util/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcGuidePack, "guide_pack")

namespace qv::guide_pack {

QString guide_slug(const QString &text) { return guide_voice::cue_slug(text); }

QString pack_filename(const QString &text) { return QStringLiteral("guide_") + guide_slug(text) + QStringLiteral(".mp3"); }

QString pack_dir() { return QDir(get_assets_dir()).filePath(QStringLiteral("guide_pack")); }

QMap<QString, QString> available_cues(const QString &pack) {
    QMap<QString, QString> out;
    if (pack.isEmpty() || !QFileInfo(pack).isDir()) return out;
    const QDir dir(pack);
    for (const QString &text : STANDARD_GUIDE_TEXTS) {
        const QString path = dir.filePath(pack_filename(text));
        if (QFileInfo(path).isFile()) out.insert(text, path);
    }
    return out;
}

// Returns 0 before creating anything when the cache path is empty or the pack holds no clip, so
// the cache folder is made only when there is something to put in it.
int install_standard_cues(const QString &global_cache_dir, const QString &pack) {
    if (global_cache_dir.isEmpty()) return 0;
    const QMap<QString, QString> clips = available_cues(pack);
    if (clips.isEmpty()) return 0;
    if (!QDir().mkpath(global_cache_dir)) return 0;
    const QDir cache(global_cache_dir);
    int copied = 0;
    for (auto it = clips.cbegin(); it != clips.cend(); ++it) {
        const QString target = cache.filePath(pack_filename(it.key()));
        if (QFileInfo::exists(target)) continue;  // generated or copied earlier: kept
        // Temp file and rename, source modification time kept.
        if (const Status s = copy_file_replacing(it.value(), target); !s) {
            qCDebug(lcGuidePack, "Skipped pack clip %s: %s", qUtf8Printable(it.key()), qUtf8Printable(s.error()));
            // One failed clip does not stop the others, and a later call tries it again because
            // its target is still missing.
            continue;
        }
        ++copied;
    }
    if (copied) qCInfo(lcGuidePack, "Installed %d standard cue(s) into %s", copied, qUtf8Printable(global_cache_dir));
    return copied;
}

} // namespace qv::guide_pack
