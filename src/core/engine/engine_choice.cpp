/*
 * Builds an ordered list of engine kinds and returns the first one that the candidates' builder
 * can make. choose_engine reaches the engines only through the functions in EngineCandidates, so a
 * caller can replace the probe and the builder; default_engine_candidates supplies the real ones.
 * A failed build is logged and the next kind tried, and an error is returned only when the list
 * runs out.
 */
#include "core/engine/engine_choice.h"

#include "core/engine/native_warp_audio_engine.h"
#include "core/engine/warp_audio_engine.h"
#include "core/timing/time_stretch.h"

#include <QLoggingCategory>

namespace qv {

Q_LOGGING_CATEGORY(lcEngineChoice, "workbench.engine")

EngineCandidates default_engine_candidates() {
    EngineCandidates c;
    c.native_present = []() -> Result<bool> { return native_available(); };
    c.build = [](EngineKind kind, const EngineConfig &config) -> Result<std::unique_ptr<PlaybackEngine>> {
        switch (kind) {
        case EngineKind::Native: {
            auto made = NativeWarpAudioEngine::create(config);
            // Native creation reports failure as a result, which is passed on so that
            // choose_engine can log it and move on.
            if (!made) return fail(made.error());
            return std::unique_ptr<PlaybackEngine>(std::move(*made));
        }
        case EngineKind::Warp:
            return std::unique_ptr<PlaybackEngine>(std::make_unique<WarpAudioEngine>(config));
        case EngineKind::Plain:
            return std::unique_ptr<PlaybackEngine>(std::make_unique<AudioEngine>(config));
        }
        // Reached only by a value outside the enum.
        return fail(QStringLiteral("unknown engine"));
    };
    c.stretch_backend = [] { return QString::fromStdString(backend_name()); };
    return c;
}

Result<ChosenEngine> choose_engine(const EngineConfig &config, bool legacy, const EngineCandidates &candidates) {
    std::vector<EngineKind> order;
    if (!legacy) {
        // Without a probe the native engine is not tried. A probe that answers false skips it
        // silently, while an error is logged first.
        if (candidates.native_present) {
            const Result<bool> present = candidates.native_present();
            if (!present) qCWarning(lcEngineChoice, "Native audio engine unavailable: %s", qUtf8Printable(present.error()));
            else if (*present) order.push_back(EngineKind::Native);
        }
        qCInfo(lcEngineChoice, "Warp audio engine enabled (backend: %s)",
               qUtf8Printable(candidates.stretch_backend ? candidates.stretch_backend() : QStringLiteral("?")));
        order.push_back(EngineKind::Warp);
    }
    order.push_back(EngineKind::Plain);
    // Indexed by int(kind), so the names must keep the order of EngineKind. They serve the failure
    // log, where there is no engine to ask for its name.
    static const char *const names[] = {"NativeWarpAudioEngine", "WarpAudioEngine", "AudioEngine"};
    for (EngineKind kind : order) {
        Result<std::unique_ptr<PlaybackEngine>> built = candidates.build
                                                            ? candidates.build(kind, config)
                                                            : Result<std::unique_ptr<PlaybackEngine>>(fail(QStringLiteral("no builder")));
        // A builder may succeed and still hand back a null pointer; that counts as a failure and
        // is logged as "no engine".
        if (built && *built) {
            ChosenEngine chosen;
            chosen.engine = std::move(*built);
            chosen.kind = kind;
            qCInfo(lcEngineChoice, "Audio engine active: %s", qUtf8Printable(chosen.engine->engine_name()));
            return chosen;
        }
        qCWarning(lcEngineChoice, "Audio engine %s failed to init (%s); trying next.", names[int(kind)],
                  qUtf8Printable(built ? QStringLiteral("no engine") : built.error()));
    }
    return fail(QStringLiteral("no audio engine could be initialised"));
}

} // namespace qv
