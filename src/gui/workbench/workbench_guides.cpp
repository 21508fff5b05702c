/*
 * Gives the guide markers of the open song their spoken cue audio and keeps the resulting clips in
 * place in the mixer and on the canvas. A marker's text is looked up as a file, either a standard
 * cue in the store of one voice or a song-specific cue in the song's own folders, and the path,
 * duration and peak offset are written into the marker. A sync worker then turns the markers into
 * canvas regions and mixer clips, one run at a time. Cues without a file are recorded in a dialog
 * or generated by speech workers, which remember a marker's key because its index may change
 * meanwhile. The marker list belongs to the workbench and is shared by these steps; where audio
 * changes, the negative padding is recalculated before a sync, which takes that value at its
 * start.
 */
#include "gui/workbench/workbench_guides.h"

#include "core/app/secrets.h"
#include "core/audio/audio_codec.h"
#include "core/engine/playback_engine.h"
#include "core/guidevoice/guide_pack.h"
#include "core/guidevoice/guide_voice.h"
#include "core/guidevoice/guide_voices.h"
#include "core/guidevoice/tts_engine.h"
#include "core/markers/marker_rules.h"
#include "core/net/account_client.h"
#include "core/net/credits.h"
#include "core/store/project_manager.h"
#include "core/util/invoke_by_name.h"
#include "core/util/rounding.h"
#include "gui/guidevoice/guide_recorder_dialog.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/guide_sync_worker.h"
#include "gui/workers/tts_worker.h"
#include "gui/workers/worker_drain.h"

#include <QAudioOutput>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

