#pragma once
// Reaper projects (".rpp" text) beside a folder of copied stems: one track
// per stem for a song; for a set, the songs back to back with a region each,
// stem lanes in folder tracks per bus, and one MIDI lane.
#include "core/plugins/export_target.h"

#include <QString>

#include <functional>

namespace qv {

// A region's GUID as Reaper writes it: upper-case UUID text in braces.
using RppGuidSource = std::function<QString()>;
QString new_rpp_guid();

QString build_rpp(const ExportSpec &spec, const QString &project_dir);
QString build_set_rpp(const ExportSetSpec &set_spec, const QString &project_dir, double gap_s = 2.0,
                      const RppGuidSource &new_guid = new_rpp_guid);

class ReaperTarget : public ExportTarget {
public:
    std::string id() const override { return "reaper"; }
    std::string display_name() const override { return "Reaper project (.rpp)"; }
    std::string file_extension() const override { return ".rpp"; }
    std::set<std::string> native_params() const override {
        return {"pan", "fade", "tempo", "volume", "markers"};
    }
    bool supports_set() const override { return true; }

    // Stems go to "{base} Stems" beside the project file.
    ExportOutcome export_(const ExportSpec &spec, const std::string &out_path) const override;
    ExportOutcome export_set(const ExportSetSpec &set_spec, const std::string &out_path) const override;
};

} // namespace qv
