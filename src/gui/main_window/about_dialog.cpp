/*
 * Builds the whole dialog in its constructor: a brand page and two read-only text pages in a tab
 * widget, with a row for the Close button below. One helper makes both text pages, so licence and
 * notices look and behave alike. The parts worth reaching from outside are kept in members that
 * the accessors return, while Qt's parent tree owns the widgets.
 */
#include "gui/main_window/about_dialog.h"

#include "core/app/about_licenses.h"
#include "core/app/version.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/window_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace qv {
namespace {

// The view belongs to `parent`; the caller only has to place it. The text is shown as plain text,
// so angle brackets in a licence appear as written.
QPlainTextEdit *text_view(const QString &text, QWidget *parent) {
    auto *view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    // Set after setReadOnly, which chooses interaction flags of its own. With the keyboard flag a
    // passage can also be selected and copied without the mouse.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Consolas where it exists, else another fixed-pitch family.
    QFont mono(QStringLiteral("Consolas"), 9);
    mono.setFamilies(QStringList{QStringLiteral("Consolas")} + Fonts::families(Fonts::FAMILY_MONO));
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    view->setFont(mono);
    // A style sheet takes precedence over setFont, so family and size are stated again here.
    // Change both places together.
    view->setStyleSheet(QStringLiteral("QPlainTextEdit { font-family: \"Consolas\", %1; font-size: 9pt; }")
                            .arg(QString::fromLatin1(Fonts::FAMILY_MONO)));
    view->setPlainText(text);
    return view;
}

} // namespace

AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Quivolt"));
    setMinimumSize(560, 480);
    auto *top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);

    tabs_ = new QTabWidget(this);
    auto *about = new QWidget(tabs_);
    auto *about_layout = new QVBoxLayout(about);
    about_layout->setContentsMargins(20, 20, 20, 20);
    about_layout->setSpacing(10);
    brand_ = new QLabel(about);
    if (icons::wordmark_available(true)) {
        brand_->setPixmap(icons::wordmark_pixmap(30, true));
    } else {
        brand_->setText(QStringLiteral("Quivolt"));
        brand_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_HEADER, 700));
    }
    about_layout->addWidget(brand_);
    version_ = new QLabel(QStringLiteral("Version ") + QString::fromLatin1(APP_VERSION), about);
    version_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    about_layout->addWidget(version_);
    description_ = new QLabel(
        QStringLiteral("A professional tool for preparing multi-stem backing tracks and exporting StageRizod 4 "
                       "packages.\n\n"
                       "• Workbench stem editing (fader / pan / EQ, cut, trim/fade, warp)\n"
                       "• AI guide-cue generation and lyric sync\n"
                       "• MIDI and pedal markers\n"
                       "• Bus-routed live versions and shareable community charts"),
        about);
    description_->setWordWrap(true);
    // Plain format keeps the line breaks of the text; rich text would fold them into spaces.
    description_->setTextFormat(Qt::PlainText);
    about_layout->addWidget(description_);
    // Takes the spare height, so the labels stay together at the top.
    about_layout->addStretch(1);
    tabs_->addTab(about, QStringLiteral("About"));

    license_ = text_view(get_app_license(), tabs_);
    tabs_->addTab(license_, QStringLiteral("License"));
    notices_ = text_view(get_third_party_notices(), tabs_);
    tabs_->addTab(notices_, QStringLiteral("Third-Party Software"));
    top->addWidget(tabs_, 1);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(12, 8, 12, 12);
    buttons->addStretch(1);
    close_ = new QPushButton(QStringLiteral("Close"), this);
    // There is nothing to save, so it makes no difference to show_about whether the dialog ends by
    // this accept or by Escape.
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_);
    top->addLayout(buttons);

    apply_dialog_chrome(this);
}

} // namespace qv