namespace qv {

namespace {
Q_LOGGING_CATEGORY(lcGuides, "quivolt.workbench.guides")

constexpr int RECORD_LIST_MAX = 12;
// Texts named when a chart import asks to spend credits; the rest are only counted, so 9 texts
// show 6 names and "(+3 more)".
constexpr int CHART_LIST_MAX = 6;

bool is_guide(const ojson &m) { return marker_record_type(m) == QLatin1String("guide"); }

QString trimmed_text(const ojson &m) { return json_str(m, "text").trimmed(); }

// A field left blank in Settings is stored blank: it means the default, as
// the voice preview there takes it.
QString setting_or(const char *key, const char *fallback) {
    const QString v = QSettings().value(QString::fromLatin1(key)).toString().trimmed();
    return v.isEmpty() ? QString::fromLatin1(fallback) : v;
}

// Used both for the job in start_tts and for the estimate in plan_for, so the price shown is that
// of the model that runs.
QString model_id() { return setting_or(guide_voice::ELEVENLABS_MODEL_SETTING, TTS_DEFAULT_MODEL_ID); }

QString voice_id() { return setting_or(guide_voice::ELEVENLABS_VOICE_SETTING, guide_voices::DEFAULT_VOICE_ID); }

// The balance is optional: without one, only the price is told.
QString cost_line(const CuePlan &plan) {
    if (plan.balance)
        return QStringLiteral("About %1 - you have %2.").arg(credits_phrase(plan.cost_credits)).arg(*plan.balance);
    return QStringLiteral("About %1.").arg(credits_phrase(plan.cost_credits));
}

// The peak offset is written for peak-aligned markers only. _reposition_guide_clips refuses a peak
// marker without it and leaves the work to a full sync.
void attach_facts(ojson &m, const QString &path, const CueAudioFacts &facts) {
    m["file"] = path.toStdString();
    m["duration"] = facts.duration_ms;
    if (json_str(m, "alignment") == QLatin1String("peak")) m["peak_offset_ms"] = facts.peak_offset_ms;
}

// Keeps the order of first appearance and compares case-sensitively. Blank texts are dropped, so
// the list can be empty although there are markers; callers that take the first text must check
// for that.
QStringList distinct_texts(const std::vector<ojson> &markers) {
    QStringList out;
    for (const ojson &m : markers) {
        const QString t = trimmed_text(m);
        if (!t.isEmpty() && !out.contains(t)) out << t;
    }
    return out;
}

// The "Not enough credits" box shared by the spend gate and the chart import:
// `after` says what happens to the cues meanwhile.
void offer_buy_credits(QWidget *parent, const QString &reason, const QString &after) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Not enough credits"));
    box.setText(reason);
    box.setInformativeText(after + QStringLiteral(" - you can generate them any time, or record them in your own "
                                                  "voice instead (Settings \u2192 Guide Voice)."));
    QPushButton *buy = box.addButton(QStringLiteral("Buy credits\u2026"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    run_modal(box);
    // Only a click on the buy button opens the purchase; leaving the box in another way changes
    // nothing.
    if (box.clickedButton() == buy) WorkbenchWidget::_open_buy_credits();
}
} // namespace

// The user's own key comes first, so someone who has both a key and credits spends no credits.
// With neither, a default credential is returned, which callers detect through usable().
SpeechCredential speech_credential() {
    const QString own = get_secret(QStringLiteral("elevenlabs_key")).trimmed();
    if (!own.isEmpty()) return {SpeechCredential::Route::OwnKey, own};
    if (credits_ai_enabled()) return {SpeechCredential::Route::Credits, {}};
    return {};
}

QString record_missing_list(const QStringList &texts) {
    // With 13 texts the first 12 are joined and the ellipsis follows the twelfth directly.
    QString out = texts.mid(0, RECORD_LIST_MAX).join(QStringLiteral(", "));
    if (texts.size() > RECORD_LIST_MAX) out += QStringLiteral("\u2026");
    return out;
}

// One sequence of cue generations, worked off by run_chain. The callbacks of the running worker
// hold it through a shared pointer, so it lives until its last step is done.
struct WorkbenchGuides::Chain {
    // Marker keys and not indices: markers can be added, moved or deleted while a cue is
    // generated, and a key whose marker is gone is skipped.
    std::deque<quint64> keys;
    SpeechCredential cred;
    // Target of a marker; empty skips it.
    std::function<QString(const ojson &)> target;
    // Called once for each key whose marker still exists when its turn comes. A marker without a
    // target is reported too, as failed and with an empty error.
    std::function<void(quint64 key, const QString &text, bool ok, qint64 ms, const QString &path,
                       const QString &error)>
        each;
    // Called when no keys are left, also when every marker turned out to be gone. It may be unset.
    std::function<void()> finish;
};

namespace {

// The cues a chain could not generate, for its closing report.
struct CueFailures {
    // One entry per failed marker, so two markers with the same text are both listed and counted.
    QStringList names;
    QString reason;  // the first error given
    // Reads sensibly only when there is at least one name; both chains check that before using it.
    QString sentence() const {
        return QStringLiteral("%1 cue(s) couldn't be generated: ").arg(names.size()) +
               names.join(QStringLiteral(", ")) + QLatin1Char('.');
    }
};

// A chain step that gives a generated cue to its marker and notes a failed
// one (whose marker keeps its previous audio).
auto give_cue_to_marker(WorkbenchWidget &wb, std::shared_ptr<CueFailures> failures) {
    return [&wb, failures](quint64 key, const QString &text, bool ok, qint64 ms, const QString &path,
                           const QString &error) {
        if (!ok) {
            failures->names << text;
            // Later errors are not kept, so a cause shared by the whole chain is told once and not
            // per cue.
            if (failures->reason.isEmpty()) failures->reason = error;
            return;
        }
        // The marker is looked up again now because the list may have changed since the job
        // started. If it is gone the result is not attached, though the file stays on disk.
        const int i = find_marker_by_key(wb.markers, key);
        if (i < 0) return;
        wb.markers[size_t(i)]["file"] = path.toStdString();
        wb.markers[size_t(i)]["duration"] = ms;
    };
}

} // namespace

// Besides the loading indicator, this sets up two replaceable functions, one that opens the
// recorder and one that plays a preview. Other methods call them only through these members and
// treat an unset one as a failure.
WorkbenchGuides::WorkbenchGuides(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    _guide_loading_indicator = new MiniLoadingIndicator(&wb);
    _guide_loading_indicator->set_text(QStringLiteral("Syncing guides..."));
    _guide_loading_indicator->hide();
    // The result says whether a recording was saved, however the dialog was closed, since that
    // alone decides if the markers must be resolved again. An empty focus text is passed on as no
    // focus.
    recorder = [this](const QString &store, const QString &raw, const QString &focus, const QStringList &known,
                      bool marker_waiting) {
        GuideRecorderDialog dialog(&wb_, store, raw, focus.isEmpty() ? std::nullopt : std::optional<QString>(focus),
                                   known);
        dialog.set_marker_waiting(marker_waiting);
        run_dialog(dialog);
        return dialog.saved_any();
    };
    preview_player = [this](const QString &path) {
        // A new player each time, independent of the engine and the transport.
        if (_preview_player) _preview_player->deleteLater();
        _preview_player = new QMediaPlayer(this);
        // The output is a child of the player, so deleting the old player before the next preview
        // takes its output with it.
        auto *out = new QAudioOutput(_preview_player);
        out->setVolume(1.0f);
        _preview_player->setAudioOutput(out);
        connect(_preview_player, &QMediaPlayer::errorOccurred, this,
                [](QMediaPlayer::Error, const QString &text) {
                    // Loading is asynchronous: the function has already returned true when an
                    // error arrives here, so an unreadable file shows up only in the log.
                    qCWarning(lcGuides, "Preview failed: %s", qUtf8Printable(text));
                });
        _preview_player->setSource(QUrl::fromLocalFile(path));
        _preview_player->play();
        return true;
    };
}

WorkbenchGuides::~WorkbenchGuides() = default;

// ------------------------------------------------------------------ lookup --

bool WorkbenchGuides::self_record_mode() const {
    return guide_voice::guide_voice_mode() == QLatin1String(guide_voice::MODE_SELF_RECORD);
}

// Empty when no song is open or the song has no staging folder. generation_target then yields no
// target for song-specific cues, so nothing is generated for them.
QString WorkbenchGuides::raw_guides_dir() const {
    if (!wb_.current_song || !wb_.current_song->staging_dir || wb_.current_song->staging_dir->isEmpty()) return {};
    return QDir(*wb_.current_song->staging_dir).filePath(QStringLiteral("raw_guides"));
}

// Where generated standard cues are written in either voice mode. Markers are resolved against
// active_store_dir instead, so the two must not be swapped.
QString WorkbenchGuides::tts_store_dir() const { return guide_voice::default_global_cache_dir(); }

QString WorkbenchGuides::active_store_dir() const { return guide_voice::cue_store_dir(); }

std::optional<QString> WorkbenchGuides::_find_custom_cue_file(const QString &text) const {
    const bool self = self_record_mode();
    return find_custom_cue_file(text, custom_cue_folders(raw_guides_dir(), guide_voice::self_record_dir(), self),
                                self);
}

namespace {
// A voice that makes the cue stands in for a stored one, outside self-record.
bool cue_or_voice(bool stored, bool self_record) {
    // The credential is read only when no file is stored and the mode is not self-record. In
    // self-record mode a missing recording therefore counts as unavailable even if a speech key
    // exists.
    return stored || (!self_record && speech_credential().usable());
}
} // namespace

bool WorkbenchGuides::_guide_cue_available(const QString &text) const {
    const bool self = self_record_mode();
    return cue_or_voice(find_cue_file(cue_search(), text, self).has_value(), self);
}

bool WorkbenchGuides::cue_available(const QString &text, const StoredCues *found) const {
    // A text that was looked up beforehand is answered from that result, with the voice mode it
    // was read in. A text that is not in it falls back to a lookup on disk here.
    const StoredCue *cue = found ? found->of(text) : nullptr;
    if (!cue) return _guide_cue_available(text);
    return cue_or_voice(cue->file.has_value(), found->self_record);
}

CueSearch WorkbenchGuides::cue_search() const { return cue_search_in(raw_guides_dir()); }

// Uses the settings and its argument but no workbench state; the caller passes the song's folder
// in. Without a project root the text-to-speech store stays empty, which callers recognise by the
// empty root.
CueSearch WorkbenchGuides::cue_search_in(const QString &raw_guides) {
    CueSearch search;
    search.project_root = QSettings().value(QStringLiteral("project_root")).toString();
    search.raw_guides = raw_guides;
    search.tts_store = search.project_root.isEmpty() ? QString() : ProjectManager(search.project_root).global_cache_path;
    // Derived from the store just set, so the line above must come first.
    search.self_record_store = guide_voice::self_record_dir(search.tts_store);
    return search;
}

// A standard cue has exactly one path per voice, while a song-specific one is searched for in
// several folders. For a standard cue the other voice is not substituted: in self-record mode a
// cue that exists only as generated audio gives no result.
std::optional<QString> WorkbenchGuides::find_cue_file(const CueSearch &search, const QString &text, bool self_record) {
    if (!is_standard_guide(text))
        return find_custom_cue_file(text, custom_cue_folders(search.raw_guides, search.self_record_store, self_record),
                                    self_record);
    const QString path =
        guide_voice::cue_path(text.trimmed(), self_record ? search.self_record_store : search.tts_store);
    if (path.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
    return path;
}

namespace {
// The folders a new cue of `texts` may be written to.
// The song cue folders this run made, so that a Discard takes away only those.
std::mutex made_cue_folders_mutex;
// Holds cleaned paths, so that remove_cue_folder_made, which cleans its path in the same way,
// finds the entry. Access it only under the mutex above, since cue lookups may run off the GUI
// thread.
std::set<QString> made_cue_folders;

// Makes a song's raw_guides folder when missing (its parents too with
// `parents`), remembering it when made here.
void make_cue_folder(const QString &raw, bool parents) {
    const QFileInfo info(raw);
    // A folder that already exists is not remembered, so a later Discard leaves it alone even if
    // it is empty.
    if (info.exists()) return;
    const bool made = parents ? QDir().mkpath(raw) : QDir(info.absolutePath()).mkdir(info.fileName());
    if (!made) return;
    std::lock_guard lock(made_cue_folders_mutex);
    made_cue_folders.insert(QDir::cleanPath(raw));
}

void make_cue_folders(const CueSearch &search, const QStringList &texts) {
    if (search.project_root.isEmpty()) return;
    if (QString why; !ProjectManager(search.project_root).ensure_directories(&why))
        qCWarning(lcGuides, "Could not prepare the project root: %s", qUtf8Printable(why));
    // Standard cues live in the project-wide stores, so the song's folder is needed only if at
    // least one text is song-specific.
    const bool custom = std::any_of(texts.begin(), texts.end(), [](const QString &t) { return !is_standard_guide(t); });
    // Inside the song's folder only: one removed meanwhile is not made again.
    if (custom && !search.raw_guides.isEmpty()) make_cue_folder(search.raw_guides, false);
}
} // namespace

// Looks up every text in both voices and reads the audio found, so that markers can later be
// filled without disk access on the GUI thread. It blocks until all files are read. Folders are
// made first, and the search is stored with the result because attach_cue_audio goes on using it.
StoredCues StoredCues::find(CueSearch search, const QStringList &texts) {
    make_cue_folders(search, texts);
    StoredCues found;
    for (const QString &text : texts)
        for (const bool self_record : {true, false})
            found.by_voice[{text, self_record}].file = WorkbenchGuides::find_cue_file(search, text, self_record);
    found.search = std::move(search);
    // Each file once, side by side.
    std::vector<StoredCue> files;
    // Both voices, or several texts, can lead to the same file. Collecting the distinct files
    // first means each is decoded once, and no two threads read the same one.
    for (const auto &[key, cue] : found.by_voice)
        if (cue.file && std::none_of(files.begin(), files.end(), [&](const StoredCue &f) { return f.file == cue.file; }))
            files.push_back(cue);
    // Each entry is changed in place by a single thread, so no lock is needed. A file that cannot
    // be read keeps its error text in the entry instead of facts and does not stop the others.
    QtConcurrent::blockingMap(files, [](StoredCue &cue) {
        if (Result<CueAudioFacts> facts = read_cue_audio_facts(*cue.file)) cue.facts = *facts;
        else cue.error = facts.error();
    });
    // Hands the facts back to every entry with that file. Entries without a file match nothing
    // here, since the collected ones all have a path, and so remain marked as not found.
    for (auto &[key, cue] : found.by_voice)
        for (const StoredCue &read : files)
            if (read.file == cue.file) cue = read;
    return found;
}

// Takes over facts that were read elsewhere, so that the next cue_facts call for this path need
// not decode the file again.
void WorkbenchGuides::keep_cue_facts(const QString &path, const CueAudioFacts &facts) {
    known_cues_[QDir::cleanPath(path)] = facts;
}

// A cue can be regenerated or recorded again under the same path, so a remembered entry counts
// only while cue_facts_current accepts it for the file. Failures are not remembered: an unreadable
// file is tried again at the next call.
Result<CueAudioFacts> WorkbenchGuides::cue_facts(const QString &path) {
    const QString key = QDir::cleanPath(path);
    if (const auto it = known_cues_.find(key); it != known_cues_.end() && cue_facts_current(it->second, path))
        return it->second;
    Result<CueAudioFacts> facts = read_cue_audio_facts(path);
    if (facts) known_cues_[key] = *facts;
    return facts;
}

double WorkbenchGuides::_calculate_peak_offset_ms(const AudioSegment &audio) {
    try {
        return peak_offset_ms(audio);
    } catch (const std::exception &e) {
        qCWarning(lcGuides, "Error calculating peak offset: %s", e.what());
        // An offset of 0 makes a peak-aligned cue start at its marker's time, so the cue still has
        // a defined place.
        return 0.0;
    }
}

void WorkbenchGuides::_normalize_marker_alignments() { normalize_marker_alignments(wb_.markers); }

// Repairs clip paths that no longer fit, for instance when the cache has moved. A marker whose
// file cannot be resolved keeps its old path, and the song is synced only if at least one path
// really changed.
void WorkbenchGuides::_resolve_guide_marker_paths() {
    const QString raw = raw_guides_dir();
    const QString cache = tts_store_dir();
    int changed = 0;
    for (ojson &m : wb_.markers) {
        if (!is_guide(m)) continue;
        const QString file = json_str(m, "file");
        if (file.isEmpty()) continue;
        const std::optional<QString> found = resolve_guide_path(file, raw, cache);
        if (found && *found != file) {
            m["file"] = found->toStdString();
            ++changed;
        }
    }
    if (changed == 0) return;
    qCInfo(lcGuides, "Resolved %d stale guide clip path(s) to the current cache", changed);
    if (wb_.current_song) wb_._sync_song_for_save();
}

// -------------------------------------------------------------- guide sync --

bool WorkbenchGuides::sync_running() const { return _guide_sync_worker && _guide_sync_worker->isRunning(); }

void WorkbenchGuides::place_indicator() {
    if (!_guide_loading_indicator) return;
    // The size must be settled first because the position is computed from the width. In a
    // workbench 1200 wide with an indicator 180 wide and a transport 60 high, it lands at x 1004,
    // y 76.
    _guide_loading_indicator->adjustSize();
    const int top = wb_.transport ? wb_.transport->height() : 0;
    _guide_loading_indicator->move(wb_.width() - _guide_loading_indicator->width() - 16, top + 16);
}

// Rebuilds all guide regions and clips from the markers. Only one worker runs at a time: a request
// during a run just sets the pending flag, so ten requests lead to a single further run, which
// release_sync_worker starts with the markers as they are then.
void WorkbenchGuides::_sync_guide_regions() {
    if (_guide_sync_worker) {
        _guide_sync_pending = true;
        return;
    }
    // The old clips go before the worker starts, so guides are silent until it delivers.
    if (wb_.mixer) wb_.mixer->clear_guide_clips();
    // Whether each file is still there is seen by the worker, off this thread.
    const bool any = std::any_of(wb_.markers.begin(), wb_.markers.end(),
                                 [](const ojson &m) { return is_guide(m) && !json_str(m, "file").isEmpty(); });
    if (!any) {
        // Without a marker that has a file there is nothing to decode; the old regions are cleared
        // and no worker is started.
        wb_.canvas->set_guide_regions({});
        return;
    }
    place_indicator();
    _guide_loading_indicator->show();
    _guide_loading_indicator->raise();
    GuideSyncRates rates;
    rates.region_rate = wb_.canvas->state()._sample_rate;
    // Regions are counted in samples of the canvas and clips in samples of the mixer, and the two
    // rates may differ. Without a mixer the canvas rate serves for both.
    rates.clip_rate = wb_.mixer ? wb_.mixer->sample_rate() : rates.region_rate;
    // Identifies the song these markers belong to. _on_sync_finished compares it with the song
    // open by then, so clips of a previous song cannot reach the new one.
    sync_token_ = wb_.song_token();
    auto *worker = new GuideSyncWorker(wb_.markers, static_cast<qint64>(wb_.calculated_negative_padding), rates,
                                       sync_token_, this);
    _guide_sync_worker = worker;
    ++sync_runs;
    connect(worker, &GuideSyncWorker::finished, this,
            [this, worker](const std::vector<GuideSyncRegion> &r, const std::vector<GuideSyncClip> &c) {
                // A signal can still be on its way when shutdown has let go of this worker; it
                // must not release or fill anything for another one.
                if (worker != _guide_sync_worker) return;
                _on_sync_finished(worker->token(), r, c);
            });
    connect(worker, &GuideSyncWorker::error_occurred, this, [this, worker](const QString &text) {
        if (worker != _guide_sync_worker) return;
        _on_sync_error(text);
    });
    // A cancelled run emits nothing: its end alone releases it.
    connect(worker, &QThread::finished, this, [this, worker] {
        // A run that was not cancelled is released by its result or error handler; releasing it
        // here as well would be a second release.
        if (worker == _guide_sync_worker && worker->is_cancelled()) release_sync_worker();
    });
    worker->start();
}

// Ends the current run however it ended and starts the one requested meanwhile.
void WorkbenchGuides::release_sync_worker() {
    // The indicator goes first because a pending request may show it again further down.
    _guide_loading_indicator->hide();
    // The member is cleared before the pending sync starts, since _sync_guide_regions only sets
    // the pending flag while a worker is registered.
    if (GuideSyncWorker *done = std::exchange(_guide_sync_worker, nullptr)) {
        // The result signal arrives while the thread may still be returning from its run. Deleting
        // a running QThread is fatal, so its end is awaited first.
        done->wait();
        done->deleteLater();
    }
    // The flag is reset before the call, so a request made during the new run is noted afresh.
    if (std::exchange(_guide_sync_pending, false)) _sync_guide_regions();
    wb_._play_once_loaded();  // a Play held for a load waits for its cues
}

void WorkbenchGuides::_on_sync_finished(quint64 token, const std::vector<GuideSyncRegion> &regions,
                                        const std::vector<GuideSyncClip> &clips) {
    // A result for another song is dropped, but the worker is still released below; otherwise no
    // further sync could start.
    if (token == wb_.song_token()) {
        std::vector<GuideRegion> out;
        for (const GuideSyncRegion &r : regions) {
            GuideRegion g(r.marker_index, r.text, r.start_sample, r.duration_samples, r.audio_file);
            g.peaks = r.peaks;
            out.push_back(std::move(g));
        }
        wb_.canvas->set_guide_regions(std::move(out));
        _guide_clip_base_offsets.clear();
        // The base offset is the clip's place before any engine mapping or cut. Later moves are
        // computed from it anew, so repeated remapping adds up no error.
        for (const GuideSyncClip &c : clips) _guide_clip_base_offsets.insert(c.clip_id, c.offset_ms);
        if (wb_.mixer) {
            for (const GuideSyncClip &c : clips)
                wb_.mixer->add_guide_clip_raw(c.clip_id, c.audio, wb_._guide_clip_engine_ms(c.offset_ms));
            // The clips were just added at their uncut places, so a running cut preview has to
            // shift them again.
            if (wb_._cuts_applied_to_mixer) remap_clips_for_cuts();
        }
    }
    release_sync_worker();
}

void WorkbenchGuides::_on_sync_error(const QString &text) {
    qCWarning(lcGuides, "Guide sync error: %s", qUtf8Printable(text));
    release_sync_worker();
}

void WorkbenchGuides::_on_guide_regions_changed() {
    if (wb_.mixer) wb_.mixer->set_guide_track_muted(wb_.canvas->state()._guide_track_muted);
}

// Moves the existing clips to their markers' current times without decoding audio. It returns
// false when only a full sync will do: a sync is running, there is no mixer, a marker has no clip,
// a peak offset is missing, or a clip has no marker. Clips and base offsets change only after
// every check has passed, so a false result leaves them as they were.
bool WorkbenchGuides::_reposition_guide_clips() {
    if (sync_running() || !wb_.mixer) return false;
    const std::vector<GuideClip> clips = wb_.mixer->guide_clip_list();
    const int rate = wb_.mixer->sample_rate();
    const double pre_roll = wb_.calculated_negative_padding;
    QHash<QString, double> offsets;
    for (size_t i = 0; i < wb_.markers.size(); ++i) {
        const ojson &m = wb_.markers[i];
        if (!is_guide(m) || json_str(m, "file").isEmpty()) continue;
        // Clips are matched by the marker's index written as text: clip "3" belongs to the fourth
        // marker.
        const QString id = QString::number(i);
        const auto clip = std::find_if(clips.begin(), clips.end(), [&](const GuideClip &c) { return c.clip_id == id; });
        if (clip == clips.end()) return false;
        // Stands in for a missing duration: 24000 frames at 48000 per second are 500 ms.
        const double length_ms = rate > 0 ? double(clip->length_frames) * 1000.0 / rate : 0.0;
        const double time = json_double(m, "time_ms");
        // A marker without an alignment counts as end-aligned.
        const QString alignment = json_str(m, "alignment", QStringLiteral("end"));
        double start = time;
        // For a marker at 10000 ms, end alignment with a duration of 800 starts the clip at 9200,
        // peak alignment with an offset of 300 starts it at 9700, and any other alignment starts
        // it at 10000.
        if (alignment == QLatin1String("end")) {
            const double d = json_double(m, "duration");
            start = time - (d > 0 ? d : length_ms);
        } else if (alignment == QLatin1String("peak")) {
            if (!m.contains("peak_offset_ms")) return false;
            start = time - json_double(m, "peak_offset_ms");
        }
        offsets.insert(id, guide_clip_base_ms(start, pre_roll));
    }
    // A clip no marker claims (its marker went or lost its file) would keep
    // playing where it was: only the full sync removes it.
    for (const GuideClip &c : clips)
        if (!offsets.contains(c.clip_id)) return false;
    // From here on nothing can fail. The new bases are stored first because remap_clips_for_cuts
    // reads them.
    _guide_clip_base_offsets = offsets;
    if (wb_._cuts_applied_to_mixer) {
        remap_clips_for_cuts();
        return true;
    }
    for (auto it = offsets.cbegin(); it != offsets.cend(); ++it)
        wb_.mixer->update_guide_clip_offset(it.key(), wb_._guide_clip_engine_ms(it.value()));
    return true;
}

// Places every clip anew from its base offset, through the song's output map and, while the cut
// preview is on, minus the cuts before it. With the preview off the list of cuts is empty, so the
// same loop brings the clips back to their uncut places.
void WorkbenchGuides::remap_clips_for_cuts() {
    if (!wb_.mixer) return;
    const std::vector<GuideClip> clips = wb_.mixer->guide_clip_list();
    const int rate = wb_.mixer->sample_rate();
    if (rate <= 0) return;
    const bool applied = wb_._cuts_applied_to_mixer;
    // A clip placed before the preview keeps where it was as its base.
    if (!applied)
        for (const GuideClip &c : clips)
            if (!_guide_clip_base_offsets.contains(c.clip_id))
                _guide_clip_base_offsets.insert(c.clip_id, double(c.offset_frames * 1000 / rate));
    const WarpMap map = wb_._song_output_map();
    const std::vector<SongCut> windows = applied ? wb_._output_cuts() : std::vector<SongCut>{};
    for (const GuideClip &c : clips) {
        // A clip met for the first time has no base yet; its current position in whole
        // milliseconds becomes the base, so 72000 frames at 48000 per second give 1500.
        if (!_guide_clip_base_offsets.contains(c.clip_id))
            _guide_clip_base_offsets.insert(c.clip_id, double(c.offset_frames * 1000 / rate));
        const double pos = map.map(_guide_clip_base_offsets.value(c.clip_id));
        double removed = 0.0;
        bool inside = false;
        // A cut includes its start but not its end. With a cut from 2000 to 5000, a cue at 10000
        // moves to 7000, one at exactly 5000 moves to 2000, and one at 3000 is inside. The lengths
        // are simply summed, so the cuts must not overlap.
        for (const SongCut &w : windows) {
            if (pos >= double(w.start_ms) && pos < double(w.end_ms)) inside = true;
            else if (double(w.end_ms) <= pos) removed += double(w.end_ms - w.start_ms);
        }
        // A cue starting inside a cut is parked where it never sounds.
        const double offset = inside ? -double(c.length_frames * 1000 / rate + 60000) : round_half_even(pos - removed);
        wb_.mixer->update_guide_clip_offset(c.clip_id, offset);
    }
}

// The padding is recalculated first because repositioning uses it. Clips are merely moved when the
// padding stayed the same and every clip could be matched; a changed padding goes straight to the
// full sync, without trying to reposition.
void WorkbenchGuides::_resync_guides_after_move() {
    const double before = wb_.calculated_negative_padding;
    wb_.recalc_negative_time();
    if (wb_.calculated_negative_padding != before || !_reposition_guide_clips()) _sync_guide_regions();
}

// The cancelled worker stays registered until its thread ends. A sync requested for the new song
// before that sets the pending flag and starts when the old worker is released, so the flag must
// be cleared here and not later.
void WorkbenchGuides::clear_for_new_song() {
    _guide_clip_base_offsets.clear();
    if (_guide_sync_worker) {
        // Its result would be for the song that goes; the next sync starts anew.
        _guide_sync_worker->cancel();
        _guide_sync_pending = false;
    }
    _guide_loading_indicator->hide();
}

// Members are emptied before the waits, so a signal that still arrives no longer matches the
// registered sync worker. The time for speech workers is given to each one separately, so several
// can add up.
void WorkbenchGuides::shutdown(int sync_wait_ms, int tts_wait_ms) {
    // Through the drain rule: a worker that outlasts its wait is kept until it ends.
    if (GuideSyncWorker *w = std::exchange(_guide_sync_worker, nullptr)) {
        w->cancel();
        release_threads({w}, sync_wait_ms);
    }
    for (TTSWorker *w : std::exchange(_tts_workers, {}))
        if (w) release_threads({w}, tts_wait_ms);
}

// ------------------------------------------------------------------- voice --

bool WorkbenchGuides::_ensure_guide_cue(const QString &text) {
    if (_guide_cue_available(text)) return true;
    // With the recording voice already set up, the recorder opens at once; in all other cases the
    // user chooses a voice first.
    if (self_record_mode() && guide_voice::voice_ready()) {
        open_recorder_for(text, true);
    } else {
        std::unique_ptr<QMessageBox> box = build_voice_setup_box(text);
        run_modal(*box);
        const QAbstractButton *clicked = box->clickedButton();
        // The choice is read from a property on the button, so the button labels can change freely
        // as long as the property values match build_voice_setup_box.
        if (clicked && clicked->property("choice").toString() == QLatin1String("record")) {
            guide_voice::set_guide_voice_mode(QString::fromLatin1(guide_voice::MODE_SELF_RECORD));
            open_recorder_for(text, true);
        } else if (clicked && clicked->property("choice").toString() == QLatin1String("elevenlabs")) {
            guide_voice::set_guide_voice_mode(QString::fromLatin1(guide_voice::MODE_ELEVENLABS));
            // The settings belong to the main window and are opened by name, so a workbench that
            // is its own window skips this step. The direct connection runs the slot inside this
            // call, which puts the final lookup after it.
            QWidget *top = wb_.window();
            if (top && top != &wb_)
                invoke_by_name(top, "open_settings", Qt::DirectConnection,
                               Q_ARG(QString, QStringLiteral("Guide Voice")));
        }
    }
    return _guide_cue_available(text);
}

// Only builds the box; the caller runs it and reads the "choice" property of the clicked button.
// An empty text gives a general wording without a cue name.
std::unique_ptr<QMessageBox> WorkbenchGuides::build_voice_setup_box(const QString &text) const {
    auto box = std::make_unique<QMessageBox>(&wb_);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Set Up Your Guide Voice"));
    box->setText(text.isEmpty() ? QStringLiteral("Guide cues need a voice before it can be placed.")
                                : QStringLiteral("The cue \"%1\" needs a voice before it can be placed.").arg(text));
    box->setInformativeText(QStringLiteral(
        "Guide cues speak section names and count-ins in your in-ears during performance. Record them in your "
        "own voice (free, takes a couple of minutes) - or connect ElevenLabs to generate them with AI "
        "text-to-speech."));
    QPushButton *record = box->addButton(QStringLiteral("Record My Voice\u2026"), QMessageBox::AcceptRole);
    record->setProperty("choice", QStringLiteral("record"));
    QPushButton *eleven = box->addButton(QStringLiteral("Use ElevenLabs\u2026"), QMessageBox::ActionRole);
    eleven->setProperty("choice", QStringLiteral("elevenlabs"));
    QPushButton *later = box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    later->setProperty("choice", QStringLiteral("later"));
    box->setDefaultButton(record);
    return box;
}

void WorkbenchGuides::_note_skipped_guide_cue(const StoredCues *found) {
    // The flag is set in the same step that tests it, so a chart with many skipped markers shows
    // one toast and not one per marker.
    if (std::exchange(skipped_noticed_, true)) return;
    // An import's cues come with the voice read off this thread.
    const QString how = found ? guide_voice::unconfigured_msg(found->self_record) : guide_voice::unconfigured_msg();
    toast_warning(QStringLiteral("Guide cues need a voice first"),
                  QStringLiteral("Automatic guide markers were skipped so you don't get silent cues. ") + how);
}

// Opens the recorder with the song's own cue texts listed beside the standard ones, each once.
// Markers are resolved again only if something was saved, since otherwise no file has changed.
void WorkbenchGuides::open_recorder_for(const QString &focus_text, bool marker_waiting) {
    QStringList known;
    for (const ojson &m : wb_.markers) {
        if (!is_guide(m)) continue;
        const QString t = trimmed_text(m);
        if (!t.isEmpty() && !is_standard_guide(t) && !known.contains(t)) known << t;
    }
    const bool saved = recorder && recorder(guide_voice::self_record_dir(), raw_guides_dir(), focus_text, known, marker_waiting);
    if (saved) _rewire_guide_marker_audio();
}

void WorkbenchGuides::_open_guide_recorder(const QString &focus_text) { open_recorder_for(focus_text); }

// Points each guide marker at the file of the active voice, or leaves its current audio and marks
// it as a fallback. The first result says that audio changed and needs a new sync, the second that
// only fallback marks changed. It edits the markers alone; the caller updates canvas, clips and
// project.
std::pair<bool, bool> WorkbenchGuides::_resolve_guides_to_active_voice() {
    bool audio_changed = false, flags_changed = false;
    const bool self = self_record_mode();
    const QString store = active_store_dir();
    for (ojson &m : wb_.markers) {
        if (!is_guide(m)) continue;
        const QString text = trimmed_text(m);
        const QString current = json_str(m, "file");
        QString path = current;
        bool in_voice = false;
        if (is_standard_guide(text)) {
            // If the active voice lacks this standard cue, the path stays at the marker's current
            // file, which is then marked as a fallback.
            const QString candidate = guide_voice::cue_path(text, store);
            in_voice = !candidate.isEmpty() && QFileInfo::exists(candidate);
            if (in_voice) path = candidate;
        } else if (const std::optional<QString> found = _find_custom_cue_file(text)) {
            // A song-specific lookup can return a file of the other voice. It is used all the
            // same, but counts as in the voice only if its kind fits the mode.
            in_voice = cue_file_is_active_kind(*found, self);
            path = *found;
        }
        const bool was_fallback = json_bool(m, "_fallback");
        // A marker without playable audio is no fallback either, so a mark left from before is
        // taken off.
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            if (was_fallback) {
                m["_fallback"] = false;
                flags_changed = true;
            }
            continue;
        }
        const bool fallback = !in_voice;
        // The file is read only if the path is new or the duration is unknown, which keeps a pass
        // over an unchanged song cheap.
        if (!same_cue_path(path, current) || json_int(m, "duration") == 0) {
            const Result<CueAudioFacts> facts = cue_facts(path);
            if (!facts) {
                qCWarning(lcGuides, "Unreadable cue audio %s", qUtf8Printable(path));
                // An unreadable file leaves the marker as it was, its previous audio and its
                // fallback mark included.
                continue;
            }
            attach_facts(m, path, *facts);
            audio_changed = true;
        }
        if (fallback != was_fallback) {
            m["_fallback"] = fallback;
            flags_changed = true;
        }
    }
    return {audio_changed, flags_changed};
}

// The padding depends on the cue audio and the sync worker takes it at its start, so the
// recalculation comes first. If only the fallback marks changed, the canvas and the project are
// updated but the clips are left alone.
void WorkbenchGuides::after_audio_change(bool audio_changed) {
    if (audio_changed) wb_.recalc_negative_time();
    wb_.canvas->set_markers(wb_.markers);
    if (audio_changed) _sync_guide_regions();
    if (wb_.current_song) wb_._sync_song_for_save();
    wb_.save_project_only();
}

void WorkbenchGuides::_rewire_guide_marker_audio() {
    if (!wb_.current_song || rewiring_) return;
    // Updating the workbench below could lead back into this method; the flag makes such a nested
    // call return at once.
    rewiring_ = true;
    const auto [audio, flags] = _resolve_guides_to_active_voice();
    if (audio || flags) after_audio_change(audio);
    rewiring_ = false;
}

// For song-specific cues the file name's suffix tells a recording from a generated cue. In
// self-record mode only a recording counts as present, otherwise only a generated file does, so
// the same file can be present in one mode and missing in the other.
bool WorkbenchGuides::_cue_missing_from_active_store(const ojson &marker) const {
    const QString text = trimmed_text(marker);
    if (is_standard_guide(text)) return !guide_voice::has_cue(text, active_store_dir());
    const std::optional<QString> found = _find_custom_cue_file(text);
    const bool rec = found && found->endsWith(QLatin1String(guide_voice::CUSTOM_REC_SUFFIX));
    return self_record_mode() ? !rec : !(found && !rec);
}

void WorkbenchGuides::reconcile_guide_voice() {
    try {
        // The empty mode makes this the run without questions. An exception is only logged, so
        // that it cannot break off the loading of a song.
        on_guide_voice_mode_changed(QString());
    } catch (const std::exception &e) {
        qCWarning(lcGuides, "Guide-voice reconcile on load failed: %s", e.what());
    }
}

void WorkbenchGuides::on_guide_voice_mode_changed(const QString &new_mode) {
    // Empty mode: the non-interactive reconcile after a load.
    const bool interactive = !new_mode.isEmpty();
    if (!wb_.current_song) return;
    // Files already stored for the new voice are attached first; what is still missing afterwards
    // really has to be generated or recorded.
    _rewire_guide_marker_audio();
    std::vector<ojson> missing;
    std::vector<quint64> keys;
    for (ojson &m : wb_.markers)
        if (is_guide(m) && _cue_missing_from_active_store(m)) {
            // The copies are used for the texts and the price, the keys to find the live markers
            // again once generation is under way.
            missing.push_back(m);
            keys.push_back(ensure_marker_key(m));
        }
    if (missing.empty()) return;
    const int count = static_cast<int>(missing.size());
    if (!self_record_mode()) {
        // On load the gaps are filled only when that needs no question: a job
        // billed to credits waits for the user.
        if (!interactive && plan_for(missing).costs_credits()) return;
        const QString question = QStringLiteral("%1 cue(s) aren't in this voice yet.").arg(count) +
                                 QLatin1Char('\n') + QStringLiteral("Generate them now?");
        // After a load the gate runs quietly and may refuse without a word. With an own key
        // nothing is asked even after a mode switch; the question appears only when credits are
        // spent.
        if (!_gate_guide_cue_spend(missing, QStringLiteral("Generate cues in this voice?"), question, !interactive,
                                   false))
            return;
        toast_info(QStringLiteral("Generating guide cues"),
                   QStringLiteral("Filling %1 cue(s) with the ElevenLabs voice\u2026").arg(count));
        start_voice_switch_chain(keys, speech_credential());
        return;
    }
    if (!interactive) {
        toast_info(QStringLiteral("Some cues use the ElevenLabs fallback"),
                   QStringLiteral("%1 cue(s) aren't in your voice yet (shown pink). Right-click a marker \u2192 "
                                  "Change to Recording.")
                       .arg(count));
        return;
    }
    // Sorted for the list in the box, and the recorder opens on the first of them. Markers with a
    // blank text leave no entry, so the list can be empty although cues are missing.
    QStringList texts = distinct_texts(missing);
    std::sort(texts.begin(), texts.end());
    if (texts.isEmpty()) return;
    QMessageBox box(&wb_);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Record Your Guide Cues"));
    box.setText(QStringLiteral("%1 cue(s) in this song aren't recorded in your voice yet.").arg(texts.size()));
    box.setInformativeText(QStringLiteral("They'll keep playing the ElevenLabs versions until you record them:") +
                           QStringLiteral("\n\n") + record_missing_list(texts));
    QPushButton *now = box.addButton(QStringLiteral("Record Now\u2026"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box.setDefaultButton(now);
    run_modal(box);
    if (box.clickedButton() == now) open_recorder_for(texts.front());
}

// Gathers the state of the voice setup and lets plan_missing_cues decide. Callers that merge
// markers sharing a file pass their own character count; otherwise the texts of the given markers
// are counted. Cost and balance are filled in only when credits are enabled.
CuePlan WorkbenchGuides::plan_for(const std::vector<ojson> &markers, std::optional<qint64> chars) const {
    CueSetup setup;
    setup.is_self_record = self_record_mode();
    setup.has_byok_key = !get_secret(QStringLiteral("elevenlabs_key")).trimmed().isEmpty();
    setup.credits_mode = credits_ai_enabled();
    setup.signed_in = account_client() && account_client()->is_signed_in();
    if (setup.credits_mode) {
        setup.cost_credits = estimate_tts_credits(chars.value_or(cue_text_chars(markers)), model_id());
        setup.balance = cached_balance();
    }
    return plan_missing_cues(setup);
}

// Returns true only if generation may start right away. The other plans end here with false: cues
// to be recorded open the recorder, too few credits offer a purchase, and a missing setup shows a
// toast. With quiet set none of these appear and only the result counts.
bool WorkbenchGuides::_gate_guide_cue_spend(const std::vector<ojson> &markers, const QString &title,
                                            const std::optional<QString> &question, bool quiet, bool ask_when_free,
                                            std::optional<qint64> chars) {
    const CuePlan plan = plan_for(markers, chars);
    if (plan.action == QLatin1String(CUE_RECORD)) {
        if (!quiet) {
            toast_info(QStringLiteral("These cues are recorded, not generated"), plan.reason);
            const QStringList texts = distinct_texts(markers);
            open_recorder_for(texts.isEmpty() ? QString() : texts.front());
        }
        return false;
    }
    if (plan.action == QLatin1String(CUE_BUY_CREDITS)) {
        if (!quiet)
            offer_buy_credits(&wb_, plan.reason, QStringLiteral("These cues keep their current audio for now"));
        return false;
    }
    if (!plan.can_generate()) {
        if (!quiet) toast_warning(QStringLiteral("Guide voice not set up"), plan.reason);
        return false;
    }
    // When quiet, or when no question is passed, nothing is asked even if the job costs credits,
    // so such callers must settle that themselves, as on_guide_voice_mode_changed does. A job
    // without a credit cost is asked about only with ask_when_free.
    if (quiet || !question || !(plan.costs_credits() || ask_when_free)) return true;
    QString text = *question;
    if (plan.costs_credits()) text += QStringLiteral("\n\n") + cost_line(plan);
    return confirm(&wb_, title, text, false, true);
}

// The slider holds percent: 115 gives 1.15. Without a toolbar or slider the speed is 1.0.
double WorkbenchGuides::_get_voice_speed() const {
    const int v = wb_.marker_bar && wb_.marker_bar->slider_voice_speed ? wb_.marker_bar->slider_voice_speed->value()
                                                                        : 100;
    return v / 100.0;
}

bool WorkbenchGuides::tts_running() const {
    for (TTSWorker *w : _tts_workers)
        if (w && w->isRunning()) return true;
    return false;
}

// Starts one speech job and returns at once; the callback runs on this object's thread when the
// worker reports. The key is handed over only for the own-key route, and the credits route is
// switched on explicitly.
TTSWorker *WorkbenchGuides::start_tts(const SpeechCredential &cred, const QString &text, const QString &path,
                                      std::function<void(const QString &, qint64, bool, const QString &)> done) {
    auto *worker = new TTSWorker(cred.route == SpeechCredential::Route::OwnKey ? cred.key : QString(), text, path,
                                 model_id(), voice_id(), _get_voice_speed(), this);
    worker->set_use_credits(cred.route == SpeechCredential::Route::Credits);
    // The hook has to run before start, while the worker can still be configured.
    if (prepare_tts) prepare_tts(*worker);
    // The list lets tts_running see the job and shutdown wait for it.
    _tts_workers << worker;
    connect(worker, &TTSWorker::finished, this,
            [this, worker, done = std::move(done)](const QString &p, qint64 ms, bool ok) {
                // The worker reports before its thread has ended, so its end is awaited before it
                // is deleted.
                worker->wait();
                _tts_workers.removeAll(worker);
                // Read before the worker is given up, because the callback needs the text.
                const QString error = worker->error();
                worker->deleteLater();
                // Called last, with this worker already off the list, because the callback may
                // start the next job of a chain.
                if (done) done(p, ms, ok, error);
            });
    worker->start();
    return worker;
}

// Names the file a generated cue goes to. Standard cues share one file per text, while a
// song-specific name is built from text and time. An empty result means the cue cannot be
// generated now, for example without a staging folder. Callers that only count jobs pass false so
// that no folder appears.
QString WorkbenchGuides::generation_target(const ojson &marker, bool make_folder) const {
    QString text = trimmed_text(marker);
    if (text.isEmpty()) text = QStringLiteral("Guide");
    if (is_standard_guide(text)) {
        const QString store = tts_store_dir();
        if (store.isEmpty()) return {};
        if (make_folder) QDir().mkpath(store);
        return guide_voice::cue_path(text, store);
    }
    const QString raw = raw_guides_dir();
    const QString name = generated_cue_filename(text, json_int(marker, "time_ms"));
    if (raw.isEmpty() || name.isEmpty()) return {};
    if (make_folder) make_cue_folder(raw, true);
    return QDir(raw).filePath(name);
}

// Removes the song's cue folder only if this run created it and it is empty. A folder that still
// holds files stays on disk and stays remembered, so a later call can try again.
void WorkbenchGuides::remove_cue_folder_made(const QString &song_dir) {
    const QString raw = QDir::cleanPath(QDir(song_dir).filePath(QStringLiteral("raw_guides")));
    std::lock_guard lock(made_cue_folders_mutex);
    if (!made_cue_folders.count(raw)) return;
    // rmdir leaves a folder that holds anything.
    if (QDir().rmdir(raw)) made_cue_folders.erase(raw);
}

// Gives a marker its audio: a stored file at once, or else a generated one later. The generated
// cue is matched by key when it arrives, so the marker must be in the workbench's list by then or
// the cue is dropped.
void WorkbenchGuides::attach_cue_audio(ojson &m, const StoredCues *found) {
    const QString text = json_str(m, "text");
    // A cue looked for off this thread is taken as it was found, its folders made there.
    const StoredCue *known = found ? found->of(text) : nullptr;
    const CueSearch search = known ? found->search : cue_search();
    const bool self = known ? found->self_record : self_record_mode();
    if (search.project_root.isEmpty() || !wb_.current_song) return;
    if (!known) make_cue_folders(search, {text});
    const bool standard = is_standard_guide(text);
    if (const std::optional<QString> stored = known ? known->file : find_cue_file(search, text, self)) {
        const Result<CueAudioFacts> facts = known ? known->read() : cue_facts(*stored);
        if (facts) {
            // Facts read off the GUI thread are put into the cache here, so a later resolve of
            // this marker need not decode the file.
            if (known) keep_cue_facts(*stored, *facts);
            attach_facts(m, *stored, *facts);
            // Only song-specific cues can come from the other voice at this point, since the
            // lookup of a standard cue is bound to one store.
            if (!standard) m["_fallback"] = !cue_file_is_active_kind(*stored, self);
            return;
        }
        qCWarning(lcGuides, "Stored guide audio unusable (%s); regenerating: %s", qUtf8Printable(*stored),
                  qUtf8Printable(facts.error()));
    }
    // A generated standard cue always goes to the text-to-speech store.
    const QString target = generation_target(m, true);
    const SpeechCredential cred = speech_credential();
    // In self-record mode a missing cue is not generated; the marker stays without audio until it
    // is recorded.
    if (target.isEmpty() || self || !cred.usable()) return;
    const quint64 key = ensure_marker_key(m);
    start_tts(cred, text, target, [this, key](const QString &p, qint64 ms, bool ok, const QString &) {
        _on_tts_finished(key, p, ms, ok);
    });
}

// Receives a generated cue for one marker. After a failure the marker keeps the audio it had.
// Otherwise the order matters: marker data, then padding, then canvas and sync, then the saved
// state.
void WorkbenchGuides::_on_tts_finished(quint64 key, const QString &path, qint64 duration_ms, bool ok) {
    if (!ok) return;
    const int index = find_marker_by_key(wb_.markers, key);
    if (index < 0) {
        qCInfo(lcGuides, "Cue finished for a marker that is gone; dropped: %s", qUtf8Printable(path));
        return;
    }
    ojson &m = wb_.markers[size_t(index)];
    m["file"] = path.toStdString();
    // A duration that was not measured does not overwrite the previous one.
    if (duration_ms > 0) m["duration"] = duration_ms;
    if (json_str(m, "alignment") == QLatin1String("peak")) {
        // The worker reports no peak, so the file is decoded here, and only for peak-aligned
        // markers. If that fails, the old peak offset stays.
        Result<AudioSegment> audio = decode_audio_file(path);
        if (audio) m["peak_offset_ms"] = _calculate_peak_offset_ms(*audio);
        else qCWarning(lcGuides, "Could not measure the cue's peak: %s", qUtf8Printable(audio.error()));
    }
    // Generated audio is the text-to-speech voice: a fallback in self-record mode.
    m["_fallback"] = self_record_mode();
    wb_.recalc_negative_time();
    wb_.canvas->set_markers(wb_.markers);
    _sync_guide_regions();
    if (wb_.current_song) wb_._sync_song_for_save();
    wb_.save_project_only();
}

// Characters to be billed, counted per file and not per marker: two "Verse" markers and one
// "Chorus" make 5 + 6 = 11, not 16.
qint64 WorkbenchGuides::job_chars(const std::vector<ojson> &markers) const {
    // One job per target file, each billed for its text.
    std::map<QString, qint64> per_file;
    for (const ojson &m : markers) {
        QString text = trimmed_text(m);
        if (text.isEmpty()) text = QStringLiteral("Guide");
        // Counts code points; QString::size() would count a character outside the basic plane,
        // such as an emoji, twice.
        per_file[generation_target(m, false)] = text.toUcs4().size();
    }
    qint64 total = 0;
    for (const auto &[file, n] : per_file) total += n;
    return total;
}

// Generates new audio for the given markers without asking; a question about cost has to come
// before the call. Unlike the chains it starts all jobs at once, and each updates its markers as
// it finishes.
void WorkbenchGuides::regenerate_keys(const std::vector<quint64> &keys) {
    const SpeechCredential cred = speech_credential();
    if (!cred.usable()) {
        toast_warning(QStringLiteral("Guide voice not set up"),
                      QStringLiteral("Sign in to Quivolt (Settings \u2192 Account) or add an ElevenLabs key to "
                                     "generate guide audio."));
        return;
    }
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (root.isEmpty() || !wb_.current_song) return;
    if (QString why; !ProjectManager(root).ensure_directories(&why))
        qCWarning(lcGuides, "Could not prepare the project root: %s", qUtf8Printable(why));
    // One job per file: markers sharing a cue file share its result. The old
    // file stays in place (and playing) until the new audio decodes.
    std::map<QString, std::pair<QString, std::vector<quint64>>> jobs;
    // The map is sorted by path, so the order of the markers is kept separately and the jobs start
    // in it.
    std::vector<QString> order;
    for (quint64 key : keys) {
        const int i = find_marker_by_key(wb_.markers, key);
        if (i < 0) continue;
        const ojson &m = wb_.markers[size_t(i)];
        const QString target = generation_target(m, true);
        if (target.isEmpty()) continue;
        QString text = trimmed_text(m);
        if (text.isEmpty()) text = QStringLiteral("Guide");
        // The first marker of a file sets the spoken text; further markers with the same target
        // only add their key. Three "Chorus" markers become one job with three keys.
        auto [it, fresh] = jobs.try_emplace(target, text, std::vector<quint64>{});
        it->second.second.push_back(key);
        if (fresh) order.push_back(target);
    }
    for (const QString &target : order) {
        const auto &[text, sharing] = jobs[target];
        start_tts(cred, text, target, [this, sharing](const QString &p, qint64 ms, bool ok, const QString &) {
            for (quint64 k : sharing) _on_tts_finished(k, p, ms, ok);
        });
    }
}

void WorkbenchGuides::_regenerate_single_guide(int index) {
    if (index < 0 || index >= static_cast<int>(wb_.markers.size()) || !is_guide(wb_.markers[size_t(index)])) return;
    regenerate_keys({ensure_marker_key(wb_.markers[size_t(index)])});
}

// Returns copies in the order given. Indices out of range and markers that are not guides are
// dropped silently.
std::vector<ojson> WorkbenchGuides::guide_markers_of(const QList<int> &indices) const {
    std::vector<ojson> out;
    for (int i : indices)
        if (i >= 0 && i < static_cast<int>(wb_.markers.size()) && is_guide(wb_.markers[size_t(i)]))
            out.push_back(wb_.markers[size_t(i)]);
    return out;
}

// In self-record mode the recorder opens, focused on the first chosen cue. Otherwise the gate
// checks the setup and the credits, but with no question passed it starts without a confirmation.
void WorkbenchGuides::_regenerate_or_rerecord(const QList<int> &indices) {
    std::vector<quint64> keys;
    for (int i : indices)
        if (i >= 0 && i < static_cast<int>(wb_.markers.size()) && is_guide(wb_.markers[size_t(i)]))
            keys.push_back(ensure_marker_key(wb_.markers[size_t(i)]));
    if (keys.empty()) return;
    const std::vector<ojson> chosen = guide_markers_of(indices);
    if (self_record_mode()) {
        open_recorder_for(trimmed_text(chosen.front()));
        return;
    }
    if (!_gate_guide_cue_spend(chosen, QStringLiteral("Regenerate guide cues"), std::nullopt, false, true,
                               job_chars(chosen)))
        return;
    regenerate_keys(keys);
}

// "all" takes every guide marker and "track" only the song-specific ones; any other kind is
// ignored.
void WorkbenchGuides::_on_regenerate_guides_requested(const QString &kind) {
    const bool all = kind == QLatin1String("all");
    if (!all && kind != QLatin1String("track")) return;
    QList<int> indices;
    for (size_t i = 0; i < wb_.markers.size(); ++i) {
        const ojson &m = wb_.markers[i];
        if (is_guide(m) && (all || !is_standard_guide(trimmed_text(m)))) indices << int(i);
    }
    if (indices.isEmpty()) {
        if (all)
            info_box(&wb_, QStringLiteral("No Guide Markers"), QStringLiteral("There are no guide markers to regenerate."));
        else
            info_box(&wb_, QStringLiteral("No Track Guides"),
                     QStringLiteral("There are no song-specific guide markers to regenerate.") + QLatin1Char('\n') +
                         QStringLiteral("Standard markers (1-8, Verse, Chorus, etc.) are global."));
        return;
    }
    std::vector<quint64> keys;
    // Keys are taken before the question appears, so the chosen markers can still be found after
    // it even if their indices have changed.
    for (int i : indices) keys.push_back(ensure_marker_key(wb_.markers[size_t(i)]));
    const std::vector<ojson> chosen = guide_markers_of(indices);
    // The count and the price are of the jobs that run: one per cue file.
    std::set<QString> targets;
    for (const ojson &m : chosen) targets.insert(generation_target(m, false));
    const int count = static_cast<int>(targets.size());
    const qint64 chars = job_chars(chosen);
    const QString title = all ? QStringLiteral("Regenerate All Guides") : QStringLiteral("Regenerate Track Guides");
    const QString question =
        all ? QStringLiteral("This will regenerate %1 guide clip(s) using the current voice settings. Continue?")
                  .arg(count)
            : QStringLiteral(
                  "This will regenerate %1 song-specific guide clip(s) using the current voice settings. Continue?")
                  .arg(count);
    if (!_gate_guide_cue_spend(chosen, title, question, false, true, chars)) return;
    regenerate_keys(keys);
}

void WorkbenchGuides::_preview_marker(int index) {
    if (index < 0 || index >= static_cast<int>(wb_.markers.size())) return;
    const ojson &m = wb_.markers[size_t(index)];
    const QString file = json_str(m, "file");
    if (!file.isEmpty() && QFileInfo::exists(file)) {
        if (!preview_player || !preview_player(file)) qCWarning(lcGuides, "Preview of %s failed", qUtf8Printable(file));
        return;
    }
    // Without a playable file the transport jumps to the marker instead, which needs the marker's
    // time converted to display time.
    wb_.seek_to(wb_._user_to_display_ms(json_double(m, "time_ms")));
}

// ------------------------------------------------------------------ chains --

void WorkbenchGuides::run_chain(std::shared_ptr<Chain> chain) {
    // Generates one cue at a time. The loop runs on only past markers that are gone or have no
    // target; once a worker starts, the method returns, and the worker's callback enters it again
    // for the next key. A failed cue is reported and the chain goes on.
    while (!chain->keys.empty()) {
        const quint64 key = chain->keys.front();
        chain->keys.pop_front();
        const int i = find_marker_by_key(wb_.markers, key);
        if (i < 0) continue;
        const ojson &m = wb_.markers[size_t(i)];
        // Worked out at this marker's turn, so a marker moved since the chain began gets the file
        // name for its present time.
        const QString target = chain->target(m);
        QString text = trimmed_text(m);
        if (text.isEmpty()) text = QStringLiteral("Guide");
        if (target.isEmpty()) {
            // Failed without an error text, so the closing report names the cue but gives no
            // reason for it.
            chain->each(key, text, false, 0, QString(), QString());
            continue;
        }
        start_tts(chain->cred, text, target,
                  [this, chain, key, text](const QString &p, qint64 ms, bool ok, const QString &error) {
                      chain->each(key, text, ok, ms, p, error);
                      run_chain(chain);
                  });
        return;
    }
    if (chain->finish) chain->finish();
}

// Fills the cues missing after a switch to the generated voice, one after another. Callers must
// have passed the spending gate already, since nothing is asked here.
void WorkbenchGuides::start_voice_switch_chain(const std::vector<quint64> &keys, const SpeechCredential &cred) {
    const QString store = tts_store_dir();
    if (!store.isEmpty()) QDir().mkpath(store);
    auto chain = std::make_shared<Chain>();
    chain->keys.assign(keys.begin(), keys.end());
    chain->cred = cred;
    chain->target = [this](const ojson &m) {
        const QString text = trimmed_text(m);
        if (is_standard_guide(text)) return guide_voice::cue_path(text, active_store_dir());
        return generation_target(m, true);
    };
    auto failures = std::make_shared<CueFailures>();
    chain->each = give_cue_to_marker(wb_, failures);
    chain->finish = [this, failures] {
        _rewire_guide_marker_audio();
        if (failures->names.isEmpty()) {
            toast_success(QStringLiteral("Guide cues ready"),
                          QStringLiteral("Missing cues were generated in the ElevenLabs voice."));
            return;
        }
        // Those markers keep their previous audio: never report them as generated.
        QString text = failures->sentence();
        if (!failures->reason.isEmpty()) text += QLatin1Char(' ') + failures->reason;
        toast_warning(QStringLiteral("Some cues weren't generated"), text);
    };
    run_chain(chain);
}

// Generates the cues missing from an imported chart, one after another. The question about credits
// has to be settled before the call.
void WorkbenchGuides::start_chart_chain(const std::vector<quint64> &keys, const SpeechCredential &cred) {
    auto chain = std::make_shared<Chain>();
    chain->keys.assign(keys.begin(), keys.end());
    chain->cred = cred;
    chain->target = [this](const ojson &m) { return generation_target(m, true); };
    auto failures = std::make_shared<CueFailures>();
    chain->each = give_cue_to_marker(wb_, failures);
    chain->finish = [this, failures] {
        wb_.canvas->set_markers(wb_.markers);
        if (wb_.current_song) wb_._sync_song_for_save();
        // The sync is started before the message box opens, so the clips can be prepared while the
        // user reads it. The project is written after the box is closed.
        _sync_guide_regions();
        // The summary is the one kept when the chart was classified, before the missing cues were
        // generated; that is why the success box adds a sentence about them.
        const QString summary = _last_guide_resolution ? _last_guide_resolution->summary() : QString();
        if (!failures->names.isEmpty()) {
            QString text = failures->sentence();
            if (!failures->reason.isEmpty()) text += QStringLiteral("\n\n") + failures->reason;
            text += QStringLiteral("\n\nTheir markers are still placed with the right timing - you can try again, or "
                                   "record them in your own voice (Settings \u2192 Guide Voice).");
            warning_box(&wb_, QStringLiteral("Some Cues Weren't Generated"), text);
        } else {
            info_box(&wb_, QStringLiteral("Imported Guides"), summary + QStringLiteral("\n\nMissing cues were generated."));
        }
        wb_.save_project_only();
    };
    run_chain(chain);
}

// Checks which cues of an imported chart have audio and offers a way to get the rest. The plan
// picks one of five outcomes: record, buy credits, explain what is missing, ask about the price,
// or generate at once with an own key. The markers stay in place in each case.
void WorkbenchGuides::_resolve_imported_guides() {
    if (!wb_.current_song) return;
    const QString cache = tts_store_dir();
    if (!cache.isEmpty()) {
        // Must come before the classification, or standard cues that ship with the pack would be
        // reported as missing.
        const int n = guide_pack::install_standard_cues(cache);
        qCInfo(lcGuides, "Installed %d standard guide cues before resolving the chart", n);
    }
    std::vector<GuideMarker> records;
    for (const ojson &m : wb_.markers)
        if (is_guide(m)) records.push_back(GuideMarker::from_dict(marker_for_song(m)));
    GuideResolution res = classify_guides(records, raw_guides_dir(), active_store_dir());
    // Kept for start_chart_chain, whose closing message is shown long after this method has
    // returned.
    _last_guide_resolution = res;
    if (res.all_resolved()) return;
    // The classification works on separate records without a link to the markers, so the two are
    // matched by trimmed text and time. Two markers with the same text at the same time are both
    // taken.
    std::set<std::pair<QString, qint64>> missing;
    for (const GuideMarker &g : res.needs_regeneration()) missing.insert({g.text.trimmed(), g.time_ms});
    std::vector<ojson> pending;
    std::vector<quint64> keys;
    for (ojson &m : wb_.markers)
        if (is_guide(m) && missing.count({trimmed_text(m), json_int(m, "time_ms")})) {
            pending.push_back(m);
            keys.push_back(ensure_marker_key(m));
        }
    if (pending.empty()) return;
    const QStringList texts = distinct_texts(pending);
    const CuePlan plan = plan_for(pending);
    const QString summary = res.summary();
    if (plan.action == QLatin1String(CUE_RECORD)) {
        QMessageBox box(&wb_);
        box.setIcon(QMessageBox::Question);
        box.setWindowTitle(QStringLiteral("Record This Chart's Guide Cues"));
        box.setText(summary);
        box.setInformativeText(plan.reason + QStringLiteral("\n\n") + texts.join(QStringLiteral(", ")) +
                               QStringLiteral("\n\nRecord them now? The markers are already placed - recording just "
                                              "gives them audio."));
        QPushButton *now = box.addButton(QStringLiteral("Record Now\u2026"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        box.setDefaultButton(now);
        run_modal(box);
        if (box.clickedButton() == now) open_recorder_for(texts.isEmpty() ? QString() : texts.front());
        return;
    }
    if (plan.action == QLatin1String(CUE_BUY_CREDITS)) {
        offer_buy_credits(&wb_, plan.reason, QStringLiteral("The cue markers are placed and keep their timing"));
        return;
    }
    if (!plan.can_generate()) {
        info_box(&wb_, QStringLiteral("Guide Cues Need Audio"),
                 summary + QStringLiteral("\n\n") + plan.reason +
                     QStringLiteral("\n\nThe markers are kept, so timing and labels are preserved."));
        return;
    }
    // Only a job that costs credits is confirmed here; with an own key the chain starts straight
    // away.
    if (plan.costs_credits()) {
        QString list = texts.mid(0, CHART_LIST_MAX).join(QStringLiteral(", "));
        if (texts.size() > CHART_LIST_MAX) list += QStringLiteral(" (+%1 more)").arg(texts.size() - CHART_LIST_MAX);
        const QString text = QStringLiteral("%1 cue(s) need audio: ").arg(pending.size()) + list +
                             QStringLiteral("\n\n") + cost_line(plan) + QStringLiteral("\n\nGenerate them now?");
        if (!confirm(&wb_, QStringLiteral("Generate this chart's guide cues?"), text, false, true)) return;
    }
    start_chart_chain(keys, speech_credential());
}

} // namespace qv

// The workbench's hooks of this area.
namespace qv {

// Called through the workbench so that its other parts need not know the guides object; while that
// object does not exist, the call does nothing.
void WorkbenchWidget::_sync_guide_regions() {
    if (guides) guides->_sync_guide_regions();
}

void WorkbenchWidget::_resync_guides_after_move() {
    if (guides) guides->_resync_guides_after_move();
}

} // namespace qv
