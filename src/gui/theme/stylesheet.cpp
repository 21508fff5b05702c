/*
 * Gives the application its look: a stylesheet made from a template, plus the Fusion style, the
 * font and the palette. build_stylesheet() replaces each placeholder in the template with a
 * colour, a font family or an image URL, and get_stylesheet() keeps the result for the life of the
 * process. apply_theme() installs everything in one go and needs an existing QApplication.
 * Afterwards set_style_class() switches single widgets between the variants that the template
 * selects through the "class" property.
 */
#include "gui/theme/stylesheet.h"

#include "gui/theme/theme.h"

#include <QApplication>
#include <QHash>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace qv {

namespace {

// Rules in cascade order: a later rule wins over an earlier one of equal
// specificity. {TOKEN} is a colour token, {TOKEN@0.14} that colour through
// Colors::alpha, {img:NAME} a control image.
constexpr const char *TEMPLATE = R"QSS(
* { font-family: {FAMILY_PRIMARY}; font-size: 12px; }
QMainWindow, QDialog { background-color: {BG_DARK}; }
QWidget { color: {TEXT_PRIMARY}; }

QMenuBar { background-color: {BG_DARKEST}; color: {TEXT_PRIMARY}; border-bottom: 1px solid {BORDER}; padding: 4px 8px; spacing: 4px; }
QMenuBar::item { background: transparent; padding: 6px 12px; border-radius: 4px; }
QMenuBar::item:selected { background-color: {BG_HOVER}; }
QMenuBar::item:pressed { background-color: {BG_LIGHTER}; color: {TEXT_PRIMARY}; }
QMenu { background-color: {SURFACE_ELEVATED}; border: 1px solid {BORDER_LIGHT}; border-radius: 8px; padding: 6px; }
QMenu::item { padding: 7px 28px 7px 14px; border-radius: 4px; margin: 1px 3px; }
QMenu::icon { padding-left: 8px; }
QMenu::item:selected { background-color: {BG_HOVER}; color: {TEXT_PRIMARY}; }
QMenu::item:disabled { color: {TEXT_DISABLED}; background: transparent; }
QMenu::separator { height: 1px; background-color: {BORDER}; margin: 5px 10px; }
QMenu::indicator { width: 16px; height: 16px; margin-left: 6px; }

QTabWidget::pane { border: none; background-color: {BG_DARK}; }
QTabBar { background-color: {BG_DARKEST}; }
QTabBar::tab { background-color: transparent; color: {TEXT_SECONDARY}; padding: 9px 18px; margin-right: 2px; border-bottom: 2px solid transparent; font-weight: 600; }
QTabBar::tab:selected { color: {ACCENT_PRIMARY}; border-bottom: 2px solid {ACCENT_PRIMARY}; background-color: {ACCENT_PRIMARY@0.05}; }
QTabBar::tab:hover:!selected { color: {TEXT_PRIMARY}; border-bottom: 2px solid {BORDER_LIGHT}; }

QPushButton { background-color: {SURFACE_ELEVATED}; color: {TEXT_PRIMARY}; border: 1px solid {BORDER}; border-radius: 6px; padding: 6px 16px; font-weight: 500; min-height: 20px; }
QPushButton:hover { background-color: {BG_HOVER}; border-color: {BORDER_LIGHT}; }
QPushButton:pressed { background-color: {BG_DARKEST}; border-color: {ACCENT_PRIMARY}; }
QPushButton:focus { border-color: {ACCENT_PRIMARY}; outline: none; }
QPushButton:checked { background-color: {ACCENT_PRIMARY@0.14}; border-color: {ACCENT_PRIMARY}; color: {ACCENT_PRIMARY}; }
QPushButton:checked:hover { background-color: {ACCENT_PRIMARY@0.22}; }
QPushButton:disabled { background-color: {BG_MID}; color: {TEXT_DISABLED}; border-color: {BG_MID}; }
QPushButton[class="ghost"] { background-color: transparent; border: 1px solid transparent; color: {TEXT_SECONDARY}; }
QPushButton[class="ghost"]:hover { background-color: {BG_HOVER}; color: {TEXT_PRIMARY}; }
QPushButton[class="ghost"]:pressed { background-color: {BG_MID}; }
QPushButton[class="primary"] { background-color: {ACCENT_PRIMARY}; color: {BG_DARKEST}; border: 1px solid {ACCENT_PRIMARY}; font-weight: 600; }
QPushButton[class="primary"]:hover { background-color: {ACCENT_PRIMARY_HOVER}; border-color: {ACCENT_PRIMARY_HOVER}; }
QPushButton[class="primary"]:pressed { background-color: {ACCENT_PRIMARY_PRESSED}; border-color: {ACCENT_PRIMARY_PRESSED}; }
QPushButton[class="primary"]:disabled { background-color: {BG_LIGHTER}; border-color: {BG_LIGHTER}; color: {TEXT_DISABLED}; }
QPushButton[class="danger"] { background-color: {ERROR}; color: white; border: 1px solid {ERROR}; font-weight: 600; }
QPushButton[class="danger"]:hover { background-color: #F87171; border-color: #F87171; }
QPushButton[class="danger"]:pressed { background-color: #B91C1C; border-color: #B91C1C; }
QPushButton[class="icon"] { background-color: transparent; border: none; padding: 4px; min-width: 28px; min-height: 28px; border-radius: 6px; }
QPushButton[class="icon"]:hover { background-color: {BG_HOVER}; }
QPushButton[class="icon"]:pressed { background-color: {BG_MID}; }

QLineEdit { background-color: {BG_MID}; color: {TEXT_PRIMARY}; border: 1px solid {BORDER}; border-radius: 6px; padding: 5px 10px; min-height: 20px; selection-background-color: {ACCENT_PRIMARY}; selection-color: {BG_DARKEST}; }
QLineEdit:focus { border-color: {ACCENT_PRIMARY}; background-color: {BG_LIGHT}; }
QLineEdit:disabled { background-color: {BG_DARK}; color: {TEXT_DISABLED}; }
QLineEdit::placeholder { color: {TEXT_TERTIARY}; }

QPlainTextEdit, QTextEdit { background-color: {BG_MID}; color: {TEXT_PRIMARY}; border: 1px solid {BORDER}; border-radius: 6px; padding: 6px 8px; selection-background-color: {ACCENT_PRIMARY}; selection-color: {BG_DARKEST}; }
QPlainTextEdit:focus, QTextEdit:focus { border-color: {ACCENT_PRIMARY}; }

QSpinBox, QDoubleSpinBox { background-color: {BG_MID}; color: {TEXT_PRIMARY}; border: 1px solid {BORDER}; border-radius: 6px; padding: 5px 6px; min-width: 60px; min-height: 20px; }
QSpinBox:focus, QDoubleSpinBox:focus { border-color: {ACCENT_PRIMARY}; }
QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { background-color: {SURFACE_ELEVATED}; border: none; width: 20px; padding: 0px; }
QSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::up-button:hover, QDoubleSpinBox::down-button:hover { background-color: {BG_HOVER}; }
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: {img:arrow_up.svg}; width: 10px; height: 6px; }
QSpinBox::up-arrow:hover, QDoubleSpinBox::up-arrow:hover { image: {img:arrow_up_hover.svg}; }
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: {img:arrow_down.svg}; width: 10px; height: 6px; }
QSpinBox::down-arrow:hover, QDoubleSpinBox::down-arrow:hover { image: {img:arrow_down_hover.svg}; }

QComboBox { background-color: {BG_MID}; color: {TEXT_PRIMARY}; border: 1px solid {BORDER}; border-radius: 6px; padding: 5px 28px 5px 10px; min-width: 100px; min-height: 20px; }
QComboBox:hover { border-color: {BORDER_LIGHT}; }
QComboBox:focus { border-color: {ACCENT_PRIMARY}; }
QComboBox::drop-down { border: none; width: 28px; subcontrol-origin: padding; subcontrol-position: center right; }
QComboBox::down-arrow { image: {img:arrow_down.svg}; width: 10px; height: 6px; }
QComboBox::down-arrow:hover { image: {img:arrow_down_hover.svg}; }
QComboBox:disabled { background-color: {BG_DARK}; color: {TEXT_DISABLED}; border-color: {BORDER}; }
QComboBox QAbstractItemView { background-color: {SURFACE_ELEVATED}; border: 1px solid {BORDER_LIGHT}; border-radius: 8px; selection-background-color: {BG_HOVER}; selection-color: {TEXT_PRIMARY}; padding: 4px; outline: none; }
QComboBox QAbstractItemView::item { padding: 6px 10px; border-radius: 4px; margin: 1px 2px; }

QCheckBox, QRadioButton { color: {TEXT_PRIMARY}; spacing: 8px; }
QCheckBox::indicator, QRadioButton::indicator { width: 16px; height: 16px; border: 1px solid {TEXT_TERTIARY}; background-color: {SURFACE_ELEVATED}; }
QCheckBox::indicator { border-radius: 4px; }
QRadioButton::indicator { border-radius: 9px; }
QCheckBox::indicator:checked { background-color: {ACCENT_PRIMARY}; border-color: {ACCENT_PRIMARY}; image: {img:check.svg}; }
QRadioButton::indicator:checked { background-color: {ACCENT_PRIMARY}; border-color: {ACCENT_PRIMARY}; image: {img:radio_dot.svg}; }
QCheckBox::indicator:hover, QRadioButton::indicator:hover { border-color: {ACCENT_PRIMARY}; }
QCheckBox:disabled, QRadioButton:disabled { color: {TEXT_DISABLED}; }

QTableWidget::indicator, QTableView::indicator, QTreeWidget::indicator, QTreeView::indicator, QListWidget::indicator, QListView::indicator { width: 16px; height: 16px; border: 1px solid {TEXT_TERTIARY}; border-radius: 4px; background-color: {SURFACE_ELEVATED}; }
QTableWidget::indicator:hover, QTableView::indicator:hover, QTreeWidget::indicator:hover, QTreeView::indicator:hover, QListWidget::indicator:hover, QListView::indicator:hover { border-color: {ACCENT_PRIMARY}; }
QTableWidget::indicator:checked, QTableView::indicator:checked, QTreeWidget::indicator:checked, QTreeView::indicator:checked, QListWidget::indicator:checked, QListView::indicator:checked { background-color: {ACCENT_PRIMARY}; border-color: {ACCENT_PRIMARY}; image: {img:check.svg}; }

QSlider::groove:horizontal { height: 6px; background-color: {BG_LIGHTER}; border-radius: 3px; }
QSlider::handle:horizontal { width: 16px; height: 16px; margin: -5px 0; background-color: {ACCENT_PRIMARY}; border-radius: 8px; }
QSlider::handle:horizontal:hover { background-color: {ACCENT_PRIMARY_HOVER}; }
QSlider::sub-page:horizontal { background-color: {ACCENT_PRIMARY}; border-radius: 3px; }
QSlider:horizontal { min-height: 20px; }
QSlider::groove:vertical { width: 6px; background-color: {BG_LIGHTER}; border-radius: 3px; }
QSlider::handle:vertical { width: 16px; height: 16px; margin: 0 -5px; background-color: {ACCENT_PRIMARY}; border-radius: 8px; }
QSlider::handle:vertical:hover { background-color: {ACCENT_PRIMARY_HOVER}; }
QSlider:vertical { min-width: 20px; }

QScrollBar:vertical { background-color: transparent; width: 10px; margin: 0; }
QScrollBar::handle:vertical { background-color: {BG_LIGHTER}; border: none; border-radius: 3px; min-height: 30px; margin: 2px; }
QScrollBar::handle:vertical:hover { background-color: {BORDER_LIGHT}; }
QScrollBar::handle:vertical:pressed { background-color: {TEXT_TERTIARY}; }
QScrollBar::add-line:vertical { height: 0; background: none; }
QScrollBar::sub-line:vertical { height: 0; background: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
QScrollBar:horizontal { background-color: transparent; height: 10px; margin: 0; }
QScrollBar::handle:horizontal { background-color: {BG_LIGHTER}; border: none; border-radius: 3px; min-width: 30px; margin: 2px; }
QScrollBar::handle:horizontal:hover { background-color: {BORDER_LIGHT}; }
QScrollBar::handle:horizontal:pressed { background-color: {TEXT_TERTIARY}; }
QScrollBar::add-line:horizontal { width: 0; background: none; }
QScrollBar::sub-line:horizontal { width: 0; background: none; }
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }

QListWidget { background-color: {SURFACE}; border: 1px solid {BORDER}; border-radius: 6px; padding: 4px; outline: none; }
QListWidget::item { background-color: transparent; border-left: 2px solid transparent; border-radius: 4px; padding: 6px 8px; margin: 1px 0; }
QListWidget::item:selected { background-color: {ACCENT_PRIMARY@0.12}; border-left: 2px solid {ACCENT_PRIMARY}; color: {TEXT_PRIMARY}; }
QListWidget::item:hover:!selected { background-color: {BG_HOVER}; }

QTableWidget, QTableView, QTreeView, QTreeWidget { background-color: {SURFACE}; border: 1px solid {BORDER}; border-radius: 6px; gridline-color: {BORDER}; outline: none; selection-background-color: {ACCENT_PRIMARY@0.16}; selection-color: {TEXT_PRIMARY}; alternate-background-color: {BG_MID}; }
QTableWidget::item, QTableView::item, QTreeView::item, QTreeWidget::item { padding: 6px 8px; border: none; }
QTableWidget::item:selected, QTableView::item:selected, QTreeView::item:selected, QTreeWidget::item:selected { background-color: {ACCENT_PRIMARY@0.16}; color: {TEXT_PRIMARY}; }
QTableWidget::item:hover:!selected, QTableView::item:hover:!selected { background-color: {BG_HOVER}; }
QHeaderView::section { background-color: {BG_MID}; color: {TEXT_TERTIARY}; border: none; border-bottom: 1px solid {BORDER}; padding: 9px 12px; font-weight: 600; text-transform: uppercase; font-size: 10px; letter-spacing: 0.5px; }
QHeaderView::section:hover { background-color: {BG_LIGHT}; }

QLabel, QCheckBox, QRadioButton { background-color: transparent; }
QLabel { color: {TEXT_PRIMARY}; }
QLabel[class="title"] { font-size: 16px; font-weight: 600; color: {TEXT_PRIMARY}; }
QLabel[class="subtitle"] { font-size: 12px; color: {TEXT_SECONDARY}; }
QLabel[class="caption"] { font-size: 11px; color: {TEXT_TERTIARY}; }
QLabel[class="mono"] { font-family: {FAMILY_MONO}; }

QGroupBox { background-color: transparent; border: none; border-top: 1px solid {BORDER}; border-radius: 0; margin-top: 22px; padding: 12px 0 4px 0; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 0px; top: 0px; background-color: transparent; padding: 0 0 4px 0; color: {TEXT_SECONDARY}; font-size: 11px; font-weight: 600; letter-spacing: 1px; text-transform: uppercase; }

QSplitter::handle { background-color: {BORDER}; }
QSplitter::handle:horizontal { width: 2px; }
QSplitter::handle:vertical { height: 2px; }
QSplitter::handle:hover { background-color: {ACCENT_PRIMARY}; }

QProgressBar { background-color: {BG_LIGHTER}; border: none; border-radius: 4px; height: 8px; text-align: center; }
QProgressBar::chunk { background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 {ACCENT_PRIMARY_PRESSED}, stop:1 {ACCENT_PRIMARY}); border-radius: 4px; }

