/*
 * Builds a side panel whose scrolling column holds foldable sections. Each section is a checkable
 * header button over a wrapped body, and the button's checked state is the one record of whether
 * it is open. A toggle runs from the header through show_state to QSettings and then to the
 * toggled signal. The panel also filters events for the whole application, so that a wheel turn
 * over an unfocused slider, spin box or combo box scrolls the panel instead of changing a value.
 */
#include "gui/widgets/inspector_panel.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

namespace qv {

namespace {

QIcon chevron(bool open) {
    return icons::icon(open ? QStringLiteral("chevron-down") : QStringLiteral("chevron-right"),
                       css(Colors::TEXT_SECONDARY), 14);
}

QString header_style() {
    // The open state looks like the closed one; only the chevron tells them apart.
    return QStringLiteral(
               "QPushButton { text-align: left; background: transparent; color: %1; border: none; border-radius: 6px;"
               " padding: 7px 8px; font-weight: 600; font-size: %2px; letter-spacing: 1px; min-height: 0; }"
               "QPushButton:checked { background: transparent; color: %1; border: none; }"
               "QPushButton:focus { border: none; }"
               "QPushButton:hover, QPushButton:checked:hover { background: %3; color: %4; }")
        .arg(css(Colors::TEXT_SECONDARY))
        .arg(Fonts::SIZE_SMALL)
        .arg(css(Colors::BG_HOVER), css(Colors::TEXT_PRIMARY));
}

} // namespace

// The layout takes body over as a child of the wrapper; a null body leaves an empty section.
CollapsibleSection::CollapsibleSection(const QString &title, QWidget *body, const QString &settings_key,
                                       bool expanded, QWidget *parent)
    : QWidget(parent), settings_key_(settings_key), body_(body) {
    // A saved state wins over expanded, which counts when nothing is stored yet or the key is
    // empty.
    const bool open = settings_key_.isEmpty() ? expanded : QSettings().value(settings_key_, expanded).toBool();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new QPushButton(title.toUpper(), this);
    header_->setCheckable(true);
    header_->setChecked(open);
    header_->setCursor(Qt::PointingHandCursor);
    header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header_->setStyleSheet(header_style());
    header_->setAutoDefault(false);
    layout->addWidget(header_);

    wrapper_ = new QWidget(this);
    auto *wrap = new QVBoxLayout(wrapper_);
    wrap->setContentsMargins(10, 10, 10, 12);
    wrap->setSpacing(Spacing::MEDIUM);
    if (body_) wrap->addWidget(body_);
    layout->addWidget(wrapper_);

    // Called directly, as the header isn't connected yet: building a section neither writes
    // settings nor emits toggled.
    show_state(open);
    connect(header_, &QPushButton::toggled, this, &CollapsibleSection::on_header_toggled);
}

bool CollapsibleSection::is_expanded() const { return header_->isChecked(); }

void CollapsibleSection::show_state(bool open) {
    wrapper_->setVisible(open);
    header_->setIcon(chevron(open));
}

void CollapsibleSection::on_header_toggled(bool open) {
    show_state(open);
    if (!settings_key_.isEmpty()) QSettings().setValue(settings_key_, open);
    emit toggled(open);
}

// The event filter goes in last, because eventFilter reads scroll_ and column_.
InspectorPanel::InspectorPanel(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("inspectorPanel"));
    setFixedWidth(DEFAULT_WIDTH);
    setStyleSheet(QStringLiteral("QFrame#inspectorPanel { background: %1; border: none; border-left: 1px solid %2; }")
                      .arg(css(Colors::BG_DARK), css(Colors::BORDER)));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *title = new QLabel(QStringLiteral("INSPECTOR"), this);
    title->setObjectName(QStringLiteral("inspectorTitle"));
    title->setStyleSheet(QStringLiteral("QLabel#inspectorTitle { color: %1; font-weight: 600; letter-spacing: 1px;"
                                        " font-size: %2px; padding: 10px 12px; background: transparent;"
                                        " border: none; border-bottom: 1px solid %3; }")
                             .arg(css(Colors::TEXT_TERTIARY))
                             .arg(Fonts::SIZE_SMALL)
                             .arg(css(Colors::BORDER)));
    layout->addWidget(title);

    auto *scroll = scroll_ = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With no sideways scrolling, the left margin and the column's fixed width must fit within the
    // panel's width, or the right edge is cut off.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("inspectorContent"));
    content->setStyleSheet(QStringLiteral("QWidget#inspectorContent { background: transparent; }"));
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addSpacing(CONTENT_LEFT_MARGIN);
    column_ = new QWidget(content);
    column_->setFixedWidth(CONTENT_MAX_WIDTH);
    column_layout_ = new QVBoxLayout(column_);
    column_layout_->setContentsMargins(Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM);
    column_layout_->setSpacing(8);
    // This stretch must stay the last item, as add_section inserts just before it.
    column_layout_->addStretch(1);
    row->addWidget(column_);
    row->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);
    // Application-wide, so controls the owners add to a section later count too.
    qApp->installEventFilter(this);
}

// Runs for every event in the application, so the cheap type test comes first. Returning false
// lets the event go on as usual. The ancestor test limits the effect to this column and leaves out
// the panel's own scroll bar, itself a QAbstractSlider, which must still receive the wheel.
bool InspectorPanel::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Wheel && type != QEvent::Show) return false;
    auto *control = qobject_cast<QWidget *>(watched);
    if (!control ||
        !(qobject_cast<QAbstractSlider *>(control) || qobject_cast<QAbstractSpinBox *>(control) ||
          qobject_cast<QComboBox *>(control)) ||
        !column_->isAncestorOf(control))
        return false;
    if (type == QEvent::Show) {
        // Spin and combo boxes take focus from the wheel itself; here only a
        // click or Tab gives it. At each show, as a control may be polished
        // (an editable combo box is, as it is made editable) before it is in the column.
        if (control->focusPolicy() == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
        return false;
    }
    if (control->hasFocus()) return false;
    // The viewport is none of the three control types, so this event passes the filter on its way
    // back through. Returning true then keeps it from the control.
    QCoreApplication::sendEvent(scroll_->viewport(), event);
    return true;
}

// " / " goes first: "Pitch / Tempo" becomes "inspector_pitch_tempo", while replacing spaces first
// would leave a slash, which QSettings reads as a group separator. Titles that differ just in case
// share one saved state.
QString InspectorPanel::settings_key_for(const QString &title) {
    QString key = title.toLower();
    key.replace(QStringLiteral(" / "), QStringLiteral("_"));
    key.replace(QLatin1Char(' '), QLatin1Char('_'));
    return QStringLiteral("inspector_") + key;
}

CollapsibleSection *InspectorPanel::add_section(const QString &title, QWidget *body, bool expanded) {
    auto *section = new CollapsibleSection(title, body, settings_key_for(title), expanded, column_);
    // With two sections the layout counts three items, so the new one goes in at index 2.
    column_layout_->insertWidget(column_layout_->count() - 1, section);  // above the closing stretch
    sections_.append(section);
    return section;
}

} // namespace qv
