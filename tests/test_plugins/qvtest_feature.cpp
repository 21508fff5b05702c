// A plugin that declares a feature and takes over a device profile.
#include "test_plugin_common.h"

#include <QObject>

namespace {
qvtest::LoadNote loaded("load:feature");
}

class FeaturePlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "qvtest_feature.json")
};

QUIVOLT_PLUGIN_REGISTER(ctx) {
    qvtest::note("register:feature");
    ctx.add_feature("qlc");
    ctx.add_device_integration("headrush", {"footswitch"}, false);
}

#include "qvtest_feature.moc"
