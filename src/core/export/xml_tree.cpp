/*
 * Reads XML into a tree of shared elements that callers can search and edit, and writes such a
 * tree back with fresh indentation. Parsing keeps a stack of open elements and hangs each new node
 * on the innermost one. Writing walks the tree recursively and passes the default namespace in
 * scope down, so that edited or added elements keep their namespace. Lookups return pointers into
 * the tree itself, so a change made through one shows in the written document.
 */
#include "core/export/xml_tree.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace qv {

// ---- element tree --------------------------------------------------------------

std::shared_ptr<XmlElement> XmlElement::create(const QString &name) {
    auto e = std::make_shared<XmlElement>();
    e->qualified_name = name;
    e->local_name = name;
    return e;
}

// Only attributes without a namespace match, so a prefixed "x:id" is not found as "id". An absent
// attribute gives no value, which differs from one that is present but empty.
std::optional<QString> XmlElement::attribute(const QString &name) const {
    for (const auto &a : attributes)
        if (a.namespace_uri.isEmpty() && a.local_name == name) return a.value;
    return std::nullopt;
}

// Changes a match in place so the attribute order of the file is kept; a new attribute goes last.
// It follows the same matching rule as the getter.
void XmlElement::set_attribute(const QString &name, const QString &value) {
    for (auto &a : attributes) {
        if (a.namespace_uri.isEmpty() && a.local_name == name) {
            a.value = value;
            return;
        }
    }
    attributes.push_back({name, QString(), name, value});
}

// The child is shared, not copied: appended to two parents, it would change in both. Clone it
// first if they should differ.
void XmlElement::append(std::shared_ptr<XmlElement> child) {
    XmlNode node;
    node.kind = XmlNode::Kind::Element;
    node.element = std::move(child);
    children.push_back(std::move(node));
}

// Joins only the element's direct text, CDATA included, and not that of nested elements: for
// <a>x<b>y</b>z</a> the result on a is "xz".
QString XmlElement::text() const {
    QString out;
    for (const auto &c : children)
        if (c.kind == XmlNode::Kind::Text || c.kind == XmlNode::Kind::CData) out += c.text;
    return out;
}

std::shared_ptr<XmlElement> XmlElement::clone() const {
    // This copy still points to the original's children. Each one is then replaced by its own
    // clone; without that, editing the copy would alter the source tree.
    auto copy = std::make_shared<XmlElement>(*this);
    for (auto &c : copy->children)
        if (c.element) c.element = c.element->clone();
    return copy;
}

std::shared_ptr<XmlElement> XmlElement::child(const QString &name) const {
    for (const auto &c : children)
        if (c.element && c.element->local_name == name) return c.element;
    return nullptr;
}

// Follows the first match at each step and does not go back: for "A/B", if the first A has no B,
// the result is null even when a second A has one. An empty path also gives null, and doubled or
// leading slashes are ignored.
std::shared_ptr<XmlElement> XmlElement::find(const QString &path) const {
    std::shared_ptr<XmlElement> at;
    const XmlElement *from = this;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at = from->child(part);
        if (!at) return nullptr;
        from = at.get();
    }
    return at;
}

std::vector<std::shared_ptr<XmlElement>> XmlElement::children_named(const QString &name) const {
    std::vector<std::shared_ptr<XmlElement>> out;
    for (const auto &c : children)
        if (c.element && c.element->local_name == name) out.push_back(c.element);
    return out;
}

