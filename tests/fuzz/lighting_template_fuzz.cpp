// libFuzzer entry for lighting templates: any document must be read or
// refused, and what the program writes from it must read again.
#include "core/export/qxw_generator.h"
#include "core/export/xml_tree.h"
#include "fuzz_support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QString tpl = fuzz::home_path(QStringLiteral("template.qxw"));
    static const QString out = fuzz::home_path(QStringLiteral("out.qxw"));
    const QByteArray bytes = fuzz::bytes_of(data, size);
    // Only a document that parses is held to this: its written form must parse again.
    if (const auto doc = parse_xml_document(bytes, QStringLiteral("t: ")))
        fuzz::require(parse_xml_document(write_xml_document(*doc), QStringLiteral("t: ")).ok());
    // The same bytes now go through the file loaders, whether or not they parsed above.
    fuzz::write_file(tpl, bytes);
    (void)TemplateWorkspaceLoader(tpl).load();
    auto generator = QXWGenerator::load(tpl);
    if (!generator) return 0;
    if (!generator->extract_template_info()) return 0;
    (void)generator->next_function_id();
    // The cues are fixed, so only the template varies between inputs.
    const std::vector<LightingCue> cues{{0, 1000, 0, QStringLiteral("Intro"), 100, 100}, {1000, 500, 7, QStringLiteral("B")}};
    auto show = generator->create_show(QStringLiteral("Song"), cues, true);
    // A refusal at any step is an accepted outcome. Once save() reports success, though, the
    // result must load; it goes to a separate file, leaving the template untouched.
    if (!show || !generator->add_show_to_template(*show) || !generator->save(out)) return 0;
    fuzz::require(TemplateWorkspaceLoader(out).load().ok());
    return 0;
}
