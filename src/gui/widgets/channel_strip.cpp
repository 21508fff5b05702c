/*
 * Builds a popup of mixer controls for one track and turns each edit into a signal, without
 * touching the track itself. Volume and pan each pair a slider with a spin box, and the shared
 * flag guard_ lets one set the other without a second report. The EQ faders write into gains_, and
 * eqChanged sends the whole set. Hiding, destruction and application quit all lead to finish(),
 * which emits closed a single time.
 */
#include "gui/widgets/channel_strip.h"

#include "core/dsp/track_eq.h"
#include "core/util/rounding.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

// ---- DawSlider -------------------------------------------------------------------

DawSlider::DawSlider(Qt::Orientation orientation, int default_value, QWidget *parent)
    : QSlider(orientation, parent), default_(default_value) {}

double DawSlider::axis_pos(const QPointF &p) const { return orientation() == Qt::Horizontal ? p.x() : p.y(); }

// Alt and Ctrl presses stay away from QSlider, so it never sees itself as held down; resetting_
// and fine_ tell listeners through in_gesture() that a gesture is running. resetting_ needs to
// cover just setValue, as valueChanged is delivered inside that call. The reset emits
// sliderReleased even when the value was already the default.
void DawSlider::mousePressEvent(QMouseEvent *event) {
    if (event->modifiers() & Qt::AltModifier) {
        resetting_ = true;
        setValue(default_);
        resetting_ = false;
        emit sliderReleased();
        event->accept();
        return;
    }
    if (event->modifiers() & Qt::ControlModifier) {
        fine_ = true;
        fine_value_ = value();
        fine_origin_ = axis_pos(event->position());
        event->accept();
        return;
    }
    QSlider::mousePressEvent(event);
}

void DawSlider::mouseMoveEvent(QMouseEvent *event) {
    if (!fine_) {
        QSlider::mouseMoveEvent(event);
        return;
    }
    const bool horizontal = orientation() == Qt::Horizontal;
    // At least 1, as the offset is divided by it.
    const double span = std::max(1, horizontal ? width() : height());
    double offset = axis_pos(event->position()) - fine_origin_;
    if (!horizontal) offset = -offset;  // up raises a vertical fader
    const double range = maximum() - minimum();
    // Measured from the press rather than from the last move, so rounding doesn't add up over many
    // small moves. On the volume slider, 144 ticks long, a 25 pixel move at a width of 180 gives
    // 25 / 180 * 144 * 0.2 = 4 ticks, or 2 dB.
    const double moved = fine_value_ + offset / span * range * _FINE_FACTOR;
    setValue(std::clamp(round_half_even_int(moved), minimum(), maximum()));
    event->accept();
}

void DawSlider::mouseReleaseEvent(QMouseEvent *event) {
    if (!fine_) {
        QSlider::mouseReleaseEvent(event);
        return;
    }
    // Cleared before the signal, so a listener that asks in_gesture() finds the drag over.
    fine_ = false;
    emit sliderReleased();
    event->accept();
}

// ---- ChannelStripPopover ---------------------------------------------------------

namespace {

QLabel *row_label(const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY - 1));
    return l;
}

QFrame *rule(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("stripRule"));
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("QFrame#stripRule { background: %1; border: none; }").arg(css(Colors::BORDER)));
    return line;
}

// The order of the arg calls matters: each one fills the lowest place markers still open, so the
// four colours take %1 to %4, the size %5, the next three colours %6 to %8 and the last size %9.
QString strip_style() {
    return QStringLiteral(
               "QFrame#channelStrip { background: %1; border: 1px solid %2; border-radius: 8px; }"
               "QFrame#channelStrip QPushButton { background: transparent; color: %3; border: 1px solid %2;"
               " border-radius: 4px; padding: 4px 12px; min-height: 0; }"
               "QFrame#channelStrip QPushButton:hover { border-color: %4; }"
               "QFrame#channelStrip QPushButton#stripClose { border: none; padding: 0; font-size: %5px; }"
               "QFrame#channelStrip QPushButton#stripClose:hover { background: %6; color: %7; border-radius: 10px; }"
               "QFrame#channelStrip QPushButton#stripMute:checked { background: %6; color: %7; border: none; }"
               "QFrame#channelStrip QPushButton#stripSolo:checked { background: %8; color: %7; border: none; }"
               "QFrame#channelStrip QCheckBox { color: %3; font-size: %9px; background: transparent; }")
        .arg(css(Colors::BG_DARK), css(Colors::BORDER), css(Colors::TEXT_SECONDARY), css(Colors::ACCENT_PRIMARY))
        .arg(Fonts::SIZE_BODY)
        .arg(css(Colors::BTN_MUTE_ACTIVE), css(Colors::BG_DARKEST), css(Colors::BTN_SOLO_ACTIVE))
        .arg(Fonts::SIZE_SMALL);
}

} // namespace

