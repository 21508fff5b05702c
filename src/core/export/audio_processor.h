#pragma once
// Renders one song into its staging folder: every stem processed as the
// workbench plays it and encoded as MP3, the guide track, the device MIDI
// track, the lighting files and "song_manifest.json", written last. The same
// per-stem chain, without files, serves the listening renders (stereo mixes,
// the workbench's cut preview through a preview processor).
//
// A processor renders one song at a time. process_song runs on a worker
// thread; its stems run on a pool of at most MAX_STEM_THREADS threads that
// share the processor read-only.
#include "core/audio/audio_segment.h"
#include "core/export/cut_context.h"
#include "core/export/export_settings.h"
#include "core/midi/rig.h"
#include "core/model/guide_marker.h"
#include "core/model/lighting_cue.h"
#include "core/model/song_model.h"
#include "core/model/stereo_mix.h"
#include "core/model/track_model.h"
#include "core/store/project_manager.h"
#include "core/timing/warp_map.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// One rendered file of a stem.
struct StemSegment {
    QString suffix;  // "" for the main file, "_bt" for a comp backing file
    AudioSegment audio;
    bool keep = false;
    QString kind;  // "main", "comp_mute", "comp_main" or "comp_backing"
};

// (1-based step, total, item, status).
using RenderProgress =
    std::function<void(int step, int total, const QString &item, const QString &status)>;

// Regions in ms as (start, end) pairs.
using MsRegions = std::vector<std::pair<qint64, qint64>>;

// Manifest entries and a length in ms.
struct StepOutput {
    std::vector<ojson> entries;
    qint64 length_ms = 0;
};

// One stem job's outcome. A stem that cannot be decoded or processed is left
// out (no entries); `error` is set only when its file could not be written,
// which stops the render.
struct StemJobResult {
    std::vector<ojson> entries;
    qint64 length_ms = 0;
    QString display_name;
    QString error;
};

class AudioProcessor {
public:
    static constexpr int MAX_STEM_THREADS = 8;
    static constexpr qint64 COMP_FADE_MS = 20;

    // Renders the song's stereo mixes into a folder (render_stereo_mixes
    // unless replaced). Failures are logged by process_song, never raised.
    using StereoMixRenderer = std::function<Result<QStringList>(
        AudioProcessor &processor, const SongModel &song, const StereoMixConfig &config,
        const QString &out_dir, qint64 negative_time_padding_ms)>;
    using FeatureGate = std::function<bool(const std::string &feature_id)>;

    // Reads the encoder settings now; they stay fixed for the processor's life.
    explicit AudioProcessor(ProjectManager project_manager);
    AudioProcessor(ProjectManager project_manager, ExportSettings settings);
    // Without a project store or export settings, with an empty cut context
    // and a content cache: for the workbench's previews. Writes no files.
    static AudioProcessor for_preview();

    AudioProcessor(AudioProcessor &&) noexcept;
    AudioProcessor &operator=(AudioProcessor &&) noexcept;
    ~AudioProcessor();

    const ExportSettings &export_settings() const { return settings_; }
    const std::optional<ProjectManager> &project_manager() const { return pm_; }
    // Plugin features ("pedals", "qlc"); the plugin manager's answer by default.
    void set_feature_gate(FeatureGate gate) { feature_enabled_ = std::move(gate); }
    void set_stereo_mix_renderer(StereoMixRenderer renderer) { mix_renderer_ = std::move(renderer); }

    // Renders `song` (the caller's own copy; its staging_dir is set) with
    // `negative_time_padding_ms` of pre-roll before song time 0. A failure of
    // the staging folder, the guide or stem encodes, the MIDI track, the
    // lighting MIDI file or the manifest stops the render and is returned;
    // the song then has no manifest, so it does not count as exported.
    Status process_song(SongModel &song, qint64 negative_time_padding_ms = 0,
                        const RenderProgress &progress = {});
    // Stems the last render left out because they could not be decoded or
    // processed: such a render is incomplete.
    int skipped_stems() const { return skipped_stems_; }

    // Length in whole ms, 0 when the file cannot be decoded (logged).
    static qint64 get_audio_duration(const QString &filepath);

