// The program's command line: the self-test switch, the hidden installer
// switch of the on-demand components, then the GUI.
#include "core/app/version.h"
#include "core/components/component_installer.h"
#include "core/components/components.h"
#include "gui/app_main.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--selftest") == 0) {
            std::printf("SELFTEST OK %s\n", qv::APP_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], qv::COMPONENT_INSTALLER_SWITCH) == 0) {
            // The installer's HTTP calls need an application object, but no window.
            QCoreApplication app(argc, argv);
            return qv::run_installer_inline(QCoreApplication::arguments().mid(i + 1));
        }
    }
    return qv::run_gui(argc, argv);
}