// A gain of -5.7 rounds to -6 and reads "-6". A value that rounds to 0 must return early, as the
// sign choice below would print it as "-0".
QString ChannelStripPopover::gain_text(double gain_db) {
    const int whole = round_half_even_int(gain_db);
    if (std::abs(gain_db) < 0.5 || whole == 0) return QStringLiteral("0");
    return (whole > 0 ? QStringLiteral("+") : QStringLiteral("-")) + QString::number(std::abs(whole));
}

QString ChannelStripPopover::pan_side(int percent) {
    if (percent == 0) return QStringLiteral("C");
    return (percent > 0 ? QStringLiteral("R") : QStringLiteral("L")) + QString::number(std::abs(percent));
}

// The values are a snapshot: later changes to the track don't reach an open strip. As a Qt::Popup
// it closes on a click outside, which ends the session through hideEvent.
ChannelStripPopover::ChannelStripPopover(const QString &track_name, double volume_db, double pan, bool muted,
                                         bool solo, QWidget *parent, std::optional<std::vector<double>> eq_gains,
                                         std::optional<bool> pitch_follow)
    : QFrame(parent, Qt::Popup) {
    setObjectName(QStringLiteral("channelStrip"));
    setFixedWidth(WIDTH);
    setStyleSheet(strip_style());
    // Bands without a given gain stay at 0, and gains beyond the fourth are ignored.
    if (eq_gains)
        for (size_t i = 0; i < gains_.size() && i < eq_gains->size(); ++i) gains_[i] = (*eq_gains)[i];

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(12, 10, 12, 10);
    root->setSpacing(8);

    auto *title_row = new QHBoxLayout;
    auto *title = new QLabel(track_name, this);
    title->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_BODY, 700));
    title_row->addWidget(title, 1);
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("stripClose"));
    close_->setIcon(icons::icon(QStringLiteral("x"), css(Colors::TEXT_SECONDARY), 12));
    close_->setIconSize(QSize(12, 12));
    close_->setFixedSize(20, 20);
    close_->setToolTip(QStringLiteral("Close"));
    title_row->addWidget(close_);
    root->addLayout(title_row);

    auto *hint = new QLabel(QStringLiteral("Ctrl-drag = fine · Alt-click = reset"), this);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    root->addWidget(hint);
    root->addWidget(rule(this));

    root->addWidget(row_label(QStringLiteral("Volume"), this));
    auto *volume_row = new QHBoxLayout;
    volume_slider_ = new DawSlider(Qt::Horizontal, 0, this);
    // One tick is half a dB, so the range is -120 to 24 and tick -13 stands for -6.5 dB.
    volume_slider_->setRange(int(VOLUME_MIN_DB * 2), int(VOLUME_MAX_DB * 2));
    volume_slider_->setValue(round_half_even_int(std::clamp(volume_db, VOLUME_MIN_DB, VOLUME_MAX_DB) * 2.0));
    volume_row->addWidget(volume_slider_, 1);
    volume_box_ = new QDoubleSpinBox(this);
    volume_box_->setRange(VOLUME_MIN_DB, VOLUME_MAX_DB);
    volume_box_->setDecimals(1);
    volume_box_->setSingleStep(0.5);
    volume_box_->setSuffix(QStringLiteral(" dB"));
    volume_box_->setValue(std::isfinite(volume_db) ? volume_db : 0.0);
    volume_row->addWidget(volume_box_);
    root->addLayout(volume_row);

    root->addWidget(row_label(QStringLiteral("Pan"), this));
    auto *pan_row = new QHBoxLayout;
    const int pan_percent = std::clamp(round_half_even_int(pan * 100.0), -100, 100);
    pan_slider_ = new DawSlider(Qt::Horizontal, 0, this);
    pan_slider_->setRange(-100, 100);
    pan_slider_->setValue(pan_percent);
    pan_row->addWidget(pan_slider_, 1);
    pan_box_ = new QSpinBox(this);
    pan_box_->setRange(-100, 100);
    pan_box_->setValue(pan_percent);
    pan_row->addWidget(pan_box_);
    pan_label_ = new QLabel(pan_side(pan_percent), this);
    pan_label_->setFixedWidth(22);
    pan_label_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY - 1));
    pan_row->addWidget(pan_label_);
    root->addLayout(pan_row);
    root->addWidget(rule(this));

    root->addWidget(row_label(QStringLiteral("EQ"), this));
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    // The band arrays hold four entries and are indexed unchecked here, so NUM_BANDS must not
    // exceed four.
    for (int band = 0; band < NUM_BANDS; ++band) {
        const QString label = QString::fromLatin1(EQ_BANDS[band].label);
        auto *name = new QLabel(label, this);
        name->setAlignment(Qt::AlignCenter);
        name->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_TINY));
        grid->addWidget(name, 0, band);
        auto *fader = new DawSlider(Qt::Vertical, 0, this);
        fader->setRange(int(GAIN_MIN_DB), int(GAIN_MAX_DB));
        fader->setFixedHeight(90);
        // The fader holds whole dB while gains_ keeps the exact figure. A band given as 2.4 shows
        // at 2, and eqChanged still sends 2.4 for it until that fader moves or the strip is reset.
        fader->setValue(std::clamp(round_half_even_int(gains_[band]), int(GAIN_MIN_DB), int(GAIN_MAX_DB)));
        fader->setToolTip(label + QStringLiteral(" band gain (dB)"));
        grid->addWidget(fader, 1, band, Qt::AlignHCenter);
        eq_sliders_[band] = fader;
        auto *text = new QLabel(gain_text(gains_[band]), this);
        text->setAlignment(Qt::AlignCenter);
        text->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
        grid->addWidget(text, 2, band);
        eq_texts_[band] = text;
    }
    root->addLayout(grid);

    pitch_box_ = new QCheckBox(QStringLiteral("Follows song pitch"), this);
    pitch_box_->setToolTip(
        QStringLiteral("Whether this track is transposed by the song Pitch setting.\n"
                       "Click, drums, percussion and guide tracks default to off so they keep their natural sound; "
                       "melodic stems default to on. Exported as the Stage Rizod per-track Transpose flag."));
    // Without a pitch_follow value the box is hidden and stays unconnected below, so it reports
    // nothing.
    pitch_box_->setChecked(pitch_follow.value_or(false));
    pitch_box_->setVisible(pitch_follow.has_value());
    root->addWidget(pitch_box_);

    auto *buttons = new QHBoxLayout;
    mute_ = new QPushButton(QStringLiteral("Mute"), this);
    mute_->setObjectName(QStringLiteral("stripMute"));
    mute_->setCheckable(true);
    mute_->setChecked(muted);
    solo_ = new QPushButton(QStringLiteral("Solo"), this);
    solo_->setObjectName(QStringLiteral("stripSolo"));
    solo_->setCheckable(true);
    solo_->setChecked(solo);
    reset_ = new QPushButton(QStringLiteral("Reset"), this);
    for (QPushButton *b : {mute_, solo_, reset_}) b->setAutoDefault(false);
    buttons->addWidget(mute_);
    buttons->addWidget(solo_);
    buttons->addStretch(1);
    buttons->addWidget(reset_);
    root->addLayout(buttons);

    // Connected last, once every widget exists and holds its starting value. Earlier, setting
    // those values would report edits nobody made, and a handler could reach a partner widget that
    // is still null.
    connect(volume_slider_, &QSlider::valueChanged, this, &ChannelStripPopover::on_volume_slider);
    connect(volume_box_, &QDoubleSpinBox::valueChanged, this, &ChannelStripPopover::on_volume_box);
    connect(pan_slider_, &QSlider::valueChanged, this, &ChannelStripPopover::on_pan_slider);
    connect(pan_box_, &QSpinBox::valueChanged, this, &ChannelStripPopover::on_pan_box);
    for (int band = 0; band < NUM_BANDS; ++band) {
        connect(eq_sliders_[band], &QSlider::valueChanged, this, [this, band](int v) { on_eq_value(band, v); });
        // The constructor parameter eq_gains hides the method of that name, hence this->.
        connect(eq_sliders_[band], &QSlider::sliderReleased, this, [this] { emit eqChanged(this->eq_gains()); });
    }
    if (pitch_follow) connect(pitch_box_, &QCheckBox::toggled, this, &ChannelStripPopover::pitchFollowToggled);
    connect(mute_, &QPushButton::toggled, this, &ChannelStripPopover::muteToggled);
    connect(solo_, &QPushButton::toggled, this, &ChannelStripPopover::soloToggled);
    connect(reset_, &QPushButton::clicked, this, &ChannelStripPopover::reset);
    connect(close_, &QPushButton::clicked, this, &QWidget::close);
    // A popover still open when the program quits ends its session too, so
    // the workbench gets its save and undo step.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ChannelStripPopover::finish);
}

