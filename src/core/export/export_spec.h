#pragma once
// Building export specs from rendered staging folders, and the host-side
// helpers every export target shares: lane layout of a combined project, bus
// names, safe file names and stem copies.
#include "core/export/staging_files.h"
#include "core/plugins/export_target.h"
#include "core/util/result.h"

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

// The export targets' log category ("export_targets").
Q_DECLARE_LOGGING_CATEGORY(lcExportTargets)

namespace qv {

inline QString from_utf8(const std::string &s) { return QString::fromStdString(s); }
inline std::string to_utf8(const QString &s) { return s.toStdString(); }

// Audio extensions a spec takes stems from (lower case, with the dot).
const QStringList &export_audio_extensions();

// The spec of a rendered staging folder, read from its manifest.
Result<ExportSpec> from_staging(const QString &staging_dir,
                                const QString &manifest_name = SONG_MANIFEST_FILENAME);

// Whether a lyric line, trimmed, is a MIDI tag line ("[midi ...").
bool is_midi_line(const QString &trimmed);

// Markers from the stamped lines of an LRC text; MIDI tag lines, lines
// without a stamp and stamped lines without text give none. By time.
std::vector<ExportMarker> markers_from_lyrics(const QString &lrc);

// The lanes of a combined project.
std::vector<SetColumn> column_layout(const ExportSetSpec &set_spec);

// A name for a bus's submix from the roles of its lanes.
QString bus_display_name(int bus, const QStringList &roles);

// Letters and digits of any script, spaces, hyphens and underscores,
// trimmed; `fallback` when nothing is left.
QString _safe_name(const QString &name, const QString &fallback);

// The title of a set's song `index`; "Song N" (N from 1) without one.
QString export_song_name(const ExportSpec &spec, size_t index);

// One name per song of a set for its subfolder and lyric files: the safe
// title ("Song N" without one), songs whose names would be equal (ignoring
// case, as some file systems do) told apart by " 2", " 3" ...
QStringList set_song_names(const ExportSetSpec &set_spec);

// Where a DAW project's stems are copied: "<project name> Stems" beside the
// project file.
QString stems_folder_beside(const QString &project_path);

// A copy of the spec whose stems point at copies of their files in
// `stems_dir`, file times kept; where a copy would write over a file of
// other content there (the song's own sources, say), in the first free
// "<stems_dir> (n)" instead. A stem whose file is missing keeps its path;
// any other failure to copy ends the export.
Result<ExportSpec> _copy_stems(const ExportSpec &spec, const QString &stems_dir);
// What the user must be told about the export running on this thread
// (a file of theirs kept, the export's own one put beside it): gathered
// into `into` while the scope lives, so a target's own writes report too.
class ExportNoticeScope {
public:
    explicit ExportNoticeScope(QStringList *into);
    ~ExportNoticeScope();
    ExportNoticeScope(const ExportNoticeScope &) = delete;
    ExportNoticeScope &operator=(const ExportNoticeScope &) = delete;
    static void add(const QString &notice);

private:
    QStringList *outer_;
};

// Writes an export's file at `path`, as the stems are copied: over a file
// only when it holds these very bytes; a file of other content (the user's)
// stays as it is and the bytes go to the first free "<name> (n).<ext>",
// with a notice. Returns the path that holds them.
Result<QString> write_export_file(const QString &path, const QByteArray &bytes);

// Per song into a subfolder of `stems_root` named by set_song_names.
Result<ExportSetSpec> _copy_set_stems(const ExportSetSpec &set_spec, const QString &stems_root);

} // namespace qv
