#pragma once
// Warping: per-stem warp markers, the song's warp markers and the song's one
// warp group, whose shared anchors become its members' own markers. The warp
// tool, its scope choice and the track pickers live here too, and so does
// keeping the song-level layers on their beats when the pre-roll changes.
// Only a warp engine previews any of it. GUI thread only.
#include "core/model/warp_group.h"
#include "core/model/warp_marker.h"

#include <QObject>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace qv {

class WorkbenchWidget;

// What a group step restores: the group and every track's own markers, and
// the pre-roll (whole ms) the group's anchors were placed for.
struct WarpState {
    std::optional<WarpGroup> group;
    std::map<QString, std::vector<WarpMarker>> track_markers;
    double pre_roll_ms = 0.0;
    bool operator==(const WarpState &) const = default;
};

// The song's markers and the pre-roll (whole ms) they were placed for.
struct SongWarpState {
    std::vector<WarpMarker> markers;
    double pre_roll_ms = 0.0;
    bool operator==(const SongWarpState &) const = default;
};

class WorkbenchWarp : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchWarp(WorkbenchWidget &wb);

    // ---- groups ----
    void _activate_warp_group(const QStringList &member_ids, const QString &reference_id, const QString &label);
    void _apply_warp_group_to_engine();
    void _enter_group_editing();
    QString _group_scope_key(const WarpGroup &group) const;
    QString _current_scope_key() const;
    // File name without extension, else the role's text; "track" for an unknown id.
    QString _track_label(const QString &track_id) const;
    // The pickers: modal dialogs with the track labels in track order.
    std::optional<QString> _pick_track(const QString &title, const QString &prompt);
    QStringList _pick_tracks(const QString &title, const QString &prompt);

    WarpState _capture_warp_state() const;
    void _restore_warp_state(const WarpState &state);
    void _restore_track_warp_markers(const QString &track_id, const std::vector<WarpMarker> &markers);
    void _restore_song_warp_markers(const SongWarpState &state);

    // The pre-roll changed (whole ms `from` -> `to`): the song markers, the
    // group's anchors and the normalisation ticks move with it, so they stay
    // on the audio they were placed on.
    void shift_song_layers(double from_ms, double to_ms);
    // The whole-ms pre-roll the song-level layers are placed for now.
    double layers_pre_roll() const;
    // A warp layer changed: the prebaked cut stems are rebuilt and the song saved.
    void after_warp_change();

public slots:
    void _on_track_warp_markers_changed(const QString &track_id, const std::vector<qv::WarpMarker> &markers);
    void _on_song_warp_markers_changed(const std::vector<qv::WarpMarker> &markers);
    void _on_warp_group_markers_changed(const std::vector<qv::WarpMarker> &markers);
    void _on_song_warp_mode_toggled(bool enabled);
    void _on_warp_scope_selected(const QString &key);

private:
    void set_track_markers_everywhere(const QString &track_id, const std::vector<WarpMarker> &markers);
    void debounce_save();

    WorkbenchWidget &wb_;
};

} // namespace qv
