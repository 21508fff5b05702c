#pragma once
// The one question asked wherever unsaved changes in the Workbench would be
// lost: on quit, and before another song replaces the open one.
#include "core/util/result.h"

#include <QString>

#include <functional>

class QWidget;

namespace qv {

// Asks "Unsaved Changes" with Save (the default), Discard and Cancel;
// `question` is the line after the blank one ("Save before closing?"). Save
// runs `save`; a failed save is shown with `kept_note` after its reason and
// counts as Cancel. Discard runs `discard`. True when the caller may go on:
// saved or discarded.
bool settle_unsaved_changes(QWidget *parent, const QString &question, const std::function<Status()> &save,
                            const QString &kept_note, const std::function<void()> &discard = {});

} // namespace qv
