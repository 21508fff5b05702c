/*
 * Declares the data that passes between a song project and a chart file, and the calls that turn
 * one into the other. A chart is built from a project's state or read from JSON, may be narrowed
 * to some categories, and is then applied to a folder of stems, which gives a song model, a match
 * report and the paddings that go with them. Lists and nested parts stay JSON values, while plain
 * numbers, flags and texts mostly have C++ types of their own.
 */
#pragma once
// A chart: the portable, audio-free projection of one song project, with
// stem references bound again to a receiver's own files when applied.
#include "core/library/stem_matching.h"
#include "core/model/song_model.h"
#include "core/util/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace qv {

inline constexpr int ARRANGEMENT_SCHEMA_VERSION = 2;
// Two suffixes in one: QFileInfo::suffix() gives only "json" for such a name, so telling a chart
// from other JSON files takes a comparison with the whole text.
inline const QString ARRANGEMENT_EXT = QStringLiteral(".varr.json");
inline const QString CATEGORY_MARKERS = QStringLiteral("markers");
inline const QString CATEGORY_MIX = QStringLiteral("mix");
inline const QString CATEGORY_WARP = QStringLiteral("warp");
inline const QString CATEGORY_CUTS = QStringLiteral("cuts");
inline const QString CATEGORY_CLICK = QStringLiteral("click");
inline const QString CATEGORY_MIDI = QStringLiteral("midi");
inline const QString CATEGORY_LYRICS = QStringLiteral("lyrics");
inline const QString CATEGORY_DETAILS = QStringLiteral("details");
const QStringList &ALL_CATEGORIES();

// Limits on what a chart from outside may carry; anything beyond is dropped.
struct ChartLimits {
    // 32 << 20 is 33,554,432 bytes, or 32 MiB. The shift is done in int, which holds this value
    // but would overflow from 2048 << 20 on.
    static constexpr qint64 max_file_bytes = 32 << 20;
    static constexpr size_t max_tracks = 256;
    static constexpr size_t max_markers = 20000;
    static constexpr size_t max_list = 20000;  // cuts, warp markers, lyric lines, tags …
};

struct ArrangementTrack {
    QString filename;
    QString role = QStringLiteral("Other");
    qint64 bus_id = 0;
    bool mute = false;
    bool keep = false;
    qint64 initial_offset_ms = 0;
    bool comp_enabled = false;
    QString comp_mode = QStringLiteral("keep");
    ojson comp_regions = ojson::array();
    // No value at all is a state of its own here, apart from a JSON null or an empty object held
    // in the optional.
    std::optional<ojson> extra_bar;
    bool double_time = false;
    double volume_db = 0.0;
    double pan = 0.0;
    std::vector<double> eq_gains;
    double stretch_ratio = 1.0;
    ojson warp_markers = ojson::array();
    qint64 click_align_adjust_ms = 0;
    qint64 duration_ms = 0;
    QString content_sha256;
    QString track_id;

    ojson to_dict() const;
    static ArrangementTrack from_dict(const ojson &d);
    static ArrangementTrack from_project_track(const ojson &entry);
};

struct AppliedArrangement;

struct Arrangement {
    ojson schema_version = ARRANGEMENT_SCHEMA_VERSION;
    QString kv_slug;
    QString artist;
    QString title;
    // A JSON value, so a whole tempo such as 120 and a fractional one such as 120.5 each keep
    // their own number kind.
    ojson bpm = 120;
    qint64 midi_pc = 0;
    QString track_fingerprint;
    QString content_fingerprint;
    std::optional<ojson> sanitized_info;
    std::vector<ArrangementTrack> tracks;
    ojson guide_markers = ojson::array();
    ojson midi_commands = ojson::array();
    ojson st4_details = ojson::object();
    std::optional<ojson> synced_lyrics;
    ojson lyric_timings = ojson::array();
    ojson lyric_section_breaks = ojson::array();
    std::optional<ojson> lrclib_key;
    ojson meta = ojson::object();
    double tempo_ratio = 1.0;
    ojson song_warp_markers = ojson::array();
    std::optional<ojson> warp_group;
    std::optional<ojson> tempo_norm;
    ojson song_cuts = ojson::array();
    qint64 crossfade_ms = 30;
    qint64 cut_fade_in_ms = 0;
    qint64 cut_fade_out_ms = 0;
    qint64 padding_setting_ms = 0;
    qint64 extra_bar_padding_ms = 0;
    bool intro_markers_placed = false;

    ojson to_dict() const;
    static Arrangement from_dict(const ojson &d);

    // Writes the chart atomically; nullopt and the reason on failure.
    std::optional<QString> save(const QString &path, QString *error = nullptr) const;
    // An empty result stands for failure. `error` may be left out, as its default is null.
    static std::optional<Arrangement> load(const QString &path, QString *error = nullptr);

    static Arrangement from_project_state(const ojson &state, const QString &contributor = {},
                                          const QString &app_version = {});
    // Works on this chart in place. The paths have to come from the caller, since a track holds a
    // file name but no path.
    void attach_content_hashes(const QMap<QString, QString> &paths_by_filename);
    void strip_lyric_text();
    // Const, so the narrowed chart is a new object and this one stays whole.
    Arrangement subset(const QSet<QString> &categories) const;
    bool fingerprint_matches(const QString &stems_folder) const;
};

// What applying a chart gives. Both checks start as false, so a result that no check has set
// claims no match; the two paddings are carried beside the song.
struct AppliedArrangement {
    SongModel song;
    MatchReport report;
    bool fingerprint_ok = false;
    bool content_verified = false;
    qint64 padding_setting_ms = 0;
    qint64 extra_bar_padding_ms = 0;
};

QString compute_track_fingerprint(const QStringList &names);

// The default for `categories` is nullopt, which the call can tell from a set that is given but
// empty.
AppliedArrangement apply_arrangement(const Arrangement &chart, const QString &stems_folder,
                                     double fuzzy_threshold = 0.6,
                                     const std::optional<QSet<QString>> &categories = std::nullopt);

std::optional<ojson> merge_lyric_timings(const ojson &lyric_timings, const QStringList &plain_lines,
                                         const ojson &section_breaks = ojson::array());

} // namespace qv