QToolTip { background-color: {BG_DARKEST}; color: {TEXT_PRIMARY}; border: 1px solid {BORDER_LIGHT}; border-radius: 6px; padding: 6px 10px; font-size: 11px; }

QMessageBox { background-color: {BG_DARK}; }
QMessageBox QLabel { color: {TEXT_PRIMARY}; }
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
QDialog { background-color: {BG_DARK}; }
QDialog QScrollArea, QScrollArea > QWidget > QWidget { background-color: transparent; }

QFrame[class="card"] { background-color: {SURFACE}; border: 1px solid {BORDER}; border-radius: 8px; }
QFrame[class="panel"] { background-color: {BG_MID}; border-radius: 6px; }
QFrame[class="divider"] { background-color: {BORDER}; max-height: 1px; }

QPushButton[class="transport"] { background-color: {SURFACE_ELEVATED}; border: 1px solid {BORDER}; border-radius: 8px; padding: 8px 14px; font-size: 14px; min-width: 44px; }
QPushButton[class="transport"]:hover { background-color: {BG_HOVER}; border-color: {BORDER_LIGHT}; }
QPushButton[class="transport"]:pressed { background-color: {ACCENT_PRIMARY_PRESSED}; color: {BG_DARKEST}; border-color: {ACCENT_PRIMARY_PRESSED}; }
QPushButton[class="mute"] { background-color: transparent; border: 2px solid {TEXT_TERTIARY}; border-radius: 4px; padding: 0px; min-width: 30px; max-width: 30px; min-height: 30px; max-height: 30px; font-weight: 700; font-size: 11px; color: {TEXT_TERTIARY}; }
QPushButton[class="mute"]:checked { background-color: {BTN_MUTE_ACTIVE}; border-color: {BTN_MUTE_ACTIVE}; color: white; }
QPushButton[class="mute"]:hover:!checked { border-color: {BTN_MUTE_ACTIVE}; color: {BTN_MUTE_ACTIVE}; }
QPushButton[class="mute"]:pressed { background-color: rgba(220, 38, 38, 0.5); border-style: inset; }
QPushButton[class="solo"] { background-color: transparent; border: 2px solid {TEXT_TERTIARY}; border-radius: 4px; padding: 0px; min-width: 30px; max-width: 30px; min-height: 30px; max-height: 30px; font-weight: 700; font-size: 11px; color: {TEXT_TERTIARY}; }
QPushButton[class="solo"]:checked { background-color: {BTN_SOLO_ACTIVE}; border-color: {BTN_SOLO_ACTIVE}; color: {BG_DARKEST}; }
QPushButton[class="solo"]:hover:!checked { border-color: {BTN_SOLO_ACTIVE}; color: {BTN_SOLO_ACTIVE}; }
QPushButton[class="solo"]:pressed { background-color: rgba(251, 191, 36, 0.5); border-style: inset; }

