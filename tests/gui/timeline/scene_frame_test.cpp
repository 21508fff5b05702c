// Frame painting: when the cached scene is rebuilt, the playhead and marquee
// over it, the song cuts, the slow-frame log and a scene that fails to draw.
#include "canvas_demo.h"
#include "canvas_fixture.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/log_capture.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"

namespace qv {
namespace {

class SceneFrameTest : public test::GuiTest {
protected:
    void SetUp() override {
        test::GuiTest::SetUp();
        canvas.resize(800, 240);
        canvas.set_frame_clock(clock);
        canvas.set_frame_trace(false);
    }
    void TearDown() override {
        canvas.shutdown();
        test::GuiTest::TearDown();
    }
    QImage paint(double ratio = 1.0) {
        QImage img((QSizeF(canvas.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(ratio);
        img.fill(Qt::transparent);
        canvas.render(&img);
        return img;
    }
    // One display millisecond per pixel, the timeline starting at `scroll_ms`.
    void ms_per_pixel(int64_t scroll_ms) {
        CanvasState &s = canvas.state();
        s._samples_per_pixel = s._sample_rate / 1000.0;
        s._scroll_x = scroll_ms * s._sample_rate / 1000;
        canvas.update_scene();
    }
    void set_cuts(std::vector<std::pair<int64_t, int64_t>> cuts) {
        canvas.state()._song_cuts.clear();
        for (const auto &[a, b] : cuts) {
            SongCut c;
            c.start_ms = a;
            c.end_ms = b;
            canvas.state()._song_cuts.push_back(c);
        }
        canvas.update_scene();
    }
    // Columns (x) where `a` and `b` differ anywhere.
    static std::vector<int> changed_columns(const QImage &a, const QImage &b) {
        std::vector<int> xs;
        for (int x = 0; x < a.width(); ++x)
            for (int y = 0; y < a.height(); ++y)
                if (a.pixel(x, y) != b.pixel(x, y)) {
                    xs.push_back(x);
                    break;
                }
        return xs;
    }
    TimelineCanvas canvas;
};

TEST_F(SceneFrameTest, TheSceneIsRebuiltOnlyWhenDirtyResizedOrMovedToAnotherRatio) {
    test::LogCapture logs("timeline_canvas");
    canvas.set_frame_trace(true);  // every rebuild is logged
    auto rebuilds = [&] { return logs.count_containing("timeline scene rebuild"); };

    paint();
    EXPECT_EQ(rebuilds(), 1);
    EXPECT_EQ(canvas.scene_image().size(), QSize(800, 240));
    paint();
    canvas.state()._playhead_samples = 44100;
    canvas._update_playhead_region();
    paint();
    EXPECT_EQ(rebuilds(), 1) << "nothing changed in the scene";

    canvas.update_scene();
    paint();
    EXPECT_EQ(rebuilds(), 2);

    canvas.resize(900, 240);
    paint();
    EXPECT_EQ(rebuilds(), 3);
    EXPECT_EQ(canvas.scene_image().size(), QSize(900, 240));

    paint(2.0);
    EXPECT_EQ(rebuilds(), 4) << "a screen with another pixel ratio";
    EXPECT_EQ(canvas.scene_image().size(), QSize(1800, 480));
    EXPECT_EQ(canvas.scene_image().devicePixelRatio(), 2.0);
    paint(2.0);
    EXPECT_EQ(rebuilds(), 4);
    paint(1.5);
    EXPECT_EQ(canvas.scene_image().size(), QSize(1350, 360));
    EXPECT_EQ(rebuilds(), 5);
}

// A rebuild paints into the image before it, so that the GUI thread never
// touches several fresh megabytes (costlier than the painting on virtual
// machines): the spare of a new size is made off that thread once a scene of
// that size is drawn, and the next rebuild paints into it.
TEST_F(SceneFrameTest, TheNextRebuildPaintsIntoASpareMadeReadyOffTheGuiThread) {
    for (const QSize size : {QSize(800, 240), QSize(900, 300)}) {
        SCOPED_TRACE(size.width());
        canvas.resize(size);
        paint();
        ASSERT_TRUE(QTest::qWaitFor([&] { return canvas.scene_spare().size() == size; }, 5000))
            << "no spare made ready for the scene's size";
        const uchar *spare = canvas.scene_spare().constBits();
        const uchar *shown = canvas.scene_image().constBits();
        canvas.update_scene();
        paint();
        EXPECT_EQ(canvas.scene_image().constBits(), spare);
        EXPECT_EQ(canvas.scene_spare().constBits(), shown) << "the image shown before is the next spare";
    }
}

TEST_F(SceneFrameTest, ASceneRebuiltOverAnEarlierFrameShowsNothingOfIt) {
    // The background leaves out what the lane boxes and the header column
    // cover; whatever an earlier frame left in a reused image must be painted
    // over all the same.
    for (const char *id : {"a", "b", "c"})
        canvas.add_track(QString::fromLatin1(id), QString::fromLatin1(id), test::frames_of_silence(44100 * 20));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const auto &t : canvas.state()._tracks)
            if (!t->peaks) return false;
        return true;
    }));
    for (const double ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        canvas.set_track_height(80);
        paint(ratio);
        canvas.set_track_height(30);
        paint(ratio);
        canvas.set_track_height(55);
        const QImage over_tall = paint(ratio);  // drawn into the 80 px frame's image
        canvas.update_scene();
        const QImage over_short = paint(ratio);  // into the 30 px frame's
        EXPECT_TRUE(over_tall == over_short);
    }
}

// A big song's scene is painted in steps between events, the scene before it
// shown until the new one is whole; what arrives is what one step paints,
// also when the song changes halfway (the build starts over) or a waveform
// arrives meanwhile.
TEST_F(SceneFrameTest, ABigSongsSceneIsPaintedInStepsAndArrivesWhole) {
    TimelineCanvas big;
    test::DemoOptions o;
    o.stems = 17;
    o.minutes = 0.2;
    o.width = 1000;
    o.stem_step_s = 0.5;
    test::lay_demo_song(big, o);
    ASSERT_FALSE(test::render_demo(big).isNull());
    const auto scene = [](const TimelineCanvas &c) { return c.scene_image().copy(); };
    const auto render = [&big] {
        QImage img(big.size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        big.render(&img);
        return img;
    };
    // The same state built in one step (a render into an image is never stepped).
    const auto one_step = [&] {
        big.update_scene();
        (void)render();
        EXPECT_FALSE(big.scene_build_running());
        return scene(big);
    };
    const auto set_cut = [&big](int64_t a, int64_t b) {
        SongCut c;
        c.start_ms = a;
        c.end_ms = b;
        big.state()._song_cuts = {c};
        big.update_scene();
    };
    big.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&big));
    big.set_stepped_scene(true);
    big.set_scene_step_ms(0.0);  // one part (base, a lane, the top layers) a step

