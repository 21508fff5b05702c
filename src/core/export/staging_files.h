#pragma once
// File names of a song's staging folder and the rules that keep them apart:
// stem output names that never collide, and the removal of files an earlier
// render wrote that the current one no longer produces (the package compiler
// ships every file of the folder, so a stale stem would ship too).
#include "core/util/result.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace qv {

inline const QString GUIDE_TRACK_FILENAME = QStringLiteral("guide_track.mp3");
inline const QString MIDI_TRACK_FILENAME = QStringLiteral("midi_track.mid");
inline const QString COMBINED_CLICK_FILENAME = QStringLiteral("Click.mp3");
inline const QString LIGHTING_MIDI_FILENAME = QStringLiteral("lighting_cues.mid");
inline const QString QXW_FILENAME = QStringLiteral("final.qxw");
inline const QString VIDEO_CUES_FILENAME = QStringLiteral("videocues.json");
inline const QString SONG_MANIFEST_FILENAME = QStringLiteral("song_manifest.json");
// What the folder's last render for an export target was made from; any
// render of the folder removes it first.
inline const QString EXPORT_RENDER_FILENAME = QStringLiteral(".export_render.json");
inline const QString COMP_BACKING_SUFFIX = QStringLiteral("_bt");
inline const QString STEM_EXTENSION = QStringLiteral(".mp3");

// The source's base name without its extension, every trailing "_modified"
// removed and then every trailing "_extended" (the program's own bake steps
// add them to working copies of a stem).
QString stem_output_base_name(const QString &source_path);

// Hands out file names in one staging folder. Names compare without regard
// to case: packages are unpacked on file systems that ignore it.
class StagingFileNames {
public:
    void reserve(const QString &file_name);
    bool is_taken(const QString &file_name) const;
    // `base` when base + suffix + extension is free for every suffix, else
    // the first free of base_2, base_3 ...; the names are reserved.
    QString allocate(const QString &base, const QStringList &suffixes,
                     const QString &extension = STEM_EXTENSION);

private:
    QSet<QString> taken_;
};

// Whether a top-level file of a staging folder is of a kind renders write:
// an MP3 or one of the fixed MIDI and lighting files.
bool is_render_output_name(const QString &file_name);

// Removes the render outputs directly in `staging_dir` that are not in
// `produced`, leaving any file listed in `keep_paths` (a stem's own source)
// alone. Returns the names removed; fails when one cannot be removed.
Result<QStringList> remove_stale_render_files(const QString &staging_dir,
                                              const QSet<QString> &produced,
                                              const QStringList &keep_paths);

} // namespace qv
