// A plugin that needs a newer contract than this host offers.
#include "test_plugin_common.h"

#include <QObject>

namespace {
qvtest::LoadNote loaded("load:api2");
}

class Api2Plugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "qvtest_api2.json")
};

QUIVOLT_PLUGIN_REGISTER(ctx) {
    qvtest::note("register:api2");
    ctx.add_feature("api2_feature");
}

#include "qvtest_api2.moc"