// Covers a strip deleted while still open: once this destructor has run, the base class can no
// longer reach the hideEvent override. After a normal close the call does nothing.
ChannelStripPopover::~ChannelStripPopover() { finish(); }

QList<double> ChannelStripPopover::eq_gains() const { return QList<double>(gains_.begin(), gains_.end()); }

void ChannelStripPopover::hideEvent(QHideEvent *event) {
    QFrame::hideEvent(event);
    finish();
}

// The flag is set before the signal, so a slot that hides the strip in turn comes back here and
// returns. Nothing clears it again, so one strip serves one session: shown a second time, it would
// not emit closed.
void ChannelStripPopover::finish() {
    if (closed_sent_) return;
    closed_sent_ = true;
    emit closed();
}

// Setting the box fires on_volume_box, which returns at guard_, so the edit is reported once, from
// here.
void ChannelStripPopover::on_volume_slider(int ticks) {
    if (guard_) return;
    guard_ = true;
    volume_box_->setValue(ticks / 2.0);
    guard_ = false;
    emit volumeChanged(ticks / 2.0);
}

// The box is finer than the slider, and the typed value is what gets reported. Typing 1.3 puts the
// slider at tick 3, which is 1.5 dB, but guard_ keeps that from coming back, so the box stays at
// 1.3 and volumeChanged carries 1.3.
void ChannelStripPopover::on_volume_box(double db) {
    if (guard_) return;
    guard_ = true;
    volume_slider_->setValue(round_half_even_int(std::clamp(db, VOLUME_MIN_DB, VOLUME_MAX_DB) * 2.0));
    guard_ = false;
    emit volumeChanged(db);
}

