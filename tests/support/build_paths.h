#pragma once
// Where the checkout and the test build live. Only build_paths.cpp is compiled
// with the absolute paths, so every other compile command stays free of them
// and a compiler cache serves clones in other folders too.
#include <QString>

namespace qv::test {

// The checkout root joined with `rel` ("" gives the root itself).
QString source_path(const char *rel);
// The tests' build folder joined with `rel`.
QString binary_path(const char *rel);

} // namespace qv::test
