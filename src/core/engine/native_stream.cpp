#include "core/engine/native_stream.h"

#include "core/util/background_release.h"
#include "core/util/rounding.h"

#include "core/engine/guide_hold.h"
#include "core/engine/live_feed.h"
#include "core/engine/spsc_queue.h"

#include <QLoggingCategory>

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcStream, "native_stream")

namespace qv {

namespace {

// States the callback has swapped out and a control or producer thread has
// not freed yet. When it is full the callback keeps its state a block longer.
constexpr size_t kRetireCapacity = 64;
constexpr int kChunksPerTurn = 2;           // a producer's turn on one stem
constexpr double kMapSlack = 2.0;           // source frames a map change may move a stem unnoticed
// Producers look at the rings this often while there are live stems (the
// callback never wakes them: a wake-up is a system call that can hand the
// audio thread's processor to the woken thread), and this often otherwise;
// control threads wake them at once for a new stem, a seek or new parameters.
constexpr auto kProducerPoll = std::chrono::milliseconds(4);
constexpr auto kProducerIdle = std::chrono::milliseconds(50);

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t m = a % b;
    return m < 0 ? m + b : m;
}

// What a producer streams a live stem from; replaced as a whole.
struct VoiceParams {
    std::shared_ptr<const WarpMap> map;
    SharedFloatAudio source;
    int64_t offset = 0;
    int64_t length = 0;
    double semitones = 0.0;
};

struct ChunkHeader {
    uint32_t epoch = 0;
    int32_t frames = 0;
    int64_t pos = 0;  // timeline frame of the chunk's first frame
};

// One live stem: its stretcher and the ring that carries its output from a
// producer to the callback.
struct Voice {
    Voice(int channels_, int chunk_frames_, int capacity_, std::unique_ptr<Stretcher> s, VoiceParams p)
        : channels(channels_), chunk_frames(chunk_frames_), capacity(capacity_),
          headers(static_cast<size_t>(capacity_)),
          pool(static_cast<size_t>(capacity_) * chunk_frames_ * channels_, 0.0f),
          sent(p), stretcher(std::move(s)), params(std::move(p)) {
        transposes = stretcher && stretcher->can_transpose();
        if (transposes) stretcher->set_transpose(params.semitones);
    }
    ~Voice() { delete pending.load(); }

    const int channels, chunk_frames, capacity;
    std::vector<ChunkHeader> headers;
    std::vector<float> pool;
    alignas(64) std::atomic<uint64_t> head{0};  // chunks written (producer)
    alignas(64) std::atomic<uint64_t> tail{0};  // chunks consumed (callback)

    // Callback side: frames of the front chunk already played.
    int front_used = 0;
    // Callback side: where it came in mid-song, fading in from there; -1 when not.
    int64_t fade_in_from = -1;

    // Written by the callback (or by a control thread while no callback
    // runs): the epoch and the timeline frame it starts at.
    std::atomic<uint32_t> epoch{0};
    std::atomic<int64_t> epoch_start{0};

    // New parameters from a control thread, taken by the next producer
    // turn; `sent` is the control side's copy of the latest.
    std::atomic<VoiceParams *> pending{nullptr};
    VoiceParams sent;

    // Producer side, one thread at a time.
    std::atomic<bool> claimed{false};
    std::unique_ptr<Stretcher> stretcher;
    VoiceParams params;
    bool transposes = false;
    uint32_t produced_epoch = 0;
    int64_t grid = 0;        // chunks end on grid + k x chunk_frames, like the blocks after a seek
    int64_t write_pos = 0;   // timeline frame of the next chunk
    double src_pos = 0.0;    // feed position (live_feed.h)
    bool primed = false;     // the stretcher is streaming toward write_pos
};

struct StemSlot {
    QString id;
    SharedFloatAudio data;          // a plain stem
    std::shared_ptr<Voice> voice;   // a live stem
    int64_t offset = 0;
    StemMix mix;
};

struct ClipSlot {
    QString id;
    SharedFloatAudio data;
    int64_t offset = 0;
    double volume = 1.0;
    uint64_t serial = 0;  // the engine's key of this cue with this audio, for its hold
};

struct MixSettings {
    bool guide_muted = false;
    bool dim_enabled = false;
    double dim_gain = 1.0;
    bool dim_click = false;
    OutputEnvelope envelope;
};

// What the callback mixes: immutable once sent.
struct MixState {
    std::shared_ptr<const std::vector<StemSlot>> stems;
    std::shared_ptr<const std::vector<ClipSlot>> clips;
    MixSettings settings;
    bool any_solo = false;
    std::shared_ptr<const TimelineMove> timeline;  // the move onto the timeline its stems are placed on
};

// The stem's slot in the state, looked for at `hint` first (stems keep
// their order); null when it has none.
const StemSlot *slot_of(const MixState &s, const QString &id, size_t hint) {
    const std::vector<StemSlot> &stems = *s.stems;
    if (hint < stems.size() && stems[hint].id == id) return &stems[hint];
    for (const StemSlot &st : stems)
        if (st.id == id) return &st;
    return nullptr;
}

bool plain(const StemSlot *st) { return st && !st->voice && st->data; }
// Absent, or still without its audio.
bool silent(const StemSlot *st) { return !st || (!st->voice && !st->data); }

bool audible(const MixState &s, const StemSlot &st) {
    return !st.mix.mute && !st.mix.comp_muted && !(s.any_solo && !st.mix.solo);
}

// Whether a plain stem of `now` is mid-way through its audio at frame `at`
// where `before` had nothing of it sounding (no audio, or muted or silent
// beside a solo there): it comes in mid-song.
bool joins_mid_song(const MixState &before, const MixState &now, int64_t at) {
    for (size_t i = 0; i < now.stems->size(); ++i) {
        const StemSlot &st = (*now.stems)[i];
        if (!plain(&st) || st.offset >= at || at >= st.offset + st.data->frames()) continue;
        const StemSlot *was = slot_of(before, st.id, i);
        if (silent(was) || (audible(now, st) && !audible(before, *was))) return true;
    }
    return false;
}

// Whether taking `next` after `old` puts the clock on another timeline.
bool moves_timeline(const MixState &old, const MixState &next) {
    return next.timeline && next.timeline != old.timeline;
}

using Plan = std::vector<std::shared_ptr<Voice>>;

// A producer thread's buffers.
struct Scratch {
    std::vector<float> in, out;
    void size_for(int channels) {
        const auto want = static_cast<size_t>(live::kInputCapacity) * channels;
        if (in.size() < want) in.assign(want, 0.0f);
        if (out.size() < static_cast<size_t>(live::kPieceFrames) * channels)
            out.assign(static_cast<size_t>(live::kPieceFrames) * channels, 0.0f);
    }
};

} // namespace

