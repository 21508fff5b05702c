#pragma once
// Stem separation on this computer with the Demucs six-stem model, run by
// the on-device engine (separation_engine.h) that the engine component
// installs into the per-user "ml-engine" folder. Free and private; on the
// GPU when the engine's runtime sees one, else on the CPU.
#include "core/separation/separation_engine.h"
#include "core/separation/separator.h"

#include <optional>

namespace qv {

class LocalSeparator : public Separator {
public:
    static constexpr const char *DEFAULT_MODEL = "htdemucs_6s";
    static constexpr double NORMALISATION_GUARD = 1e-8;

    explicit LocalSeparator(QString model = QString::fromLatin1(DEFAULT_MODEL),
                            std::optional<QString> device = std::nullopt);

    SeparatorAvailability available() const override;
    // The fixed device, else "cuda", "mps" or "cpu" as the engine's runtime sees them.
    QString device() const;
    Result<SeparationResult> separate(const QString &audio_path, const QString &out_dir,
                                      const SeparationProgress &progress_cb = {},
                                      const std::atomic<bool> *stop = nullptr) override;

    // Runs the model over a normalised interleaved stereo signal with a
    // reporter of this run's own chunks (fraction of chunks done). A run
    // with a callback that fails is logged and repeated once, after the
    // model is restarted, without progress; a failure of that run is the
    // answer. Without a callback the model runs once. A run stopped
    // (options.stop) is not repeated.
    static Result<std::vector<std::vector<float>>> separate_with_progress(
        SeparationModel &model, const std::vector<float> &signal, const std::function<void(double)> &callback,
        const ApplyOptions &options = {});

private:
    std::optional<QString> device_;
};

} // namespace qv
