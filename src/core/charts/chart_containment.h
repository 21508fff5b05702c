#pragma once
// A chart may come from anyone: before an applied chart's song reaches the
// workbench, every number it brought is put inside its field's range (a
// non-finite one takes the field's neutral value), so no hostile value can
// reach the engine, the canvas or a later render.
#include "core/model/song_model.h"

namespace qv {

struct ChartRanges {
    static constexpr double MIN_BPM = 20.0, MAX_BPM = 320.0;
    static constexpr int MAX_PROGRAM = 127;
    static constexpr double MIN_VOLUME_DB = -60.0, MAX_VOLUME_DB = 12.0;
    static constexpr double MIN_EQ_DB = -12.0, MAX_EQ_DB = 12.0;
    static constexpr int MAX_BUS = 64;
    // A day: far beyond any song, far below where time arithmetic overflows.
    static constexpr qint64 MAX_TIME_MS = 24LL * 3600 * 1000;
    static constexpr qint64 MAX_FADE_MS = 60 * 1000;
};

void contain_chart_song(SongModel &song);

} // namespace qv
