// A lane's waveform on the canvas: the window it asks for, which answers it
// applies, and how the canvas asks again (or does not) as the view changes.
#include "canvas_demo.h"
#include "canvas_fixture.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/log_capture.h"
#include "gui/timeline/lane_waveform.h"

#include <mutex>

namespace qv {
namespace {

using test::frames_of_silence;

TEST(LaneRenderWindow, TheViewWidenedByOneLaneEachSideAndCappedAroundTheView) {
    struct Case {
        const char *what;
        double spp;
        int64_t total, vis_start, vis_end;
        int area;
        double ratio;
        std::optional<wave::RenderWindow> expected;
    };
    // The first case adds 1000 px * 100 = 100'000 samples on each side of the view. Where the
    // widened window would exceed 8192 image pixels, that many are laid around the middle of the
    // view: at 10 samples per pixel 81'920 samples around 1'024'600, so from 983'640 to 1'065'560.
    // At ratio 2 the same cap covers half as many samples.
    const std::vector<Case> cases{
        {"one lane width each side", 100, 10'000'000, 1'000'000, 1'100'000, 1000, 1.0,
         wave::RenderWindow{900'000, 1'200'000, 3000}},
        {"kept inside the song at its start", 100, 10'000'000, 0, 100'000, 1000, 1.0,
         wave::RenderWindow{0, 200'000, 2000}},
        {"kept inside the song at its end", 100, 1'150'000, 1'000'000, 1'100'000, 1000, 1.0,
         wave::RenderWindow{900'000, 1'150'000, 2500}},
        {"capped and centred on the view", 10, 10'000'000, 1'000'000, 1'049'200, 4920, 1.0,
         wave::RenderWindow{983'640, 1'065'560, 8192}},
        {"capped, pushed back at the song start", 10, 10'000'000, 0, 49'200, 4920, 1.0,
         wave::RenderWindow{0, 81'920, 8192}},
        {"capped, pushed back at the song end", 10, 1'060'000, 1'000'000, 1'049'200, 4920, 1.0,
         wave::RenderWindow{978'080, 1'060'000, 8192}},
        {"image pixels at ratio 2", 100, 10'000'000, 1'000'000, 1'100'000, 1000, 2.0,
         wave::RenderWindow{900'000, 1'200'000, 6000}},
        {"capped in image pixels at ratio 2", 10, 10'000'000, 1'000'000, 1'020'000, 2000, 2.0,
         wave::RenderWindow{989'520, 1'030'480, 8192}},
        {"a view wider than the cap is rendered as it is, in tiles", 10, 10'000'000, 1'000'000, 1'090'000, 9000,
         1.0, wave::RenderWindow{1'000'000, 1'090'000, 9000}},
        {"a view past the song's end", 100, 1'000'000, 2'000'000, 2'100'000, 500, 1.0, std::nullopt},
        {"no zoom", 0, 1'000'000, 0, 100'000, 500, 1.0, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = wave::lane_render_window(c.spp, c.total, c.vis_start, c.vis_end, c.area, c.ratio);
        ASSERT_EQ(w.has_value(), c.expected.has_value());
        // The cases without a window end here, since there is nothing to dereference.
        if (!w) continue;
        EXPECT_EQ(w->start, c.expected->start);
        EXPECT_EQ(w->end, c.expected->end);
        EXPECT_EQ(w->width_px, c.expected->width_px);
    }
}

// Answers a job without rendering it, with one tile of the job's size in a single colour. The
// colour tells a test whose image a lane is showing.
WaveRenderResult answer(const WaveRenderJob &job, QRgb fill) {
    WaveRenderResult r = WaveRenderResult::answering(job);
    QImage img(job.width_px, job.height, QImage::Format_ARGB32_Premultiplied);
    img.fill(fill);
    r.image.tiles.push_back(img);
    return r;
}

TEST(LaneWaveImage, OnlyTheAnswerToTheLatestRequestIsApplied) {
    test::StateWithLanes st({{441'000, 0}});
    CanvasState &s = st.state;
    s._samples_per_pixel = 100;
    TrackData &lane = st.lane(0);
    // No canvas is there to compute peaks, so the lane is given them directly.
    lane.peaks = std::make_shared<const MultiResPeaks>(MultiResPeaks::from_samples(std::vector<float>(441'000), 44100));

    auto first = wave::_request_track_render(s, lane, 78, 0, 100'000, 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 1);
    // The window is the same as the pending one, so no second job is made until the answer has
    // come.
    EXPECT_FALSE(wave::_request_track_render(s, lane, 78, 0, 100'000, 1000)) << "already on its way";
    ASSERT_EQ(wave::apply_wave_image(s, answer(*first, 0xff0000ff)), wave::Delivery::Applied);
    EXPECT_FALSE(lane._pending_key);
    EXPECT_TRUE(wave::cache_is_fresh(lane, 78, 100, 0, 100'000, 441'000));

    // The view moves on twice; the answer to the first of the two comes late.
    auto second = wave::_request_track_render(s, lane, 78, 200'000, 300'000, 1000);
    // The third request replaces the second as the one being waited for, so only its answer may
    // change the lane from here on.
    auto third = wave::_request_track_render(s, lane, 78, 300'000, 400'000, 1000);
    ASSERT_TRUE(second && third);
    EXPECT_EQ(wave::apply_wave_image(s, answer(*second, 0xff00ff00)), wave::Delivery::Stale);
    EXPECT_EQ(lane._cache_image.tiles.front().pixel(0, 0), 0xff0000ffu) << "the previous image stays";
    // A stale answer must not clear the pending key, or the window still on its way would be asked
    // for again.
    EXPECT_EQ(lane._pending_key, third->key);
    EXPECT_EQ(wave::apply_wave_image(s, answer(*third, 0xffff0000)), wave::Delivery::Applied);
    // The view from 300'000 is widened by 1000 px * 100 samples, so the image starts at 200'000.
    EXPECT_EQ(lane._cache_disp_start, 200'000.0);
    EXPECT_FALSE(lane._pending_key);

    // An answer for a lane that is gone, or for a guide clip that is not there.
    WaveRenderResult gone = answer(*third, 0);
    gone.track_id = "gone";
    EXPECT_EQ(wave::apply_wave_image(s, gone), wave::Delivery::NoTarget);
    gone.track_id = "lane0";
    // The lane exists again here, but the result names a guide clip, and the lane must not take
    // the image in its place.
    gone.guide_clip_id = 3;
    EXPECT_EQ(wave::apply_wave_image(s, gone), wave::Delivery::NoTarget);
}

// The canvas with its real render thread; every job it submits is recorded.
class LaneWaveformTest : public test::GuiTest {
protected:
    void SetUp() override {
        test::GuiTest::SetUp();
        // The function runs on the render thread while the tests read the list, hence the mutex.
        // The lock has a block of its own so that it is not held during the render.
        canvas.render_thread()->set_render_function([this](const WaveRenderJob &job) -> Result<WaveImage> {
            {
                std::lock_guard lock(mutex);
                jobs.push_back(job);
            }
            // The exchange reads and clears the flag in one step, so exactly one job fails and the
            // next one renders normally.
            if (fail_next.exchange(false)) return fail("no memory");
            return render_wave_job(job);
        });
    }
    void TearDown() override {
        // The render function uses members declared after the canvas, which are destroyed before
        // it. The canvas is therefore shut down here, while they all still exist.
        canvas.shutdown();
        test::GuiTest::TearDown();
    }
    size_t job_count() {
        std::lock_guard lock(mutex);
        return jobs.size();
    }
    // Returns a copy made under the lock, because the list may grow and move its elements while a
    // test looks at the job. An index past the end throws.
    WaveRenderJob job(size_t i) {
        std::lock_guard lock(mutex);
        return jobs.at(i);
    }
    // Renders the widget straight into an image, without a window on screen. Such a paint is also
    // what makes the canvas ask for missing waveforms.
    QImage paint() {
        QImage img(canvas.size(), QImage::Format_ARGB32_Premultiplied);
        canvas.render(&img);
        return img;
    }
    // Paints until the lane's image has come (each delivery repaints).
    QImage paint_until_delivered(const TrackData &lane) {
        // The first picture only serves to send the request and is thrown away. The wait runs the
        // event loop so the answer can arrive, and the second paint shows it. A failed render
        // clears the pending key as well, so a caller that needs an image checks for it.
        QImage img = paint();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !lane._pending_key; }, 20000));
        return paint();
    }
    TrackData &add_lane(const AudioSegment &audio) {
        TrackData &lane = canvas.add_track("a", "A", audio, {.color = QColor(230, 40, 40)});
        // The peaks come in after add_track has returned. Waiting for them here lets the tests
        // paint at once and count on a request.
        EXPECT_TRUE(QTest::qWaitFor([&] { return lane.peaks != nullptr; }, 20000));
        return lane;
    }

    TimelineCanvas canvas;
    std::mutex mutex;
    std::vector<WaveRenderJob> jobs;
    std::atomic<bool> fail_next{false};
};

TEST_F(LaneWaveformTest, ACappedWindowIsFreshOnceDeliveredAndNotAskedForAgain) {
    canvas.resize(5122, 200);  // a lane box 4920 px wide
    TrackData &lane = add_lane(frames_of_silence(3'000'000));
    canvas.set_samples_per_pixel(10);
    canvas.set_scroll_samples(2'000'000);
    paint_until_delivered(lane);
    ASSERT_EQ(job_count(), 1u);
    // The view is 2'000'000 … 2'049'220; the widened window is 14762 px wide.
    EXPECT_EQ(job(0).width_px, 8192);
    // The middle of the view is 2'024'610. Half of 8192 px at 10 samples each is 40'960, which
    // gives 1'983'650 to 2'065'570.
    EXPECT_EQ(job(0).disp_start, 1'983'650.0);
    EXPECT_EQ(job(0).disp_end, 2'065'570.0);
    EXPECT_FALSE(lane._cache_image.isNull());

    paint();
    // The view now ends at 2'059'220, short of the image's end at 2'065'570, so no request
    // follows.
    canvas.set_scroll_samples(2'010'000);  // still inside the image
    paint();
    EXPECT_EQ(job_count(), 1u) << "the delivered image still covers the view";
    // The view now ends at 2'079'220, which the image does not reach, so a second window is
    // needed.
    canvas.set_scroll_samples(2'030'000);  // past its end
    paint_until_delivered(lane);
    EXPECT_EQ(job_count(), 2u);
    // A new zoom makes the image stale wherever it lies, since its pixels stand for another number
    // of samples.
    canvas.set_samples_per_pixel(12);
    paint_until_delivered(lane);
    EXPECT_EQ(job_count(), 3u);
    paint();
    EXPECT_EQ(job_count(), 3u);
}

TEST_F(LaneWaveformTest, MutingShowsOnlyOnceTheCacheIsInvalidated) {
    canvas.resize(700, 200);
    TrackData &lane = add_lane(test::make_demo_stem(test::DemoSignal::Sine, 0.05));  // 3 s
    canvas.set_samples_per_pixel(300);                                               // x 200 … 641
    // The lane's box leaves out one pixel at the top and one at the bottom. This is its middle
    // row, which the waveform covers at x = 400.
    const int mid_y = canvas.get_track_y(0) + 1 + (canvas.state()._track_height - 2) / 2;
    const QColor red(230, 40, 40), disabled(Colors::TEXT_DISABLED);
    EXPECT_TRUE(test::near_colour(paint_until_delivered(lane).pixelColor(400, mid_y), red, 4));

    // The field is set directly, so nothing marks the image as stale: the repaint finds a fresh
    // key and keeps the red picture.
    lane.muted = true;
    canvas.update_scene();
    EXPECT_TRUE(test::near_colour(paint().pixelColor(400, mid_y), red, 4)) << "the colour is not in the key";
    EXPECT_EQ(job_count(), 1u);

    // Dropping the cache is what leads to a new request, and the job made then carries the
    // disabled colour. Code that changes a lane's look has to do the same.
    lane.invalidate_cache();
    canvas.update_scene();
    const QImage img = paint_until_delivered(lane);
    ASSERT_EQ(job_count(), 2u);
    EXPECT_EQ(QColor::fromRgba(job(1).rgba), disabled);
    EXPECT_TRUE(test::near_colour(img.pixelColor(400, mid_y), disabled, 4));
}

TEST_F(LaneWaveformTest, AFailedRenderIsAskedForAgainAtTheNextPaint) {
    test::LogCapture logs("wave_render");
    canvas.resize(700, 200);
    // The flag is set before the lane is added, so the first job is sure to meet it.
    fail_next = true;
    TrackData &lane = add_lane(frames_of_silence(441'000));
    paint();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lane._pending_key; }, 20000)) << "the failure frees the window";
    EXPECT_EQ(logs.count_containing("Waveform render failed for a: no memory"), 1);
    EXPECT_TRUE(lane._cache_image.isNull());
    // The failure alone does not start another render, which keeps a window that cannot be
    // rendered from being tried in a loop. The next paint asks again.
    EXPECT_EQ(job_count(), 1u);

    canvas.update_scene();
    paint_until_delivered(lane);
    ASSERT_EQ(job_count(), 2u);
    EXPECT_EQ(job(1).key, job(0).key) << "the same window, asked for again";
    EXPECT_FALSE(lane._cache_image.isNull());
}

// Beneath the loading overlay the canvas is never painted, yet a lane's
// waveform is asked for as soon as its peaks arrive on a canvas on screen:
// the first paint once the overlay lifts shows every waveform at once,
// instead of rebuilding the scene again for each one as it comes.
TEST(LaneWaveformAhead, ALaneOnScreenHasItsWaveformMadeWhenItsPeaksArriveUnpainted) {
    test::LogCapture logs("timeline_canvas");
    QWidget window;
    window.resize(700, 240);
    auto *canvas = new TimelineCanvas(&window);
    canvas->setGeometry(window.rect());
    canvas->set_frame_trace(true);  // every rebuild is logged
    auto *cover = new QWidget(&window);  // opaque over it, as the loading overlay is
    cover->setAttribute(Qt::WA_OpaquePaintEvent, true);
    cover->setAutoFillBackground(true);
    cover->setGeometry(window.rect());
    window.show();
    // The window must be on screen before the lanes are added, because the early request depends
    // on that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    canvas->set_samples_per_pixel(300);  // the 3 s stem spans x 200 … 641

    const QColor red(230, 40, 40);
    // The pointers are kept while the second lane is added, so a lane must not move in memory when
    // the list grows.
    std::vector<TrackData *> lanes;
    for (const char *id : {"a", "b"})
        lanes.push_back(&canvas->add_track(QString::fromLatin1(id), QString::fromLatin1(id),
                                           test::make_demo_stem(test::DemoSignal::Sine, 0.05), {.color = red}));
    // The wait looks at the images alone and paints nothing itself, so they can only come from
    // requests made when the peaks arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(lanes.begin(), lanes.end(), [](const TrackData *l) { return !l->_cache_image.isNull(); });
    }, 20000)) << "no waveform made while the canvas was covered";
    EXPECT_EQ(logs.count_containing("timeline scene rebuild"), 0) << "the canvas was painted beneath its cover";

    // Removing the cover exposes the canvas and brings about its first paint.
    delete cover;
    ASSERT_TRUE(QTest::qWaitFor([&] { return logs.count_containing("timeline scene rebuild") > 0; }, 5000));
    const QImage shot = window.grab().toImage();
    for (int i = 0; i < 2; ++i) {
        const int mid_y = canvas->get_track_y(i) + 1 + (canvas->state()._track_height - 2) / 2;
        EXPECT_TRUE(test::near_colour(shot.pixelColor(400, mid_y), red, 4)) << "lane " << i;
    }
    // The pause gives a late rebuild time to show up in the log, as without it the count of one
    // could be taken too early.
    QTest::qWait(100);
    EXPECT_EQ(logs.count_containing("timeline scene rebuild"), 1) << "one rebuild shows both waveforms";
    // The window owns the canvas and deletes it at the end of the test, so the canvas is shut down
    // before that happens.
    canvas->shutdown();
}

} // namespace
} // namespace qv
