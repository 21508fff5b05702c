/*
 * Carries an export from song to finished project: it renders the song into its staging folder or
 * reuses the render there, reads that folder back as an ExportSpec, hands the spec to the target
 * and writes lyric files beside the result. Reuse rests on a fingerprint of the song, bake flags,
 * pre-roll, settings and source file stamps, stored only after a render that skipped no stem.
 * Before the target sees the spec, its tempo, lyrics and markers are fitted to the rendered audio.
 * A failed render or target ends the export, while a failed lyric file is only logged.
 */
#include "core/export/export_targets.h"

#include "core/export/ableton_writer.h"
#include "core/export/export_spec.h"
#include "core/export/folder_target.h"
#include "core/export/reaper_writer.h"
#include "core/export/staging_files.h"
#include "core/export/staging_lock.h"
#include "core/lyrics/lyric_text.h"
#include "core/plugins/plugin_manager.h"
#include "core/util/atomic_file.h"
#include "core/util/json.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qv {

// ---- registry ---------------------------------------------------------------------

std::vector<std::shared_ptr<ExportTarget>> builtin_targets() {
    return {std::make_shared<FolderTarget>(), std::make_shared<ReaperTarget>(),
            std::make_shared<AbletonTarget>()};
}

// Built-in targets come first and plugin targets follow, an order get_target relies on when ids
// are equal.
std::vector<std::shared_ptr<ExportTarget>> get_export_targets(bool include_unavailable) {
    std::vector<std::shared_ptr<ExportTarget>> all = builtin_targets();
    try {
        // Null entries are dropped here because the filter below and get_target dereference each
        // pointer.
        for (auto &t : get_plugin_manager().get_export_targets())
            if (t) all.push_back(std::move(t));
    } catch (const std::exception &e) {
        // A plugin that throws costs only the targets not yet added; the built-in ones stay
        // listed.
        qCWarning(lcExportTargets, "Plugin export targets not listed: %s", e.what());
    }
    if (!include_unavailable)
        std::erase_if(all, [](const auto &t) { return !t->available(); });
    return all;
}

// The first match wins, so a listed built-in hides a plugin target with the same id. Callers must
// expect null for an unknown id.
std::shared_ptr<ExportTarget> get_target(const std::string &target_id) {
    for (auto &t : get_export_targets())
        if (t->id() == target_id) return t;
    return nullptr;
}

// ---- fingerprint --------------------------------------------------------------------

