/*
 * Checks the text that get_stylesheet() builds and what apply_theme() does to the running
 * application. The first two tests only read the string: image links, leftover placeholders, exact
 * rules and their order. The last one changes the palette, font and style sheet of the whole
 * application, so it saves the first two beforehand and puts everything back at the end.
 */
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTest>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Stylesheet, ControlImagesComeFromResourcesWithForwardSlashes) {
    const QString sheet = get_stylesheet();
    for (const char *file : {"check.svg", "radio_dot.svg", "arrow_down.svg", "arrow_down_hover.svg",
                             "arrow_up.svg", "arrow_up_hover.svg"}) {
        const QString path = control_images_dir() + "/" + file;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file;
        EXPECT_TRUE(QSvgRenderer(f.readAll()).isValid()) << file;
        // The link has to be unquoted and carry the very path that was just opened, so the sheet
        // cannot point at a different file from the one checked.
        EXPECT_TRUE(sheet.contains("url(" + path + ")")) << file;
    }
    // In a style sheet a backslash starts an escape, so a Windows-style path would break its
    // url().
    EXPECT_FALSE(sheet.contains('\\'));
}

TEST(Stylesheet, EveryPlaceholderIsFilledAndRulesKeepTheirOrder) {
    const QString sheet = get_stylesheet();
    // Matches only braces with no space inside, such as {NAME}. A rule body like "{ color: ..."
    // has a space after the brace and does not count.
    EXPECT_FALSE(sheet.contains(QRegularExpression(R"(\{[A-Za-z_:.@0-9]+\})"))) << "unfilled token";
    EXPECT_TRUE(sheet.startsWith("* { font-family: Quivolt Inter, Inter, Segoe UI Variable"));
    EXPECT_TRUE(sheet.contains("QPushButton:checked { background-color: rgba(0, 212, 170, 0.14); "
                               "border-color: #00D4AA; color: #00D4AA; }"));
    EXPECT_TRUE(sheet.contains("QPushButton:checked:hover { background-color: rgba(0, 212, 170, 0.22); }"));
    // Hover never uses the accent.
    for (const QString &line : sheet.split('\n')) {
        // Works line by line, so a rule's selector and colours must share one line. The kinds
        // named here are exempt.
        if (line.contains(":hover") && !line.contains("indicator") && !line.contains("handle") &&
            !line.contains("checked") && !line.contains("QSplitter") && !line.contains("primary")) {
            EXPECT_FALSE(line.contains(Colors::ACCENT_PRIMARY)) << line.toStdString();
        }
    }
    const QStringList order = {"QMenuBar {", "QTabBar::tab {", "QPushButton {", "QLineEdit {",
                               "QSpinBox, QDoubleSpinBox {", "QComboBox {", "QCheckBox, QRadioButton {",
                               "QSlider::groove:horizontal", "QScrollBar:vertical", "QListWidget {",
                               "QHeaderView::section {", "QLabel, QCheckBox, QRadioButton {", "QGroupBox {",
                               "QSplitter::handle {", "QProgressBar {", "QToolTip {", "QMessageBox {",
                               "QFrame[class=\"card\"]", "QPushButton[class=\"transport\"] {",
                               "QLabel[class=\"time-display\"]", "QToolButton {",
                               "QRadioButton[class=\"marker-type\"] {", "QLabel[class=\"section-header\"]"};
    // Starting at -1 lets the first selector sit at position 0. A missing selector also gives -1,
    // which is never greater than last, so it fails too. Order matters because, between equally
    // specific rules, the later one wins.
    qsizetype last = -1;
    for (const QString &selector : order) {
        const qsizetype at = sheet.indexOf(selector);
        EXPECT_GT(at, last) << selector.toStdString();
        last = at;
    }
}

TEST(Stylesheet, ApplyThemeSetsPaletteFontAndStyle) {
    const QPalette saved_palette = QApplication::palette();
    const QFont saved_font = QApplication::font();
    apply_theme(*qApp);
    const QPalette pal = QApplication::palette();
    EXPECT_EQ(pal.color(QPalette::Window).name().toUpper(), QString(Colors::BG_DARK));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::Base).name().toUpper(), QString(Colors::SURFACE));
    EXPECT_EQ(pal.color(QPalette::ToolTipBase).name().toUpper(), QString(Colors::SURFACE_OVERLAY));
    EXPECT_EQ(pal.color(QPalette::HighlightedText).name().toUpper(), QString(Colors::BG_DARKEST));
    EXPECT_EQ(QApplication::font().families().first(), "Quivolt Inter");
    // The theme changes the family but must keep the point size the application had before.
    EXPECT_EQ(QApplication::font().pointSizeF(), saved_font.pointSizeF());
    EXPECT_EQ(qApp->styleSheet(), get_stylesheet());

    // A class value that no rule names gets the plain look of its type.
    QPushButton plain("Plain");
    QPushButton unknown("Unknown");
    unknown.setProperty("class", "no-such-look");
    plain.resize(120, 32);
    unknown.resize(120, 32);
    const QImage a = plain.grab().toImage();
    const QImage b = unknown.grab().toImage();
    // Sample inside the border, left of the centred text.
    EXPECT_EQ(a.pixelColor(5, 16), b.pixelColor(5, 16));
    // Comparing the two buttons alone would also pass if neither were styled, so the colour itself
    // is pinned.
    EXPECT_EQ(a.pixelColor(5, 16).name().toUpper(), QString(Colors::SURFACE_ELEVATED));

    // The checks above are all EXPECT, which do not leave the test, so this restore runs even
    // after a failure.
    qApp->setStyleSheet(QString());
    QApplication::setPalette(saved_palette);
    QApplication::setFont(saved_font);
}

} // namespace
} // namespace qv
