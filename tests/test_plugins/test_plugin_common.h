#pragma once
// Shared by the test plugins: each notes in an environment variable when its
// code is loaded and when its register function runs, so tests can tell
// reading a manifest from running a plugin.
#include "core/plugins/plugin_api.h"

#include <QByteArray>
#include <QtGlobal>

namespace qvtest {

inline void note(const char *what) {
    QByteArray v = qgetenv("QUIVOLT_TEST_PLUGIN_LOG");
    v += what;
    v += ';';
    qputenv("QUIVOLT_TEST_PLUGIN_LOG", v);
}

struct LoadNote {
    explicit LoadNote(const char *what) { note(what); }
};

} // namespace qvtest