// The label is set here because the partner handler returns at guard_ before reaching its own
// label update. A percent of -25 goes out as -0.25.
void ChannelStripPopover::on_pan_slider(int percent) {
    if (guard_) return;
    guard_ = true;
    pan_box_->setValue(percent);
    guard_ = false;
    pan_label_->setText(pan_side(percent));
    emit panChanged(percent / 100.0);
}

void ChannelStripPopover::on_pan_box(int percent) {
    if (guard_) return;
    guard_ = true;
    pan_slider_->setValue(percent);
    guard_ = false;
    pan_label_->setText(pan_side(percent));
    emit panChanged(percent / 100.0);
}

// The first move of a fader replaces a fractional gain with the fader's whole dB.
void ChannelStripPopover::on_eq_value(int band, int value) {
    if (guard_) return;
    gains_[band] = value;
    eq_texts_[band]->setText(gain_text(value));
    // A drag, fine drag or Alt reset reports at its release; a wheel turn, a
    // key or a page click has no release, so it reports now: the strip never
    // shows a gain the track does not have.
    const DawSlider *fader = eq_sliders_[band];
    // isSliderDown() covers the plain drag; in_gesture() stands in for the Alt reset and the fine
    // drag, whose presses QSlider doesn't get.
    if (!fader->isSliderDown() && !fader->in_gesture()) emit eqChanged(eq_gains());
}

// With guard_ held the volume, pan and EQ handlers all return early, so each widget, label and
// gain is set by hand. Volume and pan send no signal of their own here: whoever listens must take
// their return to 0 from resetRequested. Mute, solo and pitch follow keep their state.
void ChannelStripPopover::reset() {
    guard_ = true;
    volume_slider_->setValue(0);
    volume_box_->setValue(0.0);
    pan_slider_->setValue(0);
    pan_box_->setValue(0);
    pan_label_->setText(pan_side(0));
    for (int band = 0; band < NUM_BANDS; ++band) {
        eq_sliders_[band]->setValue(0);
        // Written directly, since moving the fader may change nothing: a gain of 0.4 already shows
        // at 0.
        gains_[band] = 0.0;
        eq_texts_[band]->setText(gain_text(0.0));
    }
    guard_ = false;
    emit resetRequested();
    emit eqChanged(eq_gains());
}

} // namespace qv
