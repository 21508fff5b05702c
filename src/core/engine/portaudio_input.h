#pragma once
// PortAudio behind IAudioInputBackend. PortAudio is initialised while the
// backend or a stream made by it exists.
#include "core/engine/audio_input.h"

namespace qv {

struct PaSession;

class PortAudioInputBackend final : public IAudioInputBackend {
public:
    PortAudioInputBackend();
    ~PortAudioInputBackend() override;

    InputDeviceList input_devices() override;
    std::optional<int> default_input_device() override;
    Result<std::shared_ptr<IAudioInputStream>> open_input(const InputStreamConfig &config,
                                                          InputCallback callback) override;

private:
    std::shared_ptr<PaSession> session_;
};

} // namespace qv
