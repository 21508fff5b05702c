#pragma once
// Guide cues at a move of the clock onto another song timeline (renders
// swapped in for a new speed or new song markers). Every cue's start moves
// with the clock to the same song time on the new timeline (place_on); a
// cue the old clock had reached plays on from where it was in its own audio
// instead (a spoken cue is not stretched, so its new start would cut it
// mid-word or play part of it again), and takes its new start once the
// clock has passed both. Kept on the audio side of each engine; nothing here allocates.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

// How far the window's placement of a cue after a move of the clock may land
// from the engine's (whole ms before and after, over any speed change), in
// frames at `rate`.
int64_t guide_placement_slack(int rate);

class GuideHolds {
public:
    // Cues held at once; one more takes its new start at once.
    static constexpr size_t kCapacity = 8;

    // `slack`: how far a held cue's start may be set again without counting
    // as a move of the cue (the window places cues in whole ms, so its own
    // placement lands near the engine's, not on it).
    explicit GuideHolds(int64_t slack = 0) : slack_(slack) {}
    void set_slack(int64_t slack) { slack_ = slack; }

    // Where the cue known by `key`, of `length` frames and start `start`,
    // plays in a block from clock frame `clock`.
    int64_t start_of(uint64_t key, int64_t start, int64_t length, int64_t clock) const;

    // The clock moves from `at` to `moved`: `cues` is called with a function
    // taking each cue's (key, start before the move, length, start after it),
    // and the holds become those of this move.
    template <class ForEachCue>
    void move_clock(int64_t at, int64_t moved, ForEachCue &&cues) {
        const GuideHolds before = *this;
        count_ = 0;
        cues([&](uint64_t key, int64_t old_start, int64_t length, int64_t placed) {
            hold(key, before.start_of(key, old_start, length, at), length, placed, at, moved);
        });
    }

    void drop(uint64_t key);
    void clear() { count_ = 0; }

private:
    struct Hold {
        uint64_t key = 0;
        int64_t held = 0;    // the start it plays from meanwhile
        int64_t placed = 0;  // the start the new timeline gave it
    };
    void hold(uint64_t key, int64_t played_from, int64_t length, int64_t placed, int64_t at, int64_t moved);

    std::array<Hold, kCapacity> holds_{};
    size_t count_ = 0;
    int64_t slack_ = 0;
};

} // namespace qv
