/*
 * Builds the action row and decides whether the left buttons stand in it or fold into the Tools
 * menu. A left button shown or hidden, a layout request from the right group, a resize or a show
 * leads to _update_overflow, which asks the flow layout if the shown buttons fit on one row. The
 * folded menu is filled from the buttons each time it opens, and its entries click those buttons.
 * The buttons therefore hold all the state, and callers connect to them alone.
 */
#include "gui/workbench/action_bar.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/flow_layout.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace qv {

namespace {

// The order of the arg calls matters, since each fills the lowest place markers left: the first
// takes %1 to %4, the weight %5 and the last %6 to %8. The selector fills every %1, so the hover,
// pressed and disabled rules follow the same widget type.
QString raised_style(const char *selector, int weight) {
    return QStringLiteral("%1 { background: %2; color: %3; border: 1px solid %4; border-radius: 6px; min-height: 38px; "
                          "padding: 0 14px; font-weight: %5; }"
                          "%1:hover, %1:pressed { border-color: %6; }"
                          "%1:disabled { background: %7; color: %8; border-color: %7; }")
        .arg(QLatin1String(selector), css(Colors::SURFACE_ELEVATED), css(Colors::TEXT_PRIMARY), css(Colors::BORDER))
        .arg(weight)
        .arg(css(Colors::ACCENT_PRIMARY), css(Colors::BG_MID), css(Colors::TEXT_DISABLED));
}

} // namespace

