/*
 * Turns a JSON table into a plugin manifest and a manifest back into an ordered JSON object.
 * Reading gives up on a table with no usable id or with an api_version that is not a whole number,
 * and fills most other gaps with defaults.
 */
#include "core/plugins/plugin_manifest.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

std::string text_of(const ojson &table, const char *key, const QString &def = {}) {
    return json_str(table, key, def).toStdString();
}

} // namespace

std::optional<PluginManifest> manifest_from_table(const ojson &table, QString *error) {
    if (!table.is_object()) return std::nullopt;
    const std::string id = text_of(table, "id");
    if (id.empty()) return std::nullopt;

    PluginManifest m;
    m.id = id;
    m.name = text_of(table, "name");
    if (m.name.empty()) m.name = id;
    m.version = text_of(table, "version", "0.0.0");

    // A missing or null api_version is no error: the manifest keeps the default that
    // PluginManifest itself sets.
    if (auto it = table.find("api_version"); it != table.end() && !it->is_null()) {
        // A version that is not a whole number cannot be compared with ours;
        // guessing one could load a plugin the host does not support.
        // Text must be an integer as written ("2", not "2.0").
        std::optional<double> v;
        if (!it->is_string()) v = json_as_double(*it);
        else if (const auto n = json_as_int(*it)) v = static_cast<double>(*n);
        // The boolean test stands apart from the number tests, so true is refused even if the
        // conversion made a number of it. 2.0 passes, 2.5 does not.
        if (!v || it->is_boolean() || !std::isfinite(*v) || std::trunc(*v) != *v) {
            if (error)
                *error = QStringLiteral("api_version is not an integer: %1")
                             .arg(QString::fromStdString(it->dump()));
            return std::nullopt;
        }
        // Casting a double outside the range of int is undefined behaviour, so the value is
        // clamped first: 3e9 becomes 1000000000.
        m.api_version = static_cast<int>(std::clamp(*v, -1e9, 1e9));
    }

    m.description = text_of(table, "description");
    m.author = text_of(table, "author");
    m.homepage = text_of(table, "homepage");
    m.legal_notice = text_of(table, "legal_notice");
    for (const QString &r : json_str_list(table, "requires")) m.requires_.push_back(r.toStdString());
    m.dev_only = json_bool(table, "dev_only", false);
    m.category = text_of(table, "category");
    return m;
}

ojson manifest_to_dict(const PluginManifest &m) {
    ojson requires_list = ojson::array();
    for (const auto &r : m.requires_) requires_list.push_back(r);
    // dev_only is not written, so a manifest read back from this object has it false.
    return ojson{{"id", m.id},
                 {"name", m.name},
                 {"version", m.version},
                 {"api_version", m.api_version},
                 {"description", m.description},
                 {"author", m.author},
                 {"homepage", m.homepage},
                 {"legal_notice", m.legal_notice},
                 {"requires", requires_list},
                 {"category", m.category}};
}

} // namespace qv
