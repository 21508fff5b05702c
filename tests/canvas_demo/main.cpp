// quivolt_canvas_demo [--stems N] [--minutes M] [--width W] [--height H]
//                     [--tempo T] [--preroll-ms P] [--playhead-s S]
//                     [--placeholder] [--out FILE.png]
// Lays N generated stems of M minutes (sine, noise and click in turn) on an
// offscreen timeline canvas and writes what it draws as a PNG.
#include "gui/theme/stylesheet.h"
#include "gui/timeline/canvas_demo.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    const QCommandLineOption stems("stems", "Number of stems.", "N", "3");
    const QCommandLineOption minutes("minutes", "Length of each stem in minutes.", "M", "1");
    const QCommandLineOption width("width", "Canvas width.", "W", "1400");
    const QCommandLineOption height("height", "Canvas height (0: fit the lanes).", "H", "0");
    const QCommandLineOption tempo("tempo", "Song tempo ratio.", "T", "1");
    const QCommandLineOption preroll("preroll-ms", "Negative time offset in ms.", "P", "0");
    const QCommandLineOption playhead("playhead-s", "Playhead in display seconds.", "S", "20");
    const QCommandLineOption placeholder("placeholder", "Add a lane still being separated.");
    const QCommandLineOption out("out", "PNG to write.", "FILE", "canvas_demo.png");
    cli.addOptions({stems, minutes, width, height, tempo, preroll, playhead, placeholder, out});
    cli.process(app);

    qv::apply_theme(app);
    qv::test::DemoOptions o;
    o.stems = std::max(0, cli.value(stems).toInt());
    o.minutes = std::max(0.01, cli.value(minutes).toDouble());
    o.width = std::max(300, cli.value(width).toInt());
    o.height = std::max(0, cli.value(height).toInt());
    o.tempo = cli.value(tempo).toDouble();
    o.preroll_ms = cli.value(preroll).toLongLong();
    o.playhead_s = cli.value(playhead).toDouble();
    o.placeholder = cli.isSet(placeholder);

    qv::TimelineCanvas canvas;
    const auto lanes = qv::test::lay_demo_song(canvas, o);
    const QImage image = qv::test::render_demo(canvas);
    canvas.shutdown();
    for (const auto &lane : lanes)
        std::printf("%s %s offset %lld frames %lld\n", qPrintable(lane.id), qv::test::demo_signal_name(lane.kind),
                    static_cast<long long>(lane.offset_samples), static_cast<long long>(lane.frames));
    if (!image.save(cli.value(out))) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(cli.value(out)));
        return 1;
    }
    std::printf("wrote %s (%dx%d)\n", qPrintable(cli.value(out)), image.width(), image.height());
    return 0;
}
