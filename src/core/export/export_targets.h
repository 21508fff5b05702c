#pragma once
// The export target registry and the render-to-target flow: force the
// target's bake onto a copy of the song, render it into its staging folder
// (or reuse the folder when its fingerprint says it already holds that
// render), read the folder into an ExportSpec, hand it to the target, and
// write the lyric side files beside the result.
//
// Both entry points run on a worker thread of their caller, and call their
// progress functions on that thread; the caller's song is never changed. Two exports of one song share its staging folder:
// each holds the folder's lock while it renders and reads it.
#include "core/export/audio_processor.h"
#include "core/export/export_settings.h"
#include "core/model/song_model.h"
#include "core/plugins/export_target.h"
#include "core/store/project_manager.h"
#include "core/util/result.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

// (stage, status): the rendered item (or "Rendering"), then the target's
// display name with "Writing …".
using TargetProgress = std::function<void(const QString &stage, const QString &status)>;
// (index from 0, count, text).
using SetProgress = std::function<void(int index, int total, const QString &text)>;
// The processor a render uses; by default one reading the export settings.
using ProcessorFactory = std::function<AudioProcessor(const ProjectManager &)>;

// "folder", "reaper" and "ableton", in that order.
std::vector<std::shared_ptr<ExportTarget>> builtin_targets();
// The built-ins, then the plugins' targets in registration order.
std::vector<std::shared_ptr<ExportTarget>> get_export_targets(bool include_unavailable = true);
// The first target with that id, or null.
std::shared_ptr<ExportTarget> get_target(const std::string &target_id);

// Returns what the target's export_ returned; `notices` gets what the user
// must be told beside it (a file of theirs kept, the export's copy put
// elsewhere).
Result<QString> render_to_target(const SongModel &song, qint64 negative_time_padding_ms,
                                 const ProjectManager &project_manager, const ExportTarget &target,
                                 const QString &out_path, const TargetProgress &progress_cb = {},
                                 const ProcessorFactory &make_processor = {}, QStringList *notices = nullptr);

// Renders each (song, pre-roll ms) in order and combines them with the
// target's export_set; returns what that returned.
Result<QString> render_set_to_target(const std::vector<std::pair<SongModel, qint64>> &songs_with_padding,
                                     const ProjectManager &project_manager, const ExportTarget &target,
                                     const QString &out_path,
                                     const QString &set_title = QStringLiteral("Quivolt Set"),
                                     const SetProgress &progress_cb = {},
                                     const ProcessorFactory &make_processor = {},
                                     QStringList *notices = nullptr);

// ---- parts of the flow ----------------------------------------------------------

// The text whose SHA-1 keys a render: the song (after the target's bake is
// forced onto it), the bake, the pre-roll, the export settings that change
// the files, and the size and time of every source file it reads.
QString render_fingerprint_text(const SongModel &song, const BakeFlags &flags, qint64 pre_roll_ms,
                                const ExportSettings &settings, bool combine_intro_click);

// The spec's LRC text for a DAW: the manifest's MIDI tag lines, then the
// song's lyric lines moved onto the rendered audio through the same song map
// and cut map as the stems (lines inside a cut are dropped).
QString export_lyrics_lrc(const SongModel &song, qint64 pre_roll_ms, const CutContext &cuts,
                          const QString &manifest_lyrics);

// "{name} - Lyrics.txt" and "{name} - Lyrics.lrc" in `dest_dir` when the
// spec has lyric text; failures are logged, never raised.
void _write_lyrics_sidecars(const ExportSpec &spec, const QString &dest_dir, const QString &name);

} // namespace qv