    struct Case {
        const char *name;
        std::function<void()> halfway;  // runs after a few steps
    };
    const std::vector<Case> cases = {
        {"left alone", [] {}},
        {"the song changes halfway", [&] { set_cut(2000, 4000); }},
        {"a waveform arrives halfway", [&] {
             WaveRenderResult r;
             TrackData &lane = *big.state()._tracks[3];
             r.track_id = lane.track_id;
             r.seq = lane._render_seq;
             r.image = lane._cache_image;
             r.disp_start = lane._cache_disp_start;
             r.disp_end = lane._cache_disp_end;
             r.spp = lane._cache_spp;
             r.ratio = lane._cache_ratio;
             r.height = lane._cache_height;
             r.key.render_version = lane._cache_version;
             big._on_wave_image_ready(r);
         }},
    };
    int64_t cut_at = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage before = scene(big);
        const int steps_before = big.scene_steps_taken();
        set_cut(cut_at, cut_at + 3000);
        cut_at += 500;
        big.repaint();  // on screen
        ASSERT_TRUE(big.scene_build_running()) << "the rebuild ran whole inside the paint";
        EXPECT_EQ(scene(big), before) << "a half-built scene was shown";
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        ASSERT_TRUE(big.scene_build_running());
        EXPECT_EQ(scene(big), before);
        c.halfway();
        // Until the scene is whole and nothing more is due (a waveform that
        // came meanwhile is in the next build).
        for (int round = 0; round < 3 && (big.scene_build_running() || big.state()._scene_dirty); ++round) {
            if (!big.scene_build_running()) big.repaint();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !big.scene_build_running(); }, 10000));
        }
        ASSERT_FALSE(big.state()._scene_dirty);
        EXPECT_GE(big.scene_steps_taken() - steps_before, o.stems + 2) << "one step per part";
        const QImage stepped = scene(big);
        EXPECT_NE(stepped, before);
        EXPECT_EQ(stepped, one_step()) << "the stepped scene differs from one built in one step";
    }
}

