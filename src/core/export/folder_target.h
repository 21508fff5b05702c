#pragma once
// The stems-folder target: the rendered stems copied into a "Stems" folder
// beside "cue_sheet.txt", which lists the reference mix and the markers.
#include "core/plugins/export_target.h"

#include <QString>

namespace qv {

inline const QString CUE_SHEET_FILENAME = QStringLiteral("cue_sheet.txt");

// The text of "cue_sheet.txt", ending with one newline. `song_bpm` is the
// song's own tempo: when the spec's tempo differs (the speed was rendered
// into the stems), the tempo line says so.
QString cue_sheet_text(const ExportSpec &spec, double song_bpm = 0.0);

// A marker time as minutes and seconds with hundredths ("1:05.25"); seconds
// that round up to 60 carry into the minutes.
QString cue_time_text(int64_t ms);

class FolderTarget : public ExportTarget {
public:
    std::string id() const override { return "folder"; }
    std::string display_name() const override { return "Stems Folder (+ cue sheet)"; }
    bool supports_set() const override { return true; }

    ExportOutcome export_(const ExportSpec &spec, const std::string &out_path) const override;
    // One subfolder per song, named by its safe title.
    ExportOutcome export_set(const ExportSetSpec &set_spec, const std::string &out_path) const override;
};

} // namespace qv
