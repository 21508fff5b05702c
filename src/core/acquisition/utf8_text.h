#pragma once
// The download sources keep song data as UTF-8 std::string.
#include <QString>
#include <string>

namespace qv::acquisition {

inline QString q(const std::string &s) { return QString::fromStdString(s); }

} // namespace qv::acquisition
