// Lane headers and the time grid, painted and probed.
#include "canvas_fixture.h"
#include "support/build_paths.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/timeline/grid_painter.h"
#include "gui/timeline/header_layout.h"

#include <QDir>

#include <cmath>

namespace qv {
namespace {

using test::mix;

// Sums the three channel differences, from 0 for equal colours to 765 for black against white.
// Alpha is ignored.
int distance(QRgb a, const QColor &b) {
    return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) + std::abs(qBlue(a) - b.blue());
}

// The best match for `c` among the pixels within one pixel of `pt`.
int nearest(const QImage &img, QPointF pt, const QColor &c) {
    // The start value lies far above the largest possible distance of 765, so the first probe
    // replaces it. The point must lie at least one pixel inside the image, since the neighbours
    // are read without a bounds check.
    int best = 1 << 30;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            best = std::min(best, distance(img.pixel(int(pt.x()) + dx, int(pt.y()) + dy), c));
    return best;
}

class HeaderPaintTest : public test::GuiTest {
protected:
    test::StateWithLanes lanes{{{44100, 0}}, 200, 120};
    void SetUp() override {
        test::GuiTest::SetUp();
        lanes.lane(0).color = QColor(200, 0, 200);  // apart from every colour probed
    }
    // The image leaves y rows above the header and 20 below it black, so a test can look for stray
    // paint there. The height goes into the shared state first, because the header painter takes
    // it from there.
    QImage paint_header(int h, int y = 20) {
        lanes.state._track_height = h;
        QImage img(200, y + h + 20, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::black);
        QPainter p(&img);
        paint::_paint_track_header(p, lanes.state, 0, y);
        return img;
    }
    // The pictures are for looking at. The result of the save is not checked, so a failed write
    // does not fail a test.
    static void save(const QImage &img, const QString &name) {
        QDir().mkpath(qv::test::binary_path("/windows"));
        img.save(qv::test::binary_path("/windows/") + name);
    }
};

TEST_F(HeaderPaintTest, CompButtonShowsKeepMuteAndOffLooks) {
    TrackData &t = lanes.lane(0);
    t.name = QStringLiteral("Guitar left");
    const QColor amber(0xF5, 0x9E, 0x0B), red(0xEF, 0x44, 0x44);
    const QColor surface(QString::fromLatin1(Colors::SURFACE_ELEVATED));
    const QColor tertiary(QString::fromLatin1(Colors::TEXT_TERTIARY));
    // The mode decides the colour only while comping is on: the last case is off with mode "mute",
    // yet its hover outline is amber and not red.
    const struct {
        const char *name;
        bool on;
        QString mode;
        bool hover;
        QColor fill, outline;
    } cases[] = {
        {"keep", true, "keep", false, amber, amber},
        {"mute", true, "mute", false, red, red},
        {"off", false, "keep", false, surface, tertiary},
        {"off_hover", false, "mute", true, surface, amber},
    };
    // One height for each layout that has a name: one row, two rows and three rows.
    for (int h : {30, 50, 80}) {
        for (const auto &c : cases) {
            t.comp_enabled = c.on;
            t.comp_mode = c.mode;
            // The hover is cleared explicitly because the state outlives a case: "off_hover" comes
            // last, and "keep" at the next height must start without it.
            if (c.hover) lanes.state._hovered_btn = {{0, QStringLiteral("comp")}};
            else lanes.state._hovered_btn.reset();
            const QImage img = paint_header(h);
            save(img, QStringLiteral("timeline_header_comp_%1_%2.png").arg(QString::fromLatin1(c.name)).arg(h));
            // The layout is asked for with the same top and height as the painted header, so the
            // probes land on the button as drawn. Index 3 is the comp button.
            const QRectF b = header_layout(t, 20, h).buttons[3].rect;
            // The probe sits 2.5 px inside the left edge, so that it reads the fill and not the
            // outline, which is probed separately at the edge.
            const QPointF inside(b.left() + 2.5, b.center().y());
            EXPECT_LT(nearest(img, inside, c.fill), 24) << c.name << " " << h;
            // An outline is a 1 px antialiased pen on the edge: half over the frame's fill.
            const QColor edge = c.on ? c.fill : mix(c.outline, surface);
            EXPECT_LT(nearest(img, QPointF(b.left() + 0.5, b.center().y()), edge), 30) << c.name << " " << h;
            // Nothing outside the header box.
            for (int x = 0; x < img.width(); ++x) {
                // The probed rows lie two pixels above the header's first row and two below its
                // last, which leaves one pixel on each side for a soft edge.
                EXPECT_EQ(img.pixel(x, 18), qRgb(0, 0, 0)) << x;
                EXPECT_EQ(img.pixel(x, 20 + h + 1), qRgb(0, 0, 0)) << x;
            }
            // The last column of the 200 px wide image must stay black over its whole height, so
            // the box has to end before it.
            for (int y = 0; y < img.height(); ++y) EXPECT_EQ(img.pixel(199, y), qRgb(0, 0, 0)) << y;
        }
    }
}

TEST_F(HeaderPaintTest, NameStartsAfterTheButtonRow) {
    const QColor text(QString::fromLatin1(Colors::TEXT_PRIMARY));
    const struct {
        QString role;
        int name_x;
    } cases[] = {{"Drums", 74}, {"Click", 122}};
    for (const auto &c : cases) {
        lanes.lane(0).role = c.role;
        // An L begins with an upright stem, so the first text-coloured column lies close to where
        // the name starts.
        lanes.lane(0).name = QStringLiteral("LLLL");
        const QImage img = paint_header(30);
        save(img, QStringLiteral("timeline_header_one_row_%1.png").arg(c.role));
        // Columns are scanned from the left and the search ends at the first match. If no text is
        // found, first stays -1 and the lower bound below fails.
        int first = -1;
        for (int x = 0; x < img.width() && first < 0; ++x)
            for (int y = 20; y < 50; ++y)
                if (distance(img.pixel(x, y), text) < 40) {
                    first = x;
                    break;
                }
        EXPECT_GE(first, c.name_x) << c.role.toStdString();
        // The 3 px of room allow for the space a font leaves before a glyph and for a faint first
        // column.
        EXPECT_LE(first, c.name_x + 3) << c.role.toStdString();
    }
}

TEST_F(HeaderPaintTest, ReadoutAndRoleShowOnlyInTheirLayouts) {
    TrackData &t = lanes.lane(0);
    t.role = QStringLiteral("Bass");
    // A pan off the centre is enough to make the readout appear, here as 0dB and L30.
    t.pan = -0.3;
    const QColor accent(QString::fromLatin1(Colors::ACCENT_PRIMARY)), bass(0x45, 0xB7, 0xD1);
    const QColor surface(QString::fromLatin1(Colors::SURFACE_ELEVATED));
    // Text pixels of colour c: small glyphs seldom cover a whole pixel, so a
    // pixel counts when it lies on the blend from the header's fill towards c,
    // at least 40 % of the way, whatever the exact coverage of the font.
    auto count = [&](const QImage &img, const QColor &c) {
        // This is the direction from the header's fill to c in colour space. Its squared length
        // divides below, so c must differ from the fill.
        const double dr = c.red() - surface.red(), dg = c.green() - surface.green(), db = c.blue() - surface.blue();
        const double len2 = dr * dr + dg * dg + db * db;
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb px = img.pixel(x, y);
                const double pr = qRed(px) - surface.red(), pg = qGreen(px) - surface.green(),
                             pb = qBlue(px) - surface.blue();
                // The projection gives the share of c in the pixel: 0 is pure fill, 1 is pure c,
                // and a pixel halfway between gives 0.5.
                const double a = (pr * dr + pg * dg + pb * db) / len2;
                // What remains after taking that share away is the distance from the blend line.
                // It must stay under 24, which keeps out other colours that merely happen to
                // project well.
                const double rr = pr - a * dr, rg = pg - a * dg, rb = pb - a * db;
                n += a >= 0.4 && a <= 1.1 && rr * rr + rg * rg + rb * rb < 24 * 24;
            }
        return n;
    };
    // The role counts as shown from 40 px on, first as the short tag and from 60 px as the full
    // name, since both are looked for by the same colour.
    const struct {
        int h;
        bool readout, role;
    } cases[] = {{27, false, false}, {39, false, false}, {40, true, true}, {59, true, true}, {60, true, true}};
    for (const auto &c : cases) {
        const QImage img = paint_header(c.h);
        save(img, QStringLiteral("timeline_header_%1.png").arg(c.h));
        EXPECT_EQ(count(img, accent) > 0, c.readout) << c.h;
        EXPECT_EQ(count(img, bass) > 0, c.role) << c.h;
    }
    // With the pan centred the readout text is empty. No accent pixel may remain, which shows that
    // the ones counted above came from the readout.
    t.pan = 0.0;
    EXPECT_EQ(count(paint_header(60), accent), 0);
}