ActionBar::ActionBar(QWidget *parent) : QFrame(parent) {
    // The style sheet below selects by this name. A plain QFrame selector would also match the
    // QLabel in the right group, as QLabel derives from QFrame, and give it the top border.
    setObjectName(QStringLiteral("actionBar"));
    setMinimumHeight(MIN_HEIGHT);
    setStyleSheet(QStringLiteral("QFrame#actionBar { background: %1; border: none; border-top: 1px solid %2; }")
                      .arg(css(Colors::SURFACE), css(Colors::BORDER)));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The flow of left buttons gets taller as it gets narrower, so the bar tells its parent's
    // layout that its height depends on its width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::LARGE, Spacing::MEDIUM);
    row->setSpacing(Spacing::MEDIUM);

    // left_group and flow_ must exist before the first add_left call, which puts its button into
    // both.
    left_group = new QWidget(this);
    flow_ = new FlowLayout(left_group, 0, Spacing::MEDIUM, Spacing::SMALL);
    btn_auto_categorize = add_left(QStringLiteral("Auto Categorize"), QStringLiteral("sparkles"),
                                   QStringLiteral("Use AI to intelligently categorize tracks based on filenames"), false);
    btn_lyrics_studio = add_left(QStringLiteral("Lyrics"), QStringLiteral("quote"),
                                 QStringLiteral("Lyrics for this song: paste or edit the words, auto-sync them to the lead "
                                                "vocal with AI, and fix line timing on the vocal map."),
                                 true);
    btn_align_click = add_left(
        QStringLiteral("Align Click"), QStringLiteral("nudge-right"),
        QStringLiteral("Snap the click onto the drums automatically. The tempo is read from the click itself, so it "
                       "doesn't need lining up first.\nShift+click (or right-click) to choose which tracks to align, and "
                       "what to align them to.\nIf it can't lock, use the Time Shift tool to line it up by ear."),
        false);
    // Starts both hidden and disabled, so showing the button is not enough: the owner sets the two
    // states separately.
    btn_align_click->setEnabled(false);
    btn_add_click = add_left(QStringLiteral("Add Click"), QStringLiteral("circle-plus"),
                             QStringLiteral("This song has no click track - generate one.\nPick the tempo and count-in, "
                                            "then line it up with the Time Shift tool and snap it tight with Align Click."),
                             false);
    btn_place_intro = add_left(QStringLiteral("Place Intro Cues"), QStringLiteral("circle-plus"),
                               QStringLiteral("Add the spoken song title and the count-in (2·3·4) at the start, aligned to "
                                              "your click.\nUse this once the click is positioned and timed how you like it."),
                               false);
    btn_tempo_norm = add_left(
        QStringLiteral("Tempo Normalise"), QStringLiteral("audio-lines"),
        QStringLiteral("Force the click onto the exact song-BPM grid and warp every stem with it, so the whole song plays "
                       "perfectly in time.\nThe warped click is replaced by a freshly synthesised one, so it stays "
                       "artifact-free. Toggle off to restore the original timing."),
        false);
    btn_tempo_norm->setCheckable(true);
    btn_show_tempo_norm = add_left(QStringLiteral("Show Normalisation"), QStringLiteral("eye"),
                                   QStringLiteral("Show the tempo-normalisation markers and how far off each click was "
                                                  "(late ↑ / early ↓). Hides other markers while active."),
                                   false);
    btn_show_tempo_norm->setCheckable(true);
    btn_duplicate = add_left(QStringLiteral("Duplicate Project"), QStringLiteral("copy-plus"),
                             QStringLiteral("Create an independent copy of this project"), true);
    row->addWidget(left_group, 1, Qt::AlignVCenter);

    btn_tools = new QToolButton(this);
    btn_tools->setText(QStringLiteral("Tools"));
    btn_tools->setIcon(icons::icon(QStringLiteral("wrench"), css(Colors::TEXT_PRIMARY), 16));
    btn_tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A click opens the menu at once, so the button needs no clicked handler of its own.
    btn_tools->setPopupMode(QToolButton::InstantPopup);
    btn_tools->setStyleSheet(raised_style("QToolButton", 500) +
                             QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    tools_menu_ = new QMenu(btn_tools);
    tools_menu_->setToolTipsVisible(true);
    btn_tools->setMenu(tools_menu_);
    // Filling the menu just before it opens picks up the current text, enabled and checked states
    // without tracking each change to the buttons.
    connect(tools_menu_, &QMenu::aboutToShow, this, &ActionBar::_rebuild_tools_menu);
    btn_tools->hide();
    row->addWidget(btn_tools, 0, Qt::AlignVCenter);
    // With a factor of 0 this spacer yields to left_group, which has 1, while the group is open.
    // Once the group is folded away, the spacer takes the spare width and keeps the right group at
    // the right edge.
    row->addStretch(0);

    right_group = new QWidget(this);
    auto *right = new QHBoxLayout(right_group);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    chk_stereo_mix = new QCheckBox(QStringLiteral("Add stereo mixes"), right_group);
    chk_stereo_mix->setToolTip(QStringLiteral(
        "Also render configurable stereo mixes (e.g. click + guides left, band right) to a folder when exporting. Not "
        "included in the Stage Rizod export."));
    right->addWidget(chk_stereo_mix);
    btn_stereo_mix = new QPushButton(icons::icon(QStringLiteral("headphones")), QStringLiteral("Mixes…"), right_group);
    btn_stereo_mix->setProperty("class", QStringLiteral("ghost"));
    btn_stereo_mix->setToolTip(QStringLiteral("Configure the stereo mixes: per-stem Left/Right routing, output folder "
                                              "and format - or export them right away"));
    btn_stereo_mix->setEnabled(false);
    right->addWidget(btn_stereo_mix);
    right->addSpacing(Spacing::MEDIUM);
    save_status_label = new QLabel(right_group);
    save_status_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL) +
                                     QStringLiteral("padding: 0 8px;"));
    right->addWidget(save_status_label);
    btn_save = new QPushButton(icons::icon(QStringLiteral("save"), css(Colors::TEXT_PRIMARY), 16),
                               QStringLiteral("Save Project"), right_group);
    btn_save->setToolTip(QStringLiteral("Save this project to the library (Ctrl+S)"));
    btn_save->setStyleSheet(raised_style("QPushButton", 600));
    right->addWidget(btn_save);
    right->addSpacing(Spacing::MEDIUM);
    btn_finish = new QPushButton(icons::icon(QStringLiteral("check"), css(Colors::BG_DARKEST), 16),
                                 QStringLiteral("Export Song"), right_group);
    btn_finish->setProperty("class", QStringLiteral("primary"));
    btn_finish->setStyleSheet(QStringLiteral("QPushButton { min-width: 150px; min-height: 38px; padding: 0 16px; font-size: %1px; "
                                             "font-weight: 600; }")
                                  .arg(Fonts::SIZE_LARGE));
    right->addWidget(btn_finish);
    row->addWidget(right_group);
    // The save status changes the right group's width: the fold follows it.
    right_group->installEventFilter(this);
}

// Makes one contextual button and registers it for the row, the folded menu and the event filter.
// The order of the calls is the order in both places. A button added to the row by other means
// would be missing from the menu and from the fold decision.
QPushButton *ActionBar::add_left(const QString &text, const QString &icon, const QString &tooltip, bool shown) {
    auto *b = new QPushButton(icons::icon(icon), text, left_group);
    b->setProperty("class", QStringLiteral("ghost"));
    b->setToolTip(tooltip);
    // Set before the filter is installed, so the initial state does not schedule a fold update.
    b->setVisible(shown);
    b->installEventFilter(this);
    flow_->addWidget(b);
    left_buttons_ << b;
    return b;
}

