#pragma once
// A streaming stretcher whose timing is exact by construction: each output
// frame reads the input, by linear interpolation, at the input fed so far
// minus its input latency (moving evenly across each call), and leaves
// through a delay line of its output latency. Pitch is ignored. What a
// player streams through it lands where the player's arithmetic puts it, so
// any timing error heard is the player's.
#include "core/timing/stretcher.h"

namespace qv::test {

StretcherFactory varispeed_stretchers(int input_latency, int output_latency);

} // namespace qv::test
