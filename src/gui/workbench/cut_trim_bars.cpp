/*
 * Provides two control bars, one for song cuts and one for trim and fades. The user's changes go
 * out as signals, while set_values writes the owner's values with the boxes' signals blocked, so
 * the owner can answer a change by setting values without starting a loop. The values live in the
 * spin boxes alone. Both bars hide themselves at the end of construction, and whoever owns them
 * shows them.
 */
#include "gui/workbench/cut_trim_bars.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/flow_layout.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// Icon and text share one label: the icon comes as markup inside the text, which is why the format
// is set to rich text.
QLabel *title_label(const QString &icon, const QString &text, const char *colour, QWidget *parent) {
    auto *label = new QLabel(icons::icon_text(icon, text, css(colour), 14), parent);
    label->setTextFormat(Qt::RichText);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: 700; background: transparent; border: none; }")
                             .arg(css(colour)));
    return label;
}

// Shared by both bars. The box rounds what it is given to its decimals, so 2.34 in a box with one
// decimal reads 2.3, and it holds a value outside 0..max at the nearer limit.
QDoubleSpinBox *seconds_box(double max, int decimals, int width, QWidget *parent) {
    auto *box = new QDoubleSpinBox(parent);
    box->setRange(0.0, max);
    box->setDecimals(decimals);
    box->setSingleStep(0.1);
    box->setFixedWidth(width);
    return box;
}

// The name must equal the frame's object name, or none of these rules apply. The fill is used at
// an alpha of 0.10 while the border keeps its full colour.
QString bar_style(const char *name, const char *fill, const char *border) {
    return QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 6px; }"
                          "QFrame#%1 QLabel { color: %4; border: none; background: transparent; }")
        .arg(QLatin1String(name), Colors::alpha(css(fill), 0.10), css(border), css(Colors::TEXT_SECONDARY));
}

} // namespace

QString flat_reset_button_style() {
    return QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; color: %2; border-radius: 4px; "
                          "padding: 6px 12px; }"
                          "QPushButton:hover { background: %3; color: %4; }")
        .arg(css(Colors::BORDER), css(Colors::TEXT_SECONDARY), css(Colors::BG_HOVER), css(Colors::ERROR));
}

CutControlsBar::CutControlsBar(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("cutControlsBar"));
    setStyleSheet(bar_style("cutControlsBar", Colors::TOOL_CUT, Colors::TOOL_CUT));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);

    row->addWidget(title_label(QStringLiteral("scissors"), QStringLiteral("Song Cut"), Colors::TOOL_CUT_BRIGHT, this));

    row->addWidget(new QLabel(QStringLiteral("Crossfade (ms):"), this));
    spin_crossfade = new QSpinBox(this);
    spin_crossfade->setRange(0, 2000);
    spin_crossfade->setSingleStep(5);
    spin_crossfade->setFixedWidth(80);
    spin_crossfade->setToolTip(QStringLiteral("Default crossfade length at every cut seam. Override per cut or per "
                                              "stem from a cut's right-click menu."));
    row->addWidget(spin_crossfade);

    row->addWidget(new QLabel(QStringLiteral("Fade out (s):"), this));
    spin_fade_out = seconds_box(30.0, 1, 70, this);
    spin_fade_out->setToolTip(QStringLiteral(
        "Fade OUT into every cut: the music fades to silence over this time just before each removed section (and at "
        "a cut that ends the song). When set, it replaces the crossfade at the seams. Never affects the click/guide "
        "tracks."));
    row->addWidget(spin_fade_out);

    row->addWidget(new QLabel(QStringLiteral("Fade in (s):"), this));
    spin_fade_in = seconds_box(30.0, 1, 70, this);
    spin_fade_in->setToolTip(QStringLiteral(
        "Fade IN after every cut: the music fades back up over this time right after each removed section (and at a "
        "cut that tops the song). When set, it replaces the crossfade at the seams. Never affects the click/guide "
        "tracks."));
    row->addWidget(spin_fade_in);

    btn_reset = new QPushButton(QStringLiteral("Reset Cuts"), this);
    btn_reset->setStyleSheet(flat_reset_button_style());
    row->addWidget(btn_reset);
    row->addStretch(1);

    lbl_status = new QLabel(QStringLiteral("No cuts"), this);
    lbl_status->setWordWrap(true);  // a long status takes a second line, not the window's width
    lbl_status->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(css(Colors::TOOL_CUT_BRIGHT)));
    row->addWidget(lbl_status);

    // Connected after the ranges are set, so building the bar sends no change signals.
    connect(spin_crossfade, &QSpinBox::valueChanged, this, &CutControlsBar::crossfade_changed);
    connect(spin_fade_in, &QDoubleSpinBox::valueChanged, this, &CutControlsBar::fade_in_changed);
    connect(spin_fade_out, &QDoubleSpinBox::valueChanged, this, &CutControlsBar::fade_out_changed);
    connect(btn_reset, &QPushButton::clicked, this, &CutControlsBar::reset_clicked);
    hide();
}

