#pragma once
// Which markers belong to an editor mode, which are editable and visible,
// and the text and colour a marker is drawn with. Pure: read state only.
#include "gui/timeline/canvas_state.h"

#include <QColor>

#include <array>
#include <optional>

namespace qv {

QString marker_type(const ojson &marker);
bool _marker_in_mode(const ojson &marker, const QString &mode, const QString &profile,
                     const QSet<QString> &owned_types);
bool _marker_editable(const CanvasState &s, const ojson &marker);
bool _marker_visible(const CanvasState &s, const ojson &marker);
QString _marker_display_text(const CanvasState &s, const ojson &marker);
std::optional<QColor> _device_marker_color(const CanvasState &s, const ojson &marker);
// The type's colour; a type the table does not list takes the guide colour.
QColor marker_type_color(const QString &type);

// The five marker label rows of one paint pass: each holds the right end of
// the last label put in it.
class LabelRows {
public:
    static constexpr int COUNT = 5;
    // The first row whose end is at or left of bx (the fifth when none is
    // free); that row then ends at bx + width.
    int place(double bx, double width);

private:
    std::array<double, COUNT> ends_{-1e18, -1e18, -1e18, -1e18, -1e18};
};

} // namespace qv
