/*
 * Builds a form of song settings and turns user edits into a mask of changed fields, without
 * holding the song itself. Numbers and choices are reported at once, line edits when editing
 * finishes, and notes when a restarted timer runs out. Values do not travel with the signal: a
 * receiver passes the mask to apply_to, which reads the controls at that moment. Loading a record
 * runs the other way, with a flag that mutes the change signals, and pending edits must be flushed
 * before the controls are overwritten.
 */
#include "gui/widgets/song_details_section.h"

#include "core/model/midi_command_tag.h"
#include "core/util/rounding.h"
#include "gui/theme/theme.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv {

QString keywords_text(const QStringList &keywords) { return keywords.join(QStringLiteral(", ")); }

// Order and duplicates are kept: "live, , rock," gives "live" and "rock". A keyword that itself
// holds a comma comes back as two after a trip through the text field.
QStringList keywords_from_text(const QString &text) {
    QStringList out;
    for (const QString &piece : text.split(QLatin1Char(','))) {
        const QString kept = piece.trimmed();
        if (!kept.isEmpty()) out << kept;
    }
    return out;
}

int speed_percent(double speed) {
    if (!std::isfinite(speed)) return 100;
    // Ratios such as 1.135 are stored a hair below their decimal value;
    // settle the product first so a written half still goes to the even side.
    return round_half_even_int(round_to(speed * 100.0, 6));
}

bool midi_trigger_valid(const QString &text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return true;
    const Result<MidiCommand> cmd = parse_command(t);
    // The parse result is tested first because there is a command to validate only when parsing
    // succeeded.
    return cmd.ok() && cmd->validate().isEmpty();
}

QFormLayout *details_form(QWidget *parent) {
    auto *form = new QFormLayout(parent);
    form->setHorizontalSpacing(Spacing::MEDIUM);
    form->setVerticalSpacing(Spacing::MEDIUM);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    return form;
}

namespace {

// Infinity also becomes 0 dB here, rather than the nearest end of the volume range.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// With three entries, index 7 becomes 2 and -1 becomes 0. The inner max keeps the upper bound at 0
// for an empty list, since std::clamp needs its bounds in order.
int limited_index(int index, int count) { return std::clamp(index, 0, std::max(0, count - 1)); }

// The order of the two entries matters: set_details and apply_to treat index 1 as baked and index
// 0 as editable.
QComboBox *bake_combo(const QString &baked, const QString &tooltip, QWidget *parent) {
    auto *combo = new QComboBox(parent);
    combo->addItems({QStringLiteral("On device (editable)"), baked});
    combo->setToolTip(tooltip);
    return combo;
}

} // namespace

