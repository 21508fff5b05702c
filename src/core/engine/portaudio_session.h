#pragma once
// PortAudio's initialisation, shared by the output and input backends:
// PortAudio stays initialised while a session (or a stream holding one)
// lives. Internal to the PortAudio implementations.
#include "core/util/result.h"

#include <QString>

#include <portaudio.h>

#include <functional>
#include <mutex>
#include <optional>

namespace qv {

struct PaSession {
    // Sessions may begin and end on any thread (the Settings window lists
    // devices on a worker); PortAudio's start and end are one at a time.
    PaSession();
    ~PaSession();
    PaSession(const PaSession &) = delete;
    PaSession &operator=(const PaSession &) = delete;

    PaError init = paNotInitialized;
    // PortAudio's device and stream calls are not meant for concurrent use.
    std::mutex mutex;
};

inline QString pa_text(PaError e) { return QString::fromUtf8(Pa_GetErrorText(e)); }

QString pa_device_name(const PaDeviceInfo &d);
// Empty when PortAudio does not know the device's host API.
QString pa_host_api_name(const PaDeviceInfo &d);

// Hands every device to `visit`, under the session's lock. Fails, with the
// devices before it already visited, at the first device that cannot be read.
Status pa_each_device(PaSession &session, const std::function<void(int, const PaDeviceInfo &)> &visit);

// Every device as `make(index, info)`, in device order; a device that cannot
// be read ends the list, with its reason in `error`.
template <class List, class Make>
List pa_list_devices(PaSession &session, Make make) {
    List list;
    const Status s = pa_each_device(session, [&](int i, const PaDeviceInfo &d) { list.devices.push_back(make(i, d)); });
    if (!s) list.error = s.error();
    return list;
}

// The device `pick_default` names (Pa_GetDefaultOutputDevice or
// Pa_GetDefaultInputDevice), if PortAudio runs and has one.
std::optional<int> pa_default_device(PaSession &session, PaDeviceIndex (*pick_default)());

struct PaDevice {
    int index = -1;
    const PaDeviceInfo *info = nullptr;  // never null in a successful result
};
// The device a stream is to open: `wanted`, or else the default;
// `no_default` is the failure text when there is none.
Result<PaDevice> pa_stream_device(PaSession &session, std::optional<int> wanted,
                                  PaDeviceIndex (*pick_default)(), const QString &no_default);

} // namespace qv