struct NativeStream::Impl {
    Impl(std::shared_ptr<IAudioBackend> b, StretcherFactory s, NativeStreamOptions o)
        : backend(std::move(b)), stretchers(std::move(s)), options(o) {
        stems_pub = std::make_shared<const std::vector<StemSlot>>();
        clips_pub = std::make_shared<const std::vector<ClipSlot>>();
        current = new MixState{stems_pub, clips_pub, {}, false};
        plan = std::make_shared<const Plan>();
        int threads = options.producer_threads;
        if (threads < 0)
            threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
        sem_init(&wake, 0, 0);
        for (int i = 0; i < threads; ++i) producers.emplace_back([this, i] { producer_loop(i); });
    }

    ~Impl() {
        {
            std::lock_guard l(reclaim_hook->mutex);
            reclaim_hook->impl = nullptr;
        }
        {
            std::lock_guard l(control);
            close_locked();
        }
        quit.store(true);
        for (size_t i = 0; i < producers.size(); ++i) sem_post(&wake);
        for (auto &t : producers) t.join();
        sem_destroy(&wake);
        // No callback runs any more: whatever is left is ours to let go of.
        std::lock_guard l(reclaim_mutex);
        std::vector<std::unique_ptr<const MixState>> left = take_retired_locked();
        for (const MixState *s : {pending_state.exchange(nullptr), fading, current})
            if (s) left.emplace_back(s);
        free_in_background(std::move(left));
    }

    // ---- control side (holding `control`) ----------------------------------

    void close_locked() {
        if (running) {
            if (device) (void)device->stop();
            stopped_locked();
        }
        device.reset();
    }

    // The callback no longer runs: apply what it had not taken yet.
    void stopped_locked() {
        running = false;
        let_go(std::exchange(fading, nullptr));
        if (const MixState *s = pending_state.exchange(nullptr, std::memory_order_acq_rel)) let_go(take_stopped(s));
        take_seek();
        reclaim();
    }

    // Takes a state while no callback runs: the clock moves with its
    // timeline, with nothing to fade. Returns the state it replaced.
    const MixState *take_stopped(const MixState *s) {
        const MixState *old = std::exchange(current, s);
        if (moves_timeline(*old, *s)) move_clock(*old);
        return old;
    }

    // Lets go of a state that will not play (any more). It may be the last
    // owner of a song's renders (the state a swap fades out from, one a
    // swap or a song change replaced): then it is freed off this thread;
    // one that holds only its own lists is freed here, so that states never
    // pile up anywhere, whatever the rate of calls.
    static void let_go(const MixState *s) {
        if (!s) return;
        const auto last = [](const auto &p) { return p && p.use_count() == 1; };
        bool frees_audio = false;
        if (s->stems.use_count() == 1)
            for (const StemSlot &st : *s->stems) frees_audio = frees_audio || last(st.data) || last(st.voice);
        if (s->clips.use_count() == 1)
            for (const ClipSlot &c : *s->clips) frees_audio = frees_audio || last(c.data);
        if (frees_audio) free_in_background(std::unique_ptr<const MixState>(s));
        else delete s;
    }

    // The callback needs only the newest state, so a state it has not taken
    // yet is replaced, never queued behind: a device that stopped calling
    // back holds one waiting state, and no caller ever waits for it.
    void post_state(const MixState *s) {
        reclaim();
        if (!running) {
            let_go(take_stopped(s));
            return;
        }
        // Only the callback takes a waiting state, so one handed back here
        // was never seen by it.
        let_go(pending_state.exchange(s, std::memory_order_acq_rel));
    }

    // Seeks too keep only the newest target; the callback applies it after
    // the state it takes in the same block.
    void post_seek(int64_t target, std::shared_ptr<const SongTimeline> on) {
        reclaim();
        // The callback reads a request only while it is outstanding.
        if (seeks_applied.load(std::memory_order_acquire) == seeks_sent.load(std::memory_order_relaxed))
            seek_requests.clear();
        seek_requests.push_back(std::make_unique<const SeekRequest>(SeekRequest{target, std::move(on)}));
        seek_request.store(seek_requests.back().get(), std::memory_order_relaxed);
        seek_target.store(target, std::memory_order_relaxed);
        seeks_sent.fetch_add(1, std::memory_order_release);
        if (!running) take_seek();
    }

    void publish() {
        auto *s = new MixState;
        s->stems = stems_pub;
        s->clips = clips_pub;
        s->settings = settings;
        s->timeline = timeline;
        s->any_solo = std::any_of(stems_pub->begin(), stems_pub->end(), [](const StemSlot &x) { return x.mix.solo; });
        post_state(s);
    }

    void publish_stems(bool voices_changed) {
        stems_pub = std::make_shared<const std::vector<StemSlot>>(stems);
        if (voices_changed) {
            auto p = std::make_shared<Plan>();
            for (const StemSlot &s : stems)
                if (s.voice) p->push_back(s.voice);
            std::shared_ptr<const Plan> old;
            {
                std::lock_guard l(plan_mutex);
                old = std::exchange(plan, std::move(p));
            }
        }
        publish();
        if (voices_changed) wake_producers(static_cast<int>(producers.size()));
    }

