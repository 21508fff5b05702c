/*
 * Builds and paints two covers for the workbench: a start screen with its buttons, and a dashed
 * frame that invites a drop. The start screen acts on nothing itself; its buttons are wired
 * straight to its signals, and the receiver decides what follows. One flag, set through
 * set_popup_mode(), controls both the close button and the background, so the same widget serves
 * as a full page or as a dimmed popup. The drop frame has no child widgets and works out its whole
 * picture from its current size at each paint.
 */
#include "gui/workbench/workbench_overlays.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/workbench/workbench_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {
using workbench_kit::c;
} // namespace

// The contents are stacked in one outer layout: the close row, a stretch, the centred column, and
// a second stretch.
EmptyWorkbenchOverlay::EmptyWorkbenchOverlay(QWidget *parent) : QWidget(parent) {
    // paintEvent() fills the background by itself, so the style sheet background is switched off
    // for this widget.
    setAttribute(Qt::WA_StyledBackground, false);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 16, 24, 0);
    top->addStretch();
    close_btn_ = new QPushButton(this);
    close_btn_->setObjectName(QStringLiteral("emptyOverlayClose"));
    close_btn_->setIcon(icons::icon(QStringLiteral("x"), c(Colors::TEXT_TERTIARY), 16));
    close_btn_->setIconSize(QSize(16, 16));
    close_btn_->setFixedSize(Sizes::ICON_BTN_LG, Sizes::ICON_BTN_LG);
    close_btn_->setCursor(Qt::PointingHandCursor);
    close_btn_->setToolTip(QStringLiteral("Back to workbench"));
    // A single arg() fills the lowest marker left, and the call with several strings fills the
    // next ones in order. The size is %1 and the three colours are %2 to %4, so the order of the
    // calls must follow the markers.
    close_btn_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 18px;"
                                             " font-size: %1px; color: %2; }"
                                             "QPushButton:hover { background: %3; color: %4; }")
                                  .arg(Fonts::SIZE_TITLE)
                                  .arg(c(Colors::TEXT_TERTIARY), c(Colors::BG_HOVER), c(Colors::TEXT_PRIMARY)));
    // Matches popup_ being false at the start: as a full page there is nothing behind it to go
    // back to.
    close_btn_->hide();
    // The click is passed on as a signal and the overlay does not hide itself.
    connect(close_btn_, &QPushButton::clicked, this, &EmptyWorkbenchOverlay::close_clicked);
    top->addWidget(close_btn_);
    outer->addLayout(top);
    // Pairs with the stretch of 3 at the end of the constructor. Of 500 spare pixels, 200 go above
    // the column and 300 below, so it sits a little over the middle.
    outer->addStretch(2);

    auto *column = new QVBoxLayout;
    column->setSpacing(8);
    auto *logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("emptyOverlayWordmark"));
    logo->setPixmap(icons::wordmark_pixmap(72, true));
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet(QStringLiteral("background: transparent;"));
    column->addWidget(logo);
    column->addSpacing(6);
    auto *hint = new QLabel(QStringLiteral("Import stems or open a project to get started"), this);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("font-size: %1px; color: %2; background: transparent;")
                            .arg(Fonts::SIZE_LARGE)
                            .arg(c(Colors::TEXT_TERTIARY)));
    column->addWidget(hint);
    column->addSpacing(28);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    // This stretch and its twin after the two buttons keep the pair centred at any width.
    buttons->addStretch();
    import_btn_ = new QPushButton(QStringLiteral("Import Stems"), this);
    import_btn_->setObjectName(QStringLiteral("emptyOverlayImport"));
    import_btn_->setFixedHeight(44);
    import_btn_->setCursor(Qt::PointingHandCursor);
    import_btn_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; border: none; border-radius: 8px; padding: 14px 24px;"
                       " min-height: 0; font-size: %2px; color: %3; font-weight: 600; }"
                       "QPushButton:hover { background: %4; } QPushButton:pressed { background: %5; }")
            .arg(c(Colors::ACCENT_PRIMARY))
            .arg(Fonts::SIZE_BODY)
            .arg(c(Colors::BG_DARKEST), c(Colors::ACCENT_PRIMARY_HOVER), c(Colors::ACCENT_PRIMARY_PRESSED)));
    connect(import_btn_, &QPushButton::clicked, this, &EmptyWorkbenchOverlay::import_stems_clicked);
    open_btn_ = new QPushButton(QStringLiteral("Open Project"), this);
    open_btn_->setObjectName(QStringLiteral("emptyOverlayOpen"));
    open_btn_->setFixedHeight(44);
    open_btn_->setCursor(Qt::PointingHandCursor);
    // Here the size is marker %3, so two colours go in first, then the number, then the remaining
    // four colours. Adding a marker means renumbering the later ones.
    open_btn_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 8px; padding: 14px 24px;"
                       " min-height: 0; font-size: %3px; color: %4; }"
                       "QPushButton:hover { background: %5; border-color: %6; } QPushButton:pressed { background: %7; }")
            .arg(c(Colors::SURFACE_ELEVATED), c(Colors::BORDER))
            .arg(Fonts::SIZE_BODY)
            .arg(c(Colors::TEXT_PRIMARY), c(Colors::BG_HOVER), c(Colors::BORDER_LIGHT), c(Colors::BG_MID)));
    connect(open_btn_, &QPushButton::clicked, this, &EmptyWorkbenchOverlay::load_project_clicked);
    buttons->addWidget(import_btn_);
    buttons->addWidget(open_btn_);
    buttons->addStretch();
    column->addLayout(buttons);
    column->addSpacing(16);

    auto *links = new QHBoxLayout;
    links->setSpacing(Spacing::XL);
    links->addStretch();
    // Built once and shared by both link buttons, which keeps them looking alike.
    const QString link_style =
        QStringLiteral("QPushButton { background: transparent; border: none; font-size: %1px; color: %2;"
                       " padding: 4px 8px; } QPushButton:hover { color: %3; }")
            .arg(Fonts::SIZE_SMALL)
            .arg(c(Colors::TEXT_SECONDARY), c(Colors::ACCENT_PRIMARY));
    library_btn_ = new QPushButton(QStringLiteral("Browse Library"), this);
    library_btn_->setStyleSheet(link_style);
    library_btn_->setCursor(Qt::PointingHandCursor);
    connect(library_btn_, &QPushButton::clicked, this, &EmptyWorkbenchOverlay::open_library_clicked);
    auto *bar = new QLabel(QStringLiteral("|"), this);
    bar->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(c(Colors::TEXT_TERTIARY)));
    downloader_btn_ = new QPushButton(QStringLiteral("Open Downloader"), this);
    downloader_btn_->setStyleSheet(link_style);
    downloader_btn_->setCursor(Qt::PointingHandCursor);
    connect(downloader_btn_, &QPushButton::clicked, this, &EmptyWorkbenchOverlay::open_downloader_clicked);
    links->addWidget(library_btn_);
    links->addWidget(bar);
    links->addWidget(downloader_btn_);
    links->addStretch();
    column->addLayout(links);
    column->addSpacing(32);
    auto *drop_hint = new QLabel(QStringLiteral("Drop audio files anywhere to import"), this);
    drop_hint->setAlignment(Qt::AlignCenter);
    drop_hint->setStyleSheet(QStringLiteral("font-size: %1px; color: %2; background: transparent;")
                                 .arg(Fonts::SIZE_SMALL)
                                 .arg(c(Colors::TEXT_TERTIARY)));
    column->addWidget(drop_hint);
    outer->addLayout(column);
    outer->addStretch(3);
}

