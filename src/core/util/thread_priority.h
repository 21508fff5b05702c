#pragma once
// Work that may keep every processor busy (a song's stems decoding side by
// side) runs below the window's priority: the window's thread gets a
// processor whenever it needs one, without one standing idle for it.
namespace qv {

// How far below the program's own priority such work runs (Linux niceness
// steps; elsewhere the thread takes the platform's low priority).
inline constexpr int BACKGROUND_NICENESS = 10;

// Lowers the calling thread's priority for the rest of its life (once: a
// second call changes nothing); on Linux a process it starts afterwards (an
// FFmpeg decoder) inherits it.
void run_below_window_priority();

} // namespace qv