    void publish_clips() {
        clips_pub = std::make_shared<const std::vector<ClipSlot>>(clips);
        publish();
    }

    StemSlot *find_stem(const QString &id) {
        for (auto &s : stems)
            if (s.id == id) return &s;
        return nullptr;
    }

    // Where a new live stem starts: the clock, or the target of a seek the
    // callback has not applied yet.
    int64_t clock_hint() const {
        if (seeks_applied.load(std::memory_order_acquire) != seeks_sent.load(std::memory_order_relaxed))
            return seek_target.load(std::memory_order_relaxed);
        return frame.load(std::memory_order_acquire);
    }

    // Hands new parameters to the stem's producer.
    void send_params(Voice &v, const VoiceParams &p) {
        v.sent = p;
        delete v.pending.exchange(new VoiceParams(p), std::memory_order_acq_rel);
        wake_producers(1);
    }

    // Lets go of what the callback handed back; any non-real-time thread.
    // A state handed back may be the last owner of a song's stems (a swap of
    // renders, a song change), so it is freed off the calling thread too.
    void reclaim() {
        std::lock_guard l(reclaim_mutex);
        free_in_background(take_retired_locked());
    }
    void try_reclaim() {
        std::unique_lock l(reclaim_mutex, std::try_to_lock);
        if (l.owns_lock()) free_in_background(take_retired_locked());
    }
    std::vector<std::unique_ptr<const MixState>> take_retired_locked() {
        std::vector<std::unique_ptr<const MixState>> states;
        const MixState *s = nullptr;
        while (retired.pop(s)) states.emplace_back(s);
        return states;
    }

    // Control threads only.
    void wake_producers(int n) {
        if (producers.empty()) return;
        int value = 0;
        sem_getvalue(&wake, &value);
        for (int i = value; i < n; ++i) sem_post(&wake);
    }

    // ---- consumer side: the callback, or a control thread while none runs --

    // Takes the waiting state, handing the one it replaces back to be freed
    // off this thread; with no room for it, the change waits a block.
    void take_state() {
        if (!pending_state.load(std::memory_order_acquire)) return;
        // Room for the state replaced, or for one that ends its fade early.
        if (!retired.has_room(1)) return;
        // Only this thread empties the slot, so it still holds a state; the
        // old one is not touched here once it is handed back.
        const MixState *old = std::exchange(current, pending_state.exchange(nullptr, std::memory_order_acq_rel));
        const int64_t at = frame.load(std::memory_order_relaxed);
        if (!moves_timeline(*old, *current)) {
            if (last_playing && fade_length > 0) mark_voices_coming_in(*old, at);
            if (!fading && last_playing && fade_length > 0 && joins_mid_song(*old, *current, at)) {
                // It fades in as at a swap; the other stems play on.
                fading = old;
                fade_old = fade_new = at;
                fade_end = at + fade_length;
            } else {
                retired.push(old);
            }
            return;
        }
        const bool moved = move_clock(*old);
        if (moved && last_playing && fade_length > 0) {
            // The old stems play on from where they were while they fade.
            if (fading) retired.push(fading);
            fading = old;
            fade_old = at;
            fade_new = frame.load(std::memory_order_relaxed);
            fade_end = fade_new + fade_length;
        } else {
            retired.push(old);
        }
    }

    // Live stems that come in at `at`, mid-way past their start, where `before`
    // had them silent (absent, muted or silent beside a solo): they fade in
    // over the swap's fade as the plain stems do.
    void mark_voices_coming_in(const MixState &before, int64_t at) {
        for (size_t i = 0; i < current->stems->size(); ++i) {
            const StemSlot &st = (*current->stems)[i];
            if (!st.voice || st.offset >= at || !audible(*current, st)) continue;
            const StemSlot *was = slot_of(before, st.id, i);
            if (!was || !was->voice || !audible(before, *was)) st.voice->fade_in_from = at;
        }
    }

    // Puts the clock on the current state's timeline: at the same song time
    // when it keeps the place; true when it did. Live stems start over
    // there; guide cues the clock had reached play on from where they were.
    bool move_clock(const MixState &old) {
        const TimelineMove &move = *current->timeline;
        applied_tag.store(move.tag, std::memory_order_release);
        if (!move.keep_place || !old.timeline || !old.timeline->to.map || !move.to.map) return false;
        const int64_t at = frame.load(std::memory_order_relaxed);
        const int64_t target = std::max<int64_t>(0, round_half_even_i64(place_on(old.timeline->to, move.to, double(at))));
        frame.store(target, std::memory_order_release);
        // The state brings each cue's start on the new timeline.
        holds.move_clock(at, target, [&](const auto &cue) {
            const std::vector<ClipSlot> &before = *old.clips;
            for (size_t i = 0; i < current->clips->size(); ++i) {
                const ClipSlot &c = (*current->clips)[i];
                if (!c.data) continue;
                // Cues keep their order: look where it was first.
                auto was = i < before.size() && before[i].serial == c.serial ? before.begin() + std::ptrdiff_t(i)
                                                                              : before.end();
                if (was == before.end())
                    was = std::find_if(before.begin(), before.end(),
                                       [&](const ClipSlot &o) { return o.serial == c.serial; });
                if (was != before.end()) cue(c.serial, was->offset, c.data->frames(), c.offset);
            }
        });
        if (restart_voices(target)) {
            // As after a seek, the clock waits for the live stems to be ready there.
            hold_armed = true;
            hold_since = 0;
        }
        return true;
    }

    // Returns whether there was a live stem.
    bool restart_voices(int64_t target) {
        bool any = false;
        for (const StemSlot &s : *current->stems) {
            if (!s.voice) continue;
            Voice &v = *s.voice;
            v.epoch_start.store(target, std::memory_order_relaxed);
            v.epoch.fetch_add(1, std::memory_order_release);
            // Everything the ring holds is of the old epoch: free it for the producer.
            v.tail.store(v.head.load(std::memory_order_acquire), std::memory_order_release);
            v.front_used = 0;
            any = true;
        }
        return any;
    }

