// A plugin without the register entry point.
#include "test_plugin_common.h"

#include <QObject>

namespace {
qvtest::LoadNote loaded("load:noreg");
}

class NoRegisterPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "qvtest_noreg.json")
};

#include "qvtest_noreg.moc"
