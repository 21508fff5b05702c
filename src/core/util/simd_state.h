#pragma once
// Qt 6.4 hashes strings with AVX code that returns with the upper halves of
// the vector registers still marked in use (seen on CPUs with VAES). Until
// something clears them, every call from ordinary SSE code into the AVX
// paths of the maths library pays a state transition: a loop of std::pow
// then runs about ten times slower. Long per-sample loops on a thread that
// also hashes strings (the GUI thread) call this first.
namespace qv {

// vzeroupper on x86-64 CPUs with AVX; nothing elsewhere. Cheap.
void clear_upper_simd_state();

} // namespace qv
