#pragma once
// Rebases stored absolute paths when a folder they point into moves: the
// library index and every project state (with its recovery file and backups)
// under "_StagingDB". Matching ignores case and separator style on every
// platform; the rest of a path keeps its own case and takes this platform's
// separators.
#include "core/util/json.h"

#include <QString>

#include <functional>
#include <utility>
#include <vector>

namespace qv {

// (old root, new root), tried in order.
using RootPairs = std::vector<std::pair<QString, QString>>;

// What a relocation may change, and what it keeps.
struct RelocationRules {
    // Whether a stored path may take its rebased form; unset: always.
    std::function<bool(const QString &stored, const QString &rebased)> accept;
    // A rewritten file's former content is kept as its ".bak".
    bool keep_bak = false;
};

// Every backslash as "/" and every letter lower-cased; same length as `path`.
QString light_path_form(const QString &path);

QString relocate_string(const QString &text, const RootPairs &pairs);
// Text values and object keys relocated, recursively.
ojson relocate_json(const ojson &value, const RootPairs &pairs, const RelocationRules &rules = {});
// Rewrites the files that changed; returns how many.
int relocate_library(const QString &staging_db_path, const RootPairs &pairs, const RelocationRules &rules = {});

} // namespace qv
