// A plugin whose register fails after registering part of its work.
#include "test_plugin_common.h"

#include <QObject>
#include <stdexcept>

namespace {
qvtest::LoadNote loaded("load:failing");
}

class FailingPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "qvtest_failing.json")
};

QUIVOLT_PLUGIN_REGISTER(ctx) {
    qvtest::note("register:failing");
    ctx.add_feature("failing_feature");
    ctx.add_settings_page("Failing", [](void *) -> void * { return nullptr; });
    throw std::runtime_error("device library missing");
}

#include "qvtest_failing.moc"
