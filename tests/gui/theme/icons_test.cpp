/*
 * Checks icon rendering by reading pixels back: rounding of sizes at fractional pixel ratios,
 * tinting and its cache, unknown names, the HTML forms, the emoji table and the SVG files
 * themselves. The icon caches and the pixel ratio override are shared state that outlives a test,
 * so the fixture resets them around each one. Probes at fixed coordinates count device pixels and
 * match view box units when a 24 unit icon is drawn 24 pixels wide.
 */
#include "gui/theme/icons.h"

#include "log_capture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QSvgRenderer>
#include <gtest/gtest.h>

namespace qv::icons {
namespace {

// Starting with empty caches matters most for the missing-name test, where an earlier lookup of
// the same name could have used up the single log message.
class IconsTest : public ::testing::Test {
protected:
    void SetUp() override { detail::clear_caches(); }
    void TearDown() override {
        // Dropping the override as well keeps one test's pixel ratio from changing the sizes the
        // next one measures.
        detail::set_dpr_override(std::nullopt);
        detail::clear_caches();
    }
};

// Counts pixels with alpha above 0, so faint antialiased edges count as drawn.
int opaque_pixels(const QImage &img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 0 ? 1 : 0;
    return n;
}

// One index walks both the columns and the rows, so the image must be square, as the 48 pixel
// icons passed in are.
bool border_is_clear(const QImage &img) {
    for (int i = 0; i < img.width(); ++i) {
        if (qAlpha(img.pixel(i, 0)) || qAlpha(img.pixel(i, img.height() - 1))) return false;
        if (qAlpha(img.pixel(0, i)) || qAlpha(img.pixel(img.width() - 1, i))) return false;
    }
    return true;
}

TEST_F(IconsTest, DeviceSideRoundsHalfToEvenAndIsAtLeastOne) {
    struct Case {
        int size;
        double ratio;
        int side;
    };
    // 10 * 1.25 = 12.5 goes down to 12 and 14 * 1.25 = 17.5 goes up to 18, both to the even
    // neighbour; rounding halves up would give 13 for the first. Size 0 is raised to 1.
    for (const Case &c : {Case{10, 1.25, 12}, Case{14, 1.25, 18}, Case{0, 1.0, 1}, Case{0, 2.0, 1},
                          Case{20, 1.5, 30}, Case{16, 1.0, 16}}) {
        EXPECT_EQ(device_side(c.size, c.ratio), c.side) << c.size << " @ " << c.ratio;
    }
}

TEST_F(IconsTest, PixmapIsRenderedAtThePixelRatio) {
    detail::set_dpr_override(1.25);
    const QPixmap pm = pixmap("check", "#FF0000", 10);
    EXPECT_EQ(pm.width(), 12);
    EXPECT_EQ(pm.height(), 12);
    EXPECT_DOUBLE_EQ(pm.devicePixelRatio(), 1.25);
    const QPixmap tiny = pixmap("check", "#FF0000", 0);
    EXPECT_EQ(tiny.width(), 1);
}

TEST_F(IconsTest, TintReplacesCurrentColorAndCachesPerColour) {
    const QPixmap red = pixmap("stop", "#FF0000", 24);
    const QPixmap red_again = pixmap("stop", "#FF0000", 24);
    const QPixmap green = pixmap("stop", "#00FF00", 24);
    // Equal cache keys mean both pixmaps share the same data, so the second call was served from
    // the cache and not rendered again.
    EXPECT_EQ(red.cacheKey(), red_again.cacheKey());
    EXPECT_NE(red.cacheKey(), green.cacheKey());
    // The stop square's outline runs along x = 5 of the 24-unit view box.
    const QColor edge = red.toImage().pixelColor(5, 12);
    EXPECT_GT(edge.red(), 200);
    EXPECT_LT(edge.green(), 40);
    EXPECT_GT(green.toImage().pixelColor(5, 12).green(), 200);
}

TEST_F(IconsTest, UntintedImagesKeepTheirOwnColours) {
    // A red tint is passed with tinting switched off, so the tile's own colour showing up proves
    // the argument was ignored.
    const QImage tile = pixmap("app-icon", "#FF0000", 64, false).toImage();
    // Near the left edge, inside the tile and away from the mark: the ink tile.
    const QColor c = tile.pixelColor(8, 32);
    EXPECT_EQ(c.name(QColor::HexRgb).toUpper(), QString(Colors::BRAND_INK));
}

TEST_F(IconsTest, MissingNameIsTransparentAndLoggedOnce) {
    // Installed before the first lookup, because the message is logged once and would otherwise be
    // missed.
    test::LogCapture log("velk_icons");
    for (int size : {12, 16, 24}) {
        const QImage img = pixmap("no-such-icon", "#FFFFFF", size).toImage();
        EXPECT_EQ(opaque_pixels(img), 0);
    }
    // The returned icon is not needed; the call checks that this second route to the same name
    // adds no further message.
    icon("no-such-icon");
    ASSERT_EQ(log.messages().size(), 1);
    EXPECT_TRUE(log.messages().first().startsWith("Icon 'no-such-icon' not found at "));
}

TEST_F(IconsTest, IconCarriesADisabledTint) {
    const QIcon ic = icon("stop", "#FF0000", 24);
    const QImage normal = ic.pixmap(24, QIcon::Normal).toImage();
    const QImage disabled = ic.pixmap(24, QIcon::Disabled).toImage();
    EXPECT_GT(normal.pixelColor(5, 12).red(), 200);
    EXPECT_EQ(disabled.pixelColor(5, 12).name(QColor::HexRgb).toUpper(), QString(Colors::TEXT_DISABLED));
    // The optional last argument replaces the default disabled colour.
    const QIcon custom = icon("stop", "#FF0000", 24, "#00FF00");
    EXPECT_GT(custom.pixmap(24, QIcon::Disabled).toImage().pixelColor(5, 12).green(), 200);
}

TEST_F(IconsTest, InlineIconAndIconTextEscapeTheText) {
    const QString tag = inline_icon("check", "#FFFFFF", 12);
    EXPECT_TRUE(tag.startsWith("<img src=\"data:image/png;base64,"));
    EXPECT_TRUE(tag.endsWith("\" width=\"12\" height=\"12\">"));
    // Splitting at the quotes, field 1 is the value of src; cutting the data prefix off it leaves
    // the bare base64.
    const QString png64 = tag.section('"', 1, 1).mid(QString("data:image/png;base64,").size());
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(QByteArray::fromBase64(png64.toLatin1()), "PNG"));
    EXPECT_GT(opaque_pixels(decoded), 0);

