#pragma once
// Tinted icons: monochrome SVG files of one folder, asked for by name and
// tinted at request time (every "currentColor" replaced by the colour),
// rendered at the primary screen's pixel ratio. Also the pre-coloured brand
// images: the application icon and the two wordmarks.

#include "gui/theme/theme.h"

#include <QHash>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <optional>

namespace qv::icons {

inline constexpr const char *DEFAULT_COLOR = Colors::TEXT_SECONDARY;
inline constexpr const char *DISABLED_COLOR = Colors::TEXT_DISABLED;

// The icon folder, fixed on first use for the rest of the process.
QString icon_dir();

QPixmap pixmap(const QString &name, const QString &colour = QString::fromLatin1(DEFAULT_COLOR),
               int size = 20, bool tint = true);

QIcon icon(const QString &name, const QString &colour = QString::fromLatin1(DEFAULT_COLOR),
           int size = 20, const QString &disabled_colour = QString(), bool tint = true);

// The application icon with real frames of 16 … 256 pixels. Built once.
QIcon app_icon();

// "logo-light" (on_dark) or "logo-dark" at `height` logical pixels; width
// from the image's own aspect ratio. `ratio` defaults to the screen's.
QPixmap wordmark_pixmap(int height = 64, bool on_dark = true,
                        std::optional<double> ratio = std::nullopt);
// Whether that wordmark's image exists and can be drawn; wordmark_pixmap
// gives a blank image when it cannot.
bool wordmark_available(bool on_dark = true);

// A rich-text <img> tag with the tinted icon embedded as PNG data.
QString inline_icon(const QString &name, const QString &colour = QString::fromLatin1(DEFAULT_COLOR),
                    int size = 12);

// inline_icon, "&nbsp;", then the HTML-escaped text.
QString icon_text(const QString &name, const QString &text,
                  const QString &colour = QString::fromLatin1(DEFAULT_COLOR), int size = 12);

// Pixel ratio of the primary screen; 1.0 without GUI application or screen.
double screen_dpr();

// Side in device pixels of an icon of `size` logical pixels at `ratio`:
// rounded half to even, at least 1.
int device_side(int size, double ratio);

// Emoji stored as icons by earlier versions -> icon name.
const QHash<QString, QString> &emoji_to_icon();

// An icon value stored with a task or notification as an icon name: the
// trimmed value looked up in emoji_to_icon(), else the value itself when
// "<value>.svg" exists in the icon folder; empty when neither.
QString resolve_icon_name(const QString &value);

namespace detail {
// Test seams: a fixed pixel ratio instead of the screen's, another icon
// folder, and emptied caches (the SVG texts, pixmaps, inline tags).
void set_dpr_override(std::optional<double> ratio);
void set_icon_dir_for_tests(const QString &dir);
void clear_caches();
} // namespace detail

} // namespace qv::icons