QLabel[class="time-display"] { font-family: {FAMILY_MONO}; font-size: 20px; font-weight: 500; letter-spacing: 1px; color: {ACCENT_PRIMARY}; background-color: {BG_DARKEST}; border: 1px solid {BORDER}; border-radius: 6px; padding: 8px 16px; }
QLabel[class="display"] { font-family: {FAMILY_DISPLAY}; font-size: 28px; font-weight: 700; color: {TEXT_PRIMARY}; }
QLabel[class="display-sub"] { font-family: {FAMILY_DISPLAY}; font-size: 20px; font-weight: 500; color: {TEXT_SECONDARY}; }

QToolButton { background-color: transparent; border: 1px solid transparent; border-radius: 6px; padding: 4px; color: {TEXT_SECONDARY}; }
QToolButton:hover { background-color: {BG_HOVER}; color: {TEXT_PRIMARY}; }
QToolButton:pressed { background-color: {BG_MID}; }
QToolButton:checked { background-color: {ACCENT_PRIMARY@0.14}; border-color: {ACCENT_PRIMARY}; color: {ACCENT_PRIMARY}; }

QRadioButton[class="marker-type"] { background-color: {SURFACE_ELEVATED}; border: 1px solid {BORDER}; border-radius: 6px; padding: 6px 12px; }
QRadioButton[class="marker-type"]:hover:!checked { background-color: {BG_HOVER}; border-color: {BORDER_LIGHT}; }
QRadioButton[class="marker-type"]:pressed { background-color: {BG_MID}; }
QRadioButton[class="marker-type"]:checked { background-color: {ACCENT_PRIMARY@0.15}; border-color: {ACCENT_PRIMARY}; color: {ACCENT_PRIMARY}; }
QRadioButton[class="marker-type"]::indicator { width: 0; height: 0; border: none; background: transparent; image: none; }

