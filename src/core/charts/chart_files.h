#pragma once
// Names of chart files the user saves.
#include <QString>

namespace qv {

// The title reduced to letters, digits, blanks, "-" and "_" ("arrangement"
// when nothing is left), followed by ".varr.json".
QString chart_file_name(const QString &title);

// A chosen path with the chart ending: kept when it ends in ".varr.json",
// else a final ".json" is dropped and ".varr.json" added.
QString with_chart_extension(const QString &path);

} // namespace qv