    // ---- shared render state -------------------------------------------
    // `tempo_ratio` absent: the song's own (listening renders).
    CutContext _build_cut_context(const SongModel &song, qint64 negative_time_padding_ms,
                                  std::optional<double> tempo_ratio = std::nullopt) const;
    void set_cut_context(CutContext context) { cut_context_ = std::move(context); }
    const CutContext &cut_context() const { return cut_context_; }

    // The bake gate: what of the performance is rendered into the audio.
    static double _export_tempo_ratio(const SongModel &song);
    static double _export_pitch_semitones(const SongModel &song, const TrackModel &track);
    static double _performance_pitch_semitones(const SongModel &song, const TrackModel &track);

    // ---- stems -----------------------------------------------------------
    // (entries, longest stem ms). `report(item)` is called on this thread
    // once per stem as it finishes. Fails only when a file cannot be written.
    Result<StepOutput> _export_stems(const SongModel &song, const QString &staging_dir,
                                     qint64 negative_time_padding_ms,
                                     const std::function<void(const QString &)> &report);
    // One pool job. `base_name` is the stem's output name without extension.
    StemJobResult _process_one_stem(const TrackModel &track, const QString &staging_dir,
                                    const QString &base_name, qint64 negative_time_padding_ms,
                                    double tempo_ratio,
                                    const std::vector<WarpMarker> &song_markers,
                                    double pitch_semitones, bool bake_eq) const;
    // The stem's final audio from its decoded source (before any click edit).
    Result<std::vector<StemSegment>> _render_stem_segments(
        const TrackModel &track, const AudioSegment &audio, qint64 negative_time_padding_ms,
        double tempo_ratio = 1.0, const std::vector<WarpMarker> &song_markers = {},
        double pitch_semitones = 0.0) const;
    // The comp split of already time-processed content. `region_map` maps a
    // source ms to a content ms; without one regions are scaled by `eff_ratio`.
    std::vector<StemSegment> _comp_segments(const AudioSegment &content, const TrackModel &track,
                                            qint64 total_padding_ms, double eff_ratio = 1.0,
                                            const std::function<double(double)> &region_map = {}) const;

    // Buffer operations: each returns a new buffer or the input unchanged.
    AudioSegment _stretch_segment(const AudioSegment &audio, double ratio,
                                  bool transient = false) const;
    AudioSegment _warp_segment(const AudioSegment &audio, const WarpMap &map,
                               bool transient = false) const;
    AudioSegment _pitch_segment(const AudioSegment &audio, double semitones,
                                bool transient = false) const;
    static AudioSegment _eq_segment(const AudioSegment &audio, const std::array<double, 4> &gains);
    static AudioSegment _pad_audio(const AudioSegment &audio, qint64 ms);
    static AudioSegment _apply_double_time(const AudioSegment &audio, bool enabled);
    static AudioSegment _apply_extra_bar(const AudioSegment &audio,
                                         const std::optional<ExtraBarEdit> &edit);
    static MsRegions _adjust_regions(const MsRegions &regions, qint64 ms);
    // Removes the cut windows with the current cut context. `track` null is
    // the combined click. Without `time_map` the context's is used.
    AudioSegment _apply_cuts(const AudioSegment &audio, const TrackModel *track,
                             qint64 total_padding_ms, bool already_padded = false,
                             const std::optional<CutTimeMap> &time_map = std::nullopt) const;
    static bool _is_click_like(const TrackModel *track);

    void clear_content_cache();
    size_t content_cache_size() const;

