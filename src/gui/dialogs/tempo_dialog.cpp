/*
 * Shows an estimated tempo and lets the user correct it before it is used. The spin box holds the
 * working value; the halve and double buttons and the rounding box change it, and each change ends
 * by refreshing a note about what the song will store. The caller reads either the chosen tempo or
 * its whole-number form. Just the rounding choice is kept between uses, and only on OK.
 */
#include "gui/dialogs/tempo_dialog.h"

#include "core/model/song_model.h"
#include "core/util/rounding.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

QPushButton *factor_button(const QString &text, const QString &tip, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setToolTip(tip);
    b->setFixedHeight(28);
    b->setMaximumWidth(38);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    // The colours fill %1 to %5 in order: background, text and border at rest, then background and
    // text under the pointer.
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                                    " padding: 2px 6px; font-weight: 700; min-width: 0; min-height: 0; }"
                                    "QPushButton:hover { background: %4; color: %5; }")
                         .arg(css(Colors::BG_MID), css(Colors::TEXT_SECONDARY), css(Colors::BORDER),
                              css(Colors::BG_HOVER), css(Colors::TEXT_PRIMARY)));
    return b;
}

} // namespace

DetectTempoDialog::DetectTempoDialog(double detected_bpm, QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Detect Tempo"));
    setMinimumWidth(360);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(12);

    // The headline shows the estimate as it came, to one decimal, even when the field below has to
    // limit it to its range.
    headline_ = new QLabel(QStringLiteral("Estimated tempo: <b>") + QString::number(detected_bpm, 'f', 1) +
                               QStringLiteral(" BPM</b>"),
                           this);
    headline_->setTextFormat(Qt::RichText);
    headline_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE));
    outer->addWidget(headline_);

    auto *hint = new QLabel(
        QStringLiteral("Detected from the song's audio. Fine-tune below if it landed on a half- or double-time value."),
        this);
    hint->setWordWrap(true);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    outer->addWidget(hint);

    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Use"), this));
    tempo_ = new QDoubleSpinBox(this);
    tempo_->setRange(MIN_TEMPO, MAX_TEMPO);
    tempo_->setDecimals(1);
    tempo_->setSingleStep(0.5);
    tempo_->setSuffix(QStringLiteral(" BPM"));
    // An estimate of 400 becomes 320 and one of 12 becomes 20. Clamping would let NaN through, as
    // comparisons with it are false, so a value that is not finite is replaced by the minimum
    // first.
    tempo_->setValue(std::isfinite(detected_bpm) ? std::clamp(detected_bpm, MIN_TEMPO, MAX_TEMPO) : MIN_TEMPO);
    row->addWidget(tempo_);
    halve_ = factor_button(QStringLiteral("½"), QStringLiteral("Halve the tempo"), this);
    double_ = factor_button(QStringLiteral("×2"), QStringLiteral("Double the tempo"), this);
    row->addWidget(halve_);
    row->addWidget(double_);
    row->addStretch(1);
    outer->addLayout(row);

    round_ = new QCheckBox(QStringLiteral("Round to nearest whole number"), this);
    round_->setToolTip(QStringLiteral("Whole numbers suit StageRizod song details. Uncheck to keep the precise tempo "
                                      "(better for DAW projects)."));
    round_->setChecked(QSettings().value(BPM_DETECT_ROUND_KEY, true).toBool());
    outer->addWidget(round_);

    // The song's BPM is a whole number: say so when the chosen tempo has a
    // fraction, rather than storing another value than the one shown.
    stored_note_ = new QLabel(this);
    stored_note_->setWordWrap(true);
    stored_note_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    outer->addWidget(stored_note_);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    set_style_class(buttons->button(QDialogButtonBox::Ok), QStringLiteral("primary"));
    outer->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &DetectTempoDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Applies the remembered choice before any signal is connected; the update_note call at the
    // end then sets the note once from the final value.
    if (round_->isChecked()) round_field();
    connect(round_, &QCheckBox::toggled, this, [this](bool on) {
        if (on) round_field();
        update_note();
    });
    connect(halve_, &QPushButton::clicked, this, [this] { scale(0.5); });
    connect(double_, &QPushButton::clicked, this, [this] { scale(2.0); });
    connect(tempo_, &QDoubleSpinBox::valueChanged, this, &DetectTempoDialog::update_note);
    update_note();
}

void DetectTempoDialog::round_field() {
    // Blocks valueChanged so that rounding does not refresh the note by itself; the callers do
    // that afterwards. The fraction is overwritten in the field, so clearing the box later does
    // not bring it back.
    const QSignalBlocker block(tempo_);
    tempo_->setValue(round_half_even(tempo_->value()));
}

void DetectTempoDialog::scale(double factor) {
    // The spin box limits the product to its range, so doubling 200 gives 320 and halving that
    // gives 160, not 200. The note is refreshed explicitly because the rounding step is silent.
    tempo_->setValue(tempo_->value() * factor);
    if (round_->isChecked()) round_field();
    update_note();
}

double DetectTempoDialog::bpm() const {
    // Typing does not round the field, so 120.4 can stand there with the box ticked; rounding here
    // makes the answer 120 all the same.
    return round_->isChecked() ? round_half_even(tempo_->value()) : tempo_->value();
}

int DetectTempoDialog::song_bpm() const { return whole_bpm(bpm()); }

void DetectTempoDialog::update_note() {
    const double chosen = bpm();
    // With the box ticked the tempo is already whole, so the note shows up just for a fraction the
    // user chose to keep, such as 92.4.
    const bool fraction = chosen != std::floor(chosen);
    stored_note_->setVisible(fraction);
    stored_note_->setText(fraction ? QStringLiteral("Songs keep whole-number tempos: this one is saved as ") +
                                         QString::number(song_bpm()) + QStringLiteral(" BPM.")
                                   : QString());
}

void DetectTempoDialog::accept() {
    // Written on OK alone, so cancelling leaves the remembered choice as it was.
    QSettings().setValue(BPM_DETECT_ROUND_KEY, round_->isChecked());
    QDialog::accept();
}

} // namespace qv
