#pragma once
// What the Lyrics Studio's host suite needs to steer a host from a test: load
// songs, move the playhead, change the song layer and let the requested
// recovery writes finish. The fake host implements it; a real workbench
// gets an adapter of its own and runs the same suite.
#include "gui/lyrics_studio/lyrics_studio_host.h"

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace qv::test {

class LyricsStudioHostDriver {
public:
    virtual ~LyricsStudioHostDriver() = default;

    virtual LyricsStudioHost &host() = 0;
    // Loads a song as a new load (new generation), replacing any loaded one.
    virtual void load_song(SongModel song) = 0;
    virtual void unload_song() = 0;
    // Moves the playhead without the Studio's involvement (display ms).
    virtual void set_playhead(double display_ms) = 0;
    // Changes the pre-roll before the downbeat: a song-layer change.
    virtual void set_pre_roll(double ms) = 0;
    // Display ms of every seek the host was asked for, in order.
    virtual std::vector<qint64> seeks() const = 0;
    // Recovery saves requested so far.
    virtual int save_requests() const = 0;
    // Lets every requested recovery write finish successfully.
    virtual void complete_saves() = 0;
};

// One host implementation of the host suite: its name and a fresh driver per test.
struct HostDriverFactory {
    const char *name;
    std::function<std::unique_ptr<LyricsStudioHostDriver>()> make;
};

inline void PrintTo(const HostDriverFactory &f, std::ostream *os) { *os << f.name; }

} // namespace qv::test
