#pragma once
// Rebases stored absolute paths when a folder they point into moves: the
// library index and every project state (with its recovery file and backups)
// under "_StagingDB". Matching ignores separator style and, unless the rules
// say otherwise, case; the rest of a path keeps its own case and takes this
// platform's separators.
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
    // Case-blind matching fits a backup from another system; a folder moved
    // here matches as this file system tells names apart.
    Qt::CaseSensitivity root_case = Qt::CaseInsensitive;
    // Files this run wrote itself: their paths take the rebased form
    // wherever it names a file, past `accept`.
    std::function<bool(const QString &file)> written_here;
};

// How this platform's usual file system tells names apart.
Qt::CaseSensitivity file_system_case();

// Rules for moving paths the program did not write this moment: a stored
// path moves only where it names nothing here and its rebased form does, and
// a rewritten file keeps its former content as ".bak".
RelocationRules strict_relocation_rules();

// Every backslash as "/" and, when case-blind, every letter lower-cased;
// same length as `path`.
QString light_path_form(const QString &path, Qt::CaseSensitivity cs = Qt::CaseInsensitive);

QString relocate_string(const QString &text, const RootPairs &pairs, Qt::CaseSensitivity root_case = Qt::CaseInsensitive);
// Text values and object keys relocated, recursively.
ojson relocate_json(const ojson &value, const RootPairs &pairs, const RelocationRules &rules = {});
// Rewrites the files that changed; returns how many.
int relocate_library(const QString &staging_db_path, const RootPairs &pairs, const RelocationRules &rules = {});

} // namespace qv
