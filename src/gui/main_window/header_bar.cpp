/*
 * Lays out the header row once, then restyles its tabs as the selection and the width change. A
 * click or set_current_tab leads to select, which moves current_tab_, restyles the old and the new
 * tab and calls tab_changed_callback; switching the page is left to that callback. A resize, a new
 * tab or a new menu bar leads to apply_density, which picks labels or icons and shows either the
 * menu bar or the overflow button. Both paths end in style_tab, which reads current_tab_ and
 * density_, so these are set before it is called.
 */
#include "gui/main_window/header_bar.h"

#include "core/app/version.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/task_status.h"
#include "gui/widgets/window_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>

#include <algorithm>

namespace qv {

// Each limit is the lowest width of its density: 1150 gives Full, 1149 and 980 give Compact, 979
// gives Mini. The wider limit has to be tested first.
HeaderBar::Density HeaderBar::density_for_width(int width) {
    if (width >= FULL_MIN_WIDTH) return Density::Full;
    if (width >= COMPACT_MIN_WIDTH) return Density::Compact;
    return Density::Mini;
}

HeaderBar::HeaderBar(QWidget *parent, TaskManager *manager) : QFrame(parent) {
    setObjectName(QStringLiteral("headerBar"));
    setFixedHeight(HEIGHT);
    // The #headerBar selector keeps background and border on this frame; a rule without it would
    // reach the child widgets too.
    setStyleSheet(QStringLiteral("QFrame#headerBar { background-color: %1; border: none; border-bottom: 1px solid %2; }")
                      .arg(css(Colors::BG_DARKEST), css(Colors::BORDER)));

    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(Spacing::LARGE, 0, Spacing::LARGE, 0);
    row_->setSpacing(Spacing::LARGE);

    wordmark_ = new QLabel(this);
    wordmark_->setObjectName(QStringLiteral("headerWordmark"));
    QPixmap mark = icons::wordmark_pixmap(26, true);
    // Without the wordmark image the application icon takes its place, so the label is not left
    // empty for that reason.
    if (mark.isNull()) mark = icons::pixmap(QStringLiteral("app-icon"), QString(), 28, false);
    wordmark_->setPixmap(mark);
    wordmark_->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    row_->addWidget(wordmark_, 0, Qt::AlignVCenter);

    pill_ = new QLabel(QStringLiteral("v") + QString::fromLatin1(APP_VERSION), this);
    pill_->setObjectName(QStringLiteral("versionPill"));
    pill_->setFixedHeight(20);
    pill_->setAlignment(Qt::AlignCenter);
    pill_->setStyleSheet(QStringLiteral("QLabel#versionPill { color: %1; background-color: %2; border: none; "
                                        "border-radius: 4px; font-size: %3px; font-weight: 600; padding: 0px 6px; }")
                             .arg(css(Colors::ACCENT_PRIMARY), Colors::alpha(css(Colors::ACCENT_PRIMARY), 0.10))
                             .arg(Fonts::SIZE_TINY));
    row_->addWidget(pill_, 0, Qt::AlignVCenter);

    auto *menu_slot = new QWidget(this);
    menu_slot_ = new QHBoxLayout(menu_slot);
    menu_slot_->setContentsMargins(Spacing::LARGE, 0, 0, 0);
    menu_slot_->setSpacing(0);
    overflow_ = new QToolButton(menu_slot);
    overflow_->setObjectName(QStringLiteral("headerOverflow"));
    overflow_->setFixedSize(32, 32);
    overflow_->setIcon(icons::icon(QStringLiteral("menu"), css(Colors::TEXT_SECONDARY), 18));
    overflow_->setIconSize(QSize(18, 18));
    overflow_->setToolTip(QStringLiteral("Menu"));
    overflow_->setPopupMode(QToolButton::InstantPopup);
    overflow_->setStyleSheet(QStringLiteral("QToolButton#headerOverflow { background: transparent; border: none; "
                                            "border-radius: 4px; } QToolButton#headerOverflow:hover { "
                                            "background-color: %1; } QToolButton#headerOverflow::menu-indicator "
                                            "{ image: none; width: 0px; }")
                                 .arg(css(Colors::BG_HOVER)));
    // Hidden until apply_density finds a Mini width and a menu with entries.
    overflow_->hide();
    menu_slot_->addWidget(overflow_, 0, Qt::AlignVCenter);
    row_->addWidget(menu_slot, 0, Qt::AlignVCenter);

    auto *tabs = new QWidget(this);
    tab_row_ = new QHBoxLayout(tabs);
    tab_row_->setContentsMargins(Spacing::XL, 0, 0, 0);
    tab_row_->setSpacing(0);
    // Aligned to the bottom so that the tabs' 2px underline lies at the lower edge of the header.
    row_->addWidget(tabs, 0, Qt::AlignBottom);

    // Takes the spare width: what was added before stays left, while the task indicator and the
    // caption buttons appended later stay right.
    row_->addStretch(1);

    status_ = new TaskStatusWidget(this, manager);
    connect(status_, &TaskStatusWidget::notification_activated, this, &HeaderBar::notification_activated);
    row_->addWidget(status_, 0, Qt::AlignVCenter);
}

// An index outside the range is clamped: with two tabs, 9 becomes 2 and -1 becomes 0. Adding a tab
// does not call tab_changed_callback, not even for the first one, which shows as selected at once.
void HeaderBar::add_tab(const QString &label, int index, const QString &icon_name) {
    index = std::clamp(index, 0, tab_count());
    auto *button = new QPushButton(label, this);
    button->setCheckable(true);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(TAB_ICON_SIZE, TAB_ICON_SIZE));
    // Captures the button and looks up its position at the click, because a later insert can shift
    // the index it has now.
    connect(button, &QPushButton::clicked, this, [this, button] {
        for (int i = 0; i < tab_count(); ++i)
            if (tabs_[static_cast<size_t>(i)].button == button) select(i);
    });
    tabs_.insert(tabs_.begin() + index, Tab{button, label, icon_name, QString()});
    tab_row_->insertWidget(index, button);
    for (int i = 0; i < tab_count(); ++i) style_tab(i);
    // Forced, because the density is usually unchanged here while the new button still needs its
    // label or tooltip for it.
    apply_density(true);
}

