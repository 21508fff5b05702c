#pragma once

namespace qv {
// The GUI program: application object, main window, event loop.
int run_gui(int argc, char **argv);
} // namespace qv
