/*
 * Starts and ends PortAudio and looks up its devices for both backends. The constructor keeps the
 * outcome of Pa_Initialize in init; lookups that take a session check it first, then hold the
 * session's mutex while they query PortAudio. pa_host_api_name takes no lock, so its callers must
 * hold it.
 */
#include "core/engine/portaudio_session.h"

namespace qv {

namespace {
// One mutex for the whole process, since a session's own mutex cannot keep two sessions from
// starting at once.
std::mutex &lifetime_mutex() {
    static std::mutex m;
    return m;
}
} // namespace

PaSession::PaSession() {
    std::lock_guard lock(lifetime_mutex());
    init = Pa_Initialize();
}

PaSession::~PaSession() {
    // PortAudio counts initialisations, so only a successful one may be paired with Pa_Terminate.
    if (init != paNoError) return;
    std::lock_guard lock(lifetime_mutex());
    Pa_Terminate();
}

QString pa_device_name(const PaDeviceInfo &d) { return QString::fromUtf8(d.name ? d.name : ""); }

QString pa_host_api_name(const PaDeviceInfo &d) {
    const PaHostApiInfo *api = Pa_GetHostApiInfo(d.hostApi);
    return api ? QString::fromUtf8(api->name ? api->name : "") : QString();
}

// The mutex is not recursive, so `visit` must not call a function that locks it.
Status pa_each_device(PaSession &session, const std::function<void(int, const PaDeviceInfo &)> &visit) {
    if (session.init != paNoError) return fail(pa_text(session.init));
    std::lock_guard lock(session.mutex);
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return fail(pa_text(count));
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo *d = Pa_GetDeviceInfo(i);
        if (!d) return fail(QStringLiteral("device %1 could not be read").arg(i));
        visit(i, *d);
    }
    return {};
}

std::optional<int> pa_default_device(PaSession &session, PaDeviceIndex (*pick_default)()) {
    if (session.init != paNoError) return std::nullopt;
    std::lock_guard lock(session.mutex);
    const PaDeviceIndex d = pick_default();
    if (d < 0) return std::nullopt;
    return d;
}

Result<PaDevice> pa_stream_device(PaSession &session, std::optional<int> wanted,
                                  PaDeviceIndex (*pick_default)(), const QString &no_default) {
    if (session.init != paNoError) return fail(pa_text(session.init));
    PaDevice device;
    {
        std::lock_guard lock(session.mutex);
        device.index = wanted ? *wanted : pick_default();
        if (device.index < 0) return fail(no_default);
        // With 4 devices, 0 to 3 pass and 4 fails.
        if (device.index >= Pa_GetDeviceCount()) return fail(pa_text(paInvalidDevice));
        device.info = Pa_GetDeviceInfo(device.index);
    }
    if (!device.info) return fail(pa_text(paInvalidDevice));
    return device;
}

} // namespace qv
