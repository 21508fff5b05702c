#pragma once
// The program's one audio input path: lists the input devices, keeps one
// input stream open while the recorder window is open (so the level meter is
// live between takes) and captures one take at a time, at most MAX_TAKE_S
// seconds of mono float samples at RECORD_SR.
//
// The audio callback touches only the recorder's capture state: it raises an
// atomic peak and, during a capture, copies the block into a buffer
// allocated up front for MAX_TAKE_S seconds plus one block. It allocates,
// locks and emits nothing. The GUI thread polls peak_level() and
// limit_reached() and is the only thread that emits the signals.
#include "core/engine/audio_input.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace qv {

inline constexpr int RECORD_SR = 44100;
inline constexpr int MAX_TAKE_S = 30;
// The input stream's block size; the capture buffer holds one block beyond
// the cap, so the block that crosses it always fits whole.
inline constexpr int RECORD_BLOCK_FRAMES = 512;
inline constexpr int64_t MAX_TAKE_SAMPLES = int64_t(RECORD_SR) * MAX_TAKE_S;

struct InputDevice {
    int index = -1;
    QString name;
    int channels = 0;  // input channels
};

// Devices with at least one input channel, the system default input first,
// the others in device order; a nameless device is "Device <index>". A
// listing error is logged and what was gathered is returned. Without a
// backend, PortAudio's devices.
std::vector<InputDevice> input_devices(IAudioInputBackend *backend = nullptr);

class MicRecorder : public QObject {
    Q_OBJECT
public:
    // `device_index` absent: the system default input. `channel` is 0-based
    // (negative counts as 0). Without a backend, PortAudio.
    explicit MicRecorder(std::optional<int> device_index = std::nullopt, int channel = 0,
                         QObject *parent = nullptr, std::shared_ptr<IAudioInputBackend> backend = nullptr);
    ~MicRecorder() override;

    // True while a take is active: from begin_capture() until stop() or
    // close(), also after the cap ended the accumulation.
    bool recording() const { return active_; }
    bool monitoring() const { return stream_ != nullptr; }
    int channel() const { return channel_; }
    std::optional<int> device_index() const { return device_; }

    // Opens and starts the stream unless it is open. On failure logs, emits
    // error() and returns false.
    bool open_monitor();
    // Opens the monitor when needed (false when that fails), then starts a
    // fresh take.
    bool begin_capture();
    // The largest absolute sample since the previous call (0..1); resets it.
    float peak_level();
    // The current take passed MAX_TAKE_SAMPLES; cleared by begin_capture().
    bool limit_reached() const;
    // Ends an active take and emits stopped() with it; otherwise nothing.
    // The stream stays open.
    void stop();
    // Drops any take without a signal, stops and closes the stream.
    void close();

signals:
    void stopped(const std::vector<float> &take);
    void error(const QString &message);

private:
    struct Capture;
    // Makes sure the callback is outside its capture step and appends no more.
    void halt_capture();

    std::shared_ptr<IAudioInputBackend> backend_;
    std::optional<int> device_;
    int channel_;
    std::shared_ptr<Capture> capture_;  // shared with the stream's callback
    std::shared_ptr<IAudioInputStream> stream_;
    bool active_ = false;
};

} // namespace qv