void CutControlsBar::set_values(int crossfade_ms, double fade_in_s, double fade_out_s) {
    // The blockers last until the end of the method, so none of the three calls reports a change.
    // A value beyond a box's range is held at the limit without notice: a crossfade of 2500 shows
    // as 2000.
    const QSignalBlocker a(spin_crossfade), b(spin_fade_in), c(spin_fade_out);
    spin_crossfade->setValue(crossfade_ms);
    spin_fade_in->setValue(fade_in_s);
    spin_fade_out->setValue(fade_out_s);
}

// Two cuts that remove 12340 ms read "2 cut(s) • 12.3s removed". A count of zero or less gives the
// hint on how to cut instead, and removed_ms is then ignored.
void CutControlsBar::set_status(int n_cuts, double removed_ms, bool snap_available) {
    QString text = n_cuts <= 0 ? QStringLiteral("No cuts - drag on the timeline to cut")
                               : QStringLiteral("%1 cut(s) • %2s removed")
                                     .arg(n_cuts)
                                     .arg(QString::number(removed_ms / 1000.0, 'f', 1));
    // Added to either text, so the user learns of free placement before making the first cut too.
    if (!snap_available) text += QStringLiteral("  no click transients - free placement");
    lbl_status->setText(text);
}

TrimControlsBar::TrimControlsBar(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("trimControlsBar"));
    setStyleSheet(bar_style("trimControlsBar", Colors::SUCCESS, Colors::GUIDE_ACCENT));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // The flow layout wraps when the bar is narrow, so the height has to follow the width; without
    // this the parent's layout would not ask for the extra rows.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto *flow = new FlowLayout(this, 0, 12, 8);
    flow->setContentsMargins(16, 8, 16, 8);

    flow->addWidget(title_label(QStringLiteral("crop"), QStringLiteral("Trim / Fade"), Colors::GUIDE_ACCENT, this));

    // Returns the box so that the caller can keep it in its field. The box belongs to the pair
    // widget, and the flow layout moves the pair as one item.
    auto add_box = [&](const QString &label, double max, int decimals, const QString &tip) {
        // Each label sits with its box, so a wrap never splits them.
        auto *pair = new QWidget(this);
        auto *h = new QHBoxLayout(pair);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        h->addWidget(new QLabel(label, pair));
        QDoubleSpinBox *box = seconds_box(max, decimals, 92, pair);
        box->setSuffix(QStringLiteral(" s"));
        box->setToolTip(tip);
        h->addWidget(box);
        flow->addWidget(pair);
        return box;
    };
    spin_start = add_box(QStringLiteral("Start:"), 99999.0, 2,
                         QStringLiteral("Where the song starts playing on the device.\n0 = play from the top."));
    spin_end = add_box(QStringLiteral("End:"), 99999.0, 2,
                       QStringLiteral("Where the song stops on the device.\n0 = play to the end."));
    spin_fade_in = add_box(QStringLiteral("Fade in:"), MAX_FADE_S, 1,
                           QStringLiteral("Fade up over this long from the start point."));
    spin_fade_out = add_box(QStringLiteral("Fade out:"), MAX_FADE_S, 1,
                            QStringLiteral("Fade down over this long into the end point."));

    btn_reset = new QPushButton(QStringLiteral("Reset Trim"), this);
    btn_reset->setToolTip(QStringLiteral("Clear the start/end points and both fades"));
    btn_reset->setStyleSheet(flat_reset_button_style());
    flow->addWidget(btn_reset);

    lbl_status = new QLabel(this);
    lbl_status->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(css(Colors::GUIDE_ACCENT)));
    flow->addWidget(lbl_status);

    // Either box of a pair sends both values, so the receiver can take over start and end, or both
    // fades, as one state without asking the bar for the other half.
    auto trim = [this] { emit trim_changed(spin_start->value(), spin_end->value()); };
    auto fade = [this] { emit fade_changed(spin_fade_in->value(), spin_fade_out->value()); };
    connect(spin_start, &QDoubleSpinBox::valueChanged, this, trim);
    connect(spin_end, &QDoubleSpinBox::valueChanged, this, trim);
    connect(spin_fade_in, &QDoubleSpinBox::valueChanged, this, fade);
    connect(spin_fade_out, &QDoubleSpinBox::valueChanged, this, fade);
    // valueChanged fires for every step or accepted keystroke, while editingFinished comes on
    // Enter or loss of focus. So edited marks the end of an entry, and it can come without any
    // change of value.
    for (QDoubleSpinBox *box : {spin_start, spin_end, spin_fade_in, spin_fade_out})
        connect(box, &QDoubleSpinBox::editingFinished, this, &TrimControlsBar::edited);
    connect(btn_reset, &QPushButton::clicked, this, &TrimControlsBar::reset_clicked);
    hide();
}

