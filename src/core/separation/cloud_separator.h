#pragma once
// Stem separation as a metered job on the account service's AI proxy:
// upload once, poll the job's status for the model's own progress, then
// fetch every stem in one ZIP. Needs a signed-in account whose AI work is
// routed to credits; the service meters, the client keeps the balance shown.
#include "core/separation/separator.h"

#include <functional>

namespace qv {

class CloudSeparator : public Separator {
public:
    static constexpr const char *DEFAULT_MODEL = "htdemucs";
    static constexpr const char *OUTPUT_FORMAT = "mp3";

    // The job's clock; tests shorten the waits.
    struct Timing {
        int poll_interval_ms = 1000;        // between polls and result attempts
        qint64 poll_timeout_ms = 900'000;   // once polling has begun
        int transient_limit = 5;            // consecutive failed polls tolerated
        int result_attempts = 6;            // result fetches while the service answers 425
        std::function<void(int ms)> sleep;  // empty: the thread sleeps
    };

    // The whole stem archive is held in memory; larger answers are refused.
    static constexpr qint64 MAX_RESULT_BYTES = 768LL << 20;
    // One unpacked stem may not exceed this (checked as it is written).
    static constexpr qint64 MAX_STEM_BYTES = 1LL << 30;

    explicit CloudSeparator(QString model = QString::fromLatin1(DEFAULT_MODEL));
    CloudSeparator(QString model, Timing timing);

    SeparatorAvailability available() const override;
    Result<SeparationResult> separate(const QString &audio_path, const QString &out_dir,
                                      const SeparationProgress &progress_cb = {},
                                      const std::atomic<bool> *stop = nullptr) override;

private:
    void wait(int ms) const;

    Timing timing_;
};

} // namespace qv
