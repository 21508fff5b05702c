// The top preview lane: its header, guide clips, light cues and device
// event ticks, the label rules, and guide clip waveforms finding their clip.
#include "canvas_fixture.h"
#include "support/build_paths.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/timeline/lane_waveform.h"
#include "gui/timeline/marker_filters.h"
#include "gui/timeline/top_lane_painter.h"
#include "gui/timeline/view_geometry.h"
#include "support/wav_synth.h"

#include <QDir>

#include <cmath>
#include <functional>

namespace qv {
namespace {

using test::count_drawn;
using test::count_near;
using test::mix;
using test::near_colour;
using test::token;

// Columns of row y within [x0, x1] where something cyan-ish was drawn.
int cyan_columns(const QImage &img, int x0, int x1, int y) {
    int n = 0;
    for (int x = x0; x <= x1; ++x) {
        const QColor c = img.pixelColor(x, y);
        // The low limits for blue and green let a half-covered antialiased edge on black count,
        // while the limit on red keeps white and light grey out. Both ends of the range are
        // included, so x - 1 to x + 1 gives at most 3.
        n += c.blue() > 70 && c.green() > 60 && c.red() < 80 ? 1 : 0;
    }
    return n;
}

// Passes when one of the nine pixels around the point has the colour, which absorbs the rounding
// and antialiasing of a fractional position. EXPECT_FALSE on it is the stricter check: none of the
// nine may match.
bool near_at(const QImage &img, double x, double y, const QColor &c, int tolerance = 24) {
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
            const QPoint pt(static_cast<int>(std::floor(x)) + dx, static_cast<int>(std::floor(y)) + dy);
            if (img.rect().contains(pt) && near_colour(img.pixelColor(pt), c, tolerance)) return true;
        }
    return false;
}

void save(const QImage &img, const QString &name) {
    QDir().mkpath(qv::test::binary_path("/windows"));
    img.save(qv::test::binary_path("/windows/") + name);
}

// The device label reaches the title only when the top lane and the editor are both in pedal mode
// and the label is not empty. The third row has a label but a guide editor, so it gets the fixed
// pedal title.
TEST(TopLaneRules, HeaderTitle) {
    CanvasState s;
    const struct {
        const char *top, *editor, *label, *title;
    } cases[] = {
        {"pedal", "pedal", "X Air", "X Air Preview"},
        {"pedal", "pedal", "", "HeadRush"},
        {"pedal", "guide", "X Air", "HeadRush"},
        {"guide", "guide", "X Air", "Guide Preview"},
        {"light", "light", "", "Light Cues"},
    };
    for (const auto &c : cases) {
        s._top_track_mode = QString::fromLatin1(c.top);
        s._editor_mode = QString::fromLatin1(c.editor);
        s._active_device_label = QString::fromLatin1(c.label);
        EXPECT_EQ(top_lane_title(s), QString::fromLatin1(c.title)) << c.top << " " << c.label;
    }
}

// Widths of 1 and 2 px grow to 4 while 3 px is kept, so a 3 px cue is drawn narrower than a 1 px
// one. The handles need more than 24 px, the label more than 30 and the duration more than 80; the
// rows stand on both sides of each limit.
TEST(TopLaneRules, LightCueWidths) {
    const struct {
        double x0, x1, width;
        bool handles, label, duration;
    } cases[] = {
        {300, 301, 4, false, false, false},  // 1 px on screen -> 4 px
        {300, 302, 4, false, false, false},
        {300, 303, 3, false, false, false},
        {300, 324, 24, false, false, false},
        {300, 325, 25, true, false, false},
        {300, 330, 30, true, false, false},
        {300, 331, 31, true, true, false},
        {300, 380, 80, true, true, false},
        {300, 381, 81, true, true, true},
    };
    for (const auto &c : cases) {
        // The lane starts at y 1 and is 60 high. The cue is inset by 3 px at top and bottom, which
        // gives top 1 + 3 = 4 and height 60 - 6 = 54 whatever its width.
        const LightCueGeometry g = light_cue_geometry(c.x0, c.x1, 1, 60);
        EXPECT_DOUBLE_EQ(g.rect.width(), c.width) << c.x1;
        EXPECT_EQ(g.rect.top(), 4);
        EXPECT_EQ(g.rect.height(), 54);
        EXPECT_EQ(g.handles, c.handles) << c.x1;
        EXPECT_EQ(g.label, c.label) << c.x1;
        EXPECT_EQ(g.duration, c.duration) << c.x1;
    }
}

// A pedal marker is labelled by its block number, with the name from _block_labels second; block 0
// shows its name first instead, even over the stored text. Commands are counted beyond the first,
// so three give +2 and a single one adds nothing. The count joins the second label of a pedal
// marker but the first of a device marker.
TEST(TopLaneRules, DeviceEventLabels) {
    CanvasState s;
    s._block_labels = {{3, QStringLiteral("Drive")}, {0, QStringLiteral("Amp")}};
    const ojson three = ojson::array({1, 2, 3});
    const struct {
        ojson marker;
        const char *main, *second;
    } cases[] = {
        {{{"type", "pedal"}, {"value", 3}, {"text", "t"}}, "B3", "Drive"},
        {{{"type", "pedal"}, {"value", 4}, {"text", "t"}}, "B4", ""},
        {{{"type", "pedal"}, {"value", 0}, {"text", "Amp off"}}, "Amp", ""},
        {{{"type", "pedal"}, {"value", 3}, {"commands", three}}, "B3", "Drive +2"},
        {{{"type", "device"}, {"text", "Fader"}, {"commands", three}}, "Fader +2", ""},
        {{{"type", "device"}, {"text", "Fader"}, {"commands", ojson::array({1})}}, "Fader", ""},
        {{{"type", "scene"}, {"text", "Lead"}}, "Lead", ""},
    };
    for (const auto &c : cases) {
        const auto [main, second] = pedal_event_labels(s, c.marker);
        EXPECT_EQ(main, QString::fromUtf8(c.main)) << c.marker.dump();
        EXPECT_EQ(second, QString::fromUtf8(c.second)) << c.marker.dump();
    }
    s._block_labels.clear();
    EXPECT_EQ(pedal_event_labels(s, {{"type", "pedal"}, {"value", 0}, {"text", "Stored"}}).first,
              QStringLiteral("Stored"));
}

// The text is built from kind, channel, number and value at display time. The stored text stands
// in when the kind is empty, the channel or value is not a number, or the marker is of another
// type. An empty value still counts as 0, and a pc marker shows no value.
TEST(TopLaneRules, RawDeviceMarkerText) {
    CanvasState s;
    const ojson cc{{"type", "device"}, {"profile", "gen"}, {"raw_kind", "cc"}, {"raw_channel", 1},
                   {"raw_number", 20}, {"value", 63.6}, {"text", "stored"}};
    EXPECT_EQ(_marker_display_text(s, cc), QStringLiteral("stored")) << "no raw names table yet";
    // Setting the table, even an empty one, switches from stored to built text: the same marker
    // gave "stored" just before.
    s._raw_device_names = QMap<QString, QMap<QString, QString>>{};
    // Takes the marker by value, so cc stays unchanged for the later rows and calls can be nested
    // to replace two keys.
    auto with = [](ojson m, const char *key, ojson v) {
        m[key] = std::move(v);
        return m;
    };
    const struct {
        ojson marker;
        QString text;
    } cases[] = {
        {cc, QStringLiteral("CC 20 \u2192 64 \u00b7 ch1")},
        {with(cc, "value", 64.5), QStringLiteral("CC 20 \u2192 64 \u00b7 ch1")},  // halves to even
        {with(cc, "value", ""), QStringLiteral("CC 20 \u2192 0 \u00b7 ch1")},
        {with(with(cc, "raw_kind", "pc"), "raw_number", 5), QStringLiteral("PC 5 \u00b7 ch1")},
        {with(cc, "raw_channel", "x"), QStringLiteral("stored")},
        {with(cc, "value", "loud"), QStringLiteral("stored")},
        {with(cc, "raw_kind", ""), QStringLiteral("stored")},
        {with(cc, "type", "guide"), QStringLiteral("stored")},
    };
    for (const auto &c : cases) EXPECT_EQ(_marker_display_text(s, c.marker), c.text) << c.marker.dump();
    // A name given later shows on markers placed before.
    (*s._raw_device_names)[QStringLiteral("gen")][QStringLiteral("cc:1:20")] = QStringLiteral("Delay mix");
    // The key is kind:channel:number within the marker's profile. The name replaces only the "CC
    // 20" part; value and channel stay. Under another profile the same marker finds no name.
    EXPECT_EQ(_marker_display_text(s, cc), QStringLiteral("Delay mix \u2192 64 \u00b7 ch1"));
    EXPECT_EQ(_marker_display_text(s, with(cc, "profile", "other")), QStringLiteral("CC 20 \u2192 64 \u00b7 ch1"));
}

// Paints the top lane straight into an image so that tests can probe its pixels. A test sets the
// mode and markers on s, then paints, and has to paint again after each change, since an image
// shows only the state at that moment.
class TopLanePaintTest : public test::GuiTest {
protected:
    // Must stay declared before s, which is a reference into it: members are initialised in
    // declaration order.
    test::StateWithLanes lanes{{{60 * 44100, 0}}, 1200, 200};
    CanvasState &s = lanes.state;
    MarkerList markers;
    void SetUp() override {
        test::GuiTest::SetUp();
        // One second is 44100 / 3000 = 14.7 px, so the 60 s lane takes 882 px and fits beside the
        // header column in the 1200 px image.
        s._samples_per_pixel = 3000;
        // The state holds a pointer to the fixture's list, so assigning to markers is enough for
        // the next paint to see it.
        s._markers = &markers;
    }
    double x_of_ms(double ms) const { return ViewGeometry(s).sample_to_x(ms / 1000.0 * 44100); }
    QImage paint_lane() {
        QImage img(s.widget_width, s.widget_height, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::black);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, true);
        // The last member receives waveform render jobs. It is null here, as the tests using this
        // helper put no peaks on their clips; the waveform test passes its own callback.
        SceneContext ctx{s, 0.0, 1.0, nullptr};
        paint::_paint_guide_track_waveforms(p, ctx);
        return img;
    }
    QImage paint_header() {
        // Taller than the 60 px header box, so that paint spilling below it lands in the image and
        // can be counted.
        QImage img(200, 100, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::black);
        QPainter p(&img);
        paint::_paint_guide_track_header(p, s);
        return img;
    }
};