QPushButton *HeaderBar::tab_button(int index) const {
    return index >= 0 && index < tab_count() ? tabs_[static_cast<size_t>(index)].button : nullptr;
}

QString HeaderBar::tab_icon_colour(int index) const {
    return index >= 0 && index < tab_count() ? tabs_[static_cast<size_t>(index)].icon_colour : QString();
}

// `menubar` must not be null and should have its menus already: the overflow menu is filled from
// the actions present now, so a top-level menu added later would appear in the bar only.
void HeaderBar::attach_menu_bar(QMenuBar *menubar) {
    menubar_ = menubar;
    menubar->setNativeMenuBar(false);
    // Changing the parent hides a widget; the forced apply_density at the end shows the bar again
    // unless the width is Mini.
    menubar->setParent(this);
    menubar->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    menubar->setStyleSheet(
        QStringLiteral("QMenuBar { background: transparent; color: %1; font-size: %2px; border: none; }"
                       "QMenuBar::item { background: transparent; padding: 6px 12px; border-radius: 4px; }"
                       "QMenuBar::item:selected, QMenuBar::item:pressed { background-color: %3; color: %4; }")
            .arg(css(Colors::TEXT_SECONDARY))
            .arg(Fonts::SIZE_BODY)
            .arg(css(Colors::BG_HOVER), css(Colors::TEXT_PRIMARY)));
    menu_slot_->addWidget(menubar, 0, Qt::AlignVCenter);

    auto *overflow_menu = new QMenu(overflow_);
    // Both places share the same QMenu objects, so an entry added to or disabled in one of them
    // changes in both. addMenu takes no ownership of them.
    for (QAction *action : menubar->actions()) {
        if (action->menu()) overflow_menu->addMenu(action->menu());
        else overflow_menu->addAction(action);
    }
    // setMenu does not delete the menu it replaces, so a second attach would otherwise keep the
    // old one until the button goes.
    if (QMenu *old = overflow_->menu()) old->deleteLater();
    overflow_->setMenu(overflow_menu);
    apply_density(true);
}

// The range check matters because select indexes tabs_ without one.
void HeaderBar::set_current_tab(int index) {
    if (index < 0 || index >= tab_count() || index == current_tab_) return;
    select(index);
}

void HeaderBar::select(int index) {
    // A click toggles a checkable button, so clicking the current tab has just unchecked it. It is
    // checked again, and the callback stays silent as nothing changed.
    if (index == current_tab_) {
        tabs_[static_cast<size_t>(index)].button->setChecked(true);
        return;
    }
    const int old = current_tab_;
    current_tab_ = index;
    if (old >= 0 && old < tab_count()) style_tab(old);
    style_tab(index);
    // Comes last, so a callback that reads current_tab or the buttons finds the new state.
    if (tab_changed_callback) tab_changed_callback(index);
}

