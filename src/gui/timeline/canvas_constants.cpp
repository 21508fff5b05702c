/*
 * Supplies the top lane's title, icon and accent for a mode string, the frame trace switch and the
 * set of preset guide texts. The three lookups treat any mode other than "light" or "pedal" as
 * guide, so an unknown mode still gets usable values.
 */
#include "gui/timeline/canvas_constants.h"

#include "gui/theme/theme.h"

#include <QtGlobal>

namespace qv::timeline {

bool frame_trace_enabled() { return qEnvironmentVariable("VELK_FRAME_TRACE") == QLatin1String("1"); }

QString top_track_label(const QString &mode) {
    if (mode == QLatin1String("light")) return QStringLiteral("Light Cues");
    if (mode == QLatin1String("pedal")) return QStringLiteral("HeadRush");
    return QStringLiteral("Guide Preview");
}

QString top_track_icon(const QString &mode) {
    if (mode == QLatin1String("light")) return QStringLiteral("lightbulb");
    if (mode == QLatin1String("pedal")) return QStringLiteral("zap");
    return QStringLiteral("mic");
}

QString top_track_color(const QString &mode) {
    if (mode == QLatin1String("light")) return css(Colors::MARKER_LIGHT);
    if (mode == QLatin1String("pedal")) return QStringLiteral("#FF9500");
    return css(Colors::GUIDE_ACCENT);
}

// Built once, on the first call, by copying the label lists, so those must already be initialised
// by then. "Stop" is added by hand because it belongs to none of them.
const QSet<QString> &preset_guide_texts() {
    static const QSet<QString> texts = [] {
        QSet<QString> s;
        for (const QStringList *list : {&GUIDE_COUNT_LABELS, &GUIDE_SECTION_LABELS, &GUIDE_INSTRUMENT_LABELS})
            for (const QString &t : *list) s.insert(t);
        s.insert(QStringLiteral("Stop"));
        return s;
    }();
    return texts;
}

} // namespace qv::timeline