TEST_F(HeaderPaintTest, GridLinesFollowTheStepFromDisplayZero) {
    CanvasState &s = lanes.state;
    s.widget_width = 1000;
    s.widget_height = 50;
    s._samples_per_pixel = 44.1;  // 1 ms per pixel: 150 ms wanted, 200 ms step
    const QColor border(QString::fromLatin1(Colors::BORDER));
    // Time zero lies at x = 200 without scrolling. Scrolled by 150 ms, the line for 200 ms falls
    // at 200 + 200 - 150 = 250, while the one for 0 ms would fall at 50, in the header column, and
    // is not drawn.
    const struct {
        int64_t scroll_ms;
        std::vector<int> lines;
    } cases[] = {{0, {200, 400, 600, 800, 1000}}, {150, {250, 450, 650, 850}}};
    for (const auto &c : cases) {
        s._scroll_x = c.scroll_ms * 44100 / 1000;
        // The image is one pixel wider than the canvas, so the line at x = 1000 can be seen too.
        QImage img(1001, 50, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::black);
        QPainter p(&img);
        paint::_paint_grid(p, s);
        p.end();
        std::vector<int> got;
        // Each column is recorded once, at its first painted pixel. A line two pixels wide would
        // add a second column and fail the comparison.
        for (int x = 0; x < img.width(); ++x)
            for (int y = 0; y < img.height(); ++y)
                if (img.pixel(x, y) != qRgb(0, 0, 0)) {
                    EXPECT_LT(distance(img.pixel(x, y), border), 8);
                    got.push_back(x);
                    break;
                }
        EXPECT_EQ(got, c.lines) << c.scroll_ms;
    }
}

} // namespace
} // namespace qv