QLabel[class="section-header"] { font-size: 11px; font-weight: 600; color: {TEXT_TERTIARY}; text-transform: uppercase; letter-spacing: 1px; padding: 8px 0 4px 0; }
)QSS";

// Maps the name between the braces of a placeholder to the text that replaces it. Colours and font
// families share the table because both are inserted as plain text. A new name in the template
// needs an entry here with exactly the same spelling and case. Colours used only by the palette in
// apply_theme(), such as SURFACE_OVERLAY, have no entry and cannot be used in the template until
// they get one.
const QHash<QString, QString> &tokens() {
    static const QHash<QString, QString> t = {
        {"BG_DARKEST", Colors::BG_DARKEST},
        {"BG_DARK", Colors::BG_DARK},
        {"BG_MID", Colors::BG_MID},
        {"BG_LIGHT", Colors::BG_LIGHT},
        {"BG_LIGHTER", Colors::BG_LIGHTER},
        {"BG_HOVER", Colors::BG_HOVER},
        {"SURFACE", Colors::SURFACE},
        {"SURFACE_ELEVATED", Colors::SURFACE_ELEVATED},
        {"BORDER", Colors::BORDER},
        {"BORDER_LIGHT", Colors::BORDER_LIGHT},
        {"TEXT_PRIMARY", Colors::TEXT_PRIMARY},
        {"TEXT_SECONDARY", Colors::TEXT_SECONDARY},
        {"TEXT_TERTIARY", Colors::TEXT_TERTIARY},
        {"TEXT_DISABLED", Colors::TEXT_DISABLED},
        {"ACCENT_PRIMARY", Colors::ACCENT_PRIMARY},
        {"ACCENT_PRIMARY_HOVER", Colors::ACCENT_PRIMARY_HOVER},
        {"ACCENT_PRIMARY_PRESSED", Colors::ACCENT_PRIMARY_PRESSED},
        {"ERROR", Colors::ERROR},
        {"BTN_MUTE_ACTIVE", Colors::BTN_MUTE_ACTIVE},
        {"BTN_SOLO_ACTIVE", Colors::BTN_SOLO_ACTIVE},
        {"FAMILY_PRIMARY", Fonts::FAMILY_PRIMARY},
        {"FAMILY_DISPLAY", Fonts::FAMILY_DISPLAY},
        {"FAMILY_MONO", Fonts::FAMILY_MONO},
    };
    return t;
}

