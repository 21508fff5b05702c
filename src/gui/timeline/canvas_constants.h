#pragma once
// Constants and tables shared by the timeline canvas, its painters, its
// render threads and the Add Marker menu.
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>

namespace qv::timeline {

// Every scene rebuild is logged, not only slow ones: VELK_FRAME_TRACE is
// exactly "1" when the program starts. (A leading underscore followed by a
// capital is reserved in C++, so the table's names lose it here.)
bool frame_trace_enabled();
inline const bool FRAME_TRACE = frame_trace_enabled();

// Widest waveform image, in pixels, that one render job may produce.
inline constexpr int MAX_RASTER_PX = 8192;

// The sticky top preview lane's modes, in order, with header title, icon name
// and accent colour of each.
inline constexpr std::array<const char *, 3> TOP_TRACK_MODES{"guide", "light", "pedal"};
QString top_track_label(const QString &mode);
QString top_track_icon(const QString &mode);
QString top_track_color(const QString &mode);

inline const QStringList GUIDE_COUNT_LABELS{"1", "2", "3", "4", "5", "6", "7", "8"};
inline const QStringList GUIDE_SECTION_LABELS{"Verse", "Pre-Chorus", "Chorus", "Bridge", "Riff",
                                              "Fill",  "Intro",      "Outro",  "In",     "Out"};
inline const QStringList GUIDE_INSTRUMENT_LABELS{"Vocals", "Guitar", "Piano", "Keys",
                                                 "Bass",   "Drums",  "Solo",  "Instrumental"};
// Guide texts that count as presets (the three lists and "Stop").
const QSet<QString> &preset_guide_texts();

// Widget geometry, logical pixels.
inline constexpr int HEADER_WIDTH = 200;
inline constexpr int GUIDE_TRACK_HEIGHT = 60;
inline constexpr int SUBTRACK_HEIGHT = 50;
inline constexpr int MARKER_HANDLE_SIZE = 14;
inline constexpr int COMP_HANDLE_WIDTH = 8;

// Lane colours and texts drawn by this layer.
inline constexpr const char *COMP_KEEP_COLOR = "#F59E0B";
inline constexpr const char *COMP_MUTE_COLOR = "#EF4444";
inline constexpr const char *SUBTRACK_BG_COLOR = "#1E293B";
inline constexpr const char *CUT_COLOR = "#A855F7";

} // namespace qv::timeline
