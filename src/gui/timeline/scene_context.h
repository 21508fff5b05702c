#pragma once
// What a scene paint works with: the canvas state (lane render caches are
// written while painting, as requests go out) and where render requests go.
#include "gui/timeline/canvas_state.h"
#include "gui/timeline/wave_render_thread.h"

#include <functional>

namespace qv {

struct SceneContext {
    CanvasState &s;
    double loading_phase = 0.0;
    // Device pixels per logical pixel of the image painted into; waveform
    // images are made at this ratio, so they are blitted unscaled.
    double ratio = 1.0;
    // Receives the waveform renders the paint asks for; null: none are asked.
    std::function<void(WaveRenderJob)> submit;
};

} // namespace qv
