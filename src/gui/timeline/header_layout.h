#pragma once
// Where the parts of a lane header lie, the readout text and the grid step.
// Painting and the header hit tests read the same rectangles, so what is
// drawn is what is clicked. Pure: no widget needed.
#include "gui/timeline/lane_model.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

namespace qv {

struct HeaderButton {
    QString control;  // "mute", "solo", "keep", "comp", "extra_bar", "remove_bar", "double_time"
    QRectF rect;
};

struct HeaderLayout {
    enum class Kind { ButtonOnly, OneRow, TwoRow, ThreeRow };
    Kind kind = Kind::ButtonOnly;
    QRectF frame;                   // the whole header box
    double button_size = 0.0;
    double row_height = 0.0;        // three-row layout's r
    std::optional<QRectF> name;     // absent: no name drawn
    std::optional<QRectF> readout;  // the channel readout's row box (top, height); x from readout_right
    double readout_right = 0.0;
    std::optional<QRectF> role;     // three-row layout's role indicator
    std::optional<QRectF> role_tag; // two-row layout's tag
    std::vector<HeaderButton> buttons;

    // The control under `pt`: a button's name, "role", "channel" for the rest
    // of the header, or empty outside it.
    QString control_at(const QPointF &pt) const;
};

// The comp sub-lane's header: frame, name box and its two buttons
// ("bt_mute", "bt_solo"), for a sub-lane whose top is `y`.
struct SubtrackHeaderLayout {
    QRectF frame;
    QRectF name;
    std::vector<HeaderButton> buttons;
    // The button under `pt`, or empty.
    QString control_at(const QPointF &pt) const;
};
SubtrackHeaderLayout subtrack_header_layout(double y);

// Layout of a lane header whose lane top is `y` and height `h`.
HeaderLayout header_layout(const TrackData &track, double y, int h);

bool is_click_lane(const TrackData &track);

// The two-row layout's three-letter tag for a role; "OTH" for one it does not know.
QString role_tag(const QString &role);

// The header's volume, pan and EQ readout; empty when all are at their defaults.
QString _fmt_channel(double volume_db, double pan, bool eq_active);

// The time grid's step in ms for a wanted spacing of `raw_ms`.
int grid_step_ms(double raw_ms);

} // namespace qv