// Copies the template from left to right, alternating between the literal text before a
// placeholder and its replacement. Replacements go straight to the output and are not searched
// again, so a placeholder inside a token's value would stay as it is.
QString build_stylesheet() {
    // The first alternative matches token names and "img:" names, the second a token with an
    // opacity. The braces of rule blocks do not match because a space follows the opening one.
    // Keep that space when editing the template: a block written as {border:none} consists only of
    // permitted characters and would be taken for a placeholder. Digits are allowed only after the
    // @, so a token or image name containing one would be left in the sheet unreplaced.
    static const QRegularExpression placeholder(QStringLiteral(R"(\{([A-Za-z_:.]+|[A-Z_]+@[0-9.]+)\})"));
    // Each byte becomes one character, so the template has to stay within ASCII; a UTF-8 character
    // beyond it would turn into several wrong ones.
    const QString source = QString::fromLatin1(TEMPLATE);
    QString out;
    // Room for a quarter more than the template, to spare repeated reallocation. It is no limit:
    // the string still grows when the replacements need more.
    out.reserve(source.size() + source.size() / 4);
    // Index just past the previous placeholder, which is where the next piece of literal text
    // begins.
    qsizetype last = 0;
    auto it = placeholder.globalMatch(source);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // In "color: {ERROR}; }" the match covers positions 7 to 13. This copies the seven
        // characters of "color: ", the colour follows, and `last` becomes 14, so the next round
        // starts at the semicolon.
        out += QStringView(source).mid(last, m.capturedStart() - last);
        const QString key = m.captured(1);
        // Image names are handled first, since they are not in the token table and would trip the
        // assertion in the last branch.
        if (key.startsWith(QLatin1String("img:"))) {
            // mid(4) drops the "img:" prefix, so {img:check.svg} becomes
            // url(:/quivolt_arrows/check.svg). Passing both values to one arg() call replaces them
            // in a single pass, so a percent sign in the folder could not disturb the file name.
            out += QStringLiteral("url(%1/%2)").arg(control_images_dir(), key.mid(4));
        } else if (const qsizetype at = key.indexOf(QLatin1Char('@')); at > 0) {
            out += Colors::alpha(tokens().value(key.left(at)), key.mid(at + 1).toDouble());
        } else {
            // Catches a misspelt or unregistered name in debug builds. In release builds the
            // assertion is compiled out and value() gives an empty string, which leaves a
            // declaration without a value in the sheet.
            Q_ASSERT(tokens().contains(key));
            out += tokens().value(key);
        }
        last = m.capturedEnd();
    }
    // The text after the last placeholder has no match of its own to copy it. Without this line
    // the final rule would lose its remaining declarations and its closing brace.
    out += QStringView(source).mid(last);
    // The raw string starts and ends with a line break from the way it is laid out in the source;
    // the result begins with the first rule and ends with exactly one line break.
    return out.trimmed() + QLatin1Char('\n');
}

} // namespace