    // Fades the block's plain stems from what the fading state plays at the
    // old clock into what `out` holds of them, stems that come in mid-way
    // from silence; live stems and guide clips play on as they are.
    void crossfade(float *out, int64_t start, int frames) {
        if (start >= fade_end) {
            if (retired.push(fading)) fading = nullptr;
            return;
        }
        const size_t n = static_cast<size_t>(frames) * channels;
        float *old = fade_buf.data();
        float *now = scratch.data();
        std::fill_n(old, n, 0.0f);
        std::fill_n(now, n, 0.0f);
        mix(old, start - fade_new + fade_old, frames, *fading, current);
        mix(now, start, frames, *current, fading, fade_new);
        swap_crossfade(out, old, now, channels, start, frames, fade_new, fade_length);
    }

    // Applies the newest seek when one is outstanding.
    void take_seek() {
        const uint64_t serial = seeks_sent.load(std::memory_order_acquire);
        if (serial == seeks_applied.load(std::memory_order_relaxed)) return;
        const SeekRequest &req = *seek_request.load(std::memory_order_relaxed);
        int64_t target = req.frame;
        // Computed on a timeline the clock has left since: the same song time here.
        const SongTimeline *now = current->timeline ? &current->timeline->to : nullptr;
        if (req.on && req.on->map && now && now->map && req.on->map != now->map && *req.on->map != *now->map)
            target = std::max<int64_t>(0, round_half_even_i64(place_on(*req.on, *now, double(target))));
        frame.store(target, std::memory_order_release);
        restart_voices(target);
        fade_end = std::numeric_limits<int64_t>::min();  // a jump plays no fade
        holds.clear();  // nor plays a cue on
        hold_armed = true;
        hold_since = 0;
        seeks_applied.store(serial, std::memory_order_release);
    }

    // Mixes a live stem's block, through its fade when it comes in.
    void mix_coming_in(Voice &v, float *block, int64_t start, int frames, const MixSource &source, double gain) {
        const int64_t from = v.fade_in_from;
        if (from >= 0 && start >= from && start < from + fade_length) {
            const int n = static_cast<int>(std::min<int64_t>(frames, from + fade_length - start));
            for (int i = 0; i < n; ++i)
                mix_source(block + static_cast<size_t>(i) * channels, channels, start + i, 1, source,
                           gain * (1.0 - swap_fade_rest(start + i, from, fade_length)));
            mix_source(block + static_cast<size_t>(n) * channels, channels, start + n, frames - n, source, gain);
            return;
        }
        v.fade_in_from = -1;  // faded in, or left by a seek
        mix_source(block, channels, start, frames, source, gain);
    }

    // Copies the voice's output for [start, start + frames) into `out`;
    // returns the frames it had. Chunks of an old epoch or of the past are
    // dropped on the way.
    int take_live(Voice &v, int64_t start, int frames, float *out) {
        const int ch = v.channels;
        std::fill_n(out, static_cast<size_t>(frames) * ch, 0.0f);
        const uint32_t epoch = v.epoch.load(std::memory_order_relaxed);
        const int64_t end = start + frames;
        int64_t pos = start;
        int covered = 0;
        for (;;) {
            const uint64_t tail = v.tail.load(std::memory_order_relaxed);
            if (tail == v.head.load(std::memory_order_acquire)) break;
            const size_t slot = tail % static_cast<uint64_t>(v.capacity);
            const ChunkHeader &h = v.headers[slot];
            const int64_t c_end = h.pos + h.frames;
            if (h.epoch != epoch || c_end <= pos) {
                v.front_used = 0;
                v.tail.store(tail + 1, std::memory_order_release);
                continue;
            }
            int64_t c_begin = h.pos + v.front_used;
            if (c_begin < pos) {
                v.front_used += static_cast<int>(pos - c_begin);
                c_begin = pos;
            }
            if (c_begin >= end) break;
            const int64_t n = std::min(c_end, end) - c_begin;
            const float *src = v.pool.data() + (slot * v.chunk_frames + v.front_used) * ch;
            std::copy_n(src, n * ch, out + (c_begin - start) * ch);
            covered += static_cast<int>(n);
            v.front_used += static_cast<int>(n);
            pos = c_begin + n;
            if (v.front_used >= h.frames) {
                v.front_used = 0;
                v.tail.store(tail + 1, std::memory_order_release);
            }
            if (pos >= end) break;
        }
        return covered;
    }

    // Whether the voice's ring holds [start, start + frames) of its epoch.
    bool live_ready(Voice &v, int64_t start, int frames) {
        const uint32_t epoch = v.epoch.load(std::memory_order_relaxed);
        const int64_t end = start + frames;
        uint64_t tail = v.tail.load(std::memory_order_relaxed);
        const uint64_t head = v.head.load(std::memory_order_acquire);
        // Drop what can never play.
        while (tail != head) {
            const ChunkHeader &h = v.headers[tail % static_cast<uint64_t>(v.capacity)];
            if (h.epoch == epoch && h.pos + h.frames > start) break;
            v.front_used = 0;
            v.tail.store(++tail, std::memory_order_release);
        }
        int64_t pos = start;
        for (uint64_t i = tail; i != head; ++i) {
            const ChunkHeader &h = v.headers[i % static_cast<uint64_t>(v.capacity)];
            const int64_t begin = h.pos + (i == tail ? v.front_used : 0);
            if (h.epoch != epoch || begin > pos) return false;
            pos = std::max(pos, h.pos + h.frames);
            if (pos >= end) return true;
        }
        return false;
    }

    void on_block(float *out, int frames, unsigned status) {
        if (status & STATUS_OUTPUT_UNDERFLOW) underruns.fetch_add(1, std::memory_order_relaxed);
        take_state();
        // A seek waits with the state it may follow, so that it reaches the
        // live stems that state brings.
        if (!pending_state.load(std::memory_order_acquire)) take_seek();
        render(out, frames);
    }

