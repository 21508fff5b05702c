#pragma once
#include <QString>

namespace qv {

// A title reduced to letters and digits of any script, spaces, hyphens and
// underscores, trimmed: safe as a file or folder name on every platform.
// `fallback` when nothing is left.
QString safe_name(const QString &name, const QString &fallback);

} // namespace qv