TEST_F(SceneFrameTest, ThePlayheadIsDrawnOnlyOverTheTimeline) {
    const QColor playhead(Colors::PLAYHEAD);
    struct Case {
        int64_t scroll, playhead;  // samples at 100 per pixel
        std::optional<int> x;
    };
    for (const Case &c : std::vector<Case>{{0, 0, 200},
                                           {10'000, 9'900, std::nullopt},
                                           {0, 30'000, 500},
                                           {0, 60'000, 800},
                                           {0, 60'100, std::nullopt}}) {
        SCOPED_TRACE(c.playhead - c.scroll);
        CanvasState &s = canvas.state();
        s._samples_per_pixel = 100;
        s._scroll_x = c.scroll;
        s._playhead_samples = c.playhead;
        canvas.update_scene();
        const QImage img = paint();
        EXPECT_EQ(s._drawn_playhead_x, c.x);
        if (c.x && *c.x < img.width()) {
            EXPECT_TRUE(test::near_colour(img.pixelColor(*c.x, 120), playhead, 12));
            EXPECT_TRUE(test::near_colour(img.pixelColor(*c.x, 1), playhead, 40)) << "the triangle";
            EXPECT_FALSE(test::near_colour(img.pixelColor(*c.x - 3, 120), playhead, 60)) << "one pixel wide";
        } else if (!c.x) {
            EXPECT_EQ(test::count_near(img, img.rect(), playhead, 40), 0);
        }
    }
}

TEST_F(SceneFrameTest, AMarqueeIsFilledAndOutlinedEvenWhenItHasNoWidth) {
    const QColor accent(Colors::ACCENT_PRIMARY);
    const QImage bare = paint();
    CanvasState &s = canvas.state();
    s._marquee_active = true;
    s._marquee_start = QPoint(300, 50);
    s._marquee_cur = QPoint(300, 150);
    canvas._update_overlay_only();
    const QImage line = paint();
    EXPECT_EQ(changed_columns(bare, line), std::vector<int>{300}) << "only its outline";
    EXPECT_GT(test::count_near(line, QRect(300, 50, 1, 101), accent, 30), 30) << "dashed";

    s._marquee_cur = QPoint(400, 150);
    const QImage box = paint();
    const std::vector<int> cols = changed_columns(bare, box);
    ASSERT_FALSE(cols.empty());
    EXPECT_EQ(cols.front(), 300);
    EXPECT_NEAR(cols.back(), 400, 1);
    // Inside: the accent at alpha 40 over the scene.
    const QColor under = bare.pixelColor(350, 100), inside = box.pixelColor(350, 100);
    const double a = 40 / 255.0;
    EXPECT_NEAR(inside.red(), accent.red() * a + under.red() * (1 - a), 2);
    EXPECT_NEAR(inside.blue(), accent.blue() * a + under.blue() * (1 - a), 2);
    s._marquee_active = false;
    EXPECT_EQ(paint(), bare) << "gone once the drag ends, without a rebuild";
}

TEST_F(SceneFrameTest, CutsAreDrawnRightOfTheHeaderColumnWithTheirLabelAndSeams) {
    ms_per_pixel(1000);  // x = 200 + ms - 1000
    canvas.state()._cut_crossfade_ms = 0;
    const QImage bare = paint();

    // Entirely under the header column: skipped.
    set_cuts({{200, 900}});
    EXPECT_EQ(paint(), bare);

    // Starting under it: drawn from x = 200 on, under the header column's
    // edge line (x 200), the header column untouched.
    set_cuts({{900, 1100}});
    std::vector<int> cols = changed_columns(bare, paint());
    ASSERT_FALSE(cols.empty());
    EXPECT_EQ(cols.front(), 201);
    EXPECT_EQ(cols.back(), 300);

    // The "CUT" label and its icon only on bands wider than 38 px, in Song Cut mode.
    canvas.state()._cut_mode = true;
    auto label_pixels = [&](int64_t width_ms) {
        set_cuts({{1200, 1200 + width_ms}});
        const QImage img = paint();
        return test::count_near(img, QRect(400, 12, static_cast<int>(width_ms), 12), QColor(255, 255, 255), 60);
    };
    // (A band of exactly 38 px is not tested: its x values carry rounding
    // noise from the ms to sample mapping.)
    EXPECT_EQ(label_pixels(30), 0);
    EXPECT_EQ(label_pixels(37), 0);
    EXPECT_GT(label_pixels(39), 10);
    EXPECT_GT(label_pixels(80), 10);
}

TEST_F(SceneFrameTest, SeamWedgesUseTheCrossfadeWhenBothFadesAreZero) {
    ms_per_pixel(0);  // x = 200 + ms
    CanvasState &s = canvas.state();
    struct Case {
        int64_t fade_out, fade_in, crossfade;
        int first, last;  // the columns the cut and its wedges change
    };
    // The cut runs 300 … 400 ms: x 500 … 600; its band alone changes 500 … 600.
    for (const Case &c : std::vector<Case>{{0, 0, 30, 470, 630},
                                           {0, 0, 0, 500, 600},
                                           {100, 0, 30, 400, 630},
                                           {0, 50, 0, 500, 650}}) {
        SCOPED_TRACE(testing::Message() << c.fade_out << "/" << c.fade_in << "/" << c.crossfade);
        s._cut_fade_out_ms = c.fade_out;
        s._cut_fade_in_ms = c.fade_in;
        s._cut_crossfade_ms = c.crossfade;
        set_cuts({});
        const QImage bare = paint();
        set_cuts({{300, 400}});
        const std::vector<int> cols = changed_columns(bare, paint());
        ASSERT_FALSE(cols.empty());
        EXPECT_NEAR(cols.front(), c.first, 1);
        EXPECT_NEAR(cols.back(), c.last, 1);
    }
}

TEST_F(SceneFrameTest, SlowRebuildsAreLoggedAtMostOnceASecond) {
    test::LogCapture logs("timeline_canvas");
    auto logged = [&] { return logs.count_containing("timeline scene rebuild"); };
    struct Step {
        int64_t advance_ms;
        double rebuild_ms;
        int logged_after;
    };
    const std::vector<Step> steps{
        {5000, 23.9, 0},  // under 24 ms: never
        {0, 30.0, 1},
        {500, 30.0, 1},  // half a second later: kept back
        {499, 80.0, 1},
        {1, 30.0, 2},  // a second after the last log
        {5000, 24.0, 3},
    };
    for (const Step &st : steps) {
        clock->advance_ms(st.advance_ms);
        canvas._log_slow_frame(st.rebuild_ms);
        EXPECT_EQ(logged(), st.logged_after) << st.rebuild_ms;
    }
    EXPECT_TRUE(logs.messages().contains(
        "timeline scene rebuild 30.0ms  spp=2000.00 tracks=0 guide_regions=0 markers=0"))
        << logs.messages().join('\n').toStdString();

    canvas.set_frame_trace(true);
    canvas._log_slow_frame(1.0);
    canvas._log_slow_frame(1.0);
    EXPECT_EQ(logged(), 5) << "with the trace on, every rebuild";
}

TEST_F(SceneFrameTest, ASceneThatFailsToDrawKeepsTheLastGoodImage) {
    test::LogCapture logs("timeline_canvas");
    canvas.state()._playhead_samples = 44100 * 10;  // x 420 at the start zoom
    const QImage good = paint();
    bool failing = true;
    canvas.set_extra_scene_layer([&](QPainter &p) {
        p.fillRect(QRect(0, 0, 50, 50), Qt::red);  // half drawn when it fails
        if (failing) throw std::runtime_error("out of memory");
    });
    canvas.update_scene();
    QImage shown;
    ASSERT_NO_THROW(shown = paint());
    EXPECT_EQ(shown, good) << "the last good scene, playhead over it";
    EXPECT_TRUE(canvas.state()._scene_dirty);
    ASSERT_NO_THROW(paint());
    EXPECT_EQ(logs.count_containing("Timeline scene could not be drawn: out of memory"), 1) << "logged once";

    failing = false;
    const QImage mended = paint();
    EXPECT_FALSE(canvas.state()._scene_dirty);
    EXPECT_EQ(mended.pixelColor(10, 10), QColor(Qt::red));

    // A scene that fails at its very first paint still covers the widget.
    TimelineCanvas fresh;
    fresh.resize(300, 200);
    fresh.set_extra_scene_layer([](QPainter &) { throw std::runtime_error("boom"); });
    QImage first(fresh.size(), QImage::Format_ARGB32_Premultiplied);
    first.fill(Qt::transparent);
    ASSERT_NO_THROW(fresh.render(&first));
    EXPECT_EQ(first.pixelColor(100, 100), QColor(Colors::BG_DARK));
    fresh.shutdown();
}

} // namespace
} // namespace qv
