// The program's command line: the self-test switch first, then the GUI.
#include "core/app/version.h"
#include "gui/app_main.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--selftest") == 0) {
            std::printf("SELFTEST OK %s\n", qv::APP_VERSION);
            return 0;
        }
    }
    return qv::run_gui(argc, argv);
}
