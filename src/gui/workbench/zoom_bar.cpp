/*
 * Builds the zoom strip and translates between slider positions from 0 to 100 and real zoom
 * values. A user's move, whether by drag, button or double-click, passes through the slider's
 * valueChanged to on_time_moved or on_track_moved, which turn the position into a value, refresh
 * the readout and emit. The setters go the other way with the slider's signals blocked, so a zoom
 * made elsewhere is shown without being reported back. Positions are whole steps and many zooms
 * share one, so the readout, not the slider, holds the finer value.
 */
#include "gui/workbench/zoom_bar.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/flow_layout.h"

#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

QLabel *caption(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL, 600));
    return label;
}

// The monospaced font and the minimum width keep the label from changing size with most digit
// changes, which would shift the controls after it in the flow.
QLabel *readout(const QString &text, int min_width, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    QFont font;
    font.setFamilies(Fonts::families(Fonts::FAMILY_MONO));
    font.setStyleHint(QFont::Monospace);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: none; }")
                             .arg(css(Colors::TEXT_TERTIARY))
                             .arg(Fonts::SIZE_SMALL));
    label->setMinimumWidth(min_width);
    return label;
}

QPushButton *step_button(const QString &text, const QString &tip, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setFixedSize(Sizes::ICON_BTN_SM, Sizes::ICON_BTN_SM);
    b->setToolTip(tip);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; border-radius: %2px; "
                                    "color: %3; font-size: %4px; font-weight: 600; padding: 0; }"
                                    "QPushButton:hover { background: %5; color: %6; }")
                         .arg(css(Colors::BORDER))
                         .arg(Radii::MEDIUM)
                         .arg(css(Colors::TEXT_SECONDARY))
                         .arg(Fonts::SIZE_LARGE)
                         .arg(css(Colors::BG_HOVER), css(Colors::TEXT_PRIMARY)));
    return b;
}

QSlider *position_slider(int start, int width, QWidget *parent) {
    auto *s = new QSlider(Qt::Horizontal, parent);
    s->setRange(0, 100);
    s->setValue(start);
    s->setFixedWidth(width);
    return s;
}

} // namespace

// Interpolates between the logarithms, so equal slider steps multiply the zoom by equal factors.
// The scale is inverted: position 0 gives 20000, 50 gives about 141.42 (the square root of 20000)
// and 100 gives 1.
double ZoomBar::spp_at(int position) {
    return std::exp(std::log(MIN_SPP) + (1.0 - position / 100.0) * (std::log(MAX_SPP) - std::log(MIN_SPP)));
}

// Inverse of spp_at. It divides by log(MAX_SPP) alone, which is right only while MIN_SPP is 1 and
// its logarithm 0. The clamp keeps zero and negative input away from the logarithm. The cast
// truncates: 2000 gives 23.2 and so position 23, which spp_at maps to about 2050.
int ZoomBar::position_for_spp(double spp) {
    const double s = std::clamp(spp, MIN_SPP, MAX_SPP);
    return int((1.0 - std::log(s) / std::log(MAX_SPP)) * 100.0);
}

int ZoomBar::height_at(int position) { return int(MIN_TRACK_H + position / 100.0 * (MAX_TRACK_H - MIN_TRACK_H)); }

// Inverse of height_at up to truncation, as one position covers 3.8 px: a height of 80 gives 60 /
// 380 * 100 = 15.8, so position 15, which height_at maps to 77. The cast to double prevents an
// integer division that would yield 0 for heights below the maximum.
int ZoomBar::position_for_height(int height) {
    const int h = std::clamp(height, MIN_TRACK_H, MAX_TRACK_H);
    return int(double(h - MIN_TRACK_H) / (MAX_TRACK_H - MIN_TRACK_H) * 100.0);
}