    void render(float *out, int frames) {
        std::fill_n(out, static_cast<size_t>(frames) * channels, 0.0f);
        const bool is_playing = playing.load(std::memory_order_acquire);
        if (is_playing && !last_playing) {
            hold_armed = true;
            hold_since = 0;
        }
        last_playing = is_playing;
        if (!is_playing || frames <= 0) return;
        const MixState &s = *current;
        const int64_t start = frame.load(std::memory_order_relaxed);

        if (hold_armed || options.hold_whenever_late) {
            bool ready = true;
            for (const StemSlot &st : *s.stems)
                if (st.voice && !live_ready(*st.voice, start, frames)) ready = false;
            if (!ready) {
                const int64_t now = now_ns();
                if (hold_since == 0) hold_since = now;
                if (double(now - hold_since) < options.max_hold_seconds * 1e9)
                    return;  // silence; the clock waits for the live stems
            }
            hold_armed = false;
            hold_since = 0;
        }

        for (int done = 0; done < frames;) {
            const int n = std::min(frames - done, live::kPieceFrames);
            float *piece = out + static_cast<size_t>(done) * channels;
            mix(piece, start + done, n, s);
            if (fading) crossfade(piece, start + done, n);
            done += n;
        }
        frame.store(start + frames, std::memory_order_release);
    }

    // With `against`, only what a fade changes: the plain stems that are
    // plain there too, and those silent there that began before
    // `joined_before` (they come in); else everything, live stems and guide
    // clips included.
    void mix(float *block, int64_t start, int frames, const MixState &s, const MixState *against = nullptr,
             int64_t joined_before = std::numeric_limits<int64_t>::min()) {
        const bool everything = against == nullptr;
        const MixSettings &m = s.settings;
        const double dim = m.dim_enabled ? m.dim_gain : 1.0;
        for (size_t i = 0; i < s.stems->size(); ++i) {
            const StemSlot &st = (*s.stems)[i];
            const bool audible = qv::audible(s, st);
            const double extra = (st.mix.is_click && !m.dim_click) ? 1.0 : dim;
            if (!everything) {
                const StemSlot *there = slot_of(*against, st.id, i);
                if (st.voice || !(plain(there) || (silent(there) && st.offset < joined_before))) continue;
            }
            if (st.voice) {
                // A silent live stem is still read, so it stays on the clock.
                const int covered = take_live(*st.voice, start, frames, scratch.data());
                if (covered < frames) starved.fetch_add(frames - covered, std::memory_order_relaxed);
                if (audible)
                    mix_coming_in(*st.voice, block, start, frames,
                                  MixSource{scratch.data(), channels, frames, start, frames, st.mix.volume, st.mix.pan},
                                  extra);
            } else if (audible && st.data) {
                mix_source(block, channels, start, frames,
                           MixSource{st.data->samples.data(), st.data->channels, st.data->frames(), st.offset,
                                     st.data->frames(), st.mix.volume, st.mix.pan},
                           extra);
            }
        }
        if (!m.guide_muted && everything) {
            for (const ClipSlot &c : *s.clips) {
                if (!c.data) continue;
                const int64_t offset = holds.start_of(c.serial, c.offset, c.data->frames(), start);
                mix_source(block, channels, start, frames,
                           MixSource{c.data->samples.data(), c.data->channels, c.data->frames(), offset,
                                     c.data->frames(), c.volume, 0.0},
                           1.0);
            }
        }
        apply_output_envelope(block, channels, start, frames, m.envelope);
    }

    // ---- producers -----------------------------------------------------------

    void producer_loop(int index) {
        Scratch s;
        bool busy = false;
        while (!quit.load()) {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += std::chrono::duration_cast<std::chrono::nanoseconds>(busy ? kProducerPoll : kProducerIdle).count();
            until.tv_sec += until.tv_nsec / 1000000000;
            until.tv_nsec %= 1000000000;
            while (sem_timedwait(&wake, &until) != 0 && errno == EINTR) {}
            if (quit.load()) break;
            try_reclaim();
            while (produce_pass(s, static_cast<size_t>(index)) && !quit.load()) {}
            std::lock_guard l(plan_mutex);
            busy = !plan->empty();
        }
    }

    // One turn over every live stem; true when anything was produced.
    bool produce_pass(Scratch &s, size_t rotate) {
        std::shared_ptr<const Plan> p;
        {
            std::lock_guard l(plan_mutex);
            p = plan;
        }
        if (p->empty()) return false;
        const int64_t clock = frame.load(std::memory_order_acquire);
        const bool is_playing = playing.load(std::memory_order_acquire);
        bool did = false;
        for (size_t i = 0; i < p->size(); ++i) {
            Voice &v = *(*p)[(i + rotate) % p->size()];
            if (v.claimed.exchange(true, std::memory_order_acquire)) continue;  // another producer has it
            did |= produce(v, s, clock, is_playing);
            v.claimed.store(false, std::memory_order_release);
        }
        return did;
    }

    bool produce(Voice &v, Scratch &s, int64_t clock, bool is_playing) {
        if (VoiceParams *p = v.pending.exchange(nullptr, std::memory_order_acq_rel)) take_params(v, std::unique_ptr<VoiceParams>(p));
        const uint32_t epoch = v.epoch.load(std::memory_order_acquire);
        if (epoch == 0) return false;
        if (epoch != v.produced_epoch) {
            v.produced_epoch = epoch;
            v.write_pos = v.grid = v.epoch_start.load(std::memory_order_relaxed);
            v.primed = false;
        }
        const int64_t ahead = lead.load(std::memory_order_relaxed);
        if (is_playing && v.write_pos + ahead < clock) {
            // Far behind (the machine stalled this thread): start over just
            // ahead of the clock rather than catch up on what is gone.
            v.write_pos = v.grid = clock + 2 * static_cast<int64_t>(v.chunk_frames);
            v.primed = false;
        }
        s.size_for(v.channels);
        int made = 0;
        while (made < kChunksPerTurn && v.write_pos < clock + ahead) {
            const uint64_t head = v.head.load(std::memory_order_relaxed);
            if (head - v.tail.load(std::memory_order_acquire) >= static_cast<uint64_t>(v.capacity)) break;
            produce_chunk(v, s, head, epoch);
            ++made;
        }
        return made > 0;
    }

