#pragma once
// Reading a manifest from its JSON table, and its map form. The plugin
// catalog of the installer reads its entries the same way.
#include "core/plugins/plugin_api.h"
#include "core/util/json.h"

#include <QString>
#include <optional>

namespace qv {

// The manifest of a table with a non-empty "id"; nullopt for anything else.
// `error` is set when the table names an id but a field cannot be read.
std::optional<PluginManifest> manifest_from_table(const ojson &table, QString *error = nullptr);

// Keys "id", "name", "version", "api_version", "description", "author",
// "homepage", "legal_notice", "requires", "category" in this order.
ojson manifest_to_dict(const PluginManifest &manifest);

} // namespace qv