// isVisibleTo ignores whether the bar itself is on screen, so the answer also holds while the bar
// is hidden.
bool ActionBar::is_folded() const { return btn_tools->isVisibleTo(this); }

bool ActionBar::eventFilter(QObject *obj, QEvent *event) {
    // Watched objects include the right group: compare by address, never cast.
    const bool left_shown_or_hidden =
        (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) &&
        std::any_of(left_buttons_.cbegin(), left_buttons_.cend(), [obj](const QPushButton *b) { return b == obj; });
    const bool right_resized = obj == right_group && event->type() == QEvent::LayoutRequest;
    // Changes to several buttons in one go lead to a single update on the next pass of the event
    // loop, when all of them are in place.
    if ((left_shown_or_hidden || right_resized) && !overflow_pending_) {
        overflow_pending_ = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before the update, so a change caused by the update itself can schedule
            // another.
            overflow_pending_ = false;
            _update_overflow();
        });
    }
    return QFrame::eventFilter(obj, event);
}

void ActionBar::_update_overflow() {
    int row_height = 0, shown = 0;
    for (QPushButton *b : left_buttons_) {
        // Asks for the button's own state relative to left_group. Plain isVisible would be false
        // for every button while the group is folded, the count would be 0 and the group would
        // open again.
        if (!b->isVisibleTo(left_group)) continue;
        row_height = std::max(row_height, b->sizeHint().height());
        ++shown;
    }
    // With nothing to fold, the Tools button would open an empty menu, so it goes.
    if (shown == 0) {
        btn_tools->hide();
        left_group->show();
        return;
    }
    // The width the row gives the open group: the stretch between the groups
    // takes no spacing, so one gap stands between them. The group's own flow
    // says whether the buttons share one row there.
    const QMargins m = layout()->contentsMargins();
    // A 1000 px bar with side margins of 16, a right group of 500 and a gap of 12 leaves 456. No
    // term depends on the present fold state, so the result cannot flip between open and folded at
    // one width.
    const int available = width() - m.left() - m.right() - right_group->sizeHint().width() - layout()->spacing();
    // row_height is the tallest shown button, so a greater height means that the buttons have
    // wrapped onto a second row.
    const bool folded = flow_->heightForWidth(available) > row_height;
    left_group->setVisible(!folded);
    btn_tools->setVisible(folded);
}

void ActionBar::_rebuild_tools_menu() {
    // Also deletes the actions the menu owns, and with them their connections to the buttons.
    tools_menu_->clear();
    for (QPushButton *b : left_buttons_) {
        // Buttons their owners have hidden get no entry, though folding the whole group does not
        // count as hiding.
        if (!b->isVisibleTo(left_group)) continue;
        QAction *a = tools_menu_->addAction(b->icon(), b->text());
        a->setToolTip(b->toolTip());
        a->setEnabled(b->isEnabled());
        if (b->isCheckable()) {
            a->setCheckable(true);
            // Only a copy of the button's state for display. The click below toggles the button
            // itself, and the next opening reads it again.
            a->setChecked(b->isChecked());
        }
        QPointer<QPushButton> target(b);
        connect(a, &QAction::triggered, b, [target] {
            // Going through click() runs whatever is connected to the button's own signals, and
            // does nothing if the button has been disabled since the menu opened.
            if (target) target->click();
        });
    }
}

// Takes the smaller of the layout's present minimum and the size of the folded row, so an open
// left group cannot hold the bar wider than its folded form needs. The height never goes below
// MIN_HEIGHT: a need of 50 still gives 64.
QSize ActionBar::minimumSizeHint() const {
    const QSize own = layout() ? layout()->minimumSize() : QFrame::minimumSizeHint();
    const QMargins m = layout() ? layout()->contentsMargins() : QMargins();
    const int folded_w = btn_tools->sizeHint().width() + right_group->minimumSizeHint().width() + m.left() + m.right() +
                         2 * Spacing::MEDIUM;
    const int folded_h = std::max(right_group->sizeHint().height(), btn_tools->sizeHint().height()) + m.top() + m.bottom();
    return QSize(std::min(own.width(), folded_w), std::max(MIN_HEIGHT, std::min(own.height(), folded_h)));
}

void ActionBar::resizeEvent(QResizeEvent *event) {
    QFrame::resizeEvent(event);
    // The widget already has its new width here, which _update_overflow reads through width().
    _update_overflow();
}

void ActionBar::showEvent(QShowEvent *event) {
    QFrame::showEvent(event);
    // Decides again at every show, so the fold is right even when no resize comes with it.
    _update_overflow();
}

} // namespace qv