SongDetailsSection::SongDetailsSection(QWidget *parent, std::shared_ptr<TimerScheduler> timers)
    : QWidget(parent), timers_(timers ? std::move(timers) : std::make_shared<QtTimerScheduler>()) {
    QFormLayout *form = details_form(this);
    form->setContentsMargins(0, 0, 0, 0);

    key_ = new QLineEdit(this);
    key_->setMaximumWidth(90);
    key_->setPlaceholderText(QStringLiteral("e.g. Am"));
    form->addRow(QStringLiteral("Key"), key_);

    keywords_ = new QLineEdit(this);
    keywords_->setPlaceholderText(QStringLiteral("comma, separated, keywords"));
    keywords_->setToolTip(QStringLiteral("Tags for finding this song in Stage Rizod (also the library's keywords)."));
    form->addRow(QStringLiteral("Keywords"), keywords_);

    pitch_ = new QSpinBox(this);
    pitch_->setRange(-6, 6);
    pitch_->setSuffix(QStringLiteral(" st"));
    pitch_->setToolTip(QStringLiteral("Stage Rizod pitch shift (±6 semitones)."));
    form->addRow(QStringLiteral("Pitch"), pitch_);

    tune_ = new QSpinBox(this);
    tune_->setRange(-50, 50);
    tune_->setSuffix(QStringLiteral(" ct"));
    form->addRow(QStringLiteral("Fine tune"), tune_);

    speed_ = new QSpinBox(this);
    speed_->setRange(50, 150);
    // Without this the box would start at its minimum of 50, not at normal speed.
    speed_->setValue(100);
    speed_->setSuffix(QStringLiteral(" %"));
    speed_->setToolTip(QStringLiteral("Stage Rizod playback speed (50–150%)."));
    form->addRow(QStringLiteral("Speed"), speed_);

    volume_ = new QDoubleSpinBox(this);
    volume_->setRange(-60.0, 12.0);
    volume_->setDecimals(1);
    volume_->setSingleStep(1.0);
    volume_->setSuffix(QStringLiteral(" dB"));
    form->addRow(QStringLiteral("Volume"), volume_);

    metronome_ = new QComboBox(this);
    metronome_->addItems(METRONOME_MODES);
    form->addRow(QStringLiteral("Metronome"), metronome_);

    click_type_ = new QComboBox(this);
    click_type_->addItems(METRONOME_TYPES);
    click_type_->setCurrentIndex(2);
    form->addRow(QStringLiteral("Click type"), click_type_);

    trigger_ = new QLineEdit(this);
    trigger_->setPlaceholderText(QStringLiteral("PC5@1 / SS12"));
    trigger_->setToolTip(QStringLiteral("Incoming MIDI command that selects this song in Stage Rizod."));
    form->addRow(QStringLiteral("MIDI trigger"), trigger_);

    notes_ = new QPlainTextEdit(this);
    notes_->setMaximumHeight(56);
    notes_->setPlaceholderText(QStringLiteral("Song notes (shown in Stage Rizod)"));
    form->addRow(QStringLiteral("Notes"), notes_);

    bake_performance_ = bake_combo(
        QStringLiteral("Baked into audio"),
        QStringLiteral("How speed & pitch reach Stage Rizod.\n"
                       "On device: stems export untouched; the .st4b carries speed/pitch and stays editable on the "
                       "device (recommended).\n"
                       "Baked: the stems themselves are stretched/transposed; the device fields export neutral."),
        this);
    form->addRow(QStringLiteral("Speed/pitch"), bake_performance_);
    bake_eq_ = bake_combo(QStringLiteral("Baked into stems"),
                          QStringLiteral("How the channel-strip EQ reaches Stage Rizod.\n"
                                         "On device: exported as the per-track equalizer bands, editable there "
                                         "(recommended).\n"
                                         "Baked: rendered into the exported stems; device bands stay flat."),
                          this);
    form->addRow(QStringLiteral("EQ"), bake_eq_);

    full_ = new QPushButton(QStringLiteral("All details…"), this);
    full_->setProperty("class", QStringLiteral("ghost"));
    full_->setToolTip(QStringLiteral("Year, chords, lyrics display, track overrides…"));
    // Inside a QDialog, an auto-default button could be pressed by Return typed in one of the line
    // edits.
    full_->setAutoDefault(false);
    form->addRow(full_);

    // Connections are made after the starting values are set, so building the form reports
    // nothing. textEdited fires for typing but not for setText, so loading a record leaves the
    // pending flags alone.
    connect(key_, &QLineEdit::textEdited, this, [this] { key_pending_ = true; });
    connect(keywords_, &QLineEdit::textEdited, this, [this] { keywords_pending_ = true; });
    connect(trigger_, &QLineEdit::textEdited, this, [this](const QString &text) {
        trigger_pending_ = true;
        // Updated while typing, so apply_to has a valid text even before the field is finished.
        // Clearing the field counts as valid and stores an empty trigger.
        if (midi_trigger_valid(text)) last_valid_trigger_ = text.trimmed();
    });
    // editingFinished also comes when focus leaves an untouched field, so on_line_finished relies
    // on the pending flags to tell a real edit.
    for (QLineEdit *edit : {key_, keywords_, trigger_})
        connect(edit, &QLineEdit::editingFinished, this, [this, edit] { on_line_finished(edit); });
    const std::pair<QSpinBox *, Field> boxes[] = {{pitch_, PITCH}, {tune_, TUNE}, {speed_, SPEED}};
    for (const auto &[box, field] : boxes)
        connect(box, &QSpinBox::valueChanged, this, [this, field] {
            // valueChanged fires for setValue as well, so loading a record must be filtered out
            // here.
            if (!loading_) report(field);
        });
    connect(volume_, &QDoubleSpinBox::valueChanged, this, [this] {
        if (!loading_) report(VOLUME);
    });
    // `activated` comes from the user's pick only.
    const std::pair<QComboBox *, Field> combos[] = {
        {metronome_, METRONOME}, {click_type_, CLICK_TYPE}, {bake_performance_, BAKE_PERFORMANCE}, {bake_eq_, BAKE_EQ}};
    for (const auto &[combo, field] : combos)
        connect(combo, &QComboBox::activated, this, [this, field] {
            if (!loading_) report(field);
        });
    connect(notes_, &QPlainTextEdit::textChanged, this, &SongDetailsSection::on_notes_changed);
    connect(full_, &QPushButton::clicked, this, &SongDetailsSection::open_full_editor);
}

// Flushing here, before the base class deletes the child widgets, lets a receiver still read them
// through apply_to. It also cancels the notes timer, whose callback holds this object and whose
// scheduler may be shared.
SongDetailsSection::~SongDetailsSection() { flush_pending(); }

void SongDetailsSection::report(Fields fields) { emit details_edited(fields); }

// A nonzero timer id doubles as the flag for unreported notes.
bool SongDetailsSection::has_pending() const {
    return notes_timer_ != 0 || key_pending_ || keywords_pending_ || trigger_pending_;
}

// A failed check leaves last_valid_trigger_ unchanged. The red border then stays until a later
// check passes or a record is loaded, as typing alone does not restyle the field.
bool SongDetailsSection::check_trigger() {
    if (midi_trigger_valid(trigger_->text())) {
        trigger_->setStyleSheet(QString());
        last_valid_trigger_ = trigger_->text().trimmed();
        return true;
    }
    trigger_->setStyleSheet(QStringLiteral("border: 1px solid ") + css(Colors::ERROR) + QLatin1Char(';'));
    return false;
}

