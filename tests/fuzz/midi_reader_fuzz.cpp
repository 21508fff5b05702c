// libFuzzer entry for the MIDI file reader: any bytes must parse without
// reading out of bounds, overflowing or crashing.
#include "core/export/midi_file_reader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qv::smf::MidiData d = qv::smf::parse_midi(bytes);
    volatile size_t n = d.events.size();
    (void)n;
    return 0;
}