// The first button follows the mute flag in guide mode and the snap flag in light mode, with the
// active colour only while that flag is on. Pedal mode has no buttons, so its row sets both flags
// and still expects the plain surface.
TEST_F(TopLanePaintTest, HeaderButtonsByMode) {
    const QColor mute = token(Colors::BTN_MUTE_ACTIVE), accent = token(Colors::ACCENT_PRIMARY);
    const QColor tertiary = token(Colors::TEXT_TERTIARY), surface = token(Colors::SURFACE_ELEVATED);
    const struct {
        const char *mode;
        bool muted, snap;
        QColor strip, first_button;
    } cases[] = {
        {"guide", true, true, token(Colors::GUIDE_ACCENT), mute},
        {"guide", false, true, token(Colors::GUIDE_ACCENT), surface},
        {"light", false, true, token(Colors::MARKER_LIGHT), accent},
        {"light", false, false, token(Colors::MARKER_LIGHT), surface},
        {"pedal", true, true, QColor(0xFF, 0x95, 0x00), surface},
    };
    for (const auto &c : cases) {
        s._top_track_mode = QString::fromLatin1(c.mode);
        s._guide_track_muted = c.muted;
        s._snap_enabled = c.snap;
        const QImage img = paint_header();
        save(img, QStringLiteral("timeline_top_header_%1_%2%3.png").arg(c.mode).arg(c.muted).arg(c.snap));
        EXPECT_TRUE(near_at(img, 3, 30, c.strip)) << c.mode;
        EXPECT_TRUE(near_at(img, 15, 48, c.first_button, 30)) << c.mode << c.muted << c.snap;
        EXPECT_GT(count_near(img, QRect(30, 5, 144, 18), c.strip, 60), 15) << "title in the mode colour";
        EXPECT_GT(count_near(img, QRect(12, 7, 14, 14), c.strip, 60), 5) << "icon tinted";
        if (QString::fromLatin1(c.mode) == QLatin1String("pedal")) {
            EXPECT_EQ(count_near(img, QRect(10, 40, 50, 18), tertiary, 20), 0) << "no buttons";
        } else
            EXPECT_TRUE(near_at(img, 12.5, 48, c.first_button == surface ? mix(tertiary, surface) : c.first_button, 30));
        // Nothing outside the header box (lane y 1, height 60).
        EXPECT_EQ(count_drawn(img, QRect(0, 62, 200, 38), Qt::black), 0);
        EXPECT_EQ(count_drawn(img, QRect(199, 0, 1, 100), Qt::black), 0);
    }
}

