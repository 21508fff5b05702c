#pragma once
// The workbench's guide cue audio: finding each guide marker's cue in the
// stores, keeping markers on the active voice (the other voice as a flagged
// fallback), the guide sync that turns markers into lane regions and engine
// clips on a worker, and the text-to-speech jobs that fill or replace cue
// audio behind the spend gate. GUI thread only; workers get copies.
#include "core/guidevoice/guide_cues.h"
#include "core/guidevoice/guide_resolution.h"
#include "core/util/json.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QMediaPlayer;
class QMessageBox;

namespace qv {

class GuideSyncWorker;
class MiniLoadingIndicator;
class TTSWorker;
class WorkbenchWidget;

// How text-to-speech is paid: never a key text standing in for the route.
struct SpeechCredential {
    enum class Route { None, Credits, OwnKey };
    Route route = Route::None;
    QString key;  // the own key; empty otherwise
    bool usable() const { return route != Route::None; }
};
// The user's own ElevenLabs key when saved, else credits while AI work runs
// on them, else none.
SpeechCredential speech_credential();

// Where stored cues are looked for: taken from the settings on the GUI
// thread, searched on any.
struct CueSearch {
    QString project_root;  // empty: no cue is attached or made
    QString raw_guides;    // the song's custom cues
    QString tts_store;     // the generated voice's standard cues
    QString self_record_store;
};
// A text's stored cue found off the GUI thread, with what its audio gives a
// marker or why it could not be read.
struct StoredCue {
    std::optional<QString> file;
    std::optional<CueAudioFacts> facts;
    QString error;
    Result<CueAudioFacts> read() const {
        if (facts) return *facts;
        return fail(error);
    }
};
// The stored cues of the texts a batch of guide markers will have, found in
// both voices (the voice may change before the markers are placed: a voice
// key the credential store hands over meanwhile).
struct StoredCues {
    CueSearch search;
    std::map<std::pair<QString, bool>, StoredCue> by_voice;  // (text, self-record)
    // The voice the markers are placed in, set on the GUI thread as they are.
    bool self_record = false;
    const StoredCue *of(const QString &text) const {
        const auto it = by_voice.find({text, self_record});
        return it == by_voice.end() ? nullptr : &it->second;
    }
    // Any thread: makes the folders new cues go to and finds and reads each
    // text's stored cues, side by side (decoding one may run a program).
    static StoredCues find(CueSearch search, const QStringList &texts);
};

// "{n} cue(s) in this song…" texts of the record-missing box: the first 12
// texts joined by ", " and "…" when there are more.
QString record_missing_list(const QStringList &texts);

class WorkbenchGuides : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchGuides(WorkbenchWidget &wb);
    ~WorkbenchGuides() override;

    // ---- seams (tests) ----
    // Opens the cue recorder (store, song raw_guides, focus text, the song's
    // custom texts, whether a new marker waits on the focus text); true when
    // it saved a cue. Default: the modal recorder.
    std::function<bool(const QString &, const QString &, const QString &, const QStringList &, bool)> recorder;
    // Plays a cue file once; false on failure. Default: a platform media player.
    std::function<bool(const QString &)> preview_player;
    // Replaces the voice service call of every TTS worker started here.
    std::function<void(TTSWorker &)> prepare_tts;

    // ---- state ----
    GuideSyncWorker *_guide_sync_worker = nullptr;
    bool _guide_sync_pending = false;
    // clip id -> start in absolute source ms, fraction kept; the engine takes it rounded
    QHash<QString, double> _guide_clip_base_offsets;
    MiniLoadingIndicator *_guide_loading_indicator = nullptr;
    QList<TTSWorker *> _tts_workers;
    std::optional<GuideResolution> _last_guide_resolution;
    QMediaPlayer *_preview_player = nullptr;
    // Guide syncs started so far (tests count runs).
    int sync_runs = 0;

    // ---- cue lookup ----
    bool self_record_mode() const;
    QString raw_guides_dir() const;  // empty without a song folder
    QString tts_store_dir() const;   // the global cue cache
    QString active_store_dir() const;
    bool _guide_cue_available(const QString &text) const;
    std::optional<QString> _find_custom_cue_file(const QString &text) const;
    // Whether a new guide marker of `text` gets audio: a stored cue, or a
    // voice that makes one. `found`: the texts' cues as found off this thread.
    bool cue_available(const QString &text, const StoredCues *found) const;
    CueSearch cue_search() const;
    // Any thread: the search for a song whose custom cues are in `raw_guides`.
    static CueSearch cue_search_in(const QString &raw_guides);
    // Any thread.
    static std::optional<QString> find_cue_file(const CueSearch &search, const QString &text, bool self_record);
    // Facts of a stored cue read off this thread, kept for the markers placed next.
    void keep_cue_facts(const QString &path, const CueAudioFacts &facts);
    static double _calculate_peak_offset_ms(const AudioSegment &audio);
    void _normalize_marker_alignments();
    void _resolve_guide_marker_paths();

