// A plugin whose register entry point holds start-up until the file named by
// QUIVOLT_TEST_GATE exists (at most 20 s), so a test can act while the
// program is between its listener and its window.
#include "test_plugin_common.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QObject>
#include <QThread>

class GatePlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "qvtest_gate.json")
};

QUIVOLT_PLUGIN_REGISTER(ctx) {
    (void)ctx;
    const QString gate = qEnvironmentVariable("QUIVOLT_TEST_GATE");
    QElapsedTimer waited;
    waited.start();
    while (!gate.isEmpty() && !QFileInfo::exists(gate) && waited.elapsed() < 20000) QThread::msleep(10);
}

#include "qvtest_gate.moc"