// Shows the stored trim, where a missing value becomes 0; for the end that means the end of the
// song. After this the boxes no longer tell a missing value from a 0.
void TrimControlsBar::set_values(std::optional<double> start_s, std::optional<double> end_s,
                                 std::optional<double> fade_in_s, std::optional<double> fade_out_s,
                                 double duration_s) {
    {
        const QSignalBlocker a(spin_start), b(spin_end), c(spin_fade_in), d(spin_fade_out);
        spin_start->setValue(start_s.value_or(0.0));
        spin_end->setValue(end_s.value_or(0.0));
        spin_fade_in->setValue(fade_in_s.value_or(0.0));
        spin_fade_out->setValue(fade_out_s.value_or(0.0));
    }
    // The status is worked out from the arguments and not from the boxes, so rounding and range
    // limits do not affect it.
    const double start = start_s.value_or(0.0);
    const double end = end_s.value_or(0.0);
    // For a song of 200 s, a start of 10 and an end of 150 keep 140 s, and without an end 190 s. A
    // start past the end gives 0, not a negative length.
    const double kept = std::max(0.0, (end > 0.0 ? end : duration_s) - start);
    // The hint replaces the figures when the duration is unknown, when nothing is kept, or when
    // the difference is at most 0.05 s, which would hardly show at one decimal: 199.96 of 200 s
    // counts as the full song.
    if (duration_s > 0.0 && kept != 0.0 && std::abs(kept - duration_s) > 0.05)
        lbl_status->setText(QStringLiteral("plays %1s of %2s")
                                .arg(QString::number(kept, 'f', 1), QString::number(duration_s, 'f', 1)));
    else
        lbl_status->setText(QStringLiteral("drag the handles, or type exact values"));
}

// Asks for no more width than the layout's minimum, so a long row never forces the window wider.
// The height is what the flow needs at the present width, or at that minimum if the bar is
// narrower, so a wide bar asks for fewer rows than a narrow one.
QSize TrimControlsBar::sizeHint() const {
    const int w = layout()->minimumSize().width();
    return {w, heightForWidth(std::max(w, width()))};
}

} // namespace qv