// At 14.7 px a second the first cue's 30 ms is about 0.44 px, and the 6 s cue is 88.2 px wide. Its
// 9 s fade-in would run 44 px past the cue's end if it were not cut to the cue's length.
TEST_F(TopLanePaintTest, LightCuesDrawnNarrowAndWithFades) {
    s._top_track_mode = QStringLiteral("light");
    s._fades_enabled = true;
    const QColor L = token(Colors::MARKER_LIGHT);
    markers = {
        {{"type", "light"}, {"time_ms", 10000}, {"duration", 30}},  // far under one pixel
        // A fade-in longer than the cue ramps over all of it.
        {{"type", "light"}, {"time_ms", 20000}, {"duration", 6000}, {"fade_in_ms", 9000}, {"text", "Wash"}},
        {{"type", "light"}, {"time_ms", 30000}, {"duration", 0}, {"fade_in_ms", 500}},
    };
    const QImage img = paint_lane();
    save(img, QStringLiteral("timeline_top_light_cues.png"));
    const int x1 = static_cast<int>(x_of_ms(10000));
    // The window runs from 4 px before the cue to 12 px after its start, enough to catch one drawn
    // too wide. Up to 6 columns pass because antialiasing can colour a partly covered column on
    // either side.
    const int cols = cyan_columns(img, x1 - 4, x1 + 12, 30);
    EXPECT_GE(cols, 4) << "widened to 4 px";
    EXPECT_LE(cols, 6);
    // The ramp's diagonal runs from the bottom-left to the top-right corner.
    const double a = x_of_ms(20000), b = x_of_ms(26000);
    EXPECT_TRUE(near_at(img, b, 4, L, 60)) << "fade dot at the cue's right end";
    // Halfway along, the ramp must be at half of the cue's 54 px height. A ramp still spread over
    // 9 s would be only a third of the way up there, 9 px off, and near_at() would miss it.
    EXPECT_TRUE(near_at(img, (a + b) / 2, 4 + 27, L, 60)) << "diagonal through the middle";
    // Zero duration: 4 px, no fade dot.
    const double z = x_of_ms(30000);
    // near_at() covers rows 0 to 2 here, above the cue's top at 4, so the cue's body cannot pass
    // for a dot.
    EXPECT_FALSE(near_at(img, z + 2, 1, L, 60));
    EXPECT_EQ(count_drawn(img, QRect(0, 0, 200, 200), Qt::black), 0);
    EXPECT_EQ(count_drawn(img, QRect(0, 63, 1200, 137), Qt::black), 0);
}

