/*
 * Turns SVG files into tinted pixmaps, icons and inline HTML images. A request goes from the
 * pixmap cache to the SVG text cache to the disk, and then through render_into(), which draws the
 * text into a transparent pixmap. The inline tag functions build on pixmap(), while the
 * application icon and the wordmarks take the SVG text without tinting it. All caches live in one
 * process-wide State that no lock guards, so calls belong on the GUI thread, where QPixmap belongs
 * too.
 */
#include "gui/theme/icons.h"

#include "core/util/html.h"
#include "core/util/rounding.h"
#include "core/app/app_paths.h"

#include <QBuffer>
#include <QCache>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>

#include <cmath>

Q_LOGGING_CATEGORY(lcIcons, "velk_icons")

namespace qv::icons {

namespace {

// A 24x24 view box with one unfilled rectangle: renders fully transparent.
const QByteArray BLANK_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
    "<rect width=\"24\" height=\"24\" fill=\"none\"/></svg>";

constexpr int PIXMAP_CACHE_SIZE = 512;
constexpr int INLINE_CACHE_SIZE = 256;
// Stands in for the image's own ratio when the renderer reports a default height of 0, which could
// not be divided by.
constexpr double WORDMARK_FALLBACK_ASPECT = 3.2163461538461537; // 669 x 208

struct State {
    std::optional<QString> dir;
    std::optional<double> dpr_override;
    // Not bounded, unlike the two caches below: it holds one text per icon name, including
    // BLANK_SVG for names whose file could not be opened.
    QHash<QString, QByteArray> svg_text;
    // QCache evicts the least recently used entries once the count (cost 1
    // each) passes its maximum.
    QCache<QString, QPixmap> pixmaps{PIXMAP_CACHE_SIZE};
    QCache<QString, QString> inline_tags{INLINE_CACHE_SIZE};
    std::optional<QIcon> app;
};

State &state() {
    // Built on the first call, so code running during static initialisation of another file can
    // use it as well.
    static State s;
    return s;
}

QByteArray svg_text(const QString &name) {
    State &s = state();
    auto it = s.svg_text.constFind(name);
    if (it != s.svg_text.constEnd()) return it.value();
    const QString path = QDir(icon_dir()).filePath(name + QStringLiteral(".svg"));
    QFile f(path);
    QByteArray text;
    if (f.open(QIODevice::ReadOnly)) {
        text = f.readAll();
    } else {
        qCCritical(lcIcons, "Icon '%s' not found at %s", qUtf8Printable(name), qUtf8Printable(path));
        text = BLANK_SVG;
    }
    s.svg_text.insert(name, text);
    return text;
}

void render_into(QPixmap &pm, const QByteArray &svg) {
    // A new QPixmap has undefined content, so it is cleared before the early return below can
    // leave it as it is.
    pm.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return; // an unparsable file renders as transparent
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The rectangle is in device pixels, so callers set the pixel ratio only afterwards. With a
    // ratio of 2 already set, a 40 pixel side would be painted as 80 and cut off.
    renderer.render(&p, QRectF(0, 0, pm.width(), pm.height()));
}

// The separator keeps neighbouring fields apart: "ab" with "c" and "a" with "bc" would otherwise
// share a key. `tint` is 0 or 1 for pixmaps and 2 for inline tags.
QString cache_key(const QString &name, const QString &colour, int size, int tint) {
    return name + QLatin1Char('\x1f') + colour + QLatin1Char('\x1f') + QString::number(size) +
           QLatin1Char('\x1f') + QString::number(tint);
}

} // namespace

QString icon_dir() {
    State &s = state();
    if (!s.dir) s.dir = get_icons_dir();
    return *s.dir;
}

double screen_dpr() {
    if (state().dpr_override) return *state().dpr_override;
    // The cast also fails for a plain QCoreApplication and for no application at all, where there
    // is no screen to ask.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return 1.0;
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

int device_side(int size, double ratio) {
    // Ties go to the even number: 18 at 1.25 is 22.5 and gives 22, while 22 at 1.25 is 27.5 and
    // gives 28.
    const auto side = static_cast<int>(round_half_even(static_cast<double>(size) * ratio));
    return side < 1 ? 1 : side;
}

QPixmap pixmap(const QString &name, const QString &colour, int size, bool tint) {
    State &s = state();
    const QString key = cache_key(name, colour, size, tint ? 1 : 0);
    if (const QPixmap *hit = s.pixmaps.object(key)) return *hit;

    QByteArray svg = svg_text(name);
    // Changes a local copy only: QByteArray detaches on write, so the cached text keeps its
    // "currentColor" for the next colour.
    if (tint) svg.replace("currentColor", colour.toUtf8());
    const double ratio = screen_dpr();
    const int side = device_side(size, ratio);
    QPixmap pm(side, side);
    render_into(pm, svg);
    pm.setDevicePixelRatio(ratio);
    // The cache owns the object it is given and may delete it at any later insert, so it gets its
    // own QPixmap while the caller receives a value. Both share the same pixel data.
    s.pixmaps.insert(key, new QPixmap(pm));
    return pm;
}

QIcon icon(const QString &name, const QString &colour, int size, const QString &disabled_colour,
           bool tint) {
    QIcon out;
    out.addPixmap(pixmap(name, colour, size, tint), QIcon::Normal);
    const QString disabled =
        disabled_colour.isEmpty() ? QString::fromLatin1(DISABLED_COLOR) : disabled_colour;
    // An explicit disabled pixmap keeps Qt from deriving a greyed one from the normal image. With
    // `tint` false both modes show the same picture, since the colour is not applied.
    out.addPixmap(pixmap(name, disabled, size, tint), QIcon::Disabled);
    return out;
}

QIcon app_icon() {
    State &s = state();
    if (s.app) return *s.app;
    const QByteArray svg = svg_text(QStringLiteral("app-icon"));
    QIcon out;
    // Each frame is rendered from the vector image at its own size, so small sizes are not scaled
    // down from a large one. These are plain pixel sizes; the screen's ratio plays no part.
    for (int size : {16, 20, 24, 32, 48, 64, 128, 256}) {
        QPixmap pm(size, size);
        render_into(pm, svg);
        out.addPixmap(pm);
    }
    s.app = out;
    return out;
}

QPixmap wordmark_pixmap(int height, bool on_dark, std::optional<double> ratio) {
    const QByteArray svg = svg_text(on_dark ? QStringLiteral("logo-light") : QStringLiteral("logo-dark"));
    QSvgRenderer renderer(svg);
    const QSize def = renderer.defaultSize();
    // A missing file arrives here as BLANK_SVG, which is 24 x 24, so the result is a transparent
    // square.
    const double aspect = def.height() == 0 ? WORDMARK_FALLBACK_ASPECT
                                            : static_cast<double>(def.width()) / def.height();
    // The width is rounded in logical pixels first and scaled afterwards. A 669 x 208 image at
    // height 66 is 212.28 wide, so 212; at ratio 1.5 the pixmap is 318 x 99.
    const int logical_w = std::max(1, static_cast<int>(round_half_even(height * aspect)));
    const double r = ratio ? *ratio : screen_dpr();
    const int dev_w = std::max(1, static_cast<int>(round_half_even(logical_w * r)));
    const int dev_h = std::max(1, static_cast<int>(round_half_even(height * r)));
    QPixmap pm(dev_w, dev_h);
    render_into(pm, svg);
    pm.setDevicePixelRatio(r);
    return pm;
}

bool wordmark_available(bool on_dark) {
    const QByteArray svg = svg_text(on_dark ? QStringLiteral("logo-light") : QStringLiteral("logo-dark"));
    // BLANK_SVG is itself valid SVG, so validity alone would report a missing file as available.
    return svg != BLANK_SVG && QSvgRenderer(svg).isValid();
}

QString inline_icon(const QString &name, const QString &colour, int size) {
    State &s = state();
    const QString key = cache_key(name, colour, size, 2);
    if (const QString *hit = s.inline_tags.object(key)) return *hit;
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    // The PNG has device pixels while the tag states the logical size: 12 at ratio 2 embeds a 24 x
    // 24 image shown at 12 x 12.
    pixmap(name, colour, size, true).save(&buf, "PNG");
    // The second arg() fills both places of %2. Base64 has no percent sign, so the inserted data
    // cannot be mistaken for a placeholder.
    const QString tag = QStringLiteral("<img src=\"data:image/png;base64,%1\" width=\"%2\" height=\"%2\">")
                            .arg(QString::fromLatin1(png.toBase64()))
                            .arg(size);
    s.inline_tags.insert(key, new QString(tag));
    return tag;
}

QString icon_text(const QString &name, const QString &text, const QString &colour, int size) {
    // Only the text is escaped; the tag has to stay markup.
    return inline_icon(name, colour, size) + QStringLiteral("&nbsp;") + html_escape(text);
}

const QHash<QString, QString> &emoji_to_icon() {
    static const QHash<QString, QString> table = [] {
        struct Entry {
            const char32_t *key;
            const char *name;
        };
        // Keys are compared exactly, so an emoji with and without the variation selector U+FE0F
        // needs an entry for each form. The two may differ: plain U+2601 is "cloud-download", with
        // the selector it is "cloud".
        static const Entry entries[] = {
            {U"\U0001F39B", "sliders"},          {U"\U0001F39B\uFE0F", "sliders"},
            {U"\U0001F4DA", "library"},          {U"\u2601", "cloud-download"},
            {U"\u2601\uFE0F", "cloud"},          {U"\U0001F4C2", "folder-open"},
            {U"\U0001F4C1", "folder"},           {U"\U0001F4BE", "save"},
            {U"\U0001F5D1", "trash"},            {U"\U0001F5D1\uFE0F", "trash"},
            {U"\u2795", "circle-plus"},          {U"\U0001F3F7", "tag"},
            {U"\U0001F3F7\uFE0F", "tag"},        {U"\U0001F4CC", "clipboard-paste"},
            {U"\U0001F4CB", "clipboard"},        {U"\u270F\uFE0F", "pencil"},
            {U"\u270E", "pencil"},               {U"\U0001F504", "rotate-cw"},
            {U"\u21BB", "rotate-cw"},            {U"\U0001F527", "wrench"},
            {U"\U0001F50D", "search"},           {U"\U0001F4E6", "package"},
            {U"\U0001F3A4", "mic"},              {U"\U0001F399\uFE0F", "studio-mic"},
            {U"\U0001F399", "studio-mic"},       {U"\U0001F50A", "volume"},
            {U"\U0001F3B5", "music"},            {U"\U0001F941", "drum"},
            {U"\U0001FA98", "conga"},            {U"\U0001F3B8", "guitar"},
            {U"\U0001F3B9", "piano"},            {U"\U0001F3BA", "trumpet"},
            {U"\U0001F3BB", "violin"},           {U"\U0001F916", "sparkles"},
            {U"\U0001F4A1", "lightbulb"},        {U"\u26A1", "zap"},
            {U"\u23F3", "hourglass"},            {U"\u2139\uFE0F", "info"},
            {U"\u2705", "check-circle"},         {U"\u26A0\uFE0F", "alert-triangle"},
            {U"\u274C", "x-circle"},             {U"\U0001F514", "bell"},
            {U"\U0001F515", "bell-off"},         {U"\u25B6", "play"},
            {U"\u23F8", "pause"},                {U"\u23EE", "skip-back"},
            {U"\u23F9", "stop"},                 {U"\u25A0", "stop"},
            {U"\u21A9", "undo"},                 {U"\u21AA", "redo"},
            {U"\u21BA", "rotate-ccw"},           {U"\u2702", "scissors"},
            {U"\u21E5", "nudge-right"},          {U"\u2713", "check"},
            {U"\u2714", "check"},                {U"\u2717", "x"},
            {U"\u2715", "x"},                    {U"\u2605", "star"},
            {U"\u25CF", "dot"},                  {U"\u25B2", "chevron-up"},
            {U"\u25BC", "chevron-down"},         {U"\u25BE", "chevron-down"},
            {U"\u25B8", "chevron-right"},        {U"\u25C0", "chevron-left"},
            {U"\u2B21", "hexagon"},
        };
        QHash<QString, QString> out;
        for (const Entry &e : entries) {
            // The view finds the length from the terminator. fromUcs4 then makes UTF-16, in which
            // U+1F39B takes two units, matching how a stored QString holds it.
            const std::u32string_view key(e.key);
            out.insert(QString::fromUcs4(key.data(), static_cast<qsizetype>(key.size())),
                       QString::fromLatin1(e.name));
        }
        return out;
    }();
    return table;
}

QString resolve_icon_name(const QString &value) {
    const QString v = value.trimmed();
    if (v.isEmpty()) return QString();
    auto it = emoji_to_icon().constFind(v);
    if (it != emoji_to_icon().constEnd()) return it.value();
    // Reached only for values that are not in the table, so a known emoji costs no disk access.
    if (QFileInfo(QDir(icon_dir()).filePath(v + QStringLiteral(".svg"))).isFile()) return v;
    return QString();
}

namespace detail {

// The ratio is not part of the cache keys, so images already cached keep their former ratio until
// clear_caches() is called.
void set_dpr_override(std::optional<double> ratio) { state().dpr_override = ratio; }

void set_icon_dir_for_tests(const QString &dir) {
    state().dir = dir;
    // The caches are keyed by name without the folder and would go on serving images from the
    // previous one.
    clear_caches();
}

// Leaves the folder and the ratio override in place; the application icon is dropped along with
// the caches.
void clear_caches() {
    State &s = state();
    s.svg_text.clear();
    s.pixmaps.clear();
    s.inline_tags.clear();
    s.app.reset();
}

} // namespace detail

} // namespace qv::icons
