#pragma once
#include <QString>

namespace qv {

// Random UUID in its canonical lower-case text form (no braces).
QString new_uuid();

// First 8 characters of a random UUID: task and notification ids.
QString new_short_id();

// `n` lower-case hex digits of secure random data (per-run and install ids).
QString random_hex(int n);

} // namespace qv
