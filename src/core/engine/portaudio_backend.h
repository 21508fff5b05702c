#pragma once
// PortAudio behind IAudioBackend. PortAudio is initialised while any backend
// or stream made by one exists; device lists are read at initialisation.
#include "core/engine/audio_backend.h"

namespace qv {

class PortAudioBackend final : public IAudioBackend {
public:
    PortAudioBackend();
    ~PortAudioBackend() override;

    DeviceList output_devices() override;
    std::optional<int> default_output_device() override;
    Result<AudioDeviceInfo> device_info(int index) override;
    Result<std::shared_ptr<IAudioOutputStream>> open_output(const OutputStreamConfig &config,
                                                            AudioCallback callback) override;

private:
    std::shared_ptr<struct PaSession> session_;
};

} // namespace qv
