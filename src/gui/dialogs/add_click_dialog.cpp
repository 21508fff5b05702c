/*
 * Collects the tempo, count-in and beats per bar for a click track in a small modal form. The
 * constructor turns the suggested tempo into a valid start value, builds the rows and then routes
 * each change of the three boxes to update_info, which rewrites the count-in length under the
 * form. The dialog stores no result of its own: the getters read the boxes directly, so a caller
 * can query them after the dialog is accepted, as long as the object still exists. The same form
 * serves for adding and for regenerating, and only the window title differs.
 */
#include "gui/dialogs/add_click_dialog.h"

#include "core/dsp/click_synth.h"
#include "core/model/song_model.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

QLabel *small_note(const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    return l;
}

} // namespace

AddClickTrackDialog::AddClickTrackDialog(QWidget *parent, double default_bpm, bool replacing) : QDialog(parent) {
    setWindowTitle(replacing ? QStringLiteral("Regenerate Click Track") : QStringLiteral("Add Click Track"));
    setMinimumWidth(380);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(Spacing::MEDIUM);

    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    tempo_ = new QDoubleSpinBox(this);
    // Whole numbers only: the song stores a whole BPM, and a click at a
    // fraction of a beat off that tempo would drift against the song.
    tempo_->setDecimals(0);
    tempo_->setSingleStep(1.0);
    tempo_->setRange(MIN_BPM, MAX_BPM);
    tempo_->setSuffix(QStringLiteral(" BPM"));
    // NaN, infinity and 0 count as "no tempo known" and start at 120. NaN has to be caught here
    // because std::clamp would hand it through unchanged. Any other finite value outside the range
    // is pulled to the nearer limit on the next line.
    const double start = std::isfinite(default_bpm) && default_bpm != 0.0 ? default_bpm : 120.0;
    tempo_->setValue(whole_bpm(std::clamp(start, MIN_BPM, MAX_BPM)));
    form->addRow(QStringLiteral("Tempo"), tempo_);

    count_in_ = new QSpinBox(this);
    // 0 is allowed and gives a click without any count-in.
    count_in_->setRange(0, 4);
    count_in_->setValue(1);
    count_in_->setSuffix(QStringLiteral(" bar(s)"));
    count_in_->setToolTip(
        QStringLiteral("Whole bars of click before the song starts. More can be added later with the Extra Bar tool."));
    form->addRow(QStringLiteral("Count-in"), count_in_);

    beats_ = new QSpinBox(this);
    beats_->setRange(2, 7);
    beats_->setValue(4);
    beats_->setToolTip(QStringLiteral("Beats per bar (4 = common time)"));
    form->addRow(QStringLiteral("Beats per bar"), beats_);
    outer->addLayout(form);

    info_ = small_note(QString(), this);
    outer->addWidget(info_);
    outer->addWidget(small_note(
        QStringLiteral("The click covers the whole song with a loud tick on every downbeat. Line it up with the Time "
                       "Shift tool afterwards - drag roughly into place, then use Align Click to snap it to the drums. "
                       "Song cuts work on it like any other stem."),
        this));

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    set_style_class(buttons_->button(QDialogButtonBox::Ok), QStringLiteral("primary"));
    outer->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Connected last because update_info writes to info_ and reads all three boxes. The start
    // values set above were therefore not reported, so the direct call below fills the label for
    // the first time.
    connect(tempo_, &QDoubleSpinBox::valueChanged, this, &AddClickTrackDialog::update_info);
    connect(count_in_, &QSpinBox::valueChanged, this, &AddClickTrackDialog::update_info);
    connect(beats_, &QSpinBox::valueChanged, this, &AddClickTrackDialog::update_info);
    update_info();
}

double AddClickTrackDialog::bpm() const { return double(whole_bpm(tempo_->value())); }
int AddClickTrackDialog::count_in_bars() const { return count_in_->value(); }
int AddClickTrackDialog::beats_per_bar() const { return beats_->value(); }

void AddClickTrackDialog::update_info() {
    const int64_t ms = count_in_ms(bpm(), count_in_bars(), beats_per_bar());
    // Dividing by 1000.0 keeps the fraction: 2250 ms shows as 2.25, where integer division would
    // show 2.00.
    info_->setText(QStringLiteral("Count-in length: ") + QString::number(ms / 1000.0, 'f', 2) +
                   QStringLiteral(" s. The tempo is saved as the song's BPM."));
}

} // namespace qv