Result<XmlDocument> parse_xml_document(const QByteArray &data, const QString &error_prefix) {
    QXmlStreamReader reader(data);
    XmlDocument doc;
    std::vector<std::shared_ptr<XmlElement>> open;
    // With no element open, a node before the root goes to the prolog and one after the root is
    // dropped.
    const auto add = [&](XmlNode node) {
        if (!open.empty())
            open.back()->children.push_back(std::move(node));
        else if (!doc.root)
            doc.prolog.push_back(std::move(node));
    };
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // Entity declarations are how XML pulls in other files or expands
            // without bound; a workspace has no use for them.
            if (!reader.entityDeclarations().isEmpty() || !reader.notationDeclarations().isEmpty())
                return fail(error_prefix + QStringLiteral("the document type declares entities"));
            doc.doctype = reader.text().toString().trimmed();
            break;
        case QXmlStreamReader::StartElement: {
            // Walking, copying, writing and freeing the tree recurse per level.
            if (open.size() >= MAX_XML_DEPTH)
                return fail(error_prefix + QStringLiteral("the document is nested too deeply"));
            auto e = std::make_shared<XmlElement>();
            e->qualified_name = reader.qualifiedName().toString();
            e->namespace_uri = reader.namespaceUri().toString();
            e->local_name = reader.name().toString();
            for (const auto &d : reader.namespaceDeclarations())
                e->namespace_declarations.emplace_back(d.prefix().toString(),
                                                       d.namespaceUri().toString());
            for (const auto &a : reader.attributes())
                e->attributes.push_back({a.qualifiedName().toString(), a.namespaceUri().toString(),
                                         a.name().toString(), a.value().toString()});
            // The tree and the stack share the same element, so children added later through the
            // stack appear in the document. The stack is empty only for the root.
            if (open.empty()) {
                doc.root = e;
            } else {
                open.back()->append(e);
            }
            open.push_back(std::move(e));
            break;
        }
        case QXmlStreamReader::EndElement:
            if (!open.empty()) open.pop_back();
            break;
        // Text outside the root can only be layout whitespace in well-formed XML, so it is not
        // stored. CDATA keeps its own kind so it can be written back as such.
        case QXmlStreamReader::Characters:
            if (!open.empty())
                add({reader.isCDATA() ? XmlNode::Kind::CData : XmlNode::Kind::Text, nullptr,
                     reader.text().toString(), QString()});
            break;
        case QXmlStreamReader::Comment:
            add({XmlNode::Kind::Comment, nullptr, reader.text().toString(), QString()});
            break;
        case QXmlStreamReader::ProcessingInstruction:
            add({XmlNode::Kind::ProcessingInstruction, nullptr,
                 reader.processingInstructionData().toString(),
                 reader.processingInstructionTarget().toString()});
            break;
        case QXmlStreamReader::EntityReference:
            return fail(error_prefix +
                        QStringLiteral("undeclared entity '%1'").arg(reader.name().toString()));
        default:
            break;
        }
    }
    // A syntax error ends the loop like the end of input does, so it has to be checked here before
    // the partly built tree is used. It also comes before the root check, so broken input reports
    // its position and not just a missing element.
    if (reader.hasError())
        return fail(error_prefix + QStringLiteral("%1: line %2, column %3")
                                       .arg(reader.errorString())
                                       .arg(reader.lineNumber())
                                       .arg(reader.columnNumber()));
    if (!doc.root) return fail(error_prefix + QStringLiteral("no element found"));
    return doc;
}

namespace {

bool is_blank(const QString &s) { return s.trimmed().isEmpty(); }

void write_node(QXmlStreamWriter &w, const XmlNode &node, const QString &default_ns);

// Names and namespace declarations are written as plain qualified text, so the prefixes of the
// source survive and the writer does not invent its own. The inherited default is the namespace an
// unprefixed child would fall into.
void write_element(QXmlStreamWriter &w, const XmlElement &e, const QString &inherited_default_ns) {
    w.writeStartElement(e.qualified_name);
    QString default_ns = inherited_default_ns;
    bool declares_default = false;
    for (const auto &[prefix, uri] : e.namespace_declarations) {
        w.writeAttribute(prefix.isEmpty() ? QStringLiteral("xmlns") : "xmlns:" + prefix, uri);
        if (prefix.isEmpty()) {
            default_ns = uri;
            declares_default = true;
        }
    }
    // An unprefixed element outside the namespace in scope (one added to a
    // namespaced template) says so, or it would fall into that namespace.
    if (!declares_default && !e.qualified_name.contains(QLatin1Char(':')) &&
        e.namespace_uri != default_ns) {
        // Under a parent whose default is "urn:a", an element without a namespace gets xmlns="".
        // That becomes the default for its own children, so they need no declaration of their own.
        w.writeAttribute(QStringLiteral("xmlns"), e.namespace_uri);
        default_ns = e.namespace_uri;
    }
    for (const auto &a : e.attributes) w.writeAttribute(a.qualified_name, a.value);

    // Blank text is dropped only where it sits beside elements. An element holding nothing but a
    // space keeps it, because there the space is content.
    const bool has_elements = std::any_of(e.children.begin(), e.children.end(), [](const XmlNode &c) {
        return c.kind == XmlNode::Kind::Element;
    });
    for (const auto &child : e.children) {
        // Layout whitespace between elements is replaced by the new indentation.
        if (has_elements && child.kind == XmlNode::Kind::Text && is_blank(child.text)) continue;
        write_node(w, child, default_ns);
    }
    w.writeEndElement();
}

void write_node(QXmlStreamWriter &w, const XmlNode &node, const QString &default_ns) {
    switch (node.kind) {
    case XmlNode::Kind::Element:
        write_element(w, *node.element, default_ns);
        break;
    case XmlNode::Kind::Text:
        w.writeCharacters(node.text);
        break;
    case XmlNode::Kind::CData:
        w.writeCDATA(node.text);
        break;
    case XmlNode::Kind::Comment:
        w.writeComment(node.text);
        break;
    case XmlNode::Kind::ProcessingInstruction:
        w.writeProcessingInstruction(node.target, node.text);
        break;
    }
}

} // namespace

QByteArray write_xml_document(const XmlDocument &document) {
    // The declaration and document type line are written by hand: the
    // writer's own put a blank line between them.
    QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (!document.doctype.isEmpty()) head += document.doctype.toUtf8() + "\n";
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(1);
    // Prolog nodes come out after the document type line, wherever they stood in the input. Both
    // they and the root start with no default namespace in scope.
    for (const auto &node : document.prolog) write_node(w, node, QString());
    if (document.root) write_element(w, *document.root, QString());
    w.writeEndDocument();
    while (out.startsWith('\n')) out.remove(0, 1);
    return head + out;
}

} // namespace qv
