#pragma once
// Ableton Live sets (".als", gzip-compressed XML) laid out for Session View:
// each stem lane an audio track, each song a scene with its own tempo, each
// song's stems clips in its scene's slots, and a MIDI track with each song's
// notes and first program change. Live refuses documents that lack any of
// the many children it expects, so sets are never built from nothing: they
// are cloned from three template sets shipped with the program.
#include "core/export/xml_tree.h"
#include "core/plugins/export_target.h"
#include "core/util/result.h"

#include <QString>

#include <memory>

namespace qv {

// The three template documents, read once and only ever deep-copied.
struct AbletonTemplates {
    std::shared_ptr<const XmlElement> empty;    // base document and track, scene prototypes
    std::shared_ptr<const XmlElement> clips;    // audio and MIDI clip prototypes
    std::shared_ptr<const XmlElement> devices;  // group track prototype
};

// Reads "ableton_live12_empty.als", "ableton_live12_clips.als" and
// "ableton_live12_devices.als" from `folder`, failing when one is missing,
// unreadable or lacks a prototype or container the writer needs.
Result<AbletonTemplates> load_ableton_templates(const QString &folder);
// The templates shipped with the program, loaded on first use and kept.
Result<AbletonTemplates> shipped_ableton_templates();

// The document root for a set; `project_dir` is the folder the set file will
// live in (stem references are relative to it).
Result<std::shared_ptr<XmlElement>> build_set_root(const ExportSetSpec &set_spec,
                                                   const QString &project_dir);
std::shared_ptr<XmlElement> build_set_root(const ExportSetSpec &set_spec, const QString &project_dir,
                                           const AbletonTemplates &templates);

Result<QString> write_als_set(const ExportSetSpec &set_spec, const QString &out_path,
                              const QString &project_dir);
// A one-scene set titled by the song.
Result<QString> write_als(const ExportSpec &spec, const QString &out_path, const QString &project_dir);

class AbletonTarget : public ExportTarget {
public:
    std::string id() const override { return "ableton"; }
    std::string display_name() const override { return "Ableton Live Set (.als)"; }
    std::string file_extension() const override { return ".als"; }
    std::set<std::string> native_params() const override { return {"pan", "tempo", "volume", "markers"}; }
    bool supports_set() const override { return true; }

    // Stems go to "{base} Stems" beside the set file.
    ExportOutcome export_(const ExportSpec &spec, const std::string &out_path) const override;
    ExportOutcome export_set(const ExportSetSpec &set_spec, const std::string &out_path) const override;
};

} // namespace qv
