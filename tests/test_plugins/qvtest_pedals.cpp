// A device plugin: the "pedals" feature and an integration that takes over
// the headrush profile with its own marker types, mode label and inspector section.
#include "test_plugin_common.h"

#include <QObject>

namespace {
qvtest::LoadNote loaded("load:pedals");
}

class PedalsPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "qvtest_pedals.json")
};

QUIVOLT_PLUGIN_REGISTER(ctx) {
    qvtest::note("register:pedals");
    ctx.add_feature("pedals");
    ctx.add_device_integration("headrush", {"pedal", "scene", "footswitch"}, true, "Pedalboard", "HeadRush");
}

#include "qvtest_pedals.moc"
