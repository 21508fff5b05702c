#pragma once
// QLC+ workspace files: the reader that lists a template's functions, scenes
// and fixtures, and the generator that appends a Show of the song's light
// cues to the user's template. The template comes from outside: it is read
// without a DTD (a document declaring entities is refused) and no external
// entity is ever fetched.
#include "core/model/lighting_cue.h"
#include "core/util/result.h"

#include <QString>

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qv {

struct XmlElement;

// One node of a parsed document.
struct XmlNode {
    enum class Kind { Element, Text, CData, Comment, ProcessingInstruction };
    Kind kind = Kind::Text;
    std::shared_ptr<XmlElement> element;  // Element only
    QString text;    // text, CDATA, comment, or the instruction's data
    QString target;  // ProcessingInstruction only
};

struct XmlAttribute {
    QString qualified_name;
    QString namespace_uri;
    QString local_name;
    QString value;
};

struct XmlElement {
    QString qualified_name;  // as spelled in the file ("Function", "q:Function")
    QString namespace_uri;
    QString local_name;
    std::vector<std::pair<QString, QString>> namespace_declarations;  // prefix ("" default), uri
    std::vector<XmlAttribute> attributes;  // document order
    std::vector<XmlNode> children;

    // A new element without a namespace.
    static std::shared_ptr<XmlElement> create(const QString &name);
    // The value of the attribute without a namespace named `name`, or absent.
    std::optional<QString> attribute(const QString &name) const;
    void set_attribute(const QString &name, const QString &value);
    void append(std::shared_ptr<XmlElement> child);
    // The text of the element's own text children, joined.
    QString text() const;
};

// A whole document: what precedes the root (declaration and doctype are
// written afresh; comments and instructions are kept) and the root.
struct XmlDocument {
    QString doctype;  // the document type line, when the file has one
    std::vector<XmlNode> prolog;
    std::shared_ptr<XmlElement> root;
};

// Parses outside XML. Fails on malformed text and on a document type that
// declares entities or notations. `error_prefix` starts the error text.
Result<XmlDocument> parse_xml_document(const QByteArray &data, const QString &error_prefix);
// Indented with one space per level, each element on its own line, UTF-8
// with an XML declaration.
QByteArray write_xml_document(const XmlDocument &document);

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