// The tick colour is looked up by profile and then by channel: "ch05" matches the control
// "ch05_fader". A device marker of another profile is left out, and a pedal marker needs its type
// in _active_owned_types.
TEST_F(TopLanePaintTest, PedalTicksOnlyForTheActiveProfile) {
    s._top_track_mode = QStringLiteral("pedal");
    s._editor_mode = QStringLiteral("pedal");
    s._active_device_profile = QStringLiteral("xair");
    s._device_colors = {{QStringLiteral("xair"), {{QStringLiteral("ch05"), QStringLiteral("#34D399")}}}};
    markers = {
        {{"type", "device"}, {"profile", "xair"}, {"control", "ch05_fader"}, {"time_ms", 10000}, {"text", "F"}},
        {{"type", "device"}, {"profile", "other"}, {"time_ms", 20000}, {"text", "O"}},
        {{"type", "pedal"}, {"time_ms", 30000}, {"value", 2}},  // the device owns no block toggles
    };
    QImage img = paint_lane();
    save(img, QStringLiteral("timeline_top_pedal.png"));
    const QColor green(0x34, 0xD3, 0x99), accent = token(Colors::ACCENT_PRIMARY);
    EXPECT_TRUE(near_at(img, x_of_ms(10000), 30, green, 30));
    EXPECT_EQ(count_near(img, QRect(static_cast<int>(x_of_ms(20000)) - 2, 5, 30, 52), accent, 40), 0);
    EXPECT_EQ(count_near(img, QRect(static_cast<int>(x_of_ms(30000)) - 2, 5, 30, 52),
                         token(Colors::MARKER_PEDAL), 40), 0);
    s._active_owned_types = {QStringLiteral("pedal")};
    img = paint_lane();
    EXPECT_TRUE(near_at(img, x_of_ms(30000), 30, token(Colors::MARKER_PEDAL), 30)) << "owned now";
    // The drift view leaves the pedal lane empty.
    s._tempo_norm_view = true;
    img = paint_lane();
    EXPECT_FALSE(near_at(img, x_of_ms(10000), 30, green, 60));
}