    void take_params(Voice &v, std::unique_ptr<VoiceParams> p) {
        const VoiceParams old = std::exchange(v.params, std::move(*p));
        if (v.transposes && v.params.semitones != old.semitones) {
            const int before = v.primed && old.map ? live::latency_frames(*v.stretcher, *old.map, v.src_pos) : 0;
            v.stretcher->set_transpose(v.params.semitones);
            // A delay that moves with the pitch would put the stem off the
            // clock by the difference: start over instead.
            if (v.primed && v.params.map &&
                live::latency_frames(*v.stretcher, *v.params.map, v.src_pos) != before)
                v.primed = false;
        }
        if (v.primed && old.map && v.params.map && old.map != v.params.map) {
            const double at = static_cast<double>(v.write_pos);
            if (std::abs(old.map->inverse(at) - v.params.map->inverse(at)) > kMapSlack) v.primed = false;
        }
    }

    void produce_chunk(Voice &v, Scratch &s, uint64_t head, uint32_t epoch) {
        const size_t slot = head % static_cast<uint64_t>(v.capacity);
        float *dst = v.pool.data() + slot * v.chunk_frames * v.channels;
        const int64_t w = v.write_pos;
        int64_t n = v.chunk_frames - floor_mod(w - v.grid, v.chunk_frames);
        const VoiceParams &p = v.params;
        const int64_t span_start = p.offset, span_end = p.offset + p.length;
        if (w < span_start) {
            n = std::min(n, span_start - w);
            std::fill_n(dst, n * v.channels, 0.0f);
            v.primed = false;
        } else if (w >= span_end || !p.map || !v.stretcher) {
            std::fill_n(dst, n * v.channels, 0.0f);
            v.primed = false;
        } else {
            n = std::min(n, span_end - w);
            if (!v.primed) {
                v.stretcher->reset();
                v.src_pos = live::prime(*v.stretcher, *p.map, p.source.get(), w, v.channels, s.in.data(),
                                        s.out.data());
                v.primed = true;
            }
            v.src_pos = live::stream(*v.stretcher, *p.map, p.source.get(), v.src_pos, static_cast<int>(n),
                                     v.channels, s.in.data(), dst);
        }
        v.headers[slot] = ChunkHeader{epoch, static_cast<int32_t>(n), w};
        v.head.store(head + 1, std::memory_order_release);
        v.write_pos = w + n;
    }

    // ---- fields ------------------------------------------------------------------

    std::shared_ptr<IAudioBackend> backend;
    StretcherFactory stretchers;
    NativeStreamOptions options;

    // Control side.
    std::mutex control;
    std::shared_ptr<IAudioOutputStream> device;
    bool running = false;  // the device is started: the callback takes the commands
    int rate = 44100, channels = 2, block = 1024, chunk_frames = 1024, ring_chunks = 8;
    std::atomic<int64_t> lead{4096};  // read by the producers
    double latency = 0.0;
    std::vector<StemSlot> stems;
    std::vector<ClipSlot> clips;
    MixSettings settings;
    std::shared_ptr<const TimelineMove> timeline;
    std::shared_ptr<const std::vector<StemSlot>> stems_pub;
    std::shared_ptr<const std::vector<ClipSlot>> clips_pub;

    std::atomic<const MixState *> pending_state{nullptr};  // the newest state the callback has not taken
    SpscQueue<const MixState *> retired{kRetireCapacity};
    std::mutex reclaim_mutex;  // one consumer of `retired` at a time
    // Lets a thread that outlives the stream (one freeing cleared stems) free
    // what the callback handed back while the stream is still there.
    struct ReclaimHook {
        explicit ReclaimHook(Impl *i) : impl(i) {}
        std::mutex mutex;
        Impl *impl;
    };
    const std::shared_ptr<ReclaimHook> reclaim_hook = std::make_shared<ReclaimHook>(this);
    std::atomic<uint64_t> seeks_sent{0}, seeks_applied{0};
    std::atomic<int64_t> seek_target{0};
    // The newest seek and the timeline it names; every request sent is kept
    // until none is outstanding.
    struct SeekRequest {
        int64_t frame = 0;
        std::shared_ptr<const SongTimeline> on;
    };
    std::atomic<const SeekRequest *> seek_request{nullptr};
    std::vector<std::unique_ptr<const SeekRequest>> seek_requests;

    // Consumer side.
    const MixState *current = nullptr;
    // A state swapped out for another timeline, played at the old clock
    // while it fades out: from fade_new (its frame fade_old) to fade_end.
    const MixState *fading = nullptr;
    int64_t fade_old = 0, fade_new = 0, fade_end = 0;
    int64_t fade_length = 0;  // set at open
    std::vector<float> fade_buf;
    GuideHolds holds;  // cues playing on from before a move of the clock
    bool last_playing = false;
    bool hold_armed = false;
    int64_t hold_since = 0;
    std::vector<float> scratch;

    // Shared.
    std::atomic<int64_t> frame{0};
    std::atomic<bool> playing{false};
    std::atomic<int> underruns{0};
    std::atomic<int64_t> starved{0};
    std::atomic<uint64_t> applied_tag{0};

    // Producers.
    std::mutex plan_mutex;  // taken by control and producer threads only
    std::shared_ptr<const Plan> plan;
    std::vector<std::thread> producers;
    sem_t wake{};
    std::atomic<bool> quit{false};
    Scratch manual;  // run_producers()
};

NativeStream::NativeStream(std::shared_ptr<IAudioBackend> backend, StretcherFactory stretchers,
                           NativeStreamOptions options)
    : d_(std::make_unique<Impl>(std::move(backend), std::move(stretchers), options)) {}

NativeStream::~NativeStream() = default;

