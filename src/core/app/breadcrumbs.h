#pragma once
// A bounded trail of user-visible actions and outcomes, kept for crash reports
// and support bundles. Recording is cheap and safe from any thread.
#include "core/util/json.h"

#include <QString>
#include <functional>

namespace qv {

inline constexpr int BREADCRUMB_CAPACITY = 400;

// Records {"ts", "cat", "msg"[, "data"]} in the ring, logs it under "crumb" and
// tells the listeners. "data" is kept only when `data` is a non-empty object.
// Never throws.
void breadcrumb(const QString &category, const QString &message,
                const ojson &data = ojson::object());

// The ring, oldest first.
ojson recent_breadcrumbs();

using BreadcrumbListener = std::function<void(const ojson &crumb)>;
// Listeners run on the recording thread, outside the ring's lock; one that
// throws is skipped. Register and remove on the GUI thread. Removing an id
// that is not registered is ignored.
int add_breadcrumb_listener(BreadcrumbListener listener);
void remove_breadcrumb_listener(int id);

// Empties the ring and drops every listener (tests).
void clear_breadcrumbs();

} // namespace qv