// The clip runs from 8 s to 14 s and the view starts at 10 s, so 2 s of it, 29.4 px, lie left of
// the view. The remaining 4 s take 58.8 px and end near x 258.8.
TEST_F(TopLanePaintTest, GuideClipBeforeTheViewStartsAtTheHeaderEdge) {
    s._top_track_mode = QStringLiteral("guide");
    s._scroll_x = 10 * 44100;
    GuideRegion clip(0, QStringLiteral("Verse"), 8 * 44100, 6 * 44100, QString());
    s._guide_regions.push_back(clip);
    const QImage img = paint_lane();
    save(img, QStringLiteral("timeline_top_guide_clip.png"));
    const QColor g = token(Colors::GUIDE_ACCENT);
    const double end = ViewGeometry(s).sample_to_x(14 * 44100);
    EXPECT_TRUE(near_at(img, 202, 3, g, 40)) << "outline from x 200";
    EXPECT_GE(cyan_columns(img, static_cast<int>(end) - 1, static_cast<int>(end) + 1, 30), 1) << "right edge";
    EXPECT_EQ(cyan_columns(img, static_cast<int>(end) + 3, 1190, 30), 0);
    // The outline's left half-pixel falls under the header column, which is painted later.
    EXPECT_EQ(count_drawn(img, QRect(0, 0, 199, 200), Qt::black), 0);
}

// A waveform result finds its clip by the clip's identity: after the clip
// of marker 0 is removed and the later clips move down one index, an answer
// for the removed clip lands nowhere, and the answer for a moved clip still
// lands on that clip, not on the one that now has its old index.
TEST_F(TopLanePaintTest, GuideWaveformResultsFindTheirOwnClip) {
    s._top_track_mode = QStringLiteral("guide");
    const test::SynthAudio tone = test::make_tone(220.0, 1000, 44100, 1, 0.8f);
    const PeaksPtr peaks = std::make_shared<const MultiResPeaks>(
        MultiResPeaks::from_audio(AudioSegment::from_float_interleaved(tone.samples, 44100, 1, 2)));
    // The clips start at 2 s and 6 s and share the same peaks, so nothing in the audio can tell
    // their results apart.
    for (int i = 0; i < 2; ++i) {
        GuideRegion g(i, QStringLiteral("Cue"), (2 + 4 * i) * 44100, 44100, QString());
        g.peaks = peaks;
        s._guide_regions.push_back(g);
    }
    std::vector<WaveRenderJob> jobs;
    {
        QImage img(s.widget_width, s.widget_height, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&img);
        // The callback collects the jobs instead of running them, which lets the clip list change
        // between request and answer.
        SceneContext ctx{s, 0.0, 1.0, [&](WaveRenderJob j) { jobs.push_back(std::move(j)); }};
        paint::_paint_guide_track_waveforms(p, ctx);
    }
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_NE(jobs[0].track_id, jobs[1].track_id);
    for (const auto &j : jobs) EXPECT_FALSE(s.find_track(j.track_id)) << "never a lane's queue slot";
    EXPECT_EQ(jobs[1].guide_marker_index, 1);

    // Marker 0 goes: its clip is dropped, the next one takes index 0, and a
    // new clip is made for the marker now at index 1.
    s._guide_regions.erase(s._guide_regions.begin());
    s._guide_regions[0].marker_index = 0;
    GuideRegion fresh(1, QStringLiteral("New"), 12 * 44100, 44100, QString());
    // The old index 1 in jobs[1] now belongs to this new clip, and the old index 0 in jobs[0] to
    // the moved one. Matching by index would put both images on the wrong clip.
    s._guide_regions.push_back(fresh);

    auto answer = [](const WaveRenderJob &j) {
        WaveRenderResult r = WaveRenderResult::answering(j);
        r.image = *render_wave_job(j);
        return r;
    };
    EXPECT_EQ(wave::apply_wave_image(s, answer(jobs[0])), wave::Delivery::NoTarget);
    EXPECT_EQ(wave::apply_wave_image(s, answer(jobs[1])), wave::Delivery::Applied);
    EXPECT_FALSE(s._guide_regions[0]._cache_image.isNull()) << "the moved clip has its image";
    EXPECT_TRUE(s._guide_regions[1]._cache_image.isNull()) << "the new clip of index 1 has none";
}

} // namespace
} // namespace qv