ZoomBar::ZoomBar(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("zoomBar"));
    // The selector must match the object name set above. A plain QFrame rule would also reach the
    // labels, since QLabel derives from QFrame, and give each of them the top border.
    setStyleSheet(QStringLiteral("QFrame#zoomBar { background: %1; border: none; border-top: 1px solid %2; }")
                      .arg(css(Colors::BG_MID), css(Colors::BORDER)));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Controls wrap onto more rows when the bar is narrow, so a parent layout has to ask for the
    // height that goes with a width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto *flow = new FlowLayout(this, 0, 12, 8);
    flow->setContentsMargins(16, 8, 16, 8);

    flow->addWidget(caption(QStringLiteral("Time:"), this));
    btn_zoom_out = step_button(QStringLiteral("\u2212"), QStringLiteral("Zoom out (Ctrl+Wheel)"), this);
    flow->addWidget(btn_zoom_out);
    slider = position_slider(TIME_RESET_POS, 96, this);
    flow->addWidget(slider);
    btn_zoom_in = step_button(QStringLiteral("+"), QStringLiteral("Zoom in (Ctrl+Wheel)"), this);
    flow->addWidget(btn_zoom_in);
    zoom_label = readout(QStringLiteral("2000 spp"), 70, this);
    flow->addWidget(zoom_label);

    auto *rule = new QFrame(this);
    rule->setFixedSize(1, 24);
    rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(Colors::BORDER)));
    flow->addWidget(rule);

    flow->addWidget(caption(QStringLiteral("Tracks:"), this));
    btn_tracks_smaller = step_button(QStringLiteral("\u2212"), QStringLiteral("Smaller tracks (Alt+Wheel down)"), this);
    flow->addWidget(btn_tracks_smaller);
    v_slider = position_slider(TRACK_RESET_POS, 64, this);
    flow->addWidget(v_slider);
    btn_tracks_larger = step_button(QStringLiteral("+"), QStringLiteral("Larger tracks (Alt+Wheel up)"), this);
    flow->addWidget(btn_tracks_larger);
    v_zoom_label = readout(QStringLiteral("80px"), 45, this);
    flow->addWidget(v_zoom_label);

    auto *hint = new QLabel(icons::icon_text(QStringLiteral("info"), QStringLiteral("Shortcuts"),
                                             css(Colors::TEXT_TERTIARY), 12),
                            this);
    hint->setTextFormat(Qt::RichText);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    hint->setToolTip(QStringLiteral("Ctrl+Wheel: time zoom • Alt+Wheel: track zoom • Shift+Click: set playhead • "
                                    "Double-click slider: reset • Drag a scrollbar handle's ends: zoom that axis"));
    flow->addWidget(hint);

    // Connected after the sliders have their start positions, so construction emits no zoom.
    connect(slider, &QSlider::valueChanged, this, &ZoomBar::on_time_moved);
    connect(v_slider, &QSlider::valueChanged, this, &ZoomBar::on_track_moved);
    connect(btn_zoom_in, &QPushButton::clicked, this, &ZoomBar::_zoom_in);
    connect(btn_zoom_out, &QPushButton::clicked, this, &ZoomBar::_zoom_out);
    connect(btn_tracks_larger, &QPushButton::clicked, this, &ZoomBar::_v_zoom_in);
    connect(btn_tracks_smaller, &QPushButton::clicked, this, &ZoomBar::_v_zoom_out);
    // Double-clicks go to the sliders, not to the bar, so eventFilter has to watch them there.
    slider->installEventFilter(this);
    v_slider->installEventFilter(this);
}

void ZoomBar::on_time_moved(int position) {
    const double spp = spp_at(position);
    // Only the readout is cut to a whole number; the signal carries the full value, so position 50
    // shows 141 and emits about 141.42.
    zoom_label->setText(QStringLiteral("%1 spp").arg(qint64(spp)));
    emit zoom_changed(spp);
}

void ZoomBar::on_track_moved(int position) {
    const int h = height_at(position);
    v_zoom_label->setText(QStringLiteral("%1px").arg(h));
    emit vertical_zoom_changed(h);
}

void ZoomBar::set_spp(double spp) {
    {
        // Without the blocker setValue would run on_time_moved, which would emit the rounded zoom
        // of the position in place of the one just set. The inner scope ends the blocking at once.
        const QSignalBlocker block(slider);
        slider->setValue(position_for_spp(spp));
    }
    // Shows the value passed in, not the slider's: 30000 reads as 30000 while the slider stops at
    // position 0.
    zoom_label->setText(QStringLiteral("%1 spp").arg(qint64(spp)));
}

void ZoomBar::set_track_height(int height) {
    {
        const QSignalBlocker block(v_slider);
        v_slider->setValue(position_for_height(height));
    }
    v_zoom_label->setText(QStringLiteral("%1px").arg(height));
}

void ZoomBar::reset_time_zoom() {
    // After set_spp(130) the slider is already at 50, where setValue would emit nothing, so the
    // handler is called directly to bring the zoom to about 141.42.
    if (slider->value() != TIME_RESET_POS) slider->setValue(TIME_RESET_POS);
    else on_time_moved(TIME_RESET_POS);
}

// QSlider::setValue clamps to 0..100, and an unchanged value emits nothing.
void ZoomBar::_zoom_in() { slider->setValue(std::min(100, slider->value() + TIME_STEP)); }
// A lower position means more samples per pixel. One press multiplies them by about 1.49, for
// example from 141 at position 50 to 210 at 46.
void ZoomBar::_zoom_out() { slider->setValue(std::max(0, slider->value() - TIME_STEP)); }
// Ten positions are 38 px of track height, for example from 134 at position 30 to 172 at 40.
void ZoomBar::_v_zoom_in() { v_slider->setValue(std::min(100, v_slider->value() + TRACK_STEP)); }
void ZoomBar::_v_zoom_out() { v_slider->setValue(std::max(0, v_slider->value() - TRACK_STEP)); }

bool ZoomBar::eventFilter(QObject *obj, QEvent *event) {
    if (event->type() == QEvent::MouseButtonDblClick) {
        if (obj == slider) {
            slider->setValue(TIME_RESET_POS);
            // Returning true keeps the double-click from the slider's own mouse handling, which
            // could move the handle again.
            return true;
        }
        if (obj == v_slider) {
            v_slider->setValue(TRACK_RESET_POS);
            return true;
        }
    }
    return QFrame::eventFilter(obj, event);
}

QSize ZoomBar::sizeHint() const {
    const int w = layout()->minimumSize().width();
    // Takes the current width once it exceeds one row's minimum, so the hinted height changes as
    // the bar is resized.
    return {w, heightForWidth(std::max(w, width()))};
}

} // namespace qv
