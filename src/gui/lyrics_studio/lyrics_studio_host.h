#pragma once
// What the Lyrics Studio asks of the workbench that opens it. The Studio
// reaches the workbench only through these operations, looks each up at the
// moment it needs it (`offers`) and falls back when it is absent, so it works
// against any host that offers some or all of them.
//
// Everything is called on the GUI thread.
#include "core/model/song_model.h"
#include "core/model/synced_lyrics.h"
#include "core/util/result.h"

#include <QString>

#include <functional>
#include <utility>
#include <vector>

class QWidget;

namespace qv {

// The operations a host may leave out, each with the Studio's fallback.
enum class StudioHostOp {
    Playhead,               // the playhead reads 0
    IsPlaying,              // never playing
    TogglePlayback,         // play and pause do nothing
    SeekTo,                 // no seek and no audition
    UserToDisplayMs,        // the time table is a straight line
    NegativePadding,        // no pre-roll
    SaveProjectOnly,        // edits stay in the song, shown as unsaved
    LyricSyncAvailability,  // AI sync counts as available
    SyncLyrics,             // "Auto-Sync…" does nothing
    ApplySectionMarkers,    // "Add Section Markers" does nothing
};

class LyricsStudioHost {
public:
    using SaveDone = std::function<void(Status)>;

    virtual ~LyricsStudioHost() = default;

    virtual bool offers(StudioHostOp) const { return true; }

    // The loaded song, or null. The Studio edits it in place and replaces its
    // `synced_lyrics`; it never keeps the pointer, nor one into the song,
    // beyond the current call: it asks again every time.
    virtual SongModel *current_song() = 0;
    // Raised whenever a song is loaded or the workbench is emptied: a new
    // value means another song, whatever its address.
    virtual quint64 song_generation() const = 0;
    // Raised at every change of the song layer (warp anchors, tempo, tempo
    // normalisation, pre-roll): the Studio then rebuilds its time table.
    virtual quint64 display_epoch() const = 0;

    // The canvas playhead in display ms.
    virtual Result<double> get_playhead_ms() = 0;
    virtual bool is_playing() const = 0;
    virtual void toggle_playback() = 0;
    // Moves the playhead to a display ms (never below 0).
    virtual void seek_to(qint64 display_ms) = 0;
    // User ms (downbeat at 0) to display ms: the pre-roll added, then the
    // song's output time map, whole ms.
    virtual Result<double> _user_to_display_ms(double user_ms) = 0;
    // The pre-roll before song time 0, in ms (>= 0).
    virtual double calculated_negative_padding() const = 0;
    // Schedules the write of the song to the project's recovery file.
    // `done` runs exactly once, on the GUI thread, when the write that holds
    // the song as it is now has finished (success) or has failed (the reason,
    // fit for the user), also when nothing could be written at all (no song,
    // no project folder). It may run before this call returns.
    virtual void save_project_only(SaveDone done) = 0;
    // (available, reason); the reason may hold two lines.
    virtual std::pair<bool, QString> lyric_sync_availability() = 0;
    // Starts the AI lyric sync of the current song and returns at once; on
    // success the host replaces the song's lyrics and calls the Studio's
    // reload_from_song while the Studio is visible.
    virtual void _sync_lyrics() = 0;
    // Turns lyric sections (raw vocal times) into guide markers as one undo
    // step of the workbench; the number placed.
    virtual int apply_section_markers(const std::vector<LyricSection> &sections,
                                      const QString &description) = 0;

    // The workbench's window, the Studio's Qt parent when it has no other; may be null.
    virtual QWidget *host_widget() { return nullptr; }
};

} // namespace qv
