#pragma once
// A small element tree over Qt's XML stream reader and writer, for documents
// read from outside (QLC+ workspaces) and our own (DAW set templates). Read
// without a DTD: a document declaring entities is refused and no external
// entity is ever fetched.
#include "core/util/result.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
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

    // A deep copy: nothing of it is shared with this element.
    std::shared_ptr<XmlElement> clone() const;
    // The first child element named `name` (local name), or null.
    std::shared_ptr<XmlElement> child(const QString &name) const;
    // The element at a "/"-separated path of first children, or null.
    std::shared_ptr<XmlElement> find(const QString &path) const;
    // The child elements named `name`, in document order.
    std::vector<std::shared_ptr<XmlElement>> children_named(const QString &name) const;
    void clear_children() { children.clear(); }
};

// A whole document: what precedes the root (declaration and doctype are
// written afresh; comments and instructions are kept) and the root.
struct XmlDocument {
    QString doctype;  // the document type line, when the file has one
    std::vector<XmlNode> prolog;
    std::shared_ptr<XmlElement> root;
};

// Far deeper than any real document; the tree's walks recurse per level.
inline constexpr std::size_t MAX_XML_DEPTH = 256;

// Parses outside XML. Fails on malformed text, on a document type that
// declares entities or notations, and on elements nested deeper than
// MAX_XML_DEPTH. `error_prefix` starts the error text.
Result<XmlDocument> parse_xml_document(const QByteArray &data, const QString &error_prefix);
// Indented with one space per level, each element on its own line, UTF-8
// with an XML declaration.
QByteArray write_xml_document(const XmlDocument &document);

} // namespace qv