void SongDetailsSection::on_line_finished(QLineEdit *edit) {
    if (loading_) return;
    if (edit == key_ && key_pending_) {
        // Cleared before reporting, so a receiver that calls flush_pending does not get the same
        // edit twice.
        key_pending_ = false;
        report(KEY);
    } else if (edit == keywords_ && keywords_pending_) {
        keywords_pending_ = false;
        report(KEYWORDS);
    } else if (edit == trigger_ && trigger_pending_) {
        trigger_pending_ = false;
        if (check_trigger()) report(MIDI_TRIGGER);
    }
}

// Each change restarts the wait: edits at 0, 400 and 800 ms give one report at about 1400 ms.
void SongDetailsSection::on_notes_changed() {
    if (loading_) return;
    stop_notes_timer();
    notes_timer_ = timers_->single_shot(NOTES_DEBOUNCE_MS, [this] {
        // The timer has already fired, so its id is dropped before the report; a flush from a
        // receiver then neither cancels it nor reports the notes again.
        notes_timer_ = 0;
        report(NOTES);
    });
}

void SongDetailsSection::stop_notes_timer() {
    if (notes_timer_ != 0) timers_->cancel(notes_timer_);
    notes_timer_ = 0;
}

// Gathers the waiting edits into one signal: notes and key together give 512 + 1 = 513. All
// pending state is cleared before that signal goes out, so a nested call finds nothing left.
void SongDetailsSection::flush_pending() {
    Fields edited;
    // Must be read before stop_notes_timer, which sets the id to 0.
    if (notes_timer_ != 0) edited |= NOTES;
    if (key_pending_) edited |= KEY;
    if (keywords_pending_) edited |= KEYWORDS;
    stop_notes_timer();
    key_pending_ = keywords_pending_ = false;
    if (trigger_pending_) {
        trigger_pending_ = false;
        if (check_trigger()) edited |= MIDI_TRIGGER;
    }
    if (edited) report(edited);
}

void SongDetailsSection::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    flush_pending();
}

void SongDetailsSection::set_details(const St4SongDetails &d) {
    // Runs while the controls still hold the previous values and before loading_ is set, because
    // the receiver reads those values through apply_to.
    flush_pending();
    loading_ = true;
    key_->setText(d.key);
    keywords_->setText(keywords_text(d.keywords));
    pitch_->setValue(d.pitch);
    tune_->setValue(d.tune);
    // The box limits what it is given: a ratio of 2.0 becomes 200 and shows as 150, with no report
    // because loading_ is set.
    speed_->setValue(speed_percent(d.speed));
    volume_->setValue(finite_or_zero(d.volume));
    metronome_->setCurrentIndex(limited_index(d.metronome_mode, metronome_->count()));
    click_type_->setCurrentIndex(limited_index(d.metronome_type, click_type_->count()));
    trigger_->setText(d.midi_trigger);
    trigger_->setStyleSheet(QString());
    // Replaces the fallback left by the previous song, which apply_to could otherwise write onto
    // this one.
    last_valid_trigger_ = d.midi_trigger.trimmed();
    bake_performance_->setCurrentIndex(d.bake_performance ? 1 : 0);
    bake_eq_->setCurrentIndex(d.bake_eq ? 1 : 0);
    // setPlainText resets the cursor and the undo history, so equal text is left in place.
    if (notes_->toPlainText() != d.notes) notes_->setPlainText(d.notes);
    loading_ = false;
}

// Fields outside the mask keep the record's own values, including those the controls could only
// show limited.
void SongDetailsSection::apply_to(St4SongDetails &d, Fields fields) const {
    if (fields & KEY) d.key = key_->text().trimmed();
    if (fields & KEYWORDS) d.keywords = keywords_from_text(keywords_->text());
    if (fields & PITCH) d.pitch = pitch_->value();
    if (fields & TUNE) d.tune = tune_->value();
    // The divisor is a double so that 95 gives 0.95; integer division would give 0.
    if (fields & SPEED) d.speed = speed_->value() / 100.0;
    if (fields & VOLUME) d.volume = volume_->value();
    if (fields & METRONOME) d.metronome_mode = metronome_->currentIndex();
    if (fields & CLICK_TYPE) d.metronome_type = click_type_->currentIndex();
    // A trigger the field shows but that fails its check is never copied:
    // the song keeps the last valid one.
    if (fields & MIDI_TRIGGER) d.midi_trigger = last_valid_trigger_;
    if (fields & BAKE_PERFORMANCE) d.bake_performance = bake_performance_->currentIndex() == 1;
    if (fields & BAKE_EQ) d.bake_eq = bake_eq_->currentIndex() == 1;
    if (fields & NOTES) d.notes = notes_->toPlainText().trimmed();
}

} // namespace qv
