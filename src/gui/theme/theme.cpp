#include "gui/theme/theme.h"

#include "core/app/app_paths.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTheme, "theme")

namespace qv {

QString Colors::alpha(const QString &colour, double opacity) {
    const QColor c(colour);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::fromStdString(brand::format_opacity(opacity)));
}

QString role_color(const QString &role) {
    for (const auto &[name, colour] : ROLE_COLORS) {
        if (role == QLatin1String(name)) return QString::fromLatin1(colour);
    }
    return QString::fromLatin1(Colors::DEFAULT_ROLE_COLOR);
}

QString track_color(int index) {
    const int n = static_cast<int>(TRACK_COLORS.size());
    return QString::fromLatin1(TRACK_COLORS[static_cast<size_t>(((index % n) + n) % n)]);
}

QStringList Fonts::families(const char *family_list) {
    QStringList out;
    for (const QString &part : QString::fromLatin1(family_list).split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        if (!name.isEmpty()) out << name;
    }
    return out;
}

QString fonts_dir() { return QDir(get_assets_dir()).filePath(QStringLiteral("fonts")); }

namespace {
bool g_fonts_loaded = false;
} // namespace

namespace detail {

bool load_brand_fonts_from(const QString &dir) {
    if (g_fonts_loaded) return true;
    if (!QFileInfo(dir).isDir()) {
        qCWarning(lcTheme, "Brand fonts directory missing (%s); using system fallbacks",
                  qUtf8Printable(dir));
        return false;
    }
    bool any = false;
    for (const char *file : BRAND_FONT_FILES) {
        const QString path = QDir(dir).filePath(QString::fromLatin1(file));
        if (!QFileInfo(path).isFile()) {
            qCWarning(lcTheme, "Brand font missing: %s", qUtf8Printable(path));
            continue;
        }
        if (QFontDatabase::addApplicationFont(path) == -1) {
            qCWarning(lcTheme, "Failed to register font: %s", qUtf8Printable(path));
            continue;
        }
        any = true;
    }
    g_fonts_loaded = any;
    return any;
}

void reset_brand_fonts_for_tests() { g_fonts_loaded = false; }

} // namespace detail

bool load_brand_fonts() { return detail::load_brand_fonts_from(fonts_dir()); }

QString label_style(const QString &colour, int px, int weight) {
    QString s = QStringLiteral("background: transparent; border: none; color: %1; font-size: %2px;").arg(colour).arg(px);
    if (weight > 0) s += QStringLiteral(" font-weight: %1;").arg(weight);
    return s;
}

} // namespace qv
