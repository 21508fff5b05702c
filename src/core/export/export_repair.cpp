/*
 * Repairs a song's staging folder from what is still on disk: it re-renders the export, realigns
 * an extra-bar click, and rebuilds lost stems and guide markers in the project state. Each repair
 * starts by loading the stored state into a SongModel. The re-export and the click fix share one
 * path, which resolves guide clips and stems, renders, and then patches the state with what it
 * resolved. The three recovery functions do not render; they fill the loaded song and save it
 * whole, so a re-export has to follow before the audio reflects them. Expected obstacles come back
 * as a result with a message, while failures to load, decode or render come back as errors.
 */
#include "core/export/export_repair.h"

#include "core/audio/audio_codec.h"
#include "core/dsp/click_tools.h"
#include "core/export/cue_correlation.h"
#include "core/export/export_audit.h"
#include "core/export/staging_files.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "core/util/audio_math.h"
#include "core/util/json.h"
#include "core/util/rounding.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

Q_LOGGING_CATEGORY(lcExportRepair, "export_repair")

namespace qv {

namespace {

// Matches the marker anywhere in the name, and in this exact case. Such files are edited sources
// kept in the staging folder, so they are looked up there and are no guide to the download folder.
bool is_working_name(const QString &name) {
    return name.contains(QLatin1String("_modified")) || name.contains(QLatin1String("_extended"));
}

// A single path component taken from a stored path: never "..", ".", empty
// or anything with a separator, so a state file cannot steer a lookup or a
// write outside the folder it names.
bool is_plain_name(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains('/') && !name.contains('\\');
}

// Last component of the folder part: "D:/kv/Song1/drums.mp3" gives "Song1". A bare file name gives
// "." and a file at the root gives an empty string; is_plain_name rejects both, so callers must
// test the result before joining it to a folder.
QString parent_name(const QString &path) { return QFileInfo(path).path().section('/', -1); }

// Works on the text of the path alone: relative paths and ".." are resolved, symbolic links are
// not, so two routes to one folder through a link compare as different.
QString clean_absolute(const QString &path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString unset_or(const QString &folder) {
    return folder.isEmpty() ? QStringLiteral("unset") : folder;
}

Result<LoadedProject> load_state(const QString &staging_dir) {
    QString error;
    auto loaded = StateManager::load_project_state(staging_dir, false, &error);
    if (!loaded) return fail(error);
    return std::move(*loaded);
}

// Hands over the whole in-memory song with the padding values it was loaded with. The recovery
// functions use this because they replace whole lists; the re-export patches single values through
// write_back instead.
Status save_state(const LoadedProject &project, const QString &staging_dir) {
    const auto saved = StateManager::save_project_state(project.song, staging_dir, project.padding_ms,
                                                        std::nullopt, project.extra_bar_padding_ms);
    if (!saved) return saved.failure();
    return {};
}

QString save_failed(const Status &status) {
    return QStringLiteral("could not save the project state: %1").arg(status.error());
}

// Detection samples: mono at DET_SR over their largest magnitude.
Result<std::vector<float>> detection_samples(const QString &path) {
    auto samples = mono_samples(path, DET_SR);
    if (!samples) return samples;
    float peak = 0.0f;
    for (float v : *samples) peak = std::max(peak, std::abs(v));
    // The small term keeps a silent file from dividing by zero; for ordinary audio it is far too
    // small to matter.
    const float scale = peak + 1e-9f;
    for (float &v : *samples) v /= scale;
    return samples;
}

// A click moved by the click fix, applied to the re-export's song.
struct ClickMove {
    QString track_id;
    qint64 offset = 0;
    qint64 padding = 0;
};

// One stem before and after a re-export. The old values are what the state held at load time and
// serve as the condition for replacing them.
struct TrackWriteBack {
    QString id;
    QString old_path, new_path;
    qint64 old_duration = 0, new_duration = 0;
    qint64 old_offset = 0, new_offset = 0;
};

// One record per stored clip path, which several markers may share. The peak is absent when no
// marker using the path is peak-aligned or when it could not be measured.
struct GuideWriteBack {
    QString old_file, new_file;
    std::optional<double> peak;
};

// Puts what the re-export resolved into the stored state as it is now: a
// value is replaced only where it still holds what the re-export loaded.
StateChange write_back(std::vector<TrackWriteBack> tracks, std::vector<GuideWriteBack> guides,
                       std::optional<std::pair<qint64, qint64>> padding) {
    // The lists are moved into the closure, so it owns them and does not depend on the caller's
    // variables when the state update runs it.
    return [tracks = std::move(tracks), guides = std::move(guides), padding](ojson &state) {
        if (padding && json_int(state, "padding_setting_ms", 0) == padding->first)
            state["padding_setting_ms"] = padding->second;
        if (auto it = state.find("source_tracks"); it != state.end() && it->is_array()) {
            for (ojson &t : *it) {
                if (!t.is_object()) continue;
                const QString id = json_str(t, "id");
                // There is no break here, so each record with this id gets its turn. Path,
                // duration and offset are tested separately: if the state's offset was 0 at load
                // but is 120 by now, the 120 stays while a changed path can still be written.
                for (const TrackWriteBack &w : tracks) {
                    if (w.id != id) continue;
                    if (w.new_path != w.old_path && json_str(t, "filepath") == w.old_path)
                        t["filepath"] = to_json(w.new_path);
                    if (w.new_duration != w.old_duration && json_int(t, "duration_ms", 0) == w.old_duration)
                        t["duration_ms"] = w.new_duration;
                    if (w.new_offset != w.old_offset &&
                        json_int(t, "initial_offset_ms", 0) == w.old_offset)
                        t["initial_offset_ms"] = w.new_offset;
                }
            }
        }
        if (auto it = state.find("guide_markers"); it != state.end() && it->is_array()) {
            for (ojson &m : *it) {
                if (!m.is_object()) continue;
                const GuideMarker marker = GuideMarker::from_dict(m);
                if (marker.type != QLatin1String("guide")) continue;
                // Matches on the path the marker had at load time, so a marker pointed at another
                // clip in the meantime is left alone. Paths are unique among the records, so the
                // first match is the right one.
                for (const GuideWriteBack &w : guides) {
                    if (marker.file != w.old_file) continue;
                    m["file"] = to_json(w.new_file);
                    // The record belongs to the file, not to the marker: a start- or end-aligned
                    // marker may share a clip whose peak was measured for another one, and must
                    // not receive that peak.
                    if (w.peak && marker.alignment == QLatin1String("peak")) m["peak_offset_ms"] = *w.peak;
                    break;
                }
            }
        }
    };
}

// Common path of the plain re-export and the click fix. A missing guide clip is noted and the
// render goes on, but a missing stem stops it, as does a song name that leads to another folder.
// The state is patched after a successful render, so a refused or failed run leaves the stored
// values as they were.
Result<ReexportResult> reexport(const QString &staging_dir, const QString &project_root,
                                const QString &download_dir, const RenderProgress &progress,
                                const std::optional<ClickMove> &move) {
    auto loaded = load_state(staging_dir);
    if (!loaded) return loaded.failure();
    SongModel &song = loaded->song;
    // Taken before the click move and before paths are resolved, so that the comparison after the
    // render sees those changes too. Copying later would hide the moved offset from write_back.
    const SongModel as_loaded = song;
    qint64 pre_roll = loaded->padding_ms;
    // The move is applied to the loaded copy alone; it reaches the stored state through the
    // write-back at the end, together with the raised padding.
    if (move) {
        for (TrackModel &t : song.tracks)
            if (t.id == move->track_id) t.initial_offset_ms = move->offset;
        pre_roll = move->padding;
    }

    const ProjectManager pm(project_root);
    const QString raw_guides = QDir(staging_dir).filePath(ProjectManager::RAW_GUIDES_DIRNAME);
    QStringList missing_guides;
    std::vector<GuideWriteBack> guide_fixes;
    // Keyed by the resolved path, so a clip used by many markers is decoded once. A failed
    // measurement is stored as an empty value and is not tried again.
    QHash<QString, std::optional<double>> peaks;
    for (GuideMarker &m : song.guide_markers) {
        if (m.type != QLatin1String("guide")) continue;
        // A marker whose clip cannot be found keeps its stored path and gets no record, so the
        // write-back does not touch it.
        const auto found = resolve_guide_path(m.file, raw_guides, pm.global_cache_path);
        if (!found) {
            missing_guides << m.text;
            continue;
        }
        std::optional<double> peak;
        if (m.alignment == QLatin1String("peak")) {
            auto known = peaks.constFind(*found);
            if (known == peaks.constEnd()) {
                const auto measured = _peak_ms(*found);
                known = peaks.insert(*found, measured ? std::optional(*measured) : std::nullopt);
            }
            peak = *known;
            // The stored peak may be stale if the clip changed, so the fresh one replaces it
            // before the render. When measuring fails, the stored value stays in use.
            if (peak) m.peak_offset_ms = *peak;
        }
        // Looks for an earlier marker with the same stored path. If the first user of a clip is
        // end-aligned, its record has no peak; a later peak-aligned user then fills it in.
        const auto fix = std::find_if(guide_fixes.begin(), guide_fixes.end(),
                                      [&](const GuideWriteBack &w) { return w.old_file == m.file; });
        if (fix == guide_fixes.end())
            guide_fixes.push_back({m.file, *found, peak});
        else if (!fix->peak)
            fix->peak = peak;
        // Has to come last in the loop body, since the record above needs the stored path as its
        // key.
        m.file = *found;
    }

    QStringList missing;
    bool working_missing = false;
    QStringList rebuilt_notes;
    for (TrackModel &t : song.tracks) {
        if (const auto found = _resolve_source_path(t.filepath, t.filename, staging_dir, download_dir)) {
            t.filepath = *found;
            continue;
        }
        if (is_working_name(t.filename)) {
            // On success this also sets the track's duration and offset to fit the rebuilt audio,
            // and the write-back later stores them along with the path. It writes the rebuilt file
            // into the staging folder at this point, ahead of the checks below.
            const auto rebuilt = _reconstruct_working_source(t, song, staging_dir, download_dir);
            if (rebuilt) {
                t.filepath = rebuilt->path;
                rebuilt_notes << QStringLiteral("%1 (%2)").arg(t.filename, rebuilt->note);
                qCInfo(lcExportRepair, "Reconstructed lost source %s - %s", qUtf8Printable(t.filename),
                       qUtf8Printable(rebuilt->note));
                continue;
            }
            qCWarning(lcExportRepair, "Could not reconstruct %s: %s", qUtf8Printable(t.filename),
                      qUtf8Printable(rebuilt.error()));
            // Chooses the message further down: an edited source that could not be rebuilt needs
            // the workbench, whereas a plain missing stem points to the download path.
            working_missing = true;
        }
        missing << t.filename;
    }

    const QString folder_name = song.folder_name();
    // The target is derived from the song's folder name under the project's staging root, not from
    // the folder passed in. If the song was renamed or the folder moved, the two differ and
    // rendering would fill some other folder, so the run ends here.
    if (clean_absolute(QDir(pm.staging_db_path).filePath(folder_name)) != clean_absolute(staging_dir))
        return ReexportResult{false, QStringLiteral("Re-export would target a different folder (%1). "
                                                    "Use the workbench Finish instead.")
                                         .arg(folder_name)};
    if (!missing.isEmpty()) {
        // Names at most six files: with seven missing, the first six are listed and an ellipsis
        // stands for the rest.
        QString names = missing.mid(0, 6).join(QStringLiteral(", "));
        if (missing.size() > 6) names += QStringLiteral(" \u2026");
        if (working_missing)
            return ReexportResult{
                false, QStringLiteral("Cannot re-export - edited source(s) missing from the staging folder: "
                                      "%1. These were created by the extra-bar tool and aren't in your KV "
                                      "downloads, so they can't be re-rendered automatically. Re-open the "
                                      "song in the workbench to recreate them (or restore the staging "
                                      "folder from a backup).")
                           .arg(names)};
        return ReexportResult{false, QStringLiteral("Cannot re-export - source audio not found for: %1. "
                                                    "Check the KV download path (%2).")
                                         .arg(names, unset_or(download_dir))};
    }

    AudioProcessor processor(pm);
    song.staging_dir = staging_dir;
    // Uses the possibly raised pre-roll rather than the loaded one. A failure returns at once,
    // before the state update.
    if (Status rendered = processor.process_song(song, pre_roll, progress); !rendered)
        return rendered.failure();

    std::vector<TrackWriteBack> track_fixes;
    // Pairs tracks by position, which holds because the copy was made from this same list. Both
    // sizes bound the loop so that a differing count cannot run past either list.
    for (size_t i = 0; i < song.tracks.size() && i < as_loaded.tracks.size(); ++i) {
        const TrackModel &now = song.tracks[i];
        const TrackModel &was = as_loaded.tracks[i];
        track_fixes.push_back({now.id, was.filepath, now.filepath, was.duration_ms, now.duration_ms,
                               was.initial_offset_ms, now.initial_offset_ms});
    }
    std::optional<std::pair<qint64, qint64>> padding;
    // Left empty unless the click move changed the padding; write_back then does not look at the
    // padding at all.
    if (pre_roll != loaded->padding_ms) padding = std::pair{loaded->padding_ms, pre_roll};
    // The audio is already rendered by now, so a failed state update is logged and the re-export
    // still reports success.
    if (Status saved = StateManager::update_project_state(
            staging_dir, write_back(std::move(track_fixes), std::move(guide_fixes), padding));
        !saved)
        qCWarning(lcExportRepair, "Re-export rendered OK but failed to re-save state: %s",
                  qUtf8Printable(saved.error()));

    QString message = QStringLiteral("Re-export complete.");
    if (!rebuilt_notes.isEmpty())
        message += QStringLiteral(" Rebuilt lost source(s): %1.").arg(rebuilt_notes.join(QStringLiteral("; ")));
    // Counts markers, not files: one lost clip used by three markers is reported as three.
    if (!missing_guides.isEmpty())
        message += QStringLiteral(" (Note: %1 guide clip(s) missing, exported silent.)")
                       .arg(missing_guides.size());
    return ReexportResult{true, message};
}

} // namespace

// Empty when the setting has no value, which the functions here take as "no download folder".
QString kv_download_path_setting() {
    return QSettings().value(QLatin1String(KV_DOWNLOAD_PATH_KEY)).toString();
}

// Tries places in a fixed order: the stored path itself, then the staging folder for edited
// sources, then the download folder. For the last step only the stored path's parent folder name
// is kept: "D:/old/Song1/drums.mp3" with the download folder "E:/kv" becomes
// "E:/kv/Song1/drums.mp3". Without a stored path there is no parent name, so that step is skipped.
std::optional<QString> _resolve_source_path(const QString &stored, const QString &file_name,
                                            const QString &staging_dir, const QString &download_dir) {
    if (!stored.isEmpty() && QFileInfo::exists(stored)) return stored;
    const QString base = stored.isEmpty() ? file_name : QFileInfo(stored).fileName();
    // The name is about to be joined to a folder, so anything that could lead out of that folder
    // ends the search.
    if (!is_plain_name(base)) return std::nullopt;
    if (is_working_name(base)) {
        const QString staged = QDir(staging_dir).filePath(base);
        if (QFileInfo::exists(staged)) return staged;
    }
    if (!download_dir.isEmpty() && !stored.isEmpty()) {
        const QString parent = parent_name(stored);
        if (is_plain_name(parent)) {
            const QDir folder(QDir(download_dir).filePath(parent));
            // The stored path's own name goes first and the track's file name second, because the
            // two can differ.
            for (const QString &name : {base, file_name}) {
                if (!is_plain_name(name)) continue;
                const QString candidate = folder.filePath(name);
                if (QFileInfo::exists(candidate)) return candidate;
            }
        }
    }
    return std::nullopt;
}

// Recreates an edited click from its untouched original: finds the song's download folder through
// the other stems, decodes the original, extends it to the track's stored duration and writes it
// under the track's old name. The track's duration and offset change only once the file is
// written, so a failure leaves the track as it was.
Result<RebuiltSource> _reconstruct_working_source(TrackModel &track, const SongModel &song,
                                                  const QString &staging_dir,
                                                  const QString &download_dir) {
    if (download_dir.isEmpty()) return fail(QStringLiteral("no KV download path configured"));
    QString song_download;
    for (const TrackModel &t : song.tracks) {
        // An edited file's stored path leads to the staging folder, so its parent name would not
        // identify the download folder. The first other stem whose parent exists under the
        // download folder decides.
        if (t.filepath.isEmpty() || is_working_name(QFileInfo(t.filepath).fileName())) continue;
        const QString parent = parent_name(t.filepath);
        if (!is_plain_name(parent)) continue;
        const QString candidate = QDir(download_dir).filePath(parent);
        if (QFileInfo(candidate).isDir()) {
            song_download = candidate;
            break;
        }
    }
    if (song_download.isEmpty())
        return fail(QStringLiteral("could not locate the original KV download folder"));

    const QString base = stem_output_base_name(track.filename);
    QString original;
    // The order sets the preference: if both an .mp3 and a .wav of the original exist, the .mp3 is
    // used.
    for (const char *ext : {".mp3", ".wav", ".m4a"}) {
        const QString candidate = QDir(song_download).filePath(base + QLatin1String(ext));
        if (QFileInfo::exists(candidate)) {
            original = candidate;
            break;
        }
    }
    if (original.isEmpty())
        return fail(QStringLiteral("original '%1' not found in %2").arg(base, song_download));

    // Any folder part of the name is dropped and the rest checked, so the file written below lands
    // directly in the staging folder.
    const QString target_name = QFileInfo(track.filename).fileName();
    if (!is_plain_name(target_name))
        return fail(QStringLiteral("reconstruction error: unusable file name '%1'").arg(track.filename));
    RebuiltClick rebuilt;
    // Turns exceptions from decoding or rebuilding into an ordinary failure, so one bad file does
    // not end the re-export; the caller lists the track as missing.
    try {
        const auto decoded = decode_audio_file(original);
        if (!decoded) return fail(QStringLiteral("reconstruction error: %1").arg(decoded.error()));
        rebuilt = reconstruct_extended_click(*decoded, track.duration_ms);
    } catch (const std::exception &e) {
        return fail(QStringLiteral("reconstruction error: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!rebuilt.audio)
        return fail(json_str(rebuilt.info, "error", QStringLiteral("reconstruction failed")));
    const QString target = QDir(staging_dir).filePath(target_name);
    if (Status written = write_wav_file(*rebuilt.audio, target); !written)
        return fail(QStringLiteral("reconstruction error: %1").arg(written.error()));

    const qint64 length = rebuilt.audio->length_ms();
    // Latest end among the other stems, taken from their stored durations and offsets. It starts
    // at the lowest possible value so that an end at or below zero still counts.
    std::optional<qint64> latest_end;
    for (const TrackModel &t : song.tracks)
        if (t.id != track.id)
            latest_end = std::max(latest_end.value_or(std::numeric_limits<qint64>::min()),
                                  t.duration_ms + t.initial_offset_ms);
    track.duration_ms = length;
    // Extra bars sit at the front, so the click is lined up by its end. With the other stems
    // ending at 200000 ms and a rebuilt length of 204000 ms, the offset is -4000. With no other
    // stem to measure against it is 0.
    track.initial_offset_ms = latest_end ? *latest_end - length : 0;
    return RebuiltSource{target, QStringLiteral("rebuilt from %1: +%2 bar(s) x %3ms = %4ms")
                                     .arg(QFileInfo(original).fileName(),
                                          QString::number(json_int(rebuilt.info, "bars_added", 0)),
                                          QString::number(json_int(rebuilt.info, "bar_duration_ms", 0)),
                                          QString::number(json_int(rebuilt.info, "length_ms", length)))};
}

// The saved setting applies only when no folder is given. An empty string counts as given and
// turns the download lookup off.
Result<ReexportResult> reexport_song(const QString &staging_dir, const QString &project_root,
                                     const std::optional<QString> &download_dir,
                                     const RenderProgress &progress) {
    return reexport(staging_dir, project_root, download_dir.value_or(kv_download_path_setting()),
                    progress, std::nullopt);
}

// Moves the extra-bar click so that it ends together with the longest-running stem, then
// re-exports with that offset. It writes nothing itself: the new offset and padding travel as a
// ClickMove and are stored by the re-export after a successful render.
Result<ClickFixResult> fix_click_alignment(const QString &staging_dir,
                                           const std::optional<QString> &download_arg,
                                           qint64 tolerance_ms) {
    const QString download_dir = download_arg.value_or(kv_download_path_setting());
    auto loaded = load_state(staging_dir);
    if (!loaded) return loaded.failure();
    const SongModel &song = loaded->song;

    // Takes the first edited track with "click" or "intro" in its name. Those two words match in
    // either case, while the edit marker must match exactly.
    const auto click = std::find_if(song.tracks.begin(), song.tracks.end(), [](const TrackModel &t) {
        const QString lower = t.filename.toLower();
        return is_working_name(t.filename) &&
               (lower.contains(QLatin1String("click")) || lower.contains(QLatin1String("intro")));
    });
    if (click == song.tracks.end())
        return ClickFixResult{false, false, QStringLiteral("no extra-bar click track"), {}, {}};

    // The saved durations may be stale: measure what is on disk.
    std::optional<qint64> click_length;
    // A stem that cannot be measured is left out of this maximum; the fix goes on as long as the
    // click and at least one other stem have a length.
    std::optional<qint64> stems_end;
    for (const TrackModel &t : song.tracks) {
        const QString path = _resolve_source_path(t.filepath, t.filename, staging_dir, download_dir)
                                 .value_or(t.filepath);
        const auto length = _exact_len_ms(path);
        // Compares addresses, not ids, so exactly the track found above is treated as the click
        // even if another one carries the same id.
        if (&t == &*click) {
            click_length = length;
        } else if (length) {
            stems_end = std::max(stems_end.value_or(std::numeric_limits<qint64>::min()),
                                 t.initial_offset_ms + *length);
        }
    }
    if (!stems_end || !click_length)
        return ClickFixResult{false, false, QStringLiteral("source audio missing; cannot measure"), {}, {}};

    const qint64 old_off = click->initial_offset_ms;
    // With the stems ending at 180000 ms and a click of 184000 ms the offset becomes -4000: the
    // click starts four seconds before the song's zero and both end together.
    const qint64 new_off = *stems_end - *click_length;
    // A difference below the tolerance counts as aligned and spares a render; a difference equal
    // to it is fixed.
    if (std::abs(new_off - old_off) < tolerance_ms)
        return ClickFixResult{true, false,
                              QStringLiteral("click already aligned (offset %1)").arg(old_off), old_off,
                              old_off};

    // Starts from the click's new offset and skips its old one, which no longer applies after the
    // move.
    qint64 smallest = new_off;
    for (const TrackModel &t : song.tracks)
        if (&t != &*click) smallest = std::min(smallest, t.initial_offset_ms);
    // The pre-roll has to cover the earliest start, or that track would begin before the output
    // does. With an earliest offset of -4000, a padding of 2000 is raised to 4000 and one of 6000
    // stays.
    const qint64 padding = std::max(loaded->padding_ms, -smallest);

    // Goes two levels up: "/proj/staging/Song1" gives "/proj". If the project derived from this
    // root would place the song elsewhere, the re-export refuses to run.
    const QString project_root = QDir::cleanPath(QDir(staging_dir).filePath(QStringLiteral("../..")));
    const auto re = reexport(staging_dir, project_root, download_dir, {},
                             ClickMove{click->id, new_off, padding});
    if (!re) return re.failure();
    // Both flags follow the re-export's outcome. A refused run therefore still reports the offsets
    // that were worked out, with both flags false and the reason in the message.
    return ClickFixResult{re->ok, re->ok,
                          QStringLiteral("click offset %1 -> %2 (end-aligned); %3")
                              .arg(QString::number(old_off), QString::number(new_off), re->message),
                          old_off, new_off};
}

// Refills an empty track list from the song manifest. Source files that cannot be found are left
// out, but one that exists and cannot be decoded fails the whole call before the state is saved.
// Guide markers are not restored here.
Result<SourceRebuildResult> reconstruct_source_tracks(const QString &staging_dir,
                                                      const std::optional<QString> &download_arg) {
    const QString download_dir = download_arg.value_or(kv_download_path_setting());
    const QString manifest_path = QDir(staging_dir).filePath(SONG_MANIFEST_FILENAME);
    if (!QFileInfo::exists(manifest_path))
        return SourceRebuildResult{false, QStringLiteral("no song_manifest.json to recover from"), 0};
    QString error;
    const auto manifest = read_json_file(manifest_path, &error);
    if (!manifest) return fail(error);
    auto loaded = load_state(staging_dir);
    if (!loaded) return loaded.failure();
    SongModel &song = loaded->song;
    // Existing tracks are kept and nothing is saved, so calling this again does no harm to a song
    // that was already rebuilt.
    if (!song.tracks.empty())
        return SourceRebuildResult{true, QStringLiteral("already has source tracks"),
                                   static_cast<int>(song.tracks.size())};

    struct Entry {
        QString path;
        QString role;
        int bus = 5;
        bool keep = false;
    };
    std::vector<Entry> entries;
    // Accepts the path as written, or else the same parent folder and file name under the download
    // folder. Paths found nowhere are dropped without a message. Duplicates are judged by the
    // resolved path, so the first mention decides the role, bus and keep flag.
    const auto take = [&](const QString &path, const QString &role, int bus, bool keep) {
        QString found;
        if (QFileInfo::exists(path)) {
            found = path;
        } else if (!download_dir.isEmpty()) {
            const QString parent = parent_name(path);
            const QString name = QFileInfo(path).fileName();
            if (is_plain_name(parent) && is_plain_name(name)) {
                const QString candidate = QDir(QDir(download_dir).filePath(parent)).filePath(name);
                if (QFileInfo::exists(candidate)) found = candidate;
            }
        }
        if (found.isEmpty()) return;
        if (std::any_of(entries.begin(), entries.end(), [&](const Entry &e) { return e.path == found; }))
            return;
        entries.push_back({found, role, bus, keep});
    };
    ojson tracks = manifest->is_object() ? manifest->value("tracks", ojson::array()) : ojson::array();
    // A manifest without a usable track list is treated as an empty one and ends in the "no
    // recoverable source files" result below.
    if (!tracks.is_array()) tracks = ojson::array();
    for (const ojson &entry : tracks) {
        if (!entry.is_object()) continue;
        const QString original = json_str(entry, "original_file");
        // These entries name no source file that could be loaded again.
        if (original.isEmpty() || original == QLatin1String("Generated")) continue;
        const bool keep = json_bool(entry, "keep", false);
        static const QString combined = QStringLiteral("Combined:");
        if (original.startsWith(combined)) {
            // One mixed output lists several sources: "Combined:a/click.mp3 + a/shaker.mp3" yields
            // two tracks, both with the Click role on bus 0 and with the entry's keep flag.
            for (const QString &part : original.mid(combined.size()).split(QStringLiteral(" + ")))
                take(part.trimmed(), QStringLiteral("Click"), 0, keep);
        } else {
            take(original, json_str(entry, "role", QStringLiteral("Other")),
                 saturate_cast<int>(json_int(entry, "bus", 5)), keep);
        }
    }
    if (entries.empty())
        return SourceRebuildResult{
            false,
            QStringLiteral("no recoverable source files found (check KV path %1)").arg(unset_or(download_dir)),
            0};

    // Lengths are measured for all entries first, because each offset depends on the longest one.
    // The list runs parallel to the entries.
    std::vector<qint64> lengths;
    for (const Entry &e : entries) {
        const auto decoded = decode_audio_file(e.path);
        if (!decoded) return decoded.failure();
        lengths.push_back(decoded->length_ms());
    }
    // Dereferencing is valid because an empty entry list has already returned.
    const qint64 longest = *std::max_element(lengths.begin(), lengths.end());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        // A role text that is not recognised becomes OTHER rather than an error.
        TrackModel t(e.path, QFileInfo(e.path).fileName(), role_from_value(e.role).value_or(TrackRole::OTHER),
                     e.bus);
        t.duration_ms = lengths[i];
        t.keep = e.keep;
        // Lines the stems up by their ends. Lengths of 180000 and 184000 ms give offsets of 4000
        // and 0, so no offset is negative and no pre-roll is needed for them.
        t.initial_offset_ms = longest - lengths[i];
        song.tracks.push_back(std::move(t));
    }
    if (Status saved = save_state(*loaded, staging_dir); !saved)
        return SourceRebuildResult{false, save_failed(saved), 0};
    const int n = static_cast<int>(song.tracks.size());
    return SourceRebuildResult{
        true, QStringLiteral("rebuilt %1 source tracks (guides were lost and must be re-added)").arg(n), n};
}

// Finds cached cue clips by ear, so to speak: each clip is correlated with the rendered guide
// track, scores above the threshold become candidates, and two thinning passes keep the strongest
// per cue and then per place. Survivors are turned back into marker times and added unless a
// marker is already nearby. Existing markers stay, so the function can run on a song that has
// some.
Result<GuideRecoveryResult> recover_global_guides(const QString &staging_dir,
                                                  const std::optional<QString> &cache_arg,
                                                  double threshold) {
    const std::optional<ProjectManager> projects = ProjectManager::from_settings();
    // With neither an argument nor a configured project this is empty, and the folder test below
    // ends the call.
    const QString cache_dir = cache_arg.value_or(projects ? projects->global_cache_path : QString());
    const QString guide_path = QDir(staging_dir).filePath(GUIDE_TRACK_FILENAME);
    if (!QFileInfo::exists(guide_path) || !QFileInfo(cache_dir).isDir())
        return GuideRecoveryResult{false, QStringLiteral("missing guide_track.mp3 or global cache"), 0};
    auto loaded = load_state(staging_dir);
    if (!loaded) return loaded.failure();
    SongModel &song = loaded->song;
    // Holds the times of existing markers and, further down, of those just added, so two new cues
    // cannot land next to each other either.
    std::vector<qint64> taken_times;
    for (const GuideMarker &m : song.guide_markers) taken_times.push_back(m.time_ms);

    auto guide = detection_samples(guide_path);
    if (!guide) return guide.failure();
    // Read now because the guide's samples are moved into the search object later.
    const size_t n = guide->size();

    struct Cue {
        QString name;
        QString path;
        std::vector<float> samples;
    };
    std::vector<Cue> cues;
    size_t longest = 0;
    const QDir cache(cache_dir);
    // Sorting by name makes the outcome repeatable: the later sorts are stable, so equal scores
    // are settled by file name order.
    for (const QString &file : cache.entryList(QDir::Files, QDir::Name)) {
        if (!file.toLower().endsWith(QLatin1String(".mp3"))) continue;
        auto samples = detection_samples(cache.filePath(file));
        // Skips clips that cannot be read and those not shorter than the guide, which have no room
        // to slide.
        if (!samples || samples->size() >= n) continue;
        // Drops the four characters of ".mp3" and then a leading "guide_" in either case, so
        // "guide_Chorus.mp3" becomes the marker text "Chorus".
        QString name = file.left(file.size() - 4);
        if (name.startsWith(QLatin1String("guide_"), Qt::CaseInsensitive)) name = name.mid(6);
        longest = std::max(longest, samples->size());
        cues.push_back({name, cache.filePath(file), std::move(samples.value())});
    }

    struct Detection {
        double value;
        double start_ms;
        const Cue *cue;
        double length_ms;
        double peak_ms;
    };
    std::vector<Detection> detections;
    const NccSearch search(std::move(guide.value()), longest);
    // The detections below keep pointers to these cues, so the list must not grow or be reordered
    // from here on.
    for (const Cue &cue : cues) {
        const std::vector<double> values = search.valid(cue.samples);
        std::vector<size_t> kept;
        for (size_t s = 0; s < values.size(); ++s)
            if (values[s] > threshold) kept.push_back(s);
        std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return values[a] > values[b]; });
        std::vector<size_t> taken;
        const double length_ms = static_cast<double>(cue.samples.size()) * 1000.0 / DET_SR;
        const double peak_ms = static_cast<double>(loudest_index(cue.samples)) * 1000.0 / DET_SR;
        // Walks from the strongest match down and keeps one only if it is far enough from those
        // already kept for this cue. A true hit scores high on neighbouring samples too, and
        // without this step each would become a marker.
        for (size_t s : kept) {
            const bool apart = std::all_of(taken.begin(), taken.end(), [&](size_t t) {
                // Subtracts the smaller from the larger, since the indices are unsigned and a
                // negative difference would wrap around.
                return static_cast<qint64>(s > t ? s - t : t - s) > SAME_CUE_SAMPLES;
            });
            if (!apart) continue;
            taken.push_back(s);
            detections.push_back({values[s], static_cast<double>(s) * 1000.0 / DET_SR, &cue, length_ms, peak_ms});
        }
    }
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection &a, const Detection &b) { return a.value > b.value; });
    // Second pass, now across cues: where several cues match about the same start, the one with
    // the highest score is kept. The pointers refer to the detections list, which is complete by
    // now.
    std::vector<const Detection *> accepted;
    for (const Detection &d : detections)
        if (std::none_of(accepted.begin(), accepted.end(), [&](const Detection *a) {
                return std::abs(a->start_ms - d.start_ms) < SAME_PLACE_MS;
            }))
            accepted.push_back(&d);

