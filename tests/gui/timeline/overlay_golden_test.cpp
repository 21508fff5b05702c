// The whole canvas with every overlay, compared with stored images: a fixture
// song (guide clips, light cues, block, scene and device ticks, per-stem, song
// and group anchors, the drift view, trim and fades, two comp lanes) drawn in
// three tool states with a fixed font. Set QUIVOLT_UPDATE_GOLDEN=1 to store
// new images after a deliberate change of the drawing (and look at them).
#include "canvas_demo.h"
#include "support/build_paths.h"
#include "gui/gui_test_kit.h"

#include <QFileInfo>
#include <QFont>
#include <QFontInfo>

namespace qv {
namespace {

// Beside this file.
QString golden_dir() { return qv::test::source_path("/tests/gui/timeline/golden"); }

// Pixels whose largest channel difference exceeds `tolerance`.
int differing_pixels(const QImage &a, const QImage &b, int tolerance) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb *pa = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *pb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::max({std::abs(qRed(pa[x]) - qRed(pb[x])), std::abs(qGreen(pa[x]) - qGreen(pb[x])),
                                    std::abs(qBlue(pa[x]) - qBlue(pb[x]))});
            n += d > tolerance ? 1 : 0;
        }
    }
    return n;
}

class OverlayGoldenTest : public test::GuiTest {
protected:
    TimelineCanvas canvas;
    test::OverlaySong song;
    void SetUp() override {
        test::GuiTest::SetUp();
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPointSize(9);
        canvas.setFont(font);
        test::DemoOptions demo;
        demo.stems = 4;
        demo.minutes = 0.5;
        demo.stem_step_s = 2.0;
        demo.width = 1200;
        demo.height = 560;
        demo.playhead_s = 12.0;
        demo.spp = 1600;
        demo.cuts = {{21000, 23000}};
        test::lay_demo_song(canvas, demo);
        test::lay_overlays(canvas, song, demo, {});
    }
    void TearDown() override {
        canvas.shutdown();
        test::GuiTest::TearDown();
    }
    void compare(const QString &name) {
        ASSERT_EQ(QFontInfo(canvas.font()).family(), QStringLiteral("DejaVu Sans")) << "fonts-dejavu-core missing";
        QImage img = test::render_demo(canvas);
        ASSERT_FALSE(img.isNull()) << "waveforms did not come";
        img = img.convertToFormat(QImage::Format_RGB32);
        QDir().mkpath(qv::test::binary_path("/windows"));
        img.save(qv::test::binary_path("/windows/timeline_golden_") + name + ".png");
        const QString path = golden_dir() + QStringLiteral("/timeline_") + name + QStringLiteral(".png");
        if (qEnvironmentVariable("QUIVOLT_UPDATE_GOLDEN") == QLatin1String("1")) {
            QDir().mkpath(golden_dir());
            ASSERT_TRUE(img.save(path));
            return;
        }
        const QImage want = QImage(path).convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(want.isNull()) << "no stored image " << path.toStdString();
        ASSERT_EQ(want.size(), img.size());
        // Antialiased edges may move by a shade, and glyph rasterisation has
        // been seen to differ between two builds of one tree on one machine
        // (about 2000 text pixels here); a lost or moved overlay, lane or clip
        // changes far more than half a percent of the image.
        EXPECT_LE(differing_pixels(img, want, 24), img.width() * img.height() / 200) << name.toStdString();
    }
};

TEST_F(OverlayGoldenTest, GuideLaneWarpHandlesFadesAndComp) {
    canvas.state()._top_track_mode = QStringLiteral("guide");
    canvas.state()._editor_mode = QStringLiteral("guide");
    canvas.update_scene();
    compare(QStringLiteral("guide_warp_comp"));
}

TEST_F(OverlayGoldenTest, LightLaneAndDriftView) {
    canvas.state()._top_track_mode = QStringLiteral("light");
    canvas.state()._editor_mode = QStringLiteral("light");
    canvas.state()._light_hovered_idx = static_cast<int>(song.markers.size()) - 1;
    canvas.set_tempo_norm_view(true);
    compare(QStringLiteral("light_drift"));
}

TEST_F(OverlayGoldenTest, PedalLaneWarpGroupAndTrimTool) {
    CanvasState &s = canvas.state();
    s._top_track_mode = QStringLiteral("pedal");
    s._editor_mode = QStringLiteral("pedal");
    s._warp_group_mode = true;
    s._trim_mode = true;
    s._trim_hover_edge = QStringLiteral("fade_in");
    s._reorder_source_idx = 0;
    s._reorder_target_idx = 2;
    s._hovered_btn = {{1, QStringLiteral("bt_solo")}};
    s._tracks[1]->bt_muted = true;
    canvas.update_scene();
    compare(QStringLiteral("pedal_group_trim"));
}

} // namespace
} // namespace qv
