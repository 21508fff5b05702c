#pragma once
// The standard cue pack shipped in the assets ("guide_pack"): clips of the
// standard texts, copied into the global cue cache so that generated-voice
// lookups find them without spending credits.
#include <QMap>
#include <QString>

namespace qv::guide_pack {

QString guide_slug(const QString &text);     // the cue slug rule
QString pack_filename(const QString &text);  // "guide_" + slug + ".mp3"
QString pack_dir();

// Standard text -> pack clip, for the clips that exist.
QMap<QString, QString> available_cues(const QString &pack = pack_dir());

// Copies every pack clip the cache lacks (never overwriting one) and returns
// how many were copied. Each copy is written under a temporary name and
// renamed into place, so a failed copy never leaves a truncated clip that
// would count as present from then on. Idempotent.
int install_standard_cues(const QString &global_cache_dir, const QString &pack = pack_dir());

} // namespace qv::guide_pack