    // A name that is a single digit from 1 to 8 is treated as a count-in and placed by its loudest
    // sample; other cues are placed by their end.
    static const QRegularExpression count_in(QStringLiteral("^[1-8]$"));
    const double pre_roll = static_cast<double>(loaded->padding_ms);
    int added = 0;
    for (const Detection *d : accepted) {
        GuideMarker marker;
        const bool peak = count_in.match(d->cue->name).hasMatch();
        // Undoes the placement: the start in the guide track less the pre-roll gives song time,
        // and the clip's lead gives the marker. With a start of 12000 and a pre-roll of 2000, a
        // count-in peaking at 150 ms lands at 10150, and a word lasting 800 ms at 10800.
        const double at = d->start_ms - pre_roll + (peak ? d->peak_ms : d->length_ms);
        marker.time_ms = round_half_even_i64(at);
        if (std::any_of(taken_times.begin(), taken_times.end(), [&](qint64 t) {
                return std::abs(static_cast<double>(t - marker.time_ms)) < NEAR_MARKER_MS;
            }))
            continue;
        marker.text = d->cue->name;
        marker.duration = round_half_even_i64(d->length_ms);
        marker.alignment = peak ? QStringLiteral("peak") : QStringLiteral("end");
        marker.normalize_alignment();
        marker.peak_offset_ms = peak ? d->peak_ms : 0.0;
        marker.type = QStringLiteral("guide");
        marker.file = d->cue->path;
        taken_times.push_back(marker.time_ms);
        song.guide_markers.push_back(std::move(marker));
        ++added;
    }
    // Keeps the list in time order; at equal times the existing markers stay ahead of the new
    // ones.
    std::stable_sort(song.guide_markers.begin(), song.guide_markers.end(),
                     [](const GuideMarker &a, const GuideMarker &b) { return a.time_ms < b.time_ms; });
    if (Status saved = save_state(*loaded, staging_dir); !saved)
        return GuideRecoveryResult{false, save_failed(saved), 0};
    return GuideRecoveryResult{
        true, QStringLiteral("detected and placed %1 global cue(s) from the guide track").arg(added), added};
}

