#include "core/engine/warp_audio_engine.h"

#include "core/audio/resample.h"
#include "core/audio/segment_floats.h"
#include "core/engine/guide_hold.h"
#include "core/engine/live_feed.h"
#include "core/engine/locked_list.h"
#include "core/timing/time_stretch.h"
#include "core/util/background_release.h"
#include "core/util/rounding.h"

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

Q_LOGGING_CATEGORY(lcWarp, "warp_engine")

namespace qv {

using engine_detail::append_locked;
using engine_detail::extract_locked;
using engine_detail::snapshot_locked;

namespace {

constexpr double kNoPitch = 1e-6;
constexpr double kSamePitch = 1e-9;
constexpr double kUnitRatio = 1e-9;
constexpr int kChunk = live::kPieceFrames;  // largest block mixed in one piece
constexpr int64_t kContinueSlack = 2;
// How long a pass waits for the callback to play its fade out: a few
// blocks of any device. A fade not played by then is freed by a later change.
constexpr auto kFadeWait = std::chrono::milliseconds(200);

double clamp_ratio(double r) {
    if (!std::isfinite(r)) return 1.0;
    return std::clamp(r, MIN_RATIO, MAX_RATIO);
}

double clamp_pitch(double st) {
    if (!std::isfinite(st)) return 0.0;
    return std::clamp(st, MIN_SEMITONES, MAX_SEMITONES);
}

int usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Threads for a pass of `stems` whole-stem renders, one stem per thread at a
// time, at most eight. One core is left to the playback threads, unless
// there are four or more and taking it too saves a whole round of renders:
// eight stems on four cores render in two rounds, not three (on eight, in
// one, not two).
int render_threads(int stems, int cores) {
    const int spare = std::clamp(cores - 1, 1, 8), all = std::clamp(cores, 1, 8);
    const auto rounds = [stems](int threads) { return (stems + threads - 1) / threads; };
    return std::min(stems, cores >= 4 && rounds(all) < rounds(spare) ? all : spare);
}

bool is_percussive(TrackRole role) { return role == TrackRole::DRUMS || role == TrackRole::PERCUSSION; }

} // namespace

// ---- parameters -------------------------------------------------------------

const std::vector<WarpMarker> &WarpParams::song_layer(const QString &id) const {
    if (norm_markers.empty() || (norm_exempt_id && *norm_exempt_id == id)) return song_markers;
    return merged;
}

double WarpParams::track_pitch(const QString &id) const {
    const auto it = pitch_follow.find(id);
    const bool follows = it == pitch_follow.end() || it->second;
    // Song pitch may arrive unclamped from a loaded song; what reaches a
    // stretcher stays within the range the export renders.
    return follows ? clamp_pitch(pitch_semitones) : 0.0;
}

WarpMap WarpParams::full_map(const QString &id, int64_t orig_offset_frames, int sample_rate) const {
    const auto m = track_markers.find(id);
    static const std::vector<WarpMarker> none;
    const auto r = track_ratio.find(id);
    const double offset_ms = static_cast<double>(orig_offset_frames) * 1000.0 / sample_rate;
    return compose_output_map(m == track_markers.end() ? none : m->second,
                              r == track_ratio.end() ? 1.0 : r->second, offset_ms, song_layer(id),
                              tempo_ratio, sample_rate);
}

// ---- derivation records -----------------------------------------------------

struct WarpAudioEngine::Job {
    uint64_t uid = 0;
    uint64_t seq = 0;
    std::shared_ptr<const WarpParams> params;
    QString id;
    SharedFloatAudio orig;
    int64_t orig_offset = 0;
    bool prebaked = false;
    bool percussive = false;
    int rate = 44100;
    int channels = 2;
    int source_width = 2;
    // Whether the stem's current stretcher can be reused (same preset and rate).
    bool reusable_stretcher = false;
    bool spare_ready = false;
    // What the stem plays now, and what its render was made of.
    SharedFloatAudio current;
    std::shared_ptr<const StemRenderKey> current_key;
    // A render this derivation would need is left for later: the current
    // one plays on from the new start meanwhile.
    bool keep_render = false;
    // The song timeline (song frame -> engine frame) of `params`.
    std::shared_ptr<const WarpMap> on;
};

struct WarpAudioEngine::Derived {
    uint64_t uid = 0;
    uint64_t seq = 0;
    bool live = false;
    SharedFloatAudio orig;
    SharedFloatAudio data;
    SharedFloatAudio released_source;  // the stream's previous source, freed after the lock
    int64_t offset = 0;
    int64_t length = 0;
    std::shared_ptr<const WarpMap> map;
    double pitch = 0.0;
    int rate = 0;
    // New stretchers made for the stem; after the swap, the ones replaced.
    std::unique_ptr<Stretcher> stretcher, spare;
    bool cannot_transpose = false;
    std::shared_ptr<const StemRenderKey> key;  // of the render in `data`
    bool pending = false;                  // a render kept for later (keep_render)
    int64_t orig_offset = 0;               // the start it was derived for
    bool follows_song = false;             // placed on the song timeline (not prebaked)
    std::shared_ptr<const WarpMap> on;     // that timeline
};

// ---- construction -----------------------------------------------------------

WarpAudioEngine::WarpAudioEngine(EngineConfig config, std::shared_ptr<IAudioBackend> backend,
                                 StretcherFactory stretchers)
    : WarpAudioEngine(config, std::move(backend), std::move(stretchers), DeferOpen{}) {
    init_stream();
}

WarpAudioEngine::WarpAudioEngine(EngineConfig config, std::shared_ptr<IAudioBackend> backend,
                                 StretcherFactory stretchers, DeferOpen)
    : AudioEngine(config, std::move(backend), DeferOpen{}), stretchers_(std::move(stretchers)),
      live_(static_cast<bool>(stretchers_)), params_(std::make_shared<WarpParams>()) {
    scratch_in_.assign(static_cast<size_t>(live::kInputCapacity) * channels_, 0.0f);
    scratch_out_.assign(static_cast<size_t>(kChunk) * channels_, 0.0f);
    clock_ = timeline_of(params_);
    clock_params_ = params_;
    if (live_) qCInfo(lcWarp, "Warp engine: LIVE streaming enabled (instant tempo).");
}

WarpAudioEngine::~WarpAudioEngine() {
    // The stream must stop before the stems' stretchers go.
    close();
}

void WarpAudioEngine::stream_live_stems_elsewhere(bool transposes) {
    own_stretchers_ = false;
    elsewhere_transposes_ = transposes;
}

double WarpAudioEngine::tempo_ratio() const { return params()->tempo_ratio; }
SongTimeline WarpAudioEngine::clock_timeline() const {
    std::lock_guard l(lock_);
    return clock_;
}
// The clips move with clock_, whoever plays the clock.
SongTimeline WarpAudioEngine::guide_timeline() const { return WarpAudioEngine::clock_timeline(); }

SongTimeline WarpAudioEngine::timeline_of(const std::shared_ptr<const WarpParams> &p) const {
    // The layer every stem but a normalisation-exempt one plays through.
    return SongTimeline::make(p->tempo_ratio, p->norm_markers.empty() ? p->song_markers : p->merged, sample_rate_);
}
double WarpAudioEngine::pitch_semitones() const { return params()->pitch_semitones; }

std::shared_ptr<const WarpParams> WarpAudioEngine::params() const {
    std::lock_guard l(lock_);
    return params_;
}

void WarpAudioEngine::edit_params(const std::function<void(WarpParams &)> &edit) {
    std::lock_guard writer(params_writer_);
    auto next = std::make_shared<WarpParams>(*params());
    edit(*next);
    std::shared_ptr<const WarpParams> old = std::move(next);
    {
        std::lock_guard l(lock_);
        std::swap(params_, old);
    }
    // `old` is released here, outside the lock.
}

void WarpAudioEngine::load_song_tempo_pitch(double tempo_ratio, double pitch_semitones) {
    edit_params([&](WarpParams &p) {
        p.tempo_ratio = tempo_ratio;
        p.pitch_semitones = pitch_semitones;
        aimed_tempo_.reset();  // the song before's
    });
    // A song's stems come at its own tempo: its timeline is the clock's from
    // the start, with nothing to keep of the place on the previous one.
    const std::shared_ptr<const WarpParams> now = params();
    const SongTimeline timeline = timeline_of(now);
    std::vector<Derived> dropped;  // renders for the song before
    {
        std::lock_guard l(lock_);
        label_clock_locked(timeline);
        clock_params_ = now;
        dropped.swap(staged_);
    }
    free_in_background(std::move(dropped));
}

void WarpAudioEngine::label_clock_locked(const SongTimeline &timeline) {
    clock_ = timeline;
    drop_replaced_locked();
    if (!own_clock_) moved_timeline_ = TimelineMove{timeline, false};
}

SharedFloatAudio WarpAudioEngine::take_replaced_locked(const QString &model_id) {
    const auto it = std::find_if(replaced_.begin(), replaced_.end(), [&](const Replaced &r) { return r.id == model_id; });
    if (it == replaced_.end()) return nullptr;
    SharedFloatAudio data = std::move(it->data);
    replaced_.erase(it);
    return data;
}

void WarpAudioEngine::drop_replaced_locked() {
    for (Replaced &r : replaced_) released_.push_back(std::move(r.data));
    replaced_.clear();
}

// ---- deriving a stem's form -------------------------------------------------

WarpAudioEngine::Job WarpAudioEngine::job_for(AudioTrack &t,
                                              const std::shared_ptr<const WarpParams> &params) {
    const WarpTrackState &w = t.warp;
    Job job;
    job.uid = t.uid;
    job.seq = ++t.warp.derive_seq;
    job.params = params;
    job.id = t.model_id;
    job.orig = w.orig_data;
    job.orig_offset = w.orig_offset_frames;
    job.prebaked = w.prebaked;
    job.percussive = w.percussive;
    job.rate = sample_rate_;
    job.channels = channels_;
    job.source_width = t.source_width;
    job.reusable_stretcher = w.stretcher && w.stretcher->transient() == w.percussive &&
                             w.stretcher_rate == sample_rate_;
    job.spare_ready = w.spare_ready;
    job.current = t.data;
    job.current_key = w.render_key;
    return job;
}

std::shared_ptr<const StemRenderKey> WarpAudioEngine::render_key(const Job &job, const WarpMap &map) const {
    if (live_ || job.prebaked || !job.orig) return nullptr;
    const double pitch = job.params->track_pitch(job.id);
    std::vector<WarpPiece> pieces = warp_pieces(job.orig->frames(), map);
    // A map that only moves the stem plays its own buffer from elsewhere.
    if (std::abs(pitch) <= kNoPitch && pieces_shift_only(pieces)) return nullptr;
    auto key = std::make_shared<StemRenderKey>();
    key->source = job.orig;
    key->pieces = std::move(pieces);
    key->pitch = std::abs(pitch) > kNoPitch ? pitch : 0.0;
    key->percussive = job.percussive;
    key->rate = job.rate;
    return key;
}

bool WarpAudioEngine::renders(const Job &job) const {
    if (live_ || job.prebaked || !job.orig) return false;
    const auto key = render_key(job, job.params->full_map(job.id, job.orig_offset, job.rate));
    return key && !(job.current_key && job.current_key->same_render(*key));
}

WarpAudioEngine::Derived WarpAudioEngine::derive(const Job &job) const {
    Derived d;
    d.uid = job.uid;
    d.seq = job.seq;
    d.orig = job.orig;
    d.orig_offset = job.orig_offset;
    d.rate = job.rate;
    d.on = job.on;
    const int64_t frames = job.orig ? job.orig->frames() : 0;
    auto plain = [&] {
        d.data = job.orig;
        d.offset = job.orig_offset;
        d.length = frames;
    };
    if (job.prebaked || !job.orig) {
        plain();
        return d;
    }
    d.follows_song = true;
    const WarpMap map = job.params->full_map(job.id, job.orig_offset, job.rate);
    d.pitch = job.params->track_pitch(job.id);
    const bool pitched = std::abs(d.pitch) > kNoPitch;

    if (live_ && (!map.is_identity() || pitched)) {
        d.live = true;
        d.data = job.orig;
        const double start = map.map(0.0);
        d.offset = round_half_even_i64(start);
        d.length = std::max<int64_t>(1, round_half_even_i64(map.map(static_cast<double>(frames)) - start));
        d.map = std::make_shared<const WarpMap>(map);
        if (!own_stretchers_) {
            d.cannot_transpose = pitched && !elsewhere_transposes_;
            return d;
        }
        // Stretchers are made here, off the lock and off the audio thread.
        if (!job.reusable_stretcher) {
            d.stretcher = stretchers_(job.channels, job.rate, job.percussive);
            d.spare = stretchers_(job.channels, job.rate, job.percussive);
        } else if (!job.spare_ready) {
            d.spare = stretchers_(job.channels, job.rate, job.percussive);
        }
        for (Stretcher *s : {d.stretcher.get(), d.spare.get()}) {
            if (!s) continue;
            if (s->can_transpose()) s->set_transpose(d.pitch);
            else if (pitched) d.cannot_transpose = true;
        }
        return d;
    }
    d.key = render_key(job, map);
    d.offset = round_half_even_i64(map.map(0.0));
    if (!d.key) {
        // Only moved: the stem's own buffer, no copy.
        d.data = job.orig;
        d.length = frames;
        return d;
    }
    if (job.current && job.current_key && job.current_key->same_render(*d.key)) {
        d.data = job.current;  // the same render, placed anew
    } else if (job.keep_render) {
        d.data = job.current;
        d.key = job.current_key;
        d.pending = true;
    } else {
        const std::span<const float> src(job.orig->samples);
        const int ch = job.orig->channels;
        std::vector<float> rendered;
        if (!pieces_shift_only(d.key->pieces)) rendered = render_warp(src, ch, d.key->pieces, job.rate, job.percussive);
        if (pitched) {
            // The export keeps its warped stem in the stem's own sample format
            // before the pitch step; the search of the stretch picks its
            // segments from those very samples, so they are rounded the same here.
            if (!rendered.empty()) round_as_stored(rendered, job.source_width);
            rendered = stretch_offline(rendered.empty() ? src : std::span<const float>(rendered), ch, 1.0, job.rate,
                                       job.percussive, d.pitch);
        }
        auto out = std::make_shared<FloatAudio>();
        out->channels = ch;
        out->samples = std::move(rendered);
        d.data = std::move(out);
    }
    d.length = d.data ? d.data->frames() : 0;
    return d;
}

void WarpAudioEngine::apply_derived(AudioTrack &t, Derived &d) {
    WarpTrackState &w = t.warp;
    w.render_pending = d.pending;
    w.on_timeline = d.follows_song ? d.on : nullptr;
    std::swap(w.render_key, d.key);
    std::swap(t.data, d.data);
    t.offset_frames = d.offset;
    t.length_frames = d.length;
    if (!d.live) {
        w.live = false;  // the stretcher stays with the stem
        return;
    }
    w.live = true;
    std::swap(w.live_map, d.map);
    d.released_source = std::exchange(w.live_source, w.orig_data);
    w.pitch = d.pitch;
    if (d.stretcher) {
        std::swap(w.stretcher, d.stretcher);
        std::swap(w.spare, d.spare);
        w.stretcher_fresh = true;
        w.spare_ready = static_cast<bool>(w.spare);
        w.stretcher_rate = d.rate;
    } else {
        if (d.spare) {
            std::swap(w.spare, d.spare);
            w.spare_ready = true;
        }
        // The stream starts over: bring in the reset spare now, so the
        // callback's re-prime finds a fresh stretcher.
        if (!w.stretcher_fresh && w.spare_ready) {
            std::swap(w.stretcher, w.spare);
            w.spare_ready = false;
            w.stretcher_fresh = true;
        }
    }
    for (Stretcher *s : {w.stretcher.get(), w.spare.get()})
        if (s && s->can_transpose()) s->set_transpose(w.pitch);
    // Re-prime at the next block, at the source position the map gives for
    // the clock then: a changed map never leaves the stem at its old place.
    w.src_pos = 0;
    w.expect_start.reset();
}

bool WarpAudioEngine::commit_locked(Derived &d, bool fade) {
    AudioTrack *t = find_track_uid_locked(d.uid);
    if (!t || t->warp.derive_seq != d.seq) return false;  // removed, or overtaken by a newer change
    WarpTrackState &w = t->warp;
    if (d.follows_song && !d.live && d.on && w.orig_offset_frames != d.orig_offset) {
        // The start moved while it rendered: the render goes where the
        // start now is on its timeline (placed anew afterwards).
        d.offset += round_half_even_i64(d.on->map(double(w.orig_offset_frames))) -
                    round_half_even_i64(d.on->map(double(d.orig_offset)));
    }
    // A buffer not heard yet (the stem still comes in) is nothing to fade from.
    if (fade && !w.live && t->data && t->data != d.data && !t->joins) {
        if (w.fade_data) released_.push_back(std::move(w.fade_data));
        w.fade_data = t->data;
        w.fade_offset = t->offset_frames;
        w.fade_length = t->length_frames;
    }
    // A stem heard for the first time while the song plays comes in mid-song.
    const bool joins = !t->data && is_playing_.load();
    apply_derived(*t, d);
    if (joins && t->data) t->joins = true;
    return true;
}

void WarpAudioEngine::retime_locked(const SongTimeline &to, int64_t at) {
    const int64_t moved = std::max<int64_t>(0, round_half_even_i64(place_on(clock_, to, double(at))));
    // Guide cues move with the clock, in the same step as the stems.
    const auto move_cues = [&](const auto &cue) {
        for (auto &c : guide_clips_) {
            const int64_t old_start =
                std::exchange(c->offset_frames, round_half_even_i64(place_on(clock_, to, double(c->offset_frames))));
            cue(c->serial, old_start, c->length_frames, c->offset_frames);
        }
    };
    if (own_clock_) {
        // A cue the clock had reached plays on from where it was.
        guide_holds_.move_clock(at, moved, move_cues);
        const bool faded = std::any_of(tracks_.begin(), tracks_.end(), [](const auto &t) { return t->warp.fade_data; });
        // The callback holds the lock while it mixes: the next block starts
        // here, at the new clock.
        current_frame_ = moved;
        fade_old_start_ = at;
        fade_new_start_ = moved;
        fade_frames_ = faded ? swap_fade_frames(sample_rate_) : 0;
    } else {
        move_cues([](uint64_t, int64_t, int64_t, int64_t) {});  // the stream holds its own
        moved_timeline_ = TimelineMove{to, true};
    }
    clock_ = to;
    drop_replaced_locked();
}

void WarpAudioEngine::finish_fade() {
    const auto deadline = std::chrono::steady_clock::now() + kFadeWait;
    for (;;) {
        {
            std::lock_guard l(lock_);
            if (fade_frames_ == 0 || !is_playing_.load() || current_frame_.load() >= fade_new_start_ + fade_frames_)
                break;
        }
        // Not played yet (no callback runs): left to the next change.
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    drop_fades();
}

void WarpAudioEngine::drop_fades() {
    std::vector<SharedFloatAudio> released;
    {
        std::lock_guard l(lock_);
        drop_fades_locked();
        released.swap(released_);
    }
    free_in_background(std::move(released));
}

void WarpAudioEngine::drop_fades_locked() {
    fade_frames_ = 0;
    for (auto &t : tracks_)
        if (t->warp.fade_data) released_.push_back(std::move(t->warp.fade_data));
}

void WarpAudioEngine::stage_locked(Derived &d, std::vector<Derived> &dropped) {
    const AudioTrack *t = find_track_uid_locked(d.uid);
    if (!t || t->warp.derive_seq != d.seq) return;  // removed, or overtaken by a newer change
    const auto same = std::find_if(staged_.begin(), staged_.end(), [&](const Derived &s) { return s.uid == d.uid; });
    if (same != staged_.end()) {
        std::swap(*same, d);
        dropped.push_back(std::move(d));
    } else {
        staged_.push_back(std::move(d));
    }
}

bool WarpAudioEngine::swap_ready_locked(const WarpMap &to, std::vector<Derived> &dropped) {
    // What was overtaken or belongs to a stem that went never swaps in.
    for (auto it = staged_.begin(); it != staged_.end();) {
        const AudioTrack *t = find_track_uid_locked(it->uid);
        if (t && t->warp.derive_seq == it->seq) {
            ++it;
            continue;
        }
        dropped.push_back(std::move(*it));
        it = staged_.erase(it);
    }
    return std::all_of(tracks_.begin(), tracks_.end(), [&](const auto &t) {
        if (!follows_song(*t)) return true;
        const auto s = std::find_if(staged_.begin(), staged_.end(), [&](const Derived &d) { return d.uid == t->uid; });
        if (s != staged_.end()) return s->on && *s->on == to;
        return t->warp.on_timeline && *t->warp.on_timeline == to;
    });
}

bool WarpAudioEngine::follows_song(const AudioTrack &t) { return !t.warp.prebaked && t.warp.orig_data; }

void WarpAudioEngine::drop_staged(std::vector<Derived> &dropped) {
    std::lock_guard l(lock_);
    std::move(staged_.begin(), staged_.end(), std::back_inserter(dropped));
    staged_.clear();
}

void WarpAudioEngine::rederive(const std::function<bool(const AudioTrack &)> &pred) {
    std::shared_ptr<const WarpParams> params = this->params();
    std::vector<uint64_t> moved;  // stems whose start moved while they rendered
    for (;;) {
        const SongTimeline timeline = timeline_of(params);
        auto jobs = snapshot_locked<Job>(
            lock_, tracks_,
            [&](const auto &t) {
                if (!moved.empty()) return std::find(moved.begin(), moved.end(), t->uid) != moved.end();
                return !pred || pred(*t);
            },
            [&](auto &t) { return job_for(*t, params); });
        for (Job &j : jobs) j.on = timeline.map;
        moved.clear();
        std::vector<Derived> results(jobs.size());
        derive_all(jobs, results);
        // A newer song timeline asked for while this pass rendered overtakes
        // it: what it rendered for its own is never heard, and the next pass
        // renders for the newer one.
        std::shared_ptr<const WarpParams> newest = this->params();
        bool overtaken = newest != params && *timeline_of(newest).map != *timeline.map;
        bool params_moved = false;
        bool fading = false;
        std::vector<SharedFloatAudio> released;
        std::vector<Derived> dropped;  // freed after the lock
        std::vector<uint64_t> committed;
        committed.reserve(results.size());
        std::unique_lock<std::recursive_mutex> pushes = hold_pushes();
        {
            std::unique_lock l(lock_);
            // Parameters change only under the lock: one that came since the
            // check above is weighed again, so that what commits is current.
            while (params_ != newest) {
                newest = params_;
                l.unlock();
                overtaken = newest != params && *timeline_of(newest).map != *timeline.map;
                l.lock();
            }
            const auto commit = [&](Derived &d, bool fade) {
                if (!commit_locked(d, fade)) return;
                committed.push_back(d.uid);
                // A stem waiting for this render took a new start meanwhile.
                if (const AudioTrack *t = find_track_uid_locked(d.uid); t && t->warp.orig_offset_frames != d.orig_offset)
                    moved.push_back(d.uid);
            };
            if (*timeline.map == *clock_.map) {
                for (Derived &d : results) commit(d, false);
            } else {
                // Renders for another song timeline wait until every stem
                // that follows the song has its own: then they swap in
                // together and the song goes on from the place it had
                // reached, on the new timeline. Without renders waiting the
                // clock and its timeline stay as they are; with them a pass
                // may complete them though it brings none itself (the stem
                // they waited for went while its own render ran).
                for (Derived &d : results) {
                    if (!d.follows_song) commit(d, false);  // not placed on the song timeline
                    else if (overtaken) dropped.push_back(std::move(d));
                    else stage_locked(d, dropped);
                }
                if (std::none_of(tracks_.begin(), tracks_.end(), [](const auto &t) { return follows_song(*t); })) {
                    // Nothing placed on the song timeline: the clock takes
                    // the newest one as it stands.
                    if (params_ == params) {
                        label_clock_locked(timeline);
                        clock_params_ = params;
                    }
                    std::move(staged_.begin(), staged_.end(), std::back_inserter(dropped));
                    staged_.clear();
                } else if (!overtaken && swap_ready_locked(*timeline.map, dropped) && !staged_.empty()) {
                    const bool fade = own_clock_ && is_playing_.load();
                    for (Derived &d : staged_) commit(d, fade);
                    std::move(staged_.begin(), staged_.end(), std::back_inserter(dropped));
                    staged_.clear();
                    retime_locked(timeline, current_frame_.load());
                    clock_params_ = params;
                    fading = fade_frames_ > 0;
                }
            }
            if (!fading) drop_fades_locked();
            params_moved = params_ != params;
            released.swap(released_);
        }
        free_in_background(std::move(released));
        if (!committed.empty()) stems_changed(committed);
        if (pushes) pushes.unlock();
        // Parameters replaced by equal ones (a replaced stem's own settings
        // dropped with it and given again) leave this pass's renders current.
        if (params_moved && *this->params() == *params) params_moved = false;
        bool warn = false;
        for (const Derived &d : results) warn = warn || d.cannot_transpose;
        for (const Derived &d : dropped) warn = warn || d.cannot_transpose;
        if (warn) qCWarning(lcWarp, "Stretch backend lacks set_transpose; pitch preview off.");
        results.clear();  // replaced buffers and stretchers freed here
        dropped.clear();
        if (fading) finish_fade();
        refill_spares();
        // Parameters changed while rendering: the next pass picks them up;
        // else the stems moved meanwhile are placed anew.
        if (params_moved) {
            params = this->params();
            moved.clear();
        } else if (moved.empty()) {
            return;
        }
    }
}

void WarpAudioEngine::derive_all(const std::vector<Job> &jobs, std::vector<Derived> &results) const {
    // Pre-renders are whole offline stretches: spread the stems over the
    // cores this process may use, since the old buffers play until the last
    // of them is done.
    const int threads = live_ ? 1 : render_threads(static_cast<int>(jobs.size()), usable_cores());
    std::atomic<size_t> next{0};
    // Only stems that render count: a pass that moves stems is instant.
    std::function<void(int, int)> report;
    std::vector<char> rendering(jobs.size(), 0);
    int total = 0;
    {
        std::lock_guard l(defer_lock_);
        report = render_progress_;
    }
    if (report)
        for (size_t i = 0; i < jobs.size(); ++i) total += rendering[i] = renders(jobs[i]) ? 1 : 0;
    std::atomic<int> done{0};
    if (total > 0) report(0, total);
    // A failure on a helper thread reaches the caller as it did when every
    // stem was derived on the caller's thread, instead of ending the program.
    std::mutex failed_mutex;
    std::exception_ptr failed;
    auto work = [&] {
        try {
            for (size_t i = next++; i < jobs.size(); i = next++) {
                results[i] = derive(jobs[i]);
                if (rendering[i]) report(++done, total);
            }
        } catch (...) {
            std::lock_guard l(failed_mutex);
            if (!failed) failed = std::current_exception();
            next = jobs.size();  // the others stop at their next stem
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
    } catch (const std::system_error &) {
        // No thread to be had: the ones started and this one do the rest.
    }
    work();
    for (auto &t : helpers) t.join();
    if (failed) std::rethrow_exception(failed);
}

void WarpAudioEngine::rederive_uid(uint64_t uid) {
    rederive([uid](const AudioTrack &t) { return t.uid == uid; });
}

void WarpAudioEngine::rederive_first(const QString &model_id) {
    uint64_t uid = 0;
    {
        std::lock_guard l(lock_);
        if (AudioTrack *t = find_track_locked(model_id)) uid = t->uid;
    }
    if (uid) rederive_uid(uid);
}

void WarpAudioEngine::refill_spares() {
    if (!live_) return;
    struct Slot {
        uint64_t uid;
        std::unique_ptr<Stretcher> stretcher;  // a used spare, or null: make one
        bool transient;
        int rate;
    };
    auto refills = snapshot_locked<Slot>(
        lock_, tracks_,
        [](const auto &t) { return t->warp.stretcher && !t->warp.spare_ready; },
        [](auto &t) {
            WarpTrackState &w = t->warp;
            return Slot{t->uid, std::move(w.spare), w.stretcher->transient(), w.stretcher_rate};
        });
    if (refills.empty()) return;
    for (Slot &s : refills) {
        if (s.stretcher && s.stretcher->transient() == s.transient)
            s.stretcher->reset();
        else
            s.stretcher = stretchers_(channels_, s.rate, s.transient);
    }
    std::lock_guard l(lock_);
    for (Slot &s : refills) {
        AudioTrack *t = find_track_uid_locked(s.uid);
        if (!t || !s.stretcher) continue;
        WarpTrackState &w = t->warp;
        if (w.spare_ready || !w.stretcher || w.stretcher->transient() != s.stretcher->transient() ||
            w.stretcher_rate != s.rate)
            continue;
        if (s.stretcher->can_transpose()) s.stretcher->set_transpose(w.pitch);
        std::swap(w.spare, s.stretcher);
        w.spare_ready = true;
    }
    // Leftovers (a stem gone or changed meanwhile) are freed after the lock.
}

// ---- stems --------------------------------------------------------------------

void WarpAudioEngine::prepare_track(AudioTrack &t, const TrackModel &model, bool prebaked) {
    Prepared prepared = prepare_stem(t, model, prebaked);
    prepared_with_ = std::move(prepared.used);
    if (prepared.wanted) prepared.wanted();
}

WarpAudioEngine::Prepared WarpAudioEngine::prepare_stem(AudioTrack &t, const TrackModel &model, bool prebaked) {
    if (!prebaked) {
        // The stem plays as its song says, whatever the engine held for the id.
        const double ratio = clamp_ratio(model.stretch_ratio);
        const bool has_ratio = std::abs(ratio - 1.0) > kUnitRatio;
        const std::shared_ptr<const WarpParams> held = params();
        const auto r = held->track_ratio.find(model.id);
        const auto m = held->track_markers.find(model.id);
        const double held_ratio = r == held->track_ratio.end() ? 1.0 : r->second;
        const bool held_markers = m != held->track_markers.end();
        // Parameters are replaced only when they change: a render under way
        // would otherwise go round again.
        if (held_ratio != (has_ratio ? ratio : 1.0) || held_markers != !model.warp_markers.empty() ||
            (held_markers && m->second != model.warp_markers)) {
            edit_params([&](WarpParams &p) {
                if (has_ratio) p.track_ratio[model.id] = ratio;
                else p.track_ratio.erase(model.id);
                if (!model.warp_markers.empty()) p.track_markers[model.id] = model.warp_markers;
                else p.track_markers.erase(model.id);
            });
        }
    }
    WarpTrackState &w = t.warp;
    w.orig_data = t.data;
    w.orig_offset_frames = t.offset_frames;
    w.percussive = is_percussive(model.role);
    w.prebaked = prebaked;
    // The stem is not published yet: derive it without the lock.
    Prepared prepared{params(), nullptr};
    Job job = job_for(t, prepared.used);
    job.on = timeline_of(prepared.used).map;
    std::function<void()> wanted;
    {
        std::lock_guard l(defer_lock_);
        wanted = render_wanted_;
    }
    if (wanted && renders(job)) {
        // A render takes seconds for a long stem: the stem stays silent
        // until render_pending_stems() swaps it in.
        t.data.reset();
        t.length_frames = 0;
        place_on_clock_meanwhile(t, job);
        w.render_pending = true;
        return Prepared{nullptr, std::move(wanted)};
    }
    Derived d = derive(job);
    apply_derived(t, d);
    if (d.cannot_transpose) qCWarning(lcWarp, "Stretch backend lacks set_transpose; pitch preview off.");
    return prepared;
}

int64_t WarpAudioEngine::end_placed(const AudioTrack &t, const WarpParams &own, const WarpParams &heard,
                                    int64_t length) const {
    WarpParams p = own;
    p.tempo_ratio = heard.tempo_ratio;
    p.pitch_semitones = heard.pitch_semitones;
    p.song_markers = heard.song_markers;
    p.norm_markers = heard.norm_markers;
    p.norm_exempt_id = heard.norm_exempt_id;
    p.merged = heard.merged;
    const WarpMap map = p.full_map(t.model_id, t.warp.orig_offset_frames, sample_rate_);
    const int64_t frames = t.warp.orig_data ? t.warp.orig_data->frames() : 0;
    return round_half_even_i64(map.map(double(frames))) - length;
}

Status WarpAudioEngine::replace_track(const TrackModel &model, const AudioSegment &segment, bool apply_extra_bar,
                                      bool prebaked, SharedFloatAudio prepared_array) {
    Result<std::unique_ptr<AudioTrack>> built =
        new_track(model, segment, apply_extra_bar, prebaked, std::move(prepared_array));
    if (!built) return fail(built.error());
    std::unique_ptr<AudioTrack> t = std::move(*built);
    const uint64_t uid = t->uid;
    Prepared prepared = prepare_stem(*t, model, prebaked);
    replacement_built(model.id);
    // Waiting for its render, with no form of its own on the timeline the
    // clock runs on, the stem plays on what the one it replaces plays there.
    const auto wants_carry = [&](const std::shared_ptr<const WarpMap> &clock) {
        const WarpTrackState &w = t->warp;
        return follows_song(*t) && !w.live && w.render_pending &&
               (!t->data || !w.on_timeline || *w.on_timeline != *clock);
    };
    const auto carried_from = [&](const AudioTrack *old) -> SharedFloatAudio {
        if (!old || !follows_song(*old) || old->warp.live || !old->data || !old->warp.on_timeline ||
            *old->warp.on_timeline != *clock_.map)
            return nullptr;
        return old->data;
    };
    bool swapped = false;
    std::vector<SharedFloatAudio> released;
    std::unique_lock<std::recursive_mutex> pushes;
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<const WarpMap> clock;
        std::shared_ptr<const WarpParams> heard;
        SharedFloatAudio carried;
        {
            std::lock_guard l(lock_);
            clock = clock_.map;
            heard = clock_params_;
            carried = carried_from(find_track_locked(model.id));
        }
        // Placed outside the lock (it allocates); a pass that moves the
        // clock or the old stem's buffer meanwhile sends it round again.
        std::optional<int64_t> carried_offset;
        if (carried && heard && wants_carry(clock))
            carried_offset = end_placed(*t, *params(), *heard, carried->frames());
        pushes = hold_pushes();
        std::lock_guard l(lock_);
        AudioTrack *old = find_track_locked(model.id);
        if (attempt < 8 && (clock_.map != clock || clock_params_ != heard || carried_from(old) != carried)) {
            if (pushes) pushes.unlock();
            continue;
        }
        if (carried_offset && carried_from(old) == carried && clock_.map == clock) {
            released.push_back(std::exchange(t->data, carried));
            t->length_frames = carried->frames();
            t->offset_frames = *carried_offset;
            t->warp.on_timeline = clock;
            t->warp.render_key.reset();
        } else if (wants_carry(clock_.map) && t->data) {
            // Its form for another timeline than the clock's is not heard.
            released.push_back(std::exchange(t->data, nullptr));
            t->length_frames = 0;
        }
        swapped = swap_in_locked(t);
        break;
    }
    if (swapped) free_in_background(std::move(t));
    else append_locked(lock_, tracks_, std::move(t));
    free_in_background(std::move(released));
    // Pushed to a stream elsewhere before any pass of renders pushes again.
    stem_replaced(model.id, uid);
    if (pushes) pushes.unlock();
    if (prepared.wanted) prepared.wanted();
    if (prepared.used && params() != prepared.used) rederive_uid(uid);  // the parameters moved on meanwhile
    return {};
}

void WarpAudioEngine::place_on_clock_meanwhile(AudioTrack &t, const Job &job) {
    std::shared_ptr<const WarpParams> heard;
    SongTimeline clock;
    SharedFloatAudio replaced;  // what the stem this one replaces played, if kept
    {
        std::lock_guard l(lock_);
        heard = clock_params_;
        clock = clock_;
        replaced = take_replaced_locked(t.model_id);
    }
    // Only while renders for another timeline are on their way: the stem
    // then plays with the others until they swap in together.
    if (heard && *clock.map != *job.on) {
        auto p = std::make_shared<WarpParams>(*job.params);  // the stem's own settings
        p->tempo_ratio = heard->tempo_ratio;
        p->pitch_semitones = heard->pitch_semitones;
        p->song_markers = heard->song_markers;
        p->norm_markers = heard->norm_markers;
        p->norm_exempt_id = heard->norm_exempt_id;
        p->merged = heard->merged;
        Job meanwhile = job_for(t, p);
        meanwhile.on = clock.map;
        if (!renders(meanwhile)) {
            Derived d = derive(meanwhile);
            apply_derived(t, d);
        } else if (replaced) {
            // Its form there would take a render of its own: what the stem
            // it replaces played plays on, placed to end where this one
            // will, as the edits that lengthen a stem at its start (a
            // click's extra bars) place it.
            const WarpMap map = p->full_map(t.model_id, meanwhile.orig_offset, meanwhile.rate);
            t.length_frames = replaced->frames();
            t.offset_frames = round_half_even_i64(map.map(double(meanwhile.orig->frames()))) - t.length_frames;
            t.data = std::move(replaced);
            t.warp.on_timeline = clock.map;
            t.joins = false;  // it plays on; it does not come in
        }
    }
    free_in_background(std::move(replaced));
}

void WarpAudioEngine::track_added(uint64_t uid) {
    SharedFloatAudio stale;
    {
        // A swap that landed between the stem's placing on the clock's
        // timeline and its append left that form on a timeline the clock has
        // left: the stem waits for its render, as one added after the swap.
        std::lock_guard l(lock_);
        AudioTrack *t = find_track_uid_locked(uid);
        if (t && t->warp.render_pending && t->data && t->warp.on_timeline && *t->warp.on_timeline != *clock_.map) {
            stale = std::move(t->data);
            t->length_frames = 0;
            t->warp.on_timeline.reset();
            t->warp.render_key.reset();
        }
    }
    free_in_background(std::move(stale));
    std::shared_ptr<const WarpParams> used = std::move(prepared_with_);
    if (!used) return;  // left to render_pending_stems(), which takes the parameters then in force
    if (params() != used) rederive_uid(uid);  // the parameters moved on meanwhile
}

void WarpAudioEngine::report_render_progress(std::function<void(int, int)> report) {
    std::lock_guard l(defer_lock_);
    render_progress_ = std::move(report);
}

void WarpAudioEngine::defer_stem_renders(std::function<void()> wanted) {
    std::lock_guard l(defer_lock_);
    render_wanted_ = std::move(wanted);
}

void WarpAudioEngine::render_pending_stems() {
    // By uid, not by the flag: parameters that change during the render send
    // those same stems round again once they are no longer pending.
    const std::vector<uint64_t> uids = snapshot_locked<uint64_t>(
        lock_, tracks_, [](const auto &t) { return t->warp.render_pending; }, [](const auto &t) { return t->uid; });
    if (uids.empty()) return;
    rederive([&uids](const AudioTrack &t) { return std::find(uids.begin(), uids.end(), t.uid) != uids.end(); });
}

void WarpAudioEngine::remove_track(const QString &model_id) {
    // While renders for another timeline are on their way, what the stem
    // plays on the clock's timeline is kept for one added in its place.
    const std::shared_ptr<const WarpMap> target = timeline_of(params()).map;
    std::vector<std::unique_ptr<AudioTrack>> gone =
        extract_locked(lock_, tracks_, [&](const auto &t) { return t->model_id == model_id; });
    SharedFloatAudio older;  // one kept before for the id
    {
        std::lock_guard l(lock_);
        older = take_replaced_locked(model_id);
        const AudioTrack *t = gone.empty() ? nullptr : gone.front().get();
        if (t && follows_song(*t) && !t->warp.live && t->data && t->warp.on_timeline &&
            *t->warp.on_timeline == *clock_.map && *target != *clock_.map)
            replaced_.push_back({model_id, t->data});
    }
    // The window stops holding the stem: its audio is freed off this thread.
    free_in_background(std::move(gone));
    free_in_background(std::move(older));
    edit_params([&](WarpParams &p) {
        p.track_ratio.erase(model_id);
        p.track_markers.erase(model_id);
        p.pitch_follow.erase(model_id);
    });
}

void WarpAudioEngine::update_track_offset(const QString &model_id, double offset_ms) {
    const int64_t frames = ms_to_frames(offset_ms);
    std::function<void()> wanted;
    {
        std::lock_guard l(defer_lock_);
        wanted = render_wanted_;
    }
    const std::shared_ptr<const WarpParams> params = this->params();
    const std::shared_ptr<const WarpMap> target = timeline_of(params).map;
    Job job;
    uint64_t placed = 0;
    {
        std::lock_guard l(lock_);
        AudioTrack *t = find_track_locked(model_id);
        // A start left as it was touches nothing; a stem still waiting for
        // its render takes the new start into it (one rendering now is
        // placed anew once it is done).
        if (!t || t->warp.orig_offset_frames == frames) return;
        const int64_t was = std::exchange(t->warp.orig_offset_frames, frames);
        const std::shared_ptr<const WarpMap> &on = t->warp.on_timeline;
        const bool swap_pending = !t->warp.live && on && t->data && *target != *clock_.map;
        // Waiting for its render, it may play meanwhile on the clock's
        // timeline what the stem it replaced played.
        const bool held = t->warp.render_pending && !t->warp.live && on && t->data && *on == *clock_.map;
        // One playing meanwhile on the clock's timeline moves there, below.
        if (t->warp.render_pending && !swap_pending && !held) return;
        if (swap_pending || held) {
            // Renders for another timeline (or its own) are on their way and
            // take the new start with them: until they swap in, the buffer
            // playing moves on the timeline it is placed on, so the stem
            // stays with the clock and the others.
            t->offset_frames += round_half_even_i64(on->map(double(frames))) - round_half_even_i64(on->map(double(was)));
            placed = t->uid;
        } else {
            job = job_for(*t, params);
            job.on = target;
        }
    }
    if (placed) {
        stems_changed({placed});
        return;
    }
    // A moved stem keeps its render, placed anew, unless song markers under
    // it change its shape: then, where renders are deferred, that render is
    // asked for like an added stem's and the current one plays from the new
    // start until it is done.
    job.keep_render = static_cast<bool>(wanted);
    Derived d = derive(job);
    bool committed = false;
    {
        std::lock_guard l(lock_);
        committed = commit_locked(d);
    }
    if (committed) stems_changed({job.uid});
    if (committed && d.pending) wanted();
    d = Derived{};  // the replaced buffer goes here, outside the lock
    if (this->params() != params) rederive_uid(job.uid);  // parameters moved on meanwhile
}

void WarpAudioEngine::clear() {
    AudioEngine::clear();
    std::vector<Derived> dropped;  // renders for the stems gone
    drop_staged(dropped);
    free_in_background(std::move(dropped));
    std::vector<SharedFloatAudio> released;
    {
        std::lock_guard l(lock_);
        drop_replaced_locked();
        released.swap(released_);
    }
    free_in_background(std::move(released));
    // A song's per-stem settings go with its stems: the next song's stems
    // play as that song says, even where their ids are the same.
    edit_params([](WarpParams &p) {
        p.track_ratio.clear();
        p.track_markers.clear();
        p.pitch_follow.clear();
    });
}

bool WarpAudioEngine::commit_track_eq(AudioTrack &t, const SharedFloatAudio &wet, const EqGains &gains,
                                      Released &released) {
    // The EQ applies at the source so that it composes with the warp.
    std::copy_n(gains.begin(), std::min<size_t>(gains.size(), 4), t.eq_gains.begin());
    released[0] = std::exchange(t.warp.orig_data, wet);
    if (t.warp.live) {
        // The stream reads on from its current source position.
        released[1] = std::exchange(t.warp.live_source, wet);
        released[2] = std::exchange(t.data, wet);
    }
    return true;
}

void WarpAudioEngine::track_eq_changed(uint64_t uid) {
    bool live_stem = false;
    {
        std::lock_guard l(lock_);
        AudioTrack *t = find_track_uid_locked(uid);
        if (!t) return;
        live_stem = t->warp.live;
    }
    if (!live_stem) rederive_uid(uid);
}

void WarpAudioEngine::set_track_ratio(const QString &model_id, double ratio) {
    const double r = clamp_ratio(ratio);
    edit_params([&](WarpParams &p) {
        if (std::abs(r - 1.0) <= kUnitRatio)
            p.track_ratio.erase(model_id);
        else
            p.track_ratio[model_id] = r;
    });
    rederive_first(model_id);
}

void WarpAudioEngine::set_track_warp_markers(const QString &model_id,
                                             const std::vector<WarpMarker> &markers) {
    edit_params([&](WarpParams &p) {
        if (markers.empty())
            p.track_markers.erase(model_id);
        else
            p.track_markers[model_id] = markers;
    });
    rederive_first(model_id);
}

void WarpAudioEngine::set_tempo_ratio(double ratio) {
    const double r = clamp_ratio(ratio);
    edit_params([&](WarpParams &p) {
        // A newer ratio aimed at before this call came keeps its place; the
        // aim answers this one call, so no later ratio is held back by it.
        const std::optional<double> aimed = std::exchange(aimed_tempo_, std::nullopt);
        if (aimed && *aimed != r) return;
        p.tempo_ratio = r;
    });
    rederive(nullptr);
}

void WarpAudioEngine::aim_tempo_ratio(double ratio) {
    const double r = clamp_ratio(ratio);
    edit_params([&](WarpParams &p) {
        aimed_tempo_ = r;
        p.tempo_ratio = r;
    });
}

void WarpAudioEngine::set_song_warp_markers(const std::vector<WarpMarker> &markers) {
    edit_params([&](WarpParams &p) {
        p.song_markers = markers;
        p.merged = merge_marker_layers(p.norm_markers, p.song_markers);
    });
    rederive(nullptr);
}

void WarpAudioEngine::set_tempo_norm(const std::vector<WarpMarker> &markers,
                                     std::optional<QString> exempt_id) {
    edit_params([&](WarpParams &p) {
        p.norm_markers = markers;
        p.norm_exempt_id = std::move(exempt_id);
        p.merged = merge_marker_layers(p.norm_markers, p.song_markers);
    });
    rederive(nullptr);
}

void WarpAudioEngine::set_pitch_semitones(double semitones) {
    const double st = clamp_pitch(semitones);
    const std::shared_ptr<const WarpParams> before = params();
    if (std::abs(st - before->pitch_semitones) <= kSamePitch) return;
    edit_params([&](WarpParams &p) { p.pitch_semitones = st; });
    if (live_) {
        repitch(nullptr);
        return;
    }
    // Only the stems that follow the song pitch sound different: the others
    // keep their render, and the change is heard once those are done.
    const std::shared_ptr<const WarpParams> after = params();
    rederive([&](const AudioTrack &t) {
        return std::abs(before->track_pitch(t.model_id) - after->track_pitch(t.model_id)) > kSamePitch;
    });
}

void WarpAudioEngine::set_track_pitch_follow(const QString &model_id, bool follows) {
    const std::shared_ptr<const WarpParams> before = params();
    {
        const auto it = before->pitch_follow.find(model_id);
        const bool current = it == before->pitch_follow.end() || it->second;
        if (current == follows) return;
    }
    edit_params([&](WarpParams &p) { p.pitch_follow[model_id] = follows; });
    // Without a song pitch the stem sounds the same either way.
    if (std::abs(before->track_pitch(model_id) - params()->track_pitch(model_id)) <= kSamePitch) return;
    uint64_t uid = 0;
    {
        std::lock_guard l(lock_);
        // A stem still waiting for its first render takes the follow with it.
        if (AudioTrack *t = find_track_locked(model_id); t && !t->warp.render_pending) uid = t->uid;
    }
    if (uid) repitch([uid](const AudioTrack &t) { return t.uid == uid; });
}

void WarpAudioEngine::repitch(const std::function<bool(const AudioTrack &)> &pred) {
    const std::shared_ptr<const WarpParams> params = this->params();
    bool warn = false;
    // Live stems that stay live are retuned in place; the rest change form.
    auto others = snapshot_locked<uint64_t>(
        lock_, tracks_,
        [&](const auto &t) {
            if (pred && !pred(*t)) return false;
            if (t->warp.prebaked) return false;
            const double pitch = params->track_pitch(t->model_id);
            const WarpTrackState &w = t->warp;
            const bool stays_live = live_ && w.live && w.stretcher &&
                                    (std::abs(pitch) > kNoPitch || (w.live_map && !w.live_map->is_identity()));
            return !stays_live;
        },
        [](const auto &t) { return t->uid; });
    {
        std::lock_guard l(lock_);
        for (auto &t : tracks_) {
            if ((pred && !pred(*t)) || t->warp.prebaked) continue;
            WarpTrackState &w = t->warp;
            if (!w.live || !w.stretcher || std::find(others.begin(), others.end(), t->uid) != others.end())
                continue;
            const double pitch = params->track_pitch(t->model_id);
            if (!w.stretcher->can_transpose()) {
                warn = warn || std::abs(pitch) > kNoPitch;
                continue;
            }
            const int before = latency_frames(w);
            w.pitch = pitch;
            w.stretcher->set_transpose(pitch);
            if (w.spare && w.spare->can_transpose()) w.spare->set_transpose(pitch);
            // A stretcher whose delay depends on the pitch must start over,
            // or the stem would drift off the clock by the difference.
            if (latency_frames(w) != before) w.expect_start.reset();
        }
    }
    if (warn) qCWarning(lcWarp, "Stretch backend lacks set_transpose; pitch preview off.");
    for (uint64_t uid : others) rederive_uid(uid);
    refill_spares();
}

void WarpAudioEngine::set_track_role(const QString &model_id, TrackRole role) {
    uint64_t uid = 0;
    {
        std::lock_guard l(lock_);
        AudioTrack *t = find_track_locked(model_id);
        if (!t) return;
        t->is_click = role == TrackRole::CLICK;
        const bool percussive = is_percussive(role);
        if (percussive == t->warp.percussive) return;
        t->warp.percussive = percussive;
        if (!t->warp.live) return;
        uid = t->uid;
    }
    // A live stem gets a new stretcher with the other preset.
    rederive_uid(uid);
}

void WarpAudioEngine::set_track_role(const QString &model_id, const QString &role) {
    set_track_role(model_id, role_from_value(role).value_or(TrackRole::OTHER));
}

std::optional<int64_t> WarpAudioEngine::get_stretched_length_ms(const QString &model_id) const {
    std::lock_guard l(lock_);
    if (AudioTrack *t = find_track_locked(model_id)) return t->length_frames * 1000 / sample_rate_;
    return std::nullopt;
}

void WarpAudioEngine::convert_loaded_audio(int old_rate, int new_rate) {
    struct Item {
        uint64_t uid;
        SharedFloatAudio dry, orig;
    };
    auto items = snapshot_locked<Item>(lock_, tracks_, [](const auto &) { return true; },
                                       [](const auto &t) { return Item{t->uid, t->data_dry, t->warp.orig_data}; });
    std::vector<Item> converted;
    converted.reserve(items.size());
    for (const Item &it : items) {
        SharedFloatAudio dry = resample_audio(it.dry, old_rate, new_rate);
        SharedFloatAudio orig = it.orig == it.dry ? dry : resample_audio(it.orig, old_rate, new_rate);
        converted.push_back({it.uid, std::move(dry), std::move(orig)});
    }
    {
        std::lock_guard l(lock_);
        for (size_t i = 0; i < items.size(); ++i) {
            AudioTrack *t = find_track_uid_locked(items[i].uid);
            if (!t || t->data_dry != items[i].dry) continue;
            std::swap(t->data_dry, converted[i].dry);
            std::swap(t->warp.orig_data, converted[i].orig);
            t->warp.orig_offset_frames = rescale_frames(t->warp.orig_offset_frames, old_rate, new_rate);
            if (t->warp.live) t->warp.live_source = t->warp.orig_data;
        }
    }
    convert_clips_and_positions(old_rate, new_rate);
    {
        // The clock was rescaled with the stems: it stays on its timeline, now in frames of the new rate.
        const std::shared_ptr<const WarpParams> now = params();
        const SongTimeline timeline = timeline_of(now);
        std::lock_guard l(lock_);
        label_clock_locked(timeline);
        clock_params_ = now;
    }
    // Every stem takes its form again at the new rate, with stretchers made for it.
    rederive(nullptr);
}

// ---- transport and mix hooks --------------------------------------------------

void WarpAudioEngine::seek(double position_ms) { seek_on(position_ms, clock_timeline()); }

void WarpAudioEngine::seek_on(double position_ms, const SongTimeline &on) {
    refill_spares();
    std::vector<SharedFloatAudio> released;
    {
        std::lock_guard l(lock_);
        drop_fades_locked();  // a jump plays no fade
        released.swap(released_);
        // A swap that moved the clock since the caller read its timeline:
        // the same song time on the timeline the clock runs on now.
        int64_t frame = std::max<int64_t>(0, ms_to_frames(position_ms));
        if (!(on == clock_)) frame = std::max<int64_t>(0, round_half_even_i64(place_on(on, clock_, double(frame))));
        seek_frame_locked(frame);
    }
    free_in_background(std::move(released));
}

void WarpAudioEngine::stop() {
    refill_spares();
    AudioEngine::stop();
}

void WarpAudioEngine::pause() {
    AudioEngine::pause();
    // Playback resumes out of silence: there is nothing left to fade from.
    drop_fades();
}

void WarpAudioEngine::play() {
    {
        // Music that is not heard yet is not played past: the clock waits
        // at its place for the stems still rendering for the first time.
        std::lock_guard l(lock_);
        hold_for_renders_ = first_renders_pending_locked();
    }
    AudioEngine::play();
}

bool WarpAudioEngine::first_renders_pending_locked() const {
    return std::any_of(tracks_.begin(), tracks_.end(),
                       [](const auto &t) { return follows_song(*t) && t->warp.render_pending && !t->data; });
}

int64_t WarpAudioEngine::awaited_end_frames_locked() const {
    int64_t end = 0;
    for (const auto &t : tracks_) {
        if (!follows_song(*t) || !t->warp.render_pending || t->data) continue;
        const WarpMap map = params_->full_map(t->model_id, t->warp.orig_offset_frames, sample_rate_);
        end = std::max(end, round_half_even_i64(map.map(double(t->warp.orig_data->frames()))));
    }
    return end;
}

bool WarpAudioEngine::waiting_for_renders() const {
    std::lock_guard l(lock_);
    return is_playing_.load() && hold_for_renders_ && first_renders_pending_locked();
}

bool WarpAudioEngine::clock_held_locked() {
    if (hold_for_renders_ && !first_renders_pending_locked()) {
        hold_for_renders_ = false;
        // The song starts here, wherever the clock was left: every stem
        // starts with it, none comes in mid-song.
        for (auto &t : tracks_) t->joins = false;
    }
    return hold_for_renders_;
}

void WarpAudioEngine::set_track_state(const QString &model_id, bool mute, bool solo,
                                      std::optional<double> volume, std::optional<double> pan) {
    // A stem heard again re-primes at its next block: have its spare ready first.
    refill_spares();
    AudioEngine::set_track_state(model_id, mute, solo, volume, pan);
}

void WarpAudioEngine::set_track_comp_muted(const QString &model_id, bool comp_muted) {
    refill_spares();
    AudioEngine::set_track_comp_muted(model_id, comp_muted);
}

// ---- the callback side ------------------------------------------------------------

int WarpAudioEngine::max_mix_frames() const { return kChunk; }

int WarpAudioEngine::latency_frames(const WarpTrackState &w) const {
    if (!w.stretcher || !w.live_map) return 0;
    return live::latency_frames(*w.stretcher, *w.live_map, w.src_pos);
}

void WarpAudioEngine::reprime_locked(AudioTrack &t, int64_t clock_frame) {
    WarpTrackState &w = t.warp;
    if (!w.stretcher_fresh) {
        if (w.spare_ready) {
            // The spare was reset off this thread; the used one is reset
            // there later (refill_spares).
            std::swap(w.stretcher, w.spare);
            w.spare_ready = false;
        } else {
            w.stretcher->reset();  // no spare ready: two re-primes without a turn of the GUI
        }
    }
    w.stretcher_fresh = false;
    w.src_pos = live::prime(*w.stretcher, *w.live_map, w.live_source.get(), clock_frame, channels_,
                            scratch_in_.data(), scratch_out_.data());
}

void WarpAudioEngine::mix_crossfade(AudioTrack &t, float *block, int64_t start, int frames, double extra_gain) {
    const WarpTrackState &w = t.warp;
    const size_t n = static_cast<size_t>(frames) * channels_;
    float *in = scratch_out_.data();
    float *out = scratch_in_.data();
    std::fill_n(in, n, 0.0f);
    std::fill_n(out, n, 0.0f);
    AudioEngine::mix_track(t, in, start, frames, extra_gain);
    mix_source(out, channels_, start - fade_new_start_ + fade_old_start_, frames,
               MixSource{w.fade_data->samples.data(), w.fade_data->channels, w.fade_data->frames(), w.fade_offset,
                         w.fade_length, t.volume, t.pan},
               extra_gain);
    const size_t samples = static_cast<size_t>(frames) * channels_;
    for (size_t k = 0; k < samples; ++k) block[k] += in[k];
    swap_crossfade(block, out, in, channels_, start, frames, fade_new_start_, fade_frames_);
}

void WarpAudioEngine::mix_track(AudioTrack &t, float *block, int64_t start, int frames,
                                double extra_gain) {
    WarpTrackState &w = t.warp;
    if (!w.live || !w.stretcher || !w.live_map) {
        if (w.fade_data && fade_frames_ > 0 && start < fade_new_start_ + fade_frames_ && start + frames > fade_new_start_)
            mix_crossfade(t, block, start, frames, extra_gain);
        else
            AudioEngine::mix_track(t, block, start, frames, extra_gain);
        return;
    }
    const int64_t span_start = t.offset_frames, span_end = t.offset_frames + t.length_frames;
    if (span_end <= start || span_start >= start + frames) return;
    const int64_t range_start = std::max<int64_t>(0, span_start - start);
    const int64_t range_end = std::min<int64_t>(frames, span_end - start);
    const int nout = static_cast<int>(range_end - range_start);
    if (nout <= 0) return;
    const int64_t clock_frame = start + range_start;

    if (!w.expect_start || std::abs(*w.expect_start - start) > kContinueSlack)
        reprime_locked(t, clock_frame);
    w.expect_start = start + frames;

    w.src_pos = live::stream(*w.stretcher, *w.live_map, w.live_source.get(), w.src_pos, nout, channels_,
                             scratch_in_.data(), scratch_out_.data());

    mix_coming_in(t, block, start, frames,
                  MixSource{scratch_out_.data(), channels_, nout, clock_frame, nout, t.volume, t.pan}, extra_gain);
}

} // namespace qv