bool NativeStream::open(int device_index, double sample_rate, int channels, int frames_per_block) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    d.close_locked();
    const int rate = sample_rate > 0 ? static_cast<int>(std::lround(sample_rate)) : 44100;
    const int ch = std::max(1, channels);
    if ((rate != d.rate || ch != d.channels) && !d.stems.empty()) {
        // Stems made for another layout cannot play here.
        d.stems.clear();
        d.publish_stems(true);
    }
    d.rate = rate;
    d.channels = ch;
    d.block = frames_per_block > 0 ? frames_per_block : 1024;
    // Chunks of one block keep a stem's stream cut as the warp engine's
    // callback cuts it; tiny blocks get larger chunks to spare the producers.
    d.chunk_frames = std::clamp(d.block, 256, live::kPieceFrames);
    const int64_t lead = std::max<int64_t>({1, int64_t(d.options.lead_blocks) * d.block,
                                            std::llround(d.options.lead_seconds * d.rate)});
    d.lead.store(lead);
    d.ring_chunks = static_cast<int>((lead + d.chunk_frames - 1) / d.chunk_frames) + 4;
    d.scratch.assign(static_cast<size_t>(live::kPieceFrames) * ch, 0.0f);
    d.fade_buf.assign(static_cast<size_t>(live::kPieceFrames) * ch, 0.0f);
    d.fade_length = swap_fade_frames(d.rate);
    // No callback runs: the consumer side is this thread's.
    d.holds.clear();
    d.holds.set_slack(guide_placement_slack(d.rate));
    OutputStreamConfig config;
    if (device_index >= 0) config.device = device_index;
    config.sample_rate = d.rate;
    config.channels = ch;
    config.frames_per_block = d.block;
    auto opened = d.backend->open_output(config, [impl = d_.get()](float *out, int frames, unsigned flags) {
        impl->on_block(out, frames, flags);
    });
    if (!opened) {
        qCWarning(lcStream, "Native audio stream: %s", qUtf8Printable(opened.error()));
        d.latency = 0.0;
        return false;
    }
    d.device = std::move(opened).value();
    d.latency = d.device->output_latency();
    return true;
}

double NativeStream::output_latency() const {
    std::lock_guard l(d_->control);
    return d_->device ? d_->latency : 0.0;
}

void NativeStream::close() {
    std::lock_guard l(d_->control);
    d_->close_locked();
}

void NativeStream::set_playing(bool playing) { d_->playing.store(playing, std::memory_order_release); }

Status NativeStream::start() {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    if (!d.device) return fail(QStringLiteral("the stream is not open"));
    if (d.running) return {};
    d.running = true;
    Status s = d.device->start();
    if (!s) d.stopped_locked();
    return s;
}

Status NativeStream::stop() {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    if (!d.device || !d.running) return {};
    Status s = d.device->stop();
    d.stopped_locked();
    return s;
}

void NativeStream::seek(int64_t frame, std::shared_ptr<const SongTimeline> on) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    d.post_seek(std::max<int64_t>(0, frame), std::move(on));
    d.wake_producers(static_cast<int>(d.producers.size()));
}

int64_t NativeStream::get_frame() const {
    if (d_->seeks_applied.load(std::memory_order_acquire) != d_->seeks_sent.load(std::memory_order_acquire))
        return d_->seek_target.load(std::memory_order_relaxed);
    return d_->frame.load(std::memory_order_acquire);
}

int NativeStream::underruns() const { return d_->underruns.load(); }
int NativeStream::reset_underruns() { return d_->underruns.exchange(0); }

void NativeStream::set_track_buffer(const QString &id, SharedFloatAudio samples, int64_t offset_frames,
                                    const StemMix &mix) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    StemSlot slot{id, std::move(samples), nullptr, offset_frames, mix};
    bool was_live = false;
    if (StemSlot *s = d.find_stem(id)) {
        was_live = s->voice != nullptr;
        *s = std::move(slot);
    } else {
        d.stems.push_back(std::move(slot));
    }
    d.publish_stems(was_live);
}

void NativeStream::set_timeline(const std::vector<PlainStem> &stems, const std::vector<GuideStart> &guides,
                                TimelineMove move) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    for (const GuideStart &g : guides) {
        auto it = std::find_if(d.clips.begin(), d.clips.end(), [&](const ClipSlot &c) { return c.id == g.id; });
        if (it != d.clips.end()) it->offset = g.offset_frames;
    }
    if (!guides.empty()) d.clips_pub = std::make_shared<const std::vector<ClipSlot>>(d.clips);
    bool was_live = false;
    for (const PlainStem &p : stems) {
        StemSlot slot{p.id, p.samples, nullptr, p.offset_frames, p.mix};
        if (StemSlot *s = d.find_stem(p.id)) {
            was_live = was_live || s->voice != nullptr;
            *s = std::move(slot);
        } else {
            d.stems.push_back(std::move(slot));
        }
    }
    d.timeline = std::make_shared<const TimelineMove>(std::move(move));
    d.publish_stems(was_live);
}

uint64_t NativeStream::timeline_tag() const { return d_->applied_tag.load(std::memory_order_acquire); }

void NativeStream::configure_live(const QString &id, std::shared_ptr<const WarpMap> map, SharedFloatAudio source,
                                  bool transient, int64_t offset_frames, int64_t length_frames,
                                  const StemMix &mix, double semitones) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    std::unique_ptr<Stretcher> stretcher = d.stretchers ? d.stretchers(d.channels, d.rate, transient) : nullptr;
    if (!stretcher) qCWarning(lcStream, "Native audio stream: no streaming stretcher; live stem %s stays silent.",
                              qUtf8Printable(id));
    VoiceParams params{std::move(map), std::move(source), offset_frames, std::max<int64_t>(1, length_frames),
                       semitones};
    auto voice = std::make_shared<Voice>(d.channels, d.chunk_frames, d.ring_chunks, std::move(stretcher),
                                         std::move(params));
    // Nobody sees the voice yet: start its first epoch here.
    voice->epoch_start.store(d.clock_hint(), std::memory_order_relaxed);
    voice->epoch.store(1, std::memory_order_release);
    StemSlot slot{id, nullptr, voice, offset_frames, mix};
    if (StemSlot *s = d.find_stem(id))
        *s = std::move(slot);
    else
        d.stems.push_back(std::move(slot));
    d.publish_stems(true);
}

