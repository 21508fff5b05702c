#pragma once
// The in-memory form of one song project: song-wide settings and the stems
// in lane order. Plain data; copying a song is a deep copy.
#include "core/model/guide_marker.h"
#include "core/model/midi_command_tag.h"
#include "core/model/song_cut.h"
#include "core/model/st4_song_details.h"
#include "core/model/stereo_mix.h"
#include "core/model/synced_lyrics.h"
#include "core/model/tempo_normalization.h"
#include "core/model/track_model.h"
#include "core/model/warp_group.h"
#include "core/model/warp_marker.h"
#include "core/util/json.h"

#include <QString>
#include <optional>
#include <vector>

namespace qv {

// A title reduced to letters and digits of any script, spaces, dashes, "'"
// and ".", with no two blanks in a row, trimmed: the first part of a song
// folder's name. `also_keep` lists further characters to keep (mix file
// names keep "_").
QString folder_title_part(const QString &title, QStringView also_keep = {});

// A tempo as the song stores it: whole BPM, a half going to the even number
// (92.5 gives 92, 93.5 gives 94). A click made for the song uses this same
// value, so it cannot drift against the stored tempo.
int whole_bpm(double tempo);

// The song's tempo in its JSON form: a whole tempo as an integer (so files
// of whole tempos read as before), any other as its decimal number.
ojson bpm_to_json(double bpm);

struct SongModel {
    QString title;
    QString artist;
    double bpm = 120;  // whole, or with up to two decimals
    QString id;  // version-4 UUID, lower-case hyphenated
    std::vector<TrackModel> tracks;
    std::vector<GuideMarker> guide_markers;
    std::optional<QString> staging_dir;  // the project folder; not saved
    std::vector<SongCut> song_cuts;
    qint64 crossfade_ms = 30;
    qint64 cut_fade_in_ms = 0;
    qint64 cut_fade_out_ms = 0;
    std::optional<SyncedLyrics> synced_lyrics;
    std::optional<ojson> sanitized_info;  // map form of the sanitised title/artist
    QString project_name;
    bool intro_markers_placed = false;
    QString kv_slug;
    double tempo_ratio = 1.0;  // output duration = input duration x ratio (1 / speed)
    std::vector<WarpMarker> song_warp_markers;
    std::optional<WarpGroup> warp_group;
    std::optional<TempoNormalization> tempo_norm;
    std::vector<MidiCommandTag> midi_commands;
    St4SongDetails st4_details;
    std::optional<StereoMixConfig> stereo_mix_config;
    int midi_pc = 0;  // 0-based rig program change

    explicit SongModel(QString title = {});

    // First six hex digits of the id.
    QString short_guid() const;
    // Title reduced to letters, digits, spaces, "-", "'" and ".", trimmed,
    // then "__" and the short guid.
    QString folder_name() const;
    QString title_display() const;
    QString artist_display() const;
    QString artist_display_short() const;
    QString title_search() const;
    QString artist_search() const;
    bool is_live() const;
    // The first Vocals track's start offset (synced lyrics follow it); 0 without one.
    qint64 vocal_offset_ms() const;

    // The song's part of the project state document, keys in file order.
    ojson to_dict() const;
    // Lenient reading: every missing or null key takes its default; a MIDI
    // tag whose values are not numbers is skipped with a warning.
    static SongModel from_dict(const ojson &d);

private:
    bool has_sanitized_info() const;
    QString sanitized_or(const char *key, const QString &fallback) const;
};

} // namespace qv
