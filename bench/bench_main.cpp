/*
 * Runs the benchmarks linked into the program under one Qt application, which is built and themed
 * before the first of them starts.
 */
#include <benchmark/benchmark.h>

#include "gui/theme/stylesheet.h"

#include "bench_probe.h"

#include <QApplication>

int main(int argc, char **argv) {
    // The canvas benchmarks paint widgets offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt reads the platform variable here, so it has to be set before.
    qv::bench::BusyApplication app(argc, argv);
    qv::apply_theme(app);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
