#pragma once
// How a name that comes from outside (a link, a server's Content-Disposition,
// a cloud drive's file name) becomes the file name of a stem in a song
// folder: always a plain, visible file of that folder with an audio ending.
#include <QSet>
#include <QString>
#include <map>
#include <string>

namespace qv {

// Longest stem file name in UTF-8 bytes, leaving room for a number and the
// ".part" ending within the usual 255-byte limit.
inline constexpr int MAX_STEM_NAME_BYTES = 200;

// `raw` made safe: the nine characters file names cannot hold become "_",
// control characters go, leading dots and blanks go (no hidden files, no "."
// or ".."), trailing dots and blanks of the stem go, a device name gets a
// leading "_", and the whole is cut to MAX_STEM_NAME_BYTES. A name without
// one of the audio endings takes `fallback_ext` in place of its own; a name
// left empty becomes "Track {index + 1}".
QString safe_stem_file_name(QString raw, int index, const QString &fallback_ext);

// Whether `name` (with or without an extension) is a device name Windows
// reserves: con, prn, aux, nul, com1-9, lpt1-9, in any case.
bool is_device_name(const QString &name);

// Index of the dot that begins a name's extension, or -1; dots at the very
// start of a name never begin one.
int stem_extension_dot(const QString &name);
// The name without its extension.
QString stem_base_name(const QString &name);

// A file name not yet in `used_lower` (names lower-cased): "Bass.wav",
// "Bass (2).wav", ... Compared without case, as the file systems of two of
// the three platforms do.
QString unique_stem_name(const QString &name, const QSet<QString> &used_lower);

// What the stems-found hook hears of the stem file `name` planned at `index`:
// "index", "name" (without extension), the detected "role" and "bus_id".
std::map<std::string, std::string> stem_record(int index, const QString &name);

} // namespace qv
