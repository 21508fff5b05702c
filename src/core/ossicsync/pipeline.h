#pragma once
// The one entry point of the lyric sync engine: speech-to-text of the vocal
// stems, reference lyrics from LRCLIB (with a language-model-assisted search
// as last resort) and an optional lyrics provider, then line timing by the
// section sync or, when that yields nothing, by word alignment with
// reconciliation. Blocks for the whole run (network exchanges, minutes):
// worker threads only. It changes no song, file or setting.
#include "core/model/synced_lyrics.h"
#include "core/naming/track_sanitizer.h"
#include "core/ossicsync/engine_records.h"
#include "core/ossicsync/lrclib_client.h"
#include "core/ossicsync/section_sync.h"
#include "core/ossicsync/stt_engine.h"
#include "core/plugins/plugin_api.h"
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

inline constexpr const char *PIPELINE_DEFAULT_MODEL = "google/gemini-2.5-flash";

struct PipelineResult {
    std::optional<TranscriptionResult> transcription;  // the one the sync used
    std::vector<TranscriptionResult> transcriptions;   // one per vocal file with words
    std::optional<LRCLIBResult> lrclib_result;
    std::optional<GeniusResult> genius_result;
    std::optional<OssicSyncResult> sync_result;
    std::optional<SyncedLyrics> synced_lyrics;
    std::vector<ojson> section_markers;         // {"name", "timestamp_ms"}
    std::map<QString, double> phase_times;      // seconds
    std::optional<QString> error;               // why the run stopped without a result
};

// Where the outside services are; empty values mean the public ones and the
// program's own plugin manager.
struct PipelineServices {
    QString elevenlabs_api_root;
    QString lrclib_api_root;
    std::optional<QString> llm_base_url;  // absent: the active provider's
    std::function<std::shared_ptr<LyricsProvider>()> lyrics_provider;
    // Replaces the section sync (tests reach the alignment path through it).
    std::function<SectionSyncOutcome(const std::optional<TranscriptionResult> &, const std::optional<LRCLIBResult> &,
                                     const std::optional<GeniusResult> &, int)>
        section_sync;
};

struct PipelineOptions {
    int duration_seconds = 0;  // whole seconds, 0 when not known
    QString elevenlabs_key;    // own key or marker; the client picks the route
    QString openrouter_key;    // empty: no language-model step but the algorithmic sections
    QString openrouter_model = QString::fromLatin1(PIPELINE_DEFAULT_MODEL);
    std::optional<QString> genius_key;  // accepted, not consulted
    bool use_genius = false;            // accepted, not consulted
    std::optional<SanitizedTrackInfo> sanitized_info;
    // (step from 1, total, step name, status text), on the calling thread.
    std::function<void(int step, int total, const QString &name, const QString &status)> progress_callback;
    // True when the caller wants the run to stop; tested between stages.
    std::function<bool()> cancel_check;
    PipelineServices services;
};

// A cancelled run returns what it had, with no error and no synced lyrics.
PipelineResult run_pipeline(const QStringList &vocal_track_paths, const QString &song_title,
                            const QString &artist_name, const PipelineOptions &options = {});
PipelineResult run_pipeline(const QString &vocal_track_path, const QString &song_title, const QString &artist_name,
                            const PipelineOptions &options = {});

// Duet mode: every word in start order, a word heard on two tracks at
// overlapping times kept once.
TranscriptionResult merge_transcriptions(const std::vector<TranscriptionResult> &transcriptions);

// The engine's lines as the song's lyric records.
SyncedLyrics to_synced_lyrics(const std::vector<SyncedLine> &lines, bool from_lrclib, bool from_provider,
                              const QString &raw_transcription);

// The language-model-assisted LRCLIB search: canonical titles from the model,
// each tried by exact lookup and search.
std::optional<LRCLIBResult> llm_assisted_lrclib_search(LRCLIBClient &client, const SanitizedTrackInfo &info,
                                                       int duration_seconds, const QString &api_key,
                                                       const QString &model,
                                                       const std::optional<QString> &base_url = std::nullopt,
                                                       const std::function<void(const QString &)> &status = {});
QString llm_search_prompt(const QString &title, const QString &artist, int duration_seconds);
const ojson &llm_search_schema();

} // namespace qv
