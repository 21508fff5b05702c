// A plugin found only in developer mode.
#include "test_plugin_common.h"

#include <QObject>

namespace {
// Built as the library loads, before register can run, so the note appears even when register is
// never called.
qvtest::LoadNote loaded("load:devonly");
}

class DevOnlyPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "qvtest_devonly.json")
};

QUIVOLT_PLUGIN_REGISTER(ctx) {
    qvtest::note("register:devonly");
    ctx.add_feature("dev_feature");
}

#include "qvtest_devonly.moc"
