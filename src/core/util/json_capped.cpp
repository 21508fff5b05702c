/*
 * Feeds the library's parse events to a JsonTreeBuilder and hands over its finished tree or its
 * error.
 */
#include "core/util/json_capped.h"

#include <vector>

namespace qv {

std::optional<ojson> parse_json_capped(const QByteArray &text, size_t max_items, QString *error) {
    JsonTreeBuilder builder(max_items);
    try {
        // On false the root may hold a partial tree, which is dropped with the builder.
        if (ojson::sax_parse(text.constBegin(), text.constEnd(), &builder)) return std::move(builder.root);
    } catch (const std::exception &e) {
        builder.error = e.what();
    }
    if (error) *error = QString::fromStdString(builder.error.empty() ? "The JSON text could not be read." : builder.error);
    return std::nullopt;
}

} // namespace qv
