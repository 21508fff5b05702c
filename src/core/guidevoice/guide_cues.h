#pragma once
// Cue audio of the workbench's guide markers, without widgets: where a
// custom cue's file is found, which voice a file belongs to, the loudest
// sample of a cue, the legacy alignment rule, and the guide clips and lane
// regions built from a marker list (run on the guide sync worker).
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"
#include "core/dsp/multi_res_peaks.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace qv {

// The song's generated cue for a custom text at a user time:
// "guide_" + slug + "_" + ms + ".mp3"; empty when the text has no slug.
QString generated_cue_filename(const QString &text, qint64 time_ms);

// The folders searched for a custom cue's file, in order: the self-record
// store first in self-record mode, last otherwise; empty and missing
// folders dropped.
QStringList custom_cue_folders(const QString &raw_guides_dir, const QString &self_record_dir, bool self_record_mode);

// A file of the active voice: a recording ("_rec.mp3") exactly in self-record mode.
bool cue_file_is_active_kind(const QString &path, bool self_record_mode);

// Existing audio of a custom cue: the files "guide_<slug>_*.mp3" of each
// folder in name order, folders in the given order; the first of the active
// kind, else the first found. None for a text without a slug.
std::optional<QString> find_custom_cue_file(const QString &text, const QStringList &folders, bool self_record_mode);

// Milliseconds from the cue's start to its first loudest sample (mono mix);
// 0 for an empty cue.
double peak_offset_ms(const AudioSegment &audio);

// What a cue file's audio gives the marker that plays it, with the file's
// size and modification time as they were when it was read.
struct CueAudioFacts {
    qint64 duration_ms = 0;
    double peak_offset_ms = 0.0;
    qint64 size = -1;
    qint64 modified_ms = 0;
};
// Decodes `path`: any thread (the decoder may run a program for an MP3).
Result<CueAudioFacts> read_cue_audio_facts(const QString &path);
// The file at `path` is still the one `facts` were read from.
bool cue_facts_current(const CueAudioFacts &facts, const QString &path);

// Records without an alignment get "end" (is_end_aligned), "peak" (a guide
// count text) or "start"; then every is_end_aligned follows its alignment.
void normalize_marker_alignments(std::vector<ojson> &markers);

// Two cue paths name one file: separators and dot segments normalised,
// letter case folded where the platform's file names ignore it. An empty
// side never matches.
bool same_cue_path(const QString &a, const QString &b);

// ---- guide sync --------------------------------------------------------------

struct GuideSyncRegion {
    int marker_index = 0;
    QString text;
    int64_t start_sample = 0;  // region rate, from user time 0 (negative in the pre-roll)
    int64_t duration_samples = 0;
    QString audio_file;
    PeaksPtr peaks;
};

struct GuideSyncClip {
    QString clip_id;  // the marker's index as decimal text
    SharedFloatAudio audio;  // two channels at the clip rate
    double offset_ms = 0.0;  // base offset, absolute source ms (may carry a fraction)
};

// Where a clip starts in absolute source ms: its start in user time (which
// keeps a peak offset's fraction) plus the whole-ms pre-roll. The full sync
// and the fast move path both place clips by this rule and round only the
// engine's offset, so neither leaves a clip 1 ms off the other.
double guide_clip_base_ms(double start_ms, double pre_roll_ms);

struct GuideSyncResult {
    std::vector<GuideSyncRegion> regions;
    std::vector<GuideSyncClip> clips;
};

// Regions count samples at the canvas's rate, clips carry frames at the
// engine's rate; the two may differ.
struct GuideSyncRates {
    int region_rate = 44100;
    int clip_rate = 44100;
};

using CueDecoder = std::function<Result<AudioSegment>(const QString &path)>;

// One region and one clip per guide marker whose file exists and decodes,
// in marker order. Peak-aligned markers get their peak offset measured and
// written back into `markers` (the caller's copy). A marker that fails is
// logged and skipped. None when `cancelled` turned true before a marker.
std::optional<GuideSyncResult> build_guide_sync(std::vector<ojson> &markers, qint64 pre_roll_ms,
                                                const GuideSyncRates &rates, const CueDecoder &decode,
                                                const std::function<bool()> &cancelled = {});

} // namespace qv
