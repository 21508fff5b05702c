#pragma once
// The records a playback engine holds: stems and guide-cue clips placed on
// the engine timeline. They belong to the engine and are read and written
// only while holding its lock.
#include "core/audio/float_audio.h"
#include "core/timing/stretcher.h"
#include "core/timing/warp_map.h"

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv {

// What a pre-rendered stem was rendered from and how.
struct StemRenderKey {
    SharedFloatAudio source;
    std::vector<WarpPiece> pieces;
    double pitch = 0.0;
    bool percussive = false;
    int rate = 0;
    bool same_render(const StemRenderKey &o) const {
        return source == o.source && pitch == o.pitch && percussive == o.percussive && rate == o.rate &&
               same_pieces(pieces, o.pieces);
    }
};

// What the warp engine keeps beside a stem (unused by the plain engine).
struct WarpTrackState {
    // The unwarped source after EQ, and its unwarped offset: every
    // derivation starts from these.
    SharedFloatAudio orig_data;
    int64_t orig_offset_frames = 0;
    bool percussive = false;  // role Drums or Percussion: transient preset
    bool prebaked = false;    // already carries the whole export chain
    bool live = false;        // streamed through the stretcher

    // The stretcher in use, and a spare already reset for the next re-prime,
    // so the audio thread never has to reset one. `fresh`: reset and unused.
    std::unique_ptr<Stretcher> stretcher;
    bool stretcher_fresh = false;
    std::unique_ptr<Stretcher> spare;
    bool spare_ready = false;
    int stretcher_rate = 0;  // the rate the stretchers were made for

    std::shared_ptr<const WarpMap> live_map;  // source frame -> engine frame
    SharedFloatAudio live_source;
    double src_pos = 0.0;                     // feed position (live_feed.h)
    std::optional<int64_t> expect_start;      // block start that continues the stream
    double pitch = 0.0;                       // transposition in force

    // The buffer a retime replaced, played out through its crossfade.
    SharedFloatAudio fade_data;
    int64_t fade_offset = 0, fade_length = 0;

    // The song timeline (song frame -> engine frame) the stem's buffer is
    // placed on; null for a stem that does not follow the song.
    std::shared_ptr<const WarpMap> on_timeline;

    uint64_t derive_seq = 0;                  // newest derivation asked for
    // Added silent, or moved where its shape changes: its render still to come.
    bool render_pending = false;
    // What the render in `data` was made of, so that a change that leaves
    // it the same (a start that only moves the stem) reuses it.
    std::shared_ptr<const StemRenderKey> render_key;
};


struct AudioTrack {
    SharedFloatAudio data;      // what plays, after EQ (and warp)
    SharedFloatAudio data_dry;  // before EQ; `data` is this same buffer while the EQ is flat
    int sample_rate = 44100;
    int source_width = 2;       // bytes per sample of the decoded stem
    int64_t offset_frames = 0;  // engine-timeline frame of data's first frame
    int64_t length_frames = 0;  // span covered on the engine timeline
    double volume = 1.0;        // linear
    double pan = 0.0;           // -1 left .. +1 right
    bool mute = false;
    bool solo = false;
    bool comp_muted = false;
    bool is_click = false;
    QString model_id;
    std::array<double, 4> eq_gains{0.0, 0.0, 0.0, 0.0};

    // Came in while the song played: the callback fades it in from the first
    // block it mixes, when that is past the stem's first frame, as a swap's
    // new buffers come in (fade_in_from, lock held).
    bool joins = false;
    std::optional<int64_t> fade_in_from;

    uint64_t uid = 0;              // unique for the engine's lifetime
    uint64_t eq_requested = 0;     // EQ requests numbered in order
    uint64_t eq_applied = 0;       // number of the EQ in force
    WarpTrackState warp;
};

struct GuideClip {
    QString clip_id;
    SharedFloatAudio data;
    int sample_rate = 44100;
    int64_t offset_frames = 0;
    int64_t length_frames = 0;
    double volume = 1.0;
    // This cue with this audio, as its hold knows it (a record made later
    // where this one was is another cue).
    uint64_t serial = 0;
};

} // namespace qv
