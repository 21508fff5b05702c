#pragma once
// PortAudio's initialisation, shared by the output and input backends:
// PortAudio stays initialised while a session (or a stream holding one)
// lives. Internal to the PortAudio implementations.
#include <QString>

#include <portaudio.h>

#include <mutex>

namespace qv {

struct PaSession {
    PaError init = Pa_Initialize();
    ~PaSession() {
        if (init == paNoError) Pa_Terminate();
    }
    // PortAudio's device and stream calls are not meant for concurrent use.
    std::mutex mutex;
};

inline QString pa_text(PaError e) { return QString::fromUtf8(Pa_GetErrorText(e)); }

} // namespace qv
