#pragma once
// Hostile numbers where records read numbers from files and peers: each one is
// put at every numeric place of a sample document in turn, the document is
// read into the record and written back, and what came out is checked.
#include "core/util/json.h"

#include <QStringList>
#include <functional>
#include <vector>

namespace qv::test {

struct HostileNumber {
    const char *name;
    ojson value;
    int sign;  // the sign a saturated reading keeps (0: NaN)
};

// NaN, ±inf, ±1e300, 2^63 and 2^64 - 1.
const std::vector<HostileNumber> &hostile_numbers();

// A record's reader and writer: the document read into the record and written
// back, or null when the reader refused it.
using RoundTrip = std::function<ojson(const ojson &document)>;

// The problems found, one line each ("<place> <value>: <what>"): a number read
// as non-finite, a positive one read as negative or NaN read as the most
// negative integer (the marks of an undefined cast). A reader that refuses the
// document, drops the place, falls back to a default or keeps the value
// unread is fine.
QStringList hostile_number_problems(const ojson &sample, const RoundTrip &round_trip);

} // namespace qv::test
