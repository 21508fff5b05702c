#pragma once
// Picks the workbench's playback engine once, at start: the native engine
// when its stream is present, then the warp engine, then the plain engine;
// the plain engine alone when the legacy setting asks for it. The first that
// builds wins; a device that cannot be opened does not fail the plain and
// warp engines (they come up without output), only the native one.
#include "core/engine/audio_engine.h"
#include "core/engine/playback_engine.h"
#include "core/util/result.h"

#include <functional>
#include <memory>

namespace qv {

enum class EngineKind { Native, Warp, Plain };

struct EngineCandidates {
    // Whether the native stream can be used at all; an error is logged.
    std::function<Result<bool>()> native_present;
    std::function<Result<std::unique_ptr<PlaybackEngine>>(EngineKind, const EngineConfig &)> build;
    // The active time-stretch backend's name, for the log.
    std::function<QString()> stretch_backend;
};

// The program's own engines on the real audio output.
EngineCandidates default_engine_candidates();

struct ChosenEngine {
    std::unique_ptr<PlaybackEngine> engine;
    EngineKind kind = EngineKind::Plain;
    bool warp_enabled() const { return kind != EngineKind::Plain; }
};

// Fails with "no audio engine could be initialised" when none builds.
Result<ChosenEngine> choose_engine(const EngineConfig &config, bool legacy, const EngineCandidates &candidates);

} // namespace qv
