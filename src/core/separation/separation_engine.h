#pragma once
// The on-device separation model and how a whole song is run through it.
//
// The engine is a program of its own, installed with the engine component
// (components.h, `ml_engine::engine_program`), so its tensor runtime and
// model weights never live in this process. Its command-line boundary (all
// binary integers are unsigned 32-bit little-endian, samples 32-bit floats):
//
//   <engine> devices
//       One JSON line on stdout: {"cuda": bool, "mps": bool}; exit status 0.
//   <engine> serve --model NAME --device cuda|mps|cpu
//       Loads the pretrained model, then writes one JSON line on stdout:
//       {"sample_rate": int, "sources": [names in output order],
//        "segment_frames": int (the length the model is applied to)}.
//       When the model cannot be loaded it exits with a non-zero status and
//       the reason on stderr. Then, until stdin closes or a request of 0
//       frames arrives, it answers requests in order:
//         request: frames, then frames x 2 interleaved stereo samples;
//         answer:  0, then for each source in output order frames x 2
//                  interleaved stereo samples; or 1, a byte count and a
//                  UTF-8 error text.
//
// Chunking, overlap, the time shift, progress and the retry stay here, so
// each run has its own progress reporter.
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class QProcess;

namespace qv {

struct SeparationModelInfo {
    int sample_rate = 44100;
    QStringList sources;          // output order
    int64_t segment_frames = 0;   // chunk length the model is applied to
};

// One loaded model.
class SeparationModel {
public:
    virtual ~SeparationModel() = default;
    virtual const SeparationModelInfo &info() const = 0;
    // Interleaved stereo in, one interleaved stereo buffer of the same length
    // per source out, in source order.
    virtual Result<std::vector<std::vector<float>>> apply_segment(std::span<const float> stereo) = 0;
    // Makes the model usable again after a failed run (a new engine process).
    virtual Status restart() { return {}; }
};

struct EngineDevices {
    bool cuda = false;
    bool mps = false;
};

// Asks the engine program which accelerators its runtime sees.
Result<EngineDevices> query_engine_devices(const QString &program);

// A model served by an engine process.
class EngineProcessModel final : public SeparationModel {
public:
    // Starts `program serve` and reads its model description; the failure
    // text is the engine's own reason.
    static Result<std::unique_ptr<EngineProcessModel>> load(const QString &program, const QString &model,
                                                            const QString &device);
    ~EngineProcessModel() override;

    const SeparationModelInfo &info() const override { return info_; }
    Result<std::vector<std::vector<float>>> apply_segment(std::span<const float> stereo) override;
    Status restart() override;

private:
    EngineProcessModel(QString program, QString model, QString device);
    Status start();
    void stop();
    QString failure_text(const QString &what);

    QString program_;
    QString model_;
    QString device_;
    std::unique_ptr<QProcess> process_;
    QByteArray stderr_tail_;
    SeparationModelInfo info_;
};

struct ApplyOptions {
    int shifts = 1;
    double overlap = 0.25;
    // Seed of the random time shift; 0 draws one.
    uint32_t seed = 0;
    // Once set, no further chunk is run: the run fails with SEPARATION_STOPPED.
    const std::atomic<bool> *stop = nullptr;
};

// Chunk progress of one run: (chunks done, total chunks).
using ChunkProgress = std::function<void(int64_t done, int64_t total)>;

// Runs `model` over a whole interleaved stereo signal at the model's rate:
// with shifts, the signal is padded by half a second on both sides and cut
// at a random offset; it is then split into segments of the model's length
// overlapping by `overlap`, each run with context from its neighbours where
// it is shorter than a segment, and joined with triangular weights. Returns
// one interleaved stereo buffer per source, as long as the input.
Result<std::vector<std::vector<float>>> apply_model(SeparationModel &model, const std::vector<float> &stereo,
                                                    const ApplyOptions &options = {},
                                                    const ChunkProgress &progress = {});

} // namespace qv
