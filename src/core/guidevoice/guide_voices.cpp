/*
 * Looks up curated voices by their ElevenLabs id and locates the preview clips shipped in the
 * assets folder. Lookups scan the fixed table, and a voice outside it gives nullopt.
 */
#include "core/guidevoice/guide_voices.h"

#include "core/app/app_paths.h"

#include <QDir>
#include <QFileInfo>

namespace qv::guide_voices {

std::optional<QString> key_for_voice_id(const QString &voice_id) {
    for (const CuratedVoice &v : CURATED_VOICES)
        if (voice_id == QLatin1String(v.voice_id)) return QString::fromLatin1(v.key);
    return std::nullopt;
}

bool is_curated(const QString &voice_id) { return key_for_voice_id(voice_id).has_value(); }

QString preview_dir() { return QDir(get_assets_dir()).filePath(QStringLiteral("voice_previews")); }

QString preview_filename(const QString &voice_id) { return voice_id + QStringLiteral(".mp3"); }

std::optional<QString> bundled_preview_path(const QString &voice_id, const QString &dir) {
    if (voice_id.isEmpty()) return std::nullopt;
    const QString path = QDir(dir).filePath(preview_filename(voice_id));
    const QFileInfo info(path);
    // A zero-byte file counts as no preview, so the caller gets nullopt instead of a path with
    // nothing to play.
    if (!info.isFile() || info.size() <= 0) return std::nullopt;
    return path;
}

} // namespace qv::guide_voices