    // ---- guide track -----------------------------------------------------
    // The song's guide cues on the output timeline, or absent when no cue
    // has audio. Reads the current cut context. `tempo_ratio` absent: the
    // export tempo ratio.
    std::optional<AudioSegment> render_guide_mix(const SongModel &song,
                                                 qint64 negative_time_padding_ms,
                                                 std::optional<double> tempo_ratio = std::nullopt) const;
    std::pair<AudioSegment, bool> _build_guide_mix(const std::vector<GuideMarker> &markers,
                                                   qint64 total_duration_ms,
                                                   qint64 negative_time_padding_ms,
                                                   double tempo_ratio = 1.0,
                                                   const std::vector<WarpMarker> &song_markers = {}) const;
    static double _calc_marker_start(const GuideMarker &marker, const AudioSegment &clip);
    static std::vector<GuideMarker> _relocate_markers_for_cuts(const std::vector<GuideMarker> &markers,
                                                               const std::vector<SongCut> &cuts,
                                                               qint64 downbeat_ms = 0);
    Result<StepOutput> _export_guide_track(const SongModel &song, const QString &staging_dir,
                                           qint64 negative_time_padding_ms);
    // Rebuilds "guide_track.mp3" of an exported song from its project state.
    // False (with the reason logged) when there is nothing to rebuild; a
    // failed encode is returned as a failure.
    Result<bool> regenerate_guide_track(const QString &staging_dir);

    // ---- MIDI track ------------------------------------------------------
    // (entries, the song's program change number).
    Result<std::pair<std::vector<ojson>, int>> _export_midi_track(const SongModel &song,
                                                                  const QString &staging_dir,
                                                                  qint64 negative_time_padding_ms);
    static std::optional<AnyRig> _resolve_song_rig(int pc);
    static bool _rig_switch_on_load();
    static int _midi_channel();

    // ---- lighting and manifest ---------------------------------------------
    // Writes the lighting files; returns the names written. Only a failure of
    // "lighting_cues.mid" is returned; the workspace and video cues are logged.
    Result<QStringList> _export_lighting(const SongModel &song, const QString &staging_dir,
                                         qint64 negative_time_padding_ms);
    // The lighting cues of the song on the output timeline, sorted by start.
    std::vector<LightingCue> _compile_light_cues(const SongModel &song,
                                                 qint64 negative_time_padding_ms) const;
    Status _write_manifest(const SongModel &song, const QString &staging_dir,
                           const std::vector<ojson> &tracks, qint64 song_length_ms,
                           qint64 negative_time_padding_ms, int pc) const;
    // The manifest's "lyrics" text: rig load tag, command tag lines, lyric lines.
    QString _manifest_lyrics(const SongModel &song, qint64 negative_time_padding_ms, int pc) const;

private:
    struct ContentCache;

    bool feature_enabled(const char *feature) const;
    // Encodes one rendered buffer (mono fold as configured).
    Status encode_file(const AudioSegment &audio, const QString &path) const;
    AudioSegment mono_fold(const AudioSegment &audio) const;
    Result<StepOutput> render_combined_click(const SongModel &song, const TrackModel &intro,
                                             const TrackModel &click, const QString &staging_dir,
                                             qint64 negative_time_padding_ms, double tempo_ratio);
    Result<AudioSegment> place_click_part(const SongModel &song, const TrackModel &track,
                                          qint64 negative_time_padding_ms, double tempo_ratio) const;
    // Looks a processed buffer up in the content cache, computing it on a miss.
    AudioSegment content_transform(const AudioSegment &source, const TrackModel &track,
                                   const std::string &stage_key,
                                   const std::function<AudioSegment()> &compute) const;

    std::optional<ProjectManager> pm_;
    ExportSettings settings_;
    CutContext cut_context_;
    std::unique_ptr<ContentCache> cache_;  // previews only
    FeatureGate feature_enabled_;
    StereoMixRenderer mix_renderer_;
    int skipped_stems_ = 0;
};

// The song-layer markers a renderer applies to a stem (or, without an id,
// to the song's guide, MIDI and light cues).
std::vector<WarpMarker> song_layer_markers(const SongModel &song,
                                           const std::optional<QString> &track_id = std::nullopt);

// Silences the regions (ms pairs) of `audio`, keeping the rest at its own
// place; kept pieces longer than the fade fade out into and in from each
// region. Shared by the export and the workbench's live mute preview.
AudioSegment build_comp_muted_audio(const AudioSegment &audio, const MsRegions &regions_ms,
                                    qint64 fade_ms = AudioProcessor::COMP_FADE_MS);

// The display name of a stem: its file name without extension, underscores
// as spaces, every word capitalised.
QString stem_display_name(const QString &file_name);

} // namespace qv