// Rebuilds markers for custom guide clips from their file names, which carry the text and time.
// The alignment is not in the name, so it is inferred by testing where the clip sits in the
// rendered guide track. Runs only for a song without markers; existing ones are left untouched.
Result<MarkerRebuildResult> reconstruct_guide_markers(const QString &staging_dir) {
    const QDir dir(staging_dir);
    const QString raw_guides = dir.filePath(ProjectManager::RAW_GUIDES_DIRNAME);
    if (!QFileInfo(raw_guides).isDir())
        return MarkerRebuildResult{false, QStringLiteral("no raw_guides folder"), 0, 0};
    auto loaded = load_state(staging_dir);
    if (!loaded) return loaded.failure();
    SongModel &song = loaded->song;
    if (!song.guide_markers.empty())
        return MarkerRebuildResult{true, QStringLiteral("already has guide markers"),
                                   static_cast<int>(song.guide_markers.size()), 0};

    // Stays empty when the guide track is missing or unreadable. Clips are then still recovered
    // with the default "end" alignment, and none is counted as uncertain because nothing was
    // compared.
    std::optional<std::vector<float>> bounce;
    const QString guide_path = dir.filePath(GUIDE_TRACK_FILENAME);
    if (QFileInfo::exists(guide_path))
        if (auto samples = _norm_samples(guide_path)) bounce = std::move(samples.value());
    const GuideTrackPlacement placement(song, loaded->padding_ms);

    // The text part is greedy, so the last underscore splits off the time:
    // "guide_Verse_2_15000.mp3" gives the text "Verse_2" and 15000 ms.
    static const QRegularExpression clip_name(QStringLiteral(R"(^guide_(.+)_(\d+(?:\.\d+)?)\.mp3$)"),
                                              QRegularExpression::CaseInsensitiveOption);
    std::vector<GuideMarker> markers;
    int unsure = 0;
    const QDir raw(raw_guides);
    for (const QString &file : raw.entryList(QDir::Files, QDir::Name)) {
        const auto match = clip_name.match(file);
        if (!match.hasMatch()) continue;
        const QString path = raw.filePath(file);
        const auto length = _exact_len_ms(path);
        if (!length) continue;
        const auto peak = _peak_ms(path);
        if (!peak) continue;

        GuideMarker marker;
        marker.text = match.captured(1);
        marker.time_ms = round_half_even_i64(match.captured(2).toDouble());
        marker.duration = *length;
        marker.alignment = QStringLiteral("end");
        // Lower than any score, so the first location found is always taken; if none is found it
        // stays there and the clip counts as uncertain.
        double best = -std::numeric_limits<double>::infinity();
        if (bounce) {
            const auto clip = _norm_samples(path);
            // How far ahead of the marker the clip would start under each alignment. For a marker
            // at 15000 ms and a clip of 800 ms peaking at 150, the starts are 15000, 14200 and
            // 14850, before cuts, pre-roll and tempo are applied.
            const std::pair<const char *, double> candidates[] = {
                {"start", 0.0}, {"end", static_cast<double>(*length)}, {"peak", *peak}};
            for (const auto &[alignment, lead] : candidates) {
                if (!clip) break;
                // Absent when a cut removed the marker, in which case the clip keeps the default
                // alignment.
                const auto start = placement.clip_start(marker.text, marker.time_ms, lead);
                if (!start) continue;
                // Searches only around the start this alignment predicts. The radius matters: if
                // it spans the gap between two predictions, both can find the same spot and the
                // comparison no longer tells them apart.
                const ClipLocation found = _locate_clip(*bounce, LOCATE_SR, *clip,
                                                        static_cast<double>(*start), ALIGN_SEARCH_RADIUS_MS);
                // The strict comparison lets the earlier candidate win a tie, in the order start,
                // end, peak.
                if (found.start_ms && found.confidence > best) {
                    best = found.confidence;
                    marker.alignment = QString::fromLatin1(alignment);
                }
            }
        }
        if (bounce && best < ALIGN_CONFIDENT) ++unsure;
        // Comes before the next line, which reads the alignment to decide whether the peak is
        // stored.
        marker.normalize_alignment();
        marker.peak_offset_ms = marker.alignment == QLatin1String("peak") ? *peak : 0.0;
        marker.file = path;
        marker.type = QStringLiteral("guide");
        markers.push_back(std::move(marker));
    }
    if (markers.empty())
        return MarkerRebuildResult{false, QStringLiteral("no recoverable custom guides in raw_guides"), 0, 0};

    // The folder listing is sorted by file name, which is not time order: "guide_A_9000.mp3" comes
    // before "guide_B_1000.mp3".
    std::stable_sort(markers.begin(), markers.end(),
                     [](const GuideMarker &a, const GuideMarker &b) { return a.time_ms < b.time_ms; });
    song.guide_markers = std::move(markers);
    if (Status saved = save_state(*loaded, staging_dir); !saved)
        return MarkerRebuildResult{false, save_failed(saved), 0, 0};
    const int recovered = static_cast<int>(song.guide_markers.size());
    QString message = QStringLiteral("recovered %1 custom guide(s)").arg(recovered);
    if (unsure > 0) message += QStringLiteral(" (%1 alignment-uncertain)").arg(unsure);
    return MarkerRebuildResult{true, message, recovered, unsure};
}

} // namespace qv