    // ---- guide sync ----
    void _sync_guide_regions();
    void _on_sync_finished(quint64 token, const std::vector<GuideSyncRegion> &regions,
                           const std::vector<GuideSyncClip> &clips);
    void _on_sync_error(const QString &text);
    bool sync_running() const;
    // Moved markers: slide the loaded clips, or a full sync when the pre-roll
    // changed or the clips no longer match the markers.
    void _resync_guides_after_move();
    bool _reposition_guide_clips();
    // The engine's clips placed on the cut timeline while the cut preview is
    // loaded, else back at their output positions.
    void remap_clips_for_cuts();
    void place_indicator();
    void release_sync_worker();
    // Song going away: a running sync is cancelled and its result dropped.
    void clear_for_new_song();
    // Teardown: cancel and wait for the sync worker, wait for TTS workers.
    void shutdown(int sync_wait_ms, int tts_wait_ms);

    // ---- voice ----
    bool _ensure_guide_cue(const QString &text);
    // `found`: the cues looked up with the voice they were placed in.
    void _note_skipped_guide_cue(const StoredCues *found = nullptr);
    void _open_guide_recorder(const QString &focus_text);
    std::pair<bool, bool> _resolve_guides_to_active_voice();
    void _rewire_guide_marker_audio();
    bool _cue_missing_from_active_store(const ojson &marker) const;
    void reconcile_guide_voice();
    void on_guide_voice_mode_changed(const QString &new_mode);
    // `chars`: the characters billed, when not the distinct texts' (regenerations
    // price one job per cue file).
    bool _gate_guide_cue_spend(const std::vector<ojson> &markers, const QString &title,
                               const std::optional<QString> &question = std::nullopt, bool quiet = false,
                               bool ask_when_free = true, std::optional<qint64> chars = std::nullopt);
    CuePlan plan_for(const std::vector<ojson> &markers, std::optional<qint64> chars = std::nullopt) const;
    // Characters of the jobs regenerating these markers: each cue file's text once.
    qint64 job_chars(const std::vector<ojson> &markers) const;
    double _get_voice_speed() const;
    // A new guide record gets its audio: an existing cue attached now, else
    // a generation started when the voice allows it. Records by key.
    // `found`: the cue as found off this thread, used without touching the disk.
    void attach_cue_audio(ojson &marker, const StoredCues *found = nullptr);
    void _on_tts_finished(quint64 key, const QString &path, qint64 duration_ms, bool ok);
    void _regenerate_single_guide(int index);
    void _regenerate_or_rerecord(const QList<int> &indices);
    void _preview_marker(int index);
    void _resolve_imported_guides();
    // Where a marker's generated cue goes: a standard text to the TTS store,
    // any other to the song's raw_guides folder (made when missing).
    QString generation_target(const ojson &marker, bool make_folder) const;
    // Any thread: removes the song's raw_guides folder when this run made it
    // and it is still empty; one the user had, or one holding files, stays.
    static void remove_cue_folder_made(const QString &song_dir);
    // The modal dialog of the voice setup (built, not run; tests grab it).
    std::unique_ptr<QMessageBox> build_voice_setup_box(const QString &text) const;
    bool tts_running() const;

public slots:
    void _on_guide_regions_changed();
    void _on_regenerate_guides_requested(const QString &kind);

public:
    // Starts one TTS job; `done` runs on the GUI thread with the worker's
    // outcome and error text.
    TTSWorker *start_tts(const SpeechCredential &cred, const QString &text, const QString &path,
                         std::function<void(const QString &, qint64, bool, const QString &)> done);

private:
    // One worker at a time over `keys`; `each` handles every result,
    // `finish` runs after the last.
    struct Chain;
    void run_chain(std::shared_ptr<Chain> chain);
    void start_voice_switch_chain(const std::vector<quint64> &keys, const SpeechCredential &cred);
    void start_chart_chain(const std::vector<quint64> &keys, const SpeechCredential &cred);
    // Regenerates the markers with these keys: one job per distinct target
    // file, its result given to every marker sharing that file.
    void regenerate_keys(const std::vector<quint64> &keys);
    std::vector<ojson> guide_markers_of(const QList<int> &indices) const;
    void after_audio_change(bool audio_changed);
    void open_recorder_for(const QString &focus_text, bool marker_waiting = false);

    // Kept facts while the file is unchanged, else read here.
    Result<CueAudioFacts> cue_facts(const QString &path);

    WorkbenchWidget &wb_;
    std::map<QString, CueAudioFacts> known_cues_;
    quint64 sync_token_ = 0;  // the song token the running sync started with
    bool rewiring_ = false;
    bool skipped_noticed_ = false;
};

} // namespace qv