namespace {

// Sorts object keys at every depth, so equal content gives equal text however it was built:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Arrays keep their order, since a
// different order there is different content.
ojson sorted_json(const ojson &v) {
    if (v.is_array()) {
        ojson out = ojson::array();
        for (const auto &x : v) out.push_back(sorted_json(x));
        return out;
    }
    if (!v.is_object()) return v;
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    ojson out = ojson::object();
    for (const auto &k : keys) out[k] = sorted_json(v.at(k));
    return out;
}

// Part of the fingerprint text: another spelling would change the keys and make stored renders
// count as out of date.
QString py_bool(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

// Stamps a file by size and modification time, which spares reading long audio. A file that is
// saved again unchanged therefore gives a new stamp and a new render. A missing file has its own
// mark, so the key changes when the file turns up.
QString file_stamp(const QString &path) {
    const QFileInfo info(path);
    if (!info.isFile()) return path + QStringLiteral("=missing");
    return QStringLiteral("%1=%2@%3")
        .arg(path)
        .arg(info.size())
        .arg(info.lastModified().toMSecsSinceEpoch());
}

QString sha1_hex(const QString &text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// A missing, unreadable or malformed record gives nothing, which compares unequal to any key, so
// the song is rendered.
std::optional<QString> stored_key(const QString &staging_dir) {
    const auto doc = read_json_file(QDir(staging_dir).filePath(EXPORT_RENDER_FILENAME));
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto it = doc->find("key");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// Whatever changes the rendered files must be part of this text; a setting left out would let an
// old render be reused after that setting changed. The text is hashed by the caller, so only
// equality matters.
QString render_fingerprint_text(const SongModel &song, const BakeFlags &flags, qint64 pre_roll_ms,
                                const ExportSettings &settings, bool combine_intro_click) {
    QString text = QString::fromStdString(dump_json_inline(sorted_json(song.to_dict())));
    text += "|perf=" + py_bool(flags.bake_performance) + "|eq=" + py_bool(flags.bake_eq) +
            "|pad=" + QString::number(pre_roll_ms);
    // What else changes the files: the encoder settings, the click combining
    // and the sources' content (a file replaced under the same name).
    text += "|mono=" + py_bool(settings.export_mono) + "|bitrate=" + settings.export_bitrate +
            "|combine_click=" + py_bool(combine_intro_click);
    for (const TrackModel &t : song.tracks) text += "|src=" + file_stamp(t.filepath);
    // Markers without a file of their own have nothing to stamp here; they still count through the
    // song's JSON.
    for (const GuideMarker &m : song.guide_markers)
        if (!m.file.isEmpty()) text += "|cue=" + file_stamp(m.file);
    return text;
}

// ---- lyrics -------------------------------------------------------------------------

namespace {

// User ms -> ms of the rendered audio, as the stems place them: the song
// map's image of t + pre-roll, less what the cuts before t removed there.
class ExportClock {
public:
    ExportClock(const CutContext &ctx, qint64 pre_roll) : ctx_(ctx), pre_roll_(pre_roll) {}

    bool inside_cut(double t) const {
        // Both ends are open, so a line exactly at the start or end of a cut is kept. For a cut
        // from 1000 to 2000, 1000 and 2000 stay and 1500 goes.
        for (const auto &c : ctx_.cuts)
            if (static_cast<double>(c.start_ms) < t && t < static_cast<double>(c.end_ms)) return true;
        return false;
    }
    // Takes away only cuts that end at or before t. With a pre-roll of 500, no time map and a cut
    // from 1000 to 2000, t = 3000 is placed at 3500 and loses 2500 - 1500 = 1000, giving 2500.
    // Times 1000 and 2000 both land on 1500, where the cut closes. Cut lengths are measured after
    // placing, so a time map that stretches the song stretches them too.
    double map(double t) const {
        double removed = 0.0;
        for (const auto &c : ctx_.cuts)
            if (static_cast<double>(c.end_ms) <= t)
                removed += std::max(0.0, placed(static_cast<double>(c.end_ms)) -
                                             placed(static_cast<double>(c.start_ms)));
        return placed(t) - removed;
    }

private:
    double placed(double t) const {
        // With a time map, the map alone gives the position, cut to whole milliseconds; pre_roll_
        // is used only without one.
        const double at = ctx_.time_map ? std::trunc((*ctx_.time_map)(t)) : t + static_cast<double>(pre_roll_);
        // Nothing lies before the start of the audio, so a cut from -500 to 300 without pre-roll
        // removes 300, not 800.
        return std::max(0.0, at);
    }
    // A reference, so the CutContext must outlive the clock.
    const CutContext &ctx_;
    qint64 pre_roll_;
};

} // namespace

QString export_lyrics_lrc(const SongModel &song, qint64 pre_roll_ms, const CutContext &cuts,
                          const QString &manifest_lyrics) {
    // MIDI tag lines are taken from the manifest unchanged and put first. Its other lines are
    // ignored, because the timed ones are built again from the song below; a song without synced
    // lyrics gives the tags alone, or an empty text.
    QStringList tags;
    for (const QString &line : manifest_lyrics.split(QLatin1Char('\n')))
        if (is_midi_line(line.trimmed())) tags << line;

    QString lyric;
    if (song.synced_lyrics && !song.synced_lyrics->lines.empty()) {
        const qint64 vocal_offset = song.vocal_offset_ms();
        const ExportClock clock(cuts, pre_roll_ms);
        const double offset = static_cast<double>(vocal_offset);
        // Lines sung inside a cut are gone with their audio; a section break
        // on such a line moves to the next line kept.
        SyncedLyrics kept = *song.synced_lyrics;
        kept.lines.clear();
        kept.section_break_indices.clear();
        bool pending_break = false;
        const auto &src = *song.synced_lyrics;
        for (size_t i = 0; i < src.lines.size(); ++i) {
            const bool opens = std::find(src.section_break_indices.begin(), src.section_break_indices.end(),
                                         static_cast<int>(i)) != src.section_break_indices.end();
            // Cuts are in song time while line stamps follow the vocal, so the vocal's offset is
            // added before the two are compared.
            if (clock.inside_cut(src.lines[i].timestamp_ms + offset)) {
                pending_break = pending_break || opens;
                continue;
            }
            if (opens || pending_break) kept.section_break_indices.push_back(static_cast<int>(kept.lines.size()));
            pending_break = false;
            kept.lines.push_back(src.lines[i]);
        }
        // The kept lines still carry their raw stamps; the offset and the clock are passed along
        // for the conversion to LRC.
        lyric = kept.to_lrc_string(offset, [&clock](double t) { return clock.map(t); });
    }
    if (tags.isEmpty()) return lyric;
    return tags.join(QLatin1Char('\n')) + (lyric.isEmpty() ? QString() : "\n" + lyric);
}

// The name goes into file names as it is, so callers pass one from _safe_name or set_song_names.
// Failures are logged and not returned, because the project itself is already written by then.
void _write_lyrics_sidecars(const ExportSpec &spec, const QString &dest_dir, const QString &name) {
    const QString lrc = from_utf8(spec.lyrics_lrc);
    const QString plain = lrc_to_plain_text(lrc);
    // A song with no words, for example one with MIDI tags alone, gets no lyric files and no empty
    // folder.
    if (plain.trimmed().isEmpty()) return;
    const auto warn = [&](const QString &error) {
        qCWarning(lcExportTargets, "Lyrics sidecar for '%s' not written: %s", spec.title.c_str(),
                  qUtf8Printable(error));
    };
    if (!QDir().mkpath(dest_dir)) return warn(QStringLiteral("could not create %1").arg(dest_dir));
    QStringList stamped;
    // MIDI tag lines stay in the spec but are kept out of the .lrc file.
    for (const QString &line : lrc.split(QLatin1Char('\n')))
        if (!is_midi_line(line.trimmed())) stamped << line;
    const QDir dir(dest_dir);
    // Goes through write_export_file, so a lyric file the user has edited stays and the new one is
    // put beside it. If this write fails, the .lrc is not tried.
    if (auto st = write_export_file(dir.filePath(name + " - Lyrics.txt"), (plain + "\n").toUtf8()); !st)
        return warn(st.error());
    if (auto st = write_export_file(dir.filePath(name + " - Lyrics.lrc"),
                                    (stamped.join(QLatin1Char('\n')).trimmed() + "\n").toUtf8());
        !st)
        return warn(st.error());
}

// ---- the flow -----------------------------------------------------------------------

namespace {

// Moving the struct moves the lock with it, so the folder stays locked for as long as the caller
// keeps the result.
struct RenderedSong {
    QString staging_dir;
    ExportSpec spec;
    std::unique_ptr<StagingFolderLock> lock;  // held while the folder is read
};

QString not_available(const ExportTarget &t) {
    return QStringLiteral("Export target '%1' is not available yet.").arg(from_utf8(t.id()));
}

// Renders a copy of the song with the target's bake into its staging folder,
// or finds that the folder already holds exactly that render, and reads the
// folder into a spec.
Result<RenderedSong> _render_song_staging(const SongModel &song, qint64 pre_roll, const ProjectManager &pm,
                                          const BakeFlags &flags, const RenderProgress &progress,
                                          const ProcessorFactory &make_processor) {
    // The bake flags are set on a copy, which leaves the caller's song as it was. The same copy
    // then picks the staging folder, feeds the fingerprint and is rendered, so the three agree.
    SongModel copy = song;
    copy.st4_details.bake_performance = flags.bake_performance;
    copy.st4_details.bake_eq = flags.bake_eq;

    QString error;
    const std::optional<QString> staging = pm.create_song_staging(copy, &error);
    if (!staging)
        return fail(error.isEmpty() ? QStringLiteral("Could not create the staging folder") : error);
    RenderedSong out;
    out.staging_dir = *staging;
    // Taken before the stored key is read, so the check, the render and the reading of the folder
    // all happen under the lock.
    out.lock = std::make_unique<StagingFolderLock>(*staging);

    AudioProcessor processor = make_processor ? make_processor(pm) : AudioProcessor(pm);
    // Uses the settings the processor took when it was built, not a fresh read, so the key
    // describes the render that this processor would make.
    const QString key = sha1_hex(render_fingerprint_text(copy, flags, pre_roll, processor.export_settings(),
                                                         combine_intro_click_setting()));
    const QDir dir(*staging);
    // A matching key is not enough by itself: from_staging needs the manifest, so both must be
    // there.
    if (QFileInfo::exists(dir.filePath(SONG_MANIFEST_FILENAME)) && stored_key(*staging) == key) {
        qCInfo(lcExportTargets, "Reusing the render of '%s' in %s", qUtf8Printable(copy.title),
               qUtf8Printable(*staging));
    } else {
        if (Status st = processor.process_song(copy, pre_roll, progress); !st) return st.failure();
        const std::optional<QString> again = pm.create_song_staging(copy, &error);
        if (!again) return fail(error.isEmpty() ? QStringLiteral("Could not find the staging folder") : error);
        out.staging_dir = *again;
        if (processor.skipped_stems() > 0) {
            // A later export must try the missing stems again.
            qCInfo(lcExportTargets, "%d stem(s) of '%s' not rendered; the render will not be reused",
                   processor.skipped_stems(), qUtf8Printable(copy.title));
        } else {
            // Written after the render, as the key vouches for the files beside it. stored_key
            // reads only "key"; target_bake plays no part in the comparison.
            ojson record = ojson::object();
            record["key"] = to_json(key);
            record["target_bake"] = {{"bake_performance", flags.bake_performance}, {"bake_eq", flags.bake_eq}};
            AtomicWriteOptions options;
            options.keep_bak = false;
            // A failed write only costs a new render at the next export, so it does not end this
            // one.
            if (Status st = write_file_atomic(QDir(out.staging_dir).filePath(EXPORT_RENDER_FILENAME),
                                              dump_json_bytes(record, 2), options);
                !st)
                qCWarning(lcExportTargets, "Render fingerprint not written: %s", qUtf8Printable(st.error()));
        }
    }

    auto spec = from_staging(out.staging_dir);
    if (!spec) return spec.failure();
    // From here on the manifest's values are fitted to the rendered audio. The tempo is divided by
    // the export ratio: 120 bpm at a ratio of 1.25 becomes 96.
    out.spec = std::move(spec.value());
    // The tempo of the audio handed over: a speed rendered into the stems
    // moves the grid a DAW must lay over them.
    out.spec.bpm /= AudioProcessor::_export_tempo_ratio(copy);
    // The manifest's lyric lines follow the raw vocal; a DAW needs them on the
    // rendered audio.
    const CutContext cuts = processor._build_cut_context(copy, pre_roll, AudioProcessor::_export_tempo_ratio(copy));
    out.spec.lyrics_lrc =
        to_utf8(export_lyrics_lrc(copy, pre_roll, cuts, from_utf8(out.spec.lyrics_lrc)));
    // Must follow the new lyrics, or the markers would keep the times of the raw vocal that
    // from_staging gave them.
    out.spec.markers = markers_from_lyrics(from_utf8(out.spec.lyrics_lrc));
    return out;
}

// Turns both ways a target can fail, an outcome that is not ok and a standard exception, into one
// failed Result, so that a throwing target does not unwind through the caller.
template <class Call>
Result<QString> run_target(const ExportTarget &target, const Call &call) {
    try {
        const ExportOutcome outcome = call();
        if (!outcome.ok()) return fail(from_utf8(outcome.error));
        return from_utf8(outcome.path);
    } catch (const std::exception &e) {
        return fail(QStringLiteral("Export to %1 failed: %2").arg(from_utf8(target.display_name()),
                                                                  QString::fromUtf8(e.what())));
    }
}

// A target may return a folder or a file: an existing folder "/out/Song" gives itself, while
// "/out/Song.rpp" gives "/out".
QString folder_written(const QString &result) {
    const QFileInfo info(result);
    return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

QString writing_text(const ExportTarget &target) {
    return QStringLiteral("Writing %1\u2026").arg(from_utf8(target.display_name()));
}

} // namespace

Result<QString> render_to_target(const SongModel &song, qint64 negative_time_padding_ms,
                                 const ProjectManager &project_manager, const ExportTarget &target,
                                 const QString &out_path, const TargetProgress &progress_cb,
                                 const ProcessorFactory &make_processor, QStringList *notices) {
    // Asked before the render, which is the slow part.
    if (!target.available()) return fail(not_available(target));
    // Opened before the target runs and alive until return, so notices from the target's own
    // writes and from the lyric files both reach the list.
    const ExportNoticeScope notice_scope(notices);
    const RenderProgress render_progress = [&](int, int, const QString &item, const QString &status) {
        // The step counts are not passed on; a report without an item name shows "Rendering".
        if (progress_cb) progress_cb(item.isEmpty() ? QStringLiteral("Rendering") : item, status);
    };
    auto rendered = _render_song_staging(song, negative_time_padding_ms, project_manager, target.bake_flags(),
                                         render_progress, make_processor);
    if (!rendered) return rendered.failure();
    if (progress_cb) progress_cb(from_utf8(target.display_name()), writing_text(target));
    // Refers into rendered, which lives to the end of the function and so keeps the staging folder
    // locked while the target reads the stems.
    const ExportSpec &spec = rendered->spec;
    auto result = run_target(target, [&] { return target.export_(spec, to_utf8(out_path)); });
    if (!result) return result;
    // Comes after the export because only the target's result tells which folder was written.
    _write_lyrics_sidecars(spec, folder_written(*result), _safe_name(from_utf8(spec.title), QStringLiteral("Song")));
    return result;
}

Result<QString> render_set_to_target(const std::vector<std::pair<SongModel, qint64>> &songs_with_padding,
                                     const ProjectManager &project_manager, const ExportTarget &target,
                                     const QString &out_path, const QString &set_title,
                                     const SetProgress &progress_cb, const ProcessorFactory &make_processor,
                                     QStringList *notices) {
    if (!target.available()) return fail(not_available(target));
    const ExportNoticeScope notice_scope(notices);
    // Also settled before the first render, so a target that can't combine songs fails at once.
    if (!target.supports_set())
        return fail(QStringLiteral("Export target '%1' can't combine songs into one project.")
                        .arg(from_utf8(target.id())));
    const int total = static_cast<int>(songs_with_padding.size());
    ExportSetSpec set;
    set.title = to_utf8(set_title);
    for (int i = 0; i < total; ++i) {
        const auto &[song, pre_roll] = songs_with_padding[static_cast<size_t>(i)];
        // One report per song, counted from 0; the empty callback passed to the render below means
        // steps within a song are not reported. The last report, total of total, announces the
        // writing.
        if (progress_cb)
            progress_cb(i, total, song.title.isEmpty() ? QStringLiteral("Song %1").arg(i + 1) : song.title);
        auto rendered = _render_song_staging(song, pre_roll, project_manager, target.bake_flags(), {},
                                             make_processor);
        // One song that fails ends the whole set before the target is called, so no project with a
        // song missing is written.
        if (!rendered) return rendered.failure();
        set.songs.push_back(std::move(rendered->spec));
    }
    if (progress_cb) progress_cb(total, total, writing_text(target));
    auto result = run_target(target, [&] { return target.export_set(set, to_utf8(out_path)); });
    if (!result) return result;
    const QString lyrics_dir = QDir(folder_written(*result)).filePath(QStringLiteral("Lyrics"));
    // The same naming as _copy_set_stems uses, so lyric files carry the names of the songs' stem
    // folders, and songs with equal titles don't compete for one file.
    const QStringList names = set_song_names(set);
    for (size_t i = 0; i < set.songs.size(); ++i) _write_lyrics_sidecars(set.songs[i], lyrics_dir, names[int(i)]);
    return result;
}

} // namespace qv
