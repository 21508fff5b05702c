#pragma once
// Builds the Workbench page of the main window and binds its commands and
// signals to the window. Null when the workbench cannot be built (no audio
// engine at all); the reason is logged and shown in a box.
#include "gui/workbench/workbench_widget.h"

#include <optional>

class QWidget;

namespace qv {

class MainWindow;

// What the next Workbench pages are built on (tests: fake engines); none
// means the program's own engines.
void set_workbench_page_deps(std::optional<WorkbenchDeps> deps);

QWidget *make_workbench_page(MainWindow *window, QWidget *stack);

} // namespace qv
