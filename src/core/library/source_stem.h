#pragma once
// One downloaded source stem a song's project state names.
#include <QString>

namespace qv {

struct SourceStem {
    QString filename;
    QString role;
    QString filepath;  // absolute path as downloaded; may be empty
    bool operator==(const SourceStem &) const = default;
};

} // namespace qv