// The flag is stored before update(), because the repaint that follows chooses its background by
// it. Calling it again with the same value does no harm.
void EmptyWorkbenchOverlay::set_popup_mode(bool popup) {
    popup_ = popup;
    close_btn_->setVisible(popup);
    update();
}

void EmptyWorkbenchOverlay::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // An alpha of 180 out of 255 is about 70 percent black, so the song stays visible behind the
    // popup. The page form is filled with the plain dark background colour.
    p.fillRect(rect(), popup_ ? QColor(0, 0, 0, 180) : QColor(c(Colors::BG_DARK)));
}

// Starts hidden, so it covers nothing until its owner shows it.
DropOverlay::DropOverlay(QWidget *parent) : QWidget(parent) {
    setAcceptDrops(true);
    hide();
}

void DropOverlay::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, 180));
    // With the inset of 40, a widget of 1000 by 700 gets a frame of 920 by 620 that starts at (40,
    // 40). The icon and both texts are placed from its top edge.
    const QRect frame = frame_rect();
    QPen pen(QColor(c(Colors::ACCENT_PRIMARY)), 3, Qt::DashLine);
    p.setPen(pen);
    // Without a brush the rounded rectangle is an outline alone and leaves the dimmed fill inside
    // it as it is.
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame, 16, 16);
    const int icon_size = 32;
    // Moves left by half the icon's width so that the icon, not its left edge, is centred. It
    // takes up 60 to 92 pixels below the frame's top, clear of the title at 140.
    p.drawPixmap(frame.center().x() - icon_size / 2, frame.top() + 60,
                 icons::pixmap(QStringLiteral("folder"), c(Colors::TEXT_PRIMARY), icon_size));
    QFont title = font();
    title.setPointSize(18);
    title.setBold(true);
    p.setFont(title);
    p.setPen(QColor(c(Colors::TEXT_PRIMARY)));
    // The rectangle is as tall as the frame but starts lower, so it reaches past the frame's
    // bottom. The text is aligned to the top, so this does not show.
    p.drawText(QRect(frame.left(), frame.top() + 140, frame.width(), frame.height()),
               Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Drop audio files here"));
    // Starts again from the widget's own font, so the title's size and weight are not carried
    // over.
    QFont sub = font();
    sub.setPointSize(12);
    sub.setBold(false);
    p.setFont(sub);
    p.setPen(QColor(c(Colors::TEXT_SECONDARY)));
    p.drawText(QRect(frame.left(), frame.top() + 175, frame.width(), frame.height()),
               Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Supports MP3, WAV, FLAC, OGG files and folders"));
}

} // namespace qv
