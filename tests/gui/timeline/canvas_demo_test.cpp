// The demo scene drawn by the canvas, checked pixel by pixel: waveforms
// where the stems lie and as long as they are, the playhead, the theme's
// colours, the placeholder lane, and nothing drawn where it does not belong.
#include "canvas_demo.h"
#include "support/build_paths.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_painter.h"

namespace qv {
namespace {

QColor over(const QColor &top, int alpha, const QColor &below) {
    const double a = alpha / 255.0;
    return QColor(qRound(top.red() * a + below.red() * (1 - a)), qRound(top.green() * a + below.green() * (1 - a)),
                  qRound(top.blue() * a + below.blue() * (1 - a)));
}

QImage save_for_review(const QImage &image, const QString &name) {
    QDir().mkpath(qv::test::binary_path("/windows"));
    image.save(qv::test::binary_path("/windows/") + name);
    return image;
}

class CanvasDemoTest : public test::GuiTest {
protected:
    void TearDown() override {
        canvas.shutdown();
        test::GuiTest::TearDown();
    }
    TimelineCanvas canvas;
};

TEST_F(CanvasDemoTest, LanesPlayheadAndPlaceholderAreDrawnWhereTheyBelong) {
    test::DemoOptions o;
    o.stems = 3;
    o.minutes = 0.5;
    o.preroll_ms = 2000;
    o.tempo = 1.25;
    o.placeholder = true;
    const auto lanes = test::lay_demo_song(canvas, o);
    const QImage img = save_for_review(test::render_demo(canvas), "timeline_canvas_demo.png");
    ASSERT_FALSE(img.isNull()) << "the peaks never came";
    const double dpr = img.devicePixelRatio();
    ASSERT_EQ(dpr, 1.0);

    const double spp = canvas.state()._samples_per_pixel;
    const double preroll = o.preroll_ms / 1000.0 * 44100;
    auto display_x = [&](double abs_sample) { return 200.0 + abs_sample * o.tempo / spp; };
    const QColor surface(Colors::SURFACE);
    const int playhead_x = static_cast<int>(display_x(o.playhead_s * 44100 / o.tempo));

    // Each lane's waveform, from its offset for its length, in its own colour
    // at full strength; its middle row is drawn wherever the stem plays (even
    // through the click track's silences), and nowhere else.
    const int band_h = canvas.state()._track_height - 2;
    for (size_t i = 0; i < lanes.size(); ++i) {
        const int band_top = canvas.get_track_y(static_cast<int>(i)) + 1;
        const int mid = band_top + band_h / 2;
        const double x0 = display_x(lanes[i].offset_samples + preroll);
        const double x1 = std::min<double>(img.width() - 2, display_x(lanes[i].offset_samples + preroll + lanes[i].frames));
        const QColor wave(TRACK_COLORS[i]);
        SCOPED_TRACE(QStringLiteral("lane %1 from %2 to %3").arg(i).arg(x0).arg(x1).toStdString());
        for (double x : {x0 + 2, (x0 + x1) / 2, x1 - 2}) {
            if (std::abs(x - playhead_x) < 14) continue;  // under the playhead's glow
            EXPECT_TRUE(test::near_colour(img.pixelColor(int(x), mid), wave, 8)) << "inside at " << x;
        }
        for (double x : {x0 - 3, x1 + 3}) {
            if (x < 204 || x > img.width() - 4 || std::abs(x - playhead_x) < 14) continue;
            EXPECT_TRUE(test::near_colour(img.pixelColor(int(x), mid), surface)) << "outside at " << x;
        }
    }
    // Amplitudes: the 0.6 sine is drawn as it is (rows 16 to 62 of 78), the
    // 0.3 noise raised to fill its band, the click lane peaks near full scale.
    const int sine_x = int(display_x(lanes[0].offset_samples + preroll)) + 30;
    const int sine_top = canvas.get_track_y(0) + 1;
    EXPECT_TRUE(test::near_colour(img.pixelColor(sine_x, sine_top + 12), surface)) << "above the sine";
    EXPECT_TRUE(test::near_colour(img.pixelColor(sine_x, sine_top + 20), QColor(TRACK_COLORS[0]), 8));
    EXPECT_TRUE(test::near_colour(img.pixelColor(sine_x, sine_top + 66), surface)) << "below the sine";
    const int noise_top = canvas.get_track_y(1) + 1;
    const QRect noise_rows(int(display_x(lanes[1].offset_samples + preroll)) + 2, noise_top, 30, band_h);
    EXPECT_GT(test::count_near(img, noise_rows.adjusted(0, 0, 0, -(band_h - 4)), QColor(TRACK_COLORS[1]), 8), 30)
        << "the quiet noise reaches the band's top";

    // The playhead: a line in its colour over the top band and the lanes.
    for (int y : {30, canvas.get_track_y(1) + 40})
        EXPECT_TRUE(test::near_colour(img.pixelColor(playhead_x, y), QColor(Colors::PLAYHEAD), 30)) << y;
    EXPECT_FALSE(test::near_colour(img.pixelColor(playhead_x + 4, 30), QColor(Colors::PLAYHEAD), 60));

    // No waveform spills into the header column: right of the headers' colour
    // strips no lane colour shows there.
    for (const char *lane_colour : TRACK_COLORS)
        EXPECT_EQ(test::count_near(img, QRect(8, 0, 192, img.height()), QColor(lane_colour), 8), 0) << lane_colour;

    // The placeholder: bars in its colour, strong up to its progress and faint
    // after it, and its label inside its box.
    const int p_top = canvas.get_track_y(3);
    const QRectF box = paint::lane_box(canvas.state(), 3);
    ASSERT_LE(box.bottom(), img.height()) << "the last lane is cut off";
    const int progress_x = int(box.left() + box.width() * 0.4);
    const QColor bar(TRACK_COLORS[3]);
    const QRect before(int(box.left()), p_top, progress_x - int(box.left()) - 14, 80);
    const QRect after(progress_x + 2, p_top, int(box.right()) - progress_x - 2, 80);
    const QRect clear_of_playhead = before.intersected(QRect(0, 0, playhead_x - 14, img.height()));
    EXPECT_GT(test::count_near(img, clear_of_playhead, over(bar, 200, surface), 20), 50);
    EXPECT_EQ(test::count_near(img, after, over(bar, 200, surface), 20), 0);
    EXPECT_GT(test::count_near(img, after, over(bar, 70, surface), 20), 50);
    const QColor text(Colors::TEXT_PRIMARY);
    int left = img.width(), right = -1, top = img.height(), bottom = -1;
    for (int y = p_top - 10; y < std::min(img.height(), p_top + 90); ++y)
        for (int x = 201; x < img.width(); ++x)
            if (test::near_colour(img.pixelColor(x, y), text, 40)) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    ASSERT_GE(right, left) << "no label";
    EXPECT_TRUE(box.contains(QRectF(left, top, right - left, bottom - top))) << left << "," << top << " " << right
                                                                             << "," << bottom;
}

// Ten 5-minute stems (the second stretched four times, the third warped by
// anchors, two cuts in Song Cut mode) from single samples to the whole song,
// at pixel ratio 1 and 2.
TEST_F(CanvasDemoTest, TenStemsAtEveryZoomAndPixelRatio) {
    const test::DemoOptions o = test::showcase_options(5.0);
    const auto lanes = test::lay_demo_song(canvas, o);
    const double rate = 44100;
    const QColor cut_colour(timeline::CUT_COLOR), playhead(Colors::PLAYHEAD);
    const int band_h = canvas.state()._track_height - 2;

    struct View {
        double spp, scroll_s;
    };
    for (const View v : {View{1, 25.0}, View{32, 24.5}, View{2000, 0}, View{20000, 0}}) {
        canvas.set_samples_per_pixel(v.spp);
        canvas.set_scroll_samples(static_cast<int64_t>(v.scroll_s * rate));
        for (double dpr : {1.0, 2.0}) {
            SCOPED_TRACE(testing::Message() << "spp " << v.spp << " ratio " << dpr);
            const QImage img = save_for_review(
                test::render_demo(canvas, dpr),
                QStringLiteral("timeline_canvas_showcase_%1spp_x%2.png").arg(v.spp).arg(dpr));
            ASSERT_FALSE(img.isNull()) << "the waveforms never came";
            ASSERT_EQ(img.devicePixelRatio(), dpr);
            const auto at = [&](double x) { return static_cast<int>(std::lround(x * dpr)); };
            // A logical column (or row band) of the image in image pixels.
            const auto column = [&](double x, double top, double height) {
                return QRect(at(x), at(top), std::max(1, at(1)), at(height));
            };
            const auto x_of = [&](double display_sample) {
                return 200.0 + (display_sample - v.scroll_s * rate) / v.spp;
            };

            // The playhead over the top lane band.
            const std::optional<int> ph = canvas.state()._drawn_playhead_x;
            ASSERT_TRUE(ph);
            EXPECT_TRUE(test::near_colour(img.pixelColor(at(*ph), at(30)), playhead, 30));

            // No waveform spills into the header column: right of the headers'
            // colour strips no lane colour shows there (left of the playhead's
            // glow, which may reach over it).
            for (const char *lane_colour : TRACK_COLORS)
                EXPECT_EQ(test::count_near(img, QRect(at(8), 0, at(std::min(199, *ph - 13)) - at(8), img.height()),
                                           QColor(lane_colour), 8),
                          0)
                    << lane_colour;

            // The cuts' strips where they lie in the view.
            std::vector<std::pair<double, double>> cut_xs;
            for (const auto &[a, b] : o.cuts) cut_xs.push_back({x_of(a / 1000.0 * rate), x_of(b / 1000.0 * rate)});
            for (const auto &[a, b] : cut_xs) {
                const double mid = (std::max(a, 200.0) + std::min(b, 1400.0)) / 2;
                if (b < 202 || a > 1398) continue;
                EXPECT_TRUE(test::near_colour(img.pixelColor(at(mid), at(3)), cut_colour, 40)) << "strip at " << mid;
                if (b - a > 60) {  // the label of a wide band
                    EXPECT_GT(test::count_near(img, QRect(at(a), at(12), at(40), at(12)), Qt::white, 60), 10);
                }
            }

            // Every lane's waveform in its colour exactly where its audio lies
            // (a stretched stem four times as long), and never on its box's edge.
            for (size_t i = 0; i < lanes.size(); ++i) {
                const double top = canvas.get_track_y(static_cast<int>(i));
                const QColor colour(TRACK_COLORS[i % 8]);
                const double stretch = static_cast<int>(i) == o.stretched_lane ? 4.0 : 1.0;
                const double x0 = x_of(lanes[i].offset_samples), x1 = x_of(lanes[i].offset_samples + lanes[i].frames * stretch);
                for (double x : {250.0, 800.0, 1380.0}) {
                    const bool near_cut = std::any_of(cut_xs.begin(), cut_xs.end(), [&](const auto &c) {
                        return x > c.first - 4 && x < c.second + 4;
                    });
                    if (near_cut || std::abs(x - *ph) < 14 || std::abs(x - x0) < 3 || std::abs(x - x1) < 3) continue;
                    const int drawn = test::count_near(img, column(x, top + 1, band_h), colour, 8);
                    if (x > x0 && x < x1) { EXPECT_GT(drawn, 0) << "lane " << i << " at " << x; }
                    else EXPECT_EQ(drawn, 0) << "lane " << i << " at " << x;
                }
                for (double edge : {top, top + band_h + 1})
                    EXPECT_EQ(test::count_near(img, QRect(at(202), at(edge), at(1190), at(1)), colour, 8), 0)
                        << "lane " << i << " drawn on its box edge at " << edge;
            }

            // The 0.6 sine at a coarse zoom is a band made at the image's own
            // ratio: rows 16 to 62 of 78, or 32 to 124 of 156.
            if (v.spp >= 2000) {
                const int rows = test::count_near(img, column(800, canvas.get_track_y(0) + 1, band_h),
                                                  QColor(TRACK_COLORS[0]), 8) / std::max(1, at(1));
                EXPECT_EQ(rows, dpr == 1.0 ? 47 : 93);
            }
        }
    }
}

TEST_F(CanvasDemoTest, ALaneWhosePeaksFailedSaysSoInItsBox) {
    canvas.resize(900, 240);
    const AudioSegment bad_audio = test::make_demo_stem(test::DemoSignal::Sine, 0.05);
    canvas.set_peak_builder([n = bad_audio.frame_count()](const AudioSegment &audio) -> Result<PeaksPtr> {
        if (audio.frame_count() == n) return fail("no memory");
        return PeaksPtr(std::make_shared<const MultiResPeaks>(audio.frame_count(), audio.frame_rate()));
    });
    canvas.add_track("bad", "Bad", bad_audio);
    canvas.add_track("good", "Good", test::make_demo_stem(test::DemoSignal::Sine, 0.06));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !canvas.state()._tracks[0]->peaks_error.isEmpty() && canvas.state()._tracks[1]->peaks; }, 10000));
    const QImage img = save_for_review(canvas.grab().toImage(), "timeline_canvas_failed_lane.png");
    const QRect bad = paint::lane_box(canvas.state(), 0).toRect();
    const QRect good = paint::lane_box(canvas.state(), 1).toRect();
    EXPECT_GT(test::count_near(img, bad, QColor(Colors::WARNING), 40), 30);
    EXPECT_EQ(test::count_near(img, bad, QColor(Colors::TEXT_TERTIARY), 10), 0) << "no \"Loading...\"";
    EXPECT_EQ(test::count_near(img, good, QColor(Colors::WARNING), 40), 0);
}

} // namespace
} // namespace qv
