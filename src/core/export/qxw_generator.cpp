/*
 * Reads a QLC+ workspace used as a template and adds a show built from lighting cues to it.
 * TemplateWorkspaceLoader only gathers the functions, scenes and fixtures found under the Engine
 * element. QXWGenerator keeps the parsed document: create_show builds a separate element,
 * add_show_to_template hangs it into the document, and save writes the result, so they are called
 * in that order. The existing function IDs link the steps, since they decide both which cues are
 * kept and which ID the new show gets.
 */
#include "core/export/qxw_generator.h"

#include "core/export/export_log.h"
#include "core/util/atomic_file.h"

#include <QFile>
#include <QFileInfo>

#include <functional>

namespace qv {

// ---- workspace lookups ---------------------------------------------------------

namespace {

const QString kEngine = QStringLiteral("Engine");
const QString kFunction = QStringLiteral("Function");
const QString kFixture = QStringLiteral("Fixture");

// Names are matched in the root's namespace, or plain when it has none.
bool named(const XmlElement &e, const QString &name, const QString &ns) {
    return e.local_name == name && e.namespace_uri == ns;
}

// Looks at the direct children of the root only and gives null if none fits. The result shares the
// document's own element, so appending to it changes the document.
std::shared_ptr<XmlElement> find_engine(const XmlDocument &doc) {
    const QString ns = doc.root->namespace_uri;
    for (const auto &c : doc.root->children)
        if (c.kind == XmlNode::Kind::Element && named(*c.element, kEngine, ns)) return c.element;
    return nullptr;
}

// Visits the whole subtree in document order and also descends into matches, so nested elements
// are found too.
void for_each_named(const XmlElement &parent, const QString &name, const QString &ns,
                    const std::function<void(const XmlElement &)> &fn) {
    for (const auto &c : parent.children) {
        if (c.kind != XmlNode::Kind::Element) continue;
        if (named(*c.element, name, ns)) fn(*c.element);
        for_each_named(*c.element, name, ns, fn);
    }
}

// Takes the first matching direct child; a missing child and an empty one both give an empty
// string.
QString child_text(const XmlElement &parent, const QString &name, const QString &ns) {
    for (const auto &c : parent.children)
        if (c.kind == XmlNode::Kind::Element && named(*c.element, name, ns)) return c.element->text();
    return {};
}

// Accepts spaces around the number, so " 12 " reads as 12. A missing or non-numeric ID gives no
// value, and the callers then pass over that function.
std::optional<qint64> function_id(const XmlElement &f) {
    const auto id = f.attribute(QStringLiteral("ID"));
    if (!id) return std::nullopt;
    bool ok = false;
    const qint64 v = id->trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

const char *const kNoEngine = "No <Engine> element found in workspace";

Result<QByteArray> read_template(const QString &path) {
    // A folder at this path is refused here too, with the same message as a missing file.
    if (!QFileInfo(path).isFile()) return fail(QStringLiteral("Template not found: %1").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Could not read template %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

} // namespace

Result<TemplateWorkspaceInfo> TemplateWorkspaceLoader::load() const {
    const auto bytes = read_template(path_);
    if (!bytes) return bytes.failure();
    const auto doc = parse_xml_document(*bytes, QStringLiteral("Failed to parse template XML: "));
    if (!doc) return doc.failure();
    const auto engine = find_engine(*doc);
    if (!engine) return fail(QString::fromLatin1(kNoEngine));
    const QString ns = doc->root->namespace_uri;

    TemplateWorkspaceInfo info;
    info.template_path = path_;
    // Scenes are entered in both lists, so available_scenes is a subset of available_functions. A
    // function without a Name is kept with an empty one.
    for_each_named(*engine, kFunction, ns, [&](const XmlElement &f) {
        const auto id = function_id(f);
        if (!id) return;
        const QString name = f.attribute(QStringLiteral("Name")).value_or(QString());
        info.available_functions.set(*id, name);
        if (f.attribute(QStringLiteral("Type")) == QStringLiteral("Scene"))
            info.available_scenes.set(*id, name);
    });
    // Fixtures hold ID and Name as child elements, where functions hold them as attributes. The ID
    // stays text here, and a fixture without one is left out.
    for_each_named(*engine, kFixture, ns, [&](const XmlElement &f) {
        const QString id = child_text(f, QStringLiteral("ID"), ns);
        if (id.isEmpty()) return;
        info.fixtures.push_back({{QStringLiteral("id"), id},
                                 {QStringLiteral("name"), child_text(f, QStringLiteral("Name"), ns)}});
    });
    qCInfo(lcAudioProcessor, "Loaded template: %d functions (%d scenes), %d fixtures",
           static_cast<int>(info.available_functions.size()),
           static_cast<int>(info.available_scenes.size()), static_cast<int>(info.fixtures.size()));
    return info;
}

// ---- generator -----------------------------------------------------------------

Result<QXWGenerator> QXWGenerator::load(const QString &template_path) {
    const auto bytes = read_template(template_path);
    if (!bytes) return bytes.failure();
    auto doc = parse_xml_document(*bytes, QStringLiteral("Failed to parse template: "));
    if (!doc) return doc.failure();
    // The path is kept beside the parsed document because extract_template_info reads the file
    // again.
    return QXWGenerator(template_path, std::move(doc.value()));
}

// The method is const, yet the element it hands out is the shared one in the document, which
// add_show_to_template relies on to change it.
Result<std::shared_ptr<XmlElement>> QXWGenerator::engine() const {
    auto e = find_engine(document_);
    if (!e) return fail(QString::fromLatin1(kNoEngine));
    return e;
}

Result<std::set<qint64>> QXWGenerator::get_existing_function_ids() const {
    const auto eng = engine();
    if (!eng) return eng.failure();
    std::set<qint64> ids;
    for_each_named(**eng, kFunction, document_.root->namespace_uri, [&](const XmlElement &f) {
        if (const auto id = function_id(f)) ids.insert(*id);
    });
    return ids;
}

// Takes one above the highest ID instead of filling gaps: 3 and 7 give 8. Starting from 0 makes a
// template without functions, or with only negative IDs, give 1.
Result<qint64> QXWGenerator::next_function_id() const {
    const auto ids = get_existing_function_ids();
    if (!ids) return ids.failure();
    qint64 highest = 0;
    for (qint64 id : *ids) highest = std::max(highest, id);
    return highest + 1;
}

// This describes the file on disk, so shows added to the document in memory do not appear.
Result<TemplateWorkspaceInfo> QXWGenerator::extract_template_info() const {
    return TemplateWorkspaceLoader(path_).load();
}

// Leaves the document untouched. The ID comes from the document's present state, so two shows
// created before either is added get the same ID.
Result<std::shared_ptr<XmlElement>> QXWGenerator::create_show(const QString &show_name,
                                                              const std::vector<LightingCue> &cues,
                                                              bool include_fades) const {
    const auto ids = get_existing_function_ids();
    if (!ids) return ids.failure();
    const auto next = next_function_id();
    if (!next) return next.failure();

    // Holds pointers into the caller's cues, which avoids copies and is valid only during this
    // call.
    std::vector<const LightingCue *> kept;
    for (const auto &cue : cues) {
        if (ids->contains(cue.qlc_function_id)) {
            kept.push_back(&cue);
            continue;
        }
        qCWarning(lcAudioProcessor,
                  "Skipping cue '%s': function ID %lld not found in template (QLC+ postLoad would "
                  "silently remove it)",
                  qUtf8Printable(cue.qlc_function_name),
                  static_cast<long long>(cue.qlc_function_id));
    }
    // This is only a warning: the show is still returned, with its time division and no tracks.
    if (kept.empty()) qCWarning(lcAudioProcessor, "No valid cues remain after ID validation");

    auto show = XmlElement::create(kFunction);
    show->set_attribute(QStringLiteral("ID"), QString::number(*next));
    show->set_attribute(QStringLiteral("Type"), QStringLiteral("Show"));
    show->set_attribute(QStringLiteral("Name"), show_name);
    auto division = XmlElement::create(QStringLiteral("TimeDivision"));
    division->set_attribute(QStringLiteral("Type"), QStringLiteral("Time"));
    division->set_attribute(QStringLiteral("BPM"), QStringLiteral("120"));
    show->append(division);

    // One group per function, in order of first use; a vector keeps that order where a map would
    // sort by ID. Cues for functions 5, 9, 5 give track 0 with two clips of 5 and track 1 with one
    // of 9.
    std::vector<std::pair<qint64, std::vector<const LightingCue *>>> groups;
    for (const LightingCue *cue : kept) {
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto &g) { return g.first == cue->qlc_function_id; });
        if (it == groups.end()) {
            groups.push_back({cue->qlc_function_id, {}});
            it = std::prev(groups.end());
        }
        it->second.push_back(cue);
    }
    for (size_t index = 0; index < groups.size(); ++index) {
        const auto &cues_of = groups[index].second;
        auto track = XmlElement::create(QStringLiteral("Track"));
        track->set_attribute(QStringLiteral("ID"), QString::number(index));
        // front() always has a cue, since each group receives one as soon as it is made. A later
        // cue's differing name is not used for the track.
        const QString first_name = cues_of.front()->qlc_function_name;
        track->set_attribute(QStringLiteral("Name"), first_name.isEmpty()
                                                         ? QStringLiteral("Track %1").arg(index)
                                                         : first_name);
        track->set_attribute(QStringLiteral("isMute"), QStringLiteral("0"));
        // Clips follow the order of the cues passed in; they are not sorted by start time.
        for (const LightingCue *cue : cues_of) {
            auto clip = XmlElement::create(QStringLiteral("ShowFunction"));
            clip->set_attribute(QStringLiteral("ID"), QString::number(cue->qlc_function_id));
            clip->set_attribute(QStringLiteral("StartTime"), QString::number(cue->start_time_ms));
            clip->set_attribute(QStringLiteral("Duration"), QString::number(cue->duration_ms));
            // A fade of zero or less leaves the attribute out instead of writing 0.
            if (include_fades && cue->fade_in_ms > 0)
                clip->set_attribute(QStringLiteral("FadeIn"), QString::number(cue->fade_in_ms));
            if (include_fades && cue->fade_out_ms > 0)
                clip->set_attribute(QStringLiteral("FadeOut"), QString::number(cue->fade_out_ms));
            track->append(clip);
        }
        show->append(track);
    }
    return show;
}

// The show becomes the last child of Engine, in memory only; save has to follow for it to reach a
// file.
Status QXWGenerator::add_show_to_template(std::shared_ptr<XmlElement> show) {
    const auto eng = engine();
    if (!eng) return eng.failure();
    (*eng)->append(std::move(show));
    return {};
}

// Writes the whole document to output_path, so the template file itself changes only if that path
// names it. The atomic write is told to keep no backup copy.
Status QXWGenerator::save(const QString &output_path) const {
    AtomicWriteOptions options;
    options.keep_bak = false;
    if (Status st = write_file_atomic(output_path, write_xml_document(document_), options); !st)
        return st;
    qCInfo(lcAudioProcessor, "Wrote workspace: %s", qUtf8Printable(output_path));
    return {};
}

} // namespace qv
