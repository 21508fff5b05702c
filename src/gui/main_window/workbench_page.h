#pragma once
// Builds the Workbench page of the main window and binds its commands and
// signals to the window. Null when the workbench cannot be built (no audio
// engine at all); the reason is logged and shown in a box.
class QWidget;

namespace qv {

class MainWindow;

QWidget *make_workbench_page(MainWindow *window, QWidget *stack);

} // namespace qv
