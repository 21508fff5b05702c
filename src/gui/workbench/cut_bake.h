#pragma once
// The cut preview's render: every stem of a song through the same per-stem
// path the export uses (extra bar, warp or stretch with pitch, comp, the
// song cuts and their seams), on a small pool, each result converted to the
// engine's samples on the worker so that the GUI thread only swaps buffers.
// Reads only the copies it is given and the processor's content cache.
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"
#include "core/export/audio_processor.h"
#include "core/model/song_model.h"
#include "core/model/track_model.h"
#include "core/model/warp_marker.h"

#include <QString>

#include <vector>

namespace qv {

struct CutBakeJob {
    TrackModel track;
    AudioSegment raw;                      // the unprocessed buffer (before click edits)
    std::vector<WarpMarker> song_markers;  // the stem's song layer
};

struct CutBakeInput {
    quint64 sequence = 0;
    quint64 song_token = 0;  // the song the bake started for
    std::vector<CutBakeJob> jobs;
    std::vector<SongCut> cuts;
    qint64 pre_roll_ms = 0;
    double tempo_ratio = 1.0;
    bool warp_engine = true;
    int sample_rate = 44100;
    int channels = 2;
    SongModel song;  // for the performance pitch of each stem
};

struct CutBakeSegment {
    QString suffix;  // "" or "_bt"
    AudioSegment audio;
    SharedFloatAudio decoded;
};

struct CutBakeStem {
    TrackModel track;
    std::vector<CutBakeSegment> segments;
};

struct CutBakeResult {
    quint64 sequence = 0;
    quint64 song_token = 0;
    std::vector<CutBakeStem> stems;  // in job order; failed stems left out
    std::vector<SongCut> cuts;
    qint64 pre_roll_ms = 0;
};

// Renders every job with the processor's current cut context. A stem that
// fails is logged and left out. `decode` turns a rendered segment into the
// engine's samples (null: none).
using CutBakeDecode = std::function<SharedFloatAudio(const AudioSegment &, int rate, int channels)>;
CutBakeResult run_cut_bake(const AudioProcessor &processor, const CutBakeInput &input, const CutBakeDecode &decode,
                           int processors = 0);

} // namespace qv
