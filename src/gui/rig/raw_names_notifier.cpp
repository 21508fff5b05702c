/*
 * Hands every caller the same notifier object, created on first use.
 */
#include "gui/rig/raw_names_notifier.h"

namespace qv {

RawNamesNotifier &raw_names_notifier() {
    static RawNamesNotifier notifier;
    return notifier;
}

} // namespace qv