void NativeStream::update_live_map(const QString &id, std::shared_ptr<const WarpMap> map, int64_t offset_frames,
                                   int64_t length_frames) {
    std::lock_guard l(d_->control);
    StemSlot *s = d_->find_stem(id);
    if (!s || !s->voice) return;
    s->offset = offset_frames;
    VoiceParams p = s->voice->sent;
    p.map = std::move(map);
    p.offset = offset_frames;
    p.length = std::max<int64_t>(1, length_frames);
    d_->send_params(*s->voice, p);
}

void NativeStream::set_track_transpose(const QString &id, double semitones) {
    std::lock_guard l(d_->control);
    StemSlot *s = d_->find_stem(id);
    if (!s || !s->voice) return;
    VoiceParams p = s->voice->sent;
    p.semitones = semitones;
    d_->send_params(*s->voice, p);
}

void NativeStream::set_live_source(const QString &id, SharedFloatAudio source) {
    std::lock_guard l(d_->control);
    StemSlot *s = d_->find_stem(id);
    if (!s || !s->voice) return;
    VoiceParams p = s->voice->sent;
    p.source = std::move(source);
    d_->send_params(*s->voice, p);
}

void NativeStream::remove_track(const QString &id) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    const auto it = std::find_if(d.stems.begin(), d.stems.end(), [&](const StemSlot &s) { return s.id == id; });
    if (it == d.stems.end()) return;
    const bool was_live = it->voice != nullptr;
    d.stems.erase(it);
    d.publish_stems(was_live);
}

void NativeStream::clear() {
    std::vector<std::shared_ptr<const void>> buffers;
    {
        std::lock_guard l(d_->control);
        for (const StemSlot &s : d_->stems)
            if (s.data) buffers.push_back(s.data);
        d_->stems.clear();
        d_->publish_stems(true);
    }
    // A song's stems are freed off the caller's thread: at a song change
    // that is the window's, and the free of its floats took it over 150 ms.
    release_in_background(std::move(buffers), [hook = d_->reclaim_hook] {
        std::lock_guard l(hook->mutex);
        if (hook->impl) hook->impl->try_reclaim();
    });
}

void NativeStream::set_track_state(const QString &id, bool mute, bool solo, bool has_volume, double volume,
                                   bool has_pan, double pan) {
    std::lock_guard l(d_->control);
    StemSlot *s = d_->find_stem(id);
    if (!s) return;
    s->mix.mute = mute;
    s->mix.solo = solo;
    if (has_volume) s->mix.volume = volume;
    if (has_pan) s->mix.pan = pan;
    d_->publish_stems(false);
}

void NativeStream::set_comp_muted(const QString &id, bool comp_muted) {
    std::lock_guard l(d_->control);
    StemSlot *s = d_->find_stem(id);
    if (!s) return;
    s->mix.comp_muted = comp_muted;
    d_->publish_stems(false);
}

void NativeStream::set_dim(bool enabled, double gain) {
    std::lock_guard l(d_->control);
    d_->settings.dim_enabled = enabled;
    d_->settings.dim_gain = gain;
    d_->publish();
}

void NativeStream::set_dim_click(bool dim_click) {
    std::lock_guard l(d_->control);
    d_->settings.dim_click = dim_click;
    d_->publish();
}

void NativeStream::set_envelope(int64_t start, int64_t end, int64_t fade_in, int64_t fade_out, bool enabled) {
    std::lock_guard l(d_->control);
    d_->settings.envelope = OutputEnvelope{enabled, std::max<int64_t>(0, start), std::max<int64_t>(0, end),
                                           std::max<int64_t>(0, fade_in), std::max<int64_t>(0, fade_out)};
    d_->publish();
}

void NativeStream::clear_envelope() {
    std::lock_guard l(d_->control);
    d_->settings.envelope.enabled = false;
    d_->publish();
}

void NativeStream::set_guide_clip(const QString &clip_id, SharedFloatAudio samples, int64_t offset_frames,
                                  double volume, uint64_t serial) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    ClipSlot clip{clip_id, std::move(samples), offset_frames, volume, serial};
    auto it = std::find_if(d.clips.begin(), d.clips.end(), [&](const ClipSlot &c) { return c.id == clip_id; });
    if (it != d.clips.end())
        *it = std::move(clip);
    else
        d.clips.push_back(std::move(clip));
    d.publish_clips();
}

void NativeStream::update_guide_offset(const QString &clip_id, int64_t offset_frames) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    auto it = std::find_if(d.clips.begin(), d.clips.end(), [&](const ClipSlot &c) { return c.id == clip_id; });
    if (it == d.clips.end()) return;
    it->offset = offset_frames;
    d.publish_clips();
}

void NativeStream::remove_guide(const QString &clip_id) {
    std::lock_guard l(d_->control);
    Impl &d = *d_;
    const auto removed = std::erase_if(d.clips, [&](const ClipSlot &c) { return c.id == clip_id; });
    if (removed) d.publish_clips();
}

void NativeStream::clear_guides() {
    std::lock_guard l(d_->control);
    d_->clips.clear();
    d_->publish_clips();
}

void NativeStream::set_guide_muted(bool muted) {
    std::lock_guard l(d_->control);
    d_->settings.guide_muted = muted;
    d_->publish();
}

void NativeStream::run_producers() {
    Impl &d = *d_;
    d.manual.size_for(d.channels);
    d.try_reclaim();
    while (d.produce_pass(d.manual, 0)) {}
}

int64_t NativeStream::starved_frames() const { return d_->starved.load(); }

int NativeStream::producer_threads() const { return static_cast<int>(d_->producers.size()); }

} // namespace qv