void HeaderBar::style_tab(int index) {
    Tab &tab = tabs_[static_cast<size_t>(index)];
    const bool selected = index == current_tab_;
    const bool full = density_ == Density::Full;
    const QString colour = css(selected ? Colors::ACCENT_PRIMARY : Colors::TEXT_SECONDARY);
    // The buttons are in no exclusive group, so this is also what unchecks the tab left behind.
    tab.button->setChecked(selected);
    // The underline is 2px wide for unselected tabs too, only transparent, so a label does not
    // shift when selected. A selected tab in Full gets weight 700 and 20px side padding; an
    // unselected one in Compact gets 600 and 12px.
    tab.button->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-bottom: 2px solid %2; "
                       "border-radius: 0px; font-weight: %3; padding: %4; font-size: %5px; min-height: 0px; }"
                       "QPushButton:hover { color: %6; background-color: %7; }")
            .arg(colour, selected ? css(Colors::ACCENT_PRIMARY) : QStringLiteral("transparent"))
            .arg(selected ? 700 : 600)
            .arg(full ? QStringLiteral("16px 20px") : QStringLiteral("16px 12px"))
            .arg(full ? 13 : Fonts::SIZE_BODY)
            .arg(selected ? css(Colors::ACCENT_PRIMARY) : css(Colors::TEXT_PRIMARY),
                 selected ? QStringLiteral("transparent") : Colors::alpha(QStringLiteral("#FFFFFF"), 0.03)));
    // icon_colour remembers the colour last drawn, so restyling for a new width does not render
    // the icon again.
    if (!tab.icon_name.isEmpty() && tab.icon_colour != colour) {
        tab.button->setIcon(icons::icon(tab.icon_name, colour, TAB_ICON_SIZE));
        tab.icon_colour = colour;
    }
}

void HeaderBar::apply_density(bool force) {
    const Density density = density_for_width(width());
    // density_ starts as Full, so without density_applied_ a first width in the Full range would
    // count as already applied.
    if (density == density_ && density_applied_ && !force) return;
    density_ = density;
    density_applied_ = true;
    const bool mini = density == Density::Mini;
    for (int i = 0; i < tab_count(); ++i) {
        Tab &tab = tabs_[static_cast<size_t>(i)];
        tab.button->setText(mini ? QString() : tab.label);
        tab.button->setToolTip(mini ? tab.label : QString());
        style_tab(i);
    }
    if (menubar_) menubar_->setVisible(!mini);
    // With no menu attached or an empty one the button stays hidden even at Mini width, as it
    // would have nothing to open.
    overflow_->setVisible(mini && overflow_->menu() && !overflow_->menu()->isEmpty());
}

void HeaderBar::resizeEvent(QResizeEvent *event) {
    QFrame::resizeEvent(event);
    // Going from 1200 to 1160 does nothing; going on to 1140 crosses a limit and redoes the tabs.
    apply_density(false);
}

void HeaderBar::set_status(const QString &text, const QString &kind) { status_->set_status(text, kind); }

void HeaderBar::enable_caption_buttons(QWidget *window) {
    // The buttons are made once; a second call or a null window changes nothing.
    if (!captions_.empty() || !window) return;
    // Drops the right margin so that the last button reaches the edge of the header.
    row_->setContentsMargins(Spacing::LARGE, 0, 0, 0);
    auto *cluster = new QWidget(this);
    auto *layout = new QHBoxLayout(cluster);
    layout->setContentsMargins(Spacing::MEDIUM, 0, 0, 0);
    layout->setSpacing(0);
    // The order is relied on below and in update_caption_state: 0 minimises, 1 toggles maximised,
    // 2 closes.
    for (const char *kind : {"min", "max", "close"}) {
        auto *b = new CaptionButton(QString::fromLatin1(kind), cluster);
        b->setFixedSize(CAPTION_BUTTON_WIDTH, HEIGHT);
        layout->addWidget(b);
        captions_.push_back(b);
    }
    connect(captions_[0], &QPushButton::clicked, window, &QWidget::showMinimized);
    connect(captions_[1], &QPushButton::clicked, window,
            [window] { window->isMaximized() ? window->showNormal() : window->showMaximized(); });
    connect(captions_[2], &QPushButton::clicked, window, &QWidget::close);
    row_->addWidget(cluster, 0, Qt::AlignTop);
}

void HeaderBar::update_caption_state(bool maximized) {
    if (captions_.size() < 2) return;
    captions_[1]->set_kind(maximized ? QStringLiteral("restore") : QStringLiteral("max"));
}

} // namespace qv
