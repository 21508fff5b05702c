#pragma once
// QLC+ workspace files: the reader that lists a template's functions, scenes
// and fixtures, and the generator that appends a Show of the song's light
// cues to the user's template. The template comes from outside: it is read
// without a DTD (a document declaring entities is refused) and no external
// entity is ever fetched.
#include "core/export/xml_tree.h"
#include "core/model/lighting_cue.h"
#include "core/util/result.h"

#include <QString>

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qv {

class TemplateWorkspaceLoader {
public:
    explicit TemplateWorkspaceLoader(QString template_path) : path_(std::move(template_path)) {}
    Result<TemplateWorkspaceInfo> load() const;

private:
    QString path_;
};

class QXWGenerator {
public:
    // Reads and parses the template now.
    static Result<QXWGenerator> load(const QString &template_path);

    const QString &template_path() const { return path_; }
    Result<std::set<qint64>> get_existing_function_ids() const;
    Result<TemplateWorkspaceInfo> extract_template_info() const;
    // The Show element for the cues (not yet in the workspace). Cues whose
    // function the template lacks are left out with a warning.
    Result<std::shared_ptr<XmlElement>> create_show(const QString &show_name,
                                                    const std::vector<LightingCue> &cues,
                                                    bool include_fades = false) const;
    // Appends the Show as the last child of the workspace's engine.
    Status add_show_to_template(std::shared_ptr<XmlElement> show);
    // Writes the whole workspace; the template file itself is never changed.
    Status save(const QString &output_path) const;

    // The next free function ID: the highest numeric ID (at least 0) plus one.
    Result<qint64> next_function_id() const;

private:
    QXWGenerator(QString path, XmlDocument document)
        : path_(std::move(path)), document_(std::move(document)) {}
    Result<std::shared_ptr<XmlElement>> engine() const;

    QString path_;
    XmlDocument document_;
};

} // namespace qv
