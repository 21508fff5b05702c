// quivolt_canvas_demo [--showcase] [--stems N] [--minutes M] [--width W] [--height H]
//                     [--tempo T] [--preroll-ms P] [--playhead-s S] [--placeholder]
//                     [--spp Z] [--scroll-s S] [--dpr R] [--out FILE.png]
// Lays N generated stems of M minutes (sine, noise, click and a swelling tone
// in turn) on an offscreen timeline canvas and writes what it draws as a PNG.
// --showcase: ten stems, the second stretched four times, the third warped
// by anchors, two song cuts in Song Cut mode.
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
    const QCommandLineOption spp("spp", "Samples per pixel (0: fit the song).", "Z", "0");
    const QCommandLineOption scroll("scroll-s", "Display seconds at the left edge.", "S", "0");
    const QCommandLineOption dpr("dpr", "Device pixel ratio of the image.", "R", "1");
    const QCommandLineOption showcase("showcase", "Ten stems with a stretched and a warped one and two cuts.");
    const QCommandLineOption out("out", "PNG to write.", "FILE", "canvas_demo.png");
    cli.addOptions({stems, minutes, width, height, tempo, preroll, playhead, placeholder, spp, scroll, dpr, showcase,
                    out});
    cli.process(app);

    qv::apply_theme(app);
    qv::test::DemoOptions o = cli.isSet(showcase) ? qv::test::showcase_options(5.0) : qv::test::DemoOptions{};
    if (cli.isSet(stems)) o.stems = std::max(0, cli.value(stems).toInt());
    if (cli.isSet(minutes) || !cli.isSet(showcase)) o.minutes = std::max(0.01, cli.value(minutes).toDouble());
    o.width = std::max(300, cli.value(width).toInt());
    o.height = std::max(0, cli.value(height).toInt());
    o.tempo = cli.value(tempo).toDouble();
    o.preroll_ms = cli.value(preroll).toLongLong();
    if (cli.isSet(playhead) || !cli.isSet(showcase)) o.playhead_s = cli.value(playhead).toDouble();
    o.placeholder = cli.isSet(placeholder);
    o.spp = std::max(0.0, cli.value(spp).toDouble());
    o.scroll_s = std::max(0.0, cli.value(scroll).toDouble());
    const double ratio = std::clamp(cli.value(dpr).toDouble(), 1.0, 4.0);

    qv::TimelineCanvas canvas;
    const auto lanes = qv::test::lay_demo_song(canvas, o);
    const QImage image = qv::test::render_demo(canvas, ratio);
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
