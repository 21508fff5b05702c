#pragma once
// Small pieces several parts of the workbench share.
#include "core/util/json.h"

#include <QApplication>
#include <QString>

namespace qv::workbench_kit {

// The busy cursor for the lifetime of the scope.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// A member as text: strings as they are, other values as JSON, empty when
// missing or null.
inline QString json_text(const ojson &o, const char *key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

// A theme colour token as style sheet text.
inline QString c(const char *token) { return QString::fromLatin1(token); }

} // namespace qv::workbench_kit