    // The text holds the five characters that need escaping. The ampersand has to be replaced
    // first, or "&lt;" would turn into "&amp;lt;".
    const QString html = icon_text("check", "a < b & \"c\" 'd'", "#FFFFFF", 12);
    EXPECT_EQ(html, tag + "&nbsp;a &lt; b &amp; &quot;c&quot; &#x27;d&#x27;");
}

TEST_F(IconsTest, EmojiTableMapsSelectorFormsOnlyWhereListed) {
    const auto &table = emoji_to_icon();
    EXPECT_EQ(table.size(), 65);
    QSet<QString> names;
    for (const QString &v : table) names.insert(v);
    // Fewer names than keys: several emoji share an icon. Both counts must be updated when the
    // table changes.
    EXPECT_EQ(names.size(), 55);
    EXPECT_EQ(table.value(QString::fromUtf8("\u26A0\uFE0F")), "alert-triangle");
    EXPECT_FALSE(table.contains(QString::fromUtf8("\u26A0")));
    // Keys are matched as whole strings, so the same symbol with and without the U+FE0F selector
    // can lead to different icons.
    EXPECT_EQ(table.value(QString::fromUtf8("\u2601")), "cloud-download");
    EXPECT_EQ(table.value(QString::fromUtf8("\u2601\uFE0F")), "cloud");
    EXPECT_EQ(table.value(QString::fromUtf8("\U0001F941")), "drum");
    for (const QString &name : names) {
        EXPECT_TRUE(QFile::exists(QDir(icon_dir()).filePath(name + ".svg"))) << name.toStdString();
    }
    // Surrounding spaces are ignored; below, a plain icon name resolves to itself and an unknown
    // one to an empty string.
    EXPECT_EQ(resolve_icon_name(QString::fromUtf8(" \U0001F514 ")), "bell");
    EXPECT_EQ(resolve_icon_name("wrench"), "wrench");
    EXPECT_EQ(resolve_icon_name("nonexistent"), "");
}

TEST_F(IconsTest, EveryShippedIconDrawsInsideItsBox) {
    const QStringList files = QDir(icon_dir()).entryList({"*.svg"}, QDir::Files);
    // A fixed count makes an added or lost file show up here.
    EXPECT_EQ(files.size(), 84);
    for (const QString &file : files) {
        const QString name = file.chopped(4);
        QFile f(QDir(icon_dir()).filePath(file));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray svg = f.readAll();
        ASSERT_TRUE(QSvgRenderer(svg).isValid()) << name.toStdString();
        const bool brand_image = name == "app-icon" || name.startsWith("logo-");
        if (!brand_image) {
            // One stroke style, tinted only through currentColor.
            EXPECT_TRUE(svg.contains("viewBox=\"0 0 24 24\"")) << name.toStdString();
            EXPECT_TRUE(svg.contains("stroke=\"currentColor\" stroke-width=\"2\"")) << name.toStdString();
            // Without '#' there can be no hex colour that would escape the tint.
            EXPECT_FALSE(svg.contains('#')) << name.toStdString();
        }
        const QImage img = pixmap(name, "#FFFFFF", 48, !brand_image).toImage();
        EXPECT_GT(opaque_pixels(img), 40) << name.toStdString();
        if (!brand_image) {
            // A stroke reaching the outermost pixels would be cut by the box. At 48 pixels for 24
            // units, the clear rim is half a unit wide.
            EXPECT_TRUE(border_is_clear(img)) << "clipped: " << name.toStdString();
        }
    }
}

TEST_F(IconsTest, AppIconHasRealFramesAndWordmarkKeepsItsAspect) {
    const QIcon app = app_icon();
    const QList<QSize> sizes = app.availableSizes();
    for (int s : {16, 20, 24, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.contains(QSize(s, s))) << s;
    EXPECT_EQ(app_icon().cacheKey(), app.cacheKey());

    // The logical size 212 x 66 is multiplied by 1.5, giving 318 x 99 device pixels.
    const QPixmap mark = wordmark_pixmap(66, true, 1.5);
    EXPECT_EQ(mark.width(), 318); // 66 * 669 / 208 = 212.3 -> 212 logical
    EXPECT_EQ(mark.height(), 99);
    EXPECT_DOUBLE_EQ(mark.devicePixelRatio(), 1.5);
    EXPECT_GT(opaque_pixels(wordmark_pixmap(40, false, 1.0).toImage()), 500);
}

} // namespace
} // namespace qv::icons