// The leading ":/" addresses Qt's resource system, so the control images come from resources built
// into the program and not from the icon folder on disk. A file named in an {img:...} placeholder
// has to exist under this prefix.
QString control_images_dir() { return QStringLiteral(":/quivolt_arrows"); }

QString get_stylesheet() {
    // Built on the first call and then kept, so the placeholder search runs once. Later calls
    // return a QString that shares the same data.
    static const QString sheet = build_stylesheet();
    return sheet;
}

// The order matters. The brand fonts are loaded before anything refers to them by family name, and
// the palette is set after the style, because switching the application style can put the palette
// back to its defaults.
void apply_theme(QApplication &app) {
    load_brand_fonts();
    // The names are compared without regard to case, as the factory itself does. When Fusion is
    // not offered, the current style stays and the stylesheet is laid over that one. setStyle()
    // takes ownership of the created style.
    if (QStyleFactory::keys().contains(QStringLiteral("Fusion"), Qt::CaseInsensitive)) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    app.setStyleSheet(get_stylesheet());

    // Starts from the current application font, so properties not changed here, such as its point
    // size, are kept. The sheet's own font rule reaches widgets only; text painted with a default
    // QFont, for instance into a pixmap, takes its family from here.
    QFont font = QApplication::font();
    font.setFamilies(Fonts::families(Fonts::FAMILY_PRIMARY));
    // The hint matters only when none of the families can be found: Qt then looks for some
    // sans-serif font instead of an arbitrary one.
    font.setStyleHint(QFont::SansSerif, QFont::PreferAntialias);
    // Hints glyphs vertically only, so horizontal strokes stay crisp while the letter spacing
    // keeps its unhinted widths.
    font.setHintingPreference(QFont::PreferVerticalHinting);
    QApplication::setFont(font);

    // Covers what the stylesheet does not reach: widgets and delegates that paint with palette
    // colours themselves. The roles follow the same colour constants as the sheet, so a changed
    // constant reaches both, but a rule given a different token in the template needs the matching
    // role changed here by hand.
    QPalette pal;
    const auto set = [&pal](QPalette::ColorRole role, const char *colour) {
        // QPalette::All writes the active, inactive and disabled groups alike. The palette
        // therefore does not grey out disabled widgets; that look comes from the :disabled rules
        // of the sheet, for example the one for QPushButton.
        pal.setColor(QPalette::All, role, QColor(QLatin1String(colour)));
    };
    set(QPalette::Window, Colors::BG_DARK);
    set(QPalette::WindowText, Colors::TEXT_PRIMARY);
    set(QPalette::Base, Colors::SURFACE);
    set(QPalette::AlternateBase, Colors::BG_MID);
    set(QPalette::ToolTipBase, Colors::SURFACE_OVERLAY);
    set(QPalette::ToolTipText, Colors::TEXT_PRIMARY);
    set(QPalette::Text, Colors::TEXT_PRIMARY);
    set(QPalette::Button, Colors::SURFACE_ELEVATED);
    set(QPalette::ButtonText, Colors::TEXT_PRIMARY);
    set(QPalette::BrightText, Colors::ACCENT_PRIMARY);
    set(QPalette::Highlight, Colors::ACCENT_PRIMARY);
    set(QPalette::HighlightedText, Colors::BG_DARKEST);
    QApplication::setPalette(pal);
}

// Selects a variant from the template, such as "primary" for a QPushButton. The selectors compare
// the whole property value, so a widget has one class at a time: "ghost icon" would match neither
// "ghost" nor "icon". A name without a rule for that widget type, or an empty one, leaves the
// widget with its plain type rules. `widget` must not be null.
void set_style_class(QWidget *widget, const QString &style_class) {
    widget->setProperty("class", style_class);
    // Qt evaluates property selectors when a widget is polished, so changing the property alone
    // would leave the old look on screen. Removing the style's settings and applying them again
    // makes it match the rules anew. Children are not polished again, which suffices because no
    // rule in the template selects a child through the class of its parent; adding such a rule
    // would require handling the children here too.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace qv
